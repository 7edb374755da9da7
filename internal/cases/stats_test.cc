#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/cases/archive_testutil.h"
#include "internal/cases/cases.h"
#include "internal/cases/testutil.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MessageArchive;
using store::testutil::MustWrite;
using testutil::ScopedTZ;

// 10 Mar 2024 06:00 in Dhaka.
constexpr int64_t kT0 = 1710028800000;
constexpr int64_t kDay = 86400000;

std::string line(const tally& t) {
  std::string out;
  for (const auto& [k, n] : t) out += (out.empty() ? "" : " ") + k + "=" + std::to_string(n);
  return out;
}

std::string keys(const std::vector<const Case*>& list) {
  std::string out;
  for (const Case* c : list) out += (out.empty() ? "" : " ") + c->Key;
  return out;
}

std::string groups(const repeatList& list) {
  std::string out;
  for (const auto& g : list) out += (out.empty() ? "" : " ") + g.barcode + ":" + keys(g.cases);
  return out;
}

class StatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::AddChat(a_.db(), "g1@g.us");
    testutil::AddChat(a_.db(), "g2@g.us");
    // Two fridges come back; one of them three times, in two chats.
    post("g1@g.us", "SR: 1000001\nBarcode: 5150201AA0036\nModel: x\nProblem: not cooling\nSales date: 1 Jan 2024", 0);
    post("g1@g.us", "SR: 1000002\nBarcode: 5150201AA0036\nModel: x\nProblem: noise\nExpert ID: 7", 2 * kDay);
    post("g2@g.us", "SR: 1000003\nBarcode: 5150201AA0036\nModel: x\nProblem: noise\nExpert ID: 7", 40 * kDay);
    post("g2@g.us", "SR: 1000004\nBarcode: 1850202AB0001\nModel: x\nProblem: water leak", 3 * kDay);
    post("g2@g.us", "SR: 1000005\nBarcode: 1850202AB0001\nModel: x\nProblem: qwerty zxcv", 4 * kDay);
    // A unit of another version of the 515 model, and a case without a barcode.
    post("g1@g.us", "SR: 1000006\nBarcode: 5150301AA0077\nModel: x\nProblem: noise\nSales date: 1 Feb 2024", 5 * kDay);
    post("g1@g.us", "SR: 1000007\nModel: x\nProblem: not cooling", 6 * kDay);
    ASSERT_TRUE(SetNote(base::Context(), a_.db(), "sr:1000002", "", "closed", ""));
    auto ix = Build(base::Context(), a_.db());
    ASSERT_TRUE(ix) << ix.error().Message();
    ix_ = *ix;
  }

  void post(const std::string& chat, const std::string& text, int64_t at) {
    MustWrite(a_.db(), [&](store::Tx& tx) -> base::Status {
      const int64_t raw = store::testutil::Raw(tx);
      return tx.Conn().Exec(
          "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, body) "
          "VALUES(?, ?, 1, 'text', ?, ?, 'md_live', ?, ?)",
          chat, "S" + std::to_string(++stanza_), kT0 + at, kT0 + at, raw, text);
    });
  }

  MessageArchive a_;
  int stanza_ = 0;
  std::shared_ptr<const Index> ix_;
};

TEST_F(StatsTest, FiguresOfAFilter) {
  ScopedTZ tz("Asia/Dhaka");
  ASSERT_EQ(ix_->Cases.size(), 7u);
  struct row {
    const char* label;
    QueryPairs query;
    const char* matched;
    const char* types;
    const char* models;
    const char* repeats;
    const char* sold;  // first and last sale month
    int64_t versions;  // rows of two or more versions of a model
    int64_t closed;    // the status count under the filter without its status
  };
  const row rows[] = {
      {"everything",
       {},
       "sr:1000003 sr:1000007 sr:1000006 sr:1000005 sr:1000004 sr:1000002 sr:1000001",
       "Less or no cooling=2 Noise=3 Not sorted yet=1 Water leakage=1",
       "185L=2 515L=4 x=1",
       "5150201AA0036:sr:1000001 sr:1000002 sr:1000003 1850202AB0001:sr:1000004 sr:1000005",
       "2024-01 2024-02",
       2,
       1},
      {"one chat: the groups still hold every case on the fridge",
       {{"chat", "g2@g.us"}},
       "sr:1000003 sr:1000005 sr:1000004",
       "Noise=1 Not sorted yet=1 Water leakage=1",
       "185L=2 515L=1",
       "5150201AA0036:sr:1000001 sr:1000002 sr:1000003 1850202AB0001:sr:1000004 sr:1000005",
       " ",
       0,
       0},
      {"a status: the status counts look past it",
       {{"status", "closed"}},
       "sr:1000002",
       "Noise=1",
       "515L=1",
       "5150201AA0036:sr:1000001 sr:1000002 sr:1000003",
       " ",
       0,
       1},
      {"a filter that matches nothing", {{"q", "no such words"}}, "", "", "", "", " ", 0, 0},
  };
  const auto checks = checkFuncs();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const caseStats s = statsOf(*ix_, checks, parseCaseFilter(r.query));
    EXPECT_EQ(keys(s.sel.matched), r.matched);
    EXPECT_EQ(s.sel.counted.size(), s.sel.matched.size());
    EXPECT_EQ(line(s.types), r.types);
    EXPECT_EQ(line(s.models), r.models);
    EXPECT_EQ(groups(s.repeats), r.repeats);
    EXPECT_EQ(s.firstSale + " " + s.lastSale, r.sold);
    EXPECT_EQ(static_cast<int64_t>(s.versions.size()), r.versions);
    ASSERT_EQ(s.statuses.size(), Statuses().size());
    int64_t closed = 0;
    for (size_t i = 0; i < Statuses().size(); ++i) {
      if (Statuses()[i].Key == "closed") closed = s.statuses[i];
    }
    EXPECT_EQ(closed, r.closed);
    // Whatever the filter, the whole index's figures.
    EXPECT_EQ(s.spanFrom, kT0);
    EXPECT_EQ(s.spanTo, kT0 + 40 * kDay);
    EXPECT_EQ(line(s.byChat), "g1@g.us=4 g2@g.us=3");
    EXPECT_EQ(line(s.allModels), "185L=2 515L=4 x=1");
    ASSERT_EQ(s.checks.size(), caseChecks().size());
  }
}

TEST_F(StatsTest, ServiceVersionsAndTheChecks) {
  ScopedTZ tz("Asia/Dhaka");
  const caseStats s = statsOf(*ix_, checkFuncs(), caseFilter{});
  // Two cases have a sales date: 69 and 43 days in use.
  int64_t known = 0;
  for (const auto& [t, st] : s.service) known += static_cast<int64_t>(st.days.size());
  EXPECT_EQ(known, 2);
  EXPECT_EQ(s.service.at("Less or no cooling").median(), 69);
  EXPECT_EQ(s.service.at("Noise").median(), 43);
  EXPECT_EQ(s.service.at("Water leakage").median(), -1);
  EXPECT_EQ(s.service.at("Noise").buckets[6], 2);  // two noise cases without a sales date
  ASSERT_EQ(s.versions.size(), 2u);
  EXPECT_EQ(fmt::format("{} {} {}/{} {}", s.versions[0].model, s.versions[0].version, s.versions[0].n,
                        s.versions[0].modelTotal, s.versions[0].top),
            "515L 0201 3/4 Noise");
  EXPECT_EQ(s.versions[1].version, "0301");
  for (size_t i = 0; i < caseChecks().size(); ++i) {
    SCOPED_TRACE(caseChecks()[i].key);
    int64_t want = 0;
    for (const auto& c : ix_->Cases) want += caseChecks()[i].test(*c) ? 1 : 0;
    EXPECT_EQ(s.checks[i], want);
  }
  // A check in the filter leaves its own count whole.
  const caseStats nosale = statsOf(*ix_, checkFuncs(), parseCaseFilter({{"check", "nosale"}}));
  EXPECT_EQ(nosale.sel.matched.size(), 5u);
  EXPECT_EQ(nosale.checks, s.checks);
  EXPECT_EQ(expertPosters(*ix_).at("7"), (std::vector<std::pair<std::string, int64_t>>{{"me", 2}}));
}

TEST_F(StatsTest, OneGroup) {
  const auto g = repeatOf(*ix_, "5150201AA0036");
  ASSERT_TRUE(g);
  EXPECT_EQ(keys(g->cases), "sr:1000001 sr:1000002 sr:1000003");
  EXPECT_EQ(g->last, kT0 + 40 * kDay);
  EXPECT_FALSE(repeatOf(*ix_, "5150201AA9999"));
  EXPECT_FALSE(repeatOf(*ix_, ""));
}

// Equal counts and equal places are settled by name, whatever order the cases
// come in: the type shown for a version, a group's place among the repeats,
// and the posters of an Expert ID.
TEST(StatsTies, EqualCountsGoByTheSmallerName) {
  struct row {
    const char* key;
    const char* type;
    const char* version;
    const char* barcode;
    int64_t at;
    const char* sender;
  };
  const std::vector<row> rows = {
      {"sr:1", "Noise", "0201", "B2", 5, "s-d"},      {"sr:2", "Smell", "0201", "B2", 4, "s-b"},
      {"sr:3", "Compressor", "0201", "B1", 5, "s-a"}, {"sr:4", "Light", "0201", "B1", 3, "s-b"},
      {"sr:5", "Smell", "0202", "B3", 5, "s-a"},      {"sr:6", "Light", "0202", "B3", 2, "s-c"},
      {"sr:7", "Smell", "0202", "", 1, "s-d"}};
  std::vector<std::vector<row>> orders = {rows, {rows.rbegin(), rows.rend()}, rows};
  std::rotate(orders[2].begin(), orders[2].begin() + 3, orders[2].end());
  for (size_t o = 0; o < orders.size(); ++o) {
    SCOPED_TRACE("order " + std::to_string(o));
    Index ix;
    std::map<std::string, int> onUnit;
    for (const row& r : orders[o]) onUnit[r.barcode]++;
    for (const row& r : orders[o]) {
      auto c = std::make_shared<Case>();
      c->Key = r.key;
      c->Type = r.type;
      c->Reported = kT0 + r.at * kDay;
      c->Unit.Model = "250L";
      c->Unit.Version = r.version;
      c->UnitOK = true;
      c->Fields.Barcode = r.barcode;
      c->OnUnit = onUnit[r.barcode];
      c->Fields.ExpertID = "E1";
      c->Sender = r.sender;
      ix.ByKey[c->Key] = c;
      ix.Cases.push_back(std::move(c));
    }
    const caseStats s = statsOf(ix, checkFuncs(), caseFilter{});
    ASSERT_EQ(s.versions.size(), 2u);
    EXPECT_EQ(fmt::format("{} {}/{} {} {}", s.versions[0].version, s.versions[0].n, s.versions[0].modelTotal,
                          s.versions[0].top, s.versions[0].topN),
              "0201 4/7 Compressor 1");
    EXPECT_EQ(fmt::format("{} {}/{} {} {}", s.versions[1].version, s.versions[1].n, s.versions[1].modelTotal,
                          s.versions[1].top, s.versions[1].topN),
              "0202 3/7 Smell 2");
    EXPECT_EQ(groups(s.repeats), "B1:sr:4 sr:3 B2:sr:2 sr:1 B3:sr:6 sr:5");
    EXPECT_EQ(expertPosters(ix).at("E1"),
              (std::vector<std::pair<std::string, int64_t>>{{"s-a", 2}, {"s-b", 2}, {"s-d", 2}, {"s-c", 1}}));
    EXPECT_EQ(s.posters, expertPosters(ix));
  }
}

// The figures count by small ids given to each distinct value once per index:
// values that differ only in case, in Unicode form or by being empty stay
// apart, and values the grouping names join stay joined.
TEST(StatsKeys, ValuesThatLookAlikeCountApart) {
  using set = std::function<void(Case&)>;
  struct row {
    const char* name;
    std::vector<std::string> values;
    set apply;
    std::function<std::string(const caseStats&)> figure;
    const char* want;
  };
  const std::vector<row> rows = {
      {"models by case",
       {"250L", "250l", "250L"},
       [](Case&) {},
       [](const caseStats& s) { return line(s.models); },
       "250L=2 250l=1"},
      {"models in two Unicode forms",
       {"Caf\u00e9", "Cafe\u0301"},
       [](Case&) {},
       [](const caseStats& s) { return line(s.allModels); },
       "Cafe\u0301=1 Caf\u00e9=1"},
      {"no model and the unknown model's name",
       {"", "Unknown model"},
       [](Case&) {},
       [](const caseStats& s) { return line(s.models); },
       "Unknown model=2"},
      {"an empty letter code",
       {"", "AA", ""},
       [](Case& c) { c.Unit.Letters = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return line(s.letters); },
       "=2 AA=1"},
      {"experts, one empty",
       {"7", "07", "", "7"},
       [](Case& c) { c.Fields.ExpertID = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return line(s.experts); },
       "07=1 7=2"},
      {"centres the grouping joins",
       {" mirpur", "Mirpur", "", "MIRPUR"},
       [](Case& c) { c.Center = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return line(s.centers) + " | " + line(s.allCenters); },
       "MIRPUR=1 Mirpur=2 Not given=1 | MIRPUR=1 Mirpur=2 Not given=1"},
      {"chats by case",
       {"G1@g.us", "g1@g.us"},
       [](Case& c) { c.Chat = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return line(s.byChat); },
       "G1@g.us=1 g1@g.us=1"},
      {"versions that differ in form",
       {"0201", "0201 ", "", "0201"},
       [](Case& c) { c.Unit.Version = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) {
         std::string out;
         for (const auto& v : s.versions) out += "[" + v.version + "]=" + std::to_string(v.n) + " ";
         return out;
       },
       "[0201]=2 []=1 [0201 ]=1 "},
      {"findings and a type of the same name",
       {"Noise", "", "noise"},
       [](Case& c) { c.Finding = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return line(s.findings.at("Noise")); },
       "Details don't name a cause=1 Noise=1 noise=1"},
      {"posters of one expert, one without a sender",
       {"s-b", "", "s-a", "s-b"},
       [](Case& c) { c.Sender = c.Unit.Model, c.Unit.Model = "x", c.Fields.ExpertID = "E"; },
       [](const caseStats& s) {
         std::string out;
         for (const auto& [sender, n] : s.posters.at("E")) out += sender + "=" + std::to_string(n) + " ";
         return out;
       },
       "s-b=2 s-a=1 "},
      {"barcodes by case",
       {"AB1", "ab1", "AB1", ""},
       [](Case& c) { c.Fields.Barcode = c.Unit.Model, c.Unit.Model = "x"; },
       [](const caseStats& s) { return groups(s.repeats); },
       "AB1:sr:2 sr:0"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    Index ix;
    std::map<std::string, int> onUnit;
    for (size_t i = 0; i < r.values.size(); ++i) {
      auto c = std::make_shared<Case>();
      c->Key = "sr:" + std::to_string(i);
      c->Type = "Noise";
      c->Reported = kT0 - static_cast<int64_t>(i) * kDay;  // newest first
      c->Unit.Model = r.values[i];
      c->UnitOK = true;
      c->Unit.Version = "0201";
      r.apply(*c);
      onUnit[c->Fields.Barcode]++;
      ix.Cases.push_back(std::move(c));
    }
    for (const auto& c : ix.Cases) {
      const_cast<Case&>(*c).OnUnit = c->Fields.Barcode.empty() ? 0 : onUnit[c->Fields.Barcode];
      ix.ByKey[c->Key] = c;
    }
    const auto checks = checkFuncs();
    EXPECT_EQ(r.figure(statsOf(ix, checks, caseFilter{})), r.want);
    // Counted again over the ids already made, and by what was found.
    EXPECT_EQ(r.figure(statsOf(ix, checks, caseFilter{})), r.want);
    EXPECT_EQ(line(statsOf(ix, checks, parseCaseFilter({{"by", "found"}})).types).empty(), false);
  }
}

// An index copied and changed (as a decision applied in place leaves it)
// counts its own cases, never the ids made for the one it was copied from.
TEST(StatsKeys, ACopiedIndexCountsItsOwnCases) {
  Index ix;
  for (int i = 0; i < 3; ++i) {
    auto c = std::make_shared<Case>();
    c->Key = "sr:" + std::to_string(i);
    c->Type = "Noise";
    c->Reported = kT0 - i * kDay;
    c->Center = "Mirpur";
    ix.ByKey[c->Key] = c;
    ix.Cases.push_back(std::move(c));
  }
  const auto checks = checkFuncs();
  prepareFigures(ix);
  EXPECT_EQ(line(statsOf(ix, checks, caseFilter{}).types), "Noise=3");
  Index changed = ix;
  auto c = std::make_shared<Case>(*changed.Cases[1]);
  c->Type = "Smell";
  c->Center = "Uttara";
  changed.Cases[1] = c;
  changed.ByKey[c->Key] = c;
  const caseStats s = statsOf(changed, checks, caseFilter{});
  EXPECT_EQ(line(s.types), "Noise=2 Smell=1");
  EXPECT_EQ(line(s.allCenters), "Mirpur=2 Uttara=1");
  EXPECT_EQ(line(statsOf(ix, checks, caseFilter{}).types), "Noise=3") << "the original keeps its own";
  EXPECT_EQ(ix.ByKey.at("sr:1")->Type, "Noise") << "the copy's map is its own once changed";
}

}  // namespace
}  // namespace pel::cases
