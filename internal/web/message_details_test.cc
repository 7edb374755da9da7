#include <gtest/gtest.h>

#include <atomic>

#include "internal/web/pages.h"
#include "internal/web/testutil/api.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web {
namespace {

using base::Json;
using testutil::Msg;

const std::string kChat = "120363000000000001@g.us";

Json Get(testutil::Fixture& f, const std::string& target, int wantStatus = 200) {
  return testutil::GetJSON(f, target, wantStatus);
}

class Details : public ::testing::Test {
 protected:
  testutil::Table Base() {
    testutil::Table t;
    t.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}};
    t.chats = {{kChat, "Team"}};
    return t;
  }
  void Build(const testutil::Table& t) { ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_)); }
  Json Message(const std::string& key) { return Get(f_, "/api/message?id=" + std::to_string(b_.msg.at(key))); }
  // The id of the copy merged into the message of key.
  int64_t MergedInto(const std::string& key) {
    auto c = f_.srv.DB->Read(base::Context());
    auto r = (*c)->QueryInt("SELECT message_id FROM message WHERE merged_into=?", b_.msg.at(key));
    EXPECT_TRUE(r) << "no copy was merged into " << key;
    return r ? *r : 0;
  }

  std::atomic<int64_t> now_ = 1'000'000;
  base::ScopedClock clock_{[this] { return now_.load(); }};
  testutil::Fixture f_;
  testutil::Built b_;
};

TEST_F(Details, UnknownIdsAnd404) {
  for (std::string id : {"999999", "0", "x", ""}) {
    SCOPED_TRACE(id);
    Json j = Get(f_, "/api/message?id=" + id, 404);
    EXPECT_EQ(j["error"], "That message isn't in the archive.");
  }
}

TEST_F(Details, NoVersionsAndOneOriginPerKind) {
  testutil::Table t = Base();
  t.msgs = {Msg("a", kChat, "me", 60000, "the fridge is fixed")};
  Build(t);
  now_ = 2'000'000;
  Build({.msgs = {Msg("x", kChat, "me", 60000, "the fridge is fixed").Source("export_txt").Precision("min")}});
  Json j = Message("a");
  EXPECT_EQ(j["versions"], Json::array());
  EXPECT_EQ(j["conflicts"], Json::array());
  // The merge records the export's delivery on both rows; it is one copy.
  EXPECT_EQ(j["origins"],
            Json::parse(R"([{"source":"live","at":1000000,"n":1},{"source":"export","at":2000000,"n":1}])"));
  // Asked by the export copy's id, the shown copy answers.
  Json byCopy = Get(f_, "/api/message?id=" + std::to_string(MergedInto("a")));
  EXPECT_EQ(byCopy["message"]["id"], b_.msg["a"]);
}

TEST_F(Details, AnExportCopySayingSomethingElseShowsItsText) {
  testutil::Table t = Base();
  t.msgs = {Msg("a", kChat, "me", 60000, "photo of the unit")};
  Build(t);
  now_ = 2'000'000;
  Build({.msgs = {Msg("x", kChat, "me", 600000, "photo of the unit   (sent again)").Source("export_txt")}});
  // Paired by hand: the archive pairs only copies whose texts agree.
  ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", b_.msg["a"], b_.msg["x"]);
  }));
  Json j = Message("a");
  ASSERT_EQ(j["origins"].size(), 2u) << j["origins"].dump();
  EXPECT_EQ(j["origins"][1]["source"], "export");
  EXPECT_EQ(j["origins"][1]["text"], "photo of the unit (sent again)");
}

TEST_F(Details, TwoHistoryDeliveriesCountTwiceAtTheEarlierTime) {
  testutil::Table t = Base();
  t.msgs = {Msg("a", kChat, "karim", 5000, "hello").Source("md_history").Stanza("ABC")};
  now_ = 2'000'000;
  Build(t);
  now_ = 3'000'000;
  t.people.clear();
  t.chats.clear();
  t.msgs[0].key = "a2";
  Build(t);
  ASSERT_EQ(b_.msg["a"], b_.msg["a2"]);
  Json j = Message("a");
  EXPECT_EQ(j["origins"], Json::parse(R"([{"source":"history","at":2000000,"n":2}])"));
}

TEST_F(Details, VersionsAndConflicts) {
  testutil::Table t = Base();
  t.msgs = {Msg("a", kChat, "karim", 5000, "first")};
  t.edits = {{"a", "karim", 6000, "second"}, {"a", "rina", 7000, "not yours"}};
  Build(t);
  int64_t id = b_.msg["a"];
  ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    for (auto [field, incoming] : std::initializer_list<std::pair<std::string, std::string>>{
             {"caption", std::string(200, 'c')}, {"media_sha256", "x"}, {"kind", "image"}}) {
      if (auto s = tx.Conn().Exec("INSERT INTO ingest_conflict(message_id, field, existing_value, incoming_value, "
                                  "detected_at) VALUES(?, ?, 'old', ?, ?)",
                                  id, field, incoming, now_ + 1);
          !s)
        return s;
    }
    return {};
  }));
  Json j = Message("a");
  EXPECT_EQ(j["message"]["text"], "second");
  EXPECT_EQ(j["versions"], Json::parse(R"([{"n":0,"at":5000,"text":"first"},{"n":1,"at":6000,"text":"second"}])"));
  ASSERT_EQ(j["conflicts"].size(), 4u) << j["conflicts"].dump();
  EXPECT_EQ(j["conflicts"][0],
            "Someone other than the author (Rina) tried to change this message to “not yours”. It was ignored.");
  EXPECT_EQ(j["conflicts"][1], "Another copy of this message said “" + std::string(160, 'c') + "…”.");
  EXPECT_EQ(j["conflicts"][3], "Another copy differed (kind).");
}

TEST_F(Details, ConflictWording) {
  Build(Base());
  reader rd(f_.srv.DB, base::Context());
  people pp(rd);
  struct {
    const char* field;
    std::string incoming;
    std::string want;
  } cases[] = {
      {"body", "a\n\n b", "Another copy of this message said “a b”."},
      {"caption", std::string(160, 'x'), "Another copy of this message said “" + std::string(160, 'x') + "”."},
      {"media_sha256", "",
       "Two different files turned up for this message. The one WhatsApp vouched for is shown; the other is kept "
       "too."},
      {"edit_by_other", b_.person["karim"] + ": new  text: more",
       "Someone other than the author (Karim) tried to change this message to “new text: more”. It was ignored."},
      {"edit_by_other", b_.person["karim"],
       "Someone other than the author (Karim) tried to change this message to “”. It was ignored."},
      {"edit_by_other", std::string(": x"),
       "Someone other than the author (Unknown) tried to change this message to “x”. It was ignored."},
      {"ts_sent", "5", "Another copy differed (ts_sent)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field + (": " + c.incoming));
    EXPECT_EQ(conflictText(c.field, "old", c.incoming, pp), c.want);
  }
}

// Reply threads.
class Threads : public Details {
 protected:
  Json Thread(const std::string& key) { return Get(f_, "/api/thread?id=" + std::to_string(b_.msg.at(key))); }
  std::set<std::string> Keys(const Json& j) {
    std::set<std::string> out;
    for (const auto& m : j["messages"])
      for (const auto& [k, id] : b_.msg)
        if (id == m["id"].get<int64_t>()) out.insert(k);
    return out;
  }
};

TEST_F(Threads, Table) {
  testutil::Table t = Base();
  t.msgs = {Msg("A", kChat, "karim", 1000, "a"),
            Msg("B", kChat, "rina", 2000, "b").ReplyTo("A"),
            Msg("C", kChat, "karim", 3000, "c").ReplyTo("B"),
            Msg("D", kChat, "me", 4000, "d").ReplyTo("B"),
            Msg("E", kChat, "rina", 5000, "e").ReplyTo("C"),
            Msg("alone", kChat, "rina", 6000, "alone"),
            Msg("L1", kChat, "karim", 7000, "l1"),
            Msg("L2", kChat, "rina", 8000, "l2").ReplyTo("L1")};
  t.links = {{"L2", "L1"}};
  Build(t);

  Json j = Thread("C");
  EXPECT_EQ(j["root"], b_.msg["A"]);
  EXPECT_EQ(j["focus"], b_.msg["C"]);
  EXPECT_EQ(Keys(j), (std::set<std::string>{"A", "B", "C", "D", "E"}));
  for (size_t i = 1; i < j["messages"].size(); ++i)
    EXPECT_LT(j["messages"][i - 1]["ts"].get<int64_t>(), j["messages"][i]["ts"].get<int64_t>());

  j = Thread("alone");
  EXPECT_EQ(j["root"], b_.msg["alone"]);
  EXPECT_EQ(Keys(j), (std::set<std::string>{"alone"}));

  j = Thread("L2");
  EXPECT_EQ(Keys(j), (std::set<std::string>{"L1", "L2"}));
  EXPECT_EQ(j["messages"].size(), 2u);

  j = Get(f_, "/api/thread?id=424242");
  EXPECT_EQ(j["root"], 424242);
  EXPECT_EQ(j["focus"], 424242);
  EXPECT_EQ(j["messages"], Json::array());
  j = Get(f_, "/api/thread?id=x");
  EXPECT_EQ(j["root"], 0);
}

TEST_F(Threads, ALongChainStopsSixtyUp) {
  testutil::Table t = Base();
  for (int i = 0; i < 100; ++i) {
    auto m = Msg("c" + std::to_string(i), kChat, i % 2 ? "karim" : "rina", 1000 + i, "x");
    if (i > 0) m.ReplyTo("c" + std::to_string(i - 1));
    t.msgs.push_back(m);
  }
  Build(t);
  Json j = Thread("c99");
  EXPECT_EQ(j["root"], b_.msg["c39"]);
  EXPECT_EQ(j["messages"].size(), 61u);
}

TEST_F(Threads, AWideThreadStaysBounded) {
  testutil::Table t = Base();
  t.msgs.push_back(Msg("root", kChat, "karim", 1000, "who has the key?"));
  for (int i = 0; i < 450; ++i) {
    t.msgs.push_back(Msg("r" + std::to_string(i), kChat, "rina", 2000 + i, "me").ReplyTo("root"));
    if (i < 5)
      t.msgs.push_back(Msg("rr" + std::to_string(i), kChat, "karim", 5000 + i, "ok").ReplyTo("r" + std::to_string(i)));
  }
  Build(t);
  Json j = Thread("r449");
  EXPECT_EQ(j["root"], b_.msg["root"]);
  EXPECT_EQ(j["messages"].size(), kThreadMax);
  auto keys = Keys(j);
  EXPECT_TRUE(keys.contains("root") && keys.contains("r449") && keys.contains("r0"));
}

}  // namespace
}  // namespace pel::web
