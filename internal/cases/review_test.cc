#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MustOpen;
using store::testutil::TempDir;

class ReviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.path());
    ASSERT_TRUE(db_);
    auto warned = std::make_shared<Case>();
    warned->Key = "sr:1111111";
    warned->Notes = {"The barcode starts with 0."};
    auto calm = std::make_shared<Case>();
    calm->Key = "sr:2222222";
    ix_.Cases = {warned, calm};
    ix_.ByKey = {{warned->Key, warned}, {calm->Key, calm}};
    Orphan note, photo;
    note.Key = photo.Key = "sr:9";
    note.Note = "gone";
    photo.Photo = 77;
    ix_.Orphans = {note, photo};
  }
  std::string rows(const char* sql) {
    auto c = db_->Read(base::Context());
    std::string out;
    EXPECT_TRUE((*c)->Each(sql, [&](const sqlite::Stmt& st) {
      for (int i = 0; i < st.Columns(); ++i) out += (i ? "|" : "") + st.Text(i);
      out += "\n";
    }));
    return out;
  }
  std::string reviews() { return rows("SELECT key, decision FROM case_review ORDER BY key"); }
  void exec(const std::string& sql) {
    ASSERT_TRUE(db_->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(sql); }));
  }
  base::Status review(ReviewAsk ask) { return Review(base::Context(), *db_, &ix_, ask); }

  TempDir dir_;
  std::shared_ptr<store::DB> db_;
  Index ix_;
};

TEST_F(ReviewTest, RefusalsWriteNothing) {
  struct {
    const char* label;
    ReviewAsk ask;
    const base::Sentinel* want;
  } cases[] = {
      {"a pair with another decision", {.key = "pair:sr:1|sr:2", .decision = "maybe"}, &kNothingToChange},
      {"a pair without a bar", {.key = "pair:sr:1", .decision = "same"}, &kNothingToChange},
      {"a key of no known form", {.key = "case:sr:1"}, &kNothingToChange},
      {"an empty key", {}, &kNothingToChange},
      {"a key of 1,001 characters", {.key = "msg:" + std::string(997, '1')}, &kKeyTooLong},
      {"a key of 1,001 Bengali characters",
       {.key = "chat:" +
               [] {
                 std::string s;
                 for (int i = 0; i < 996; ++i) s += "ক";
                 return s;
               }()},
       &kKeyTooLong},
      {"an acknowledgement of a case that is gone", {.key = "ack:sr:3333333"}, &kCaseGone},
      {"warnings changed since the page showed them",
       {.key = "ack:sr:1111111", .sig = "0123456789abcdef"},
       &kWarningsChanged},
      {"an empty signature when there are warnings", {.key = "ack:sr:1111111", .sig = ""}, &kWarningsChanged},
      {"forgetting a case that isn't lost", {.key = "orphan:sr:1111111"}, &kCaseBack},
      {"forgetting a photo the index doesn't list", {.key = "orphan:sr:9", .photo = 78}, &kCaseBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = review(c.ask);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(*c.want)) << s.error().Message();
    EXPECT_EQ(reviews(), "");
  }
  // Without an index at hand neither can go on.
  EXPECT_TRUE(Review(base::Context(), *db_, nullptr, {.key = "ack:sr:1111111"}).error().Is(kCaseGone));
  EXPECT_TRUE(Review(base::Context(), *db_, nullptr, {.key = "orphan:sr:9"}).error().Is(kCaseBack));
  // A key of exactly 1,000 characters is taken.
  EXPECT_TRUE(review({.key = "msg:" + std::string(996, '1')}));
}

TEST_F(ReviewTest, Decisions) {
  const std::string sig = CheckSig(*ix_.ByKey["sr:1111111"]);
  ASSERT_EQ(sig.size(), 16u);
  struct {
    const char* label;
    ReviewAsk ask;
    std::string want;  // case_review afterwards
  } steps[] = {
      {"same", {.key = "pair:sr:1|sr:2", .decision = "same"}, "pair:sr:1|sr:2|same\n"},
      {"different replaces it", {.key = "pair:sr:1|sr:2", .decision = "different"}, "pair:sr:1|sr:2|different\n"},
      {"undo whatever the decision says", {.key = "pair:sr:1|sr:2", .decision = "nonsense", .undo = true}, ""},
      {"acknowledged without a signature: the present one", {.key = "ack:sr:1111111"}, "ack:sr:1111111|" + sig + "\n"},
      {"undone", {.key = "ack:sr:1111111", .undo = true}, ""},
      {"acknowledged with the signature shown", {.key = "ack:sr:1111111", .sig = sig}, "ack:sr:1111111|" + sig + "\n"},
      {"undo needs no matching signature", {.key = "ack:sr:1111111", .undo = true, .sig = "x"}, ""},
      {"a case without warnings keeps no acknowledgement", {.key = "ack:sr:2222222", .sig = ""}, ""},
      {"a post is no complaint", {.key = "msg:42"}, "msg:42|not-complaint\n"},
      {"a chat holds none", {.key = "chat:g@g.us"}, "chat:g@g.us|not-complaint\nmsg:42|not-complaint\n"},
      {"the post taken back", {.key = "msg:42", .undo = true}, "chat:g@g.us|not-complaint\n"},
  };
  for (const auto& c : steps) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(review(c.ask));
    EXPECT_EQ(reviews(), c.want);
  }
}

TEST_F(ReviewTest, ForgettingLostDecisions) {
  exec(
      "INSERT INTO case_note(case_key, note, updated_at) VALUES('sr:9', 'gone', 1), ('sr:1111111', 'kept', 1);"
      "INSERT INTO case_media(message_id, case_key, updated_at) VALUES(77, 'sr:9', 1), (78, 'not:sr:9', 1),"
      " (79, 'sr:1111111', 1);");
  ASSERT_TRUE(review({.key = "orphan:sr:9", .photo = 77}));
  EXPECT_EQ(rows("SELECT message_id, case_key FROM case_media ORDER BY 1"), "78|not:sr:9\n79|sr:1111111\n");
  EXPECT_EQ(rows("SELECT case_key FROM case_note ORDER BY 1"), "sr:1111111\nsr:9\n");
  ASSERT_TRUE(review({.key = "orphan:sr:9"}));
  EXPECT_EQ(rows("SELECT case_key FROM case_note ORDER BY 1"), "sr:1111111\n");
}

TEST(Limits, TypesAndRules) {
  const std::string word100(100, 'w'), word101(101, 'w');
  std::string bengali101;
  for (int i = 0; i < 101; ++i) bengali101 += "ক";
  auto many = [](size_t n) { return std::vector<std::string>(n, "w"); };
  auto type = [](std::string name, std::vector<std::string> words = {}) {
    Type t;
    t.Name = std::move(name);
    t.Words = std::move(words);
    return t;
  };
  struct {
    const char* label;
    std::vector<Type> types;
    std::string want;
  } types[] = {
      {"the built-ins", BuiltinTypes(), ""},
      {"200 types", std::vector<Type>(200, type("a")), ""},
      {"201 types", std::vector<Type>(201, type("a")), "At most 200 failure types can be saved."},
      {"200 words", {type("a", many(200))}, ""},
      {"201 words", {type("a", many(201))}, "A failure type can hold at most 200 words."},
      {"a word of 100", {type("a", {word100})}, ""},
      {"a word of 101", {type("a", {word101})}, "A word can be at most 100 characters long."},
      {"a Bengali word of 101", {type("a", {bengali101})}, "A word can be at most 100 characters long."},
      {"a name of 101", {type(word101)}, "A failure type's name can be at most 100 characters long."},
  };
  for (const auto& c : types) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(typesOverLimit(c.types), c.want);
  }
  auto with = [](auto change) {
    Rules r = DefaultRules();
    change(r);
    return r;
  };
  struct {
    const char* label;
    Rules rules;
    std::string want;
  } rules[] = {
      {"the built-ins", DefaultRules(), ""},
      {"50 names", with([&](Rules& r) { r.Fields[0].Names = many(50); }), ""},
      {"51 names", with([&](Rules& r) { r.Fields[3].Names = many(51); }), "A field can have at most 50 names."},
      {"a name of 101", with([&](Rules& r) { r.Fields[0].Names.push_back(word101); }),
       "A field name can be at most 100 characters long."},
      {"200 part words", with([&](Rules& r) { r.PartWords = many(200); }), ""},
      {"201 part words", with([&](Rules& r) { r.PartWords = many(201); }),
       "A list of words can hold at most 200 words."},
      {"201 words after", with([&](Rules& r) { r.DenyAfter = many(201); }),
       "A list of words can hold at most 200 words."},
      {"201 words before", with([&](Rules& r) { r.DenyBefore = many(201); }),
       "A list of words can hold at most 200 words."},
      {"a negation word of 101", with([&](Rules& r) { r.DenyBefore.push_back(word101); }),
       "A word can be at most 100 characters long."},
  };
  for (const auto& c : rules) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(rulesOverLimit(c.rules), c.want);
  }
}

}  // namespace
}  // namespace pel::cases
