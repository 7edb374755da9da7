#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/importexport/importexport.h"
#include "internal/importexport/report.h"

namespace pel::importexport {
namespace {

using ::testing::ElementsAre;

TEST(Warnings, OneSentenceForEachDoubt) {
  struct Case {
    const char* label;
    ImportResult r;
    std::vector<std::string> want;
  };
  ImportResult clean;
  ImportResult guessed;
  guessed.DateGuessed = true;
  guessed.DateOrder = "dmy";
  guessed.DateWhy = "no date settles it";
  ImportResult one;
  one.KeptAsText = {"05/03/2024 10:00 - a"};
  ImportResult three;
  three.KeptAsText = {"x", "y", "z"};
  three.Backwards = {"b1", "b2"};
  ImportResult rest;
  rest.Unread = {"line 9 on"};
  rest.Markers = {"<one>", "<two>"};
  rest.MediaFailed = {"IMG-1.jpg: broken"};
  rest.SameNameAs = "export:shop";
  rest.SameNameWhy = "it has other messages at the same times";
  rest.ChatName = "Shop (2)";
  const Case cases[] = {
      {"nothing to say", clean, {}},
      {"a guessed order",
       guessed,
       {"Dates were read day first: no date settles it. If that's wrong, every date from this file is wrong; "
        "Settings lists it."}},
      {"one line kept as text",
       one,
       {"1 line that looks like the start of a message was kept as part of the message above, as pasted text. "
        "First: 05/03/2024 10:00 - a"}},
      {"several lines, backwards",
       three,
       {"3 lines that look like the start of a message were kept as part of the message above, as pasted text. "
        "First: x",
        "2 messages are dated earlier than the message above (sent from a phone that was offline, or pasted in); "
        "each was kept as a message. First: b1"}},
      {"the rest, in order",
       rest,
       {"1 part of the file couldn't be read. First: line 9 on",
        "2 messages are markers like “<…>” in a form it doesn't know, kept as text. First: <one>",
        "1 file in the export couldn't be read or saved; bring the export in again to try again. First: IMG-1.jpg: "
        "broken",
        "A chat with this name is already in, but it has other messages at the same times, so this was kept as "
        "“Shop (2)”. If they're the same chat, join them from Settings."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(warnings(c.r), c.want);
  }
}

TEST(Warnings, ZoneNames) {
  auto zone = [](const char* name) { return date::locate_zone(name); };
  const auto winter = std::chrono::sys_days{std::chrono::year{2024} / 1 / 15};
  EXPECT_EQ(tzName(zone("Asia/Dhaka")), "Asia/Dhaka");
  EXPECT_EQ(tzName(zone("UTC")), "UTC");
  EXPECT_EQ(localZoneText(zone("Asia/Kolkata"), winter), "this computer's time zone (IST, UTC+05:30)");
  EXPECT_EQ(localZoneText(zone("America/St_Johns"), winter), "this computer's time zone (NST, UTC-03:30)");
  EXPECT_EQ(localZoneText(nullptr, winter), "this computer's time zone (UTC, UTC+00:00)");
  EXPECT_THAT(tzName(nullptr), ::testing::StartsWith("this computer's time zone ("));
}

TEST(Warnings, TimesInTheImportsZone) {
  auto zone = [](const char* name) { return date::locate_zone(name); };
  const auto t =
      std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + std::chrono::hours(22) + std::chrono::minutes(30);
  EXPECT_EQ(rfc3339(t, zone("Asia/Dhaka")), "2024-03-06T04:30:00+06:00");
  EXPECT_EQ(rfc3339(t, zone("UTC")), "2024-03-05T22:30:00Z");
  EXPECT_EQ(rfc3339(t, zone("America/St_Johns")), "2024-03-05T19:00:00-03:30");
}

}  // namespace
}  // namespace pel::importexport
