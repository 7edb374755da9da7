#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <functional>
#include <random>
#include <utility>

#include "internal/web/browse_testutil.h"
#include "internal/web/pages.h"
#include "internal/web/testutil/api.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web {
namespace {

using base::Json;
using testutil::Msg;

const std::string kTeam = "120363000000000001@g.us";
const std::string kKarimChat = "8801711000001@s.whatsapp.net";
const std::string kLatest = "120363000000000003@g.us";

// The local zone set for one test.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Two search answers count the same: total, facets and months. Facet
// entries of equal count may come in either order.
void expectSameCounts(Json one, Json other) {
  for (auto* j : {&one, &other})
    for (const char* k : {"people", "chats"}) {
      auto& list = (*j)["facets"][k];
      std::sort(list.begin(), list.end(), [](const Json& a, const Json& b) { return a["id"] < b["id"]; });
    }
  EXPECT_EQ(one["total"], other["total"]);
  EXPECT_EQ(one["facets"], other["facets"]);
  EXPECT_EQ(one["months"], other["months"]);
}

class Search : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Table t;
    t.people = {{"karim", "8801711000001", "Karim"},
                {"rina", "8801711000002", "Rina"},
                {"pct", "4915100000001", "100%% sure"},
                {"spaced", "4915100000002", "Ali +880 17 11"}};
    t.chats = {{kTeam, "Service team"}, {kKarimChat, "", "individual"}, {kLatest, "Hidden", "group", "latest"}};
    for (int i = 0; i < 45; ++i)
      t.msgs.push_back(Msg("t" + std::to_string(i), kTeam, i % 3 == 0 ? "me" : (i % 3 == 1 ? "karim" : "rina"),
                           1'700'000'000'000 + i * 86'400'000LL, "fridge report " + std::to_string(i)));
    t.msgs.push_back(Msg("k1", kKarimChat, "karim", 1'700'000'000'000, "fridge at home"));
    t.msgs.push_back(Msg("h1", kLatest, "karim", 1'700'000'000'000, "fridge hidden"));
    t.msgs.push_back(Msg("p1", kTeam, "pct", 1'600'000'000'000, "code 1234567AB1234 and 50%% off"));
    t.msgs.push_back(Msg("s1", kTeam, "spaced", 1'600'000'000'001, "hello"));
    ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
  }

  Json Get(const std::string& target, int wantStatus = 200) { return testutil::GetJSON(f_, target, wantStatus); }

  testutil::Fixture f_;
  testutil::Built b_;
};

TEST_F(Search, AnEmptyFilterAnswersShort) {
  for (std::string q : {"", "page=3", "sort=oldest", "page=2&sort=x&kinds=,"}) {
    SCOPED_TRACE(q);
    Response w = f_.Do(testutil::Own("GET", "/api/search?" + q));
    EXPECT_EQ(w.body, "{\"total\":0,\"results\":[],\"terms\":[]}\n");
  }
}

TEST_F(Search, TotalPagesAndOrder) {
  Json j = Get("/api/search?q=fridge");
  EXPECT_EQ(j["total"], 46);  // the chat kept latest is never searched
  EXPECT_EQ(j["per"], 40);
  EXPECT_EQ(j["page"], 1);
  EXPECT_EQ(j["results"].size(), 40u);
  EXPECT_EQ(j["terms"], Json::array({"fridge"}));
  EXPECT_EQ(j["results"][0]["id"], b_.msg["t44"]);
  EXPECT_EQ(j["results"][0]["chatName"], "Service team");

  struct {
    const char* page;
    int64_t want;
  } pages[] = {{"0", 1}, {"-3", 1}, {"x", 1}, {"2", 2}, {"999999999999", kMaxSearchPage}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.page);
    EXPECT_EQ(Get("/api/search?q=fridge&page=" + std::string(p.page))["page"], p.want);
  }
  j = Get("/api/search?q=fridge&page=2");
  EXPECT_EQ(j["results"].size(), 6u);

  EXPECT_EQ(Get("/api/search?q=fridge&sort=Oldest")["results"][0]["id"], b_.msg["t44"]);
  j = Get("/api/search?q=fridge&sort=oldest");
  EXPECT_EQ(j["results"][0]["id"], b_.msg["t0"]);  // k1 shares its time and has a higher id
}

// A thirteenth term is refused with the limit named, never dropped; lists and
// pages past their bounds are cut and the answer says so.
TEST_F(Search, LimitsAreRefusedOrSaid) {
  const std::string twelve = "fridge fridge fridge fridge fridge fridge fridge fridge fridge fridge fridge fridge";
  EXPECT_EQ(Get("/api/search?q=" + twelve + "&page=2")["total"], 46);
  for (const std::string& target :
       {std::string("/api/search?q="), std::string("/api/media?q="), "/api/chat/find?id=" + kTeam + "&q="}) {
    SCOPED_TRACE(target);
    Json j = Get(target + twelve + "%20zzqqxx", 400);
    EXPECT_EQ(j["error"], "A search can hold at most 12 words or \"phrases\". Leave some out and search again.");
  }

  EXPECT_FALSE(Get("/api/search?q=fridge&page=1000").contains("cut")) << "page 1,000 itself is whole";
  std::string many = kTeam;
  for (int i = 0; i < 200; ++i) many += ",x" + std::to_string(i);
  struct {
    std::string query;
    bool cut;
  } rows[] = {{"q=fridge", false},
              {"q=fridge&page=1001", true},
              {"q=fridge&chats=" + many, true},
              {"q=fridge&chats=" + many.substr(0, many.rfind(',')), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    Json j = Get("/api/search?" + row.query);
    EXPECT_EQ(j.contains("cut"), row.cut);
    if (row.cut) {
      EXPECT_FALSE(j["cut"].get<std::string>().empty());
    }
  }
  EXPECT_TRUE(Get("/api/media?chats=" + many).contains("cut"));
}

TEST_F(Search, FacetsLeaveOutTheirOwnCondition) {
  Json j = Get("/api/search?q=fridge&people=" + b_.person["karim"] + "&chats=" + QueryEscape(kTeam));
  EXPECT_EQ(j["total"], 15);
  std::map<std::string, int64_t> people;
  for (const auto& f : j["facets"]["people"]) people[f["name"].get<std::string>()] = f["n"].get<int64_t>();
  EXPECT_EQ(people, (std::map<std::string, int64_t>{{"You", 15}, {"Karim", 15}, {"Rina", 15}}));
  for (const auto& f : j["facets"]["people"]) {
    if (f["name"] == "You") {
      EXPECT_EQ(f, Json::parse(R"({"id":"me","name":"You","color":-1,"n":15})"));
    }
  }

  std::map<std::string, int64_t> chats;
  for (const auto& f : j["facets"]["chats"]) {
    chats[f["name"].get<std::string>()] = f["n"].get<int64_t>();
    EXPECT_FALSE(f.contains("color"));
  }
  // The one-to-one chat has no stored name: its person names it.
  EXPECT_EQ(chats, (std::map<std::string, int64_t>{{"Service team", 15}, {"Karim", 1}}));
  EXPECT_EQ(j["facets"]["kinds"]["text"], 15);
}

TEST_F(Search, FacetsOfOnePassEqualThoseOfSeparateStatements) {
  // Naming every chat keeps the same messages but counts each facet apart.
  std::string all = QueryEscape(kTeam + "," + kKarimChat + "," + kLatest);
  testutil::Table extra;
  // A message whose sender has no identity, only an address.
  extra.msgs = {
      Msg("anon", kTeam, "", 1'650'000'000'000, "fridge from a stranger").SenderAddr("4915199999999@s.whatsapp.net")};
  // Every kind, and deleted messages kept and not.
  store::Media stored{.MediaType = "image", .FetchStatus = "stored"};
  extra.msgs.push_back(Msg("photo", kTeam, "karim", 1'650'000'000'001).Kind("image").Caption("fridge photo"));
  extra.msgs.push_back(Msg("voice", kTeam, "rina", 1'650'000'000'002)
                           .Kind("ptt")
                           .Media(store::Media{.MediaType = "audio", .FileName = "fridge.opus"}));
  extra.msgs.push_back(Msg("marked", kTeam, "me", 1'650'000'000'003, "fridge said then deleted").DeletedMarker());
  extra.msgs.push_back(Msg("revoked", kTeam, "karim", 1'650'000'000'004).Kind("revoked").Caption("fridge was here"));
  extra.msgs.push_back(Msg("notKept", kTeam, "karim", 1'650'000'000'008)
                           .Kind("image")
                           .Media(store::Media{.MediaType = "image", .FileName = "fridge.jpg"})
                           .DeletedMarker());
  extra.msgs.push_back(
      Msg("gonePhoto", kTeam, "karim", 1'650'000'000'005).Kind("image").Caption("fridge gone").DeletedMarker());
  extra.msgs.push_back(Msg("keptFile", kTeam, "rina", 1'650'000'000'006).Kind("image").Media(stored).DeletedMarker());
  extra.msgs.push_back(Msg("poll", kTeam, "rina", 1'650'000'000'007, "fridge poll").Kind("poll"));
  ASSERT_TRUE(testutil::Build(*f_.srv.DB, extra, b_));
  for (std::string q :
       {"fridge", "report", "%22fridge%20at%22", "f", "code", "fridge&people=", "fridge&page=2", "&codes=1"}) {
    if (q == "fridge&people=") {
      // Rina merged into Karim: her messages count under him.
      ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
        return tx.Conn().Exec("UPDATE identity SET merged_into=? WHERE identity_id=?", b_.person["karim"],
                              b_.person["rina"]);
      }));
    }
    SCOPED_TRACE(q);
    Json one = Get("/api/search?q=" + q);
    Json apart = Get("/api/search?q=" + q + "&chats=" + all);
    EXPECT_EQ(one["total"], apart["total"]);
    expectSameCounts(one, apart);
    if (q == "fridge") {
      // The fixture reaches every count that a deleted message can change.
      const Json& k = one["facets"]["kinds"];
      EXPECT_GT(k["deleted"].get<int64_t>(), k["deletedKept"].get<int64_t>()) << k.dump();
      EXPECT_GT(k["deletedKept"].get<int64_t>(), 0) << k.dump();
      for (const char* kind : {"photo", "voice", "other"}) EXPECT_GT(k[kind].get<int64_t>(), 0) << kind;
    }
    EXPECT_EQ(one["results"], apart["results"]);
  }
}

// The total and facets of a filter are counted once while the archive stands:
// its other pages, its other order and the same lists in another order reuse
// them; a write makes them stale.
TEST_F(Search, FacetsKeptPerFilterUntilTheArchiveChanges) {
  std::atomic<int> counted{0};
  sqlite::ObservePrepare([&](std::string_view sql) {
    // The one pass of a filter without lists, and the people facet of one with.
    if (sql.find(" FROM message m WHERE") != std::string_view::npos ||
        sql.find(" CROSS JOIN message m ON") != std::string_view::npos ||
        sql.find("GROUP BY m.from_me") != std::string_view::npos)
      ++counted;
  });
  const std::string karim = b_.person["karim"];
  struct {
    std::string label, query;
    bool counts;
    int64_t total;
  } rows[] = {
      {"first", "q=fridge", true, 46},
      {"again", "q=fridge", false, 46},
      {"another page", "q=fridge&page=2", false, 46},
      {"the other order", "q=fridge&sort=oldest", false, 46},
      {"another filter", "q=report", true, 45},
      {"with people", "q=fridge&people=me," + karim, true, 31},
      {"the same people in another order", "q=fridge&people=" + karim + ",me", false, 31},
      {"the first filter still kept", "q=fridge", false, 46},
      {"after a write", "q=fridge", true, 47},
      {"after a write, with people", "q=fridge&people=me," + karim, true, 32},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    if (row.label == "after a write") {
      testutil::Table t;
      t.msgs = {Msg("new", kTeam, "me", 1'800'000'000'000, "fridge again")};
      ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
    }
    counted = 0;
    Json j = Get("/api/search?" + row.query);
    EXPECT_EQ(counted > 0, row.counts);
    EXPECT_EQ(j["total"], row.total);
    // Kept or counted, the facets are those of the archive as it is.
    std::map<std::string, int64_t> people;
    for (const auto& f : j["facets"]["people"]) people[f["name"].get<std::string>()] = f["n"].get<int64_t>();
    int64_t months = 0;
    for (const auto& m : j["months"]) months += m[1].get<int64_t>();
    EXPECT_EQ(months, row.total);
    if (row.query.find("people") == std::string::npos) {
      int64_t sum = 0;
      for (const auto& [name, n] : people) sum += n;
      EXPECT_EQ(sum, row.total);
    }
  }
  sqlite::ObservePrepare(nullptr);
}

// After a write, a filter without lists counts only the messages written since
// its facets were counted, as long as no older message changed and the same
// chats are kept in full; otherwise it counts them all again. Either way its
// answer is that of the same filter counted apart.
TEST_F(Search, FacetsFollowWritesAsACountFromScratch) {
  const std::string kNewChat = "120363000000000009@g.us";
  const std::string all = QueryEscape(kTeam + "," + kKarimChat + "," + kLatest + "," + kNewChat);
  std::atomic<int> whole{0}, since{0};
  sqlite::ObservePrepare([&](std::string_view sql) {
    if (sql.find(" CROSS JOIN message m ON") != std::string_view::npos) ++whole;
    if (sql.find(" FROM message m WHERE") != std::string_view::npos &&
        sql.find("m.message_id BETWEEN") != std::string_view::npos)
      ++since;
  });
  auto build = [&](testutil::Table t) { ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_)); };
  auto exec = [&](const std::string& sql, const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      auto st = tx.Conn().Prepare(sql);
      if (!st) return std::unexpected(st.error());
      int i = 1;
      for (const auto& a : args) st->BindAt(i++, a);
      auto done = st->Step();
      if (!done) return std::unexpected(done.error());
      return {};
    }));
  };
  int n = 0;
  bool newChat = false;
  auto fridge = [&](std::string chat, std::string from) {
    testutil::Table t;
    const std::string key = "new" + std::to_string(n++);
    if (chat == kNewChat && !std::exchange(newChat, true)) t.chats = {{kNewChat, "New group"}};
    auto m = Msg(key, chat, from, 1'800'000'000'000 + n * 1000, "fridge once more");
    if (from.empty()) m.SenderAddr("4915177777777@s.whatsapp.net");
    t.msgs = {m};
    return t;
  };
  struct {
    std::string label;
    std::function<void()> change;
    std::string counts;  // "all", "since" (the messages written since) or "none"
  } rows[] = {
      {"first", [] {}, "all"},
      {"a new message that matches", [&] { build(fridge(kTeam, "rina")); }, "since"},
      {"a new message that doesn't",
       [&] {
         testutil::Table t;
         t.msgs = {Msg("plain", kTeam, "karim", 1'800'000'100'000, "nothing to see")};
         build(t);
       },
       "since"},
      {"a chat renamed", [&] { exec("UPDATE chat SET name='Service crew' WHERE chat_id=?", {kTeam}); }, "none"},
      {"a stranger's message", [&] { build(fridge(kTeam, "")); }, "since"},
      // A chat kept in full that wasn't.
      {"a new chat", [&] { build(fridge(kNewChat, "karim")); }, "all"},
      {"an identity merged into another",
       [&] {
         exec("UPDATE identity SET merged_into=? WHERE identity_id=?", {b_.person["karim"], b_.person["rina"]});
       },
       "none"},
      {"an older message edited",
       [&] {
         testutil::Table t;
         t.edits = {{.msg = "t4", .who = "karim", .ts = 1'800'000'200'000, .body = "no longer about it"}};
         build(t);
       },
       "all"},
      {"a message written and revoked since",
       [&] {
         build(fridge(kKarimChat, "karim"));
         testutil::Table t;
         t.revokes = {{.msg = "new" + std::to_string(n - 1), .ts = 1'800'000'300'000}};
         build(t);
       },
       "since"},
      {"a message counted before revoked",
       [&] {
         testutil::Table t;
         t.revokes = {{.msg = "new0", .ts = 1'800'000'300'000}};
         build(t);
       },
       "all"},
      {"a chat no longer kept in full",
       [&] { ASSERT_TRUE(store::SetChatKeep(*f_.srv.DB, base::Context(), kKarimChat, "latest", "you")); }, "all"},
      {"the change log cut short",
       [&] {
         build(fridge(kTeam, "me"));
         exec("DELETE FROM message_change");
         build(fridge(kTeam, "me"));
       },
       "all"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    whole = 0;
    since = 0;
    Json one = Get("/api/search?q=fridge");
    EXPECT_EQ(whole > 0, row.counts == "all");
    EXPECT_EQ(since > 0, row.counts == "since");
    expectSameCounts(one, Get("/api/search?q=fridge&chats=" + all));
  }
  sqlite::ObservePrepare(nullptr);
}

// The pages of a filter without lists are picked from its kept order of
// matches, which follows the writes: every page, in both orders, is that of
// the same filter read from the archive (a list of every chat keeps it from
// the kept order). New matches older than the rest, of the same time as
// another and in many writes apart, a message counted before revoked, and an
// order let go by newer searches are among the writes.
TEST_F(Search, PagesFromTheKeptOrderAreThoseReadFromTheArchive) {
  const std::string all = QueryEscape(kTeam + "," + kKarimChat + "," + kLatest);
  auto build = [&](testutil::Table t) { ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_)); };
  int n = 0;
  auto fridge = [&](int64_t ts) {
    testutil::Table t;
    const int i = n++;
    t.msgs = {Msg("o" + std::to_string(i), kTeam, i % 2 ? "rina" : "me", ts, "fridge in order")};
    build(t);
  };
  struct {
    std::string label;
    std::function<void()> change;
  } rows[] = {
      {"first", [] {}},
      {"a new match", [&] { fridge(1'800'000'000'000); }},
      {"an older match", [&] { fridge(1'500'000'000'000); }},
      {"a match at the time of another", [&] { fridge(1'700'000'000'000 + 7 * 86'400'000LL); }},
      {"many writes apart",
       [&] {
         for (int i = 0; i < 12; ++i) {
           fridge(1'700'000'000'000 + (i * 5 + 2) * 86'400'000LL);
           (void)Get("/api/search?q=fridge");
         }
       }},
      {"a match counted before revoked",
       [&] {
         testutil::Table t;
         t.revokes = {{.msg = "o0", .ts = 1'800'000'300'000}};
         build(t);
       }},
      {"the order let go by newer searches",
       [&] {
         f_.srv.SearchOrderBudget = 1;
         for (std::string q : {"report", "home", "hidden", "again", "code"}) (void)Get("/api/search?q=" + q);
         fridge(1'800'000'400'000);
       }},
  };
  std::atomic<int> byIDs{0};
  sqlite::ObservePrepare([&](std::string_view sql) {
    if (sql.find("m.message_id IN (SELECT value FROM json_each(?)) ORDER BY") != std::string_view::npos) ++byIDs;
  });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    row.change();
    const bool letGo = row.label == "the order let go by newer searches";
    for (std::string page : {"", "&page=2", "&page=3", "&sort=oldest", "&sort=oldest&page=2"}) {
      SCOPED_TRACE(page);
      byIDs = 0;
      Json kept = Get("/api/search?q=fridge" + page);
      // Past the last match there is nothing to read.
      if (page != "&page=3") {
        EXPECT_EQ(byIDs > 0, !letGo);
      }
      Json read = Get("/api/search?q=fridge&chats=" + all + page);
      EXPECT_EQ(kept["total"], read["total"]);
      EXPECT_EQ(kept["results"], read["results"]);
    }
  }
  sqlite::ObservePrepare(nullptr);
}

// The page alone (part=page) is the page of the whole answer, with its
// terms and what it leaves out, and none of its counts: read before anything
// of the search is kept, once the whole answer is kept, and after a write
// since; for words, phrases, codes, short words, narrowed searches, both
// orders, later pages and pages past the last; and for a word the archive
// holds more often than a page reads in order.
TEST_F(Search, ThePageAloneIsTheWholeAnswersPage) {
  const std::string targets[] = {"q=fridge",
                                 "q=fridge&sort=oldest",
                                 "q=fridge&page=2",
                                 "q=fridge&page=9",
                                 "q=%22fridge%20report%22",
                                 "q=1234567ab1234",
                                 "q=50",
                                 "q=fridge&people=me",
                                 "q=fridge&chats=" + kKarimChat,
                                 "q=fridge&kinds=text&from=2023-01-01",
                                 "q=zzzz",
                                 "q=bulk",
                                 "q=bulk&sort=oldest&page=3",
                                 "q=bulk%20fridge&page=2"};
  auto compare = [&](const std::string& target, const Json& page) {
    Json whole = Get("/api/search?" + target);
    EXPECT_FALSE(page.contains("total"));
    EXPECT_FALSE(page.contains("facets"));
    EXPECT_FALSE(page.contains("months"));
    for (const char* k : {"page", "per", "results", "terms", "cut"})
      EXPECT_EQ(page.value(k, Json()), whole.value(k, Json())) << k;
  };
  testutil::ManyMsgs(*f_.srv.DB, kTeam, 5002, 1'750'000'000'000, "fridge in bulk");
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    compare(target, Get("/api/search?" + target + "&part=page"));  // nothing kept yet
    compare(target, Get("/api/search?" + target + "&part=page"));  // kept with its order
  }
  testutil::ManyMsgs(*f_.srv.DB, kTeam, 3, 1'760'000'000'000, "fridge in bulk again");
  for (const auto& target : targets) {
    SCOPED_TRACE(target + ", after a write");
    compare(target, Get("/api/search?" + target + "&part=page"));
  }
}

// A facet whose statement fails (here: the request ends while it runs) leaves
// that list empty in its own answer, and is never kept for the next one.
TEST_F(Search, AFailedFacetIsNeverKept) {
  const std::string target = "/api/search?q=fridge&people=" + b_.person["karim"];
  auto [ctx, cancel] = base::Context().WithCancel();
  sqlite::ObservePrepare([cancel = cancel](std::string_view sql) {
    if (sql.find("GROUP BY m.chat_id") != std::string_view::npos) cancel();
  });
  Request r = testutil::Own("GET", target);
  r.ctx = ctx;
  Response w = f_.Do(r);
  sqlite::ObservePrepare(nullptr);
  ASSERT_EQ(w.status, 200) << w.body;
  Json cut = Json::parse(w.body);
  EXPECT_EQ(cut["facets"]["chats"], Json::array());
  EXPECT_EQ(cut["total"], 16);

  Json j = Get(target);
  EXPECT_EQ(j["facets"]["chats"].size(), 2u) << j.dump();
  EXPECT_FALSE(j["months"].empty());
  EXPECT_EQ(j["total"], 16);
}

TEST_F(Search, MonthsCountInTheLocalZone) {
  ScopedTZ tz("Asia/Dhaka");
  testutil::Table t;
  // 20:00 UTC on 31 January 2026 is 02:00 on 1 February in Dhaka.
  t.msgs = {Msg("late", kTeam, "me", 1'769'889'600'000, "month edge")};
  ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
  Json j = Get("/api/search?q=%22month%20edge%22");
  EXPECT_EQ(j["months"], Json::parse(R"([["2026-02",1]])"));
  j = Get("/api/search?q=fridge");
  ASSERT_FALSE(j["months"].empty());
  EXPECT_EQ(j["months"][0][0], "2023-11");
}

TEST_F(Search, DatesFromAndTo) {
  ScopedTZ tz("Asia/Dhaka");
  // t0 is 2023-11-14 22:13 UTC, 2023-11-15 04:13 in Dhaka.
  Json j = Get("/api/search?q=report&from=2023-11-15&to=2023-11-16");
  EXPECT_EQ(j["total"], 2);
  j = Get("/api/search?q=report&to=2023-11-14");
  EXPECT_EQ(j["total"], 0);
}

TEST_F(Search, Suggestions) {
  Response w = f_.Do(testutil::Own("GET", "/api/suggest?q=%20"));
  EXPECT_EQ(w.body, "{\"chats\":[],\"people\":[],\"units\":[],\"messages\":0}\n");

  Json j = Get("/api/suggest?q=KAR");
  ASSERT_EQ(j["chats"].size(), 1u) << j.dump();
  EXPECT_EQ(
      j["chats"][0],
      Json::parse(
          R"({"id":")" + kKarimChat +
          R"(","name":"Karim","group":false,"count":1,"media":0,"from":1700000000000,"to":1700000000000,"keep":""})"));
  ASSERT_EQ(j["people"].size(), 1u);
  EXPECT_EQ(j["people"][0]["name"], "Karim");
  EXPECT_EQ(j["people"][0]["n"], 17);  // 15 in the team, 1 at home, 1 in the chat kept latest
  EXPECT_EQ(j["messages"], 0);

  j = Get("/api/suggest?q=%25%25");
  ASSERT_EQ(j["people"].size(), 1u);
  EXPECT_EQ(j["people"][0]["name"], "100%% sure");
  EXPECT_EQ(j["chats"], Json::array());
  j = Get("/api/suggest?q=0%25");
  EXPECT_EQ(j["people"].size(), 1u) << j.dump();

  j = Get("/api/suggest?q=%2B880%2017%2011");
  std::set<std::string> names;
  for (const auto& p : j["people"]) names.insert(p["name"].get<std::string>());
  EXPECT_EQ(names, (std::set<std::string>{"Karim", "Rina", "Ali +880 17 11"}));

  j = Get("/api/suggest?q=567ab");
  EXPECT_EQ(j["units"], Json::parse(R"([{"value":"1234567AB1234","kind":"barcode","n":1}])"));
  EXPECT_EQ(Get("/api/suggest?q=fridge")["messages"], 46);
  EXPECT_EQ(Get("/api/suggest?q=service")["chats"].size(), 1u);
}

// Messages are counted from three typed characters on, up to 1,000; more is
// said apart.
TEST_F(Search, SuggestedCountIsBounded) {
  testutil::Table t;
  for (int i = 0; i < 1001; ++i) t.msgs.push_back(Msg("x" + std::to_string(i), kTeam, "me", 5 + i, "zebra crossing"));
  ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
  struct {
    const char* q;
    int64_t messages;
    bool more;
  } rows[] = {{"fr", 0, false}, {"fri", 46, false}, {"ze", 0, false}, {"zeb", 1000, true}, {"zebra", 1000, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.q);
    Json j = Get(std::string("/api/suggest?q=") + row.q);
    EXPECT_EQ(j["messages"], row.messages);
    EXPECT_EQ(j.contains("messagesMore"), row.more);
  }
}

TEST_F(Search, AnAliasChatIsNeverSuggested) {
  testutil::Table t;
  t.chats = {{"export:service-team", "Service team copy"}};
  t.msgs = {Msg("e1", "export:service-team", "me", 5, "old").Source("export_txt")};
  ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
  EXPECT_EQ(Get("/api/suggest?q=service")["chats"].size(), 2u);
  ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:service-team', ?)", kTeam);
  }));
  Json j = Get("/api/suggest?q=service");
  ASSERT_EQ(j["chats"].size(), 1u);
  EXPECT_EQ(j["chats"][0]["id"], kTeam);
}

// What the search box suggests, with the chats and the senders' sums kept
// between requests, is what a server that kept nothing suggests, after seeded
// sequences of the changes they follow: new messages and chats, stubs,
// deletes, moves, chat names, aliases, stored names, phone numbers (live and
// former) and identity merges. The people are also those the archive sums in
// one statement: every identity with a matching name or number, widened to
// the identities of the same person.
TEST_F(Search, SuggestionsKeptAreThoseOfTheArchive) {
  const std::vector<std::string> who = {b_.person["karim"], b_.person["rina"], b_.person["pct"], b_.person["spaced"]};
  const std::vector<std::string> chats = {kTeam, kKarimChat, kLatest, "zq1@g.us", "zq2@g.us"};
  const std::vector<std::string> queries = {"zed", "ed", "880", "+8801799", "kar", "a", "team", "zq"};
  auto summed = [&](const std::string& q) {
    std::string number = q;
    std::erase(number, ' ');
    if (!number.empty() && number.front() == '+') number.erase(0, 1);
    Json want = Json::array();
    auto c = f_.srv.DB->Read(base::Context());
    EXPECT_TRUE(c);
    if (!c) return want;
    auto s = (*c)->Each(
        "WITH hit(id) AS (SELECT COALESCE(i.merged_into, i.identity_id) FROM identity i "
        "WHERE i.identity_id IN (SELECT identity_id FROM identity_name WHERE name LIKE '%'||?1||'%') "
        "OR i.identity_id IN (SELECT identity_id FROM identity_address WHERE addr_type='pn' "
        "AND address LIKE '%'||?2||'%')), "
        "who(id) AS (SELECT identity_id FROM identity WHERE COALESCE(merged_into, identity_id) IN hit) "
        "SELECT COALESCE(i.merged_into, i.identity_id), SUM(t.n) FROM sender_total t "
        "JOIN identity i ON i.identity_id=t.sender WHERE t.sender IN who AND t.n>0 "
        "GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 5",
        [&](const sqlite::Stmt& st) {
          want.push_back(Json{{"id", st.Text(0)}, {"n", st.Int(1)}});
        },
        q, number);
    EXPECT_TRUE(s);
    return want;
  };
  int made = 0;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return rng() % n; };
    auto any = [&](const std::vector<std::string>& v) { return "'" + v[pick(v.size())] + "'"; };
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      std::string sql;
      for (int op = 0; op < 3; ++op) {
        const std::string n = std::to_string(++made);
        switch (pick(9)) {
          case 0: {  // a message in a chat, new or not
            const std::string chat = any(chats);
            sql += "INSERT OR IGNORE INTO chat(chat_id, chat_type, name, first_seen_at, source) VALUES(" + chat +
                   ", 'group', 'Zq chat " + n + "', 1, 'test');" + std::string(testutil::kNewRawEvent) +
                   "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, ts_archived, "
                   "source, raw_id) VALUES(" +
                   chat + ", 'Q" + n + "', " + std::to_string(pick(4) == 0) + ", " + any(who) + ", 'text', " +
                   std::to_string(1000 + pick(50)) + ", 1, 'md_live', last_insert_rowid());";
            break;
          }
          case 1:
            sql += testutil::ToggleStub();
            break;
          case 2:  // one of the messages added here taken away
            sql +=
                "DELETE FROM message WHERE message_id=(SELECT message_id FROM message WHERE stanza_id LIKE 'Q%' "
                "ORDER BY random() LIMIT 1);";
            break;
          case 3:  // a message moved to another chat
            sql += "UPDATE message SET chat_id=" + any(chats) +
                   " WHERE message_id=(SELECT message_id FROM message "
                   "WHERE stanza_id LIKE 'Q%' ORDER BY random() LIMIT 1) AND EXISTS (SELECT 1 FROM chat WHERE "
                   "chat_id=" +
                   any(chats) + ");";
            break;
          case 4:
            sql += "UPDATE chat SET name=" + std::string(pick(2) ? "'Zed team " + n + "'" : "NULL") +
                   " WHERE chat_id=" + any(chats) + ";";
            break;
          case 5:  // an alias made or taken back
            sql += pick(2) ? "INSERT OR IGNORE INTO chat_alias(alias, chat_id) SELECT " + any(chats) + ", '" + kTeam +
                                 "' WHERE EXISTS (SELECT 1 FROM chat WHERE chat_id='zq1@g.us');"
                           : std::string("DELETE FROM chat_alias;");
            break;
          case 6:  // the newest name, so that it names the person
            sql +=
                "INSERT OR IGNORE INTO identity_name(identity_id, name_type, name, chat_id, first_seen, last_seen) "
                "VALUES(" +
                any(who) + ", '" + (pick(2) ? "contact_name" : "push_name") + "', 'Zed " + n +
                "', '', 1, 9000000000000" + n + ");";
            break;
          case 7:
            sql +=
                "INSERT OR IGNORE INTO identity_address(identity_id, addr_type, address, valid_from, valid_to, "
                "source) VALUES(" +
                any(who) + ", 'pn', '88017990" + n + "', 1, " + (pick(2) ? "NULL" : "5") + ", 'test');";
            break;
          default: {  // merged into another, or taken back out
            const std::string id = any(who), into = any(who);
            sql += "UPDATE identity SET merged_into=CASE WHEN merged_into IS NULL AND " + id + "<>" + into + " THEN " +
                   into + " END WHERE identity_id=" + id + ";";
          }
        }
      }
      ASSERT_TRUE(f_.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(sql); })) << sql;
      for (const auto& q : queries) {
        SCOPED_TRACE(q);
        const std::string target = "/api/suggest?q=" + QueryEscape(q);
        Json got = Get(target);
        EXPECT_EQ(got, Json::parse(testutil::FreshDo(f_, target).body, nullptr, false));
        Json people = Json::array();
        for (const auto& p : got["people"]) people.push_back(Json{{"id", p["id"]}, {"n", p["n"]}});
        EXPECT_EQ(people, summed(q));
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace pel::web
