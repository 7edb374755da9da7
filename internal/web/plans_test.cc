// The statements behind the pages that must stay fast on a large archive read
// kept totals and indexes, never every message.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <set>
#include <sstream>

#include "internal/web/browse_testutil.h"
#include "internal/web/testutil/api.h"
#include "internal/web/units.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kTeam = "120363000000000001@g.us";

// Every statement a request prepares.
std::set<std::string> statementsOf(Fixture& f, const std::string& target) {
  std::set<std::string> out;
  std::mutex mu;
  sqlite::ObservePrepare([&](std::string_view sql) {
    std::lock_guard lock(mu);
    out.emplace(sql);
  });
  Response w = f.Do(Own("GET", target));
  sqlite::ObservePrepare(nullptr);
  EXPECT_EQ(w.status, 200) << target << ": " << w.body;
  return out;
}

// The plan lines of a request's statements that bad() picks, each with its
// statement and whole plan.
template <typename Bad>
std::vector<std::string> badLines(Fixture& f, const std::string& target, Bad bad) {
  std::vector<std::string> out;
  auto sqls = statementsOf(f, target);
  EXPECT_FALSE(sqls.empty());
  auto c = f.srv.DB->Read(base::Context());
  EXPECT_TRUE(c);
  if (!c) return out;
  for (const auto& sql : sqls) {
    std::string plan = QueryPlan(**c, sql, {});
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
      if (bad(line, plan)) out.push_back(line + "\nin " + sql + "\n" + plan);
  }
  return out;
}

struct Plans : Browse {
  void SetUp() override {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}};
    fx.chats = {{kTeam, "Team", "group", "full"}};
    store::Media photo;
    photo.MediaType = "image";
    photo.FetchStatus = "stored";
    fx.msgs = {Msg("a", kTeam, "karim", 1000, "fridge 1234567AB1234"),
               Msg("b", kTeam, "me", 2000).Kind("image").Media(photo)};
    Make(fx);
  }
};

// A full pass over message (or its view) shows as "SCAN" of one of the names
// the statements give it; the index of deleted messages holds only those.
TEST_F(Plans, PagesNeverScanEveryMessage) {
  static const RE2 scan(R"(^SCAN (m|mx|x|message|v_message)\b)");
  const std::vector<std::string> targets = {"/api/home",
                                            "/api/chats",
                                            "/api/media",
                                            "/api/media?chats=" + kTeam,
                                            "/api/suggest?q=kar",
                                            "/api/units",
                                            "/api/units?limit=100",
                                            "/api/units?kind=sr&q=12&chat=" + kTeam,
                                            "/api/media?q=fridge",
                                            "/api/search?q=fridge",
                                            "/api/search?q=fridge%20motor&people=me",
                                            "/api/people",
                                            "/api/chat?id=" + kTeam};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto bad = badLines(f, target, [](const std::string& line, const std::string& plan) {
      std::string name;
      // A scan of a subquery's own rows (a co-routine of that name) reads no table.
      return RE2::PartialMatch(line, scan, &name) && line.find("m_deleted") == std::string::npos &&
             plan.find("CO-ROUTINE " + name + "\n") == std::string::npos;
    });
    for (const auto& b : bad) ADD_FAILURE() << b;
  }
}

// A chat's header reads its members, sources and codes from kept totals and
// its held files from the holds, never through every message of the chat (a
// search of the chat's time index by the chat alone).
TEST_F(Plans, ChatHeaderReadsNoRunOfTheChatsMessages) {
  static const RE2 whole(R"(SEARCH (m|mx|x|message|v_message) USING (COVERING )?INDEX m_chat_ts \(chat_id=\?\)$)");
  auto sqls = statementsOf(f, "/api/chat?id=" + kTeam);
  ASSERT_FALSE(sqls.empty());
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  for (const auto& sql : sqls) {
    std::string plan = QueryPlan(**c, sql, {});
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);)
      if (RE2::PartialMatch(line, whole)) ADD_FAILURE() << line << "\nin " << sql << "\n" << plan;
  }
}

// A page of a chat's messages enters the chat's time index at its cursor,
// whichever way it reads and however deep in the chat: none walks the chat
// by the chat alone.
TEST_F(Plans, ChatPagesStartAtTheirCursor) {
  static const RE2 whole(R"(SEARCH (m|v_message) USING (COVERING )?INDEX m_chat_ts \(chat_id=\?\)$)");
  const std::string page = "/api/chat/messages?id=" + kTeam;
  const std::vector<std::string> targets = {page,
                                            page + "&before=1500:9",
                                            page + "&after=1500:0",
                                            page + "&at=1500",
                                            page + "&around=" + std::to_string(b.msg["a"]),
                                            page + "&before=1500:9&who=me",
                                            page + "&before=1500:9&only=media"};
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto sqls = statementsOf(f, target);
    ASSERT_FALSE(sqls.empty());
    auto c = f.srv.DB->Read(base::Context());
    ASSERT_TRUE(c);
    bool paged = false;
    for (const auto& sql : sqls) {
      std::string plan = QueryPlan(**c, sql, {});
      paged = paged || plan.find("INDEX m_chat_ts (chat_id=? AND ts_sent") != std::string::npos;
      std::istringstream lines(plan);
      for (std::string line; std::getline(lines, line);)
        if (RE2::PartialMatch(line, whole)) ADD_FAILURE() << line << "\nin " << sql << "\n" << plan;
    }
    EXPECT_TRUE(paged) << "no statement read the chat by time";
  }
}

// Units' scan figures and the storage page read what the archive keeps in
// every write that changes it: no statement walks the messages, their media
// rows or the stored files, whole or down an index; one row by its key (a
// held file's) is all they read of them.
TEST_F(Plans, ScanFiguresAndStorageReadKeptCounts) {
  static const RE2 walk(
      R"(^(SCAN (m|mx|x|message|v_message|mm|message_media|mo|media_object)\b|SEARCH (m|mx|x|message|v_message|mm|)"
      R"(message_media|mo|media_object) USING (COVERING )?INDEX))");
  for (const char* target : {"/api/scan/status", "/api/storage"}) {
    SCOPED_TRACE(target);
    auto bad =
        badLines(f, target, [](const std::string& line, const std::string&) { return RE2::PartialMatch(line, walk); });
    for (const auto& b : bad) ADD_FAILURE() << b;
  }
}

// Find in a chat reads the chat's messages through the chat's index, each
// tested on its own texts, when the word has more matches in the whole
// archive than the chat has messages: never those matches.
TEST_F(Plans, FindInAChatReadsTheChat) {
  Table more;
  more.chats = {{"120363000000000002@g.us", "Other", "group", "full"}};
  for (int i = 0; i < 4; ++i)
    more.msgs.push_back(Msg("o" + std::to_string(i), "120363000000000002@g.us", "karim", 3000 + i, "the fridge again"));
  Make(more);
  auto sqls = statementsOf(f, "/api/chat/find?id=" + kTeam + "&q=fridge");
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  int listings = 0;
  for (const auto& sql : sqls) {
    if (!sql.starts_with("SELECT m.message_id FROM message m")) continue;
    ++listings;
    std::string plan = QueryPlan(**c, sql, {});
    // The chat's index alone says which messages are live and not stubs.
    EXPECT_NE(plan.find("USING COVERING INDEX m_chat_ts (chat_id=?)"), std::string::npos) << sql << "\n" << plan;
    EXPECT_EQ(plan.find("message_fts"), std::string::npos) << sql << "\n" << plan;
  }
  EXPECT_EQ(listings, 1);
}

// The page alone of a word that the archive holds more often than a page
// reads in order reads the messages newest first through the time index and
// tests each on its own texts, so that it stops at the page: no statement
// gathers or sorts all of the word's matches.
TEST_F(Plans, APageOfACommonWordStopsAtThePage) {
  ManyMsgs(*f.srv.DB, kTeam, 5001, 10'000, "fridge in bulk");
  auto sqls = statementsOf(f, "/api/search?q=fridge&part=page");
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  int pages = 0;
  for (const auto& sql : sqls) {
    std::string plan = QueryPlan(**c, sql, {});
    if (sql.find("LIMIT ? OFFSET ?") != std::string::npos) {
      ++pages;
      EXPECT_NE(plan.find("USING INDEX m_ts"), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << sql << "\n" << plan;
      EXPECT_EQ(plan.find("message_fts"), std::string::npos) << sql << "\n" << plan;
    }
    // Only the look at how many matches there are reads the index, and stops
    // past a bound.
    if (sql.find("message_fts_tri") != std::string::npos) {
      EXPECT_NE(sql.find(" LIMIT ?)"), std::string::npos) << sql;
    }
  }
  EXPECT_EQ(pages, 1);
}

// The units list reads the messages that name values in message order, each
// page of them once, and the namings down the value index: neither sorts.
TEST_F(Plans, UnitsReadMessagesInOrder) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  struct row {
    std::string label, sql, reads;
  };
  const std::vector<row> rows = {
      {"messages", std::string(kUnitMessagesSQL) + std::string(kUnitMessagesOrder), "SCAN e\n"},
      {"namings", std::string(kUnitNamingsSQL) + std::string(kUnitNamingsOrder),
       "SCAN e USING COVERING INDEX me_value"},
      {"namings of a kind", std::string(kUnitNamingsSQL) + " WHERE e.kind='sr'" + std::string(kUnitNamingsOrder),
       "SEARCH e USING COVERING INDEX me_value (kind=?)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::string plan = QueryPlan(**c, r.sql, {});
    EXPECT_NE(plan.find(r.reads), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
  }
}

}  // namespace
}  // namespace pel::web
