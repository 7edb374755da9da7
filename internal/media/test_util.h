#pragma once
// Helpers of the media tests (and of the web tests of its routes): files stored
// in the vault, messages carrying them made with plain SQL, and a fixture with
// a fresh archive and a settable clock.

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>

#include "internal/base/base.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/store/vault.h"

namespace pel::media::testutil {

// Stores the bytes in the vault and records them; returns the 32-byte hash.
inline std::string StoreFile(store::DB& db, const std::string& bytes, const std::string& mime) {
  std::istringstream in(bytes);
  auto put = db.TheVault().Put(in, {}, mime);
  EXPECT_TRUE(put) << put.error().Message();
  if (!put) return {};
  auto s = db.Write(base::Context(), [&](store::Tx& tx) {
    return store::RegisterObject(tx, put->sha256, put->size_bytes, mime, put->rel_path);
  });
  EXPECT_TRUE(s) << s.error().Message();
  return put->sha256;
}

// A message of the kind in the chat (made when missing), sent at ts, carrying
// the stored file; returns its id.
inline int64_t MediaMessage(store::DB& db, const std::string& chat, const std::string& kind, int64_t ts,
                            const std::string& sha, int64_t durationS = 0) {
  int64_t id = 0;
  auto s = db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.Exec("INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES(?, 'group', 1, 'test') "
                        "ON CONFLICT DO NOTHING",
                        chat);
        !r)
      return r;
    if (auto r = c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, "
                        "chain_sha256) VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !r)
      return r;
    int64_t raw = c.LastInsertId();
    if (auto r = c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, "
                        "raw_id) VALUES(?, 'S' || ?, 0, ?, ?, 1, 'md_live', ?)",
                        chat, raw, kind, ts, raw);
        !r)
      return r;
    id = c.LastInsertId();
    return c.Exec(
        "INSERT INTO message_media(message_id, media_type, sha256, duration_s, fetch_status) "
        "VALUES(?, ?, ?, ?, 'stored')",
        id, kind, sqlite::Blob{sha}, sqlite::NullIfZero(durationS));
  });
  EXPECT_TRUE(s) << s.error().Message();
  return id;
}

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

  std::string file(const std::string& bytes, const std::string& mime) { return StoreFile(db(), bytes, mime); }

  base::Context bg_;
  std::atomic<int64_t> now_ = 1'700'000'000'000;
  base::ScopedClock clock_{[this] { return now_.load(); }};
  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

}  // namespace pel::media::testutil
