// What the import pages list, and the words of the import jobs.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "internal/care/care.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/sqlite/sqlite.h"

namespace pel::care {
namespace {

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

int64_t msOf(const iosbackup::Time& t) {
  if (t == iosbackup::Time{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A whole number from a JSON member: 0 when missing or not a number.
int64_t whole(const base::Json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

std::string text(const base::Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string orderWord(std::string_view order, bool withYear) {
  if (order == "dmy") return "day first";
  if (order == "mdy") return "month first";
  if (withYear && order == "ymd") return "year first";
  return "";
}

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

// The error's text without a leading "<prefix>: ".
std::string withoutPrefix(std::string s, std::string_view prefix) {
  std::string p = std::string(prefix) + ": ";
  if (s.starts_with(p)) s.erase(0, p.size());
  return s;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s.front() >= 'a' && s.front() <= 'z') s.front() = static_cast<char>(s.front() - 32);
  return s;
}

}  // namespace

std::string ModelName(std::string_view productType) {
  if (productType.starts_with("iPhone")) return "iPhone";
  if (productType.starts_with("iPad")) return "iPad";
  return std::string(productType);
}

std::vector<Backup> Backups(store::DB& db, const base::Context& ctx, const std::vector<std::string>& roots) {
  std::vector<Backup> out;
  for (const auto& root : roots) {
    auto found = iosbackup::ListBackups(root);
    if (!found) continue;
    for (const auto& info : *found)
      out.push_back(Backup{info.Dir, info.DeviceName, ModelName(info.ProductType), info.ProductVersion,
                           msOf(info.LastBackup), info.Encrypted, 0});
  }
  std::stable_sort(out.begin(), out.end(), [](const Backup& a, const Backup& b) { return a.Date > b.Date; });
  if (out.empty()) return out;
  auto c = db.Read(ctx);
  if (!c) return out;
  for (auto& b : out) {
    auto at = (*c)->QueryInt(
        "SELECT COALESCE(MAX(finished_at),0) FROM import_run WHERE kind='ios_backup' AND path=? "
        "AND finished_at IS NOT NULL",
        b.Dir);
    if (at) b.Imported = *at;
  }
  return out;
}

std::vector<Run> Runs(store::DB& db, const base::Context& ctx) {
  std::vector<Run> out;
  auto c = db.Read(ctx);
  if (!c) return out;
  auto s = (*c)->Each(
      "SELECT kind, path, COALESCE(finished_at, started_at), COALESCE(stats,'') FROM import_run "
      "WHERE finished_at IS NOT NULL ORDER BY run_id DESC LIMIT 20",
      [&](const sqlite::Stmt& st) {
        std::string path = st.Text(1);
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        size_t cut = path.find_last_of("/\\");
        out.push_back(Run{st.Text(0), cut == std::string::npos ? path : path.substr(cut + 1), st.Int(2),
                          RunSummary(st.TextView(0), st.TextView(3))});
      });
  if (!s) out.clear();
  return out;
}

std::string RunSummary(std::string_view kind, std::string_view stats) {
  auto parsed = base::ParseJSON(stats);
  if (!parsed || !parsed->is_object()) return "";
  const base::Json& o = *parsed;
  if (kind == "export") {
    std::string line =
        fmt::format("{} ({} new), {} saved", counted(whole(o, "Entries") - whole(o, "System"), "message", "messages"),
                    whole(o, "Inserted"), counted(whole(o, "MediaStored"), "file", "files"));
    auto guessed = o.find("DateGuessed");
    if (guessed != o.end() && guessed->is_boolean() && guessed->get<bool>())
      line += ", dates guessed " + orderWord(text(o, "DateOrder"), false);
    if (std::string zone = text(o, "TimeZone"); !zone.empty()) line += ", times in " + zone;
    return line;
  }
  if (kind == "ios_backup")
    return fmt::format("{} from {}, {} saved", counted(whole(o, "Messages"), "message", "messages"),
                       counted(whole(o, "Chats"), "chat", "chats"), counted(whole(o, "MediaStored"), "file", "files"));
  return "";
}

std::string Commas(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return n < 0 ? "-" + out : out;
}

std::string LongDay(int64_t ms) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

std::pair<std::string, double> BackupProgress(std::string_view stage, int64_t done, int64_t total, int64_t stored) {
  if (stage == "opening") return {"Opening the backup", 0};
  return {fmt::format("{} of {} · {} saved", Commas(done), counted(total, "message", "messages"),
                      counted(stored, "file", "files")),
          total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0};
}

std::string BackupFailure(const base::Error& e) {
  if (e.Is(iosbackup::kWrongPassword)) return "That password didn't open the backup. Check it and try again.";
  if (e.Is(iosbackup::kPasswordRequired))
    return "This backup is protected with a password. Type it in to bring the messages in.";
  if (e.Is(iosimport::kNoChatStorage)) return "This backup has no WhatsApp messages in it.";
  return iosbackup::PlainText(e);
}

std::string BackupResult(const iosimport::Result& r) {
  std::string s =
      fmt::format("Brought in {} from {}. {} saved.", counted(r.Messages, "message", "messages"),
                  counted(r.Chats, "chat", "chats"), counted(r.MediaStored, "photo or file", "photos and files"));
  // Without a message brought in there is no first day to name.
  if (r.Oldest != iosbackup::Time{}) s += fmt::format(" History goes back to {}.", LongDay(msOf(r.Oldest)));
  if (r.MediaUnreadable > 0)
    s += fmt::format(
        " {} in the backup but couldn't be read ({}); they're tried again the next time you bring this backup in.",
        counted(r.MediaUnreadable, "photo or file is", "photos and files are"), joined(r.MediaErrors, "; "));
  if (r.RowsFailed > 0)
    s += fmt::format(
        " {} couldn't be saved ({}); they're kept as they were in the backup, to be read again by a "
        "later version.",
        counted(r.RowsFailed, "message", "messages"), joined(r.RowErrors, "; "));
  if (r.HeldBack > 0)
    s += fmt::format(
        " {} in {} you don't track stayed in the backup. To add a chat's, track it (on Chats, its ⋯ "
        "menu) and bring the backup in again.",
        counted(r.HeldBack, "older message", "older messages"), counted(r.HeldBackChats, "chat", "chats"));
  return s;
}

std::string ExportFailure(const base::Error& e) {
  if (e.Is(importexport::ErrDatesDiffer) || e.Is(importexport::ErrDatesUnreadable)) {
    std::string rest = withoutPrefix(e.Message(), importexport::ErrDatesDiffer.text);
    rest = withoutPrefix(std::move(rest), importexport::ErrDatesUnreadable.text);
    return capitalised(std::move(rest)) + ".";
  }
  if (e.Is(base::kCancelled)) return "Stopped before the end. Nothing of this export was kept.";
  // A full drive or a file past the reader's limits isn't the export's fault
  // in form, and an archive that fails isn't either.
  if (e.Is(importexport::ErrLowDisk) || e.Is(sqlite::kFull))
    return "There isn't enough free space on the archive's drive to bring this chat in. Free some space and try "
           "again.";
  if (e.Is(importexport::kTooLarge))
    return "A file in this export is larger than Pellistan reads (a chat text over 256 MB, or a photo or file over "
           "2 GB).";
  if (e.Is(sqlite::kBusy) || e.Is(sqlite::kConstraint) || e.Is(sqlite::kInterrupted) || e.Is(sqlite::kTxGone) ||
      e.Is(base::kClosed) || e.Is(store::kReentrantWrite))
    return "Something went wrong reading the archive. Try again; if it keeps happening, restart Pellistan.";
  // The reader names the first line it couldn't read, when there was one.
  std::string why;
  if (e.Is(importexport::ErrNoMessages)) {
    const std::string mark = std::string(importexport::ErrNoMessages.text) + ": ";
    if (size_t at = e.Message().find(mark); at != std::string::npos)
      why = capitalised(e.Message().substr(at + mark.size())) + ". ";
  }
  return "This doesn't look like a WhatsApp chat export: no messages could be read from it. " + why +
         "Choose the .zip that WhatsApp's “Export chat” made, or the .txt inside it";
}

std::string ExportResult(const importexport::ImportResult& r) {
  std::string s;
  if (r.Inserted > 0)
    s = fmt::format("“{}”: {}, {} of them new. {} saved.", r.ChatName,
                    counted(r.Entries - r.System, "message", "messages"), r.Inserted,
                    counted(r.MediaStored, "file", "files"));
  else
    s = fmt::format("“{}” is already in the archive; nothing new in this file.", r.ChatName);
  if (!r.Unmentioned.empty())
    s += fmt::format(" {} in the export aren't mentioned by any message, so they weren't added (first: {}).",
                     counted(static_cast<int64_t>(r.Unmentioned.size()), "file", "files"), r.Unmentioned.front());
  s += " Times were read in " + r.TimeZone + ".";
  if (!r.DateGuessed && !r.DateWhy.empty() && r.DateOrder != "text")
    s += " Dates were read " + orderWord(r.DateOrder, true) + " (" + r.DateWhy + ").";
  for (const auto& w : r.Warnings) s += " " + w;
  return s;
}

}  // namespace pel::care
