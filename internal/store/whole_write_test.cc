// Bulk writes (Tx::WholeWrite): the same rows as step by step, and a failure
// anywhere in them commits nothing.
#include <gtest/gtest.h>

#include <string>

#include "internal/store/merge_rows.h"
#include "internal/store/message.h"
#include "internal/store/relations.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::Chat;
using testutil::MessageTables;
using testutil::Raw;
using testutil::Row;
using testutil::Rows;

constexpr std::string_view kChat = "120363000000000001@g.us";
constexpr int64_t kMinute = 1'699'999'980'000;

Message text(std::string_view stanza, std::string_view body, int64_t raw) {
  Message m;
  m.ChatID = std::string(kChat);
  m.StanzaID = std::string(stanza);
  m.Kind = "text";
  m.TsSent = kMinute + 4'000;
  m.Body = std::string(body);
  m.Source = "md_live";
  m.RawID = raw;
  return m;
}

Status upsert(Tx& tx, Message m) {
  auto r = UpsertMessage(tx, m);
  return r ? Status{} : Status(std::unexpected(r.error()));
}

// Every way a message's search text is written inside one write: new rows,
// copies that change a row's texts or only bring a file name, an export row
// that reconciliation pairs with its live copy (rows rewritten by the merge),
// an edit of a row written earlier in the same write, and more rows than one
// batch of staged texts holds.
Status script(Tx& tx) {
  Chat(tx, kChat);
  Message photo = text("A1", "", Raw(tx));
  photo.Kind = "image";
  photo.Media = store::Media{.MediaType = "image"};
  if (auto s = upsert(tx, photo); !s) return s;
  photo.Caption = "the compressor, SR 1234567";
  photo.Media = store::Media{.MediaType = "image", .FileName = "IMG-2024.jpg"};
  if (auto s = upsert(tx, photo); !s) return s;
  const std::string karim = testutil::Person(tx, "pn", "8801711111111@s.whatsapp.net");
  Message fridge = text("A2", "the fridge is fixed", Raw(tx));
  fridge.SenderIdentityID = karim;
  if (auto s = upsert(tx, fridge); !s) return s;
  if (auto s = upsert(tx, text("A2", "The fridge was fixed", Raw(tx))); !s) return s;  // a conflict
  if (auto s = RecordEdit(tx, kChat, "A2", false, karim, kMinute + 9'000, "the fridge is fixed now", "", "E1",
                          "md_live", Raw(tx));
      !s) {
    return s;
  }

  Message live = text("L1", "parcel delivered today", Raw(tx));
  live.Reconcile = true;
  if (auto s = upsert(tx, live); !s) return s;
  Message exported = text("", "Parcel delivered today", Raw(tx, "export_txt"));
  exported.TsSent = kMinute;
  exported.TsPrecision = "min";
  exported.Source = "export_txt";
  exported.ExportKey = "1";
  exported.QuotedPreview = "where is my parcel";
  if (auto s = upsert(tx, exported); !s) return s;
  // A pair merged by hand: the live row without texts takes the export's.
  Message bare = text("L2", "", Raw(tx));
  bare.Kind = "image";
  Message captioned = text("", "", Raw(tx, "export_txt"));
  captioned.Kind = "image";
  captioned.Caption = "the gate code";
  captioned.Source = "export_txt";
  captioned.ExportKey = "2";
  auto l = UpsertMessage(tx, bare);
  auto x = UpsertMessage(tx, captioned);
  if (!l || !x) return std::unexpected(!l ? l.error() : x.error());
  if (auto s = mergeRows(tx, x->id, l->id, false); !s) return s;

  const int64_t raw = Raw(tx);
  for (int i = 0; i < 5'100; ++i) {
    if (auto s = upsert(tx, text("B" + std::to_string(i), "unit " + std::to_string(i) + " checked", raw)); !s) return s;
  }
  return {};
}

// The search indexes as queries see them.
std::string searched(sqlite::Conn& c) {
  std::string out;
  for (const char* q : {"fridge", "compressor", "parcel", "gate", "now", "checked", "5099", "IMG"}) {
    out += q + std::string(": ") +
           Rows(c, std::string("SELECT rowid FROM message_fts_word WHERE message_fts_word MATCH '") + q + "'");
    out += Rows(c, std::string("SELECT rowid FROM message_fts_tri WHERE message_fts_tri MATCH '") + q + "'");
  }
  return out;
}

TEST(WholeWrite, StoresWhatSingleStepsStore) {
  std::string want, got;
  {
    testutil::MessageArchive a;
    testutil::MustWrite(a.db(), [&](Tx& tx) { return script(tx); });
    auto c = a.db().Read(base::Context());
    ASSERT_TRUE(c);
    want = MessageTables(**c) + searched(**c);
  }
  testutil::MessageArchive a;
  std::string cacheBefore, cacheInside;
  testutil::MustWrite(a.db(), [&](Tx& tx) -> Status {
    cacheBefore = Row(tx.Conn(), "PRAGMA cache_size");
    Tx::WholeWrite whole(tx);
    cacheInside = Row(tx.Conn(), "PRAGMA cache_size");
    return script(tx);
  });
  auto c = a.db().Read(base::Context());
  ASSERT_TRUE(c);
  got = MessageTables(**c) + searched(**c);
  EXPECT_EQ(got, want);
  for (const char* t : {"message_fts_word", "message_fts_tri"}) {
    EXPECT_TRUE((*c)->Exec(std::string("INSERT INTO ") + t + "(" + t + ") VALUES('integrity-check')")) << t;
  }
  EXPECT_NE(cacheInside, cacheBefore);
  testutil::MustWrite(a.db(), [&](Tx& tx) -> Status {
    EXPECT_EQ(Row(tx.Conn(), "PRAGMA cache_size"), cacheBefore) << "put back when the scope ended";
    return {};
  });
}

// A failure inside a bulk write commits nothing, also when the writer drops
// the error, and also when it only shows when the last staged texts are
// written as the scope ends.
TEST(WholeWrite, AFailureAnywhereCommitsNothing) {
  struct Case {
    const char* label;
    const char* trigger;  // makes one statement fail
    bool upsertFails;     // the upsert itself reports it
  };
  const Case cases[] = {
      {"the message row", "BEFORE INSERT ON main.message", true},
      {"a mention", "BEFORE INSERT ON main.message_mention", true},
      {"the staged search text", "BEFORE INSERT ON main.message_text", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    testutil::MessageArchive a;
    auto s = a.db().Write(base::Context(), [&](Tx& tx) -> Status {
      Chat(tx, kChat);
      EXPECT_TRUE(tx.Conn().Exec(std::string("CREATE TEMP TRIGGER inject ") + tc.trigger +
                                 " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
      Tx::WholeWrite whole(tx);
      Message m = text("A1", "hello @Karim", Raw(tx));
      m.Mentions = {{"", "@Karim"}};
      auto r = UpsertMessage(tx, m);
      EXPECT_EQ(!r, tc.upsertFails);
      (void)tx.Conn().Exec("INSERT INTO meta(key,value) VALUES('after','1')");
      return {};  // the error, if any, dropped
    });
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().Message().find("injected"), std::string::npos) << s.error().Message();
    auto c = a.db().Read(base::Context());
    ASSERT_TRUE(c);
    EXPECT_EQ(Row(**c, "SELECT COUNT(*) FROM chat"), "0");
    EXPECT_EQ(Row(**c, "SELECT COUNT(*) FROM message"), "0");
    EXPECT_EQ(Row(**c, "SELECT COUNT(*) FROM raw_event"), "0");
    EXPECT_EQ(Row(**c, "SELECT COUNT(*) FROM meta WHERE key='after'"), "0");
  }
}

}  // namespace
}  // namespace pel::store
