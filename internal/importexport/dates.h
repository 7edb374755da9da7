#pragma once
// Dates of a .txt export: which order (day, month or year first) a file
// writes them in, and the time of each message head. All pure.
//
// Clock times are wall-clock times of the export's zone. A time that the zone
// skips (the hour lost when daylight saving starts) or repeats (the hour
// gained when it ends) is read with the offset in force before the change: a
// skipped 23:30 lands 30 minutes past the change, and a repeated 23:30 is the
// first of its two moments. Either way it never fails and the file's order of
// messages is kept.

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/importexport/importexport.h"

namespace pel::importexport {

// The computer's zone, or UTC when it can't be determined. Any thread.
Location LocalLocation();

// The date, clock and am/pm mark of one message head, as the head captured them.
struct Stamp {
  std::string_view date;
  std::string_view clock;
  std::string_view ampm;
};

struct StampTime {
  std::chrono::sys_seconds t{};
  std::string_view prec;  // "s" or "min"
  bool ok = false;        // false when the date or time can't be real
};

struct Decision {
  std::string order;  // "dmy", "mdy" or "ymd"
  bool guessed = false;
  std::string why;
};

// The order of a whole file, or the check of a chosen one ("" = decide).
// `force` lets a chosen "dmy" or "mdy" stand against the dates. `now` bounds
// the dates: read one way, a stamp past now + 36 h rules that way out. Fails,
// with a plain error, for a chosen order the dates rule out or an unknown one.
[[nodiscard]] Result<Decision> decideOrder(std::span<const Stamp> stamps, Location loc, std::string_view order,
                                           std::chrono::sys_seconds now, bool force);

// A stamp's numbers, read once and then taken in any order; what the reader
// keeps of each head instead of its stamp.
struct StampNumbers {
  int p[3] = {0, 0, 0};                  // the date's three parts in the order written
  int hour = 0, minute = 0, second = 0;  // the am/pm mark applied
  bool seconds = false;
  bool dateOk = false;     // the date has three parts, all numbers
  bool yearFirst = false;  // its first part has four digits
  bool ok = false;         // the clock, too, is numbers where numbers belong

  bool operator==(const StampNumbers&) const = default;
};
StampNumbers readStamp(const Stamp& s);
// An am/pm mark ("am", "P. M." …; dots, spaces and tabs aside, any case) put
// onto a 12-hour clock's hour; any other mark leaves it.
void applyAmPm(std::string_view mark, int& hour);

// decideOrder over stamps already read; dateOf(k) gives the date of stamp k as
// written, for the decision's sentences.
[[nodiscard]] Result<Decision> decideOrderOf(std::span<const StampNumbers> stamps,
                                             const std::function<std::string_view(size_t)>& dateOf, Location loc,
                                             std::string_view order, std::chrono::sys_seconds now, bool force);

// The time of a stamp read in `order` ("mdy", "ymd", else day first) in `loc`.
StampTime stampTime(const StampNumbers& s, std::string_view order, Location loc);

// One head's time, read in `order` ("mdy", "ymd", else day first) in `loc`.
StampTime parseStamp(std::string_view date, std::string_view clock, std::string_view ampm, std::string_view order,
                     Location loc);

// Stamps more than 5 minutes before the latest one read before them.
int inversions(std::span<const Stamp> stamps, std::string_view order, Location loc);
// Whether some stamp, read in that order, is after the limit.
bool later(std::span<const Stamp> stamps, std::string_view order, Location loc, std::chrono::sys_seconds limit);
// Days of a month of the Gregorian calendar.
int daysIn(int year, int month);

// A wall-clock time of the zone as a point in time, by the rule above. The
// fields must make a real date and time.
std::chrono::sys_seconds zoneTime(Location loc, int year, int month, int day, int hour, int minute, int second);

// The clock's time, or `now` when it is not the epoch.
std::chrono::sys_seconds nowOr(std::chrono::sys_seconds now);

}  // namespace pel::importexport
