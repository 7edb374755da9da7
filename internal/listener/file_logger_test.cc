#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "internal/listener/listener.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::listener {
namespace {

using store::testutil::TempDir;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  auto t = base::ReadFile(p);
  return t ? *t : std::string();
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FileLogger, LineFormatModulesAndLevels) {
  ScopedTZ tz("UTC");
  base::ScopedClock clock([] { return int64_t{1772442303007}; });  // 2026-03-02 09:05:03.007 UTC
  TempDir d;
  auto path = d.path() / "logs" / "listener.log";
  auto log = FileLogger::New(path.string(), false);
  ASSERT_TRUE(log.has_value());
  auto client = (*log)->Sub("client");
  auto socket = client->Sub("Socket");
  client->Infof("connected to {}", "edge");
  socket->Warnf("frame {} dropped", 7);
  (*log)->Errorf("line\nwith a break");
  (*log)->Debugf("not written");
  EXPECT_EQ(slurp(path),
            "2026-03-02 09:05:03.007 [main/client INFO] connected to edge\n"
            "2026-03-02 09:05:03.007 [main/client/Socket WARN] frame 7 dropped\n"
            "2026-03-02 09:05:03.007 [main ERROR] line\nwith a break\n");
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  EXPECT_EQ(modeOf(path), 0600u);
  (*log)->Close();
  client->Infof("after close");
  EXPECT_EQ(slurp(path).find("after close"), std::string::npos);
}

TEST(FileLogger, AnExistingFileIsMadePrivate) {
  TempDir d;
  auto path = d.path() / "listener.log";
  { std::ofstream(path) << "old line\n"; }
  fs::permissions(path, fs::perms(0644));
  auto log = FileLogger::New(path.string(), false);
  ASSERT_TRUE(log.has_value());
  EXPECT_EQ(modeOf(path), 0600u);
  (*log)->Infof("new");
  EXPECT_TRUE(base::HasPrefix(slurp(path), "old line\n"));
}

TEST(FileLogger, DebugSwitchFollowsTheEnvironmentAtOpening) {
  struct Case {
    const char* value;  // nullptr: unset
    bool debug;
  };
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"1", true}, Case{"no", true}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("PELLISTAN_DEBUG", c.value, 1);
    } else {
      ::unsetenv("PELLISTAN_DEBUG");
    }
    TempDir d;
    auto path = d.path() / "listener.log";
    auto log = FileLogger::New(path.string());
    ::unsetenv("PELLISTAN_DEBUG");
    ASSERT_TRUE(log.has_value());
    (*log)->Sub("client")->Debugf("detail {}", 1);
    EXPECT_EQ(slurp(path).find("[main/client DEBUG] detail 1") != std::string::npos, c.debug);
  }
}

TEST(FileLogger, RotatesAfterTheLineThatPassesTheLimit) {
  struct Case {
    const char* name;
    const char* file;
    const char* old;
  };
  for (const Case& c :
       {Case{"log", "listener.log", "listener.old.log"}, Case{"txt", "listener.txt", "listener.txt.old.log"}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    auto path = d.path() / c.file;
    auto old = d.path() / c.old;
    { std::ofstream(old) << "an older generation\n"; }
    {
      std::ofstream f(path);
      f << std::string(kRotateBytes, 'x');
    }
    auto log = FileLogger::New(path.string(), false);
    ASSERT_TRUE(log.has_value());
    (*log)->Infof("first");  // exactly at the limit: no rotation yet
    EXPECT_EQ(slurp(old), "an older generation\n");
    const auto afterFirst = fs::file_size(path);
    EXPECT_GT(afterFirst, static_cast<uintmax_t>(kRotateBytes));
    (*log)->Infof("second");  // past it: rotated before this line
    EXPECT_EQ(fs::file_size(old), afterFirst);
    std::string fresh = slurp(path);
    EXPECT_NE(fresh.find("second"), std::string::npos);
    EXPECT_EQ(fresh.find("first"), std::string::npos);
    EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
    EXPECT_EQ(modeOf(path), 0600u);
  }
  EXPECT_EQ(OldLogPath("a/b.log"), "a/b.old.log");
  EXPECT_EQ(OldLogPath("a/b"), "a/b.old.log");
  EXPECT_EQ(OldLogPath("a/b.LOG"), "a/b.LOG.old.log");
}

TEST(FileLogger, LinesFromSixteenThreadsNeverMix) {
  TempDir d;
  auto path = d.path() / "listener.log";
  auto log = FileLogger::New(path.string(), true);
  ASSERT_TRUE(log.has_value());
  constexpr int kThreads = 16, kLines = 1800;
  const std::string filler(360, '.');
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        auto sub = (*log)->Sub("t" + std::to_string(t));
        for (int i = 0; i < kLines; i++) sub->Infof("t{} n{} {} end", t, i, filler);
      });
    }
  }
  // More than the limit was written, so the lines span both generations.
  std::string all = slurp(OldLogPath(path.string())) + slurp(path);
  ASSERT_FALSE(slurp(OldLogPath(path.string())).empty());
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[main/t(\d+) INFO\] t(\d+) n(\d+) \.{360} end)");
  std::vector<int> next(kThreads, 0);
  size_t count = 0;
  std::istringstream in(all);
  for (std::string l; std::getline(in, l);) {
    std::smatch mt;
    ASSERT_TRUE(std::regex_match(l, mt, line)) << l.substr(0, 120);
    int t = std::stoi(mt[1]);
    ASSERT_EQ(t, std::stoi(mt[2]));
    EXPECT_EQ(std::stoi(mt[3]), next[t]++);  // each thread's lines in its order
    count++;
  }
  EXPECT_EQ(count, size_t(kThreads) * kLines);
}

TEST(ProtectSession, PrivateOnceWithAnHonestMarker) {
  TempDir d;
  auto dir = d.path() / "session";
  fs::create_directories(dir / "keys");
  fs::permissions(dir, fs::perms(0755));
  { std::ofstream(dir / "whatsapp-session.db") << "x"; }
  fs::permissions(dir / "whatsapp-session.db", fs::perms(0644));
  fs::create_symlink("/etc/hostname", dir / "link");

  protectSession(dir);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir / "keys"), 0700u);
  EXPECT_EQ(modeOf(dir / "whatsapp-session.db"), 0600u);
  const std::string marker = slurp(dir / "protected.txt");
  EXPECT_EQ(marker,
            "This system has no file encryption for a user's folders, so this folder isn't encrypted; only your "
            "user account can read it.\r\n");
  EXPECT_EQ(marker.size(), 126u);
  EXPECT_EQ(modeOf(dir / "protected.txt"), 0600u);

  // With the marker in place the folder is left alone.
  fs::permissions(dir / "whatsapp-session.db", fs::perms(0644));
  protectSession(dir);
  EXPECT_EQ(modeOf(dir / "whatsapp-session.db"), 0644u);
}

TEST(ProtectSession, AMissingFolderGetsNoMarker) {
  TempDir d;
  protectSession(d.path() / "absent");
  EXPECT_FALSE(fs::exists(d.path() / "absent" / "protected.txt"));
}

}  // namespace
}  // namespace pel::listener
