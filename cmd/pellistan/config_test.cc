#include "cmd/pellistan/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/pellistan/test_helpers.h"

namespace pel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TempDir;
using testing::WriteText;

// The bridge's folder, when the settings name one.
TEST(ParseConfig, BridgeDir) {
  config cfg;
  parseConfig(R"({"Bridge_Dir": "/opt/pellistan/bridge"})", cfg, "/home/u/Pellistan/pellistan.json");
  EXPECT_EQ(cfg.BridgeDir, "/opt/pellistan/bridge");
  parseConfig(R"({"bridge_dir": null})", cfg, "/home/u/Pellistan/pellistan.json");
  EXPECT_EQ(cfg.BridgeDir, "/opt/pellistan/bridge");
}

// parseConfig leaves the record as read; the port rules come after, in loadConfig.
TEST(ParseConfig, ReadsRepairsOrKeepsTheDefaults) {
  struct Case {
    const char* label;
    std::string content;
    std::string dataDir;
    int port;
    std::optional<bool> backfill;
    std::string logged;  // part of the log line, or empty when nothing is logged
  };
  const Case cases[] = {
      {"usual JSON", R"({"data_dir": "D:\\Archive", "port": 9000, "backfill": true})", "D:\\Archive", 9000, true, ""},
      {"single backslashes that decode as escapes", R"({"data_dir": "C:\new\things"})", "C:\\new\\things", 8765,
       std::nullopt, ""},
      {"single backslash that breaks the JSON", R"({"data_dir": "D:\Archive", "port": 9001})", "D:\\Archive", 9001,
       std::nullopt, ""},
      {"doubled and single backslashes mixed", R"({"data_dir": "\\\\server\share"})", "\\\\server\\share", 8765,
       std::nullopt, ""},
      {"keys in any case", R"({"DATA_DIR": "/x", "Port": 9002, "BackFill": false})", "/x", 9002, false, ""},
      {"unknown keys ignored", R"({"theme": {"dark": [1, 2]}, "data_dir": "/x", "extra": null})", "/x", 8765,
       std::nullopt, ""},
      {"the later of two keys wins", R"({"port": 9000, "port": 9003})", "", 9003, std::nullopt, ""},
      {"nulls keep the defaults", R"({"data_dir": null, "port": null, "backfill": null})", "", 8765, std::nullopt, ""},
      {"a null document", "null", "", 8765, std::nullopt, ""},
      {"a byte-order mark before the object", "\xEF\xBB\xBF{\"port\": 9004}", "", 9004, std::nullopt, ""},
      {"broken JSON", R"({"data_dir": "/x", )", "", 8765, std::nullopt, "syntax error"},
      {"empty file", "", "", 8765, std::nullopt, "can't be read"},
      {"an array", "[1]", "", 8765, std::nullopt, "not an object"},
      {"port as text drops the whole file", R"({"data_dir": "/x", "port": "9000"})", "", 8765, std::nullopt,
       "isn't a whole number"},
      {"port with a fraction", R"({"port": 9000.5})", "", 8765, std::nullopt, "isn't a whole number"},
      {"port beyond the last one", R"({"data_dir": "/x", "port": 70000})", "", 8765, std::nullopt,
       "port 70000 isn't a port number"},
      {"negative port", R"({"port": -1})", "", 8765, std::nullopt, "port -1 isn't a port number"},
      {"backfill as text", R"({"backfill": "no"})", "", 8765, std::nullopt, "isn't true or false"},
      {"data_dir as a number", R"({"data_dir": 5})", "", 8765, std::nullopt, "not text"},
      {"bridge_dir as a list", R"({"data_dir": "/x", "bridge_dir": ["/b"]})", "", 8765, std::nullopt,
       "bridge_dir is a JSON array, not text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config cfg;
    ::testing::internal::CaptureStderr();
    parseConfig(c.content, cfg, "/home/u/Pellistan/pellistan.json");
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(cfg.DataDir, c.dataDir);
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.Backfill, c.backfill);
    EXPECT_FALSE(cfg.PortChosen);
    if (c.logged.empty()) {
      EXPECT_THAT(log, IsEmpty());
    } else {
      EXPECT_THAT(log, HasSubstr("/home/u/Pellistan/pellistan.json can't be read ("));
      EXPECT_THAT(log, HasSubstr(c.logged));
      EXPECT_THAT(log, HasSubstr("); using the usual folder and port\n"));
    }
  }
}

TEST(ParseConfig, ARepairThatStillFailsNamesTheDamagedFolder) {
  // Decodes, but data_dir holds a line feed, and the repair breaks the escaped quote.
  config cfg;
  ::testing::internal::CaptureStderr();
  parseConfig(R"({"data_dir": "D:\new", "note": "say \"hi\""})", cfg, "p.json");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg.DataDir, "");
  EXPECT_THAT(log, HasSubstr("p.json can't be read (its data_dir holds a control character)"));
}

class LoadConfig : public ::testing::Test {
 protected:
  ConfigPlaces places() const { return {home_.path(), program_.path(), work_.path()}; }
  std::filesystem::path homeFile() const { return home_.path() / "Pellistan" / "pellistan.json"; }
  TempDir home_, program_, work_;
};

TEST_F(LoadConfig, NoFileAnywhereGivesTheDefaults) {
  config cfg = loadConfigAt(places());
  EXPECT_EQ(cfg.DataDir, (home_.path() / "Pellistan").string());
  EXPECT_EQ(cfg.Port, 8765);
  EXPECT_FALSE(cfg.PortChosen);
  EXPECT_FALSE(cfg.Backfill.has_value());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Pellistan")) << "the data folder is not made here";
}

TEST_F(LoadConfig, TheFirstReadableFileWinsEvenWhenBroken) {
  WriteText(homeFile(), "{broken");
  WriteText(program_.path() / "pellistan.json", R"({"port": 9000})");
  ::testing::internal::CaptureStderr();
  config cfg = loadConfigAt(places());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(cfg.Port, 8765);
  EXPECT_EQ(cfg.DataDir, (home_.path() / "Pellistan").string());
  EXPECT_THAT(log, HasSubstr(homeFile().string() + " can't be read"));
}

TEST_F(LoadConfig, PlacesAreTriedHomeThenProgramThenWorkingFolder) {
  WriteText(work_.path() / "pellistan.json", R"({"port": 9003})");
  EXPECT_EQ(loadConfigAt(places()).Port, 9003);
  WriteText(program_.path() / "pellistan.json", R"({"port": 9002})");
  EXPECT_EQ(loadConfigAt(places()).Port, 9002);
  WriteText(homeFile(), R"({"port": 9001})");
  EXPECT_EQ(loadConfigAt(places()).Port, 9001);
  ConfigPlaces unknownProgram = places();
  unknownProgram.programDir.clear();
  std::filesystem::remove(homeFile());
  EXPECT_EQ(loadConfigAt(unknownProgram).Port, 9003);
}

TEST_F(LoadConfig, AFolderNamedLikeTheFileIsSkipped) {
  std::filesystem::create_directories(homeFile());
  WriteText(program_.path() / "pellistan.json", R"({"port": 9002})");
  EXPECT_EQ(loadConfigAt(places()).Port, 9002);
}

TEST_F(LoadConfig, PortRules) {
  struct Case {
    const char* content;
    int port;
    bool chosen;
  };
  const Case cases[] = {
      {R"({})", 8765, false},
      {R"({"port": 0})", 8765, false},
      {R"({"port": 8765})", 8765, false},
      {R"({"port": 9000})", 9000, true},
      {R"({"port": 80})", 80, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(homeFile(), c.content);
    config cfg = loadConfigAt(places());
    EXPECT_EQ(cfg.Port, c.port);
    EXPECT_EQ(cfg.PortChosen, c.chosen);
  }
}

TEST_F(LoadConfig, Backfill) {
  WriteText(homeFile(), R"({"backfill": false})");
  EXPECT_EQ(loadConfigAt(places()).Backfill, std::optional<bool>(false));
  WriteText(homeFile(), R"({"port": 9000})");
  EXPECT_EQ(loadConfigAt(places()).Backfill, std::nullopt);
}

TEST_F(LoadConfig, MorrowquillOnlyWhileThereIsNoPellistanFolder) {
  const auto pellistan = home_.path() / "Pellistan";
  const auto morrowquill = home_.path() / "Morrowquill";
  WriteText(morrowquill / "archive.db", "");
  EXPECT_EQ(loadConfigAt(places()).DataDir, morrowquill.string());

  std::filesystem::create_directories(pellistan);  // even empty, it wins
  EXPECT_EQ(loadConfigAt(places()).DataDir, pellistan.string());

  std::filesystem::remove(pellistan);
  std::filesystem::remove(morrowquill / "archive.db");  // a Morrowquill folder without an archive
  EXPECT_EQ(loadConfigAt(places()).DataDir, pellistan.string());

  WriteText(morrowquill / "archive.db", "");
  WriteText(program_.path() / "pellistan.json", R"({"data_dir": "relative\\data"})");
  EXPECT_EQ(loadConfigAt(places()).DataDir, "relative\\data") << "a folder given is used unchanged";
}

}  // namespace
}  // namespace pel::cmd
