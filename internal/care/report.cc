// The problem report's pieces: masked numbers, log tails, the archive's facts
// and the note that goes with it.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cctype>
#include <ctime>
#include <deque>

#include "internal/care/care.h"
#include "internal/sqlite/sqlite.h"

namespace pel::care {
namespace {

constexpr int64_t kTailBytes = 4 << 20;
constexpr size_t kLongestLine = 64 << 10;
constexpr std::string_view kEllipsis = "\u2026";

bool digit(char c) { return c >= '0' && c <= '9'; }

std::tm localTM(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string MaskNumbers(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    bool plus = s[i] == '+' && i + 1 < s.size() && digit(s[i + 1]);
    if (!digit(s[i]) && !plus) {
      out += s[i++];
      continue;
    }
    // The run: digits, with single blanks or hyphens between digits.
    size_t start = i, j = plus ? i + 1 : i, end = j;
    std::string digits, shape;
    while (j < s.size()) {
      if (digit(s[j])) {
        digits += s[j];
        shape += 'd';
        end = ++j;
      } else if ((s[j] == ' ' || s[j] == '-') && j + 1 < s.size() && digit(s[j + 1]) && j > start &&
                 digit(s[j - 1])) {
        shape += s[j];
        ++j;
      } else {
        break;
      }
    }
    bool date = shape.starts_with("dddd-dd-dd") && (shape.size() == 10 || shape[10] != 'd');
    if (digits.size() >= 7 && !date) {
      out += kEllipsis;
      out += digits.substr(digits.size() - 4);
    } else if (date) {
      // Only the date itself is passed over; what follows is looked at anew.
      out.append(s.substr(start, 10 + (plus ? 1 : 0)));
      end = start + 10 + (plus ? 1 : 0);
    } else {
      out.append(s.substr(start, end - start));
    }
    i = end;
  }
  return out;
}

std::string MaskAccount(std::string_view account) {
  std::string out(account);
  int seen = 0;
  std::string result;
  for (size_t k = out.size(); k-- > 0;) {
    if (digit(out[k]) && ++seen > 4) {
      result.insert(0, "\u2022");
    } else {
      result.insert(result.begin(), out[k]);
    }
  }
  return result;
}

std::optional<std::string> LogTail(const std::filesystem::path& path, int lines) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  off_t size = ::lseek(fd, 0, SEEK_END);
  off_t from = size > kTailBytes ? size - kTailBytes : 0;
  ::lseek(fd, from, SEEK_SET);
  std::deque<std::string> kept;
  std::string line;
  bool cut = false;
  auto end = [&] {
    kept.push_back(MaskNumbers(line));
    if (kept.size() > static_cast<size_t>(lines)) kept.pop_front();
    line.clear();
    cut = false;
  };
  char buf[1 << 16];
  bool any = false;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    any = true;
    for (ssize_t k = 0; k < n; k++) {
      char c = buf[k];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        end();
      } else if (!cut) {
        line += c;
        // A long line is cut and the reading goes on, so newer lines stay.
        if (line.size() >= kLongestLine) {
          line += kEllipsis;
          cut = true;
        }
      }
    }
  }
  ::close(fd);
  if (!line.empty() || (any && kept.empty() && cut)) end();
  std::string out;
  for (const auto& l : kept) {
    out += l;
    out += "\r\n";
  }
  if (out.empty()) out = "\r\n";
  return out;
}

ReportFacts ReadReportFacts(store::DB& db, const base::Context& ctx) {
  ReportFacts f;
  f.counts = base::OrderedJson{{"Messages", 0}, {"Chats", 0}, {"Tracked", 0}, {"Gaps", 0}, {"RawOnly", 0}};
  auto lease = db.Read(ctx);
  if (!lease) return f;
  sqlite::Conn& c = **lease;
  const std::pair<const char*, const char*> counts[] = {
      {"Messages", "SELECT COUNT(*) FROM message"},
      {"Chats", "SELECT COUNT(*) FROM chat"},
      {"Tracked", "SELECT COUNT(*) FROM chat_keep WHERE mode='full'"},
      {"Gaps", "SELECT COUNT(*) FROM gap WHERE status IN ('open','recovering')"},
      {"RawOnly", "SELECT COUNT(*) FROM raw_event WHERE event_type='message' AND normalized_at IS NULL"},
  };
  for (const auto& [key, sql] : counts) {
    if (auto n = c.QueryInt(sql)) f.counts[key] = *n;
  }
  base::OrderedJson gaps = base::OrderedJson::array();
  auto s = c.Each("SELECT gap_type, status, COUNT(*) FROM gap GROUP BY gap_type, status ORDER BY 3 DESC, 1, 2",
                  [&](const sqlite::Stmt& st) {
                    gaps.push_back(
                        base::OrderedJson{{"kind", MaskNumbers(st.Text(0))}, {"status", st.Text(1)}, {"n", st.Int(2)}});
                  });
  if (s && !gaps.empty()) f.gaps = std::move(gaps);
  base::OrderedJson notes = base::OrderedJson::array();
  s = c.Each(
      "SELECT key, value FROM meta WHERE key LIKE 'normalise\\_error:%' ESCAPE '\\' "
      "OR key LIKE 'history\\_attempts:%' ESCAPE '\\' OR key IN ('backup_failed','schema_version','last_check') "
      "ORDER BY key DESC LIMIT 60",
      [&](const sqlite::Stmt& st) { notes.push_back(MaskNumbers(st.Text(0) + " = " + st.Text(1))); });
  if (s && !notes.empty()) f.notes = std::move(notes);
  return f;
}

std::string ReportReadme(int64_t ms) {
  std::tm tm = localTM(ms);
  return fmt::format(
      "A Pellistan problem report, made {} {:02d}:{:02d}.\r\n"
      "It holds the program's own notes (versions, settings, the end of its logs). It holds no messages, photos or\r\n"
      "files, and phone numbers in the logs are cut to their last four digits.\r\n",
      LongDay(ms), tm.tm_hour, tm.tm_min);
}

std::string LocalRFC3339(int64_t ms) {
  std::tm tm = localTM(ms);
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 3600, off % 3600 / 60);
}

std::string ReportStamp(int64_t ms) {
  std::tm tm = localTM(ms);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

}  // namespace pel::care
