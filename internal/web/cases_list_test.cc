#include <gtest/gtest.h>

#include <ctime>

#include "internal/base/clock.h"
#include "internal/cases/testutil.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/case_index.h"
#include "internal/web/cases_index_testutil.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers
using cases::testutil::ScopedTZ;

TEST_F(CaseRoutes, EmptyIndexShape) {
  ScopedTZ tz("Asia/Dhaka");
  Serve({});
  auto j = Get("/api/cases");
  for (const char* k : {"all", "selected", "counted", "unread", "orphans", "versionsMore"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(j[k], 0);
  }
  for (const char* k : {"list", "types", "reported", "centers", "experts", "letters", "models", "months", "sold",
                        "service", "versions", "repeats"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(j[k], base::Json::array());
  }
  EXPECT_EQ(j["by"], "");
  ASSERT_EQ(j["checks"].size(), 14u);
  for (const auto& c : j["checks"]) EXPECT_EQ(c["n"], 0);
  EXPECT_EQ(j["checks"][0]["key"], "untyped");
  EXPECT_EQ(j["checks"][0]["text"], cases::caseChecks()[0].text);
  ASSERT_EQ(j["statuses"].size(), 4u);
  EXPECT_EQ(j["statuses"][2], (base::Json{{"key", "with-ri"}, {"label", "With R&I"}, {"n", 0}}));
  ASSERT_EQ(j["buckets"].size(), 6u);
  EXPECT_EQ(j["buckets"][5], (base::Json{{"label", "Over a year"}, {"upto", 1073741824}}));
  EXPECT_EQ(j["choices"]["types"], base::Json::array({"Not sorted yet"}));
  EXPECT_EQ(j["choices"]["chats"], base::Json::array());
  EXPECT_EQ(j["span"], (base::Json{{"from", 0}, {"to", 0}}));
  EXPECT_TRUE(j["rising"].is_null());
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["pages"], 1);
  EXPECT_EQ(j["bursts"], (base::Json{{"groups", 0}, {"cases", 0}}));
  EXPECT_EQ(j["rules"], (base::Json{{"burstMinutes", 60}, {"burstMinimum", 3}}));
  EXPECT_EQ(j["sources"],
            (base::Json{{"reading", base::Json::array()}, {"asking", base::Json::array()}, {"markedNotice", false}}));
  EXPECT_EQ(j["expertNames"], base::Json::object());

  auto s = Get("/api/cases/summary");
  EXPECT_EQ(s["all"], 0);
  EXPECT_EQ(s["top"], base::Json::array());
}

TEST_F(CaseRoutes, AFailedIndexIsAnError) {
  ScopedTZ tz("Asia/Dhaka");
  Serve({});
  cases_->fail = true;
  f.srv.impl().cases.forget();
  for (const char* target : {"/api/cases", "/api/cases/summary"}) {
    SCOPED_TRACE(target);
    auto j = Get(target, 500);
    EXPECT_EQ(j["error"], kReadFailed);
  }
}

TEST_F(CaseRoutes, CountsAndNames) {
  ScopedTZ tz("Asia/Dhaka");
  Make(People());
  auto ix = Index({
      Case("sr:1", At(2024, 3, 5),
           [&](cases::Case& c) {
             c.Sender = b.person["karim"];
             c.Fields.ExpertID = "E1";
             c.Type = "Cooling";
             c.Finding = "Gas";
             c.Unit = {"250L", "0201", "AB", "0036"};
             c.UnitOK = true;
             c.Days = 10;
             c.Fields.Sold = SoldOn(2024, 2, 24);
             c.Center = "dhaka";
           }),
      Case("sr:2", At(2024, 5, 20),
           [&](cases::Case& c) {
             c.Sender = b.person["rina"];
             c.Fields.ExpertID = "E1";
             c.Type = "Cooling";
             c.Unit = {"250L", "0202", "AB", "0037"};
             c.UnitOK = true;
             c.Days = 200;
             c.Fields.Sold = SoldOn(2023, 11, 2);
             c.Center = "Dhaka";
             c.Status = "closed";
           }),
      Case("sr:3", At(2024, 5, 21),
           [&](cases::Case& c) {
             c.Sender = b.person["karim"];
             c.Fields.ExpertID = "E1";
             c.Type = "Noise";
             c.Chat = kH;
             c.Unit = {"300L", "0201", "CD", "0001"};
             c.UnitOK = true;
             c.Days = 3;
             c.Status = "unit-asked";
           }),
      Case("sr:4", At(2024, 5, 22),
           [&](cases::Case& c) {
             c.Sender = "me";
             c.Fields.ExpertID = "E2";
             c.Type = std::string(cases::kNotSorted);
             c.Chat = "120363000000000077@g.us";  // a chat the archive doesn't hold
           }),
      Case("sr:5", At(2024, 5, 23), [&](cases::Case& c) { c.Sender = "identity-nobody-knows"; }),
  });
  ix->Elsewhere = {{kH, 2}};
  ix->Marked = {{kG, 4}};
  ix->Types = {{1, "Cooling", {}, false}, {2, "Noise", {}, false}};
  Serve(ix);

  auto j = Get("/api/cases");
  EXPECT_EQ(j["all"], 5);
  EXPECT_EQ(j["counted"], 5);
  // Ranked: n from highest, equal n by name; share and cum over the counted cases.
  EXPECT_EQ(j["types"], base::Json::parse(R"([
      {"name":"Cooling","n":3,"share":0.6,"cum":0.6},
      {"name":"Noise","n":1,"share":0.2,"cum":0.8},
      {"name":"Not sorted yet","n":1,"share":0.2,"cum":1.0}])"));
  EXPECT_EQ(j["centers"][0]["name"], "Not given");
  EXPECT_EQ(j["centers"][1], (base::Json{{"name", "Dhaka"}, {"n", 2}, {"share", 0.4}, {"cum", 1.0}}));
  EXPECT_EQ(j["letters"].size(), 2u);
  EXPECT_EQ(j["models"][0], base::Json::parse(R"({"model":"250L","n":2,"byType":{"Cooling":2}})"));
  EXPECT_EQ(j["findings"]["Cooling"], base::Json::parse(R"({"Details don't name a cause":2,"Gas":1})"));
  // March to May with April empty.
  EXPECT_EQ(j["months"], base::Json::parse(R"([
      {"month":"2024-03","n":1,"byType":{"Cooling":1}},
      {"month":"2024-04","n":0,"byType":null},
      {"month":"2024-05","n":4,"byType":{"Cooling":2,"Noise":1,"Not sorted yet":1}}])"));
  ASSERT_EQ(j["sold"].size(), 4u);  // November 2023 to February 2024
  EXPECT_EQ(j["sold"][0], (base::Json{{"month", "2023-11"}, {"n", 1}}));
  EXPECT_EQ(j["sold"][1], (base::Json{{"month", "2023-12"}, {"n", 0}}));
  EXPECT_EQ(j["service"][0], base::Json::parse(R"({"type":"Cooling","buckets":[0,1,0,0,1,0,1],"median":200,
      "known":2})"));
  EXPECT_EQ(j["service"][1]["median"], 3);
  EXPECT_EQ(j["service"][2], base::Json::parse(R"({"type":"Not sorted yet","buckets":[0,0,0,0,0,0,1],
      "median":-1,"known":0})"));
  EXPECT_EQ(j["statuses"][0]["n"], 1);
  EXPECT_EQ(j["statuses"][3]["n"], 1);
  // Versions: only 250L has two versions.
  EXPECT_EQ(j["versions"], base::Json::parse(R"([
      {"model":"250L","version":"0201","n":1,"ofModel":0.5,"top":"Cooling","topN":1},
      {"model":"250L","version":"0202","n":1,"ofModel":0.5,"top":"Cooling","topN":1}])"));
  EXPECT_EQ(j["span"], (base::Json{{"from", At(2024, 3, 5)}, {"to", At(2024, 5, 23)}}));
  EXPECT_EQ(j["choices"]["types"], base::Json::parse(R"(["Cooling","Noise","Not sorted yet"])"));
  EXPECT_EQ(j["choices"]["models"][0]["name"], "250L");  // 2, like "Unknown model", and first by name
  EXPECT_EQ(j["choices"]["chats"][0], (base::Json{{"id", kG}, {"name", "Service team"}, {"n", 3}}));

  // Names: chat titles from the archive, posters through the people cache.
  std::map<std::string, base::Json> rows;
  for (const auto& row : j["list"]) rows[row["key"]] = row;
  EXPECT_EQ(rows["sr:1"]["who"], "Karim");
  EXPECT_EQ(rows["sr:1"]["chatName"], "Service team");
  EXPECT_EQ(rows["sr:3"]["chatName"], "Shop");
  EXPECT_EQ(rows["sr:4"]["who"], "You");
  EXPECT_EQ(rows["sr:5"]["who"], "Unknown");
  EXPECT_EQ(rows["sr:1"]["sold"], static_cast<int64_t>(SoldOn(2024, 2, 24).time_since_epoch().count()) * 1000);
  EXPECT_EQ(rows["sr:1"]["model"], "250L");
  EXPECT_EQ(rows["sr:5"]["model"], "Unknown model");
  EXPECT_FALSE(rows["sr:1"].contains("details"));  // the list sends no details

  EXPECT_EQ(j["expertNames"], (base::Json{{"E1", "Karim"}, {"E2", "You"}}));
  EXPECT_EQ(j["expertTS"], (base::Json{{"E1", {"Karim", "Rina"}}, {"E2", {"You"}}}));
  EXPECT_EQ(j["sources"]["reading"][0],
            (base::Json{{"id", kG}, {"name", "Service team"}, {"forms", 3}, {"marked", true}}));
  EXPECT_EQ(j["sources"]["asking"], base::Json::parse(R"([{"id":")" + kH + R"(","name":"Shop","forms":2}])"));
  EXPECT_EQ(j["sources"]["markedNotice"], true);
  Sql("INSERT INTO meta(key, value) VALUES('chat_roles_seen', '1')");
  EXPECT_EQ(Get("/api/cases")["sources"]["markedNotice"], false);
}

// The texts of a row read back as they were written, whatever they hold;
// bytes that aren't UTF-8 read back as U+FFFD.
TEST_F(CaseRoutes, RowTextsReadBackAsWritten) {
  ScopedTZ tz("Asia/Dhaka");
  Make(People());
  struct row {
    const char* label;
    std::string text, want;
  };
  const std::vector<row> rows = {
      {"plain", "not cooling", "not cooling"},
      {"quotes and a backslash", R"(said "no" \ twice)", R"(said "no" \ twice)"},
      {"control characters", "a\tb\nc\x01\x1f\x7f", "a\tb\nc\x01\x1f\x7f"},
      {"Bengali", "ঠান্ডা হয় না", "ঠান্ডা হয় না"},
      {"a byte that isn't UTF-8",
       "ab\xff"
       "c",
       "ab\uFFFDc"},
      {"empty", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Serve(Index({Case("sr:1", At(2024, 5, 20), [&](cases::Case& c) {
      c.Fields.Problem = r.text;
      c.Type = r.text;
      c.Note = r.text.empty() ? "n" : r.text;
      c.Conflicts = {r.text, "second"};
    })}));
    auto j = Get("/api/cases");
    ASSERT_EQ(j["list"].size(), 1u);
    const auto& got = j["list"][0];
    EXPECT_EQ(got["problem"], r.want);
    EXPECT_EQ(got["type"], r.want);
    EXPECT_EQ(got["note"], r.text.empty() ? "n" : r.want);
    EXPECT_EQ(got["conflicts"], (base::Json{r.want, "second"}));
    EXPECT_EQ(got["key"], "sr:1");
  }
}

TEST_F(CaseRoutes, FilterMatchingNothingKeepsTheWholeIndexParts) {
  ScopedTZ tz("Asia/Dhaka");
  Serve(Index({Case("sr:1", At(2024, 5, 1), [](cases::Case& c) { c.Fields.Sold = SoldOn(2024, 1, 1); }),
               Case("sr:2", At(2024, 5, 2), [](cases::Case& c) { c.Fields.SR.clear(); })}));
  auto j = Get("/api/cases?model=Nothing&check=nosr");
  EXPECT_EQ(j["selected"], 0);
  EXPECT_EQ(j["months"], base::Json::array());
  EXPECT_EQ(j["sold"], base::Json::array());
  EXPECT_EQ(j["list"], base::Json::array());
  EXPECT_EQ(j["span"]["from"], At(2024, 5, 1));
  EXPECT_EQ(j["choices"]["models"][0]["n"], 2);
  // Checks count under the filter without their own key: the model still
  // applies, so nothing.
  EXPECT_EQ(j["checks"][11]["n"], 0);
  // Without the model the check key is dropped for its own count only.
  j = Get("/api/cases?check=nosr");
  EXPECT_EQ(j["selected"], 1);
  EXPECT_EQ(j["checks"][11], (base::Json{{"key", "nosr"}, {"text", cases::caseChecks()[11].text}, {"n", 1}}));
  EXPECT_EQ(j["checks"][1]["n"], 1);  // nosale: sr:2 only, though the filter is on nosr
}

TEST_F(CaseRoutes, PagesAndSorts) {
  ScopedTZ tz("Asia/Dhaka");
  std::vector<std::shared_ptr<cases::Case>> list;
  for (int i = 0; i < 60; ++i) {
    list.push_back(Case(fmt::format("sr:{:02d}", i), At(2024, 5, 1) + i * 60000, [&](cases::Case& c) {
      c.Days = i == 7 ? -1 : 100 - i;
      c.Photos = i % 3;
      c.Videos = i == 30 ? 1 : 0;
    }));
  }
  Serve(Index(list));
  struct row {
    const char* query;
    int64_t page;
    size_t n;
    const char* first;
  };
  const row rows[] = {
      {"", 1, 50, "sr:59"},
      {"page=0", 1, 50, "sr:59"},
      {"page=abc", 1, 50, "sr:59"},
      {"page=-3", 1, 50, "sr:59"},
      {"page=2", 2, 10, "sr:09"},
      {"page=99", 99, 0, ""},
      {"page=9223372036854775807", 9223372036854775807, 0, ""},
      {"page=99999999999999999999", 1, 50, "sr:59"},
      {"sort=oldest", 1, 50, "sr:00"},
      {"sort=oldest&page=2", 2, 10, "sr:50"},
      {"sort=service", 1, 50, "sr:07"},   // no usable sales date first
      {"sort=evidence", 1, 50, "sr:59"},  // 2 photos, newest first among equals
      {"sort=other", 1, 50, "sr:59"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    auto j = Get(std::string("/api/cases?") + r.query);
    EXPECT_EQ(j["page"], r.page);
    EXPECT_EQ(j["pages"], 2);
    ASSERT_EQ(j["list"].size(), r.n);
    if (r.n) {
      EXPECT_EQ(j["list"][0]["key"], r.first);
    }
  }
  auto j = Get("/api/cases?sort=service");
  EXPECT_EQ(j["list"][1]["key"], "sr:59");  // then from the shortest time in use
  j = Get("/api/cases?sort=evidence");
  std::string keys;
  for (const auto& r : j["list"]) keys += r["key"].get<std::string>() + " ";
  // sr:30 has a video and no photo: 1 like sr:31, after every case with 2 and
  // after sr:31, which is newer.
  EXPECT_LT(keys.find("sr:32 "), keys.find("sr:31 "));
  EXPECT_LT(keys.find("sr:31 "), keys.find("sr:30 "));
}

TEST_F(CaseRoutes, OnceRepeatsAndBursts) {
  ScopedTZ tz("Asia/Dhaka");
  const std::string unit = "5150201AA0036";
  Serve(Index({
      Case("b1", At(2024, 5, 1, 10),
           [&](cases::Case& c) { c.Burst = 1, c.BurstSize = 3, c.Fields.Barcode = unit, c.OnUnit = 3; }),
      Case("b2", At(2024, 5, 1, 10, 5), [](cases::Case& c) { c.Burst = 1, c.BurstSize = 3; }),
      Case("b3", At(2024, 5, 1, 10, 9), [](cases::Case& c) { c.Burst = 1, c.BurstSize = 3; }),
      Case("u2", At(2024, 5, 3), [&](cases::Case& c) { c.Fields.Barcode = unit, c.OnUnit = 3; }),
      Case("u3", At(2024, 5, 9), [&](cases::Case& c) { c.Fields.Barcode = unit, c.OnUnit = 3; }),
      Case("v1", At(2024, 5, 2), [](cases::Case& c) { c.Fields.Barcode = "5150201AA0099", c.OnUnit = 2; }),
      Case("v2", At(2024, 5, 10), [](cases::Case& c) { c.Fields.Barcode = "5150201AA0099", c.OnUnit = 2; }),
  }));
  auto j = Get("/api/cases?once=1");
  EXPECT_EQ(j["selected"], 7);
  EXPECT_EQ(j["counted"], 5);
  ASSERT_EQ(j["list"].size(), 7u);
  std::string marked;
  for (const auto& r : j["list"]) {
    if (r.value("notCounted", false)) marked += r["key"].get<std::string>() + " ";
  }
  EXPECT_EQ(marked, "b3 b2 ");
  EXPECT_EQ(j["bursts"], (base::Json{{"groups", 1}, {"cases", 3}}));
  // The list names each fridge's cases by key; their rows come one fridge at
  // a time.
  ASSERT_EQ(j["repeats"].size(), 2u);
  EXPECT_EQ(j["repeatCount"], 2);
  EXPECT_EQ(j["repeats"][0]["barcode"], unit);
  EXPECT_EQ(j["repeats"][0]["last"], At(2024, 5, 9));
  EXPECT_EQ(j["repeats"][0]["n"], 3);
  EXPECT_EQ(j["repeats"][0]["keys"], (base::Json{"b1", "u2", "u3"}));
  EXPECT_EQ(j["repeats"][1]["keys"], (base::Json{"v1", "v2"}));
  EXPECT_FALSE(j["repeats"][0].contains("cases"));
  auto g = Get("/api/cases/repeat?barcode=" + unit);
  EXPECT_EQ(g["barcode"], unit);
  EXPECT_EQ(g["last"], At(2024, 5, 9));
  ASSERT_EQ(g["cases"].size(), 3u);
  EXPECT_EQ(g["cases"][0]["key"], "b1");
  EXPECT_EQ(g["cases"][0]["problem"], j["list"][6]["problem"]);
  EXPECT_EQ(Get("/api/cases/repeat?barcode=5150201AA0099")["cases"][1]["key"], "v2");
  // Repeats look at every case on the fridge, matched or not.
  j = Get("/api/cases?from=2024-05-09&to=2024-05-09");
  ASSERT_EQ(j["repeats"].size(), 1u);
  EXPECT_EQ(j["repeats"][0]["n"], 3);
  auto p = Get("/api/cases/repeats?from=2024-05-09&to=2024-05-09&page=1");
  EXPECT_EQ(p["repeats"], j["repeats"]);
  EXPECT_EQ(p["pages"], 1);
}

TEST_F(CaseRoutes, RepeatGroupsComeAPageAtATime) {
  ScopedTZ tz("Asia/Dhaka");
  std::vector<std::shared_ptr<cases::Case>> list;
  // 60 fridges with two complaints each; the later a fridge, the earlier it
  // is listed.
  for (int i = 0; i < 60; ++i) {
    const std::string unit = fmt::format("5150201AA{:04d}", i);
    for (int k = 0; k < 2; ++k) {
      list.push_back(Case(fmt::format("u{}-{}", i, k), At(2024, 1, 1) + (i * 2 + k) * 60000,
                          [&](cases::Case& c) { c.Fields.Barcode = unit, c.OnUnit = 2; }));
    }
  }
  Serve(Index(list));
  auto j = Get("/api/cases");
  EXPECT_EQ(j["repeatCount"], 60);
  ASSERT_EQ(j["repeats"].size(), 50u);
  EXPECT_EQ(j["repeats"][0]["barcode"], "5150201AA0059");
  struct row {
    const char* query;
    size_t groups;
    int64_t page;
    const char* first;
  };
  for (const row& r : {row{"page=2", 10, 2, "5150201AA0009"}, row{"page=0", 50, 1, "5150201AA0059"},
                       row{"page=3", 0, 3, ""}, row{"page=2&sort=oldest", 10, 2, "5150201AA0009"}}) {
    SCOPED_TRACE(r.query);
    auto p = Get(std::string("/api/cases/repeats?") + r.query);
    EXPECT_EQ(p["repeats"].size(), r.groups);
    EXPECT_EQ(p["page"], r.page);
    EXPECT_EQ(p["pages"], 2);
    EXPECT_EQ(p["repeatCount"], 60);
    if (r.groups) {
      EXPECT_EQ(p["repeats"][0]["barcode"], r.first);
    }
  }
  Get("/api/cases/repeat?barcode=5150201AA9999", 404);
  Get("/api/cases/repeat", 404);
}

TEST_F(CaseRoutes, VersionsAreCutAtSixteen) {
  ScopedTZ tz("Asia/Dhaka");
  std::vector<std::shared_ptr<cases::Case>> list;
  for (int i = 0; i < 17; ++i) {
    list.push_back(Case("sr:" + std::to_string(i), At(2024, 5, 1) + i, [&](cases::Case& c) {
      c.UnitOK = true;
      c.Unit = {i < 9 ? "250L" : "300L", fmt::format("{:04d}", i), "AB", "0001"};
    }));
  }
  Serve(Index(list));
  auto j = Get("/api/cases");
  EXPECT_EQ(j["versions"].size(), 16u);
  EXPECT_EQ(j["versionsMore"], 1);
  EXPECT_EQ(j["versions"][0]["model"], "250L");  // 9 cases before 8
}

TEST_F(CaseRoutes, MonthsStopAfterAHundredYears) {
  ScopedTZ tz("Asia/Dhaka");
  Serve(Index({Case("sr:1", At(2024, 5, 1)), Case("sr:2", At(2300, 1, 1))}));
  auto j = Get("/api/cases");
  ASSERT_EQ(j["months"].size(), 1200u);
  EXPECT_EQ(j["months"][0]["month"], "2024-05");
  EXPECT_EQ(j["months"][1199]["month"], "2124-04");
}

TEST_F(CaseRoutes, SummaryInJanuary) {
  ScopedTZ tz("Asia/Dhaka");
  base::ScopedClock clock([] { return At(2025, 1, 9, 8); });
  Serve(Index({
      Case("a", At(2025, 1, 1, 0, 0), [](cases::Case& c) { c.Type = "Cooling"; }),
      Case("b", At(2025, 1, 2), [](cases::Case& c) { c.Type = "Cooling", c.MaybeSame = {"a"}; }),
      Case("c", At(2025, 1, 3), [](cases::Case& c) { c.Type = "Noise", c.Notes = {"x"}; }),
      Case("d", At(2025, 1, 4), [](cases::Case& c) { c.Type = "Door", c.Notes = {"x"}, c.Checked = true; }),
      Case("e", At(2025, 1, 5), [](cases::Case& c) { c.Type = std::string(cases::kNotSorted); }),
      Case("f", At(2024, 12, 31, 23, 59)),
      Case("g", At(2024, 12, 1)),
      Case("h", At(2023, 12, 15), [](cases::Case& c) { c.Type = std::string(cases::kNotSorted); }),
  }));
  auto s = Get("/api/cases/summary");
  EXPECT_EQ(s, base::Json::parse(R"({"all":8,"month":"2025-01","thisMonth":5,"lastMonth":2,
      "top":[{"name":"Cooling","n":2,"share":0.4,"cum":0.4},{"name":"Door","n":1,"share":0.2,"cum":0.6},
             {"name":"Noise","n":1,"share":0.2,"cum":0.8}],
      "unsorted":2,"day":9,"doubtful":2,"unread":0})"));
}

}  // namespace
}  // namespace pel::web
