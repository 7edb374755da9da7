// The built program, run as a process with a home folder of its own.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/wa/bridge.h"

extern char** environ;

namespace pel::cmd {
namespace {

using testing::MakeArchive;
using ::testing::StartsWith;
using testing::TempDir;

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the program with HOME set to home and the working folder home, and the
// rest of this process's environment.
Ran RunProgram(const std::filesystem::path& home, const std::vector<std::string>& args) {
  Ran r;
  auto outFile = home / ".stdout", errFile = home / ".stderr";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  env.push_back("HOME=" + home.string());
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = PELLISTAN_BIN;
  std::vector<std::string> argStore = args;
  argv.push_back(bin.data());
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || ::chdir(home.c_str()) != 0) ::_exit(127);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = base::ReadFile(outFile).value_or("");
  r.err = base::ReadFile(errFile).value_or("");
  std::filesystem::remove(outFile);
  std::filesystem::remove(errFile);
  return r;
}

// Built from a checkout, the program finds the checkout's built bridge in
// the folder beside itself, where an installed copy has its own: no setting
// names it.
TEST(Program, FindsTheCheckoutsBridgeBesideItself) {
  const auto beside = std::filesystem::path(PELLISTAN_BIN).parent_path() / "bridge";
  auto found = wa::FindBridge({beside});
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(std::filesystem::canonical(found->script),
            std::filesystem::canonical(std::filesystem::path(PEL_SOURCE_DIR) / "bridge" / "dist" / "bridge.mjs"));
}

TEST(Program, TextsAndExitCodes) {
  const std::string usage(kUsage);
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"version"}, 0, "Pellistan 1.6.0\n", ""},
      {{"-v"}, 0, "Pellistan 1.6.0\n", ""},
      {{"--version"}, 0, "Pellistan 1.6.0\n", ""},
      {{"help"}, 0, usage + "\n", ""},
      {{"/?"}, 0, usage + "\n", ""},
      {{"-h"}, 0, usage + "\n", ""},
      {{"frobnicate"}, 1, "", "Error: unknown command \"frobnicate\"\n\n" + usage + "\n"},
      {{"import-export"}, 1, "", "Error: give the export file or folder\n"},
      {{"import-export", "--dates", "DMY", "a.txt"}, 1, "", "Error: --dates is dmy (day first) or mdy (month first)\n"},
      {{"import-export", "--tz", "Nowhere/Zone", "a.zip"}, 1, "", "Error: unknown time zone \"Nowhere/Zone\"\n"},
      {{"backups"}, 0, "No iPhone backups found on this computer.\n", ""},
      {{"import-backup", "--skip-media"},
       1,
       "",
       "Error: no iPhone backup found; make one with idevicebackup2, or give the folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir home;
    Ran r = RunProgram(home.path(), c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(home.path() / "Pellistan")) << "no archive was opened";
  }
}

TEST(Program, BadOptionExitsWithTwo) {
  TempDir home;
  Ran r = RunProgram(home.path(), {"import-export", "a.zip", "-bogus=1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("import-export: unknown option: -bogus=1\n\nUsage: import-export"));

  r = RunProgram(home.path(), {"import-export", "-help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_THAT(r.out, StartsWith("Usage: import-export"));
  EXPECT_EQ(r.err, "");
}

TEST(Program, VerifyInAFreshHomeMakesTheDataFolder) {
  TempDir home;
  Ran r = RunProgram(home.path(), {"verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Raw log intact: 0 events.\nMedia intact: 0 files re-hashed.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::filesystem::exists(home.path() / "Pellistan" / "archive.db"));
}

TEST(Program, LinkInAFreshHome) {
  TempDir home;
  Ran r = RunProgram(home.path(), {"link"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Linked: 0 reply quotes, 0 albums (0 files), 0 captions; 0 unsure links waiting in Review\n");
  EXPECT_EQ(r.err, "");
}

TEST(Program, VerifyFindsTheAlteredRawRow) {
  TempDir home;
  MakeArchive(home.path() / "Pellistan", {.rawEvents = 20, .alteredEvent = 17});
  Ran r = RunProgram(home.path(), {"verify", "ignored", "--extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: raw log altered at event 17 (checked 17)\n");
}

TEST(Program, SettingsDecideTheDataFolder) {
  TempDir home, elsewhere;
  auto wanted = elsewhere.path() / "archive here";
  testing::WriteText(home.path() / "Pellistan" / "pellistan.json",
                     "{\"DATA_DIR\": \"" + wanted.string() + "\", \"port\": 9000}");
  Ran r = RunProgram(home.path(), {"verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(std::filesystem::exists(wanted / "archive.db"));

  // A broken file in the home folder wins over one in the working folder.
  TempDir home2;
  testing::WriteText(home2.path() / "Pellistan" / "pellistan.json", "{oops");
  testing::WriteText(home2.path() / "pellistan.json", "{\"data_dir\": \"" + elsewhere.path().string() + "/x\"}");
  r = RunProgram(home2.path(), {"verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::HasSubstr("pellistan.json can't be read ("));
  EXPECT_THAT(r.err, ::testing::HasSubstr("); using the usual folder and port\n"));
  EXPECT_TRUE(std::filesystem::exists(home2.path() / "Pellistan" / "archive.db"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "x"));
}

TEST(Program, MorrowquillArchiveIsUsedWhenThereIsNoPellistanFolder) {
  TempDir home;
  MakeArchive(home.path() / "Morrowquill", {.rawEvents = 3});
  Ran r = RunProgram(home.path(), {"verify"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Raw log intact: 3 events.\nMedia intact: 0 files re-hashed.\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Pellistan"));
}

}  // namespace
}  // namespace pel::cmd
