#pragma once
// The fixture of the media tests: a fresh archive with a settable clock, and
// files stored in its vault.

#include <gtest/gtest.h>

#include <sstream>

#include "internal/base/base.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/store/vault.h"

namespace pel::media::testutil {

class Archive : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.path());
    ASSERT_TRUE(db_);
  }
  store::DB& db() { return *db_; }

  void must(const std::function<base::Status(store::Tx&)>& fn) {
    auto s = db().Write(bg_, fn);
    ASSERT_TRUE(s) << s.error().Message();
  }

  // Stores the bytes in the vault and records them; returns the 32-byte hash.
  std::string file(const std::string& bytes, const std::string& mime) {
    std::istringstream in(bytes);
    auto put = db().TheVault().Put(in, {}, mime);
    EXPECT_TRUE(put) << put.error().Message();
    if (!put) return {};
    must([&](store::Tx& tx) { return store::RegisterObject(tx, put->sha256, put->size_bytes, mime, put->rel_path); });
    return put->sha256;
  }

  base::Context bg_;
  int64_t now_ = 1'700'000'000'000;
  base::ScopedClock clock_{[this] { return now_; }};
  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

}  // namespace pel::media::testutil
