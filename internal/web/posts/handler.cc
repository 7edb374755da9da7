// GET /api/posts: the posts view of test and other chats, as JSON or as a
// spreadsheet.

#include <fmt/format.h>

#include <ctime>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/media/media.h"
#include "internal/web/answers.h"
#include "internal/web/downloads.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"
#include "internal/web/posts/posts.h"

namespace pel::web {
namespace {

constexpr size_t kPostsMemos = 8;          // answers kept, by role and query
constexpr int64_t kPostsMemoMS = 120'000;  // as long as the other memos
constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

void postsCSV(Response& w, std::string_view role, const page& pg, const std::vector<postColumn>& columns,
              const std::map<std::string, std::string>& titles, std::string_view addr) {
  std::string body = "\xEF\xBB\xBF";
  std::vector<std::string> head = {"Date", "Time", "Posted by", "Chat", "Barcodes and SRs"};
  for (const auto& c : columns) head.push_back(c.Label);
  for (const char* h : {"Text", "Photos", "Videos", "Files", "Link"}) head.emplace_back(h);
  auto line = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) body.push_back(',');
      csvField(body, cells[i]);
    }
    body.push_back('\n');
  };
  line(head);
  for (const auto& rep : pg.reports) {  // oldest first
    const apiMsg& first = *rep.msgs.front();
    const reportText t = readReport(rep, nullptr);
    const std::tm tm = localTM(first.TS);
    std::string codes;
    for (size_t i = 0; i < t.codes.size(); ++i) codes += (i ? " " : "") + t.codes[i];
    auto title = titles.find(first.Chat);
    std::vector<std::string> cells = {fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
                                      fmt::format("{:02d}:{:02d}", tm.tm_hour, tm.tm_min), first.Who.Name,
                                      title != titles.end() ? title->second : first.ChatName, codes};
    for (const auto& col : columns) {
      // Labels of one key that differ in case or end marks: the first wins.
      std::string v;
      for (const auto& [label, value] : t.fields) {
        if (labelKey(label) == col.Key) {
          v = value;
          break;
        }
      }
      cells.push_back(std::move(v));
    }
    std::string text;
    int64_t photos = 0, videos = 0, files = 0;
    for (const apiMsg* m : rep.msgs) {
      std::string s(base::TrimUnicodeSpace(textAndCaption(*m, " ")));
      if (!s.empty()) text += (text.empty() ? "" : "\n") + s;
      if (m->Kind == "image") ++photos;
      if (m->Kind == "video" || m->Kind == "gif") ++videos;
      if (m->Kind == "document") ++files;
    }
    cells.push_back(std::move(text));
    cells.push_back(std::to_string(photos));
    cells.push_back(std::to_string(videos));
    cells.push_back(std::to_string(files));
    cells.push_back(fmt::format("http://{}/chats/{}?m={}", addr, QueryEscape(first.Chat), first.ID));
    media::csvSafe(cells);
    line(cells);
  }
  const std::tm now = localTM(base::NowMS());
  const std::string name =
      fmt::format("{} {:04d}-{:02d}-{:02d} {:02d}{:02d}.csv", role == "other" ? "Other posts" : "Test reports",
                  now.tm_year + 1900, now.tm_mon + 1, now.tm_mday, now.tm_hour, now.tm_min);
  w.status = 200;
  w.SetHeader("Content-Type", "text/csv; charset=utf-8");
  w.SetHeader("Content-Disposition", attachment(name));
  w.SetHeader("Cache-Control", "no-store");
  w.body = std::move(body);
}

}  // namespace

void apiPosts(Server::Impl& srv, Response& w, const Request& r) {
  const std::string role = r.Query("role");
  if (role != "tests" && role != "other") return apiError(w, 400, "unknown purpose");
  filter f = parseFilter(r);
  if (tooManyTerms(f.q)) return apiError(w, 400, kTooManyTerms);
  // The answer stands while the archive is unchanged: the walk of the newest
  // messages is read again only after a write (or after a while, as memos
  // are). The spreadsheet is a download, read afresh each time.
  const bool csv = r.Query("format") == "csv";
  const std::string key = r.rawQuery;
  const int64_t gen = srv.face.DB ? srv.face.DB->Generation() : 0;
  if (!csv) {
    if (auto kept = srv.posts.answer(key, gen, kPostsMemoMS)) return writeRawJSON(w, *kept);
  }
  const bool searched = !f.q.empty();
  auto got = srv.posts.read(srv.face.DB, r.ctx,
                            {.role = role,
                             .f = std::move(f),
                             .csv = csv,
                             .media = r.Query("media") == "1",
                             .before = parsePostCursor(r.Query("before"))});
  // A query that fails answers for the whole page; with words to search for,
  // the words are the likely cause.
  if (!got) {
    if (got.error().messages && searched) return failed(w, r, 400, kSearchFailed, got.error().err);
    return failed(w, r, 500, kReadFailed, got.error().err);
  }
  if (got->sheet) {
    return postsCSV(w, role, *got->sheet, got->columns, got->titles,
                    srv.face.Addr.empty() ? "127.0.0.1" : srv.face.Addr);
  }
  std::string body = base::DumpJSON(got->out);
  srv.posts.keep(key, gen, body, kPostsMemos);
  writeRawJSON(w, body);
}

}  // namespace pel::web
