#include <gtest/gtest.h>

#include <tuple>

// Posts are written with designated initializers that leave the rest at its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "internal/cases/archive_testutil.h"
#include "internal/cases/build.h"
#include "internal/cases/cases.h"
#include "internal/store/roles.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MessageArchive;
using store::testutil::MustWrite;

constexpr int64_t kDay = 86400000;
// 10 Mar 2024 06:00 in Dhaka.
constexpr int64_t kT0 = 1710028800000;

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " | ") + s;
  return out;
}

// A form that is complete with the given first lines.
std::string form(const std::string& lines, const std::string& problem = "noise") {
  return lines + "\nModel: RT-185\nProblem: " + problem + "\n";
}

class BuildTest : public ::testing::Test {
 protected:
  store::DB& db() { return a_.db(); }

  // A chat with a role ("" for none), kept in full unless said otherwise.
  void chat(const std::string& id, const std::string& role = "complaints", bool full = true) {
    testutil::AddChat(db(), id, role, full);
  }

  // The identity of a sender, made on first use.
  std::string person(const std::string& phone) { return testutil::AddPerson(db(), phone); }

  struct Msg {
    std::string chat = "g1@g.us";
    std::string text;
    int64_t ts = kT0;
    std::string sender;  // a phone number, "me", or "" for none
    bool revoked = false;
    std::string caption;
  };
  int64_t post(const Msg& m) {
    const std::string who = m.sender.empty() || m.sender == "me" ? "" : person(m.sender);
    int64_t id = 0;
    MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      const int64_t raw = store::testutil::Raw(tx);
      auto s = tx.Conn().Exec(
          "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, body, caption, "
          "sender_identity_id, revoked_at) VALUES(?, ?, ?, 'text', ?, ?, 'md_live', ?, ?, ?, ?, ?)",
          m.chat, "S" + std::to_string(++stanza_), m.sender == "me" ? 1 : 0, m.ts, m.ts, raw,
          sqlite::NullIfEmpty(m.text), sqlite::NullIfEmpty(m.caption), sqlite::NullIfEmpty(who),
          m.revoked ? std::optional<int64_t>(m.ts + 1000) : std::nullopt);
      id = tx.Conn().LastInsertId();
      return s;
    });
    return id;
  }

  std::shared_ptr<const Index> build() {
    auto ix = Build(base::Context(), db());
    EXPECT_TRUE(ix) << ix.error().Message();
    return ix ? *ix : std::make_shared<const Index>();
  }

  const Case& only(const Index& ix) {
    EXPECT_EQ(ix.Cases.size(), 1u);
    static const Case none;
    return ix.Cases.empty() ? none : *ix.Cases.front();
  }

  static std::string keys(const Index& ix) {
    std::vector<std::string> k;
    for (const auto& c : ix.Cases) k.push_back(c->Key);
    return join(k);
  }

  static std::string evidence(const Case& c) {
    std::string out;
    for (const auto& l : c.Evidence) out += (out.empty() ? "" : " ") + std::to_string(l.ID) + ":" + l.How;
    return out;
  }

  MessageArchive a_;
  int stanza_ = 0;
};

// Every member of a form comes back from the reading's packed form as it
// went in, and the texts the build reads in place are the same.
TEST(PackedForm, GivesBackTheFormItWasMadeOf) {
  auto all = [](const Fields& f) {
    return std::tie(f.CSM, f.ExpertID, f.SR, f.Barcode, f.Model, f.Warranty, f.SalesText, f.Sold, f.FDD, f.Corporate,
                    f.Problem, f.Details, f.SRText, f.BarcodeText, f.WarrantyText, f.Extra, f.Unsure, f.Leftover,
                    f.SalesHow);
  };
  Fields full;
  for (auto* t : {&full.CSM, &full.ExpertID, &full.SR, &full.Barcode, &full.Model, &full.Warranty, &full.SalesText,
                  &full.FDD, &full.Corporate, &full.Problem, &full.Details, &full.SRText, &full.BarcodeText,
                  &full.WarrantyText, &full.Leftover, &full.SalesHow}) {
    *t = "text " + std::to_string(t - &full.CSM);
  }
  full.Sold = std::chrono::sys_seconds(std::chrono::seconds(1709834400));
  full.Extra = {"one", "", "three"};
  full.Unsure = {"A note.", "Another note."};
  Fields edges;
  edges.Sold = std::chrono::sys_seconds(std::chrono::seconds(0));  // a time of 0 is a time
  edges.Details = std::string(70000, 'x') + "\n" + "বিস্তারিত";
  edges.Unsure = {""};
  Fields onlyLists;
  onlyLists.Extra = {"a"};
  const Parser parser = NewParser(DefaultRules().Fields);
  const auto parsed = parser.ParseAll(
      "SR: 12345678 and 99\nBarcode: 5150201AA0036\nModel: RT-185\nWarranty: na\nSales date: 12/25/2024\n"
      "Problem: noise\nProblem: leak\nDetails: fan\nmore\nNotes: extra line");
  ASSERT_EQ(parsed.size(), 1u);
  struct {
    const char* label;
    Fields f;
  } rows[] = {{"empty", Fields{}},
              {"every member", full},
              {"edges", edges},
              {"only a list", onlyLists},
              {"read from a post", parsed[0]}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const PackedForm p(r.f);
    EXPECT_EQ(all(p.unpack()), all(r.f));
    EXPECT_EQ(p.SR(), r.f.SR);
    EXPECT_EQ(p.Barcode(), r.f.Barcode);
    EXPECT_EQ(p.ExpertID(), r.f.ExpertID);
    EXPECT_EQ(p.Problem(), r.f.Problem);
    EXPECT_EQ(p.Details(), r.f.Details);
    EXPECT_EQ(p.SRText(), r.f.SRText);
    EXPECT_EQ(p.SalesHow(), r.f.SalesHow);
  }
}

TEST_F(BuildTest, KeysPostsAndReposts) {
  chat("g1@g.us");
  const int64_t a = post({.text = form("SR: 1234567"), .ts = kT0});
  const int64_t b = post({.text = form("SR: 1234567") + "\n" + form("SR: 1234567\nExpert ID: 9"), .ts = kT0 + 1000});
  const int64_t c = post({.text = form("Barcode: 5150201AA0036") + "\n" + form("Expert ID: 1\nBarcode: 5150201AA0037") +
                                  "\n" + form("Expert ID: 2\nBarcode: 5150201AA0038"),
                          .ts = kT0 + 2000});
  (void)c;
  const auto ix = build();
  EXPECT_EQ(keys(*ix), "msg:g1@g.us/S3 | msg:g1@g.us/S3#2 | msg:g1@g.us/S3#3 | sr:1234567");
  const Case& sr = *ix->ByKey.at("sr:1234567");
  EXPECT_EQ(sr.Posts, (std::vector<int64_t>{a, b, b}));
  EXPECT_EQ(evidence(sr),
            std::to_string(a) + ":post " + std::to_string(b) + ":repost " + std::to_string(b) + ":repost");
  EXPECT_EQ(sr.Reported, kT0);
  EXPECT_EQ(sr.Fields.ExpertID, "9");  // filled by a later post
  EXPECT_TRUE(sr.SRs.empty());
  EXPECT_EQ(sr.Days, -1);
  EXPECT_EQ(sr.OnUnit, 1);
  const auto j = base::Json(sr);
  EXPECT_FALSE(j.contains("burst"));
  EXPECT_EQ(j["onUnit"], 1);
  EXPECT_EQ(ix->Types.size(), 15u);
}

TEST_F(BuildTest, BarcodePairing) {
  struct P {
    int sr;  // 0 for the post without an SR, else the SR's digit
    int64_t at;
    const char* sender;
    const char* problem = "noise";
    const char* expert = "77";
  };
  struct Row {
    const char* label;
    std::vector<P> posts;  // the post without an SR comes last
    int want;              // the SR digit it joins, 0 for none
    bool twoSRNote;
  };
  const char* me = "8801711111111";
  const char* other = "8801722222222";
  const Row rows[] = {
      {"the nearer of two fitting SR posts", {{1, -3 * kDay, me}, {2, -2 * kDay, me}, {0, 0, me}}, 2, true},
      {"equal distance: the first in post order", {{1, -2 * kDay, me}, {2, 2 * kDay, me}, {0, 0, me}}, 1, true},
      {"seven days to the millisecond", {{1, -604800000, me}, {0, 0, me}}, 1, false},
      {"a millisecond more", {{1, -604800001, me}, {0, 0, me}}, 0, false},
      {"another sender with the same Expert ID", {{1, -kDay, other}, {0, 0, me}}, 1, false},
      {"another sender without an Expert ID", {{1, -kDay, other, "noise", ""}, {0, 0, me, "noise", ""}}, 0, false},
      {"other words of one type", {{1, -kDay, me, "water leak"}, {0, 0, me, "pani pore"}}, 1, false},
      {"other words that no type fits", {{1, -kDay, me, "strange"}, {0, 0, me, "odd"}}, 0, false},
  };
  int i = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ++i;
    const std::string chatID = "r" + std::to_string(i) + "@g.us";
    const std::string code = "5150201AA00" + std::to_string(10 + i);  // one unit per row
    chat(chatID);
    int64_t last = 0;
    for (const auto& p : r.posts) {
      std::string lines = "Barcode: " + code + (*p.expert ? "\nExpert ID: " + std::string(p.expert) : "\nCSM: x");
      if (p.sr) lines = "SR: " + std::to_string(i) + std::string(6, char('0' + p.sr)) + "\n" + lines;
      last = post({.chat = chatID, .text = form(lines, p.problem), .ts = kT0 + p.at, .sender = p.sender});
    }
    const std::string own = "msg:" + chatID + "/S" + std::to_string(stanza_);
    const std::string want = r.want ? "sr:" + std::to_string(i) + std::string(6, char('0' + r.want)) : own;
    const auto ix = build();
    const Case* c = nullptr;
    for (const auto& cs : ix->Cases) {
      if (std::find(cs->Posts.begin(), cs->Posts.end(), last) != cs->Posts.end()) c = cs.get();
    }
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Key, want);
    if (r.want) {
      ASSERT_FALSE(c->Joined.empty());
      EXPECT_EQ(c->Joined.back(), (Join{"pair:" + want + "|" + own, true, false, kT0}));
      EXPECT_EQ(evidence(*c).ends_with(std::to_string(last) + ":repost"), true);
    } else {
      EXPECT_TRUE(c->Joined.empty());
    }
    const bool noted =
        std::find(c->Notes.begin(), c->Notes.end(),
                  "Another complaint of this fridge fits the post without an SR of 10 Mar 06:00 as well; "
                  "check it's on the right one.") != c->Notes.end();
    EXPECT_EQ(noted, r.twoSRNote) << join(c->Notes);
  }
}

TEST_F(BuildTest, PairDecisions) {
  chat("g1@g.us");
  const std::string code = "Barcode: 5150201AA0036\nExpert ID: 77";
  post({.text = form("SR: 1111111\n" + code), .ts = kT0 - kDay});
  post({.text = form(code), .ts = kT0});               // S2: would pair with sr:1111111
  post({.text = form("SR: 3333333"), .ts = kT0 + 1});  // S3
  post({.text = form("SR: 4444444"), .ts = kT0 + 2});  // S4
  post({.text = form("SR: 5555555"), .ts = kT0 + 3});  // S5
  const base::Context ctx;
  ASSERT_TRUE(SetPair(ctx, db(), "pair:msg:g1@g.us/S2|sr:1111111", "different"));  // the own key first
  ASSERT_TRUE(SetPair(ctx, db(), "pair:sr:3333333|sr:4444444", "same"));
  ASSERT_TRUE(SetPair(ctx, db(), "pair:sr:4444444|sr:3333333", "same"));  // would close a loop
  ASSERT_TRUE(SetPair(ctx, db(), "pair:sr:5555555|sr:4444444", "same"));  // sr:4444444 already leads elsewhere
  const auto ix = build();
  EXPECT_EQ(keys(*ix), "sr:5555555 | sr:3333333 | msg:g1@g.us/S2 | sr:1111111");
  const Case& merged = *ix->ByKey.at("sr:3333333");
  EXPECT_EQ(merged.Posts.size(), 2u);
  ASSERT_EQ(merged.Joined.size(), 2u);
  EXPECT_EQ(merged.Joined[0], (Join{"pair:sr:3333333|sr:4444444", false, false, kT0 + 2}));
  EXPECT_EQ(merged.Joined[1], (Join{"pair:sr:4444444|sr:3333333", false, true, 0}));
  EXPECT_EQ(ix->ByKey.at("sr:5555555")->Joined, (std::vector<Join>{{"pair:sr:5555555|sr:4444444", false, true, 0}}));
  EXPECT_EQ(merged.SRs, (std::vector<std::string>{"3333333", "4444444"}));
}

TEST_F(BuildTest, ComplaintChatsAndTheFirstRunUpgrade) {
  chat("four@g.us", "");
  chat("five@g.us", "");
  chat("latest@g.us", "", false);
  chat("tests@g.us", "tests");
  for (int i = 0; i < 5; ++i) {
    if (i < 4) post({.chat = "four@g.us", .text = form("SR: 100000" + std::to_string(i)), .ts = kT0 + i});
    post({.chat = "five@g.us", .text = form("SR: 200000" + std::to_string(i)), .ts = kT0 + i});
    post({.chat = "latest@g.us", .text = form("SR: 300000" + std::to_string(i)), .ts = kT0 + i});
    post({.chat = "tests@g.us", .text = form("SR: 400000" + std::to_string(i)), .ts = kT0 + i});
  }
  auto ix = build();
  EXPECT_EQ(ix->Cases.size(), 5u);
  EXPECT_EQ(ix->Marked, (std::map<std::string, int>{{"five@g.us", 5}}));
  EXPECT_EQ(ix->Elsewhere, (std::map<std::string, int>{{"four@g.us", 4}}));
  EXPECT_EQ(store::ChatRole(db(), "five@g.us"), "complaints");
  EXPECT_EQ(db().Meta("chat_roles_init"), R"({"five@g.us":5})");

  post({.chat = "four@g.us", .text = form("SR: 1000009"), .ts = kT0 + 10});
  ix = build();
  EXPECT_EQ(ix->Cases.size(), 5u);  // the upgrade runs once per archive
  EXPECT_EQ(ix->Marked, (std::map<std::string, int>{{"five@g.us", 5}}));
  EXPECT_EQ(ix->Elsewhere, (std::map<std::string, int>{{"four@g.us", 5}}));
}

TEST_F(BuildTest, CandidatesAndNotes) {
  chat("g1@g.us");
  const int64_t revoked = post({.text = form("SR: 1234567"), .ts = kT0, .revoked = true});
  post({.text = "SR: 7654321 Model: X Problem: noise", .ts = kT0 + 1});  // one line: not a form
  const int64_t captioned = post({.text = "", .ts = kT0 + 2, .caption = form("SR: 2222222")});
  const int64_t bengali = post({.text = "এসআর: ১২৩৪৫৬৮\nমডেল: X\nসমস্যা: শব্দ", .ts = kT0 + 3});
  const auto ix = build();
  EXPECT_EQ(keys(*ix), "sr:1234568 | sr:2222222 | sr:1234567");
  EXPECT_EQ(ix->ByKey.at("sr:2222222")->Posts, std::vector<int64_t>{captioned});
  EXPECT_EQ(ix->ByKey.at("sr:1234568")->Posts, std::vector<int64_t>{bengali});
  EXPECT_EQ(ix->ByKey.at("sr:1234567")->Posts, std::vector<int64_t>{revoked});
  EXPECT_EQ(join(ix->ByKey.at("sr:1234567")->Notes),
            "A post of it (10 Mar 06:00) was deleted for everyone by its sender afterwards. It's kept and counted; "
            "check it wasn't withdrawn or posted by mistake.");
}

TEST_F(BuildTest, Details) {
  chat("g1@g.us");
  const base::Context ctx;
  // A decoded barcode starting with 0, a model line naming other litres.
  post({.text = "SR: 1000001\nBarcode: 0250201AA0036\nModel: RT 255 Ltr\nProblem: noise", .ts = kT0});
  // A barcode that doesn't decode: the model line stands for the unit.
  post({.text = "SR: 1000002\nBarcode: 515-0201-0036\nModel: RT-185\nProblem: noise", .ts = kT0 + 1});
  // Words that fit two types equally.
  post({.text = "SR: 1000003\nModel: X\nProblem: hum", .ts = kT0 + 2});
  // A sale date read day first lies after the complaint.
  post({.text = "SR: 1000004\nModel: X\nProblem: noise\nSales date: 03/09/2024", .ts = kT0 + 3});
  // Days from the sale.
  post(
      {.text = "SR: 1000005\nModel: X\nProblem: noise\nSales date: 1 March 2024\nDetails: door broken", .ts = kT0 + 4});
  // A note stored under an older reading of the SR.
  post({.text = "SR: DHK1000006\nModel: X\nProblem: noise", .ts = kT0 + 5});
  ASSERT_TRUE(SetNote(ctx, db(), "sr:1000006", "Light", "closed", "old key"));
  ASSERT_TRUE(SetNote(ctx, db(), "sr:1000003", "Noise", "", ""));
  ASSERT_TRUE(SetNote(ctx, db(), "sr:9999999", "", "", "gone"));
  ASSERT_TRUE(SetNote(ctx, db(), "sr:8888888", "", "", ""));  // holds nothing: deleted, so never an orphan
  ASSERT_TRUE(SetMediaCase(ctx, db(), 42, "not:sr:7777777", false));
  ASSERT_TRUE(SetMediaCase(ctx, db(), 43, "not:sr:1000006", false));
  std::vector<Type> types = BuiltinTypes();
  types.push_back(Type{0, "Hum", {"hum"}, false});
  types.insert(types.begin(), Type{0, "Buzz", {"hum"}, false});
  ASSERT_TRUE(SaveTypes(ctx, db(), types));

  const auto ix = build();
  const Case& c1 = *ix->ByKey.at("sr:1000001");
  EXPECT_TRUE(c1.UnitOK);
  EXPECT_EQ(c1.Unit.Model, "25L");
  EXPECT_EQ(join(c1.Notes),
            "The barcode starts with 0, so the model reads as 25L. Check the barcode was typed right. | The model line "
            "says \u201CRT 255 Ltr\u201D but the barcode gives 25L. The barcode's model is used.");
  const Case& c2 = *ix->ByKey.at("sr:1000002");
  EXPECT_FALSE(c2.UnitOK);
  EXPECT_EQ(c2.Unit.Model, "RT-185");
  EXPECT_EQ(c2.Model, "RT-185");
  const Case& c3 = *ix->ByKey.at("sr:1000003");
  EXPECT_EQ(c3.Type, "Noise");  // chosen by hand
  EXPECT_TRUE(c3.TypeByHand);
  EXPECT_EQ(c3.AlsoTypes, (std::vector<std::string>{"Hum", "Buzz"}));  // tied, then the reading's own
  const Case& c4 = *ix->ByKey.at("sr:1000004");
  EXPECT_LT(c4.Days, 0);
  EXPECT_EQ(join(c4.Notes),
            "The sales date \u201C03/09/2024\u201D was read day first (3 Sep 2024), which is after the "
            "complaint; month first it would be 9 Mar 2024.");
  const Case& c5 = *ix->ByKey.at("sr:1000005");
  EXPECT_EQ(c5.Days, 9);
  EXPECT_EQ(c5.Type, "Noise");
  EXPECT_EQ(c5.Finding, "Body, rust or damage");
  EXPECT_EQ(c5.FindWords, std::vector<std::string>{"broken"});
  const Case& c6 = *ix->ByKey.at("sr:DHK1000006");
  EXPECT_EQ(c6.Note, "old key");
  EXPECT_EQ(c6.Status, "closed");
  EXPECT_EQ(c6.Type, "Light");
  EXPECT_EQ(ix->ByHand.at(43), "not:sr:DHK1000006");
  ASSERT_EQ(ix->Orphans.size(), 2u);
  EXPECT_EQ(ix->Orphans[0], (Orphan{"sr:7777777", "", "", "", 42}));
  EXPECT_EQ(ix->Orphans[1], (Orphan{"sr:9999999", "", "", "gone", 0}));
}

TEST_F(BuildTest, TwoBuildsAgree) {
  chat("g1@g.us");
  post({.text = form("SR: 1111111\nBarcode: 5150201AA0036"), .ts = kT0, .sender = "8801711111111"});
  post({.text = form("SR: 2222222\nBarcode: 5150201AA0036"), .ts = kT0 + 1000, .sender = "8801711111111"});
  post({.text = form("Barcode: 5150201AA0036", "door broken"), .ts = kT0 + 2000, .sender = "8801711111111"});
  auto dump = [](const Index& ix) {
    base::Json j = base::Json::array();
    for (const auto& c : ix.Cases) j.push_back(*c);
    return j.dump() + base::Json(ix.Unread).dump() + base::Json(ix.Orphans).dump();
  };
  const auto a = build();
  const auto b = build();
  EXPECT_EQ(dump(*a), dump(*b));
}

TEST_F(BuildTest, UnreadListAndAcknowledgements) {
  chat("g1@g.us");
  chat("g2@g.us");
  chat("other@g.us", "other");
  const base::Context ctx;
  const int64_t looks = post({.text = "SR: 1234567\nProblem: noise\nthanks", .ts = kT0});
  const int64_t withRest =
      post({.text = form("SR: 2222222\nExpert ID: 1") + "Expert ID: 2\nSR: 3333333\nModel: Y\n", .ts = kT0 + 1});
  const int64_t dismissed = post({.text = "SR: 4444444\nProblem: noise\nthanks", .ts = kT0 + 2});
  post({.chat = "g2@g.us", .text = "SR: 5555555\nProblem: noise\nthanks", .ts = kT0 + 3});
  post({.chat = "other@g.us", .text = "SR: 6666666\nProblem: noise\nthanks", .ts = kT0 + 4});
  ASSERT_TRUE(MarkNotComplaint(ctx, db(), "msg:" + std::to_string(dismissed), false));
  ASSERT_TRUE(MarkNotComplaint(ctx, db(), "chat:g2@g.us", false));

  auto ix = build();
  ASSERT_EQ(ix->Unread.size(), 2u);
  EXPECT_EQ(ix->Unread[0], (Unread{looks, {"SR", "Actual problem"}, {}, false}));
  EXPECT_EQ(ix->Unread[1], (Unread{withRest, {"Expert ID", "SR", "Model"}, {"sr:2222222"}, true}));

  const Case& c = *ix->ByKey.at("sr:2222222");
  EXPECT_FALSE(c.Checked);
  const std::string sig = CheckSig(c);
  ASSERT_FALSE(sig.empty());
  ASSERT_TRUE(SetChecked(ctx, db(), c.Key, sig, false));
  ix = build();
  EXPECT_TRUE(ix->ByKey.at("sr:2222222")->Checked);
  // A new warning makes it unchecked again, with no write.
  post({.text = form("SR: 2222222\nExpert ID: 9"), .ts = kT0 + 5});
  ix = build();
  EXPECT_FALSE(ix->ByKey.at("sr:2222222")->Checked);
}

// The test that picks the messages the form reader reads is made on the bytes
// as they are read; it must pick exactly what the same test as SQL patterns
// over the body, a line feed and the caption picks.
TEST(MayHoldForm, PicksWhatTheSQLPatternsPick) {
  static constexpr std::string_view kSQL = R"sql(
SELECT length(t) - length(replace(t, char(10), '')) >= 3
    OR (instr(t, ':') > 0 AND (
          t GLOB '*[0-9][0-9][0-9][0-9][0-9][0-9]*'
       OR t GLOB '*[০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯][০১২৩৪৫৬৭৮৯]*'
       OR length(t) - length(replace(t, ':', '')) >= 3))
FROM (SELECT ? || char(10) || ? AS t)
)sql";
  struct Row {
    const char* label;
    std::string body, caption;
    bool want;
  } rows[] = {
      {"nothing", "", "", false},
      {"two line feeds and the joining one", "a\nb\nc", "", true},
      {"one line feed in each and the joining one", "a\nb", "c\nd", true},
      {"two line feeds in all", "a\nb", "c", false},
      {"a colon and six digits", "SR: 123456", "", true},
      {"a colon and five digits", "SR: 12345", "", false},
      {"six digits without a colon", "SR 1234567", "", false},
      {"the colon in the body, the digits in the caption", "SR:", "1234567", true},
      {"digits cut by the joining line feed", "SR: 123", "456", false},
      {"a colon and six Bengali digits", "এসআর: ১২৩৪৫৬", "", true},
      {"five Bengali digits", "এসআর: ১২৩৪৫", "", false},
      {"ASCII and Bengali digits mixed", "SR: 123৪৫৬", "", false},
      {"three colons", "a: b: c:", "", true},
      {"colons split between body and caption", "a: b:", "c:", true},
      {"two colons", "a: b:", "", false},
      {"Bengali digits after a letter", "x:ক১২৩৪৫৬", "", true},
  };
  MessageArchive a;
  auto conn = a.db().Read(base::Context());
  ASSERT_TRUE(conn);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto sql = (*conn)->QueryInt(kSQL, r.body, r.caption);
    ASSERT_TRUE(sql) << sql.error().Message();
    EXPECT_EQ(*sql != 0, r.want) << "the SQL patterns";
    EXPECT_EQ(mayHoldForm(r.body, r.caption), r.want);
  }
}

}  // namespace
}  // namespace pel::cases
