#include <gtest/gtest.h>

#include "internal/web/case_index.h"
#include "internal/web/cases_testutil.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

struct FailureTypes : CaseSite {
  void SetUp() override {
    Table t = Base();
    t.msgs = {Msg("a", "g@g.us", "karim", 1000, Form("1111111", "noise")),
              Msg("b", "g@g.us", "karim", 2000, Form("2222222", "water leak")),
              Msg("c", "g@g.us", "rahim", 3000, Form("3333333", "it is blue")),
              Msg("u", "g@g.us", "rahim", 4000, "SR: 4444444\nProblem: noise")};
    Complaints(t);
    Sql("INSERT INTO case_note(case_key, failure_type, updated_at) VALUES('sr:2222222', 'Noise', 1);");
  }
  // The answer's types as "name n byHand" lines, in list order.
  static std::string counts(const base::Json& j) {
    std::string out;
    for (const auto& t : j["types"]) {
      out += t["name"].get<std::string>() + " " + std::to_string(t["n"].get<int>()) + " " +
             std::to_string(t["byHand"].get<int>()) + "\n";
    }
    return out;
  }
  static std::string names(const base::Json& j) {
    std::string out;
    for (const auto& t : j["types"]) out += t["name"].get<std::string>() + "|";
    return out;
  }
};

TEST_F(FailureTypes, Answer) {
  const auto j = Get("/api/failure-types");
  ASSERT_EQ(j["types"].size(), 15u);
  const auto& noise = j["types"][3];
  EXPECT_EQ(noise["name"], "Noise");
  EXPECT_GT(noise["id"].get<int64_t>(), 0);
  EXPECT_TRUE(noise["deny"].get<bool>());
  EXPECT_EQ(noise["words"][0], "noise");
  EXPECT_EQ(noise["n"], 2);  // its own case and the one sorted there by hand
  EXPECT_EQ(noise["byHand"], 1);
  EXPECT_EQ(j["types"][7]["name"], "Water leakage");
  EXPECT_EQ(j["types"][7]["n"], 0);
  EXPECT_EQ(j["unsorted"], 1);
  EXPECT_EQ(j["unread"], 1);
  ASSERT_EQ(j["defaults"].size(), 15u);
  for (const auto& d : j["defaults"]) EXPECT_EQ(d["id"], 0);
  EXPECT_EQ(j["rules"]["partWords"][0], "door");
  EXPECT_EQ(j["defaultRules"]["denyBefore"], (base::Json{"no", "not", "without"}));
  EXPECT_EQ(j["rules"]["fields"].size(), 11u);
}

TEST_F(FailureTypes, Refusals) {
  std::string manyTypes = "[";
  for (int i = 0; i < 201; ++i) manyTypes += std::string(i ? "," : "") + "{\"name\":\"t" + std::to_string(i) + "\"}";
  manyTypes += "]";
  struct {
    const char* label;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not JSON", "{", 400, "Nothing to save."},
      {"not an object", "[]", 400, "Nothing to save."},
      {"types not a list", R"({"types": "Noise"})", 400, "Nothing to save."},
      {"a type not an object", R"({"types": ["Noise"]})", 400, "Nothing to save."},
      {"rules not an object", R"({"rules": []})", 400, "Nothing to save."},
      {"fields not objects", R"({"rules": {"fields": [1]}})", 400, "Nothing to save."},
      {"a name not text", R"({"types": [{"name": 5}]})", 400, "Nothing to save."},
      {"a name of null", R"({"types": [{"name": null}]})", 400, "Nothing to save."},
      {"an id not a number", R"({"types": [{"id": "x", "name": "A"}]})", 400, "Nothing to save."},
      {"an id past 64 bits", R"({"types": [{"id": 1e40, "name": "A"}]})", 400, "Nothing to save."},
      {"an id past a signed 64 bits", R"({"types": [{"id": 9223372036854775808, "name": "A"}]})", 400,
       "Nothing to save."},
      {"an id with a fraction", R"({"types": [{"id": 1.5, "name": "A"}]})", 400, "Nothing to save."},
      {"an id of true", R"({"types": [{"id": true, "name": "A"}]})", 400, "Nothing to save."},
      {"words not a list", R"({"types": [{"name": "A", "words": "notalist"}]})", 400, "Nothing to save."},
      {"a word not text", R"({"types": [{"name": "A", "words": ["a", 1]}]})", 400, "Nothing to save."},
      {"deny not true or false", R"({"types": [{"name": "A", "deny": "yes"}]})", 400, "Nothing to save."},
      {"part words not text", R"({"rules": {"partWords": [1, 2]}})", 400, "Nothing to save."},
      {"negation words not a list", R"({"rules": {"denyAfter": "na"}})", 400, "Nothing to save."},
      {"a negation word of null", R"({"rules": {"denyBefore": [null]}})", 400, "Nothing to save."},
      {"a field's key not text", R"({"rules": {"fields": [{"key": 5, "names": ["sr"]}]}})", 400, "Nothing to save."},
      {"a field's names not a list", R"({"rules": {"fields": [{"key": "sr", "names": "sr"}]}})", 400,
       "Nothing to save."},
      {"a field's title not text", R"({"rules": {"fields": [{"key": "sr", "title": ["SR"], "names": ["sr"]}]}})", 400,
       "Nothing to save."},
      {"good types beside rules of the wrong shape", R"({"types": [{"name": "A"}], "rules": {"partWords": [1]}})", 400,
       "Nothing to save."},
      {"good rules beside types of the wrong shape", R"({"types": [{"name": 5}], "rules": {"partWords": ["door"]}})",
       400, "Nothing to save."},
      {"201 types", R"({"types": )" + manyTypes + "}", 400, "At most 200 failure types can be saved."},
      {"a word of 101 characters", R"({"types": [{"name": "A", "words": [")" + std::string(101, 'w') + R"("]}]})", 400,
       "A word can be at most 100 characters long."},
      {"51 names of a field",
       R"({"rules": {"fields": [{"key": "sr", "names": [)" +
           [] {
             std::string s;
             for (int i = 0; i < 51; ++i) s += std::string(i ? "," : "") + "\"n" + std::to_string(i) + "\"";
             return s;
           }() +
           "]}]}}",
       400, "A field can have at most 50 names."},
      {"good types beside rules over the limit",
       R"({"types": [{"name": "A"}], "rules": {"partWords": [")" + std::string(101, 'w') + R"("]}})", 400,
       "A word can be at most 100 characters long."},
  };
  const auto before = Get("/api/failure-types");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = Post("/api/failure-types", c.body);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(Decode(w)["error"], c.error);
    f.srv.impl().cases.forget();
    EXPECT_EQ(Get("/api/failure-types"), before);  // nothing was saved
  }
}

TEST_F(FailureTypes, SavesAreSeenAtOnce) {
  const auto first = Get("/api/failure-types");
  base::Json types = first["types"];
  for (auto& t : types) {
    t.erase("n");
    t.erase("byHand");
  }
  // Renamed, a blank and a "Not sorted yet" dropped, a new type added.
  types[3]["name"] = "Humming";
  types.push_back({{"id", 0}, {"name", "  "}, {"words", {"x"}}, {"deny", false}});
  types.push_back({{"id", 0}, {"name", "not sorted YET"}, {"words", {"blue"}}, {"deny", false}});
  types.push_back({{"id", 0}, {"name", "Colour"}, {"words", {"blue"}}, {"deny", false}});
  Response w = Post("/api/failure-types", base::Json{{"types", types}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = Decode(w);
  EXPECT_EQ(j["types"].size(), 16u);
  EXPECT_EQ(j["types"][3]["name"], "Humming");
  EXPECT_EQ(j["types"][3]["id"], first["types"][3]["id"]);
  EXPECT_EQ(j["types"][3]["n"], 2);  // the hand-chosen type followed the rename
  EXPECT_EQ(j["types"][3]["byHand"], 1);
  EXPECT_EQ(j["types"][15]["name"], "Colour");
  EXPECT_EQ(j["types"][15]["n"], 1);  // "it is blue" now has a type
  EXPECT_EQ(j["unsorted"], 0);
  EXPECT_EQ(Get("/api/failure-types"), j);

  // Only rules: the types stay.
  base::Json rules = j["rules"];
  rules["partWords"] = {"blue"};
  w = Post("/api/failure-types", base::Json{{"rules", rules}}.dump());
  ASSERT_EQ(w.status, 200) << w.body;
  j = Decode(w);
  EXPECT_EQ(j["rules"]["partWords"], (base::Json{"blue"}));
  EXPECT_EQ(j["types"].size(), 16u);

  // Neither: nothing saved, answered like GET.
  w = Post("/api/failure-types", "{}");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(Decode(w), j);
  w = Post("/api/failure-types", "null");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(Decode(w), j);

  // An empty list: the next build finds no types and stores the built-ins.
  w = Post("/api/failure-types", R"({"types": []})");
  ASSERT_EQ(w.status, 200) << w.body;
  j = Decode(w);
  EXPECT_EQ(names(j), names(first));
  EXPECT_EQ(j["types"][3]["byHand"], 0);  // Humming went, and its hand choice with it
}

TEST_F(FailureTypes, FailedSaves) {
  const auto first = Get("/api/failure-types");
  Sql("CREATE TRIGGER fail_types BEFORE INSERT ON failure_type BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  Response w = Post("/api/failure-types", R"({"types": [{"name": "A"}]})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "The failure types couldn't be saved. Try again.");
  Sql("DROP TRIGGER fail_types;");
  EXPECT_EQ(Get("/api/failure-types"), first);

  // The types are saved, the rules are not: the saved types show at once.
  Sql("CREATE TRIGGER fail_rules BEFORE INSERT ON reading_rule BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  w = Post("/api/failure-types", R"({"types": [{"name": "Colour", "words": ["blue"]}], "rules": {"partWords": []}})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "The settings couldn't be saved. Try again.");
  Sql("DROP TRIGGER fail_rules;");
  const auto j = Get("/api/failure-types");
  ASSERT_EQ(j["types"].size(), 1u);
  EXPECT_EQ(j["types"][0]["name"], "Colour");
  EXPECT_EQ(j["types"][0]["n"], 1);
  EXPECT_EQ(j["rules"], first["rules"]);
}

TEST_F(FailureTypes, AFailedBuild) {
  auto fake = std::make_shared<FakeCases>();
  fake->fail = true;
  f.srv.Cases = fake;
  f.srv.impl().cases.forget();
  Response w = f.Do(Own("GET", "/api/failure-types"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], std::string(kReadFailed));
}

}  // namespace
}  // namespace pel::web
