#pragma once
// Test helpers for the vault and barcode scans: an archive with a settable clock,
// and messages with media rows made with plain SQL, so that these tests need
// nothing of the message upsert.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/store/db.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store::testutil {

// A message of the chat (made when missing) with a message_media row whose
// wa_file_sha256 and sha256 are the given bytes (NULL when empty; a sha256 must
// already be in media_object). Returns the message id, 0 after a failed test.
inline int64_t MediaMessage(DB& db, std::string_view chatID, std::string_view waSha = {}, std::string_view sha = {}) {
  int64_t id = 0;
  auto blob = [](std::string_view b) -> std::optional<sqlite::Blob> {
    if (b.empty()) return std::nullopt;
    return sqlite::Blob{b};
  };
  auto s = db.Write(base::Context(), [&](Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.Exec("INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES(?, 'group', 1, 'test') "
                        "ON CONFLICT DO NOTHING",
                        chatID);
        !r)
      return r;
    if (auto r = c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
                        "VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !r)
      return r;
    int64_t raw = c.LastInsertId();
    if (auto r = c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
                        "VALUES(?, 'S' || ?, 0, 'image', 1, 1, 'md_live', ?)",
                        chatID, raw, raw);
        !r)
      return r;
    id = c.LastInsertId();
    return c.Exec("INSERT INTO message_media(message_id, media_type, wa_file_sha256, sha256) VALUES(?, 'image', ?, ?)",
                  id, blob(waSha), blob(sha));
  });
  EXPECT_TRUE(s) << s.error().Message();
  return s ? id : 0;
}

// A fresh archive whose clock reads now_ (1000 at the start).
class MediaArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.path());
    ASSERT_TRUE(db_);
  }

  base::Context bg_;  // outlives every read lease, which keeps a pointer to it
  std::atomic<int64_t> now_ = 1'000;
  base::ScopedClock clock_{[this] { return now_.load(); }};
  TempDir dir_;
  std::shared_ptr<DB> db_;
};

}  // namespace pel::store::testutil
