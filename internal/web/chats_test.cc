#include "internal/web/chats.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "internal/sqlite/steps.h"
#include "internal/store/keep.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"
#include "internal/store/roles.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kA = "120363000000000001@g.us";
const std::string kB = "120363000000000002@g.us";
const std::string kC = "120363000000000003@g.us";
const std::string kD = "120363000000000004@g.us";
const std::string kEmpty = "120363000000000005@g.us";
const std::string kBroadcast = "1700000000@broadcast";
const std::string kKarim = "8801711000001@s.whatsapp.net";

struct Chats : Browse {
  Table Base() {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}};
    fx.chats = {{kA, "Alpha"},     {kB, "Bravo", "group", "latest"}, {kC, "Charlie"},           {kD, "Delta"},
                {kEmpty, "Empty"}, {kBroadcast, "", "broadcast"},    {kKarim, "", "individual"}};
    fx.msgs = {Msg("a1", kA, "karim", 1000, "hello"),
               Msg("a2", kA, "me", 1500, "hi").Stub(),
               Msg("b1", kB, "rina", 9000, "newest of all"),
               Msg("c1", kC, "rina", 3000, "c"),
               Msg("d1", kD, "karim", 100, "d"),
               Msg("k1", kKarim, "karim", 2000, "direct")};
    return fx;
  }
};

TEST_F(Chats, ListOrder) {
  Make(Base());
  Sql("INSERT INTO chat_pin VALUES('" + kC + "', 20); INSERT INTO chat_pin VALUES('" + kD +
      "', 10);"
      "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES('export:alpha', 'group', 1, 'export_txt');"
      "INSERT INTO chat_alias(alias, chat_id) VALUES('export:alpha', '" +
      kA + "');");
  base::Json list = Get("/api/chats");
  std::vector<std::string> ids;
  for (const auto& c : list) ids.push_back(c["id"]);
  // Pins by pin time; then chats kept in full, newest activity first (the
  // empty chat by when it was first seen, which is now); the chat kept
  // "latest" last although it is the newest; no alias, no empty broadcast.
  EXPECT_EQ(ids, (std::vector<std::string>{kD, kC, kEmpty, kKarim, kA, kB}));

  std::map<std::string, base::Json> by;
  for (const auto& c : list) by[c["id"].get<std::string>()] = c;
  EXPECT_EQ(by[kD]["pinned"], true);
  EXPECT_FALSE(by[kA].contains("pinned"));
  EXPECT_EQ(by[kA]["count"], 1);  // the stub doesn't count
  EXPECT_EQ(by[kA]["last"]["id"], b.msg["a1"]);
  EXPECT_FALSE(by[kA]["last"].contains("chatName"));
  EXPECT_EQ(by[kA]["keep"], "full");
  EXPECT_FALSE(by[kB].contains("last"));  // kept "latest": never a last message
  EXPECT_EQ(by[kB]["keep"], "latest");
  EXPECT_EQ(by[kEmpty]["count"], 0);
  EXPECT_EQ(by[kEmpty]["from"], 0);
  EXPECT_FALSE(by[kEmpty].contains("last"));
  EXPECT_EQ(by[kKarim]["name"], "Karim");
  EXPECT_EQ(by[kKarim]["group"], false);

  // A broadcast list with a message is listed.
  Table more;
  more.msgs = {Msg("bc", kBroadcast, "me", 50, "to all")};
  Make(more);
  list = Get("/api/chats");
  EXPECT_EQ(list.size(), 7u);
}

// With a limit, the newest chats are taken first; pins and keep modes then
// place them, so a pinned chat older than all of them is left out.
TEST_F(Chats, ALimitTakesTheNewestBeforePinsPlaceThem) {
  Make(Base());
  struct row {
    std::string pins;
    std::vector<std::string> ids;
  };
  const std::vector<row> rows = {
      {"", {kEmpty, kC, kB}},
      {"INSERT INTO chat_pin VALUES('" + kD + "', 10);", {kEmpty, kC, kB}},
      {"INSERT INTO chat_pin VALUES('" + kC + "', 20);", {kC, kEmpty, kB}},
      {"INSERT INTO chat_pin VALUES('" + kB + "', 5);", {kB, kC, kEmpty}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pins);
    if (!r.pins.empty()) Sql(r.pins);
    reader rd(f.srv.DB, base::Context());
    people pp(rd);
    auto list = chatList(rd, pp, 3);
    ASSERT_TRUE(list) << list.error().Message();
    std::vector<std::string> ids;
    for (const auto& c : *list) ids.push_back(c.ID);
    EXPECT_EQ(ids, r.ids);
  }
}

// The newest message of each chat kept in full: of two at the same moment the
// one saved later, never a stub or a copy merged into another message.
TEST_F(Chats, LastMessageOfEachChat) {
  Table fx = Base();
  fx.msgs.push_back(Msg("a3", kA, "rina", 1000, "same moment, saved later"));
  fx.msgs.push_back(Msg("c2", kC, "karim", 3500, "a copy of c1"));
  Make(fx);
  Sql("UPDATE message SET merged_into=" + std::to_string(b.msg["c1"]) +
      " WHERE message_id=" + std::to_string(b.msg["c2"]) + ";");
  std::map<std::string, base::Json> by;
  for (const auto& c : Get("/api/chats")) by[c["id"].get<std::string>()] = c;
  EXPECT_EQ(by[kA]["last"]["id"], b.msg["a3"]);
  EXPECT_EQ(by[kA]["last"]["who"]["name"], "Rina");
  EXPECT_EQ(by[kC]["last"]["id"], b.msg["c1"]);
  EXPECT_EQ(by[kKarim]["last"]["id"], b.msg["k1"]);
  EXPECT_EQ(by[kD]["last"]["text"], "d");
  EXPECT_FALSE(by[kB].contains("last"));
}

TEST_F(Chats, ActionsShowAtOnce) {
  Make(Base());
  base::Json before = Get("/api/chats");
  ASSERT_EQ(before[0]["id"], kEmpty);
  EXPECT_EQ(f.Do(Own("POST", "/api/chat/pin", R"({"id":")" + kB + R"(","on":true})")).status, 200);
  EXPECT_EQ(Get("/api/chats")[0]["id"], kB);
  EXPECT_EQ(f.Do(Own("POST", "/api/chat/role", R"({"id":")" + kB + R"(","role":"tests"})")).status, 200);
  EXPECT_EQ(Get("/api/chats")[0]["role"], "tests");
  EXPECT_EQ(f.Do(Own("POST", "/api/chat/keep", R"({"id":")" + kB + R"(","mode":"full"})")).status, 200);
  base::Json after = Get("/api/chats");
  EXPECT_EQ(after[0]["keep"], "full");
  EXPECT_EQ(after[0]["last"]["id"], b.msg["b1"]);
}

TEST_F(Chats, ChatPage) {
  Table fx = Base();
  fx.msgs.push_back(Msg("a3", kA, "me", 4000, "1234567AB1234"));
  fx.msgs.push_back(Msg("a4", kA, "rina", 5000, "1234567AB1234 and 7654321CD4321"));
  fx.msgs.push_back(Msg("a5", kA, "karim", 6000, "from the export").Source("export_txt"));
  Make(fx);
  // The owner's messages are one member row whatever identities the owner used.
  Sql("INSERT INTO identity(identity_id, kind, created_at) VALUES('00000000000000000000000000000001', 'self', 1);"
      "UPDATE message SET sender_identity_id='00000000000000000000000000000001' WHERE message_id=" +
      std::to_string(b.msg["a3"]) + ";");
  Sql("INSERT INTO chat_keep_held(chat_id, source, ref, messages, noted_at) VALUES('" + kA +
      "', 'history', '1', 4, 1), ('" + kA + "', 'history', '2', 3, 1), ('" + kA + "', 'backup', 'x', 2, 1);");
  base::Json j = Get("/api/chat?id=" + kA);
  EXPECT_EQ(j["name"], "Alpha");
  EXPECT_EQ(j["group"], true);
  EXPECT_EQ(j["export"], false);
  EXPECT_EQ(j["count"], 4);
  EXPECT_EQ(j["from"], 1000);
  EXPECT_EQ(j["to"], 6000);
  EXPECT_EQ(j["kinds"]["text"], 4);
  EXPECT_EQ(j["codes"], 2);
  EXPECT_EQ(j["keep"], "full");
  EXPECT_EQ(j["held"], base::Json::parse(R"({"backup":2,"history":7})"));
  EXPECT_EQ(j["linked"], false);
  EXPECT_FALSE(j.contains("history"));
  EXPECT_EQ(j["latestDays"], 7);
  EXPECT_EQ(j["role"], "");
  EXPECT_EQ(j["holdDays"], 30);
  EXPECT_EQ(j["sources"], base::Json::parse(R"(["live","export"])"));
  int mine = 0;
  for (const auto& m : j["members"]) {
    if (m["id"] == "me") {
      ++mine;
      EXPECT_EQ(m["name"], "You");
      EXPECT_EQ(m["color"], -1);
      EXPECT_EQ(m["n"], 1);
    }
  }
  EXPECT_EQ(mine, 1);
  EXPECT_EQ(j["members"].size(), 3u);
  EXPECT_EQ(j["members"][0]["name"], "Karim");  // most messages first
  EXPECT_EQ(j["members"][0]["n"], 2);

  auto live = std::make_shared<testutil::FakeLive>();
  f.srv.LiveLink = live;
  j = Get("/api/chat?id=" + kA);
  EXPECT_EQ(j["linked"], true);
  EXPECT_EQ(j["history"], base::Json::parse(R"({"state":"asking","mode":"night","got":3,"requests":1})"));
  EXPECT_FALSE(Get("/api/chat?id=" + kB).contains("history"));  // kept "latest"
}

// Seven of the eight pooled connections are held elsewhere: the list and the
// page read everything, roles and holds included, through their one
// connection instead of waiting for a second.
TEST_F(Chats, OneConnectionPerRequest) {
  Make(Base());
  Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('" + kA +
      "', 'complaints', 1, 'you');"
      "INSERT INTO meta(key, value) VALUES('hold_days', '60');");
  // This thread holds seven and asks for the chat list and the chat: the
  // request gets the last connection, and must ask for no other.
  sqlite::NestedLeasesForTests fill;
  std::vector<sqlite::Pool::Lease> busy;
  for (int i = 0; i < 7; ++i) {
    auto l = f.srv.DB->Read(base::Context());
    ASSERT_TRUE(l);
    busy.push_back(std::move(*l));
  }
  base::Json list = Get("/api/chats");
  std::string role;
  for (const auto& c : list)
    if (c["id"] == kA) role = c.value("role", "");
  EXPECT_EQ(role, "complaints");
  base::Json page = Get("/api/chat?id=" + kA);
  EXPECT_EQ(page["role"], "complaints");
  EXPECT_EQ(page["holdDays"], 60);
}

// A message saved while the chat page is being read (here: the moment its
// members are asked for) shows nowhere on that page, so that its count and
// its members agree; the next request shows it everywhere.
TEST_F(Chats, OnePageOneMoment) {
  Make(Base());
  const std::string late =
      "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, "
      "ts_archived, source, raw_id) SELECT chat_id, 'late', 0, sender_identity_id, 'text', "
      "ts_sent + 1, ts_archived, source, raw_id FROM message WHERE message_id=" +
      std::to_string(b.msg["a1"]);
  std::atomic<bool> saved{false};
  base::Status write;
  sqlite::ObservePrepare([&](std::string_view sql) {
    // Statements run by script are not observed, so the write never comes
    // back here.
    if (sql.find("GROUP BY m.from_me") == std::string_view::npos || saved.exchange(true)) return;
    write = f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(late); });
  });
  base::Json page = Get("/api/chat?id=" + kA);
  sqlite::ObservePrepare(nullptr);
  ASSERT_TRUE(saved);
  ASSERT_TRUE(write) << write.error().Message();
  auto members = [](const base::Json& j) {
    int64_t n = 0;
    for (const auto& m : j["members"]) n += m["n"].get<int64_t>();
    return n;
  };
  EXPECT_EQ(page["count"], 1);
  EXPECT_EQ(members(page), 1);
  base::Json after = Get("/api/chat?id=" + kA);
  EXPECT_EQ(after["count"], 2);
  EXPECT_EQ(members(after), 2);
}

TEST_F(Chats, AliasAndUnknown) {
  Make(Base());
  Sql("INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES('export:alpha', 'group', 1, 'export_txt');"
      "INSERT INTO chat_alias(alias, chat_id) VALUES('export:alpha', '" +
      kA + "');");
  base::Json j = Get("/api/chat?id=export:alpha");
  EXPECT_EQ(j, base::Json::parse(R"({"id":")" + kA + R"(","movedFrom":"export:alpha"})"));
  for (std::string id : {"", "nobody@g.us", "x' OR '1'='1"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(Get("/api/chat?id=" + QueryEscape(id), 404)["error"], "There's no such chat in the archive.");
  }
}

// The list a server answers after it kept its rows from list to list equals,
// byte for byte, the list of a server that never made one: after seeded
// sequences of every change that shows in the list, new newest messages,
// edits, revokes, stubs and deletes, files fetched, renamed chats, names,
// sightings, phones and merges of people, keep modes, pins, roles and held
// messages.
TEST_F(Chats, KeptRowsAnswerAsAFreshList) {
  Table fx = Base();
  fx.objects = {{"p", "photo", "image/jpeg"}};
  store::Media photo;
  photo.MediaType = "image";
  photo.Mime = "image/jpeg";
  fx.msgs.push_back(Msg("a3", kA, "rina", 1800).Kind("image").Media(photo).File("p"));
  Make(fx);
  const std::vector<std::string> chats = {kA, kB, kC, kD, kEmpty, kKarim};
  auto fresh = [&] { return FreshDo("/api/chats").body; };
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int stanza = 0;
    for (int step = 0; step < 40; ++step) {
      const std::string chat = chats[pick(chats.size())];
      const int what = static_cast<int>(pick(15));
      SCOPED_TRACE("step " + std::to_string(step) + ", change " + std::to_string(what) + " in " + chat);
      ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
        auto& c = tx.Conn();
        const std::string newest = "(SELECT message_id FROM message WHERE chat_id='" + chat +
                                   "' ORDER BY ts_sent DESC, message_id DESC LIMIT 1)";
        switch (what) {
          case 0: {  // a new newest message, from the owner or someone
            auto raw = store::AppendRaw(tx, "md_live", "message", "kept rows " + std::to_string(++stanza));
            if (!raw) return std::unexpected(raw.error());
            store::Message m;
            m.ChatID = chat;
            m.StanzaID = "KEPT" + std::to_string(seed) + "-" + std::to_string(stanza);
            m.FromMe = pick(2) == 0;
            if (!m.FromMe) m.SenderAddr = kKarim;
            m.Kind = "text";
            m.TsSent = 20'000 + step * 100;
            m.Body = "news " + std::to_string(stanza);
            m.Source = "md_live";
            m.RawID = *raw;
            auto up = store::UpsertMessage(tx, m);
            if (!up) return std::unexpected(up.error());
            return {};
          }
          case 1:
            return c.ExecScript("UPDATE message SET body='edited " + std::to_string(step) +
                                "', edit_count=edit_count+1 WHERE message_id=" + newest +
                                "; UPDATE message_text SET body='edited " + std::to_string(step) +
                                "' WHERE message_id=" + newest);
          case 2:
            return c.ExecScript(
                "UPDATE message SET revoked_at=CASE WHEN revoked_at IS NULL THEN 5 END WHERE message_id=" + newest);
          case 3:
            return c.ExecScript("UPDATE message SET is_stub=1-is_stub WHERE message_id=" + newest);
          case 4:
            return c.ExecScript(
                "UPDATE message_media SET fetch_status=CASE fetch_status WHEN 'stored' THEN 'expired' "
                "ELSE 'stored' END");
          case 5:
            return c.ExecScript("UPDATE chat SET name='Renamed " + std::to_string(step) + "' WHERE chat_id='" + chat +
                                "'");
          case 6:
            return store::AddName(tx, b.person[pick(2) ? "karim" : "rina"], pick(2) ? "contact_name" : "push_name",
                                  "Name " + std::to_string(step), "", 100 + step);
          case 7:
            return c.ExecScript(pick(2) ? "UPDATE identity SET merged_into='" + b.person["rina"] +
                                              "' WHERE identity_id='" + b.person["karim"] + "'"
                                        : "UPDATE identity SET merged_into=NULL WHERE identity_id='" +
                                              b.person["karim"] + "'");
          case 8:
            return store::SetChatKeep(tx, chat, pick(2) ? store::kKeepFull : store::kKeepLatest, "you");
          case 9:
            return c.ExecScript(pick(2) ? "INSERT OR REPLACE INTO chat_pin VALUES('" + chat + "', " +
                                              std::to_string(step) + ")"
                                        : "DELETE FROM chat_pin WHERE chat_id='" + chat + "'");
          case 10:
            return store::SetChatRole(tx, chat, pick(2) ? "tests" : "", "you");
          case 11:
            return c.ExecScript("INSERT OR REPLACE INTO chat_keep_held VALUES('" + chat + "', 'md_history', 'r" +
                                std::to_string(pick(3)) + "', " + std::to_string(step) + ", 1)");
          case 12:  // one of two names seen again, after every other sighting: it wins
            return store::AddName(tx, b.person["karim"], "push_name", step % 2 ? "Kay" : "Kay B", "",
                                  9'000'000'000'000 + step);
          case 13:  // a phone number comes or goes
            return c.ExecScript(pick(2) ? "INSERT INTO identity_address VALUES('" + b.person["karim"] +
                                              "', 'pn', '10000000" + std::to_string(step) + "@s.whatsapp.net', " +
                                              std::to_string(step) + ", NULL, 'md_live')"
                                        : "DELETE FROM identity_address WHERE address LIKE '10000000%'");
          default:  // the newest message merged into an older copy
            return c.ExecScript("UPDATE message SET merged_into=(SELECT MIN(message_id) FROM message WHERE chat_id='" +
                                chat + "') WHERE message_id=" + newest +
                                " AND message_id<>(SELECT MIN(message_id) FROM "
                                "message WHERE chat_id='" +
                                chat + "')");
        }
      }));
      Response w = f.Do(Own("GET", "/api/chats"));
      ASSERT_EQ(w.status, 200) << w.body;
      ASSERT_EQ(w.body, fresh());
    }
  }
}

// After a write to one chat the list reads that chat's row and its newest
// message again, never every chat's: its work stays the same however many
// chats the archive holds.
TEST_F(Chats, AWriteToOneChatRereadsOnlyThatChat) {
  Make(Base());
  int next = 0;
  auto addChats = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      const std::string chat = fmt::format("120363100000{:06}@g.us", next);
      AddMsg(*f.srv.DB, {.chat = chat, .ts = 500 + next, .sender = b.person["rina"], .body = "one"});
      Sql("INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('" + chat + "', 'full', 1, 'you')");
    }
  };
  int64_t ts = 50'000;
  auto stepsAfterAWrite = [&] {
    Get("/api/chats");  // kept as the archive stands
    AddMsg(*f.srv.DB, {.chat = kA, .ts = ++ts, .sender = b.person["karim"], .body = "news"});
    sqlite::CountSteps(true);
    Response w = f.Do(Own("GET", "/api/chats"));
    const int64_t n = sqlite::CountedSteps();
    sqlite::CountSteps(false);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, FreshDo("/api/chats").body);
    return n;
  };
  addChats(20);
  const int64_t few = stepsAfterAWrite();
  addChats(180);
  const int64_t many = stepsAfterAWrite();
  // Reading a chat's row costs dozens of steps: 180 more chats read would
  // cost thousands.
  EXPECT_LT(many - few, 180) << few << " then " << many;
}

}  // namespace
}  // namespace pel::web
