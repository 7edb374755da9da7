#include "internal/importexport/dates.h"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/text.h"

namespace pel::importexport {
namespace {

using std::chrono::sys_seconds;

constexpr auto kLaterSlack = std::chrono::hours(36);
constexpr auto kBackwardsSlack = std::chrono::seconds(300);

bool isSep(char c) { return c == '.' || c == '/' || c == '-'; }

bool number(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The three parts of a date cut at ".", "/" and "-"; false unless exactly three.
bool dateParts(std::string_view date, std::string_view (&parts)[3]) {
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= date.size(); ++i) {
    if (i == date.size() || isSep(date[i])) {
      if (n == 3) return false;
      parts[n++] = date.substr(start, i - start);
      start = i + 1;
    }
  }
  return n == 3;
}

using numbers = StampNumbers;

}  // namespace

StampNumbers readStamp(const Stamp& s) {
  StampNumbers r;
  std::string_view parts[3];
  if (!dateParts(s.date, parts)) return r;
  for (int i = 0; i < 3; ++i) {
    if (!number(parts[i], r.p[i])) return r;
  }
  r.dateOk = true;
  r.yearFirst = parts[0].size() == 4;
  std::string_view clock[3];
  size_t n = 0;
  size_t start = 0;
  for (size_t i = 0; i <= s.clock.size(); ++i) {
    if (i == s.clock.size() || s.clock[i] == ':' || s.clock[i] == '.') {
      if (n < 3) clock[n] = s.clock.substr(start, i - start);
      ++n;
      start = i + 1;
    }
  }
  if (n < 2 || !number(clock[0], r.hour) || !number(clock[1], r.minute)) return r;
  if (n == 3) {
    if (!number(clock[2], r.second)) return r;
    r.seconds = true;
  }
  applyAmPm(s.ampm, r.hour);
  r.ok = true;
  return r;
}

void applyAmPm(std::string_view ampm, int& hour) {
  // The mark without dots and blanks, in any case: "am" or "pm" count.
  char mark[3];
  size_t m = 0;
  for (char c : ampm) {
    if (c == '.' || c == ' ' || c == '\t') continue;
    if (m == 3) break;
    mark[m++] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  if (m == 2 && mark[1] == 'm') {
    if (mark[0] == 'p' && hour < 12) hour += 12;
    if (mark[0] == 'a' && hour == 12) hour = 0;
  }
}

StampTime stampTime(const StampNumbers& r, std::string_view order, Location loc) {
  StampTime out;
  if (!r.ok) return out;
  int day, month, year;
  if (order == "mdy") {
    month = r.p[0], day = r.p[1], year = r.p[2];
  } else if (order == "ymd") {
    year = r.p[0], month = r.p[1], day = r.p[2];
  } else {
    day = r.p[0], month = r.p[1], year = r.p[2];
  }
  if (year < 100) year += 2000;
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || r.hour > 23 || r.minute > 59 ||
      r.second > 59) {
    return out;
  }
  out.t = zoneTime(loc, year, month, day, r.hour, r.minute, r.second);
  out.prec = r.seconds ? "s" : "min";
  out.ok = true;
  return out;
}

namespace {

StampTime resolve(const numbers& r, std::string_view order, Location loc) { return stampTime(r, order, loc); }

std::vector<numbers> readAll(std::span<const Stamp> stamps) {
  std::vector<numbers> out;
  out.reserve(stamps.size());
  for (const Stamp& s : stamps) out.push_back(readStamp(s));
  return out;
}

int countInversions(std::span<const numbers> rs, std::string_view order, Location loc) {
  int n = 0;
  bool any = false;
  sys_seconds latest{};
  for (const numbers& r : rs) {
    const StampTime st = resolve(r, order, loc);
    if (!st.ok) continue;
    if (any && st.t < latest - kBackwardsSlack) {
      ++n;
    } else if (!any || st.t > latest) {
      latest = st.t;
      any = true;
    }
  }
  return n;
}

bool anyLater(std::span<const numbers> rs, std::string_view order, Location loc, sys_seconds limit) {
  for (const numbers& r : rs) {
    const StampTime st = resolve(r, order, loc);
    if (st.ok && st.t > limit) return true;
  }
  return false;
}

Decision decided(std::string order, bool guessed, std::string why) {
  return Decision{std::move(order), guessed, std::move(why)};
}

}  // namespace

int daysIn(int year, int month) {
  const date::year_month_day_last last{date::year{year} / date::month{static_cast<unsigned>(month)} / date::last};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

sys_seconds zoneTime(Location loc, int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const date::local_seconds lt =
      date::local_days{date::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
  if (loc == nullptr) return sys_seconds{lt.time_since_epoch()};
  // Zone lookups are a search through the zone's changes; messages come in
  // long runs inside one period of a fixed offset, so the last period is kept.
  // A candidate a day or more inside it can't belong to a neighbouring period.
  struct period {
    Location loc = nullptr;
    sys_seconds begin{}, end{};
    seconds offset{};
  };
  thread_local period last;
  if (last.loc == loc) {
    const sys_seconds t{lt.time_since_epoch() - last.offset};
    if (t - last.begin >= days(1) && last.end - t > days(1)) return t;
  }
  try {
    const date::local_info li = loc->get_info(lt);
    // In a gap or an overlap `first` is the period before the change.
    if (li.result == date::local_info::unique) last = {loc, li.first.begin, li.first.end, li.first.offset};
    return sys_seconds{lt.time_since_epoch() - li.first.offset};
  } catch (...) {
    // The zone's data went missing after it was loaded; read the time as UTC
    // rather than fail a whole import.
    return sys_seconds{lt.time_since_epoch()};
  }
}

sys_seconds nowOr(sys_seconds now) {
  if (now.time_since_epoch().count() != 0) return now;
  return sys_seconds{std::chrono::seconds{base::NowMS() / 1000}};
}

StampTime parseStamp(std::string_view date, std::string_view clock, std::string_view ampm, std::string_view order,
                     Location loc) {
  return resolve(readStamp(Stamp{date, clock, ampm}), order, loc);
}

int inversions(std::span<const Stamp> stamps, std::string_view order, Location loc) {
  return countInversions(readAll(stamps), order, loc);
}

bool later(std::span<const Stamp> stamps, std::string_view order, Location loc, sys_seconds limit) {
  return anyLater(readAll(stamps), order, loc, limit);
}

namespace {

Result<Decision> decideOver(std::span<const numbers> rs, const std::function<std::string_view(size_t)>& dateOf,
                            Location loc, std::string_view order, sys_seconds now, bool force) {
  bool yearFirst = false;
  int maxFirst = 0, maxSecond = 0;
  size_t firstAt = 0, secondAt = 0;  // the first stamps that hold those largest parts
  for (size_t k = 0; k < rs.size(); ++k) {
    const numbers& r = rs[k];
    if (!r.dateOk) continue;
    if (r.yearFirst) {
      yearFirst = true;
      continue;
    }
    if (r.p[0] > maxFirst) maxFirst = r.p[0], firstAt = k;
    if (r.p[1] > maxSecond) maxSecond = r.p[1], secondAt = k;
  }
  const std::string_view firstDate = maxFirst > 0 ? dateOf(firstAt) : std::string_view();
  const std::string_view secondDate = maxSecond > 0 ? dateOf(secondAt) : std::string_view();

  if (order == "dmy") {
    if (maxSecond < 13 || force) return decided("dmy", false, "day first, as chosen");
    return base::Fail(fmt::format("this file has dates like {}, which can't be day-first", secondDate));
  }
  if (order == "mdy") {
    if (maxFirst < 13 || force) return decided("mdy", false, "month first, as chosen");
    return base::Fail(fmt::format("this file has dates like {}, which can't be month-first", firstDate));
  }
  if (order == "ymd") return decided("ymd", false, "year first, as chosen");
  if (!order.empty()) return base::Fail(fmt::format("unknown date order {} (use dmy or mdy)", base::Quote(order)));

  if (yearFirst) return decided("ymd", false, "the year comes first");
  if (maxFirst > 12 && maxSecond > 12) {
    const bool monthFirst = countInversions(rs, "mdy", loc) < countInversions(rs, "dmy", loc);
    return decided(monthFirst ? "mdy" : "dmy", true,
                   fmt::format("the file's dates disagree ({} and {}); {} first keeps more of them in order", firstDate,
                               secondDate, monthFirst ? "month" : "day"));
  }
  if (maxFirst > 12) return decided("dmy", false, fmt::format("a date like {} can only be day-first", firstDate));
  if (maxSecond > 12) {
    return decided("mdy", false, fmt::format("a date like {} can only be month-first", secondDate));
  }
  const sys_seconds limit = nowOr(now) + kLaterSlack;
  const bool laterDay = anyLater(rs, "dmy", loc, limit);
  const bool laterMonth = anyLater(rs, "mdy", loc, limit);
  if (laterDay && !laterMonth) return decided("mdy", false, "read day first, some messages would be later than today");
  if (laterMonth && !laterDay)
    return decided("dmy", false, "read month first, some messages would be later than today");
  const int invDay = countInversions(rs, "dmy", loc);
  const int invMonth = countInversions(rs, "mdy", loc);
  if (invDay == 0 && invMonth > 0) {
    return decided("dmy", false, "only day first keeps the messages in the order the export wrote them");
  }
  if (invMonth == 0 && invDay > 0) {
    return decided("mdy", false, "only month first keeps the messages in the order the export wrote them");
  }
  if (invMonth < invDay) return decided("mdy", true, "month first keeps more of the messages in order, but not all");
  if (invDay < invMonth) return decided("dmy", true, "day first keeps more of the messages in order, but not all");
  return decided("dmy", true,
                 "nothing in the file says whether the day or the month comes first (every day is 12 or under), so "
                 "the day was taken to come first");
}

}  // namespace

Result<Decision> decideOrder(std::span<const Stamp> stamps, Location loc, std::string_view order, sys_seconds now,
                             bool force) {
  return decideOver(
      readAll(stamps), [&](size_t k) { return stamps[k].date; }, loc, order, now, force);
}

Result<Decision> decideOrderOf(std::span<const StampNumbers> stamps,
                               const std::function<std::string_view(size_t)>& dateOf, Location loc,
                               std::string_view order, sys_seconds now, bool force) {
  return decideOver(stamps, dateOf, loc, order, now, force);
}

Result<Location> LoadLocation(std::string_view name) {
  if (name.empty() || name == "Local") return LocalLocation();
  try {
    const date::time_zone* z = date::locate_zone(name);
    (void)z->get_info(std::chrono::system_clock::now());  // loads the zone's data now, not mid-import
    return z;
  } catch (const std::exception&) {
    return base::Fail(fmt::format("unknown time zone {}", base::Quote(name)));
  }
}

namespace {

// The zone TZ names, read the way the C library reads it: a leading ':' is
// dropped, an empty value is UTC, a file under a zoneinfo folder names the
// zone after that folder, and a name the zone database doesn't know is UTC.
// Unset, it is no zone and /etc/localtime decides.
std::optional<Location> zoneOfTZ() {
  const char* env = std::getenv("TZ");
  if (env == nullptr) return std::nullopt;
  std::string_view name = env;
  if (name.starts_with(':')) name.remove_prefix(1);
  if (const size_t at = name.rfind("zoneinfo/"); name.starts_with('/') && at != std::string_view::npos) {
    name.remove_prefix(at + std::string_view("zoneinfo/").size());
  }
  if (name.empty()) name = "UTC";
  for (const std::string_view n : {name, std::string_view("UTC")}) {
    try {
      const date::time_zone* z = date::locate_zone(n);
      (void)z->get_info(std::chrono::system_clock::now());
      return z;
    } catch (const std::exception&) {
    }
  }
  return nullptr;
}

}  // namespace

Location LocalLocation() {
  if (auto z = zoneOfTZ()) return *z;
  try {
    const date::time_zone* z = date::current_zone();
    (void)z->get_info(std::chrono::system_clock::now());
    return z;
  } catch (const std::exception&) {
  }
  try {
    return date::locate_zone("UTC");
  } catch (const std::exception&) {
    return nullptr;  // no zone database at all: clock times read as UTC
  }
}

}  // namespace pel::importexport
