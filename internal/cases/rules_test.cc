#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/cases/testutil.h"
#include "internal/cases/text.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MustOpen;
using store::testutil::MustWrite;
using store::testutil::TempDir;

class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.path());
    ASSERT_TRUE(db_);
  }
  std::string rows() {
    auto c = db_->Read(base::Context());
    std::string out;
    EXPECT_TRUE((*c)->Each("SELECT name, words FROM reading_rule ORDER BY name",
                           [&](const sqlite::Stmt& st) { out += st.Text(0) + "=" + st.Text(1) + ";"; }));
    return out;
  }
  int forms(const Rules& r, std::string_view post) {
    return static_cast<int>(NewParser(r.Fields).ParseAll(post).size());
  }

  TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

bool sameRules(const Rules& a, const Rules& b) {
  return a.Fields == b.Fields && a.PartWords == b.PartWords && a.DenyAfter == b.DenyAfter &&
         a.DenyBefore == b.DenyBefore;
}

TEST_F(RulesTest, NoRowsMeansTheBuiltInRules) {
  EXPECT_TRUE(sameRules(LoadRules(base::Context(), *db_), DefaultRules()));
  // A copy: changing it leaves the built-in table alone.
  Rules r = DefaultRules();
  r.Fields[0].Names.clear();
  EXPECT_FALSE(BuiltinFields()[0].Names.empty());
}

TEST_F(RulesTest, SaveAndLoad) {
  Rules r = DefaultRules();
  for (auto& f : r.Fields) {
    if (f.Key == "sr") f.Names = {"SR No", " sr no ", "", "Ticket"};
  }
  r.Fields.push_back(FormField{"colour", "Colour", {"colour"}, 0});
  r.PartWords = {};
  r.DenyAfter = {" nai ", "NAI", "না"};
  ASSERT_TRUE(SaveRules(base::Context(), *db_, r));

  const std::string all = rows();
  EXPECT_NE(all.find("field:sr=SR No\nTicket;"), std::string::npos) << all;
  EXPECT_NE(all.find("field:colour=colour;"), std::string::npos) << all;
  EXPECT_NE(all.find("part=;"), std::string::npos) << all;
  EXPECT_NE(all.find("deny_after=nai\nনা;"), std::string::npos) << all;

  const Rules got = LoadRules(base::Context(), *db_);
  ASSERT_EQ(got.Fields.size(), BuiltinFields().size());  // the unknown key is ignored
  EXPECT_EQ(got.Fields[2].Key, "sr");
  EXPECT_EQ(got.Fields[2].Names, (std::vector<std::string>{"SR No", "Ticket"}));
  EXPECT_EQ(got.Fields[0].Names, BuiltinFields()[0].Names);
  EXPECT_TRUE(got.PartWords.empty());  // saved empty: no part words at all
  EXPECT_EQ(got.DenyAfter, (std::vector<std::string>{"nai", "না"}));
  EXPECT_EQ(got.DenyBefore, DefaultRules().DenyBefore);
}

TEST_F(RulesTest, FieldNamesDecideWhatIsRead) {
  const std::string english = "SR: 1234567\nModel: X\nProblem: noise";
  const std::string bengali = "এসআর: 1234567\nModel: X\nProblem: noise";
  EXPECT_EQ(forms(LoadRules(base::Context(), *db_), english), 1);

  Rules r = DefaultRules();
  r.Fields[2].Names.clear();
  ASSERT_EQ(r.Fields[2].Key, "sr");
  ASSERT_TRUE(SaveRules(base::Context(), *db_, r));
  Rules got = LoadRules(base::Context(), *db_);
  EXPECT_TRUE(got.Fields[2].Names.empty());
  EXPECT_EQ(forms(got, english), 0);
  EXPECT_EQ(forms(got, bengali), 0);

  r.Fields[2].Names = {"এসআর"};
  ASSERT_TRUE(SaveRules(base::Context(), *db_, r));
  got = LoadRules(base::Context(), *db_);
  EXPECT_EQ(forms(got, english), 0);
  EXPECT_EQ(forms(got, bengali), 1);
}

TEST_F(RulesTest, AFailedSaveChangesNothing) {
  ASSERT_TRUE(SaveRules(base::Context(), *db_, DefaultRules()));
  const std::string before = rows();
  MustWrite(*db_, [](store::Tx& tx) {
    return tx.Conn().Exec(
        "CREATE TRIGGER injected BEFORE INSERT ON reading_rule WHEN NEW.name = 'deny_before' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  Rules r = DefaultRules();
  r.PartWords = {"lid"};
  r.Fields[0].Names = {"engineer"};
  EXPECT_FALSE(SaveRules(base::Context(), *db_, r));
  EXPECT_EQ(rows(), before);
}

TEST_F(RulesTest, AFailedReadGivesTheBuiltInRules) {
  Rules r = DefaultRules();
  r.PartWords = {"lid"};
  ASSERT_TRUE(SaveRules(base::Context(), *db_, r));
  MustWrite(*db_, [](store::Tx& tx) { return tx.Conn().Exec("DROP TABLE reading_rule"); });
  EXPECT_TRUE(sameRules(LoadRules(base::Context(), *db_), DefaultRules()));
}

TEST(CleanWords, Table) {
  struct {
    const char* label;
    std::vector<std::string> in, want;
  } cases[] = {
      {"trimmed, blanks dropped", {" a ", "", "\t", "b"}, {"a", "b"}},
      {"later repeats ignoring case", {"SR No", "sr no", "Sr No ", "sr"}, {"SR No", "sr"}},
      {"Bengali and Latin capitals", {"এসআর", "এসআর ", "É", "é"}, {"এসআর", "É"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cleanWords(c.in), c.want);
  }
  EXPECT_EQ(splitLines("door\r\n Door\n\nbody"), (std::vector<std::string>{"door", "body"}));
}

TEST(RulesJSON, Keys) {
  Rules r;
  r.Fields = {FormField{"sr", "SR", {"sr"}, kSR}};
  r.PartWords = {"door"};
  r.DenyAfter = {"na"};
  r.DenyBefore = {"no"};
  const base::Json j = r;
  EXPECT_EQ(
      j.dump(),
      R"({"denyAfter":["na"],"denyBefore":["no"],"fields":[{"key":"sr","names":["sr"],"title":"SR"}],"partWords":["door"]})");
  const Rules back = j.get<Rules>();
  EXPECT_EQ(back.Fields[0].Key, "sr");
  EXPECT_EQ(back.Fields[0].field, kNoField);  // never carried by JSON
  EXPECT_EQ(back.PartWords, r.PartWords);
}

}  // namespace
}  // namespace pel::cases
