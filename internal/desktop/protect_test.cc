#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "internal/desktop/desktop.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;

class ProtectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("pel-protect-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    dir_ = root_ / "session";
    fs::create_directories(dir_ / "sub");
    for (auto p : {dir_ / "a.db", dir_ / "b.db", dir_ / "sub" / "inner", root_ / "outside"}) {
      ASSERT_TRUE(base::WriteFileAtomic(p, "x"));
      fs::permissions(p, fs::perms(0644));
    }
    fs::permissions(dir_, fs::perms(0755));
    fs::permissions(dir_ / "sub", fs::perms(0755));
    fs::create_symlink(root_ / "outside", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(root_); }

  static unsigned mode(const fs::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
  }

  fs::path root_, dir_;
};

TEST_F(ProtectTest, PrivateModesAndAnHonestAnswer) {
  auto [encrypted, status] = ProtectFolder(dir_);
  EXPECT_FALSE(encrypted);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(kNoEncryption));
  EXPECT_EQ(mode(dir_), 0700u);
  EXPECT_EQ(mode(dir_ / "a.db"), 0600u);
  EXPECT_EQ(mode(dir_ / "b.db"), 0600u);
  SCOPED_TRACE("neither sub-folders nor what links point at are touched");
  EXPECT_EQ(mode(dir_ / "sub"), 0755u);
  EXPECT_EQ(mode(dir_ / "sub" / "inner"), 0644u);
  EXPECT_EQ(mode(root_ / "outside"), 0644u);
}

TEST_F(ProtectTest, TheEncryptersOutcomes) {
  struct Case {
    const char* label;
    std::string failing;  // the file name whose encryption fails, "" for none
    bool want_encrypted;
    bool want_ok;
    std::set<std::string> want_calls;
  };
  const Case cases[] = {
      {"everything encrypted", "", true, true, {"session", "a.db", "b.db"}},
      {"the folder can't be", "session", false, false, {"session"}},
      {"a file can't be", "b.db", true, false, {"session", "a.db", "b.db"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::multiset<std::string> calls;
    ScopedEncrypter seam([&](const fs::path& p) -> base::Status {
      calls.insert(p.filename().string());
      if (p.filename() == c.failing) return base::Fail("encrypting " + p.filename().string() + ": refused");
      return {};
    });
    auto [encrypted, status] = ProtectFolder(dir_);
    EXPECT_EQ(encrypted, c.want_encrypted);
    EXPECT_EQ(status.has_value(), c.want_ok);
    if (!status) {
      EXPECT_EQ(status.error().Message(), "encrypting " + c.failing + ": refused");
    }
    std::set<std::string> distinct(calls.begin(), calls.end());
    EXPECT_EQ(calls.size(), distinct.size()) << "nothing is encrypted twice";
    // After a failed file the rest are left for the next call, so a.db is
    // tried only when the folder listed it first.
    if (c.failing == "b.db") distinct.insert("a.db");
    EXPECT_EQ(distinct, c.want_calls);
    EXPECT_EQ(mode(dir_ / "a.db"), 0600u);
  }
}

TEST_F(ProtectTest, AMissingFolderIsNotProtected) {
  auto [encrypted, status] = ProtectFolder(root_ / "missing");
  EXPECT_FALSE(encrypted);
  ASSERT_FALSE(status);
  EXPECT_FALSE(status.error().Is(kNoEncryption));
}

}  // namespace
}  // namespace pel::desktop
