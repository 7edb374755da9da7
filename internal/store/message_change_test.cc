// The change log of message: which writes it names, and its bound.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/store/store.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::MessageArchive;
using testutil::MustWrite;

// The message ids logged after seq, in log order, joined by spaces.
std::string loggedSince(DB& db, int64_t seq) {
  auto c = db.Read(base::Context());
  EXPECT_TRUE(c);
  std::string out;
  auto s = (*c)->Each(
      "SELECT message_id FROM message_change WHERE seq > ? ORDER BY seq",
      [&](const sqlite::Stmt& st) { out += (out.empty() ? "" : " ") + st.Text(0); }, seq);
  EXPECT_TRUE(s) << s.error().Message();
  return out;
}

int64_t lastSeq(DB& db) {
  auto c = db.Read(base::Context());
  EXPECT_TRUE(c);
  auto n = (*c)->QueryInt("SELECT COALESCE(MAX(seq), 0) FROM message_change");
  EXPECT_TRUE(n);
  return n ? *n : 0;
}

TEST(MessageChange, NamesTheWritesThatChangeWhatTheCasesAndTheGridRead) {
  MessageArchive a;
  int64_t id = 0;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    testutil::Chat(tx, "g@g.us");
    testutil::Chat(tx, "h@g.us");
    Message m;
    m.ChatID = "g@g.us";
    m.StanzaID = "A";
    m.Kind = "text";
    m.TsSent = 1000;
    m.Body = "hello";
    m.Source = "md_live";
    m.RawID = testutil::Raw(tx);
    auto up = UpsertMessage(tx, m);
    if (!up) return std::unexpected(up.error());
    id = up->id;
    return base::Ok();
  });
  const std::string self = std::to_string(id);
  EXPECT_EQ(loggedSince(a.db(), 0), self) << "an insert";

  struct Row {
    const char* label;
    std::string sql;
    bool logged;
  };
  const std::vector<Row> rows = {
      {"the text", "UPDATE message SET body = 'SR: 1234567' WHERE message_id = ?", true},
      {"the caption", "UPDATE message SET caption = 'x' WHERE message_id = ?", true},
      {"the time", "UPDATE message SET ts_sent = 2000 WHERE message_id = ?", true},
      {"the chat", "UPDATE message SET chat_id = 'h@g.us' WHERE message_id = ?", true},
      {"the kind", "UPDATE message SET kind = 'image' WHERE message_id = ?", true},
      {"the sender", "UPDATE message SET sender_identity_id = NULL, from_me = 1 WHERE message_id = ?", true},
      {"a revoke", "UPDATE message SET revoked_at = 5 WHERE message_id = ?", true},
      {"a stub", "UPDATE message SET is_stub = 1 WHERE message_id = ?", true},
      {"a merge", "UPDATE message SET merged_into = message_id WHERE message_id = ?", true},
      {"the sender's address", "UPDATE message SET sender_addr = 'Someone' WHERE message_id = ?", true},
      {"the edit count", "UPDATE message SET edit_count = 3 WHERE message_id = ?", false},
      {"a delete for me", "UPDATE message SET deleted_marker = 1 WHERE message_id = ?", false},
      {"the quote", "UPDATE message SET quoted_preview = 'q' WHERE message_id = ?", false},
      {"a file row", "INSERT INTO message_media(message_id, fetch_status) VALUES(?, 'pending')", true},
      {"its file fetched", "UPDATE message_media SET fetch_status = 'stored' WHERE message_id = ?", true},
      {"its file's size", "UPDATE message_media SET file_length = 10 WHERE message_id = ?", false},
      {"a stored file, no message's yet",
       "INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES(X'0102', 1, 'x', ?)", false},
      {"its file's hash", "UPDATE message_media SET sha256 = X'0102' WHERE message_id = ?", true},
      {"its file's type", "UPDATE message_media SET mime_type = 'image/png' WHERE message_id = ?", true},
      {"its file's type again", "UPDATE message_media SET mime_type = 'image/png' WHERE message_id = ?", false},
      {"the file row taken away", "DELETE FROM message_media WHERE message_id = ?", true},
      {"a value named", "INSERT INTO message_entity(message_id, kind, value) VALUES(?, 'sr', '1234567')", true},
      {"the value no longer named", "DELETE FROM message_entity WHERE message_id = ?", true},
      {"a relation made",
       "INSERT INTO message_relation(parent_id, child_id, rel_type, origin, created_at) "
       "VALUES(?1, ?1, 'reply', 'explicit', 0)",
       true},
      {"a relation changed", "UPDATE message_relation SET origin = 'manual' WHERE child_id = ?", true},
      {"a relation dropped", "DELETE FROM message_relation WHERE child_id = ?", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const int64_t before = lastSeq(a.db());
    MustWrite(a.db(), [&](Tx& tx) { return tx.Conn().Exec(row.sql, id); });
    EXPECT_EQ(loggedSince(a.db(), before), row.logged ? self : "");
  }
  const int64_t before = lastSeq(a.db());
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("DELETE FROM message_source WHERE message_id = ?", id); !s) return s;
    if (auto s = c.Exec("DELETE FROM message_text WHERE rowid = ?", id); !s) return s;
    return c.Exec("DELETE FROM message WHERE message_id = ?", id);
  });
  EXPECT_EQ(loggedSince(a.db(), before), self) << "a delete";
}

TEST(MessageChange, KeepsToItsBoundAndNeverReusesASeq) {
  MessageArchive a;
  // 200,704 entries (a multiple of the pruning step) in one statement.
  MustWrite(a.db(), [](Tx& tx) {
    return tx.Conn().Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200704) "
        "INSERT INTO message_change(message_id) SELECT i FROM n");
  });
  auto c = a.db().Read(base::Context());
  ASSERT_TRUE(c);
  auto span = (*c)->QueryRow("SELECT MIN(seq), MAX(seq), COUNT(*) FROM message_change");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->Int(1), 200704);
  EXPECT_EQ(span->Int(0), 705) << "the oldest entries beyond the newest 200,000 are gone";
  EXPECT_EQ(span->Int(2), 200000);

  MustWrite(a.db(), [](Tx& tx) { return tx.Conn().Exec("DELETE FROM message_change"); });
  MustWrite(a.db(), [](Tx& tx) { return tx.Conn().Exec("INSERT INTO message_change(message_id) VALUES (1)"); });
  auto seq = (*c)->QueryInt("SELECT seq FROM message_change");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 200705) << "an emptied log goes on from where it was";
}

}  // namespace
}  // namespace pel::store
