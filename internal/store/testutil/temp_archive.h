#pragma once
// Test helper: a fresh data folder under the system's temporary folder, removed
// when the helper dies, with the archive opened in it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace pel::store::testutil {

class TempDir {
 public:
  // mkdtemp, not base::RandomBytes: tests that fix the random source must still
  // get folders of their own when run side by side.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pel-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Opens (or reopens) the archive in dir and fails the test on error.
inline std::shared_ptr<DB> MustOpen(const std::filesystem::path& dir) {
  auto db = Open(dir);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
  return db ? *db : nullptr;
}

// Runs fn inside one Write and fails the test on error.
template <typename F>
void MustWrite(DB& db, F&& fn) {
  auto s = db.Write(base::Context(), [&](Tx& tx) -> base::Status { return fn(tx); });
  ASSERT_TRUE(s.has_value()) << s.error().Message();
}

}  // namespace pel::store::testutil
