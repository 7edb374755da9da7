#include "internal/store/chats.h"

#include <gtest/gtest.h>

#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

constexpr int64_t kT0 = 1700000000000;

class Chats : public ::testing::Test {
 protected:
  void upsert(std::string_view id, std::string_view type, std::string_view name, int64_t ts,
              std::string_view source = "md_live") {
    MustWrite(*db_, [&](Tx& tx) { return UpsertChat(tx, id, type, name, source, ts); });
  }
  // One row of a query as "a|b|c" (NULL as "∅").
  std::string row(std::string_view sql, std::string_view arg) {
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    auto r = (*c)->QueryRow(sql, arg);
    if (!r) return r.error().Is(kNoRows) ? "no row" : r.error().Message();
    std::string out;
    for (size_t i = 0; i < r->cols.size(); ++i) {
      if (i) out += "|";
      out += r->IsNull(static_cast<int>(i)) ? "∅" : r->Text(static_cast<int>(i));
    }
    return out;
  }
  std::string chat(std::string_view id) {
    return row("SELECT chat_type, name, first_seen_at, source FROM chat WHERE chat_id=?", id);
  }
  std::string subjects(std::string_view id) {
    return row(
        "SELECT group_concat(subject || '@' || set_at || ':' || source, ',') FROM "
        "(SELECT * FROM chat_subject WHERE chat_id=? ORDER BY set_at, subject)",
        id);
  }

  TempDir dir_;
  std::shared_ptr<DB> db_ = MustOpen(dir_.path());
  base::ScopedClock clock_{[] { return kT0; }};
};

TEST_F(Chats, UpsertKeepsWhatIsKnown) {
  const std::string g = "120363000000000001@g.us";
  struct Step {
    const char* label;
    std::string_view type, name;
    int64_t ts;
    std::string_view source;
    std::string wantChat, wantSubjects;
  } steps[] = {
      {"new chat without a name", "unknown", "", 5000, "md_history", "unknown|∅|5000|md_history", "∅"},
      {"a name and a type arrive", "group", "Shop Team", 6000, "md_live", "group|Shop Team|5000|md_history",
       "Shop Team@6000:md_live"},
      {"an empty name keeps the name", "individual", "", 7000, "md_live", "group|Shop Team|5000|md_history",
       "Shop Team@6000:md_live"},
      {"a known type is not overwritten", "broadcast", "Shop Team", 8000, "md_live", "group|Shop Team|5000|md_history",
       "Shop Team@6000:md_live,Shop Team@8000:md_live"},
      {"an earlier time moves first seen back", "group", "Service", 4000, "export_txt", "group|Service|4000|md_history",
       "Service@4000:export_txt,Shop Team@6000:md_live,Shop Team@8000:md_live"},
      {"the same subject at the same time is one row", "group", "Service", 4000, "md_live",
       "group|Service|4000|md_history", "Service@4000:export_txt,Shop Team@6000:md_live,Shop Team@8000:md_live"},
      {"time 0 is the transaction's", "group", "", 0, "md_live", "group|Service|4000|md_history",
       "Service@4000:export_txt,Shop Team@6000:md_live,Shop Team@8000:md_live"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    upsert(g, s.type, s.name, s.ts, s.source);
    EXPECT_EQ(chat(g), s.wantChat);
    EXPECT_EQ(subjects(g), s.wantSubjects);
  }
  upsert("new@s.whatsapp.net", "individual", "Karim", 0);
  EXPECT_EQ(chat("new@s.whatsapp.net"), "individual|Karim|1700000000000|md_live");
  EXPECT_EQ(subjects("new@s.whatsapp.net"), "Karim@1700000000000:md_live");
}

TEST_F(Chats, ResolveChatFollowsOneAlias) {
  upsert("real@g.us", "group", "Real", 1);
  upsert("export:mid", "group", "Mid", 1);
  upsert("export:old", "group", "Old", 1);
  MustWrite(*db_, [&](Tx& tx) -> Status {
    if (auto s = tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:old','export:mid')"); !s)
      return s;
    return tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:mid','real@g.us')");
  });
  MustWrite(*db_, [&](Tx& tx) -> Status {
    EXPECT_EQ(ResolveChat(tx, "export:mid"), "real@g.us");
    EXPECT_EQ(ResolveChat(tx, "export:old"), "export:mid") << "one hop only";
    EXPECT_EQ(ResolveChat(tx, "real@g.us"), "real@g.us");
    EXPECT_EQ(ResolveChat(tx, "export:unknown"), "export:unknown");
    EXPECT_EQ(ResolveChat(tx, ""), "");
    return {};
  });
}

TEST_F(Chats, ChatEventsAreRecordedOnce) {
  upsert("g@g.us", "group", "G", 1);
  MustWrite(*db_, [&](Tx& tx) -> Status {
    if (auto s = tx.Conn().Exec("INSERT INTO identity(identity_id, kind, created_at) VALUES('a1','user',1)"); !s)
      return s;
    return {};
  });
  auto add = [&](std::string_view type, std::string_view actorID, int64_t ts, std::string_view detail) {
    MustWrite(*db_, [&](Tx& tx) { return AddChatEvent(tx, "g@g.us", type, actorID, "", ts, detail, 0); });
  };
  add("join", "a1", 100, "");
  add("join", "a1", 100, "");  // the same event again
  add("join", "", 100, "by link");
  add("join", "", 100, "by link");
  add("leave", "a1", 100, "");
  add("join", "a1", 200, "");
  EXPECT_EQ(row("SELECT COUNT(*) FROM chat_event WHERE chat_id=?", "g@g.us"), "4");
  EXPECT_EQ(row("SELECT actor_identity_id, subject_identity_id, detail, raw_id FROM chat_event "
                "WHERE detail=? AND event_type='join'",
                "by link"),
            "∅|∅|by link|∅");
  EXPECT_EQ(row("SELECT COUNT(*) FROM chat_event WHERE detail=?", ""), "3") << "an empty detail is stored as ''";

  // A call with a raw event keeps it.
  MustWrite(*db_, [&](Tx& tx) -> Status {
    if (auto s = tx.Conn().Exec(
            "INSERT INTO raw_event(raw_id, source, event_type, received_at, payload, payload_sha256, chain_sha256) "
            "VALUES(7, 'md_live', 'call', 1, X'00', X'00', X'00')");
        !s)
      return s;
    return AddChatEvent(tx, "g@g.us", "call", "a1", "", 300, "missed", 7);
  });
  EXPECT_EQ(row("SELECT raw_id FROM chat_event WHERE event_type=?", "call"), "7");
}

}  // namespace
}  // namespace pel::store
