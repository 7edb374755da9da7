#include "cmd/pellistan/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/test_helpers.h"

namespace pel::cmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TempDir;

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string_view::npos; start = nl + 1)
    out.emplace_back(text.substr(start, nl - start));
  out.emplace_back(text.substr(start));
  return out;
}

TEST(Usage, BytesAndColumns) {
  EXPECT_EQ(kUsage.size(), 1347u);
  EXPECT_TRUE(base::ValidUTF8(kUsage));
  EXPECT_EQ(kUsage.find('\r'), std::string_view::npos);
  EXPECT_FALSE(kUsage.ends_with("\n")) << "help adds the line end";

  // Each entry: the text standing at column 3 (a command) or 9 (an option), and
  // its description at column 34 or 36.
  struct Row {
    bool option;
    const char* left;
    const char* description;
  };
  const Row rows[] = {
      {false, "pellistan", "start the listener and the pages in the notification area (default)"},
      {true, "--background", "don't open the window (used when starting at login)"},
      {false, "pellistan import-export PATH", "import an \"Export chat\" .zip / .txt / .md or a folder of them"},
      {true, "--chat \"Name\"", "chat name, if the file doesn't say"},
      {true, "--tz Asia/Dhaka", "time zone the export was written in (default: this computer's)"},
      {true, "--dates dmy|mdy", "day or month first, when the file's dates don't settle it"},
      {false, "pellistan import-backup [DIR]", "import WhatsApp from an iPhone backup (newest one if DIR is omitted)"},
      {true, "--password PASS", "password of an encrypted backup (others can see it: use PELLISTAN_BACKUP_PASSWORD)"},
      {false, "pellistan link", "recompute captions, albums and reply links"},
      {false, "pellistan verify", "check the raw log's hash chain and every stored file"},
      {false, "pellistan replay", "re-process messages saved raw-only after an error (also runs at start)"},
      {false, "pellistan backups", "list iPhone backups on this computer"},
      {false, "pellistan open", "print a one-time address of the running copy's pages, for a browser here"},
  };
  auto lines = Lines(kUsage);
  ASSERT_EQ(lines.size(), 2 + std::size(rows) + 2);
  EXPECT_EQ(lines[0], "Pellistan \xE2\x80\x94 read-only WhatsApp archive");
  EXPECT_EQ(lines[1], "");
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    const std::string& line = lines[2 + i];
    SCOPED_TRACE(line);
    size_t leftCol = r.option ? 9 : 3, descCol = r.option ? 36 : 34;
    EXPECT_EQ(line.find_first_not_of(' '), leftCol - 1);
    EXPECT_EQ(line.substr(leftCol - 1, std::strlen(r.left)), r.left);
    EXPECT_EQ(line.substr(descCol - 1), r.description);
    EXPECT_EQ(line.find_first_not_of(' ', leftCol - 1 + std::strlen(r.left)), descCol - 1);
  }
  EXPECT_EQ(lines[lines.size() - 2], "");
  EXPECT_EQ(lines.back(),
            R"(Settings: pellistan.json next to the program, e.g. {"data_dir": "/home/you/Archive", "port": 8765})");
}

TEST(ParseCommand, FirstArgumentPicksTheCommand) {
  using Args = std::vector<std::string>;
  struct Case {
    Args in;
    std::string word;
    Args rest;
  };
  const Case cases[] = {
      {{}, "serve", {}},
      {{"--version"}, "version", {}},
      {{"-version", "x"}, "version", {"x"}},
      {{"-v"}, "version", {}},
      {{"--help"}, "help", {}},
      {{"-help"}, "help", {}},
      {{"-h", "verify"}, "help", {"verify"}},
      {{"/?"}, "help", {}},
      {{"run", "--no-listener"}, "serve", {"--no-listener"}},
      {{"--background"}, "serve", {"--background"}},
      {{"-x", "y"}, "serve", {"-x", "y"}},
      {{"verify", "extra"}, "verify", {"extra"}},
      {{"import-export", "a.zip", "--chat", "Shop"}, "import-export", {"a.zip", "--chat", "Shop"}},
      {{"Verify"}, "Verify", {}},
      {{""}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = parseCommand(c.in);
    EXPECT_EQ(got.word, c.word);
    EXPECT_EQ(got.args, c.rest);
  }
}

TEST(RunCommand, HelpAndVersionTexts) {
  config cfg;
  std::ostringstream out;
  ASSERT_TRUE(runCommand(cfg, "help", {}, out));
  EXPECT_EQ(out.str(), std::string(kUsage) + "\n");
  out.str("");
  ASSERT_TRUE(runCommand(cfg, "version", {}, out));
  EXPECT_EQ(out.str(), "Pellistan 1.6.0\n");
}

TEST(RunCommand, UnknownCommands) {
  TempDir home;
  config cfg;
  cfg.DataDir = (home.path() / "Pellistan").string();
  struct Case {
    std::string word;
    std::string error;
  };
  const Case cases[] = {
      {"frobnicate", "unknown command \"frobnicate\"\n\n" + std::string(kUsage)},
      {"say \"hi\"\n", "unknown command \"say \\\"hi\\\"\\n\"\n\n" + std::string(kUsage)},
      {"", "unknown command \"\"\n\n" + std::string(kUsage)},
      {"serve", "unknown command \"serve\"\n\n" + std::string(kUsage)},  // main serves; runCommand doesn't
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    std::ostringstream out;
    auto s = runCommand(cfg, c.word, {}, out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir)) << "no archive was opened";
}

// runMain with a console that reports what it was asked to do.
struct FakeConsole {
  bool usable = true;
  bool boxFails = false;
  int attached = 0;
  std::vector<std::string> boxes{};  // "title|text"
  Console ui() {
    return {[this] {
              ++attached;
              return usable;
            },
            [this](std::string_view title, std::string_view text) -> base::Status {
              if (boxFails) return base::Fail("no box");
              boxes.push_back(std::string(title) + "|" + std::string(text));
              return {};
            }};
  }
};

TEST(RunMain, ExitCodesAndWhereTheTextsGo) {
  TempDir home;
  config cfg;
  cfg.DataDir = (home.path() / "Pellistan").string();
  const std::string unknown = "unknown command \"nope\"\n\n" + std::string(kUsage);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool console;
    bool boxFails;
    int code;
    std::string out;
    std::string err;  // exact, or with a trailing '*' a prefix
    std::string box;
  };
  const Case cases[] = {
      {"version", {"-v"}, true, false, 0, "Pellistan 1.6.0\n", "", ""},
      {"version without a console", {"version"}, false, false, 0, "Pellistan 1.6.0\n", "", ""},
      {"help by /?", {"/?"}, true, false, 0, std::string(kUsage) + "\n", "", ""},
      {"unknown from a console", {"nope"}, true, false, 1, "", "Error: " + unknown + "\n", ""},
      {"unknown without a console", {"nope"}, false, false, 1, "", "", "Pellistan|Error: " + unknown},
      {"unknown when the box fails", {"nope"}, false, true, 1, "", "Error: " + unknown + "\n", ""},
      {"bad option",
       {"import-export", "--bogus", "a.zip"},
       true,
       false,
       2,
       "",
       "import-export: unknown option: --bogus\n*",
       ""},
      {"bad option without a console",
       {"import-export", "-x"},
       false,
       false,
       2,
       "",
       "import-export: unknown option: -x\n*",
       ""},
      {"option listing", {"import-export", "-help"}, true, false, 0, "Usage: import-export*", "", ""},
      {"a checked argument",
       {"import-export", "--dates", "DMY", "a.txt"},
       true,
       false,
       1,
       "",
       "Error: --dates is dmy (day first) or mdy (month first)\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConsole fake{c.console, c.boxFails};
    std::ostringstream out, err;
    EXPECT_EQ(runMain(cfg, c.args, out, err, fake.ui()), c.code);
    EXPECT_EQ(fake.attached, 1);
    auto match = [](const std::string& got, const std::string& want) {
      if (want.ends_with("*")) {
        EXPECT_THAT(got, StartsWith(want.substr(0, want.size() - 1)));
      } else {
        EXPECT_EQ(got, want);
      }
    };
    match(out.str(), c.out);
    match(err.str(), c.err);
    if (c.box.empty()) {
      EXPECT_TRUE(fake.boxes.empty());
    } else {
      EXPECT_EQ(fake.boxes, std::vector<std::string>{c.box});
    }
  }
  EXPECT_FALSE(std::filesystem::exists(cfg.DataDir));
}

TEST(RunMain, OptionListingNamesEveryOption) {
  config cfg;
  FakeConsole fake;
  std::ostringstream out, err;
  ASSERT_EQ(runMain(cfg, std::vector<std::string>{"import-export", "-h"}, out, err, fake.ui()), 0);
  for (const char* want : {"--chat", "--tz", "--dates", "chat name", "e.g. Asia/Dhaka (default: this computer's)",
                           "dmy (31/12) or mdy (12/31)"}) {
    EXPECT_THAT(out.str(), HasSubstr(want));
  }
  EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace pel::cmd
