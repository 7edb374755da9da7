#include <gtest/gtest.h>

#include <algorithm>

#include "internal/store/keep.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kG = "120363000000000001@g.us";
const std::string kKarim = "8801711000001@s.whatsapp.net";

struct People : Browse {
  Response Track(const std::string& body) { return f.Do(Own("POST", "/api/person/track", body)); }
};

TEST_F(People, List) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"},
               {"karim2", "8801711000009", "Karim (new)"},
               {"rina", "8801711000002", "Rina"}};
  fx.chats = {{kG, "Team"}, {kKarim, "", "individual"}};
  fx.msgs = {Msg("k1", kG, "karim", 1000, "a").Kind("image"),
             Msg("k2", kKarim, "karim", 2000, "b"),
             Msg("k3", kG, "karim2", 3000, "c"),
             Msg("r1", kG, "rina", 4000, "d"),
             Msg("m1", kG, "me", 500, "e"),
             Msg("m2", kKarim, "me", 5000, "f"),
             Msg("u1", kG, "", 600, "g"),
             Msg("s1", kG, "rina", 9000).Stub()};
  Make(fx);
  // The second number's identity merged into the first: one person.
  Sql("UPDATE identity SET merged_into='" + b.person["karim"] + "' WHERE identity_id='" + b.person["karim2"] + "';");
  base::Json list = Get("/api/people");
  ASSERT_EQ(list.size(), 4u) << list.dump();
  std::vector<std::string> names;
  for (const auto& p : list) names.push_back(p["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"You", "Rina", "Karim", "Unknown"}));  // the latest writer first
  EXPECT_EQ(list[0]["id"], "me");
  EXPECT_EQ(list[0]["color"], -1);
  EXPECT_EQ(list[0]["n"], 2);
  EXPECT_EQ(list[0]["chats"], 2);
  EXPECT_EQ(list[1]["n"], 1);  // the stub doesn't count
  EXPECT_EQ(list[2]["id"], b.person["karim"]);
  EXPECT_EQ(list[2]["n"], 3);
  EXPECT_EQ(list[2]["chats"], 2);
  EXPECT_EQ(list[2]["media"], 1);
  EXPECT_EQ(list[2]["first"], 1000);
  EXPECT_EQ(list[2]["last"], 3000);
  EXPECT_EQ(list[3]["id"], "");
}

// The people list and a chat's members, sources and codes, read from the kept
// totals, say exactly what counting the messages says, groups and order
// included: owner, identities merged or not, senders known only by address or
// not at all, stubs, merged copies, ties in the order, and after each change.
TEST_F(People, KeptAnswersEqualCountedOnes) {
  const std::string kH = "120363000000000002@g.us";
  const std::string kAddr = "8801711000077@s.whatsapp.net";
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"},
               {"karim2", "8801711000009", "Karim (new)"},
               {"rina", "8801711000002", "Rina"},
               {"sumi", "8801711000003", "Sumi"}};
  fx.chats = {{kG, "Team"}, {kH, "Other"}, {kKarim, "", "individual"}};
  fx.msgs = {Msg("m1", kG, "me", 500, "hello").Source("md_history"),
             Msg("u1", kG, "", 600).SenderAddr(kAddr),
             Msg("u2", kG, "", 700, "nobody"),
             Msg("k1", kG, "karim", 1000, "fridge 1234567AB1234").Kind("image"),
             Msg("k2", kKarim, "karim", 2000, "b"),
             Msg("k3", kG, "karim2", 3000, "SR 4711 1234567AB1234"),
             Msg("r1", kG, "rina", 4000, "d").Source("export_txt"),
             Msg("s1", kG, "sumi", 4000, "e"),
             Msg("s2", kH, "sumi", 3500, "f").Kind("video"),
             Msg("u3", kH, "", 800).SenderAddr(kAddr),
             Msg("x1", kG, "rina", 9000).Stub(),
             Msg("m2", kKarim, "me", 5000, "g")};
  Make(fx);

  // The former statements, over the messages.
  auto counted = [&](const std::string& sql, const std::string& arg, int cols) {
    base::Json rows = base::Json::array();
    auto c = f.srv.DB->Read(base::Context());
    EXPECT_TRUE(c);
    if (!c) return rows;
    auto s = (*c)->Each(
        sql,
        [&](const sqlite::Stmt& st) {
          base::Json row = base::Json::array({st.Int(0) == 1 ? std::string("me") : st.Text(1)});
          for (int i = 3; i < 3 + cols; ++i) row.push_back(st.Int(i));
          rows.push_back(std::move(row));
        },
        arg);
    EXPECT_TRUE(s);
    return rows;
  };
  auto check = [&](const std::string& label) {
    SCOPED_TRACE(label);
    base::Json people = base::Json::array();
    for (const auto& p : Get("/api/people"))
      people.push_back({p["id"], p["n"], p["chats"], p["media"], p["first"], p["last"]});
    EXPECT_EQ(people,
              counted("SELECT m.from_me, COALESCE(m.sender_canonical_id,''), MAX(COALESCE(m.sender_addr,'')), "
                      "COUNT(*), COUNT(DISTINCT m.chat_id), SUM(m.kind IN ('image','video','gif','sticker',"
                      "'document','ptt','audio')), MIN(m.ts_sent), MAX(m.ts_sent) FROM v_message m WHERE m.is_stub=0 "
                      "AND ?<>'' GROUP BY m.from_me, CASE WHEN m.from_me=1 THEN '' ELSE COALESCE("
                      "m.sender_canonical_id, m.sender_addr) END ORDER BY MAX(m.ts_sent) DESC",
                      "all", 5));
    for (const auto& chat : {kG, kH, kKarim}) {
      SCOPED_TRACE(chat);
      base::Json j = Get("/api/chat?id=" + chat);
      base::Json members = base::Json::array();
      for (const auto& m : j["members"]) members.push_back({m["id"], m["n"], m["last"]});
      EXPECT_EQ(members,
                counted("SELECT m.from_me, COALESCE(m.sender_canonical_id,''), MAX(COALESCE(m.sender_addr,'')), "
                        "COUNT(*), MAX(m.ts_sent) FROM v_message m WHERE m.chat_id=? AND m.is_stub=0 GROUP BY "
                        "m.from_me, CASE WHEN m.from_me=1 THEN '' ELSE COALESCE(m.sender_canonical_id, "
                        "m.sender_addr) END ORDER BY COUNT(*) DESC",
                        chat, 2));
      std::vector<std::string> sources;
      auto c = f.srv.DB->Read(base::Context());
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->Each(
          "SELECT DISTINCT s.source FROM message_source s JOIN message x ON x.message_id=s.message_id "
          "WHERE x.chat_id=?",
          [&](const sqlite::Stmt& st) {
            std::string word(sourceWord(st.TextView(0)));
            if (!word.empty() && std::find(sources.begin(), sources.end(), word) == sources.end())
              sources.push_back(word);
          },
          chat));
      EXPECT_EQ(j["sources"], base::Json(sources));
      EXPECT_EQ(j["codes"], *(*c)->QueryInt("SELECT COUNT(DISTINCT e.value) FROM message_entity e JOIN v_message m "
                                            "ON m.message_id=e.message_id WHERE m.chat_id=?",
                                            chat));
    }
  };
  check("as made");
  Sql("UPDATE identity SET merged_into='" + b.person["karim"] + "' WHERE identity_id='" + b.person["karim2"] + "';");
  check("identities merged");
  Sql("UPDATE message SET merged_into=" + std::to_string(b.msg["k3"]) +
      " WHERE message_id=" + std::to_string(b.msg["k1"]) + ";");
  check("a copy merged");
  Sql("UPDATE message SET is_stub=1 WHERE message_id=" + std::to_string(b.msg["s1"]) + ";" +
      "UPDATE message SET chat_id='" + kG + "', ts_sent=100 WHERE message_id=" + std::to_string(b.msg["u3"]) + ";");
  check("a stub and a move");
}

TEST_F(People, PersonPage) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim", "contact_name"}, {"rina", "8801711000002", "Rina"}};
  fx.chats = {{kG, "Team"}, {kKarim, "", "individual"}};
  fx.msgs = {Msg("k1", kG, "karim", 1000, "a"), Msg("k2", kKarim, "karim", 2000, "b"),
             Msg("k3", kKarim, "karim", 3000, "c")};
  Make(fx);
  const std::string id = b.person["karim"];
  Sql("INSERT INTO identity_name(identity_id, name_type, name, chat_id, first_seen, last_seen) VALUES "
      "('" +
      id +
      "', 'push_name', 'Karim', '', 1, 5),"
      "('" +
      id +
      "', 'export_name', 'K. Hasan', '', 1, 1),"
      "('" +
      id + "', 'group_member_name', 'Karim bhai', '', 1, 9);");
  base::Json j = Get("/api/person?id=" + id);
  EXPECT_EQ(j["person"]["name"], "Karim");
  EXPECT_EQ(j["count"], 3);
  EXPECT_EQ(j["first"], 1000);
  EXPECT_EQ(j["last"], 3000);
  EXPECT_EQ(j["kinds"]["text"], 3);
  EXPECT_EQ(j["activity"].size(), 1u);
  std::set<std::string> names;
  for (const auto& n : j["names"]) names.insert(n["name"].get<std::string>() + "/" + n["how"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Karim/contact", "Karim/own", "K. Hasan/export"}));
  EXPECT_EQ(j["phones"], base::Json::parse(R"(["+880 1711-000001"])"));
  ASSERT_EQ(j["chats"].size(), 2u);
  EXPECT_EQ(j["chats"][0]["id"], kKarim);  // most messages first
  EXPECT_EQ(j["chats"][0]["n"], 2);
  EXPECT_EQ(j["chats"][0]["group"], false);
  EXPECT_EQ(j["direct"], base::Json::parse(R"({"chat":")" + kKarim + R"(","tracked":true,"known":true})"));
  EXPECT_FALSE(j.contains("codesTotal"));

  base::Json me = Get("/api/person?id=me");
  EXPECT_EQ(me["person"]["id"], "me");
  EXPECT_EQ(me["count"], 0);
  EXPECT_EQ(me["first"], 0);
  EXPECT_EQ(me["names"], base::Json::array());
  EXPECT_EQ(me["phones"], base::Json::array());
  EXPECT_FALSE(me.contains("direct"));

  for (const std::string& bad : std::vector<std::string>{"", "0123", b.person["rina"], "x' OR 1=1 --"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get("/api/person?id=" + QueryEscape(bad), 404)["error"],
              "Nobody by that ID has messages in the archive.");
  }
}

TEST_F(People, CodesAreCutAtTwelve) {
  for (int n : {11, 12, 13}) {
    SCOPED_TRACE(n);
    testutil::Fixture fresh;
    Built bb;
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}};
    fx.chats = {{kG, "Team"}};
    for (int i = 0; i < n; ++i) {
      std::string code = std::to_string(1000000 + i) + "AB1234";
      // The first value is written twice, so it leads.
      fx.msgs.push_back(Msg("c" + std::to_string(i), kG, "karim", 1000 + i, code));
      if (i == 0) fx.msgs.push_back(Msg("again", kG, "karim", 999, code));
    }
    ASSERT_TRUE(testutil::Build(*fresh.srv.DB, fx, bb));
    Response w = fresh.Do(Own("GET", "/api/person?id=" + bb.person["karim"]));
    base::Json j = Decode(w);
    EXPECT_EQ(j["codes"].size(), std::min(n, 12));
    EXPECT_EQ(j["codes"][0], base::Json::parse(R"({"value":"1000000AB1234","kind":"barcode","n":2})"));
    if (n >= 12) {
      EXPECT_EQ(j["codesTotal"], n);
    } else {
      EXPECT_FALSE(j.contains("codesTotal"));
    }
  }
}

TEST_F(People, Track) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}, {"exp", "", "Export Only"}};
  fx.chats = {{kG, "Team"}};
  fx.msgs = {Msg("k1", kG, "karim", 1000, "a"), Msg("e1", kG, "exp", 2000, "b").Source("export_txt")};
  Make(fx);
  struct row {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<row> rows = {
      {"{bad", 400, "Nothing to change."},
      {R"({})", 400, "Nothing to change."},
      {R"({"id":"me"})", 400, "Nothing to change."},
      {R"({"id":")" + b.person["exp"] + R"("})", 400,
       "Pellistan doesn't know this person's WhatsApp number yet, so it can't find their chat. It does once they "
       "write in a chat that's linked, or from your iPhone backup."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.body);
    Response w = Track(r.body);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(Decode(w)["error"], r.error);
  }
  // Before the one-to-one chat exists.
  Response w = Track(R"({"id":")" + b.person["karim"] + R"("})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Decode(w), base::Json::parse(R"({"tracked":true,"known":true})"));
  EXPECT_EQ(store::ChatKeep(*f.srv.DB, kKarim), "full");
  // The first message of that chat is kept in full; the person page says so.
  Table later;
  later.chats = {{kKarim, "", "individual", "latest"}};  // the fixture sets no keep row
  later.msgs = {Msg("k2", kKarim, "karim", 3000, "hello")};
  Make(later);
  base::Json j = Get("/api/person?id=" + b.person["karim"]);
  EXPECT_EQ(j["direct"], base::Json::parse(R"({"chat":")" + kKarim + R"(","tracked":true,"known":true})"));
  base::Json chats = Get("/api/chats");
  bool listed = false;
  for (const auto& c : chats)
    if (c["id"] == kKarim) listed = c["keep"] == "full" && c["last"]["id"] == b.msg["k2"];
  EXPECT_TRUE(listed) << chats.dump();
}

}  // namespace
}  // namespace pel::web
