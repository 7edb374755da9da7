#include "internal/store/export_link.h"

#include <gtest/gtest.h>

#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/hold.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/synthetic.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::MessageArchive;
using testutil::MustWrite;

constexpr std::string_view kGroup = "8801700000000-1600000000@g.us";
constexpr std::string_view kPerson = "8801711111111@s.whatsapp.net";
// 2024-03-05 10:15:00.000 UTC, the start of a minute.
constexpr int64_t kT = 1'709'633'700'000;

void chat(Tx& tx, std::string_view id, std::string_view type, std::string_view name, int64_t firstSeen = 0) {
  auto s = UpsertChat(tx, id, type, name, id.starts_with("export:") ? "export_txt" : "md_live", firstSeen);
  EXPECT_TRUE(s) << s.error().Message();
}

int64_t upsert(Tx& tx, Message m) {
  m.Kind = "text";
  m.RawID = testutil::Raw(tx, m.Source);
  auto r = UpsertMessage(tx, m);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? r->id : 0;
}

int64_t live(Tx& tx, std::string_view chatID, std::string stanza, std::string body, int64_t ts) {
  Message m;
  m.ChatID = std::string(chatID);
  m.StanzaID = std::move(stanza);
  m.Body = std::move(body);
  m.TsSent = ts;
  m.Source = "md_live";
  return upsert(tx, m);
}

int64_t exported(Tx& tx, std::string_view chatID, std::string key, std::string body, int64_t ts) {
  Message m;
  m.ChatID = std::string(chatID);
  m.ExportKey = std::move(key);
  m.Body = std::move(body);
  m.TsSent = ts;
  m.TsPrecision = "s";
  m.Source = "export_txt";
  return upsert(tx, m);
}

std::string query(Tx& tx, std::string_view sql) { return testutil::Rows(tx.Conn(), sql); }

// Fills the real chat and the export chat: `shared` messages in both (short
// ones first), `unshared` only in the export, all inside the real chat's span.
void fill(Tx& tx, std::string_view real, std::string_view exp, int shared, int unshared, int shortOnes = 0) {
  for (int i = 0; i < shared; ++i) {
    const int64_t ts = kT + i * 600'000LL;
    std::string body = i < shortOnes ? "ok " + std::to_string(i) : "shared message number " + std::to_string(i);
    live(tx, real, "L" + std::to_string(i), body, ts);
    exported(tx, exp, "s" + std::to_string(i), body, ts);
  }
  for (int i = 0; i < unshared; ++i) {
    exported(tx, exp, "u" + std::to_string(i), "only in the export " + std::to_string(i), kT + i * 600'000LL + 30'000);
  }
}

TEST(SharedMessages, CountsBodiesWithinTwoMinutes) {
  MessageArchive a;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    chat(tx, kGroup, "group", "Family");
    chat(tx, "export:family", "group", "Family");
    auto empty = sharedMessages(tx, "export:family", kGroup);
    EXPECT_TRUE(empty && empty->compared == 0 && empty->shared == 0) << "a real chat without messages";

    live(tx, kGroup, "R1", "Hello there", kT);           // 11 characters
    live(tx, kGroup, "R2", "আমি ভালো আছি", kT + 1'000);  // 12 code points
    live(tx, kGroup, "R3", "see you", kT + 600'000);     // the end of the span
    const std::string E = "export:family";
    exported(tx, E, "1", "hello   THERE", kT + 120'000);         // shared at the window's edge, short
    exported(tx, E, "2", "Hello there", kT + 120'001);           // compared, one ms too late
    exported(tx, E, "3", "আমি ভালো আছি", kT + 1'000 - 120'000);  // shared, long
    exported(tx, E, "4", "see you", kT + 720'000);               // the widened span's last ms
    exported(tx, E, "5", "see you", kT + 720'001);               // outside the span
    exported(tx, E, "6", "", kT);                                // no body
    auto n = sharedMessages(tx, E, kGroup);
    if (!n) return std::unexpected(n.error());
    EXPECT_EQ(n->compared, 4);
    EXPECT_EQ(n->shared, 3);
    EXPECT_EQ(n->longShared, 1);
    return {};
  });
}

TEST(AutoLinkExportChat, VerdictsAtTheirThresholds) {
  struct Case {
    const char* label;
    std::string exportName, exportType, realType, name;
    int shared, unshared, shortOnes;
    std::string why;  // "" links
  } cases[] = {
      {"30 of 50 shared, a second export of the chat", "Family (2)", "group", "group", "family", 30, 20, 0, ""},
      {"29 of 50 shared", "Family (2)", "group", "group", "Family", 29, 21, 0, "different"},
      {"a group export against a person", "Family", "group", "individual", "Family", 10, 0, 0, "kind"},
      {"a person's export against a group, 90 %", "Family", "individual", "group", "Family", 45, 5, 0, ""},
      {"a person's export against a group, 88 %", "Family", "individual", "group", "Family", 44, 6, 0, "kind"},
      {"nothing in the real chat's span", "Family", "group", "group", "Family", 0, 0, 0, "no_overlap"},
      {"two shared, both long", "Family", "group", "group", "Family", 2, 0, 0, ""},
      {"two shared, one long", "Family", "group", "group", "Family", 2, 0, 1, "too_few"},
      {"three short ones shared", "Family", "group", "group", "Family", 3, 0, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MessageArchive a;
    const std::string real(c.realType == "group" ? kGroup : kPerson);
    const std::string E = "export:family-2";
    MustWrite(a.db(), [&](Tx& tx) -> Status {
      chat(tx, real, c.realType, c.name);
      chat(tx, E, c.exportType, c.exportName);
      fill(tx, real, E, c.shared, c.unshared, c.shortOnes);
      if (c.shared == 0) live(tx, real, "far", "long before", kT - 86'400'000);
      auto got = AutoLinkExportChat(tx, real, c.name);
      if (!got) return std::unexpected(got.error());
      EXPECT_EQ(*got, c.why.empty() ? E : "");
      EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM message WHERE chat_id='" + E + "'"),
                c.why.empty() ? "0\n" : std::to_string(c.shared + c.unshared) + "\n");
      if (c.why.empty()) {
        EXPECT_EQ(query(tx, "SELECT alias, chat_id FROM chat_alias"), E + "|" + real + "\n");
        EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM gap"), "0\n");
      } else {
        EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM chat_alias"), "0\n");
        EXPECT_EQ(query(tx, "SELECT chat_id, gap_type, key, status, evidence FROM gap"),
                  real + "|export_link_suggested|" + E + "|open|{\"export\":\"" + E + "\",\"exportName\":\"" +
                      c.exportName + "\",\"exportType\":\"" + c.exportType + "\",\"name\":\"" + c.name +
                      "\",\"realType\":\"" + c.realType + "\",\"why\":\"" + c.why + "\"}\n");
      }
      return {};
    });
  }
}

TEST(AutoLinkExportChat, NamesThatMatchSeveralExportsOrNone) {
  MessageArchive a;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    chat(tx, kGroup, "group", "Family");
    chat(tx, "export:b", "group", "Family");
    chat(tx, "export:a", "group", "FAMILY");
    chat(tx, "export:c", "group", "Family (two)");  // not a numbered later export
    chat(tx, "export:d", "group", "Famil y");
    fill(tx, kGroup, "export:a", 5, 0);
    for (std::string_view name : {"", "Cousins"}) {
      auto none = AutoLinkExportChat(tx, kGroup, name);
      EXPECT_TRUE(none && none->empty());
    }
    EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM gap"), "0\n");

    auto got = AutoLinkExportChat(tx, kGroup, "Family");
    if (!got) return std::unexpected(got.error());
    EXPECT_EQ(*got, "");
    EXPECT_EQ(query(tx, "SELECT chat_id, gap_type, key, status, evidence FROM gap"),
              std::string(kGroup) +
                  "|export_link_ambiguous|export:a,export:b|open|{\"candidates\":[\"export:a\",\"export:b\"],"
                  "\"count\":2,\"name\":\"Family\",\"names\":[\"Family\",\"FAMILY\"]}\n");
    EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM chat_alias"), "0\n");

    // Once one of them is linked (by the user), the other is the only match.
    if (auto s = LinkExportChat(tx, "export:b", "other@g.us"); s) ADD_FAILURE() << "no such chat";
    chat(tx, "other@g.us", "group", "Other");
    if (auto s = LinkExportChat(tx, "export:b", "other@g.us"); !s) return s;
    auto single = AutoLinkExportChat(tx, kGroup, "family");
    EXPECT_EQ(single.value_or("?"), "export:a");
    return {};
  });
}

// Every table a link moves or carries, by chat.
std::string linkTables(Tx& tx) {
  return query(tx, "SELECT chat_id, stanza_id, from_me, COALESCE(merged_into,0)>0 FROM message") + "--\n" +
         query(tx, "SELECT * FROM chat_alias") + "--\n" + query(tx, "SELECT chat_id, event_type, ts FROM chat_event") +
         "--\n" + query(tx, "SELECT chat_id, gap_type, key, status FROM gap") + "--\n" +
         query(tx, "SELECT chat_id, subject FROM chat_subject") + "--\n" +
         query(tx, "SELECT chat_id, first_seen_at FROM chat") + "--\n" + query(tx, "SELECT * FROM chat_keep") + "--\n" +
         query(tx, "SELECT chat_id, source, ref FROM chat_keep_held") + "--\n" +
         query(tx, "SELECT chat_id, role FROM chat_role") + "--\n" + query(tx, "SELECT * FROM chat_pin") + "--\n" +
         query(tx, "SELECT * FROM media_hold");
}

TEST(LinkExportChat, MovesEverythingOnceAndCarriesTheChoices) {
  MessageArchive a;
  const std::string E = "export:family", R(kGroup);
  const int64_t early = 1'600'000'000'000;
  MustWrite(a.db(), [&](Tx& tx) -> Status {
    chat(tx, R, "group", "Family");
    chat(tx, E, "group", "Family", early);
    auto& c = tx.Conn();
    const int64_t l1 = live(tx, R, "L1", "the fridge is fixed", kT + 400);
    exported(tx, E, "1", "The fridge is fixed", kT);
    exported(tx, E, "2", "only in the export", kT + 120'000);
    for (std::string_view sql : {
             "INSERT INTO chat_event(chat_id, event_type, ts, detail) VALUES('export:family', 'join', 5, '')",
             "INSERT INTO chat_role VALUES('export:family', 'complaints', 1, 'you')",
             "INSERT INTO chat_pin VALUES('export:family', 7)",
             "INSERT INTO chat_pin VALUES('8801700000000-1600000000@g.us', 5)",
             "INSERT INTO chat_keep VALUES('export:family', 'full', 3, 'export')",
             "INSERT INTO chat_keep_held VALUES('export:family', 'backup', 'b1', 4, 1)",
         }) {
      if (auto s = c.Exec(sql); !s) return s;
    }
    if (auto s = OpenGap(tx, E, "export_date_order", "k", base::Json::object()); !s) return s;
    if (auto s = HoldMedia(tx, l1); !s) return s;

    auto merged = linkExportChat(tx, E, R);
    if (!merged) return std::unexpected(merged.error());
    EXPECT_EQ(*merged, 1) << "the export copy of the live message";
    const std::string x1 = SyntheticID(E, "1"), x2 = SyntheticID(E, "2");
    const std::string want = R + "|L1|0|0\n" + R + "|" + x1 + "|0|1\n" + R + "|" + x2 + "|0|0\n--\n" + E + "|" + R +
                             "\n--\n" + R + "|join|5\n--\n" + R + "|export_date_order|k|open\n--\n" + R + "|Family\n" +
                             R + "|Family\n--\n" + R + "|" + std::to_string(early) + "\n" + E + "|" +
                             std::to_string(early) + "\n--\n" + R + "|full|3|export\n" + E + "|full|3|export\n--\n" +
                             R + "|backup|b1\n--\n" + R + "|complaints\n--\n" + R + "|5\n" + E + "|7\n--\n";
    EXPECT_EQ(linkTables(tx), want) << "the real chat's own pin stays; a full keep drops its holds";

    // Linked again, after a re-import of the export, and after the real chat grew:
    // nothing moves twice and nothing is lost.
    if (auto s = LinkExportChat(tx, E, R); !s) return s;
    EXPECT_EQ(linkTables(tx), want);
    exported(tx, E, "1", "The fridge is fixed", kT);
    exported(tx, E, "2", "only in the export", kT + 120'000);
    EXPECT_EQ(linkTables(tx), want);
    live(tx, R, "L2", "later", kT + 900'000);
    if (auto s = LinkExportChat(tx, E, R); !s) return s;
    EXPECT_EQ(query(tx, "SELECT chat_id, stanza_id FROM message WHERE stanza_id LIKE 'x-%'"),
              R + "|" + x1 + "\n" + R + "|" + x2 + "\n");
    EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM message"), "4\n");

    // Linked to another chat: the alias follows, the rows moved earlier stay.
    chat(tx, "other@g.us", "group", "Other");
    if (auto s = LinkExportChat(tx, E, "other@g.us"); !s) return s;
    EXPECT_EQ(query(tx, "SELECT * FROM chat_alias"), E + "|other@g.us\n");
    EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM message WHERE chat_id='other@g.us'"), "0\n");
    EXPECT_EQ(ResolveChat(tx, E), "other@g.us");

    auto same = linkExportChat(tx, R, R);
    EXPECT_EQ(same.value_or(-1), 0);
    return {};
  });
}

TEST(RecheckExportLinks, LinksWhatNowPassesAndClosesWhatWasLinkedMeanwhile) {
  MessageArchive a;
  DB& db = a.db();
  const std::string R(kGroup), E = "export:family", E2 = "export:shop";
  MustWrite(db, [&](Tx& tx) -> Status {
    chat(tx, R, "group", "Family");
    chat(tx, E, "group", "Family");
    chat(tx, "shop@g.us", "group", "Shop");
    chat(tx, "shop2@g.us", "group", "Shop 2");
    chat(tx, E2, "group", "Shop");
    // The export lies outside what the real chat holds so far.
    live(tx, R, "far", "long before", kT - 86'400'000);
    for (int i = 0; i < 3; ++i) {
      exported(tx, E, std::to_string(i), "shared message number " + std::to_string(i), kT + i * 600'000LL);
    }
    auto got = AutoLinkExportChat(tx, R, "Family");
    EXPECT_EQ(got.value_or("?"), "");
    auto shop = AutoLinkExportChat(tx, "shop@g.us", "Shop");  // no overlap
    EXPECT_EQ(shop.value_or("?"), "");
    // The user joins the shop export to another chat.
    return LinkExportChat(tx, E2, "shop2@g.us");
  });
  auto none = RecheckExportLinks(db, base::Context());
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  {
    auto c = db.Read(base::Context());
    EXPECT_EQ(testutil::Rows(**c, "SELECT chat_id, key, status, json_extract(evidence,'$.why') FROM gap"),
              R + "|" + E + "|open|no_overlap\nshop@g.us|" + E2 + "|filled|no_overlap\n");
    EXPECT_EQ(testutil::Rows(**c, "SELECT * FROM chat_alias"), E2 + "|shop2@g.us\n");
  }

  // More of the family chat arrives live; a failing recheck changes nothing.
  MustWrite(db, [&](Tx& tx) -> Status {
    for (int i = 0; i < 3; ++i) {
      live(tx, R, "L" + std::to_string(i), "shared message number " + std::to_string(i), kT + i * 600'000LL + 500);
    }
    return tx.Conn().Exec(
        "CREATE TRIGGER fail_alias BEFORE INSERT ON chat_alias BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  auto failed = RecheckExportLinks(db, base::Context());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().Message().find("injected"), std::string::npos);
  MustWrite(db, [&](Tx& tx) -> Status {
    EXPECT_EQ(query(tx, "SELECT COUNT(*) FROM message WHERE chat_id='" + E + "'"), "3\n");
    EXPECT_EQ(query(tx, "SELECT status FROM gap WHERE key='" + E + "'"), "open\n");
    return tx.Conn().Exec("DROP TRIGGER fail_alias");
  });

  auto linked = RecheckExportLinks(db, base::Context());
  ASSERT_TRUE(linked) << linked.error().Message();
  EXPECT_EQ(*linked, std::vector<std::string>{E});
  auto c = db.Read(base::Context());
  EXPECT_EQ(testutil::Rows(**c, "SELECT key, status FROM gap"), E + "|filled\n" + E2 + "|filled\n");
  EXPECT_EQ(testutil::Rows(**c, "SELECT COUNT(*) FROM message WHERE chat_id='" + E + "'"), "0\n");
}

TEST(MergeExportIdentityByName, MergesOnlyANameOnlyHolderIntoARealPerson) {
  struct Case {
    const char* label;
    bool realTaker, realHolder, holder;
    std::string name;
    bool merged;
  } cases[] = {
      {"a name-only holder", true, false, true, "Rahim", true},
      {"the name is a real person's", true, true, true, "Rahim", false},
      {"the taker is known by name only", false, false, true, "Rahim", false},
      {"nobody holds the name", true, false, false, "Rahim", false},
      {"names are compared exactly", true, false, true, "rahim", false},
      {"an empty name", true, false, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MessageArchive a;
    MustWrite(a.db(), [&](Tx& tx) -> Status {
      const std::string taker =
          c.realTaker ? testutil::Person(tx, kAddrPN, kPerson) : testutil::Person(tx, kAddrExportName, "Karim");
      std::string holder;
      if (c.holder) {
        holder = testutil::Person(tx, kAddrExportName, "Rahim");
        if (c.realHolder) {
          if (auto s = AttachAddress(tx, holder, kAddrPN, "8801722222222@s.whatsapp.net", "md_live"); !s) return s;
        }
      }
      if (auto s = MergeExportIdentityByName(tx, taker, c.name); !s) return s;
      EXPECT_EQ(holder.empty() ? "" : canonical(tx, holder), c.merged ? taker : holder);
      return {};
    });
  }
}

}  // namespace
}  // namespace pel::store
