// GET /api/posts: the chats of a role, its reports, columns and units, the
// spreadsheet, the paging, and the kept reading answering as the archive does.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <set>
#include <sstream>

#include "internal/web/browse_testutil.h"
#include "internal/web/posts/rules.h"
#include "internal/web/tables.h"
#include "internal/web/testutil/api.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kTests = "t1@g.us";
const std::string kTests2 = "t2@g.us";
const std::string kLatest = "t3@g.us";
const std::string kOther = "o1@g.us";
const std::string kIgnore = "i1@g.us";
const std::string kComplaints = "c1@g.us";
constexpr int64_t kMin = 60000;
constexpr int64_t kT0 = 1'767'261'600'000;  // 2026-01-01 10:00 UTC

struct Posts : Browse {
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    f.srv.Addr = "127.0.0.1:8765";
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
  void roles(const std::vector<std::pair<std::string, std::string>>& rs) {
    for (const auto& [chat, role] : rs) {
      Sql("INSERT OR REPLACE INTO chat_role(chat_id, role, set_at, set_by) VALUES('" + chat + "', '" + role +
          "', 1, 'you');");
    }
  }
  Table people() {
    return {.people = {{"karim", "8801711000001", "Karim"},
                       {"rahim", "8801711000002", "Rahim"},
                       {"salma", "8801711000003", "Salma"}}};
  }
  // The reports of a page as "who:message keys" lines, newest first.
  std::string shape(const base::Json& j) {
    std::map<int64_t, std::string> keyOf;
    for (const auto& [k, id] : b.msg) keyOf[id] = k;
    std::string out;
    for (const auto& r : j["reports"]) {
      out += r["who"]["name"].get<std::string>() + ":";
      for (const auto& m : r["messages"]) out += keyOf[m["id"].get<int64_t>()] + ",";
      out += "\n";
    }
    return out;
  }
};

TEST_F(Posts, ChatsOfTheRole) {
  Table t = people();
  t.chats = {{kTests, "Bench"},  {kTests2, "Line 2"},  {kLatest, "Untracked", "group", "latest"},
             {kOther, "Stores"}, {kIgnore, "Chatter"}, {kComplaints, "Complaints"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A"),     Msg("b", kTests, "karim", kT0 + kMin, "Model: B"),
            Msg("c", kTests2, "rahim", kT0, "Model: C"),    Msg("d", kLatest, "rahim", kT0, "Model: D"),
            Msg("e", kOther, "rahim", kT0, "Model: E"),     Msg("f", kIgnore, "rahim", kT0, "Model: F"),
            Msg("g", kComplaints, "rahim", kT0, "Model: G")};
  Make(t);
  roles({{kTests, "tests"},
         {kTests2, "tests"},
         {kLatest, "tests"},
         {kOther, "other"},
         {kIgnore, "ignore"},
         {kComplaints, "complaints"}});

  auto j = Get("/api/posts?role=tests");
  EXPECT_EQ(j["role"], "tests");
  EXPECT_EQ(j["chats"], (base::Json{{{"id", kTests}, {"name", "Bench"}, {"tracked", true}, {"n", 2}},
                                    {{"id", kTests2}, {"name", "Line 2"}, {"tracked", true}, {"n", 1}},
                                    {{"id", kLatest}, {"name", "Untracked"}, {"tracked", false}, {"n", 0}}}));
  EXPECT_EQ(shape(j), "Rahim:c,\nKarim:a,b,\n");  // the untracked chat's posts are not shown
  EXPECT_EQ(j["total"], 2);

  j = Get("/api/posts?role=other");
  ASSERT_EQ(j["chats"].size(), 2u);
  EXPECT_EQ(shape(j), "Rahim:f,\nRahim:e,\n");  // "ignore" counts as other

  // Chats of another role give nothing.
  j = Get("/api/posts?role=tests&chats=" + kOther + "," + kComplaints);
  EXPECT_EQ(j["reports"], base::Json::array());
  EXPECT_EQ(j["total"], 0);
  j = Get("/api/posts?role=tests&chats=" + kTests2 + "," + kOther);
  EXPECT_EQ(shape(j), "Rahim:c,\n");

  for (const char* bad : {"", "complaints", "ignore", "Tests"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(Get(std::string("/api/posts?role=") + bad, 400)["error"], "unknown purpose");
  }
}

TEST_F(Posts, NoTrackedChat) {
  Table t = people();
  t.chats = {{kLatest, "Untracked", "group", "latest"}};
  t.msgs = {Msg("d", kLatest, "rahim", kT0, "Model: D")};
  Make(t);
  roles({{kLatest, "tests"}});
  EXPECT_EQ(Get("/api/posts?role=tests"),
            (base::Json{{"role", "tests"},
                        {"chats", {{{"id", kLatest}, {"name", "Untracked"}, {"tracked", false}, {"n", 0}}}},
                        {"reports", base::Json::array()},
                        {"total", 0},
                        {"columns", base::Json::array()},
                        {"units", base::Json::array()}}));
  EXPECT_EQ(Get("/api/posts?role=other")["chats"], base::Json::array());
}

TEST_F(Posts, Reports) {
  Table t = people();
  t.chats = {{kTests, "Bench"}};
  t.msgs = {
      Msg("k1", kTests, "karim", kT0, "Model: RT-250\nBarcode: 5150201AA0036\nCooling slow."),
      Msg("r1", kTests, "rahim", kT0 + 2 * kMin, "Looks fine to me"),
      Msg("k2", kTests, "karim", kT0 + 9 * kMin, "Model: other\nTemp: 4\nSecond look."),
      Msg("k3", kTests, "karim", kT0 + 20 * kMin, "1) Model : - X9"),
      Msg("p", kTests, "karim", kT0 + 21 * kMin).Kind("image").Media(store::Media{.MediaType = "image"}),
      Msg("gone", kTests, "karim", kT0 + 22 * kMin, "x").DeletedMarker(),
      Msg("sys", kTests, "karim", kT0 + 23 * kMin, "joined").Kind("system"),
  };
  Make(t);
  roles({{kTests, "tests"}});
  const auto j = Get("/api/posts?role=tests");
  // 9 minutes: one report, whoever wrote between; 11 minutes: two.
  EXPECT_EQ(shape(j), "Karim:k3,p,\nRahim:r1,\nKarim:k1,k2,\n");
  const auto& first = j["reports"][2];
  EXPECT_EQ(first["id"], b.msg["k1"]);
  EXPECT_EQ(first["chatName"], "Bench");
  EXPECT_EQ(first["ts"], kT0);
  EXPECT_EQ(first["fields"], (base::Json{{"Model", "RT-250"}, {"Barcode", "5150201AA0036"}, {"Temp", "4"}}));
  EXPECT_EQ(first["rest"], "Cooling slow.\n\nSecond look.");
  EXPECT_EQ(first["codes"], (base::Json{"5150201AA0036"}));
  EXPECT_FALSE(first.contains("me"));
  const auto& plain = j["reports"][1];
  EXPECT_FALSE(plain.contains("fields"));
  EXPECT_FALSE(plain.contains("rest"));  // its text shows from its message
  EXPECT_EQ(j["reports"][0]["fields"], (base::Json{{"Model", "X9"}}));
  EXPECT_EQ(j["total"], 3);
  EXPECT_FALSE(j.contains("before"));
  EXPECT_FALSE(j.contains("cut"));

  // Only media and what was posted within 10 minutes of it by the same person.
  EXPECT_EQ(shape(Get("/api/posts?role=tests&media=1")), "Karim:k3,p,\n");
}

TEST_F(Posts, ColumnsAndUnits) {
  Table t = people();
  t.chats = {{kTests, "Bench"}};
  const char* who[] = {"karim", "rahim", "salma"};
  for (int i = 0; i < 6; ++i) {
    t.msgs.push_back(Msg("m" + std::to_string(i), kTests, who[i % 3], kT0 + i * 30 * kMin,
                         "Temp: " + std::to_string(i) + "\nModel: M" + std::to_string(i) +
                             (i < 2 ? "\nBarcode: 5150201AA003" + std::to_string(i) : "") +
                             (i < 4 ? "\nSR: 12345678" : "")));
  }
  Make(t);
  roles({{kTests, "tests"}});
  const auto j = Get("/api/posts?role=tests");
  EXPECT_EQ(j["columns"], (base::Json{{{"key", "temp"}, {"label", "Temp"}, {"n", 6}},
                                      {{"key", "model"}, {"label", "Model"}, {"n", 6}},
                                      {{"key", "sr"}, {"label", "SR"}, {"n", 4}}}));
  ASSERT_GE(j["units"].size(), 1u);
  EXPECT_EQ(j["units"][0]["value"], "12345678");
  EXPECT_EQ(j["units"][0]["n"], 4);
}

TEST_F(Posts, SpreadsheetByteForByte) {
  Table t = people();
  t.people.push_back({"dina", "8801711000004", "@Dina"});
  t.chats = {{kTests, "Bench, \"east\""}};
  t.msgs = {
      Msg("k1", kTests, "karim", kT0, "Model: =1+1\nTemp: +3.5\nx: y"),
      Msg("k2", kTests, "karim", kT0 + kMin, "it's \"fine\"").Caption("cap"),
      Msg("p", kTests, "karim", kT0 + 2 * kMin).Kind("image"),
      Msg("v", kTests, "karim", kT0 + 3 * kMin).Kind("gif"),
      Msg("r1", kTests, "rahim", kT0 + 60 * kMin, "-5"),
      Msg("s1", kTests, "salma", kT0 + 120 * kMin, "Model: +x\nTemp: 4"),
      Msg("d1", kTests, "dina", kT0 + 180 * kMin, "-x"),
      Msg("me1", kTests, "me", kT0 + 240 * kMin, "Model: ok\nTemp: 1"),
  };
  Make(t);
  roles({{kTests, "tests"}});
  // "before" has no say in the spreadsheet.
  Response w = f.Do(Own("GET", "/api/posts?role=tests&format=csv&before=1"));
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(RE2::FullMatch(w.Header("Content-Disposition"),
                             R"(attachment; filename="?Test reports \d{4}-\d\d-\d\d \d{4}\.csv"?)"))
      << w.Header("Content-Disposition");
  auto link = [&](const char* key) { return "http://127.0.0.1:8765/chats/t1%40g.us?m=" + std::to_string(b.msg[key]); };
  const std::string chat = "\"Bench, \"\"east\"\"\"";
  EXPECT_EQ(w.body,
            "\xEF\xBB\xBF"
            "Date,Time,Posted by,Chat,Barcodes and SRs,Model,Temp,Text,Photos,Videos,Files,Link\n"
            "2026-01-01,10:00,Karim," +
                chat + ",,'=1+1,+3.5,\"Model: =1+1\nTemp: +3.5\nx: y\nit's \"\"fine\"\" cap\",1,1,0," + link("k1") +
                "\n"
                "2026-01-01,11:00,Rahim," +
                chat + ",,,,-5,0,0,0," + link("r1") +
                "\n"
                "2026-01-01,12:00,Salma," +
                chat + ",,'+x,4,\"Model: +x\nTemp: 4\",0,0,0," + link("s1") +
                "\n"
                "2026-01-01,13:00,'@Dina," +
                chat + ",,,,'-x,0,0,0," + link("d1") +
                "\n"
                "2026-01-01,14:00,You," +
                chat + ",,ok,1,\"Model: ok\nTemp: 1\",0,0,0," + link("me1") + "\n");

  roles({{kTests, "other"}});
  w = f.Do(Own("GET", "/api/posts?role=other&format=csv"));
  EXPECT_NE(w.Header("Content-Disposition").find("Other posts "), std::string::npos);
}

// Many people posting at once, with equal times across and within reports:
// walking every page shows each message exactly once, in one report.
TEST_F(Posts, EveryPageTogetherShowsEachMessageOnce) {
  Table t = people();
  t.people.push_back({"dina", "8801711000004", "Dina"});
  t.chats = {{kTests, "Bench"}, {kTests2, "Line 2"}};
  const char* who[] = {"karim", "rahim", "salma", "dina", "me"};
  uint32_t seed = 7;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  int64_t ts = kT0;
  for (int i = 0; i < 1500; ++i) {
    // Bursts of posts a few seconds apart, often at the very same millisecond,
    // with pauses longer than a report's gap now and then.
    const uint32_t r = next();
    if (r % 23 == 0) {
      ts += 11 * kMin;
    } else if (r % 3 != 0) {
      ts += (next() % 5) * 1000;
    }
    t.msgs.push_back(Msg("m" + std::to_string(i), (next() % 4 == 0) ? kTests2 : kTests, who[next() % 5], ts,
                         "Model: " + std::to_string(i)));
  }
  Make(t);
  roles({{kTests, "tests"}, {kTests2, "tests"}});

  std::map<int64_t, int> seen;
  std::string before;
  int pages = 0;
  for (;;) {
    auto j = Get("/api/posts?role=tests" + (before.empty() ? "" : "&before=" + before));
    ++pages;
    for (const auto& rep : j["reports"]) {
      std::string key = rep["chat"].get<std::string>() + "/" + rep["who"]["id"].get<std::string>();
      int64_t last = 0;
      for (const auto& m : rep["messages"]) {
        ++seen[m["id"].get<int64_t>()];
        EXPECT_EQ(m["chat"].get<std::string>() + "/" + m["who"]["id"].get<std::string>(), key);
        EXPECT_GE(m["ts"].get<int64_t>(), last);
        if (last != 0) {
          EXPECT_LE(m["ts"].get<int64_t>() - last, 10 * kMin);
        }
        last = m["ts"];
      }
    }
    if (!j.contains("before")) break;
    before = j["before"].get<std::string>();
    ASSERT_LT(pages, 100);
  }
  EXPECT_GT(pages, 5);
  EXPECT_EQ(seen.size(), 1500u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  // Each report whole: no two reports of one key closer than the gap.
  // (Checked above per report; the exactly-once count covers the rest.)
}

TEST_F(Posts, AnOldCursorIsATime) {
  Table t = people();
  t.chats = {{kTests, "Bench"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A"), Msg("b", kTests, "rahim", kT0 + 30 * kMin, "Model: B")};
  Make(t);
  roles({{kTests, "tests"}});
  EXPECT_EQ(shape(Get("/api/posts?role=tests&before=" + std::to_string(kT0 + 30 * kMin))), "Karim:a,\n");
  EXPECT_EQ(shape(Get("/api/posts?role=tests&before=nonsense")), "Rahim:b,\nKarim:a,\n");
  EXPECT_EQ(shape(Get("/api/posts?role=tests&before=0")), "Rahim:b,\nKarim:a,\n");
}

TEST_F(Posts, FailuresAreAnsweredNotEmpty) {
  Table t = people();
  t.chats = {{kTests, "Bench"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A")};
  Make(t);
  roles({{kTests, "tests"}});
  Sql("DROP TABLE message_entity;");
  EXPECT_EQ(Get("/api/posts?role=tests", 500)["error"], std::string(kReadFailed));
  EXPECT_EQ(Get("/api/posts?role=tests&q=model", 400)["error"],
            "That search couldn't run. Try other words, or fewer of them.");
}

// The answer kept between requests is the one a server that kept nothing
// gives, after any run of writes: new posts, a post taken back, a chat's
// purpose or keep mode changed.
TEST_F(Posts, AKeptAnswerIsAFreshOne) {
  Table t = people();
  t.chats = {{kTests, "Bench"}, {kTests2, "Line 2"}, {kOther, "Stores"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A"), Msg("b", kTests2, "rahim", kT0 + kMin, "Model: B"),
            Msg("e", kOther, "rahim", kT0, "Stock: 4")};
  Make(t);
  roles({{kTests, "tests"}, {kTests2, "tests"}, {kOther, "other"}});
  const std::vector<std::string> targets = {"/api/posts?role=tests",
                                            "/api/posts?role=tests&q=model",
                                            "/api/posts?role=tests&media=1",
                                            "/api/posts?role=other",
                                            "/api/posts?role=tests&chats=" + kTests2,
                                            "/api/posts?role=tests&before=" + std::to_string(kT0 + 12 * kMin)};
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    for (int round = 0; round < 12; ++round) {
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round);
      for (const auto& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Get(target), Decode(FreshDo(target)));
      }
      // The kept reading answers as the statements over the archive do (a
      // first day long past reads the archive).
      EXPECT_EQ(Get("/api/posts?role=tests"), Get("/api/posts?role=tests&from=2000-01-01"));
      EXPECT_EQ(Get("/api/posts?role=other&chats=" + kTests2),
                Get("/api/posts?role=other&chats=" + kTests2 + "&from=2000-01-01"));
      const std::string chat = pick(2) ? kTests : kTests2;
      const std::string n = std::to_string(seed) + "-" + std::to_string(round);
      switch (pick(9)) {
        case 5:  // a post's text edited
          Sql("UPDATE message SET body='Model: E" + n + "\nStock: " + std::to_string(pick(9)) +
              "' WHERE message_id=(SELECT MAX(message_id) FROM message WHERE chat_id='" + chat + "');");
          break;
        case 6:  // two people merged, or parted again
          Sql("UPDATE identity SET merged_into=" + std::string(pick(2) ? "'" + b.person.at("karim") + "'" : "NULL") +
              " WHERE identity_id='" + b.person.at("rahim") + "';");
          break;
        case 7:  // a code read in a post
          Sql("INSERT OR IGNORE INTO message_entity SELECT message_id, 'barcode', 'B" + std::to_string(pick(3)) +
              "' FROM message WHERE chat_id='" + chat + "' ORDER BY message_id DESC LIMIT 1;");
          break;
        case 8:  // a post's sender address changed
          Sql("UPDATE message SET sender_identity_id=NULL, sender_addr='Someone " + std::to_string(pick(2)) +
              "' WHERE message_id=(SELECT MIN(message_id) FROM message WHERE chat_id='" + chat + "');");
          break;
        case 0:
        case 1:  // a new post, a text or a photo
          Sql(std::string(testutil::kNewRawEvent) +
              "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, ts_archived, "
              "body, source, raw_id) SELECT '" +
              chat + "', 'P" + n + "', 0, sender_identity_id, '" + (pick(3) ? "text" : "image") + "', " +
              std::to_string(kT0 + (2 + pick(30)) * kMin) + ", 1, 'Model: M" + std::to_string(pick(4)) +
              "\nBarcode: 51502" + std::to_string(pick(3)) +
              "AA0036', 'md_live', last_insert_rowid() FROM message WHERE message_id=" + std::to_string(b.msg["a"]) +
              ";");
          break;
        case 2:  // the newest post taken back
          Sql("UPDATE message SET deleted_marker=1 WHERE message_id=(SELECT MAX(message_id) FROM message WHERE "
              "chat_id='" +
              chat + "' AND deleted_marker=0);");
          break;
        case 3:
          roles({{kTests2, pick(2) ? "tests" : "other"}});
          break;
        default:
          Sql("INSERT OR REPLACE INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('" + kTests2 + "', '" +
              std::string(pick(2) ? "full" : "latest") + "', 1, 'you');");
      }
    }
  }
}

// The statements of the page read message through its indexes.
TEST_F(Posts, NeverAScanOfEveryMessage) {
  Table t = people();
  t.chats = {{kTests, "Bench"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A 5150201AA0036"),
            Msg("p", kTests, "karim", kT0 + kMin).Kind("image")};
  Make(t);
  roles({{kTests, "tests"}});
  static const RE2 scan(R"(^SCAN (m|o|e|message|v_message)\b)");
  // The statements of each target that read messages: with media, the page,
  // its messages, the overview and the units; else the kept reading's
  // messages and their codes, and the page's messages.
  const std::vector<std::pair<std::string, int>> targets = {
      {"/api/posts?role=tests", 3},
      {"/api/posts?role=tests&media=1", 4},
      {"/api/posts?role=tests&before=" + std::to_string(kT0 + kMin), 3}};
  for (const auto& [target, statements] : targets) {
    SCOPED_TRACE(target);
    std::set<std::string> sqls;
    std::mutex mu;
    sqlite::ObservePrepare([&](std::string_view sql) {
      std::lock_guard lock(mu);
      sqls.emplace(sql);
    });
    // A server that kept nothing, so that the kept reading reads its chats too.
    EXPECT_EQ(FreshDo(target).status, 200);
    sqlite::ObservePrepare(nullptr);
    auto c = f.srv.DB->Read(base::Context());
    ASSERT_TRUE(c);
    int checked = 0;
    for (const auto& sql : sqls) {
      if (sql.find("message m") == std::string::npos) continue;
      ++checked;
      std::string plan = QueryPlan(**c, sql, {});
      std::istringstream lines(plan);
      for (std::string line; std::getline(lines, line);) {
        if (RE2::PartialMatch(line, scan)) ADD_FAILURE() << line << "\nin " << sql << "\n" << plan;
      }
    }
    EXPECT_GE(checked, statements);
  }
}

// The reading of the posts is begun once the archive opens, so the first
// request finds it; after that a write reads only the messages it changed.
TEST_F(Posts, ReadOnceTheArchiveOpensThenOnlyWhatAWriteChanged) {
  Table t = people();
  t.chats = {{kTests, "Bench"}, {kOther, "Stores"}, {kComplaints, "Complaints"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A"), Msg("b", kTests, "rahim", kT0 + kMin, "Model: B"),
            Msg("e", kOther, "rahim", kT0, "Stock: 4"), Msg("c", kComplaints, "salma", kT0, "SR: 1")};
  Make(t);
  roles({{kTests, "tests"}, {kOther, "other"}, {kComplaints, "complaints"}});
  f.srv.PrepareKeys(true);

  // The kept reading's statements of messages: of every one of its chats, or
  // of those the change log names.
  auto reads = [&](const std::string& target) {
    std::pair<int, int> out;  // whole, of ids
    std::mutex mu;
    sqlite::ObservePrepare([&](std::string_view sql) {
      if (sql.find("COALESCE(m.caption, '') FROM message m") == std::string_view::npos) return;
      std::lock_guard lock(mu);
      ++(sql.find("json_each(?2)") == std::string_view::npos ? out.first : out.second);
    });
    const base::Json j = Get(target);
    sqlite::ObservePrepare(nullptr);
    EXPECT_EQ(j, Decode(FreshDo(target)));
    return out;
  };
  const std::string tests = "/api/posts?role=tests", other = "/api/posts?role=other";
  EXPECT_EQ(reads(tests), std::make_pair(0, 0));
  EXPECT_EQ(reads(other), std::make_pair(0, 0));
  struct step {
    const char* what;
    std::string sql;
  };
  const std::vector<step> writes = {
      {"a post", std::string(testutil::kNewRawEvent) +
                     "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, "
                     "ts_archived, body, source, raw_id) SELECT '" +
                     kTests + "', 'P1', 0, sender_identity_id, 'text', " + std::to_string(kT0 + 3 * kMin) +
                     ", 1, 'Model: C', 'md_live', last_insert_rowid() FROM message "
                     "WHERE message_id=" +
                     std::to_string(b.msg["a"]) + ";"},
      {"a message of a complaint chat",
       "UPDATE message SET body='SR: 2' WHERE message_id=" + std::to_string(b.msg["c"]) + ";"},
      {"a post edited", "UPDATE message SET body='Model: D' WHERE message_id=" + std::to_string(b.msg["b"]) + ";"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.what);
    Sql(w.sql);
    EXPECT_EQ(reads(tests), std::make_pair(0, 1));
    EXPECT_EQ(reads(tests), std::make_pair(0, 0));
  }
}

// Request after request of the same chats, each after a write, the counts and
// the page brought up from the write alone answer as a fresh server's do:
// posts joining, splitting and leaving reports, labels and codes coming and
// going, a sender changing, people merged, a post deleted for me.
TEST_F(Posts, ASummaryBroughtUpAnswersAsAFreshOne) {
  Table t = people();
  t.chats = {{kTests, "Bench"}, {kTests2, "Line 2"}};
  t.msgs = {Msg("a", kTests, "karim", kT0, "Model: A\nStock: 1"), Msg("b", kTests, "karim", kT0 + 5 * kMin, "Model: B"),
            Msg("c", kTests, "rahim", kT0 + 2 * kMin, "Model: C\nColour: red"),
            Msg("d", kTests2, "salma", kT0 + kMin, "Stock: 2"),
            Msg("e", kTests2, "salma", kT0 + 30 * kMin, "Model: E")};
  Make(t);
  roles({{kTests, "tests"}, {kTests2, "tests"}});
  const std::vector<std::string> targets = {"/api/posts?role=tests",
                                            "/api/posts?role=tests&before=" + std::to_string(kT0 + 20 * kMin)};
  // A post of one of the chats' people at a time after the first post.
  auto post = [&](const std::string& chat, const std::string& who, int64_t minutes, const std::string& body,
                  const std::string& n) {
    return std::string(testutil::kNewRawEvent) +
           "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, ts_archived, body, "
           "source, raw_id) VALUES('" +
           chat + "', 'Q" + n + "', 0, '" + b.person.at(who) + "', 'text', " + std::to_string(kT0 + minutes * kMin) +
           ", 1, '" + body + "', 'md_live', last_insert_rowid());";
  };
  const std::string some = "(SELECT message_id FROM message WHERE chat_id IN ('" + kTests + "','" + kTests2 +
                           "') ORDER BY (message_id * 7919) % 13 LIMIT 1)";
  for (uint32_t seed = 1; seed <= 4; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    const std::vector<std::string> who = {"karim", "rahim", "salma"};
    for (int round = 0; round < 30; ++round) {
      const std::string n = std::to_string(seed) + "-" + std::to_string(round);
      const std::string chat = pick(2) ? kTests : kTests2;
      const int what = pick(11);
      SCOPED_TRACE(::testing::Message() << "seed " << seed << " round " << round << " change " << what);
      switch (what) {
        case 0:  // a post within minutes of others: it joins their report, or binds two
          Sql(post(chat, who[static_cast<size_t>(pick(3))], 1 + pick(40), "Model: M" + std::to_string(pick(3)), n));
          break;
        case 1:  // a post long after: a report of its own
          Sql(post(chat, who[static_cast<size_t>(pick(3))], 100 + round * 20, "Serial: S" + n + "\nnote", n));
          break;
        case 2:  // a post's labels rewritten, or taken away
          Sql("UPDATE message SET body='" + std::string(pick(2) ? "Colour: blue\nModel: X" : "no labels here") +
              "' WHERE message_id=" + some + ";");
          break;
        case 3:  // a post taken back
          Sql("UPDATE message SET revoked_at=5, kind='revoked' WHERE message_id=" + some + ";");
          break;
        case 4:  // a post moved in time, out of its report or into another
          Sql("UPDATE message SET ts_sent=ts_sent+" + std::to_string((pick(2) ? 1 : -1) * (1 + pick(15)) * kMin) +
              " WHERE message_id=" + some + ";");
          break;
        case 5:  // a post's sender changed
          Sql("UPDATE message SET sender_identity_id='" + b.person.at(who[static_cast<size_t>(pick(3))]) +
              "' WHERE message_id=" + some + ";");
          break;
        case 6:  // a code read in a post, or no longer
          Sql(pick(2) ? "INSERT OR IGNORE INTO message_entity SELECT message_id, 'barcode', 'B" +
                            std::to_string(pick(3)) + "' FROM message WHERE message_id=" + some + ";"
                      : "DELETE FROM message_entity WHERE message_id=" + some + ";");
          break;
        case 7:  // two people merged, or parted again
          Sql("UPDATE identity SET merged_into=" + std::string(pick(2) ? "'" + b.person.at("karim") + "'" : "NULL") +
              " WHERE identity_id='" + b.person.at("rahim") + "';");
          break;
        case 8:  // a post deleted for me, or brought back
          Sql("UPDATE message SET deleted_marker=1-deleted_marker WHERE message_id=" + some + ";");
          break;
        case 9:  // a message moved to the other chat
          Sql("UPDATE message SET chat_id='" + std::string(chat == kTests ? kTests2 : kTests) +
              "' WHERE message_id=" + some + ";");
          break;
        default:  // a write to no chat of the posts
          Sql("UPDATE chat SET name='Bench " + n + "' WHERE chat_id='" + kTests + "';");
      }
      for (const auto& target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(Get(target), Decode(FreshDo(target)));
      }
    }
  }
}

}  // namespace
}  // namespace pel::web
