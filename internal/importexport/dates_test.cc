#include "internal/importexport/dates.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/importexport/importexport.h"
#include "internal/importexport/report.h"
#include "internal/importexport/test_util.h"

namespace pel::importexport {
namespace {

using namespace std::chrono;
using testing::Dhaka;

sys_seconds utc(int y, int mo, int d, int h, int mi, int s = 0) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s};
}

std::vector<Stamp> stamps(std::initializer_list<const char*> dates, const char* clock = "10:00") {
  std::vector<Stamp> out;
  for (const char* d : dates) out.push_back({d, clock, ""});
  return out;
}

const sys_seconds kNow = utc(2024, 6, 1, 12, 0);

TEST(DecideOrder, EveryRule) {
  struct Case {
    const char* label;
    std::vector<Stamp> stamps;
    std::string chosen;
    bool force;
    std::string order;
    bool guessed;
    std::string why;
  };
  const Case cases[] = {
      {"chosen dmy", stamps({"05/03/24", "06/03/24"}), "dmy", false, "dmy", false, "day first, as chosen"},
      {"chosen dmy forced past the dates", stamps({"03/25/24"}), "dmy", true, "dmy", false, "day first, as chosen"},
      {"chosen mdy", stamps({"03/05/24"}), "mdy", false, "mdy", false, "month first, as chosen"},
      {"chosen mdy forced", stamps({"25/03/24"}), "mdy", true, "mdy", false, "month first, as chosen"},
      {"chosen ymd", stamps({"05/03/24"}), "ymd", false, "ymd", false, "year first, as chosen"},
      {"year first", stamps({"05/03/24", "2024-03-05"}), "", false, "ymd", false, "the year comes first"},
      {"dates disagree, day first keeps order", stamps({"13/01/24", "03/02/24", "02/03/24", "01/13/24"}), "", false,
       "dmy", true, "the file's dates disagree (13/01/24 and 01/13/24); day first keeps more of them in order"},
      {"dates disagree, month first keeps order", stamps({"01/13/24", "02/03/24", "03/02/24", "13/03/24"}), "", false,
       "mdy", true, "the file's dates disagree (13/03/24 and 01/13/24); month first keeps more of them in order"},
      {"only day first", stamps({"05/03/24", "25/03/24"}), "", false, "dmy", false,
       "a date like 25/03/24 can only be day-first"},
      {"only month first", stamps({"03/05/24", "03/25/24"}), "", false, "mdy", false,
       "a date like 03/25/24 can only be month-first"},
      // now is 1 June 2024: 05/12/24 read day first is 5 December.
      {"day first would be in the future", stamps({"05/01/24", "05/12/24"}), "", false, "mdy", false,
       "read day first, some messages would be later than today"},
      {"month first would be in the future", stamps({"01/05/24", "12/05/24"}), "", false, "dmy", false,
       "read month first, some messages would be later than today"},
      {"both in the future: inversions decide", stamps({"12/11/24", "11/12/24"}), "", false, "dmy", false,
       "only day first keeps the messages in the order the export wrote them"},
      {"only day first in order", stamps({"02/01/24", "01/02/24"}), "", false, "dmy", false,
       "only day first keeps the messages in the order the export wrote them"},
      {"only month first in order", stamps({"01/02/24", "02/01/24"}), "", false, "mdy", false,
       "only month first keeps the messages in the order the export wrote them"},
      {"month first fewer inversions", stamps({"01/02/24", "02/01/24", "03/01/24", "01/03/24", "04/01/24", "02/02/24"}),
       "", false, "mdy", true, "month first keeps more of the messages in order, but not all"},
      {"day first fewer inversions", stamps({"02/01/24", "01/02/24", "01/03/24", "03/01/24", "01/04/24", "02/02/24"}),
       "", false, "dmy", true, "day first keeps more of the messages in order, but not all"},
      {"nothing settles it", stamps({"05/05/24", "06/06/24"}), "", false, "dmy", true,
       "nothing in the file says whether the day or the month comes first (every day is 12 or under), so the day "
       "was taken to come first"},
      {"no dates at all",
       {},
       "",
       false,
       "dmy",
       true,
       "nothing in the file says whether the day or the month comes first (every day is 12 or under), so the day "
       "was taken to come first"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = decideOrder(c.stamps, Dhaka(), c.chosen, kNow, c.force);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->order, c.order);
    EXPECT_EQ(d->guessed, c.guessed);
    EXPECT_EQ(d->why, c.why);
  }
}

TEST(DecideOrder, RefusedChoices) {
  struct Case {
    const char* label;
    std::vector<Stamp> stamps;
    std::string chosen;
    std::string error;
  };
  const Case cases[] = {
      {"day first against 03/25/24", stamps({"01/02/24", "03/25/24", "04/25/24"}), "dmy",
       "this file has dates like 03/25/24, which can't be day-first"},
      {"month first against 25/03/24", stamps({"25/03/24", "01/02/24"}), "mdy",
       "this file has dates like 25/03/24, which can't be month-first"},
      {"text is no order for a .txt", stamps({"01/02/24"}), "text", "unknown date order \"text\" (use dmy or mdy)"},
      {"anything else", stamps({"01/02/24"}), "DMY", "unknown date order \"DMY\" (use dmy or mdy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto d = decideOrder(c.stamps, Dhaka(), c.chosen, kNow, false);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(), c.error);
  }
  // force does not rescue an unknown order.
  EXPECT_FALSE(decideOrder(stamps({"01/02/24"}), Dhaka(), "xyz", kNow, true).has_value());
}

TEST(Later, LimitIsExclusive) {
  // 10:00 in Dhaka is 04:00 UTC.
  const std::vector<Stamp> s = {{"02/06/24", "10:00", ""}};
  const sys_seconds at = utc(2024, 6, 2, 4, 0);
  EXPECT_FALSE(later(s, "dmy", Dhaka(), at));
  EXPECT_TRUE(later(s, "dmy", Dhaka(), at - seconds(1)));
  // Through decideOrder: a stamp exactly now + 36 h is not "later than today".
  const std::vector<Stamp> both = {{"03/02/24", "10:00", ""}, {"02/06/24", "10:00", ""}};
  EXPECT_EQ(decideOrder(both, Dhaka(), "", at - hours(36), false)->why,
            "only day first keeps the messages in the order the export wrote them");
  EXPECT_EQ(decideOrder(both, Dhaka(), "", at - hours(36) - seconds(1), false)->why,
            "read day first, some messages would be later than today");
}

TEST(Inversions, FiveMinuteSlack) {
  const std::vector<Stamp> s = {
      {"01/02/24", "10:10:00", ""}, {"01/02/24", "10:05:00", ""},  // exactly 300 s back: not counted
      {"01/02/24", "10:04:59", ""},                                // 301 s back: counted, latest stays 10:10
      {"01/02/24", "10:05:01", ""},                                // 299 s back
      {"31/02/24", "10:00:00", ""},                                // unreadable, skipped
  };
  EXPECT_EQ(inversions(s, "dmy", Dhaka()), 1);
}

TEST(ParseStamp, Table) {
  struct Case {
    const char* date;
    const char* clock;
    const char* ampm;
    const char* order;
    bool ok;
    sys_seconds want;  // UTC; the zone is Dhaka, UTC+6
    const char* prec;
  };
  const Case cases[] = {
      {"05/03/24", "10:15", "", "dmy", true, utc(2024, 3, 5, 4, 15), "min"},
      {"05/03/2024", "10:15:30", "", "dmy", true, utc(2024, 3, 5, 4, 15, 30), "s"},
      {"03/05/24", "10:15", "", "mdy", true, utc(2024, 3, 5, 4, 15), "min"},
      {"2024-03-05", "10.15.30", "", "ymd", true, utc(2024, 3, 5, 4, 15, 30), "s"},
      {"05.03.24", "10:15", "", "", true, utc(2024, 3, 5, 4, 15), "min"},
      {"05/03/24", "12:30", "am", "dmy", true, utc(2024, 3, 4, 18, 30), "min"},
      {"05/03/24", "12:30", "PM", "dmy", true, utc(2024, 3, 5, 6, 30), "min"},
      {"05/03/24", "1:30", "p.m.", "dmy", true, utc(2024, 3, 5, 7, 30), "min"},
      {"05/03/24", "13:30", "pm", "dmy", true, utc(2024, 3, 5, 7, 30), "min"},
      {"05/03/24", "1:30", "a. m.", "dmy", true, utc(2024, 3, 4, 19, 30), "min"},
      {"29/02/24", "10:00", "", "dmy", true, utc(2024, 2, 29, 4, 0), "min"},
      {"29/02/23", "10:00", "", "dmy", false, {}, ""},
      {"31/04/24", "10:00", "", "dmy", false, {}, ""},
      {"05/13/24", "10:00", "", "dmy", false, {}, ""},
      {"00/03/24", "10:00", "", "dmy", false, {}, ""},
      {"05/03/24", "25:00", "", "dmy", false, {}, ""},
      {"05/03/24", "10:60", "", "dmy", false, {}, ""},
      {"05/03/24", "10:00:60", "", "dmy", false, {}, ""},
      {"05/03", "10:00", "", "dmy", false, {}, ""},
      {"05/03/24/1", "10:00", "", "dmy", false, {}, ""},
      {"05/03/24", "10", "", "dmy", false, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.date) + " " + c.clock + " " + c.ampm + " " + c.order);
    const StampTime st = parseStamp(c.date, c.clock, c.ampm, c.order, Dhaka());
    EXPECT_EQ(st.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(st.t, c.want);
    EXPECT_EQ(st.prec, c.prec);
  }
}

TEST(DaysIn, Months) {
  EXPECT_EQ(daysIn(2024, 2), 29);
  EXPECT_EQ(daysIn(2023, 2), 28);
  EXPECT_EQ(daysIn(1900, 2), 28);
  EXPECT_EQ(daysIn(2000, 2), 29);
  EXPECT_EQ(daysIn(2024, 4), 30);
  EXPECT_EQ(daysIn(2024, 12), 31);
}

// Dhaka kept daylight saving from 19 June 2009 23:00 (clocks to 00:00, +07)
// to 31 December 2009 24:00 (clocks back to 23:00, +06). A skipped or repeated
// clock time is read with the offset in force before the change.
TEST(ZoneTime, DaylightSavingGapAndOverlapNeverFail) {
  const Location z = Dhaka();
  // Before and after the gap.
  EXPECT_EQ(zoneTime(z, 2009, 6, 19, 22, 59, 0), utc(2009, 6, 19, 16, 59));
  EXPECT_EQ(zoneTime(z, 2009, 6, 20, 0, 0, 0), utc(2009, 6, 19, 17, 0));
  // 23:30 does not exist that night: read at +06 it is 17:30 UTC (00:30 +07).
  EXPECT_EQ(zoneTime(z, 2009, 6, 19, 23, 30, 0), utc(2009, 6, 19, 17, 30));
  // 23:30 on 31 December came twice: the first, at +07.
  EXPECT_EQ(zoneTime(z, 2009, 12, 31, 23, 30, 0), utc(2009, 12, 31, 16, 30));
  EXPECT_EQ(zoneTime(z, 2010, 1, 1, 0, 0, 0), utc(2009, 12, 31, 18, 0));
  // Through the stamp reader, after other lookups have been remembered.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parseStamp("19/06/09", "11:30", "PM", "dmy", z).t, utc(2009, 6, 19, 17, 30));
    EXPECT_EQ(parseStamp("31/12/09", "23:30", "", "dmy", z).t, utc(2009, 12, 31, 16, 30));
    EXPECT_EQ(parseStamp("15/07/09", "12:00", "", "dmy", z).t, utc(2009, 7, 15, 5, 0));
    EXPECT_EQ(parseStamp("15/07/24", "12:00", "", "dmy", z).t, utc(2024, 7, 15, 6, 0));
  }
  // A whole file across both changes parses with its order intact.
  const std::vector<Stamp> night = {{"19/06/09", "22:50", ""}, {"19/06/09", "23:10", ""}, {"20/06/09", "00:20", ""},
                                    {"31/12/09", "23:10", ""}, {"31/12/09", "23:40", ""}, {"01/01/10", "00:05", ""}};
  EXPECT_EQ(inversions(night, "dmy", z), 0);
}

TEST(ZoneTime, NullIsUTCAndNamesResolve) {
  EXPECT_EQ(zoneTime(nullptr, 2024, 3, 5, 10, 15, 0), utc(2024, 3, 5, 10, 15));
  auto bad = LoadLocation("Mars/Olympus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown time zone \"Mars/Olympus\"");
  auto la = LoadLocation("America/Los_Angeles");
  ASSERT_TRUE(la.has_value());
  EXPECT_EQ(zoneTime(*la, 2024, 7, 1, 12, 0, 0), utc(2024, 7, 1, 19, 0));
  EXPECT_EQ(zoneTime(*la, 2024, 1, 1, 12, 0, 0), utc(2024, 1, 1, 20, 0));
  // US spring-forward gap and fall-back overlap.
  EXPECT_EQ(zoneTime(*la, 2024, 3, 10, 2, 30, 0), utc(2024, 3, 10, 10, 30));
  EXPECT_EQ(zoneTime(*la, 2024, 11, 3, 1, 30, 0), utc(2024, 11, 3, 8, 30));
  EXPECT_NE(LocalLocation(), nullptr);
}

// Sets TZ for one scope and puts back what was there.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* value) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    if (value)
      ::setenv("TZ", value, 1);
    else
      ::unsetenv("TZ");
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(LocalZone, FollowsTZLikeTheCLibrary) {
  const std::string utcName = std::string(date::locate_zone("UTC")->name());
  struct Case {
    const char* label;
    const char* tz;
    std::string zone;
  };
  const Case cases[] = {
      {"a zone name", "Asia/Kolkata", "Asia/Kolkata"},
      {"a name after a colon", ":America/St_Johns", "America/St_Johns"},
      {"a zone file's path", "/usr/share/zoneinfo/Asia/Kathmandu", "Asia/Kathmandu"},
      {"empty is UTC", "", utcName},
      {"an unknown name is UTC", "Mars/Olympus", utcName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedTZ tz(c.tz);
    Location z = LocalLocation();
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name(), c.zone);
  }
  {
    ScopedTZ tz("Asia/Kolkata");
    EXPECT_EQ(tzName(nullptr), "this computer's time zone (IST, UTC+05:30)");
    auto named = LoadLocation("");
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ((*named)->name(), "Asia/Kolkata");
  }
  {
    // Unset, the system's own setting decides: the zone /etc/localtime names.
    ScopedTZ tz(nullptr);
    EXPECT_EQ(LocalLocation(), date::current_zone());
  }
}

}  // namespace
}  // namespace pel::importexport
