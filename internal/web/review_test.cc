#include "internal/web/review.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/web/browse_testutil.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kG = "120363000000000001@g.us";

store::Media Photo() {
  store::Media m;
  m.MediaType = "image";
  m.Mime = "image/jpeg";
  return m;
}

struct Review : Browse {
  void SetUp() override { f.srv.Cases = cases; }
  std::shared_ptr<FakeCases> cases = std::make_shared<FakeCases>();
  Table Base(int photos) {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}};
    fx.chats = {{kG, "Team"}};
    for (int i = 0; i < photos; ++i) {
      fx.msgs.push_back(Msg("p" + std::to_string(i), kG, "karim", 1000 + 10 * i).Kind("image").Media(Photo()));
      fx.msgs.push_back(Msg("t" + std::to_string(i), kG, "karim", 1001 + 10 * i, "the fridge " + std::to_string(i)));
    }
    return fx;
  }
  void Candidate(const std::string& photo, const std::string& text, double score, const std::string& features) {
    ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
      return tx.Conn().Exec("INSERT INTO link_candidate VALUES(?, ?, 'describes', 1, ?, ?, 'probable', 1)",
                            b.msg[photo], b.msg[text], score, features);
    }));
  }
  Response Post(const std::string& body) { return f.Do(Own("POST", "/api/review", body)); }
};

TEST_F(Review, TwentyBestOfTwentyOneEqual) {
  Make(Base(21));
  for (int i = 20; i >= 0; --i) Candidate("p" + std::to_string(i), "t" + std::to_string(i), 0.5, "{}");
  base::Json j = Get("/api/review");
  EXPECT_EQ(j["total"], 21);
  ASSERT_EQ(j["items"].size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(j["items"][i]["media"]["id"], b.msg["p" + std::to_string(i)]) << i;
  for (std::string q : {"?answered=true", "?answered=yes", "?answered=0"})
    EXPECT_EQ(Get("/api/review" + q)["items"].size(), 20u) << q;
  EXPECT_EQ(Get("/api/review?answered=1")["items"].size(), 0u);
}

TEST_F(Review, ItemsWithReasons) {
  Make(Base(3));
  Candidate("p0", "t0", 0.7, R"({"seconds": 1, "same_sender": true, "others_in_between": 0, "media_kind": "image"})");
  Candidate("p1", "t1", 0.9, "not json");
  Candidate("p2", "t2", 0.8, "{}");
  // The text of the third pair was merged into another copy: left out, still counted.
  Sql("UPDATE message SET merged_into=" + std::to_string(b.msg["t0"]) +
      " WHERE message_id=" + std::to_string(b.msg["t2"]) + ";");
  base::Json j = Get("/api/review");
  EXPECT_EQ(j["total"], 3);
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["media"]["id"], b.msg["p1"]);  // best score first
  EXPECT_EQ(j["items"][0]["reasons"], base::Json::array());
  EXPECT_EQ(j["items"][1]["text"]["id"], b.msg["t0"]);
  EXPECT_EQ(j["items"][1]["score"], 0.7);
  EXPECT_EQ(j["items"][1]["reasons"],
            base::Json::parse(R"(["Sent 1 second apart", "Same person", "Nobody else wrote in between"])"));
  EXPECT_FALSE(j["items"][1].contains("answer"));
}

TEST_F(Review, AlbumOfTheMedia) {
  Table fx = Base(1);
  fx.msgs.push_back(Msg("m1", kG, "karim", 1002).Kind("image").Media(Photo()));
  fx.links = {{"p0", "m1", "album_member"}};
  Make(fx);
  Candidate("p0", "t0", 0.7, "{}");
  base::Json j = Get("/api/review");
  ASSERT_EQ(j["items"].size(), 1u);
  ASSERT_EQ(j["items"][0]["album"].size(), 1u);
  EXPECT_EQ(j["items"][0]["album"][0]["id"], b.msg["m1"]);
}

TEST_F(Review, DecideAndUndo) {
  Table fx = Base(1);
  // A photo and a text a day apart from someone else: a pair the linker never
  // scores, so only the answers below make or remove its row.
  fx.people.push_back({"rina", "8801711000002", "Rina"});
  fx.msgs.push_back(Msg("p1", kG, "karim", 50'000'000).Kind("image").Media(Photo()));
  fx.msgs.push_back(Msg("t1", kG, "rina", 150'000'000, "unrelated words"));
  Make(fx);
  const std::string p0 = std::to_string(b.msg["p0"]), t0 = std::to_string(b.msg["t0"]);
  const std::string p1 = std::to_string(b.msg["p1"]), t1 = std::to_string(b.msg["t1"]);
  auto body = [](const std::string& m, const std::string& t, const std::string& rest) {
    return R"({"media":)" + m + R"(,"text":)" + t + rest + "}";
  };
  const std::string cannot =
      "Those two can't be linked: the first must be a photo, video or file and the second a text message of the "
      "same chat.";
  struct row {
    std::string label, body;
    int status;
    std::string error;
    int answered;  // answered pairs after the step
  };
  const std::vector<row> rows = {
      {"a no to a pair never scored", body(p1, t1, R"(,"accept":false)"), 200, "", 1},
      {"a yes", body(p0, t0, R"(,"accept":true)"), 200, "", 2},
      {"undo the yes", body(p0, t0, R"(,"undo":true)"), 200, "", 1},
      {"undo the no deletes its row", body(p1, t1, R"(,"undo":true)"), 200, "", 0},
      {"undo again", body(p1, t1, R"(,"undo":true)"), 404, "That answer was already taken back.", 0},
      {"zero id", body("0", t0, R"(,"accept":true)"), 400, "bad request", 0},
      {"negative id", body(p0, "-4", R"(,"accept":true)"), 400, "bad request", 0},
      {"not a number", R"({"media":"1","text":2})", 400, "bad request", 0},
      {"unknown photo", body("99999", t0, R"(,"accept":true)"), 404, "That photo or video isn't in the archive.", 0},
      {"unknown text", body(p0, "99999", R"(,"accept":true)"), 404, "That message isn't in the archive.", 0},
      {"a text as the photo", body(t1, t0, R"(,"accept":true)"), 400, cannot, 0},
      {"a photo as the text", body(p0, p1, R"(,"accept":true)"), 400, cannot, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Response w = Post(r.body);
    EXPECT_EQ(w.status, r.status) << w.body;
    if (!r.error.empty()) {
      EXPECT_EQ(Decode(w)["error"], r.error);
    }
    EXPECT_EQ(Get("/api/review?answered=1")["items"].size(), size_t(r.answered));
  }
  EXPECT_EQ(cases->forgotten, 2);  // after each undo that went through
}

TEST_F(Review, AnsweredList) {
  Make(Base(2));
  Candidate("p0", "t0", 0.7, R"({"same_sender": true})");
  const std::string p0 = std::to_string(b.msg["p0"]), t0 = std::to_string(b.msg["t0"]);
  const std::string p1 = std::to_string(b.msg["p1"]), t1 = std::to_string(b.msg["t1"]);
  std::atomic<int64_t> now = 5'000;
  base::ScopedClock clock([&] { return now.load(); });
  ASSERT_EQ(Post(R"({"media":)" + p0 + R"(,"text":)" + t0 + R"(,"accept":true})").status, 200);
  now = 6'000;
  ASSERT_EQ(Post(R"({"media":)" + p1 + R"(,"text":)" + t1 + R"(,"accept":false})").status, 200);
  base::Json j = Get("/api/review?answered=1");
  ASSERT_EQ(j["items"].size(), 2u);
  EXPECT_EQ(j["items"][0]["answer"], "no");
  EXPECT_EQ(j["items"][0]["at"], 6'000);
  EXPECT_EQ(j["items"][0]["reasons"], base::Json::array());
  EXPECT_EQ(j["items"][0]["score"], 1);
  EXPECT_EQ(j["items"][1]["answer"], "yes");
  EXPECT_EQ(j["items"][1]["reasons"], base::Json::parse(R"(["Same person"])"));
  EXPECT_EQ(j["items"][1]["text"]["about"][0]["id"], b.msg["p0"]);  // the link is made
  EXPECT_EQ(j["total"], 0);
}

TEST_F(Review, ListsUseTheReviewIndex) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  for (auto sql : {kReviewWaitingSQL, kReviewAnsweredSQL}) {
    std::string plan;
    ASSERT_TRUE((*c)->Each("EXPLAIN QUERY PLAN " + std::string(sql),
                           [&](const sqlite::Stmt& st) { plan += st.Text(3) + "\n"; }));
    EXPECT_NE(plan.find("lc_review"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace pel::web
