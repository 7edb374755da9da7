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
      return tx.Conn().Exec("DELETE FROM message_entity");
    });
  }
  {
    auto db = testutil::MustOpen(dir.path());  // version 3 already: nothing is read again
    auto c = db->Read(base::Context());
    EXPECT_EQ(Row(**c, "SELECT count(*) FROM message_entity"), "0");
    testutil::MustWrite(*db, [](Tx& tx) { return tx.SetMeta("entities_version", "2"); });
  }
  auto db = testutil::MustOpen(dir.path());
  auto c = db->Read(base::Context());
  EXPECT_EQ(Row(**c, "SELECT message_id||'|'||kind||'|'||value FROM message_entity"),
            std::to_string(id) + "|barcode|1234567AB1234");
  EXPECT_EQ(db->Meta("entities_version"), "3");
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
        return tx.SetMeta("fix_bare_omitted_1", "");
      });
    }
    auto db = testutil::MustOpen(dir.path());
    auto conn = db->Read(base::Context());
    EXPECT_EQ(Row(**conn, "SELECT m.kind, m.body, mm.media_type, mm.is_ptt, mm.fetch_status FROM message m "
                          "LEFT JOIN message_media mm USING(message_id) WHERE m.message_id=" +
                              std::to_string(id)),
              c.want);
    EXPECT_EQ(db->Meta("fix_bare_omitted_1"), "done");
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
  EXPECT_EQ(Row(**conn, "SELECT m.kind, mm.media_type, mm.fetch_status FROM message m JOIN message_media mm "
                        "USING(message_id) WHERE m.message_id=" + std::to_string(id)),
            "image|document|pending");
}

}  // namespace
}  // namespace pel::store
