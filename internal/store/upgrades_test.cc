#include <gtest/gtest.h>

#include "internal/store/message.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::Row;
using testutil::TempDir;

TEST(DataUpgrades, NewArchiveHasEveryMarker) {
  TempDir dir;
  auto db = testutil::MustOpen(dir.path());
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Meta("schema_version"), "1");
  EXPECT_EQ(db->Meta("entities_version"), "3");
  EXPECT_FALSE(db->Meta("chat_keep_init").empty());
  EXPECT_EQ(db->Meta("fix_bare_omitted_1"), "done");
  EXPECT_EQ(db->Meta("chat_index_2"), "done");
}

// Writes one message with the given source and body, returning its id.
int64_t addMessage(Tx& tx, std::string_view chat, std::string_view source, std::string_view key,
                   std::string_view body) {
  Message m;
  m.ChatID = std::string(chat);
  m.Kind = "text";
  m.TsSent = 1'700'000'000'000;
  m.Body = std::string(body);
  m.Source = std::string(source);
  m.RawID = testutil::Raw(tx, source);
  if (base::HasPrefix(chat, "export:")) {
    m.ExportKey = std::string(key);
  } else {
    m.StanzaID = std::string(key);
  }
  auto r = UpsertMessage(tx, m);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? r->id : 0;
}

TEST(DataUpgrades, EntitiesReadAgainOnlyBelowVersionThree) {
  TempDir dir;
  int64_t id = 0;
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, "g@g.us");
      id = addMessage(tx, "g@g.us", "md_live", "S1", "unit 1234567AB1234 is back");
      if (auto s = tx.SetMeta("linked:1:g@g.us", "1:1:0:0:0"); !s) return s;  // as the linker leaves it
      return tx.Conn().Exec("DELETE FROM message_entity");
    });
  }
  {
    auto db = testutil::MustOpen(dir.path());  // version 3 already: nothing is read again
    auto c = db->Read(base::Context());
    EXPECT_EQ(Row(**c, "SELECT count(*) FROM message_entity"), "0");
    EXPECT_EQ(ReadMeta(**c, "linked:1:g@g.us"), "1:1:0:0:0");
    testutil::MustWrite(*db, [](Tx& tx) { return tx.SetMeta("entities_version", "2"); });
  }
  auto db = testutil::MustOpen(dir.path());
  EXPECT_EQ(db->Meta("linked:1:g@g.us"), "") << "every chat is linked again with the entities read again";
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, "SELECT message_id||'|'||kind||'|'||value FROM message_entity"),
            std::to_string(id) + "|barcode|1234567AB1234");
  EXPECT_EQ(ReadMeta(**c, "entities_version"), "3");
}

TEST(DataUpgrades, EntitiesReadAgainCopyScannedBarcodesAgain) {
  TempDir dir;
  int64_t id = 0;
  const std::string file(32, '\x0c');
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, "g@g.us");
      id = addMessage(tx, "g@g.us", "md_live", "S1", "see the photo");
      auto& c = tx.Conn();
      if (auto s = c.Exec("INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES(?,1,'f',1)",
                          sqlite::Blob{file});
          !s)
        return s;
      if (auto s = c.Exec("INSERT INTO message_media(message_id, media_type, sha256, fetch_status) "
                          "VALUES(?, 'image', ?, 'stored')",
                          id, sqlite::Blob{file});
          !s)
        return s;
      if (auto s = c.Exec("INSERT INTO media_code(sha256, value) VALUES(?, '7654321CD4321')", sqlite::Blob{file}); !s)
        return s;
      if (auto s = c.Exec("DELETE FROM message_entity"); !s) return s;
      return tx.SetMeta("entities_version", "2");
    });
  }
  auto db = testutil::MustOpen(dir.path());
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, "SELECT message_id||'|'||kind||'|'||value FROM message_entity"),
            std::to_string(id) + "|barcode|7654321CD4321");
}

// An upgrade that fails leaves its marker and its data as they were, fails the
// open with its own words, and runs again at the next open.
TEST(DataUpgrades, AFailedUpgradeRunsAgainAtTheNextOpen) {
  TempDir dir;
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, "g@g.us");
      addMessage(tx, "g@g.us", "md_live", "S1", "unit 1234567AB1234 is back");
      if (auto s = tx.Conn().Exec("UPDATE message_entity SET value='OLD'"); !s) return s;
      if (auto s = tx.SetMeta("entities_version", "2"); !s) return s;
      return tx.Conn().ExecScript(
          "CREATE TRIGGER t_fail BEFORE UPDATE ON meta WHEN NEW.key='entities_version' "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    });
  }
  auto failed = Open(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::HasPrefix(failed.error().Message(), "read SRs and barcodes again: ")) << failed.error().Message();
  {
    auto c = sqlite::Conn::Open(SQLiteURI(dir.path() / "archive.db"));
    ASSERT_TRUE(c);
    EXPECT_EQ(Row(**c, "SELECT value FROM meta WHERE key='entities_version'"), "2");
    EXPECT_EQ(Row(**c, "SELECT value FROM message_entity"), "OLD");
    ASSERT_TRUE((*c)->ExecScript("DROP TRIGGER t_fail"));
  }
  auto db = testutil::MustOpen(dir.path());
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, "SELECT value FROM message_entity"), "1234567AB1234");
  EXPECT_EQ(ReadMeta(**c, "entities_version"), "3");
}

TEST(DataUpgrades, BareOmittedExportRowsBecomeMedia) {
  struct Case {
    const char* label;
    const char* source;
    const char* body;
    const char* want;  // kind|body|media_type|is_ptt|fetch_status after the repair
  } cases[] = {
      {"image", "export_txt", "image omitted", "image|∅|image|0|missing_export"},
      {"with a direction mark", "export_md", "\u200eimage omitted", "image|∅|image|0|missing_export"},
      {"behind a no-break space", "export_txt", "\u00a0image omitted", "image|∅|image|0|missing_export"},
      {"document", "export_txt", "document omitted", "document|∅|document|0|missing_export"},
      {"voice message", "export_txt", "voice message omitted", "ptt|∅|audio|1|missing_export"},
      {"GIF", "export_txt", "GIF omitted", "gif|∅|video|0|missing_export"},
      {"video note", "export_txt", "video note omitted", "video|∅|video|0|missing_export"},
      {"photo is no kind word", "export_txt", "photo omitted", "text|photo omitted|∅|∅|∅"},
      {"a full stop after it", "export_txt", "image omitted.", "text|image omitted.|∅|∅|∅"},
      {"not from an export", "md_live", "image omitted", "text|image omitted|∅|∅|∅"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    int64_t id = 0;
    {
      auto db = testutil::MustOpen(dir.path());
      bool exportRow = std::string_view(c.source).starts_with("export");
      testutil::MustWrite(*db, [&](Tx& tx) -> Status {
        std::string chat = exportRow ? "export:shop" : "g@g.us";
        testutil::Chat(tx, chat);
        id = addMessage(tx, chat, c.source, "k1", c.body);
        if (auto s = tx.SetMeta("linked:1:" + chat, "1:1:0:0:0"); !s) return s;
        return tx.SetMeta("fix_bare_omitted_1", "");
      });
    }
    auto db = testutil::MustOpen(dir.path());
    auto conn = db->Read(base::Context());
    EXPECT_EQ(Row(**conn,
                  "SELECT m.kind, m.body, mm.media_type, mm.is_ptt, mm.fetch_status FROM message m "
                  "LEFT JOIN message_media mm USING(message_id) WHERE m.message_id=" +
                      std::to_string(id)),
              c.want);
    EXPECT_EQ(ReadMeta(**conn, "fix_bare_omitted_1"), "done");
    const bool repaired = !std::string_view(c.want).starts_with("text|");
    EXPECT_EQ(ReadMeta(**conn, std::string("linked:1:") +
                                   (std::string_view(c.source).starts_with("export") ? "export:shop" : "g@g.us")),
              repaired ? "" : "1:1:0:0:0")
        << "a repaired chat is linked again";
  }
}

TEST(DataUpgrades, ARepairedRowKeepsItsMediaRow) {
  TempDir dir;
  int64_t id = 0;
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, "export:shop");
      id = addMessage(tx, "export:shop", "export_txt", "k1", "image omitted");
      if (auto s = tx.Conn().Exec(
              "INSERT INTO message_media(message_id, media_type, fetch_status) VALUES(?, 'document', 'pending')", id);
          !s)
        return s;
      return tx.SetMeta("fix_bare_omitted_1", "");
    });
  }
  auto db = testutil::MustOpen(dir.path());
  auto conn = db->Read(base::Context());
  EXPECT_EQ(Row(**conn,
                "SELECT m.kind, mm.media_type, mm.fetch_status FROM message m JOIN message_media mm "
                "USING(message_id) WHERE m.message_id=" +
                    std::to_string(id)),
            "image|document|pending");
}

// The repaired row is paired with the live photo of its minute, which it could
// not be while it read as text; its probable caption links are dropped.
TEST(DataUpgrades, RepairedRowsAreReconciledWithTheirLiveCopies) {
  constexpr std::string_view kChat = "8801700000000-1600000000@g.us";
  constexpr int64_t kMinute = 1'709'633'700'000;
  TempDir dir;
  int64_t exportID = 0, liveID = 0, otherID = 0;
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, kChat);
      Message x;
      x.ChatID = std::string(kChat);
      x.Kind = "text";
      x.ExportKey = "1";
      x.Body = "image omitted";
      x.TsSent = kMinute;
      x.TsPrecision = "min";
      x.Source = "export_txt";
      x.RawID = testutil::Raw(tx, "export_txt");
      auto xr = UpsertMessage(tx, x);
      if (!xr) return std::unexpected(xr.error());
      exportID = xr->id;
      Message l;
      l.ChatID = std::string(kChat);
      l.Kind = "image";
      l.StanzaID = "L1";
      l.TsSent = kMinute + 20'000;
      l.Source = "md_live";
      l.RawID = testutil::Raw(tx, "md_live");
      l.Media = store::Media{};
      l.Media->MediaType = "image";
      l.Media->Mime = "image/jpeg";
      l.Reconcile = true;
      auto lr = UpsertMessage(tx, l);
      if (!lr) return std::unexpected(lr.error());
      liveID = lr->id;
      otherID = addMessage(tx, std::string(kChat), "md_live", "L2", "nice fridge");
      auto& c = tx.Conn();
      for (const char* decision : {"probable", "accepted"}) {
        if (auto s =
                c.Exec("INSERT INTO link_candidate(candidate_id, anchor_id, link_type, linker_ver, score, features, "
                       "decision, decided_at) VALUES(?, ?, ?, 1, 0.5, '{}', ?, 1)",
                       otherID, exportID, std::string("describes_") + decision, decision);
            !s)
          return s;
      }
      return tx.SetMeta("fix_bare_omitted_1", "");
    });
    auto c = db->Read(base::Context());
    ASSERT_EQ(Row(**c, "SELECT COALESCE(merged_into, 0) FROM message WHERE message_id=" + std::to_string(exportID)),
              "0")
        << "as text the export row pairs with nothing";
  }
  auto db = testutil::MustOpen(dir.path());
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, "SELECT COALESCE(merged_into, 0) FROM message WHERE message_id=" + std::to_string(exportID)),
            std::to_string(liveID));
  EXPECT_EQ(Row(**c, "SELECT decision FROM link_candidate"), "accepted");
}

// An archive whose chat index lacks the stub and merge flags gets them at its
// next open, once; its messages are all still found through it.
TEST(DataUpgrades, TheChatIndexIsMadeAgainWithItsFlags) {
  TempDir dir;
  const std::string index = "SELECT sql FROM sqlite_master WHERE name='m_chat_ts'";
  {
    auto db = testutil::MustOpen(dir.path());
    testutil::MustWrite(*db, [&](Tx& tx) -> Status {
      testutil::Chat(tx, "g@g.us");
      addMessage(tx, "g@g.us", "md_live", "S1", "one");
      addMessage(tx, "g@g.us", "md_live", "S2", "two");
      if (auto s = tx.Conn().ExecScript(
              "DROP INDEX m_chat_ts; CREATE INDEX m_chat_ts ON message(chat_id, ts_sent, message_id)");
          !s)
        return s;
      return tx.Conn().Exec("DELETE FROM meta WHERE key='chat_index_2'");
    });
  }
  auto db = testutil::MustOpen(dir.path());
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, index), "CREATE INDEX m_chat_ts ON message(chat_id, ts_sent, message_id, is_stub, merged_into)");
  EXPECT_EQ(Row(**c,
                "SELECT count(*) FROM message INDEXED BY m_chat_ts WHERE chat_id='g@g.us' AND is_stub=0 "
                "AND merged_into IS NULL"),
            "2");
  EXPECT_EQ(ReadMeta(**c, "chat_index_2"), "done");
}

}  // namespace
}  // namespace pel::store
