#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MustOpen;
using store::testutil::MustWrite;
using store::testutil::TempDir;

class DecisionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.path());
    ASSERT_TRUE(db_);
  }
  // Every row of a table as "a|b|c" lines, NULL as "~", in key order.
  std::string rows(const char* sql) {
    auto c = db_->Read(base::Context());
    std::string out;
    EXPECT_TRUE((*c)->Each(sql, [&](const sqlite::Stmt& st) {
      for (int i = 0; i < st.Columns(); ++i) out += (i ? "|" : "") + (st.IsNull(i) ? std::string("~") : st.Text(i));
      out += "\n";
    }));
    return out;
  }
  std::string notes() { return rows("SELECT case_key, failure_type, status, note FROM case_note ORDER BY case_key"); }
  std::string reviews() { return rows("SELECT key, decision FROM case_review ORDER BY key"); }
  std::string media() { return rows("SELECT message_id, case_key FROM case_media ORDER BY message_id"); }

  TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

TEST_F(DecisionsTest, CaseNotes) {
  const base::Context ctx;
  struct {
    const char* label;
    const char* type;
    const char* status;
    const char* note;
    std::string want;
  } cases[] = {
      {"a full note", "Noise", "with-ri", "  call back  ", "sr:1|Noise|with-ri|call back\n"},
      {"a type that no list holds is kept", "Humming", "", "", "sr:1|Humming|~|~\n"},
      {"only a status", "", "closed", "   ", "sr:1|~|closed|~\n"},
      {"nothing left: the row goes", "", "", " \t ", ""},
      {"an unknown status counts as none", "", "open", "", ""},
      {"an unknown status beside a note", "", "open", "x", "sr:1|~|~|x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(SetNote(ctx, *db_, "sr:1", c.type, c.status, c.note));
    EXPECT_EQ(notes(), c.want);
  }
  ASSERT_TRUE(SetNote(ctx, *db_, "msg:g@g.us/ABC#2", "Noise", "", ""));
  EXPECT_EQ(loadNotes(ctx, *db_),
            (std::map<std::string, Note>{{"msg:g@g.us/ABC#2", {"Noise", "", ""}}, {"sr:1", {"", "x", ""}}}));
}

TEST_F(DecisionsTest, ReviewRows) {
  const base::Context ctx;
  ASSERT_TRUE(SetPair(ctx, *db_, "pair:sr:1|sr:2", "same"));
  ASSERT_TRUE(SetPair(ctx, *db_, "pair:sr:1|sr:3", "different"));
  ASSERT_TRUE(SetPair(ctx, *db_, "pair:sr:4|sr:5", "Same"));
  ASSERT_TRUE(SetPair(ctx, *db_, "PAIR:sr:6|sr:7", "same"));  // not a pair key: the prefix is exact
  ASSERT_TRUE(SetPair(ctx, *db_, "pairs:x", "same"));
  EXPECT_EQ(loadPairs(ctx, *db_),
            (std::map<std::string, bool>{{"sr:1|sr:2", true}, {"sr:1|sr:3", false}, {"sr:4|sr:5", false}}));
  ASSERT_TRUE(SetPair(ctx, *db_, "pair:sr:1|sr:2", ""));
  ASSERT_TRUE(SetPair(ctx, *db_, "pairs:x", ""));
  EXPECT_EQ(loadPairs(ctx, *db_).size(), 2u);

  ASSERT_TRUE(SetChecked(ctx, *db_, "sr:1", "0123456789abcdef", false));
  ASSERT_TRUE(SetChecked(ctx, *db_, "sr:2", "", false));  // no warnings: nothing to store
  ASSERT_TRUE(SetChecked(ctx, *db_, "sr:3", "fedcba9876543210", false));
  ASSERT_TRUE(SetChecked(ctx, *db_, "sr:3", "fedcba9876543210", true));
  EXPECT_EQ(loadAcks(ctx, *db_), (std::map<std::string, std::string>{{"sr:1", "0123456789abcdef"}}));

  ASSERT_TRUE(MarkNotComplaint(ctx, *db_, "msg:12", false));
  ASSERT_TRUE(MarkNotComplaint(ctx, *db_, "chat:g@g.us", false));
  ASSERT_TRUE(MarkNotComplaint(ctx, *db_, "msg:13", false));
  ASSERT_TRUE(MarkNotComplaint(ctx, *db_, "msg:13", true));
  EXPECT_EQ(loadReviewed(ctx, *db_), (std::set<std::string>{"chat:g@g.us", "msg:12"}));

  EXPECT_EQ(reviews(),
            "PAIR:sr:6|sr:7|same\nack:sr:1|0123456789abcdef\nchat:g@g.us|not-complaint\nmsg:12|not-complaint\n"
            "pair:sr:1|sr:3|different\npair:sr:4|sr:5|Same\n");
}

TEST_F(DecisionsTest, MediaChoicesAndOrphans) {
  const base::Context ctx;
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 10, "sr:1", false));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 11, "not:sr:1", false));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 12, "sr:2", false));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 12, "sr:1", false));  // replaced
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 13, "sr:1", false));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 13, "", true));
  EXPECT_EQ(loadMediaChoices(ctx, *db_),
            (std::map<int64_t, std::string>{{10, "sr:1"}, {11, "not:sr:1"}, {12, "sr:1"}}));

  ASSERT_TRUE(SetNote(ctx, *db_, "sr:1", "Noise", "", ""));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 11, "sr:1", false));
  ASSERT_TRUE(SetMediaCase(ctx, *db_, 14, "not:sr:1", false));
  ASSERT_TRUE(ForgetOrphan(ctx, *db_, "sr:1", 14));  // the choice taking it off goes too
  ASSERT_TRUE(ForgetOrphan(ctx, *db_, "sr:1", 12));
  EXPECT_EQ(media(), "10|sr:1\n11|sr:1\n");
  EXPECT_EQ(notes(), "sr:1|Noise|~|~\n");  // a photo orphan leaves the note alone
  ASSERT_TRUE(ForgetOrphan(ctx, *db_, "sr:1", 0));
  EXPECT_EQ(notes(), "");
  EXPECT_EQ(media(), "10|sr:1\n11|sr:1\n");
}

TEST_F(DecisionsTest, FailedWritesAndReads) {
  const base::Context ctx;
  ASSERT_TRUE(SetNote(ctx, *db_, "sr:1", "Noise", "", ""));
  MustWrite(*db_, [](store::Tx& tx) {
    return tx.Conn().Exec(
        "CREATE TRIGGER injected BEFORE INSERT ON case_review BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  EXPECT_FALSE(SetPair(ctx, *db_, "pair:a|b", "same"));
  EXPECT_FALSE(MarkNotComplaint(ctx, *db_, "msg:1", false));
  EXPECT_EQ(reviews(), "");
  MustWrite(*db_, [](store::Tx& tx) { return tx.Conn().Exec("DROP TABLE case_note"); });
  EXPECT_TRUE(loadNotes(ctx, *db_).empty());
  EXPECT_FALSE(SetNote(ctx, *db_, "sr:1", "Noise", "", ""));
}

TEST(CheckSig, GoldenVectors) {
  auto make = [](std::vector<std::string> notes, std::vector<std::string> conflicts, std::vector<std::string> also,
                 std::vector<std::string> extra) {
    Case c;
    c.Notes = std::move(notes);
    c.Conflicts = std::move(conflicts);
    c.AlsoTypes = std::move(also);
    c.Fields.Extra = std::move(extra);
    return c;
  };
  struct {
    const char* label;
    Case c;
    std::string want;
  } cases[] = {
      {"no warnings", make({}, {}, {}, {}), ""},
      {"notes", make({"b note", "a note"}, {}, {}, {}), "98edb5e8a2e36efe"},
      {"notes in another order", make({"a note", "b note"}, {}, {}, {}), "98edb5e8a2e36efe"},
      {"every list", make({}, {"SR differs"}, {"Noise"}, {"Customer phone: 017"}), "22359c08751d07ef"},
      {"an extra line", make({}, {}, {}, {"x"}), "b9234f9d331c9dc4"},
      {"the same text as a note", make({"x"}, {}, {}, {}), "c618c8ad4fc95e01"},
      {"sorted by bytes", make({"শব্দ", "alpha", "Zeta"}, {}, {}, {}), "f979d5a9dad60628"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.label);
    EXPECT_EQ(CheckSig(t.c), t.want);
  }
}

TEST(Records, JSON) {
  Case c;
  c.Key = "sr:1";
  c.Posts = {5, 5};
  c.Chat = "g@g.us";
  c.Reported = 1700000000000;
  c.Type = std::string(kNotSorted);
  c.Fields.SR = "1";  // never written
  c.Evidence = {{5, "post"}};
  EXPECT_EQ(base::Json(c).dump(),
            R"({"chat":"g@g.us","days":-1,"files":0,"key":"sr:1","onUnit":1,"photos":0,"posts":[5,5],)"
            R"("reported":1700000000000,"sender":"","type":"Not sorted yet","typeByHand":false,)"
            R"("unit":{"letters":"","model":"","serial":"","version":""},"unitOk":false,"unsaved":0,"videos":0})");
  c.Burst = 2;
  c.BurstSize = 3;
  c.Joined = {{"pair:sr:1|msg:g/A", true, false, 7}, {"pair:sr:1|sr:2", false, true, 0}};
  c.Checked = true;
  c.SRs = {"1", "2"};
  const auto j = base::Json(c);
  EXPECT_EQ(j["burst"], 2);
  EXPECT_EQ(j["burstSize"], 3);
  EXPECT_EQ(j["joined"].dump(),
            R"([{"auto":true,"pair":"pair:sr:1|msg:g/A","when":7},{"clash":true,"pair":"pair:sr:1|sr:2"}])");
  EXPECT_EQ(j["checked"], true);
  EXPECT_EQ(j["srs"].dump(), R"(["1","2"])");

  EXPECT_EQ(base::Json(Orphan{"sr:9", "", "closed", "", 0}).dump(), R"({"key":"sr:9","status":"closed"})");
  EXPECT_EQ(base::Json(Orphan{"sr:9", "Noise", "", "n", 12}).dump(),
            R"({"key":"sr:9","note":"n","photo":12,"type":"Noise"})");
  EXPECT_EQ(base::Json(Unread{3, {}, {}, false}).dump(), R"({"found":[],"id":3})");
  EXPECT_EQ(base::Json(Unread{3, {"SR"}, {"sr:1"}, true}).dump(),
            R"({"cases":["sr:1"],"found":["SR"],"id":3,"part":true})");
  EXPECT_EQ(base::Json(Statuses()).dump(),
            R"([{"Key":"unit-asked","Label":"Unit asked for"},{"Key":"unit-in-qa","Label":"Unit in QA"},)"
            R"({"Key":"with-ri","Label":"With R&I"},{"Key":"closed","Label":"Closed"}])");
  EXPECT_EQ(statusLabel("with-ri"), "With R&I");
  EXPECT_EQ(statusLabel("open"), "");
}

}  // namespace
}  // namespace pel::cases
