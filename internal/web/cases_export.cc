// The case spreadsheet (GET /export/cases): one row per case of the
// complaints screen's selection, and a case's messages for chat copies.
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/cases/cases.h"
#include "internal/media/media.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/cases_rows.h"
#include "internal/web/downloads.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using cases::Case;

constexpr size_t kPiece = 64 << 10;

constexpr std::string_view kTitles =
    "Reported,SR,Barcode,Model,Version,Letter code,Failure type (reported),How it was sorted,What was found,"
    "Actual problem,Details,Service centre,Expert ID,Expert name,Posted by,Group,Sales date,Days in service,"
    "Within warranty,FDD,Corporate client,Photos,Videos,Files,Not saved yet,Times posted,Complaints on this unit,"
    "Posted in a batch of,First of its type in the batch,QA status,Note,Checks,Also describes,SR as written,"
    "Barcode as written,Warranty as written,Model line as written,Other lines in the form,Not sure of\n";

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

std::string join(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += sep;
    out += list[i];
  }
  return out;
}

// What one spreadsheet needs besides the cases: names resolved up front, so
// that the rows can be written after the request's reads are over.
struct sheet {
  std::shared_ptr<const cases::Index> ix;
  std::vector<const Case*> rows;  // oldest first
  cases::caseSet leads;
  std::map<std::string, std::string> experts;  // Expert ID → name
  std::map<std::string, std::string> posters;  // sender → name
  chatTitles chats;
};

std::vector<std::string> cellsOf(const Case& c, const sheet& s) {
  const auto& f = c.Fields;
  const std::tm rep = localTM(c.Reported);
  std::string sold = f.SalesText;
  std::string days;
  if (f.Sold) {
    // The sales date is a calendar day of the complaint zone; it is written as
    // that day, whatever the computer's zone.
    const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(cases::ComplaintZone().Local(*f.Sold))};
    sold = fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
    days = std::to_string(c.Days);
  }
  std::string how = c.TypeByHand ? "By hand" : c.Type == cases::kNotSorted ? "" : "By its words";
  std::string found = !c.Finding.empty() ? c.Finding : !f.Details.empty() ? std::string(cases::kNoCause) : "";
  std::vector<std::string> checks;
  for (const auto& ck : cases::caseChecks()) {
    if (ck.key != "untyped" && ck.test(c)) checks.emplace_back(ck.label);
  }
  checks.insert(checks.end(), c.Conflicts.begin(), c.Conflicts.end());
  auto name = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  auto chat = s.chats.find(c.Chat);
  return {
      fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", rep.tm_year + 1900, rep.tm_mon + 1, rep.tm_mday, rep.tm_hour,
                  rep.tm_min),
      f.SR,
      f.Barcode,
      std::string(cases::modelName(c)),
      c.Unit.Version,
      c.Unit.Letters,
      c.Type,
      how,
      found,
      f.Problem,
      f.Details,
      cases::centerOf(c),
      f.ExpertID,
      name(s.experts, f.ExpertID),
      name(s.posters, c.Sender),
      chat == s.chats.end() ? std::string() : chat->second,
      sold,
      days,
      f.Warranty,
      f.FDD,
      f.Corporate,
      std::to_string(c.Photos),
      std::to_string(c.Videos),
      std::to_string(c.Files),
      std::to_string(c.Unsaved),
      std::to_string(c.Posts.size()),
      std::to_string(c.OnUnit),
      c.BurstSize > 0 ? std::to_string(c.BurstSize) : "",
      c.BurstSize > 0 ? (s.leads.contains(&c) ? "Yes" : "No") : "",
      cases::statusLabel(c.Status),
      c.Note,
      join(checks, "; "),
      join(c.AlsoTypes, "; "),
      f.SRText,
      f.BarcodeText,
      f.WarrantyText,
      c.Model,
      join(f.Extra, " | "),
      join(c.Notes, " | "),
  };
}

// The file, handed out in pieces of about 64 KiB; stops when out answers false.
void writeSheet(const sheet& s, BodyWriter& out) {
  std::string buf = "\xEF\xBB\xBF";
  buf += kTitles;
  for (const Case* c : s.rows) {
    auto cells = cellsOf(*c, s);
    media::csvSafe(cells);
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) buf.push_back(',');
      csvField(buf, cells[i]);
    }
    buf.push_back('\n');
    if (buf.size() >= kPiece) {
      if (!out.Write(buf)) return;
      buf.clear();
    }
  }
  if (!buf.empty()) (void)out.Write(buf);
}

}  // namespace

void exportCases(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    base::Logger()->warn("{} {}: {}", r.method, r.path, got.error().Message());
    PlainText(w, 500, kReadFailed);
    return;
  }
  auto s = std::make_shared<sheet>();
  s->ix = *got;
  const cases::caseFilter f = cases::parseCaseFilter(r.query);
  auto sel = cases::selectCases(*s->ix, cases::checkFuncs(), f);
  s->rows = std::move(sel.matched);
  std::stable_sort(s->rows.begin(), s->rows.end(),
                   [](const Case* a, const Case* b) { return a->Reported < b->Reported; });
  s->leads = cases::leadsOf(*s->ix, f);
  {
    reader rd(srv.face.DB, r.ctx);
    people pp(rd);
    s->experts = expertNames(*s->ix, pp);
    for (const Case* c : s->rows) {
      if (!s->posters.contains(c->Sender)) s->posters[c->Sender] = posterName(pp, c->Sender);
      (void)chatTitleOf(pp, s->chats, c->Chat);
    }
    // A failed read of names would put the chats' ids and "Unknown" into the
    // file as the names.
    if (const auto& e = pp.failure()) {
      base::Logger()->warn("{} {}: {}", r.method, r.path, e->Message());
      PlainText(w, 500, kReadFailed);
      return;
    }
  }
  const std::tm now = localTM(base::NowMS());
  const std::string name = fmt::format("Complaint cases {:04d}-{:02d}-{:02d} {:02d}{:02d}.csv", now.tm_year + 1900,
                                       now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min);
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", attachment(name));
  w.stream = [s](BodyWriter& out) { writeSheet(*s, out); };
}

std::pair<std::vector<int64_t>, std::string> CaseIndex::messageIDs(const base::Context& ctx, std::string_view key) {
  auto got = get(ctx);
  if (!got) {
    base::Logger()->warn("case messages of {}: {}", key, got.error().Message());
    return {};
  }
  auto it = (*got)->ByKey.find(std::string(key));
  if (it == (*got)->ByKey.end()) return {};
  const Case& c = *it->second;
  std::vector<int64_t> ids;
  ids.reserve(c.Evidence.size());
  for (const auto& l : c.Evidence) ids.push_back(l.ID);
  std::string title = "Case";
  if (!c.Fields.SR.empty()) title += " SR " + c.Fields.SR;
  if (!c.Fields.Barcode.empty()) title += " " + c.Fields.Barcode;
  return {std::move(ids), std::move(title)};
}

}  // namespace pel::web
