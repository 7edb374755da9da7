// The problem report's pieces: masked numbers, log tails, the archive's facts
// and the note that goes with it.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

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

// Whether server is the start of known up to one of its full stops (or
// none of it), then a run the bridge's log redaction replaced by its length
// ("[26 chars]"): a server whose last part was glued to what followed it, as
// in "…@s.whatsapp.net/3EB0…", which the redaction turns into
// "…@s.whatsapp.[26 chars]".
bool cutServerAt(std::string_view server, std::string_view known) {
  for (size_t cut = 0; cut < known.size(); cut++) {
    if (cut > 0 && known[cut - 1] != '.') continue;
    if (!server.starts_with(known.substr(0, cut))) break;
    std::string_view rest = server.substr(cut);
    if (!rest.starts_with('[')) continue;
    size_t d = 1;
    while (d < rest.size() && digit(rest[d])) d++;
    if (d > 1 && rest.substr(d).starts_with(" chars]")) return true;
  }
  return false;
}

// Whether a WhatsApp user address's number ends at k: an optional ".agent"
// and ":device", then "@" and the server of users, hidden users or the
// older user addresses.
bool userAddressAt(std::string_view s, size_t k) {
  for (char sep : {'.', ':'}) {
    if (k + 1 < s.size() && s[k] == sep && digit(s[k + 1])) {
      k++;
      while (k < s.size() && digit(s[k])) k++;
    }
  }
  if (k >= s.size() || s[k] != '@') return false;
  std::string_view server = s.substr(k + 1);
  for (std::string_view known : {"s.whatsapp.net", "lid", "c.us"}) {
    if (cutServerAt(server, known)) return true;
    if (!server.starts_with(known)) continue;
    // "@lid" but not "@lidl.com".
    if (server.size() == known.size()) return true;
    std::string_view after = server.substr(known.size());
    auto wordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; };
    // A full stop after the address may end the sentence.
    if (after[0] == '.' && (after.size() == 1 || !wordChar(after[1]))) return true;
    if (after[0] != '.' && !wordChar(after[0])) return true;
  }
  return false;
}

}  // namespace

std::string MaskNumbers(std::string_view s) {
  std::string out;
  size_t i = 0;
  auto digitsFrom = [&](size_t k) {
    while (k < s.size() && digit(s[k])) k++;
    return k;
  };
  while (i < s.size()) {
    bool plus = s[i] == '+' && i + 1 < s.size() && digit(s[i + 1]) && (i == 0 || !digit(s[i - 1]));
    if (!plus && (!digit(s[i]) || (i > 0 && digit(s[i - 1])))) {
      out += s[i++];
      continue;
    }
    size_t first = plus ? i + 1 : i;
    size_t runEnd = digitsFrom(first);
    if (!plus && runEnd - first >= 7 && userAddressAt(s, runEnd)) {
      out += kEllipsis;
      out.append(s.substr(runEnd - 4, 4));
      i = runEnd;  // the agent, device and server parts follow as they are
      continue;
    }
    // Groups of digits parted by single blanks or hyphens.
    size_t j = runEnd;
    std::string digits(s.substr(first, runEnd - first)), shape(runEnd - first, 'd');
    bool shortGroup = runEnd - first < 2;
    while (j + 1 < s.size() && (s[j] == ' ' || s[j] == '-') && digit(s[j + 1])) {
      size_t groupEnd = digitsFrom(j + 1);
      shortGroup = shortGroup || groupEnd - (j + 1) < 2;
      shape += s[j];
      shape.append(groupEnd - (j + 1), 'd');
      digits.append(s.substr(j + 1, groupEnd - (j + 1)));
      j = groupEnd;
    }
    bool grouped = shape.size() > digits.size();
    bool date = shape.starts_with("dddd-dd-dd") || shape.starts_with("dd-dd-dddd");
    bool phone = !date && digits.size() >= 7 && digits.size() <= 15 && (plus || (grouped && !shortGroup));
    if (phone) {
      out += kEllipsis;
      out.append(digits.substr(digits.size() - 4));
      i = j;
    } else if (date) {
      // Only the date is passed over; what follows is looked at anew.
      size_t len = (plus ? 1 : 0) + 10;
      out.append(s.substr(i, len));
      i += len;
    } else {
      // Only the first group: a later one may begin an address.
      out.append(s.substr(i, runEnd - i));
      i = runEnd;
    }
  }
  return out;
}

base::OrderedJson ReportJob(const JobFacts& job) {
  base::OrderedJson o{{"id", job.id}, {"kind", job.kind}, {"started", job.started}};
  if (job.finished != 0) o["finished"] = job.finished;
  o["outcome"] = !job.done ? "running" : job.failed ? "failed" : "done";
  return o;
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
  auto s = c.Each(
      "SELECT gap_type, status, COUNT(*) FROM gap GROUP BY gap_type, status ORDER BY 3 DESC, 1, 2",
      [&](const sqlite::Stmt& st) {
        gaps.push_back(base::OrderedJson{{"kind", MaskNumbers(st.Text(0))}, {"status", st.Text(1)}, {"n", st.Int(2)}});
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
