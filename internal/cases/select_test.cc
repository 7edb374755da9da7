#include <gtest/gtest.h>

#include <ctime>
#include <functional>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/testutil.h"

namespace pel::cases {
namespace {

using testutil::ScopedTZ;

// Milliseconds of a local wall-clock time.
int64_t local(int y, int mo, int d, int h = 12, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::string keysOf(const std::vector<const Case*>& list) {
  std::string out;
  for (const Case* c : list) out += (out.empty() ? "" : " ") + c->Key;
  return out;
}

// An index of the given cases, put newest first as the build leaves them.
std::shared_ptr<Index> indexOf(std::vector<Case> list) {
  auto ix = std::make_shared<Index>();
  for (auto& c : list) {
    auto p = std::make_shared<Case>(std::move(c));
    ix->ByKey[p->Key] = p;
    ix->Cases.push_back(p);
  }
  std::stable_sort(ix->Cases.begin(), ix->Cases.end(),
                   [](const auto& a, const auto& b) { return a->Reported > b->Reported; });
  return ix;
}

// A plain case with nothing to doubt: typed, sold, decoded, with a photo.
Case plain(std::string key) {
  Case c;
  c.Key = std::move(key);
  c.Type = "Cooling";
  c.Fields.Sold = std::chrono::sys_seconds{std::chrono::hours(24 * 19000)};
  c.Days = 40;
  c.UnitOK = true;
  c.Photos = 1;
  c.Fields.SR = "1234567";
  return c;
}

std::string caught(const Case& c) {
  std::string out;
  for (const auto& ck : caseChecks()) {
    if (ck.test(c)) out += (out.empty() ? "" : " ") + std::string(ck.key);
  }
  return out;
}

TEST(CaseChecks, EachCheckCatchesItsDoubt) {
  struct row {
    const char* label;
    std::function<void(Case&)> change;
    const char* want;
  };
  const std::vector<row> rows = {
      {"nothing to doubt", [](Case&) {}, ""},
      {"untyped", [](Case& c) { c.Type = std::string(kNotSorted); }, "untyped"},
      {"no sales date", [](Case& c) { c.Fields.Sold.reset(), c.Days = -1; }, "nosale"},
      {"sale after the complaint", [](Case& c) { c.Days = -3; }, "salelater"},
      {"barcode not decoded", [](Case& c) { c.UnitOK = false; }, "barcode"},
      {"no media at all", [](Case& c) { c.Photos = 0; }, "nomedia"},
      {"a video is media", [](Case& c) { c.Photos = 0, c.Videos = 1; }, ""},
      {"a file alone is no media", [](Case& c) { c.Photos = 0, c.Files = 2; }, "nomedia"},
      {"two unsaved and nothing saved", [](Case& c) { c.Photos = 0, c.Unsaved = 2; }, "unsaved"},
      {"conflicts", [](Case& c) { c.Conflicts = {"x"}; }, "conflict"},
      {"notes", [](Case& c) { c.Notes = {"x"}; }, "unsure"},
      {"also types", [](Case& c) { c.AlsoTypes = {"Noise"}; }, "severaltypes"},
      {"maybe same", [](Case& c) { c.MaybeSame = {"sr:9"}; }, "maybesame"},
      {"close call", [](Case& c) { c.Doubts = 1; }, "closecall"},
      {"no SR", [](Case& c) { c.Fields.SR.clear(); }, "nosr"},
      {"warranty not understood", [](Case& c) { c.Fields.WarrantyText = "maybe"; }, "warranty"},
      {"warranty read as yes", [](Case& c) { c.Fields.WarrantyText = "Yes", c.Fields.Warranty = "yes"; }, ""},
      {"extra lines", [](Case& c) { c.Fields.Extra = {"Colour: red"}; }, "extra"},
      {"acknowledged silences 7, 8, 9 and 14 only",
       [](Case& c) {
         c.Conflicts = {"x"}, c.Notes = {"y"}, c.AlsoTypes = {"Noise"}, c.Fields.Extra = {"z"};
         c.MaybeSame = {"sr:9"}, c.Doubts = 2, c.Checked = true;
       },
       "maybesame closecall"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Case c = plain("sr:1");
    r.change(c);
    EXPECT_EQ(caught(c), r.want);
  }
}

TEST(CaseChecks, TableAndTests) {
  const auto& list = caseChecks();
  ASSERT_EQ(list.size(), 14u);
  std::string keys;
  for (const auto& c : list) keys += std::string(c.key) + " ";
  EXPECT_EQ(keys,
            "untyped nosale salelater barcode nomedia unsaved conflict unsure severaltypes maybesame closecall nosr "
            "warranty extra ");
  EXPECT_EQ(list[6].text,
            "were posted again with something different (the barcode, sales date, centre, problem\u2026). The first "
            "post's answer is used; every difference is listed on the case page.");
  EXPECT_EQ(list[10].label, "Photo could belong to another case");
  auto fns = checkFuncs();
  EXPECT_EQ(fns.size(), 14u);
  Case c = plain("k");
  c.Doubts = 1;
  EXPECT_TRUE(fns.at("closecall")(c));
  EXPECT_FALSE(fns.at("nosr")(c));
}

TEST(CaseChecks, Buckets) {
  const std::pair<int, int> rows[] = {{-1, 6},  {-400, 6}, {0, 0},   {7, 0},       {8, 1},
                                      {30, 1},  {31, 2},   {91, 2},  {92, 3},      {182, 3},
                                      {183, 4}, {365, 4},  {366, 5}, {1 << 30, 5}, {2147483647, 5}};
  for (auto [days, want] : rows) {
    SCOPED_TRACE(days);
    EXPECT_EQ(bucketOf(days), want);
  }
  ASSERT_EQ(serviceBuckets().size(), 6u);
  EXPECT_EQ(serviceBuckets()[2].label, "1\u20133 months");
  EXPECT_EQ(serviceBuckets()[5].upto, 1 << 30);
}

QueryPairs qs(std::initializer_list<std::pair<std::string, std::string>> l) { return QueryPairs(l); }

TEST(CaseFilter, ParsesWhatItCanRead) {
  ScopedTZ tz("Asia/Dhaka");
  auto f = parseCaseFilter(qs({{"type", "a| b |"},
                               {"type", "c"},
                               {"model", " | "},
                               {"q", "  Cool DOOR "},
                               {"letters", "ab "},
                               {"from", "2024-05-01"},
                               {"to", "2024-05-31"},
                               {"bucket", "5"},
                               {"once", "1"},
                               {"repeat", "yes"},
                               {"by", "Found"},
                               {"expert", " E1 "},
                               {"expert", "E2"}}));
  ASSERT_TRUE(f.type);
  EXPECT_EQ(*f.type, (std::set<std::string, std::less<>>{"a", "b", "c"}));
  EXPECT_FALSE(f.model);
  EXPECT_EQ(f.q, "cool door");
  EXPECT_EQ(f.letters, "AB ");
  EXPECT_EQ(f.from, local(2024, 5, 1, 0));
  EXPECT_EQ(f.to, local(2024, 6, 1, 0));
  EXPECT_EQ(f.bucket, 5);
  EXPECT_TRUE(f.once);
  EXPECT_FALSE(f.repeat);
  EXPECT_EQ(f.by, "");
  EXPECT_EQ(f.expert, " E1 ");

  for (const char* bad : {"6", "-1", "two", "", "1x", "99999999999999999999"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parseCaseFilter(qs({{"bucket", bad}})).bucket, -1);
  }
  for (const char* bad : {"2024-02-30", "2024-5-01", "01-05-2024", "2024-05-01x", "yesterday"}) {
    SCOPED_TRACE(bad);
    auto g = parseCaseFilter(qs({{"from", bad}, {"to", bad}, {"status", "closed"}}));
    EXPECT_FALSE(g.from);
    EXPECT_FALSE(g.to);
    EXPECT_EQ(g.status, "closed");  // the rest still applies
  }
  // The last day of a year moves into the next.
  EXPECT_EQ(parseCaseFilter(qs({{"to", "2024-12-31"}})).to, local(2025, 1, 1, 0));
}

// The cases every filter row below is tried on.
std::shared_ptr<Index> filterCases() {
  std::vector<Case> list;
  auto add = [&](std::string key, int64_t at, const std::function<void(Case&)>& f) {
    Case c = plain(std::move(key));
    c.Reported = at;
    c.Unit.Model = "250L";
    c.Center = "dhaka centre";
    c.Chat = "g1";
    f(c);
    list.push_back(std::move(c));
  };
  add("may31", local(2024, 5, 31, 23, 59), [](Case& c) { c.Status = "unit-asked"; });
  add("jun1", local(2024, 6, 1, 0, 0), [](Case& c) {
    c.Unit.Model.clear();
    c.Center = "  ";
    c.Status = "closed";
    c.Chat = "g2";
  });
  add("hand", local(2024, 4, 2), [](Case& c) {
    c.Type = "Gas leak";
    c.TypeByHand = true;
    c.Finding = "Compressor";
    c.Status = "with-ri";
    c.Fields.CSM = "Mirpur   Service";
    c.Note = "Customer called twice";
  });
  add("found", local(2024, 4, 3), [](Case& c) {
    c.Finding = "Compressor";
    c.Unit.Version = "0201";
    c.Unit.Letters = "AB";
    c.OnUnit = 2;
    c.Fields.ExpertID = "E7";
    c.Fields.Problem = "Not cooling at all";
    c.Fields.Details = "door gasket torn";
  });
  add("unsold", local(2024, 3, 1), [](Case& c) {
    c.Fields.Sold.reset();
    c.Days = -1;
    c.Type = "Noise";
    c.Fields.SR.clear();
    c.Fields.Problem = "KÜHLT nicht, ΣΑΣ ঠান্ডা হয় না \xffX";
    c.Fields.Details = "\u212A-tag";  // the Kelvin sign, whose small letter is ASCII
    c.Note = "\u023A";                // a capital whose small letter takes more bytes
  });
  add("year", local(2024, 3, 2), [](Case& c) { c.Days = 366; });
  return indexOf(std::move(list));
}

TEST(CaseFilter, MatchTable) {
  ScopedTZ tz("Asia/Dhaka");
  auto ix = filterCases();
  auto checks = checkFuncs();
  struct row {
    const char* label;
    QueryPairs q;
    const char* want;
  };
  const std::vector<row> rows = {
      {"nothing", {}, "jun1 may31 found hand year unsold"},
      {"to is the end of its day", {{"to", "2024-05-31"}, {"from", "2024-05-31"}}, "may31"},
      {"from is the start of its day", {{"from", "2024-06-01"}}, "jun1"},
      {"bad dates are ignored", {{"from", "2024-13-01"}, {"to", "soon"}, {"chat", "g2"}}, "jun1"},
      {"unknown model", {{"model", "Unknown model"}}, "jun1"},
      {"model set", {{"model", "250L|Unknown model"}}, "jun1 may31 found hand year unsold"},
      {"centre not given", {{"csm", "Not given"}}, "jun1"},
      {"centre name", {{"csm", "Dhaka centre"}}, "may31 found hand year unsold"},
      {"raw centre text is not the name", {{"csm", "dhaka centre"}}, ""},
      {"type a|b", {{"type", "Noise|Gas leak"}}, "hand unsold"},
      {"repeated type key", {{"type", "Noise"}, {"type", "Gas leak"}}, "hand unsold"},
      {"by found groups by finding", {{"type", "Compressor"}, {"by", "found"}}, "found"},
      {"by found keeps a hand type", {{"type", "Gas leak"}, {"by", "found"}}, "hand"},
      {"without by the finding is no type", {{"type", "Compressor"}}, ""},
      {"reported ignores by", {{"reported", "Cooling"}, {"by", "found"}}, "jun1 may31 found year"},
      {"expert exactly", {{"expert", "E7"}}, "found"},
      {"expert case matters", {{"expert", "e7"}}, ""},
      {"status open", {{"status", "open"}}, "may31 found hand year unsold"},
      {"status none", {{"status", "none"}}, "found year unsold"},
      {"status closed", {{"status", "closed"}}, "jun1"},
      {"version", {{"ver", "0201"}}, "found"},
      {"letters upper-cased", {{"letters", "ab"}}, "found"},
      {"repeat", {{"repeat", "1"}}, "found"},
      {"month", {{"month", "2024-05"}}, "may31"},
      {"finding name", {{"finding", "Details don't name a cause"}}, "jun1 may31 year unsold"},
      {"finding", {{"finding", "Compressor"}}, "found hand"},
      {"sold month", {{"sold", "2022-01"}}, "jun1 may31 found hand year"},
      {"sold month elsewhere", {{"sold", "2024-01"}}, ""},
      {"bucket", {{"bucket", "5"}}, "year"},
      {"bucket of no sales date never passes", {{"bucket", "0"}}, ""},
      {"bucket 6 is ignored", {{"bucket", "6"}, {"month", "2024-03"}}, "year unsold"},
      {"check", {{"check", "nosr"}}, "unsold"},
      {"check that names nothing", {{"check", "nosuchkey"}}, ""},
      {"q needs every word", {{"q", "cooling GASKET"}}, "found"},
      {"q one word missing", {{"q", "gasket leak"}}, ""},
      {"q against the raw centre text", {{"q", "mirpur   service"}}, "hand"},
      {"q in the note", {{"q", "twice"}}, "hand"},
      {"q lower-cases letters beyond ASCII", {{"q", "kühlt σασ"}}, "unsold"},
      {"q written in capitals beyond ASCII", {{"q", "KÜHLT ΣΑΣ"}}, "unsold"},
      {"q in Bengali", {{"q", "ঠান্ডা না"}}, "unsold"},
      {"q over an unreadable byte", {{"q", "\uFFFDx"}}, "unsold"},
      {"q without the letter beyond ASCII", {{"q", "kuhlt"}}, ""},
      {"q finds a sign whose small letter is ASCII", {{"q", "k-tag"}}, "unsold"},
      {"q finds a letter that grows when lower-cased", {{"q", "\u2C65"}}, "unsold"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto f = parseCaseFilter(r.q);
    EXPECT_EQ(keysOf(selectCases(*ix, checks, f).matched), r.want);
  }
}

TEST(CaseFilter, Names) {
  Case c;
  EXPECT_EQ(modelName(c), "Unknown model");
  EXPECT_EQ(findingName(c), "Details don't name a cause");
  const std::pair<const char*, const char*> centres[] = {
      {"", "Not given"},  {" \t ", "Not given"}, {"  dhaka  north ", "Dhaka  north"},
      {"émile", "Émile"}, {"ঢাকা", "ঢাকা"},      {"Dhaka", "Dhaka"}};
  for (auto [in, want] : centres) {
    SCOPED_TRACE(in);
    c.Center = in;
    EXPECT_EQ(centerOf(c), want);
  }
  ScopedTZ tz("Asia/Dhaka");
  EXPECT_EQ(monthOf(local(2024, 1, 1, 0, 0)), "2024-01");
  EXPECT_EQ(monthOf(local(2024, 1, 1, 0, 0) - 1), "2023-12");
}

// Months named in a row, as the figures name them, equal monthOf of each
// time, across the ends of months in zones whose clocks shift at midnight,
// by quarter hours, or that skipped a whole day.
TEST(CaseGrouping, MonthsNamedInARowEqualEachMonthOf) {
  for (const char* zone : {"Asia/Dhaka", "America/Sao_Paulo", "Asia/Kathmandu", "Pacific/Apia", "Australia/Lord_Howe",
                           "America/Havana", "UTC"}) {
    SCOPED_TRACE(zone);
    ScopedTZ tz(zone);
    monthNames names;
    // From 2012 to 2024, newest first as the index holds them, in steps that
    // are not a whole number of hours, and back up past a month's end.
    const int64_t newest = 1'730'000'000'000, oldest = 1'320'000'000'000;
    int checked = 0;
    for (int64_t t = newest; t > oldest; t -= 7'777'777) {
      ASSERT_EQ(names.of(t), monthOf(t)) << t;
      ASSERT_EQ(names.of(t - 1), monthOf(t - 1)) << t - 1;
      ++checked;
    }
    for (int64_t t = oldest; t < oldest + 400'000'000'000; t += 59'999'999) ASSERT_EQ(names.of(t), monthOf(t)) << t;
    EXPECT_GT(checked, 1000);
  }
}

TEST(CaseFilter, OnceCountsTheOldestOfEachBatchTypeAndModel) {
  ScopedTZ tz("Asia/Dhaka");
  std::vector<Case> list;
  auto add = [&](std::string key, int64_t at, int burst, std::string type, std::string model) {
    Case c = plain(std::move(key));
    c.Reported = at;
    c.Burst = burst;
    c.BurstSize = burst ? 3 : 0;
    c.Type = std::move(type);
    c.Unit.Model = std::move(model);
    list.push_back(std::move(c));
  };
  add("b1", local(2024, 5, 1, 10), 1, "Cooling", "250L");
  add("b2", local(2024, 5, 1, 10, 20), 1, "Cooling", "250L");
  add("b3", local(2024, 5, 1, 10, 40), 1, "Noise", "250L");
  add("b4", local(2024, 5, 1, 10, 50), 1, "Cooling", "");
  add("c1", local(2024, 5, 2, 9), 2, "Cooling", "250L");
  add("lone", local(2024, 5, 3), 0, "Cooling", "250L");
  auto ix = indexOf(std::move(list));
  auto checks = checkFuncs();

  auto sel = selectCases(*ix, checks, parseCaseFilter(qs({{"once", "1"}})));
  EXPECT_EQ(keysOf(sel.matched), "lone c1 b4 b3 b2 b1");
  EXPECT_EQ(keysOf(sel.counted), "lone c1 b4 b3 b1");
  ASSERT_TRUE(sel.leads);
  EXPECT_EQ(sel.leads->size(), 5u);

  // A filter that leaves the oldest out counts none of its batch-mates.
  sel = selectCases(*ix, checks, parseCaseFilter(qs({{"once", "1"}, {"from", "2024-05-02"}})));
  EXPECT_EQ(keysOf(sel.counted), "lone c1");
  sel = selectCases(*ix, checks, parseCaseFilter(qs({{"once", "1"}, {"q", "nothing has this"}})));
  EXPECT_EQ(keysOf(sel.counted), "");

  // Without once everything matched is counted and there are no leads.
  sel = selectCases(*ix, checks, parseCaseFilter(qs({{"once", "true"}})));
  EXPECT_EQ(keysOf(sel.counted), keysOf(sel.matched));
  EXPECT_FALSE(sel.leads);
}

std::string itemsOf(const std::optional<rising>& r) {
  std::string out;
  for (const auto& it : r->items) {
    out += it.kind + ":" + it.name + " " + std::to_string(it.recent) + "/" + fmt::format("{:g}", it.usual) + " [";
    for (size_t i = 0; i < it.series.size(); ++i) out += (i ? "," : "") + std::to_string(it.series[i]);
    out += "]; ";
  }
  return out;
}

constexpr int64_t kDay = 86'400'000;

TEST(Rising, WindowsAndThresholds) {
  ScopedTZ tz("Asia/Dhaka");
  auto checks = checkFuncs();
  EXPECT_FALSE(risingOf(Index{}, checks, std::nullopt, caseFilter{}));
  EXPECT_EQ(toJSON(std::optional<rising>{}).dump(), "null");

  const int64_t newest = local(2024, 6, 15, 18);
  const int64_t end = local(2024, 6, 16, 0);
  std::vector<Case> list;
  int n = 0;
  auto add = [&](int64_t at, std::string type, std::string model = "") {
    Case c = plain("k" + std::to_string(n++));
    c.Reported = at;
    c.Type = std::move(type);
    c.Unit.Model = std::move(model);
    list.push_back(std::move(c));
  };
  add(newest, "Cooling", "250L");
  // Recent window: Cooling 3 in all, Noise 3, Door 2, Not sorted 5.
  add(end - 30 * kDay, "Cooling", "250L");  // exactly 30 days before the end: still the latest window
  add(end - 2 * kDay, "Cooling");
  for (int i = 0; i < 3; ++i) add(end - (3 + i) * kDay, "Noise", "300L");
  for (int i = 0; i < 2; ++i) add(end - (3 + i) * kDay, "Door");
  for (int i = 0; i < 5; ++i) add(end - (3 + i) * kDay, std::string(kNotSorted));
  // Earlier windows: Cooling 1 and 1 (mean 1: rises), Noise 3 and 0 (mean 1.5: doesn't).
  add(end - 30 * kDay - 1, "Cooling");  // a millisecond earlier: window 1
  add(end - 70 * kDay, "Noise", "300L");
  add(end - 75 * kDay, "Noise", "300L");
  add(end - 80 * kDay, "Noise", "300L");
  add(end - 85 * kDay, "Cooling");
  auto ix = indexOf(std::move(list));

  auto r = risingOf(*ix, checks, std::nullopt, caseFilter{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->windows, 2);
  EXPECT_EQ(r->from, "2024-05-17");
  EXPECT_EQ(r->to, "2024-06-15");
  EXPECT_EQ(itemsOf(r), "type:Cooling 3/1 [1,1,3]; ");

  // Dates and month of the filter don't narrow it; a type filter does.
  auto f = parseCaseFilter(qs({{"month", "2024-01"}, {"from", "2024-06-10"}, {"to", "2024-06-10"}}));
  EXPECT_EQ(itemsOf(risingOf(*ix, checks, std::nullopt, f)), "type:Cooling 3/1 [1,1,3]; ");
  f = parseCaseFilter(qs({{"type", "Noise"}}));
  EXPECT_EQ(itemsOf(risingOf(*ix, checks, std::nullopt, f)), "");
}

TEST(Rising, FewWindowsAndTheSixItemCap) {
  ScopedTZ tz("Asia/Dhaka");
  auto checks = checkFuncs();
  const int64_t end = local(2024, 6, 16, 0);
  std::vector<Case> list;
  int n = 0;
  auto add = [&](int64_t at, std::string type) {
    Case c = plain("k" + std::to_string(n++));
    c.Reported = at;
    c.Type = std::move(type);
    list.push_back(std::move(c));
  };
  // All within 60 days: at most one earlier window, whatever the counts.
  for (int i = 0; i < 9; ++i) add(end - kDay - i * 1000, "Cooling");
  add(end - 59 * kDay, "Noise");
  auto r = risingOf(*indexOf(list), checks, std::nullopt, caseFilter{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->windows, 1);
  EXPECT_TRUE(r->items.empty());
  EXPECT_EQ(toJSON(r).dump(), R"({"from":"2024-05-17","to":"2024-06-15","windows":1,"items":[]})");

  // Seven rising types, rising by 9..3 over a mean of 0 across six windows:
  // six are listed and one more is counted.
  list.clear();
  const char* names[] = {"A", "B", "C", "D", "E", "F", "G"};
  for (int t = 0; t < 7; ++t) {
    for (int i = 0; i < 9 - t; ++i) add(end - kDay - i * 1000, names[t]);
  }
  add(end - 200 * kDay, "Old");
  r = risingOf(*indexOf(list), checks, std::nullopt, caseFilter{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->windows, 6);
  ASSERT_EQ(r->items.size(), 6u);
  EXPECT_EQ(r->items.front().name, "A");
  EXPECT_EQ(r->items.back().name, "F");
  EXPECT_EQ(r->more, 1);
  EXPECT_EQ(r->items.front().series, (std::vector<int>{0, 0, 0, 0, 0, 0, 9}));
  auto j = toJSON(r);
  EXPECT_EQ(j["more"], 1);
}

// The panel counts by exact names: names that differ only in case or Unicode
// form stay apart, an empty type is a type of its own, a model named like the
// stand-in for none is still a model, and a type a decision gives a case is
// counted under its new name, however the figures are made.
TEST(Rising, NamesCountedAsTheyAreWritten) {
  ScopedTZ tz("Asia/Dhaka");
  const auto checks = checkFuncs();
  const int64_t end = local(2024, 6, 16, 0);
  struct recent {
    int n;
    std::string type, model, finding;
  };
  struct row {
    const char* label;
    std::vector<recent> cases;  // each reported in the latest window
    QueryPairs query;
    std::string before;
    std::map<std::string, std::string> decided;  // the types a decision changes, old to new
    std::string after;
  };
  const std::string nfc = "Caf\u00e9", nfd = "Cafe\u0301";
  const std::vector<row> rows = {
      {"names differing only in case",
       {{3, "Cooling", "", ""}, {3, "cooling", "", ""}},
       {},
       "type:Cooling 3/0 [0,0,3]; type:cooling 3/0 [0,0,3]; ",
       {},
       ""},
      {"names differing only in Unicode form",
       {{3, nfc, "", ""}, {3, nfd, "", ""}},
       {},
       "type:" + nfd + " 3/0 [0,0,3]; type:" + nfc + " 3/0 [0,0,3]; ",
       {},
       ""},
      {"an empty type; no model, and a model written as the stand-in for none",
       {{3, "", "", ""}, {3, "Door", std::string(kUnknownModel), ""}},
       {},
       "type: 3/0 [0,0,3]; type:Door 3/0 [0,0,3]; model:Unknown model 3/0 [0,0,3]; ",
       {},
       ""},
      {"a type and a model of one name: the model first",
       {{3, "250L", "250L", ""}},
       {},
       "model:250L 3/0 [0,0,3]; type:250L 3/0 [0,0,3]; ",
       {},
       ""},
      {"by what was found",
       {{3, "Cooling", "", "Fan"}, {3, "Cooling", "", "fan"}},
       {{"by", "found"}},
       "type:Fan 3/0 [0,0,3]; type:fan 3/0 [0,0,3]; ",
       {},
       ""},
      {"a decision names a type no case had",
       {{3, "Cooling", "", ""}, {3, std::string(kNotSorted), "", ""}, {1, "Noise", "", ""}},
       {},
       "type:Cooling 3/0 [0,0,3]; ",
       {{std::string(kNotSorted), "Noise (fan)"}},
       "type:Cooling 3/0 [0,0,3]; type:Noise (fan) 3/0 [0,0,3]; "},
      {"a decision moves cases between names differing in case",
       {{3, "Noise", "", ""}, {2, "noise", "", ""}},
       {},
       "type:Noise 3/0 [0,0,3]; ",
       {{"Noise", "noise"}},
       "type:noise 5/0 [0,0,5]; "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<Case> list;
    int n = 0;
    for (const auto& g : r.cases) {
      for (int i = 0; i < g.n; ++i) {
        Case c = plain("k" + std::to_string(n++));
        c.Reported = end - kDay - n * 1000;
        c.Type = g.type;
        c.Unit.Model = g.model;
        c.Finding = g.finding;
        list.push_back(std::move(c));
      }
    }
    Case old = plain("old");  // two earlier windows
    old.Reported = end - 85 * kDay;
    old.Type = "Old";
    list.push_back(std::move(old));
    auto ix = indexOf(std::move(list));
    // The dates of the filter play no part, whichever way the panel is made.
    QueryPairs dated = r.query;
    dated.emplace_back("month", "2024-06");
    const auto f = parseCaseFilter(r.query), fd = parseCaseFilter(dated);
    const caseStats s = statsOf(*ix, checks, f), sd = statsOf(*ix, checks, fd);
    EXPECT_EQ(itemsOf(risingOf(*ix, checks, std::nullopt, f)), r.before);
    EXPECT_EQ(itemsOf(s.rising), r.before);
    EXPECT_EQ(itemsOf(sd.rising), r.before);
    if (r.decided.empty()) continue;

    // The decision as applying it in place leaves the index: the changed
    // cases new, every other shared.
    auto to = std::make_shared<Index>(*ix);
    for (auto& cp : to->Cases) {
      auto it = r.decided.find(cp->Type);
      if (it == r.decided.end()) continue;
      auto c = std::make_shared<Case>(*cp);
      c->Type = it->second;
      c->TypeByHand = true;
      cp = c;
    }
    carryFigures(*ix, *to);
    const auto carried = statsAfter(*to, checks, f, *ix, s);
    ASSERT_TRUE(carried);
    const auto carriedDated = statsAfter(*to, checks, fd, *ix, sd);
    ASSERT_TRUE(carriedDated);
    const caseStats fresh = statsOf(*to, checks, f);
    EXPECT_EQ(itemsOf(carried->rising), r.after);
    EXPECT_EQ(itemsOf(carriedDated->rising), r.after);
    EXPECT_EQ(itemsOf(fresh.rising), r.after);
    EXPECT_EQ(itemsOf(risingOf(*to, checks, std::nullopt, fd)), r.after);
    // The checks follow the new types too ("untyped" among them).
    EXPECT_EQ(carried->checks, fresh.checks);
    int64_t untyped = 0;
    for (const auto& c : to->Cases) untyped += c->Type == kNotSorted ? 1 : 0;
    EXPECT_EQ(fresh.checks[0], untyped);
  }
}

// Figures carried over a decision count the batches as a fresh count does:
// a batched case that leaves or enters the filter moves them, any other
// decision leaves them as they were.
TEST(StatsCarry, BatchFiguresFollowCasesIntoAndOutOfTheFilter) {
  ScopedTZ tz("Asia/Dhaka");
  const auto checks = checkFuncs();
  std::vector<Case> list;
  const int bursts[] = {1, 1, 2, 2, 0, 3, 4};
  for (int i = 0; i < 7; ++i) {
    Case c = plain("k" + std::to_string(i));
    c.Reported = local(2024, 6, 1) + i * 60'000;
    c.Type = i == 5 ? "Cooling" : "Noise";
    c.Burst = bursts[i];
    list.push_back(std::move(c));
  }
  auto ix = indexOf(std::move(list));
  struct row {
    const char* label;
    std::string key, type, status;
    int64_t groups, cases;  // under the filter, after the decision
  };
  const std::vector<row> rows = {
      {"a status: nothing moves", "k2", "Noise", "closed", 3, 5},
      {"one of a batch's two leaves", "k2", "Cooling", "", 3, 4},
      {"a batch's only case leaves", "k6", "Cooling", "", 2, 4},
      {"a case of another batch comes in", "k5", "Noise", "", 4, 6},
      {"a case in no batch leaves", "k4", "Cooling", "", 3, 5},
  };
  const auto f = parseCaseFilter(qs({{"type", "Noise"}}));
  const caseStats before = statsOf(*ix, checks, f);
  EXPECT_EQ(before.burstGroups, 3);
  EXPECT_EQ(before.burstCases, 5);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto to = std::make_shared<Index>(*ix);
    for (auto& cp : to->Cases) {
      if (cp->Key != r.key) continue;
      auto c = std::make_shared<Case>(*cp);
      c->Type = r.type;
      c->Status = r.status;
      cp = c;
    }
    carryFigures(*ix, *to);
    const auto carried = statsAfter(*to, checks, f, *ix, before);
    ASSERT_TRUE(carried);
    const caseStats fresh = statsOf(*to, checks, f);
    EXPECT_EQ(carried->burstGroups, r.groups);
    EXPECT_EQ(carried->burstCases, r.cases);
    EXPECT_EQ(fresh.burstGroups, r.groups);
    EXPECT_EQ(fresh.burstCases, r.cases);
    EXPECT_EQ(carried->statuses, fresh.statuses);
  }
}

// A decision on a case of a repeat group: the carried figures list the
// group with the case as it is now, and the figures carried from keep their
// own group as it was, for a request still reading the index before.
TEST(StatsCarry, ARepeatGroupTakesTheDecidedCaseAndLeavesTheOldFiguresAlone) {
  ScopedTZ tz("Asia/Dhaka");
  const auto checks = checkFuncs();
  std::vector<Case> list;
  for (int i = 0; i < 6; ++i) {
    Case c = plain("k" + std::to_string(i));
    c.Reported = local(2024, 6, 1) + i * 60'000;
    c.Fields.Barcode = i < 3 ? "B1" : i < 5 ? "B2" : "";
    c.OnUnit = i < 3 ? 3 : i < 5 ? 2 : 1;
    list.push_back(std::move(c));
  }
  auto ix = indexOf(std::move(list));
  auto dump = [](const caseStats& s) {
    std::string out;
    for (const auto& g : s.repeats) {
      out += g.barcode + ":";
      for (const Case* c : g.cases) out += " " + c->Key + "=" + c->Type + (c->Note.empty() ? "" : "/" + c->Note);
      out += "; ";
    }
    return out;
  };
  const std::string was = "B1: k0=Cooling k1=Cooling k2=Cooling; B2: k3=Cooling k4=Cooling; ";
  struct row {
    const char* label;
    std::string filter, key, type, note, want;
  };
  const std::vector<row> rows = {
      {"a note on a case of the larger group", "", "k1", "Cooling", "seen",
       "B1: k0=Cooling k1=Cooling/seen k2=Cooling; B2: k3=Cooling k4=Cooling; "},
      {"a type on a case of the smaller group", "", "k4", "Noise", "",
       "B1: k0=Cooling k1=Cooling k2=Cooling; B2: k3=Cooling k4=Noise; "},
      {"a case on no barcode", "", "k5", "Noise", "", was},
      {"a case that stays out of the filter", "Cooling", "k0", "Smell", "",
       "B1: k0=Smell k1=Cooling k2=Cooling; B2: k3=Cooling k4=Cooling; "},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const auto f = parseCaseFilter(r.filter.empty() ? QueryPairs{} : qs({{"type", r.filter}}));
    const caseStats before = statsOf(*ix, checks, f);
    auto to = std::make_shared<Index>(*ix);
    for (auto& cp : to->Cases) {
      if (cp->Key != r.key) continue;
      auto c = std::make_shared<Case>(*cp);
      c->Type = r.type;
      c->Note = r.note;
      cp = c;
    }
    carryFigures(*ix, *to);
    const auto carried = statsAfter(*to, checks, f, *ix, before);
    ASSERT_TRUE(carried);
    EXPECT_EQ(dump(*carried), r.want);
    EXPECT_EQ(dump(statsOf(*to, checks, f)), r.want);
    EXPECT_EQ(dump(before), was) << "the figures of the index before";
    EXPECT_EQ(carried->posters, before.posters);
    EXPECT_EQ(carried->chats, before.chats);
  }
}

// The home page's box: the months' counts, this month's types, the unsorted
// and the doubtful cases, whose warnings a look silences but a possible twin
// not.
TEST(Summary, CountsTheMonthsTheUnsortedAndTheDoubtful) {
  ScopedTZ tz("Asia/Dhaka");
  struct row {
    const char* label;
    std::function<void(Case&)> change;
    int64_t thisMonth, lastMonth, unsorted, doubtful;
    std::string top;
  };
  const int64_t now = local(2024, 6, 15);
  const std::vector<row> rows = {
      {"this month", [](Case&) {}, 1, 0, 0, 0, "Cooling=1"},
      {"the first minute of this month", [](Case& c) { c.Reported = local(2024, 6, 1, 0, 0); }, 1, 0, 0, 0,
       "Cooling=1"},
      {"the last minute of last month", [](Case& c) { c.Reported = local(2024, 5, 31, 23, 59); }, 0, 1, 0, 0, ""},
      {"two months ago", [](Case& c) { c.Reported = local(2024, 4, 30); }, 0, 0, 0, 0, ""},
      {"not sorted yet", [](Case& c) { c.Type = std::string(kNotSorted); }, 1, 0, 1, 0, "Not sorted yet=1"},
      {"a note", [](Case& c) { c.Notes = {"n"}; }, 1, 0, 0, 1, "Cooling=1"},
      {"a conflict", [](Case& c) { c.Conflicts = {"n"}; }, 1, 0, 0, 1, "Cooling=1"},
      {"another type", [](Case& c) { c.AlsoTypes = {"Noise"}; }, 1, 0, 0, 1, "Cooling=1"},
      {"warnings looked at", [](Case& c) { c.Notes = {"n"}, c.Conflicts = {"n"}, c.Checked = true; }, 1, 0, 0, 0,
       "Cooling=1"},
      {"a possible twin looked at", [](Case& c) { c.MaybeSame = {"sr:1"}, c.Checked = true; }, 1, 0, 0, 1, "Cooling=1"},
      {"form lines not placed", [](Case& c) { c.Fields.Extra = {"x: y"}; }, 1, 0, 0, 0, "Cooling=1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Case c = plain("k");
    c.Reported = now;
    r.change(c);
    Case other = plain("o");
    other.Reported = local(2023, 1, 1);
    other.Type = "Noise";
    auto ix = indexOf({c, other});
    const auto s = summaryOf(*ix, monthOf(now), "2024-05");
    EXPECT_EQ(s.thisMonth, r.thisMonth);
    EXPECT_EQ(s.lastMonth, r.lastMonth);
    EXPECT_EQ(s.unsorted, r.unsorted);
    EXPECT_EQ(s.doubtful, r.doubtful);
    std::string top;
    for (const auto& [k, n] : s.top) top += (top.empty() ? "" : " ") + k + "=" + std::to_string(n);
    EXPECT_EQ(top, r.top);
  }
}

}  // namespace
}  // namespace pel::cases
