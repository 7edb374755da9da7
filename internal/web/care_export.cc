// Chat copies: a spreadsheet of messages, or a zip holding a page that reads
// without the program, the page's font and the saved files of those messages.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "internal/care/care.h"
#include "internal/media/media.h"
#include "internal/web/answers.h"
#include "internal/web/care_copy.h"
#include "internal/web/case_index.h"
#include "internal/web/downloads.h"
#include "internal/web/filter.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

extern const std::string_view copy_font_page_font;

namespace pel::web {
namespace {

constexpr int64_t kMaxFiltered = 500'000;
constexpr std::string_view kSearchFailed = "That search couldn't run. Try other words, or fewer of them.";
constexpr std::string_view kFontName = "files/anek-bangla.woff2";

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

// The messages that carry a code and the code's thread: the messages it names,
// what they reply to or describe, and the members of those albums that have
// media; in the order found, each once.
std::vector<int64_t> codeMessageIDs(reader& rd, std::string_view code) {
  std::vector<int64_t> ids;
  std::set<int64_t> seen;
  auto c = rd.conn();
  if (!c) return ids;
  auto add = [&](const sqlite::Stmt& st) {
    if (seen.insert(st.Int(0)).second) ids.push_back(st.Int(0));
  };
  (void)(*c)->Each(
      "SELECT e.message_id FROM message_entity e JOIN v_message m ON m.message_id=e.message_id WHERE e.value=?", add,
      code);
  (void)(*c)->Each(
      "WITH hits AS (SELECT e.message_id AS id FROM message_entity e JOIN message m ON m.message_id=e.message_id "
      "  WHERE e.value=? AND m.merged_into IS NULL), "
      "heads AS (SELECT id FROM hits UNION SELECT r.parent_id FROM message_relation r "
      "  WHERE r.rel_type IN ('describes','reply') AND r.child_id IN (SELECT id FROM hits)), "
      "media AS (SELECT id FROM heads UNION SELECT r.child_id FROM message_relation r "
      "  WHERE r.rel_type='album_member' AND r.parent_id IN (SELECT id FROM heads)) "
      "SELECT id FROM media WHERE EXISTS (SELECT 1 FROM message_media mm WHERE mm.message_id=media.id)",
      add, code);
  return ids;
}

// Milliseconds of local midnight of the day after a YYYY-MM-DD date.
std::optional<int64_t> dayAfter(std::string_view date) {
  auto start = localDay(date);
  if (!start) return std::nullopt;
  std::tm tm = localTM(*start + 36 * 3600 * 1000);  // safely inside the next day
  return localDay(fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday));
}

// What the copy holds and how it is called, or the search failure.
struct selection {
  std::vector<apiMsg> msgs;
  std::string title;
};

base::Result<selection> selectMessages(Server::Impl& srv, reader& rd, people& pp, const chatCopyAsk& ask) {
  selection out;
  if (!ask.caseKey.empty()) {
    auto [ids, title] = srv.cases.messageIDs(rd.ctx(), ask.caseKey);
    out.msgs = loadMsgs(rd, pp, ids);
    out.title = std::move(title);
  } else if (!ask.code.empty()) {
    out.msgs = loadMsgs(rd, pp, codeMessageIDs(rd, ask.code));
    std::erase_if(out.msgs, [&](const apiMsg& m) {
      return (ask.codeFrom && m.TS < *ask.codeFrom) || (ask.codeTo && m.TS >= *ask.codeTo);
    });
    out.title = ask.code;
  } else {
    if (tooManyTerms(ask.f.q)) return base::Fail("too many search terms");
    Clause where = ask.f.where();
    auto msgs = queryMsgs(rd, pp, where.sql + " ORDER BY m.ts_sent, m.message_id LIMIT " + std::to_string(kMaxFiltered),
                          where.args);
    if (!msgs) return base::Fail(msgs.error());
    enrichAPI(rd, *msgs, pp);
    out.msgs = std::move(*msgs);
  }
  if (!ask.title.empty()) out.title = ask.title;
  if (out.title.empty()) out.title = "Pellistan";
  std::stable_sort(out.msgs.begin(), out.msgs.end(), [](const apiMsg& a, const apiMsg& b) { return a.TS < b.TS; });
  for (auto& m : out.msgs) {
    m.Text = withNames(m.Text, m.Mentions);
    m.Caption = withNames(m.Caption, m.Mentions);
    if (m.Quote) m.Quote->Text = withNames(m.Quote->Text, m.Mentions);
  }
  return out;
}

// The title made safe for a file name, then the time of the request.
std::string downloadName(std::string_view title, std::string_view ext) {
  std::string safe;
  for (char c : title) {
    bool bad = static_cast<unsigned char>(c) < 32 || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
    safe.push_back(bad ? '-' : c);
  }
  std::tm tm = localTM(base::NowMS());
  return fmt::format("{} {:04d}-{:02d}-{:02d} {:02d}{:02d}{}", safe, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, ext);
}

// The spreadsheet, handed out in pieces of about 64 KiB; stops when out
// answers false.
void writeCSV(const std::vector<apiMsg>& msgs, const std::function<bool(std::string_view)>& out) {
  std::string buf = "\xEF\xBB\xBF";
  buf += "Date,Time,Chat,From,Type,Message,Caption,Replying to,Barcodes and SRs,File,File saved,Deleted,Edited\n";
  for (const auto& m : msgs) {
    std::tm tm = localTM(m.TS);
    std::string reply;
    if (m.Quote) reply = std::string(base::TrimSpace(m.Quote->Who + ": " + m.Quote->Text));
    std::string codes;
    for (size_t i = 0; i < m.Codes.size(); ++i) codes += (i ? " " : "") + m.Codes[i];
    std::vector<std::string> cells = {
        fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
        fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec),
        m.ChatName,
        m.Who.Name,
        std::string(copyKindWord(m.Kind)),
        m.Text,
        m.Caption,
        reply,
        codes,
        m.Media ? m.Media->Name : "",
        m.Media ? (m.Media->Status == "stored" ? "yes" : "no") : "",
        m.Deleted != 0 ? (m.Gone ? "yes, before it was saved" : "yes") : "",
        m.Edits > 0 ? std::to_string(m.Edits) : "",
    };
    media::csvSafe(cells);
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i) buf.push_back(',');
      csvField(buf, cells[i]);
    }
    buf.push_back('\n');
    if (buf.size() >= (64 << 10)) {
      if (!out(buf)) return;
      buf.clear();
    }
  }
  if (!buf.empty()) (void)out(buf);
}

}  // namespace

// ---- Names of the files inside a copy ----

std::string friendlyFileName(const apiMsg& m, std::string_view vaultPath) {
  size_t slash = vaultPath.find_last_of("/\\");
  size_t dot = vaultPath.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    ext = base::AsciiLower(vaultPath.substr(dot));
  bool named = m.Media && !m.Media->Name.empty() && (m.Kind == "document" || (m.Kind == "audio" && !m.Media->Voice));
  if (named) {
    std::string_view name = m.Media->Name;
    if (name.size() > 9 && name[8] == '-' &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return c >= '0' && c <= '9'; }))
      name.remove_prefix(9);
    // A name of dots and blanks alone would name the folder itself.
    std::string clean = media::cleanName(name);
    while (!clean.empty() && (clean.front() == '.' || clean.front() == ' ')) clean.erase(0, 1);
    while (!clean.empty() && (clean.back() == '.' || clean.back() == ' ')) clean.pop_back();
    if (!clean.empty()) return media::withExt(clean, ext);
  }
  std::tm tm = localTM(m.TS);
  std::string word = "file";
  if (m.Kind == "image")
    word = "photo";
  else if (m.Kind == "sticker")
    word = "sticker";
  else if (m.Kind == "video")
    word = "video";
  else if (m.Kind == "gif")
    word = "gif";
  else if (m.Kind == "ptt")
    word = "voice";
  else if (m.Kind == "audio")
    word = "audio";
  return media::cleanName(fmt::format("{:04d}-{:02d}-{:02d} {:02d}.{:02d} {} - {}", tm.tm_year + 1900, tm.tm_mon + 1,
                                      tm.tm_mday, tm.tm_hour, tm.tm_min, m.Who.Name, word)) +
         ext;
}

std::string uniqueName(std::string_view name, std::set<std::string>& used) {
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  std::string_view stem = name, ext;
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string out(name);
  for (int n = 2; used.contains(base::AsciiLower(out)); ++n) out = fmt::format("{} ({}){}", stem, n, ext);
  used.insert(base::AsciiLower(out));
  return out;
}

chatCopyAsk chatCopyAskOf(const Request& r) {
  chatCopyAsk ask;
  ask.caseKey = r.Query("case");
  ask.code = std::string(base::TrimSpace(r.Query("code")));
  ask.codeFrom = localDay(r.Query("from"));
  ask.codeTo = dayAfter(r.Query("to"));
  ask.f = parseFilter(r);
  ask.title = std::string(base::TrimSpace(r.Query("title")));
  ask.csv = r.Query("format") == "csv";
  return ask;
}

void exportCopy(Server::Impl& srv, Response& w, const Request& r) {
  if (auto made = chatCopy(srv, r.ctx, chatCopyAskOf(r), w); !made) {
    base::Logger()->warn("{} {}: {}", r.method, r.path, made.error().Message());
    PlainText(w, 400, kSearchFailed);
  }
}

base::Status chatCopy(Server::Impl& srv, const base::Context& ctx, const chatCopyAsk& ask, Response& w) {
  reader rd(srv.face.DB, ctx);
  people pp(rd);
  auto sel = selectMessages(srv, rd, pp, ask);
  if (!sel) return std::unexpected(sel.error());
  std::string name = downloadName(sel->title, ask.csv ? ".csv" : ".zip");
  if (ask.csv) {
    w.SetHeader("Content-Type", "text/csv; charset=utf-8");
    w.SetHeader("Content-Disposition", attachment(name));
    w.stream = [msgs = std::move(sel->msgs)](BodyWriter& out) {
      writeCSV(msgs, [&](std::string_view piece) { return out.Write(piece); });
    };
    return {};
  }

  // The files: each stored file once, under a friendly name of its own, found
  // on the connection the messages were read with.
  auto conn = rd.conn();
  if (!conn) return std::unexpected(conn.error());
  std::vector<copyEntry> entries;
  std::map<std::string, std::string> nameOfHash;
  std::set<std::string> used;
  std::vector<copyRow> rows;
  int64_t missing = 0, bytes = 0;
  for (const auto& m : sel->msgs) {
    copyRow row{&m, ""};
    if (m.Media && m.Media->URL.starts_with("/media/")) {
      std::string hash = m.Media->URL.substr(7);
      if (auto it = nameOfHash.find(hash); it != nameOfHash.end()) {
        row.File = it->second;
      } else if (auto stored = media::Stored(*srv.face.DB, **conn, hash)) {
        row.File = "files/" + uniqueName(friendlyFileName(m, stored->rel_path), used);
        nameOfHash.emplace(hash, row.File);
        entries.push_back({row.File, stored->path});
        std::error_code ec;
        auto size = std::filesystem::file_size(stored->path, ec);
        if (!ec) bytes += static_cast<int64_t>(size);
      }
    }
    if (m.Media && row.File.empty()) ++missing;
    rows.push_back(row);
  }
  std::string page = copyPage(sel->title, rows, static_cast<int64_t>(entries.size()), missing, zoneName());

  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Content-Disposition", attachment(name));
  w.stream = [page = std::move(page), entries = std::move(entries), bytes, limits = copyZipLimits](BodyWriter& out) {
    writeCopyZip(page, entries, bytes, limits, out);
  };
  return {};
}

void writeCopyZip(std::string_view page, const std::vector<copyEntry>& entries, int64_t bytes,
                  const care::ZipLimits& limits, BodyWriter& out) {
  int64_t now = base::NowMS() / 1000;
  care::ZipStream zip([&](std::string_view b) { return out.Write(b); },
                      bytes + static_cast<int64_t>(page.size() + copy_font_page_font.size()),
                      static_cast<int64_t>(entries.size()) + 2, limits);
  auto s = zip.Add("Open me.html", page, true, now);
  if (s) s = zip.Add(kFontName, copy_font_page_font, false, now);
  for (const auto& e : entries) {
    if (!s || out.Gone()) break;
    auto added = zip.AddFile(e.name, e.path);
    // A vault file that can't be read is left out; its rows keep their link.
    if (!added && !added.error().Is(care::kReaderGone)) base::Logger()->warn("chat copy: {}", added.error().Message());
    if (!added && added.error().Is(care::kReaderGone)) break;
  }
  (void)zip.Close();
}

care::ZipLimits copyZipLimits{};

}  // namespace pel::web
