#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/test_helpers.h"

namespace pel::cmd {
namespace {

using ::testing::StartsWith;
using testing::TempDir;
using testing::WriteText;
using Args = std::vector<std::string>;

class ImportExportCommand : public ::testing::Test {
 protected:
  void SetUp() override { cfg_.DataDir = (dir_.path() / "data").string(); }
  std::string file(const std::string& name) { return (dir_.path() / name).string(); }
  TempDir dir_;
  config cfg_;
};

TEST_F(ImportExportCommand, PrintsEachReport) {
  WriteText(file("Shop.txt"),
            "05/03/2024, 10:15 - Alice: hello\n"
            "05/03/2024, 10:16 - Alice: <Media omitted>\n"
            "05/03/2024, 10:17 - Bob: This message was deleted\n"
            "06/03/2024, 10:18 - Bob: <Something odd>\n");
  WriteText(file("two/_chat.txt"), "13/03/2024, 09:00 - Rahim: IMG-1.jpg (file attached)\n");
  WriteText(file("two/IMG-1.jpg"), "jpeg");
  WriteText(file("two/stray.pdf"), "pdf");
  const std::string kWhy =
      "nothing in the file says whether the day or the month comes first (every day is 12 or under), so the day "
      "was taken to come first";
  std::ostringstream out;
  auto s = cmdImportExport(cfg_, Args{file("Shop.txt"), "--tz", "Asia/Dhaka", file("two"), "--chat", "Depot"}, out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(
      out.str(),
      file("Shop.txt") +
          " → \"Depot\": 4 messages (4 new, 0 already archived), 0 quoted replies, 0 media files stored, 1 not "
          "in the export, 1 deleted before capture\n"
          "  times read in Asia/Dhaka; dates day first (" +
          kWhy +
          ")\n"
          "  ! Dates were read day first: " +
          kWhy +
          ". If that's wrong, every date from this file is wrong; "
          "Settings lists it.\n"
          "  ! 1 message is a marker like “<…>” in a form it doesn't know, kept as text. First: <Something odd>\n" +
          file("two") +
          " → \"Depot\": 1 messages (1 new, 0 already archived), 0 quoted replies, 1 media files stored, 0 not "
          "in the export, 0 deleted before capture\n"
          "  1 files in the export aren't mentioned by any message and were not added: stray.pdf\n"
          "  times read in Asia/Dhaka; dates day first (a date like 13/03/2024 can only be day-first)\n"
          "Linked: 0 reply quotes, 0 albums (0 files), 0 captions; 0 unsure links waiting in Review\n");
}

TEST_F(ImportExportCommand, AFailedPathStopsTheRest) {
  WriteText(file("a.txt"), "13/03/2024, 09:00 - Rahim: hello\n");
  WriteText(file("c.txt"), "13/03/2024, 09:00 - Karim: never read\n");
  std::ostringstream out;
  auto s = cmdImportExport(cfg_, Args{file("a.txt"), file("b.zip"), file("c.txt")}, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), file("b.zip") + ": there's no such file or folder");
  EXPECT_THAT(out.str(), StartsWith(file("a.txt") + " → \"a\": 1 messages (1 new"));
  EXPECT_EQ(out.str().find("c.txt"), std::string::npos);
}

TEST_F(ImportExportCommand, ArgumentErrorsComeBeforeTheArchive) {
  struct Case {
    const char* label;
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {"bad --dates", {"--dates", "DMY", "a.txt"}, "--dates is dmy (day first) or mdy (month first)"},
      {"no path", {"--chat", "Shop"}, "give the export file or folder"},
      {"unknown zone", {"--tz", "Mars/Olympus", "a.txt"}, "unknown time zone \"Mars/Olympus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::ostringstream out;
    auto s = cmdImportExport(cfg_, c.args, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(cfg_.DataDir));
}

}  // namespace
}  // namespace pel::cmd
