#include <gtest/gtest.h>

#include "internal/web/case_index.h"
#include "internal/web/cases_testutil.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

// Two cases on one barcode, a case with a warning, two unread posts (one of
// them on a case already), a leftover, a post of a second complaint chat, and
// lost decisions.
struct Unread : CaseSite {
  void SetUp() override {
    Table t = Base();
    t.chats.push_back({"h@g.us", "More complaints"});
    t.msgs = {
        Msg("a", "g@g.us", "karim", 1000, Form("1111111", "noise", "Barcode: 5150201AA0036\nExpert: 7")),
        Msg("b", "g@g.us", "karim", 2000, Form("2222222", "noise", "Barcode: 5150201AA0036\nExpert: 7")),
        Msg("w", "g@g.us", "rahim", 3000, Form("3333333", "noise", "Barcode: 0150201AA0036")),
        Msg("u1", "g@g.us", "rahim", 4000, "SR: 4444444\nProblem: noise"),
        Msg("u2", "g@g.us", "rahim", 5000, Form("1212121") + "\nSR: 3434343\nExpert: 9"),
        Msg("u3", "h@g.us", "rahim", 6000, "SR: 5555555\nProblem: door"),
        Msg("p", "g@g.us", "rahim", 7000, "")
            .Kind("image")
            .Media(store::Media{.MediaType = "image", .Mime = "image/jpeg"}),
    };
    Complaints(t, {"g@g.us", "h@g.us"});
    Sql("INSERT INTO case_note(case_key, failure_type, status, note, updated_at) VALUES"
        " ('sr:9999999', 'Noise', 'closed', 'call back', 1), ('sr:8888888', '', 'open', 'x', 1);"
        "INSERT INTO case_media(message_id, case_key, updated_at) VALUES(" +
        std::to_string(b.msg["p"]) + ", 'sr:9999999', 1), (999999, 'not:sr:7777777', 1);");
  }
  base::Json unread() { return Get("/api/cases/unread"); }
  std::vector<int64_t> unreadIDs() {
    std::vector<int64_t> ids;
    const auto j = unread();
    for (const auto& p : j["posts"]) ids.push_back(p["msg"]["id"]);
    return ids;
  }
  Response review(const base::Json& body) { return Post("/api/cases/review", body.dump()); }
  void ok(const base::Json& body) {
    Response w = review(body);
    ASSERT_EQ(w.status, 200) << body.dump() << ": " << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
  }
};

TEST_F(Unread, TheList) {
  const auto j = unread();
  ASSERT_EQ(j["posts"].size(), 3u) << j.dump(1);
  // Newest first.
  EXPECT_EQ(j["posts"][0]["msg"]["id"], b.msg["u3"]);
  EXPECT_EQ(j["posts"][0]["found"], (base::Json{"SR", "Actual problem"}));
  EXPECT_EQ(j["posts"][0]["on"], base::Json::array());
  EXPECT_EQ(j["posts"][0]["part"], false);
  EXPECT_EQ(j["posts"][1]["msg"]["id"], b.msg["u2"]);
  // The rest of a read form: on the form's own case.
  EXPECT_EQ(j["posts"][1]["on"], (base::Json{{{"key", "sr:1212121"}, {"sr", "1212121"}, {"barcode", ""}}}));
  EXPECT_EQ(j["posts"][1]["part"], true);
  EXPECT_EQ(j["posts"][1]["found"], (base::Json{"Expert ID", "SR"}));
  EXPECT_EQ(j["posts"][2]["msg"]["id"], b.msg["u1"]);
  EXPECT_EQ(j["posts"][2]["msg"]["text"], "SR: 4444444\nProblem: noise");

  ASSERT_EQ(j["orphans"].size(), 4u) << j["orphans"].dump(1);
  // By key, then photo: the unknown status has no label; the photo that is
  // gone from the archive has no message.
  EXPECT_EQ(j["orphans"][0],
            (base::Json{{"key", "sr:7777777"}, {"type", ""}, {"status", ""}, {"note", ""}, {"photo", 999999}}));
  EXPECT_EQ(j["orphans"][1],
            (base::Json{{"key", "sr:8888888"}, {"type", ""}, {"status", ""}, {"note", "x"}, {"photo", 0}}));
  EXPECT_EQ(j["orphans"][2],
            (base::Json{
                {"key", "sr:9999999"}, {"type", "Noise"}, {"status", "Closed"}, {"note", "call back"}, {"photo", 0}}));
  EXPECT_EQ(j["orphans"][3]["key"], "sr:9999999");
  EXPECT_EQ(j["orphans"][3]["photo"], b.msg["p"]);
  EXPECT_EQ(j["orphans"][3]["msg"]["kind"], "image");
}

TEST_F(Unread, EmptyShape) {
  Sql("DELETE FROM chat_role; DELETE FROM case_note; DELETE FROM case_media;");
  f.srv.impl().cases.forget();
  EXPECT_EQ(Get("/api/cases/unread"), (base::Json{{"posts", base::Json::array()}, {"orphans", base::Json::array()}}));
}

TEST_F(Unread, Refusals) {
  struct {
    const char* label;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", 400, "Nothing to change."},
      {"a key of the wrong type", R"({"key": 5})", 400, "Nothing to change."},
      {"no key", "{}", 400, "Nothing to change."},
      {"a key of no known form", R"({"key": "case:sr:1111111"})", 400, "Nothing to change."},
      {"a pair decision that is none", R"({"key": "pair:sr:1111111|sr:2222222", "decision": "maybe"})", 400,
       "Nothing to change."},
      {"a key over 1,000 characters", R"({"key": "msg:)" + std::string(1000, '1') + R"("})", 400,
       "That key is too long: a key can be at most 1,000 characters long."},
      {"an acknowledgement of a case that is gone", R"({"key": "ack:sr:6666666"})", 404,
       "That case isn't in the archive any more."},
      {"warnings changed since they were shown", R"({"key": "ack:sr:3333333", "sig": "0000000000000000"})", 409,
       "The warnings of this case have changed. Look at them again."},
      {"forgetting a case that exists", R"({"key": "orphan:sr:1111111"})", 409,
       "That case is back, so its decisions were kept."},
      {"forgetting a photo never moved there", R"({"key": "orphan:sr:9999999", "photo": 5})", 409,
       "That case is back, so its decisions were kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = Index();
    Response w = Post("/api/cases/review", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(Decode(w)["error"], c.error);
    EXPECT_EQ(Index(), before);  // the kept index stays
  }
}

TEST_F(Unread, PairDecisionsRoundTrip) {
  const std::string pair = "pair:sr:1111111|sr:2222222";
  ok({{"key", pair}, {"decision", "same"}});
  EXPECT_FALSE(Index()->ByKey.contains("sr:2222222"));  // seen at once, without the grace
  ASSERT_TRUE(Index()->ByKey.contains("sr:1111111"));
  EXPECT_EQ(Index()->ByKey.at("sr:1111111")->Posts.size(), 2u);
  ok({{"key", pair}, {"decision", "different"}});
  ASSERT_TRUE(Index()->ByKey.contains("sr:2222222"));
  EXPECT_EQ(Index()->ByKey.at("sr:2222222")->Different, (std::vector<std::string>{pair}));
  ok({{"key", pair}, {"decision", "whatever"}, {"undo", true}});
  EXPECT_TRUE(Index()->ByKey.at("sr:2222222")->Different.empty());
}

TEST_F(Unread, AcknowledgementRoundTrip) {
  const auto c = Index()->ByKey.at("sr:3333333");
  ASSERT_FALSE(c->Notes.empty());
  EXPECT_FALSE(c->Checked);
  ok({{"key", "ack:sr:3333333"}, {"sig", cases::CheckSig(*c)}});
  EXPECT_TRUE(Index()->ByKey.at("sr:3333333")->Checked);
  ok({{"key", "ack:sr:3333333"}, {"undo", true}});
  EXPECT_FALSE(Index()->ByKey.at("sr:3333333")->Checked);
  ok({{"key", "ack:sr:3333333"}});  // without "sig": the present warnings
  EXPECT_TRUE(Index()->ByKey.at("sr:3333333")->Checked);
}

TEST_F(Unread, NotComplaintRoundTrip) {
  EXPECT_EQ(unreadIDs(), (std::vector<int64_t>{b.msg["u3"], b.msg["u2"], b.msg["u1"]}));
  ok({{"key", "msg:" + std::to_string(b.msg["u1"])}});
  EXPECT_EQ(unreadIDs(), (std::vector<int64_t>{b.msg["u3"], b.msg["u2"]}));
  ok({{"key", "chat:g@g.us"}});
  EXPECT_EQ(unreadIDs(), (std::vector<int64_t>{b.msg["u3"]}));
  ok({{"key", "chat:g@g.us"}, {"undo", true}});
  ok({{"key", "msg:" + std::to_string(b.msg["u1"])}, {"undo", true}});
  EXPECT_EQ(unreadIDs(), (std::vector<int64_t>{b.msg["u3"], b.msg["u2"], b.msg["u1"]}));
}

TEST_F(Unread, ForgettingRoundTrip) {
  auto keys = [&] {
    std::string out;
    const auto j = unread();
    for (const auto& o : j["orphans"]) out += o["key"].get<std::string>() + "/" + o["photo"].dump() + " ";
    return out;
  };
  const std::string photo = std::to_string(b.msg["p"]);
  EXPECT_EQ(keys(), "sr:7777777/999999 sr:8888888/0 sr:9999999/0 sr:9999999/" + photo + " ");
  ok({{"key", "orphan:sr:9999999"}, {"photo", b.msg["p"]}});
  EXPECT_EQ(keys(), "sr:7777777/999999 sr:8888888/0 sr:9999999/0 ");
  ok({{"key", "orphan:sr:9999999"}});
  EXPECT_EQ(keys(), "sr:7777777/999999 sr:8888888/0 ");
  ok({{"key", "orphan:sr:7777777"}, {"photo", 999999}});
  EXPECT_EQ(keys(), "sr:8888888/0 ");
}

TEST_F(Unread, AFailedWriteKeepsTheIndex) {
  Sql("CREATE TRIGGER fail_review BEFORE INSERT ON case_review BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const auto before = Index();
  Response w = review({{"key", "msg:1"}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "That couldn't be saved. Try again.");
  EXPECT_EQ(Index(), before);
}

TEST_F(Unread, AFailedBuild) {
  auto fake = std::make_shared<FakeCases>();
  fake->fail = true;
  f.srv.Cases = fake;
  f.srv.impl().cases.forget();
  struct {
    const char* label;
    std::string target, body;
    int status;
    std::string error;
  } cases[] = {
      {"the list", "/api/cases/unread", "", 500, std::string(kReadFailed)},
      {"an acknowledgement", "/api/cases/review", R"({"key": "ack:sr:1111111"})", 404,
       "That case isn't in the archive any more."},
      {"forgetting", "/api/cases/review", R"({"key": "orphan:sr:9999999"})", 500, std::string(kReadFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = f.Do(Own(c.body.empty() ? "GET" : "POST", c.target, c.body));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(Decode(w)["error"], c.error);
  }
  // A post needs no index.
  Response w = review({{"key", "msg:1"}});
  EXPECT_EQ(w.status, 200);
}

}  // namespace
}  // namespace pel::web
