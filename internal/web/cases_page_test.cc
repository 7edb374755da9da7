#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <sstream>

#include "internal/web/case_index.h"
#include "internal/web/cases_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/testutil/api.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

constexpr int64_t kMin = 60000;
constexpr int64_t kT0 = 1'767'261'600'000;  // 2026-01-01 10:00 UTC
const std::string kUnit = "Barcode: 5150201AA0036\nExpert: 7";

store::Media photo() { return store::Media{.MediaType = "image", .Mime = "image/jpeg"}; }

// Two complaints on one fridge a day apart (maybe one complaint), a photo of
// someone who posted no form sent beside the first, and a text.
struct CasePage : CaseSite {
  void SetUp() override {
    Table t = Base();
    t.msgs = {
        Msg("a", "g@g.us", "karim", kT0, Form("1111111", "noise", kUnit)),
        Msg("b", "g@g.us", "karim", kT0 + 1440 * kMin, Form("2222222", "water leak", kUnit)),
        Msg("p2", "g@g.us", "rahim", kT0 + 5 * kMin).Kind("image").Media(photo()),
        Msg("far", "g@g.us", "rahim", kT0 + 31 * kMin).Kind("image").Media(photo()),
        Msg("t", "g@g.us", "rahim", kT0 + 6 * kMin, "thanks"),
    };
    Complaints(t);
  }
  base::Json page(const std::string& key = "sr:1111111") { return Get("/api/case?key=" + key); }
  Response media(const base::Json& body) { return Post("/api/case/media", body.dump()); }
  Response save(const base::Json& body) { return Post("/api/case", body.dump()); }
  static std::vector<int64_t> ids(const base::Json& list, bool inMsg) {
    std::vector<int64_t> out;
    for (const auto& e : list) out.push_back(inMsg ? e["msg"]["id"] : e["id"]);
    return out;
  }
};

TEST_F(CasePage, Answer) {
  const auto j = page();
  const auto& c = j["case"];
  EXPECT_EQ(c["key"], "sr:1111111");
  EXPECT_EQ(c["sr"], "1111111");
  EXPECT_EQ(c["barcode"], "5150201AA0036");
  EXPECT_EQ(c["who"], "Karim");
  EXPECT_EQ(c["chatName"], "Complaints");
  EXPECT_EQ(c["maybeSame"], (base::Json{{{"key", "sr:2222222"},
                                         {"sr", "2222222"},
                                         {"reported", kT0 + 1440 * kMin},
                                         {"problem", "water leak"},
                                         {"pair", "pair:sr:1111111|sr:2222222"}}}));
  EXPECT_FALSE(c.contains("checked"));
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_EQ(j["items"][0]["id"], b.msg["a"]);
  EXPECT_EQ(j["items"][0]["how"], "post");
  EXPECT_EQ(j["items"][0]["text"], Form("1111111", "noise", kUnit));
  ASSERT_EQ(j["sameUnit"].size(), 1u);
  EXPECT_EQ(j["sameUnit"][0]["key"], "sr:2222222");
  EXPECT_EQ(j["burst"], base::Json::array());
  ASSERT_EQ(j["types"].size(), 15u);
  EXPECT_EQ(j["types"][3], "Noise");
  EXPECT_EQ(j["statuses"][1], (base::Json{{"Key", "unit-in-qa"}, {"Label", "Unit in QA"}}));
  EXPECT_EQ(j["byHand"], base::Json::object());
  // Media within half an hour of the post, not on the case, nearest first
  // per post and then in time order; the text isn't media.
  EXPECT_EQ(ids(j["nearby"], true), (std::vector<int64_t>{b.msg["p2"]}));
  EXPECT_FALSE(j["nearby"][0].contains("owner"));
  EXPECT_EQ(j["nearbyCut"], false);

  // The later case names the earlier one first in its pair key too.
  EXPECT_EQ(page("sr:2222222")["case"]["maybeSame"][0]["pair"], "pair:sr:1111111|sr:2222222");
}

TEST_F(CasePage, NotFound) {
  for (const std::string target : {"/api/case", "/api/case?key=", "/api/case?key=sr:9"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Get(target, 404)["error"],
              "That case isn't in the archive (it may have been posted under a different SR).");
  }
}

// A read of names that fails while the page or the case spreadsheet is put
// together (the kept index stands) is answered as the read error, not shown
// as the chat's id and an "Unknown" poster.
TEST_F(CasePage, FailedNameReadIsAnError) {
  ASSERT_NE(Index(), nullptr);
  struct {
    const char* label;
    std::string table;
  } cases[] = {
      {"the chat's stored name", "chat"},
      {"the poster's names", "identity_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sql("ALTER TABLE " + c.table + " RENAME TO gone_for_the_test;");
    EXPECT_EQ(Get("/api/case?key=sr:1111111", 500)["error"], kReadFailed);
    Response sheet = f.Do(Own("GET", "/export/cases"));
    EXPECT_EQ(sheet.status, 500);
    EXPECT_EQ(sheet.body, std::string(kReadFailed) + "\n");
    Sql("ALTER TABLE gone_for_the_test RENAME TO " + c.table + ";");
    const auto j = page();
    EXPECT_EQ(j["case"]["chatName"], "Complaints");
    EXPECT_EQ(j["case"]["who"], "Karim");
  }
}

TEST_F(CasePage, WarningsJoinsAndDecisions) {
  // A form whose barcode starts with 0 has a note; a "different" decision
  // lists the other case; a "same" decision joins it.
  Table t;
  t.msgs = {Msg("z", "g@g.us", "rahim", kT0 + 2 * 1440 * kMin, Form("3333333", "door", "Barcode: 0150201AA0036")),
            Msg("y", "g@g.us", "rahim", kT0 + 3 * 1440 * kMin, Form("4444444", "door"))};
  Make(t);
  Sql("INSERT INTO case_review(key, decision, updated_at) VALUES('pair:sr:1111111|sr:2222222', 'different', 1),"
      " ('pair:sr:3333333|sr:4444444', 'same', 1);");
  f.srv.impl().cases.forget();
  auto c = page()["case"];
  EXPECT_FALSE(c.contains("maybeSame"));
  EXPECT_EQ(c["different"], (base::Json{{{"key", "sr:2222222"},
                                         {"sr", "2222222"},
                                         {"reported", kT0 + 1440 * kMin},
                                         {"problem", "water leak"},
                                         {"pair", "pair:sr:1111111|sr:2222222"}}}));
  EXPECT_EQ(page("sr:2222222")["case"]["different"][0]["key"], "sr:1111111");
  c = page("sr:3333333")["case"];
  EXPECT_EQ(c["joined"], (base::Json{{{"key", "sr:4444444"},
                                      {"sr", "4444444"},
                                      {"reported", kT0 + 3 * 1440 * kMin},
                                      {"pair", "pair:sr:3333333|sr:4444444"}}}));
  ASSERT_TRUE(c.contains("checkSig"));
  const std::string sig = c["checkSig"];
  EXPECT_EQ(sig.size(), 16u);
  EXPECT_NE(page()["case"].value("checkSig", ""), sig);  // other warnings, another signature

  // The signature the page showed is the one the review takes back.
  Response w = Post("/api/cases/review", base::Json{{"key", "ack:sr:3333333"}, {"sig", sig}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(page("sr:3333333")["case"]["checked"], true);
}

TEST_F(CasePage, SaveRefusals) {
  const std::string long10000 = std::string(9999, 'x') + "ক";
  struct {
    const char* label;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", 400, "Nothing to save."},
      {"no key", R"({"note": "x"})", 400, "Nothing to save."},
      {"a note of the wrong type", R"({"key": "sr:1111111", "note": 5})", 400, "Nothing to save."},
      {"a note of 10,001 characters", R"({"key": "sr:1111111", "note": ")" + long10000 + R"(y"})", 400,
       "A note can be at most 10,000 characters long. Shorten it and save again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = Post("/api/case", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(Decode(w)["error"], c.error);
  }
  EXPECT_FALSE(page()["case"].contains("note"));
  Response w = save({{"key", "sr:1111111"}, {"note", long10000}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(page()["case"]["note"], long10000);
}

// Every route that takes a case's key (or a hand-chosen type) holds it to the
// same limits: refused whole one character past them, taken at them.
TEST_F(CasePage, KeyAndTypeLimitsOnEveryRoute) {
  const std::string tooLong = "That key is too long: a key can be at most 1,000 characters long.";
  const std::string typeTooLong = "A failure type's name can be at most 100 characters long.";
  auto key = [](size_t n) { return "sr:" + std::string(n - 4, '1') + "ক"; };  // n characters
  const int64_t photoID = b.msg["p2"];
  struct {
    const char* label;
    std::string route;
    base::Json body;
    std::string error;  // "" when the length isn't what refuses it
  } cases[] = {
      {"case: key of 1,001", "/api/case", {{"key", key(1001)}, {"note", "n"}}, tooLong},
      {"case: key of 1,000", "/api/case", {{"key", key(1000)}, {"note", "n"}}, ""},
      {"case: type of 101", "/api/case", {{"key", "sr:1111111"}, {"type", std::string(100, 't') + "ক"}}, typeTooLong},
      {"case: type of 100", "/api/case", {{"key", "sr:1111111"}, {"type", std::string(100, 't')}}, ""},
      {"media: key of 1,001",
       "/api/case/media",
       {{"key", key(1001)}, {"message", photoID}, {"action", "add"}},
       tooLong},
      {"media: key of 1,000", "/api/case/media", {{"key", key(1000)}, {"message", photoID}, {"action", "add"}}, ""},
      {"review: key of 1,001", "/api/cases/review", {{"key", "msg:" + std::string(997, '1')}}, tooLong},
      {"review: key of 1,000", "/api/cases/review", {{"key", "msg:" + std::string(996, '1')}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = Post(c.route, c.body.dump());
    if (c.error.empty()) {
      EXPECT_NE(Decode(w).value("error", ""), tooLong);
      EXPECT_NE(Decode(w).value("error", ""), typeTooLong);
    } else {
      EXPECT_EQ(w.status, 400);
      EXPECT_EQ(Decode(w)["error"], c.error);
    }
  }
}

TEST_F(CasePage, SavesAreSeenAtOnce) {
  struct {
    const char* label;
    base::Json body;
    std::string type, status, note;
    bool byHand;
  } steps[] = {
      {"a note", {{"key", "sr:1111111"}, {"note", "  call the centre  "}}, "Noise", "", "call the centre", false},
      {"a status and a type",
       {{"key", "sr:1111111"}, {"type", "Smell"}, {"status", "with-ri"}, {"note", "n"}},
       "Smell",
       "with-ri",
       "n",
       true},
      {"a status that isn't one",
       {{"key", "sr:1111111"}, {"type", "Smell"}, {"status", "open"}},
       "Smell",
       "",
       "",
       true},
      {"nothing: back to the words", {{"key", "sr:1111111"}}, "Noise", "", "", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    Response w = save(s.body);
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.body, "{\"ok\":true}\n");
    const auto c = page()["case"];
    EXPECT_EQ(c["type"], s.type);
    EXPECT_EQ(c["typeByHand"], s.byHand);
    EXPECT_EQ(c.value("status", ""), s.status);
    EXPECT_EQ(c.value("note", ""), s.note);
  }
}

TEST_F(CasePage, MediaRefusals) {
  struct {
    const char* label;
    base::Json body;
    int status;
    std::string error;
  } cases[] = {
      {"no message", {{"key", "sr:1111111"}, {"action", "add"}}, 400, "Nothing to change."},
      {"a message of the wrong type",
       {{"key", "sr:1111111"}, {"action", "add"}, {"message", "x"}},
       400,
       "Nothing to change."},
      {"a message not in the archive",
       {{"key", "sr:1111111"}, {"action", "add"}, {"message", 99999}},
       404,
       "That message isn't in the archive."},
      {"a text",
       {{"key", "sr:1111111"}, {"action", "add"}, {"message", b.msg["t"]}},
       400,
       "Only photos, videos, voice messages and files can be moved between cases."},
      {"a case that is gone",
       {{"key", "sr:9"}, {"action", "remove"}, {"message", b.msg["p2"]}},
       404,
       "That case isn't in the archive."},
      {"an unknown action",
       {{"key", "sr:1111111"}, {"action", "move"}, {"message", b.msg["p2"]}},
       400,
       "Nothing to change."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = media(c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(Decode(w)["error"], c.error);
  }
  EXPECT_EQ(Post("/api/case/media", "[").status, 400);
  // "auto" needs no case.
  EXPECT_EQ(media({{"key", "sr:9"}, {"action", "auto"}, {"message", b.msg["p2"]}}).status, 200);
}

TEST_F(CasePage, MediaMovesAreSeenAtOnce) {
  const int64_t p2 = b.msg["p2"];
  ASSERT_EQ(media({{"key", "sr:1111111"}, {"action", "add"}, {"message", p2}}).status, 200);
  auto j = page();
  EXPECT_EQ(ids(j["items"], false), (std::vector<int64_t>{b.msg["a"], p2}));
  EXPECT_EQ(j["items"][1]["how"], "by-hand");
  EXPECT_EQ(j["byHand"], (base::Json{{std::to_string(p2), true}}));
  EXPECT_EQ(j["nearby"], base::Json::array());
  // On the other case it shows as nearby, owned by the first.
  j = page("sr:2222222");
  EXPECT_EQ(j["items"].size(), 1u);

  ASSERT_EQ(media({{"key", "sr:1111111"}, {"action", "remove"}, {"message", p2}}).status, 200);
  j = page();
  EXPECT_EQ(ids(j["items"], false), (std::vector<int64_t>{b.msg["a"]}));
  ASSERT_EQ(j["nearby"].size(), 1u);
  EXPECT_EQ(j["nearby"][0]["takenOff"], true);
  EXPECT_FALSE(j["nearby"][0].contains("owner"));

  ASSERT_EQ(media({{"key", "sr:1111111"}, {"action", "auto"}, {"message", p2}}).status, 200);
  j = page();
  ASSERT_EQ(j["nearby"].size(), 1u);
  EXPECT_FALSE(j["nearby"][0].contains("takenOff"));
}

TEST_F(CasePage, AtMostAHundredNearbyAPost) {
  Table t;
  for (int i = 0; i < 150; ++i) {
    // Either side of the post, the nearest of them at 2 s.
    const int64_t off = (i % 2 ? 1 : -1) * (2000 + int64_t{i / 2} * 20000);
    t.msgs.push_back(Msg("n" + std::to_string(i), "g@g.us", "rahim", kT0 + off).Kind("image").Media(photo()));
  }
  Make(t);
  f.srv.impl().cases.forget();
  const auto j = page();
  EXPECT_EQ(j["nearbyCut"], true);
  const auto got = ids(j["nearby"], true);
  EXPECT_EQ(got.size(), 100u);
  // The hundred nearest: the set's 99 nearest and the fixture's photo at 5 min,
  // which is nearer than the set's photos from the 31st on.
  std::set<int64_t> nearest{b.msg["p2"]};
  for (int i = 0; i < 99; ++i) nearest.insert(b.msg["n" + std::to_string(i)]);
  for (int64_t id : got) EXPECT_TRUE(nearest.contains(id)) << id;
  // In time order.
  int64_t last = 0;
  for (const auto& e : j["nearby"]) {
    EXPECT_GE(e["msg"]["ts"].get<int64_t>(), last);
    last = e["msg"]["ts"];
  }
}

TEST_F(CasePage, FailedWritesAndBuilds) {
  Sql("CREATE TRIGGER fail_note BEFORE INSERT ON case_note BEGIN SELECT RAISE(ABORT, 'injected'); END;"
      "CREATE TRIGGER fail_media BEFORE INSERT ON case_media BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  const auto before = Index();
  Response w = save({{"key", "sr:1111111"}, {"note", "x"}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "That couldn't be saved. Try again.");
  w = media({{"key", "sr:1111111"}, {"action", "add"}, {"message", b.msg["p2"]}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "That couldn't be saved. Try again.");
  EXPECT_EQ(Index(), before);  // a failed write keeps the index

  auto fake = std::make_shared<FakeCases>();
  fake->fail = true;
  f.srv.Cases = fake;
  f.srv.impl().cases.forget();
  EXPECT_EQ(Get("/api/case?key=sr:1111111", 500)["error"], std::string(kReadFailed));
  w = media({{"key", "sr:1111111"}, {"action", "add"}, {"message", b.msg["p2"]}});
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], std::string(kReadFailed));
}

// The page's statements read message through its indexes.
TEST_F(CasePage, NeverAScanOfEveryMessage) {
  static const RE2 scan(R"(^SCAN (m|message|v_message)\b)");
  ASSERT_TRUE(Index());  // the build's own reads are not the page's
  std::set<std::string> sqls;
  std::mutex mu;
  sqlite::ObservePrepare([&](std::string_view sql) {
    std::lock_guard lock(mu);
    sqls.emplace(sql);
  });
  Get("/api/case?key=sr:1111111");
  sqlite::ObservePrepare(nullptr);
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  bool sawNearby = false;
  for (const auto& sql : sqls) {
    if (sql.find("abs(ts_sent") != std::string::npos) sawNearby = true;
    std::istringstream lines(QueryPlan(**c, sql, {}));
    for (std::string line; std::getline(lines, line);) {
      if (RE2::PartialMatch(line, scan)) ADD_FAILURE() << line << "\nin " << sql;
    }
  }
  EXPECT_TRUE(sawNearby);
}

}  // namespace
}  // namespace pel::web
