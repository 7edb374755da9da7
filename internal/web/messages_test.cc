#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "internal/web/pages.h"
#include "internal/web/testutil/api.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web {
namespace {

using base::Json;
using testutil::Msg;

const std::string kChat = "120363000000000001@g.us";
const std::string kOther = "120363000000000002@g.us";

Json Get(testutil::Fixture& f, const std::string& target, int wantStatus = 200) {
  return testutil::GetJSON(f, target, wantStatus);
}

std::vector<int64_t> Ids(const Json& page) {
  std::vector<int64_t> out;
  for (const auto& m : page["messages"]) out.push_back(m["id"].get<int64_t>());
  return out;
}

std::string Cursor(const Json& m) {
  return std::to_string(m["ts"].get<int64_t>()) + ":" + std::to_string(m["id"].get<int64_t>());
}

// A chat of many messages sharing few time stamps, interleaved with another
// chat's messages and stubs, so that keyset paging meets equal times.
class ChatPages : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::Table t;
    t.people = {{"karim", "8801711000001", "Karim"}};
    t.chats = {{kChat, "Team"}, {kOther, "Other"}};
    for (int i = 0; i < 230; ++i) {
      std::string k = "m" + std::to_string(i);
      // Stamps in a scrambled order, seven messages to a stamp.
      int64_t ts = 1000 + ((i * 37) % 230) / 7 * 1000;
      auto m = Msg(k, i % 11 == 0 ? kOther : kChat, i % 3 ? "karim" : "me", ts, "message " + k);
      if (i % 29 == 0) m.Stub();
      t.msgs.push_back(m);
    }
    ASSERT_TRUE(testutil::Build(*f_.srv.DB, t, b_));
    auto c = f_.srv.DB->Read(base::Context());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->Each(
        "SELECT message_id FROM message WHERE chat_id=? AND is_stub=0 ORDER BY ts_sent, message_id",
        [&](const sqlite::Stmt& st) { all_.push_back(st.Int(0)); }, kChat));
    ASSERT_GT(all_.size(), 150u);
  }

  std::string Base() { return "/api/chat/messages?id=" + QueryEscape(kChat); }

  testutil::Fixture f_;
  testutil::Built b_;
  std::vector<int64_t> all_;  // the chat's listed messages in page order
};

TEST_F(ChatPages, KeysetPagingHasNoGapsOrRepeats) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> size(1, 80);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Backwards from the newest page.
    std::vector<int64_t> got;
    Json page = Get(f_, Base() + "&limit=" + std::to_string(size(rng)));
    EXPECT_FALSE(page["newer"].get<bool>());
    for (int guard = 0; guard < 300; ++guard) {
      auto ids = Ids(page);
      got.insert(got.begin(), ids.begin(), ids.end());
      if (!page["older"].get<bool>()) break;
      page = Get(f_, Base() + "&limit=" + std::to_string(size(rng)) + "&before=" + Cursor(page["messages"][0]));
      EXPECT_TRUE(page["newer"].get<bool>());
    }
    EXPECT_EQ(got, all_);

    // Forwards from the start.
    got.clear();
    std::string after = "0:0";
    for (int guard = 0; guard < 300; ++guard) {
      page = Get(f_, Base() + "&limit=" + std::to_string(size(rng)) + "&after=" + after);
      EXPECT_TRUE(page["older"].get<bool>());
      auto ids = Ids(page);
      got.insert(got.end(), ids.begin(), ids.end());
      if (!page["newer"].get<bool>()) break;
      after = Cursor(page["messages"].back());
    }
    EXPECT_EQ(got, all_);
  }
}

TEST_F(ChatPages, Modes) {
  auto at = [&](size_t i) { return all_.at(i); };
  auto ts = [&](int64_t id) {
    auto c = f_.srv.DB->Read(base::Context());
    return *(*c)->QueryInt("SELECT ts_sent FROM message WHERE message_id=?", id);
  };
  auto slice = [&](size_t from, size_t to) { return std::vector<int64_t>(all_.begin() + from, all_.begin() + to); };
  const size_t n = all_.size();

  {
    SCOPED_TRACE("limit 4 gives 4; 3, 100, empty and junk give 70");
    EXPECT_EQ(Ids(Get(f_, Base() + "&limit=4")), slice(n - 4, n));
    EXPECT_EQ(Ids(Get(f_, Base() + "&limit=69")).size(), 69u);
    for (std::string l : {"3", "70", "100", "", "x", "-5", "4.5"})
      EXPECT_EQ(Ids(Get(f_, Base() + "&limit=" + l)).size(), 70u) << l;
  }
  {
    SCOPED_TRACE("around with limit 4: two before, the message and one after");
    Json p = Get(f_, Base() + "&limit=4&around=" + std::to_string(at(50)));
    EXPECT_EQ(Ids(p), slice(48, 52));
    EXPECT_EQ(p["focus"].get<int64_t>(), at(50));
    EXPECT_TRUE(p["older"].get<bool>());
    EXPECT_TRUE(p["newer"].get<bool>());
  }
  {
    SCOPED_TRACE("around a message of another chat is refused");
    int64_t other = b_.msg.at("m11");
    Json p = Get(f_, Base() + "&around=" + std::to_string(other), 404);
    EXPECT_EQ(p["error"], "That message isn't in the archive.");
    Get(f_, Base() + "&around=junk", 404);
  }
  {
    SCOPED_TRACE("at a time after the last message: the last ten");
    Json p = Get(f_, Base() + "&at=999999999");
    EXPECT_EQ(Ids(p), slice(n - 10, n));
    EXPECT_FALSE(p["newer"].get<bool>());
    EXPECT_EQ(p["focus"].get<int64_t>(), 0);
  }
  {
    SCOPED_TRACE("at the exact time of a message: the lowest id of that time is the focus");
    int64_t t = ts(at(100));
    size_t first = 100;
    while (first > 0 && ts(at(first - 1)) == t) --first;
    Json p = Get(f_, Base() + "&at=" + std::to_string(t));
    EXPECT_EQ(p["focus"].get<int64_t>(), at(first));
    EXPECT_EQ(Ids(p), slice(first - 10, first + 60));
  }
  {
    SCOPED_TRACE("at with a small page shares it, never an unlimited read");
    int64_t t = ts(at(100));
    size_t first = 100;
    while (first > 0 && ts(at(first - 1)) == t) --first;
    for (int limit : {4, 5, 10, 11}) {
      SCOPED_TRACE(limit);
      Json p = Get(f_, Base() + "&limit=" + std::to_string(limit) + "&at=" + std::to_string(t));
      size_t older = limit > 10 ? 10 : limit / 2;
      EXPECT_EQ(Ids(p), slice(first - older, first - older + limit));
      EXPECT_EQ(p["focus"].get<int64_t>(), at(first));
      EXPECT_TRUE(p["newer"].get<bool>());
    }
  }
  {
    SCOPED_TRACE("before the first held and after the last held");
    Json p = Get(f_, Base() + "&limit=5&before=" + std::to_string(ts(at(20))) + ":" + std::to_string(at(20)));
    EXPECT_EQ(Ids(p), slice(15, 20));
    EXPECT_TRUE(p["newer"].get<bool>());
    p = Get(f_, Base() + "&after=" + std::to_string(ts(at(n - 1))) + ":" + std::to_string(at(n - 1)));
    EXPECT_EQ(Ids(p), std::vector<int64_t>{});
    EXPECT_FALSE(p["newer"].get<bool>());
    EXPECT_TRUE(p["older"].get<bool>());
  }
  {
    SCOPED_TRACE("an empty or unknown chat");
    Response w = f_.Do(testutil::Own("GET", "/api/chat/messages?id=nobody@g.us"));
    EXPECT_EQ(w.body, "{\"messages\":[],\"older\":false,\"newer\":false,\"focus\":0}\n");
  }
  {
    SCOPED_TRACE("records of the page carry no chat name");
    Json p = Get(f_, Base() + "&limit=4");
    for (const auto& m : p["messages"]) EXPECT_FALSE(m.contains("chatName"));
  }
}

TEST(ChatPage, OwnMediaAndMergedFocus) {
  testutil::Fixture f;
  testutil::Table t;
  t.people = {{"karim", "8801711000001", "Karim"}};
  t.chats = {{kChat, "Team"}};
  store::Media photo;
  photo.MediaType = "image";
  photo.Mime = "image/jpeg";
  t.msgs = {Msg("mine-text", kChat, "me", 1000, "hello"),
            Msg("mine-photo", kChat, "me", 2000).Kind("image").Media(photo),
            Msg("his-photo", kChat, "karim", 3000).Kind("image").Media(photo),
            Msg("live", kChat, "me", 60000, "the fridge is fixed"),
            Msg("export", kChat, "me", 60000, "the fridge is fixed").Source("export_txt").Precision("min")};
  testutil::Built b;
  ASSERT_TRUE(testutil::Build(*f.srv.DB, t, b));
  Json p = Get(f, "/api/chat/messages?id=" + QueryEscape(kChat) + "&who=me&only=media");
  EXPECT_EQ(Ids(p), std::vector<int64_t>{b.msg["mine-photo"]});
  p = Get(f, "/api/chat/messages?id=" + QueryEscape(kChat) + "&who=" + b.person["karim"]);
  EXPECT_EQ(Ids(p), std::vector<int64_t>{b.msg["his-photo"]});

  std::optional<int64_t> merged;
  {
    auto c = f.srv.DB->Read(base::Context());
    if (auto m = (*c)->QueryInt("SELECT message_id FROM message WHERE merged_into IS NOT NULL")) merged = *m;
  }
  ASSERT_TRUE(merged);
  p = Get(f, "/api/chat/messages?id=" + QueryEscape(kChat) + "&around=" + std::to_string(*merged));
  EXPECT_EQ(p["focus"].get<int64_t>(), b.msg["live"]);
}

// A message that moves from the older part of a page to the newer one while
// the page is read (between its two parts) is listed once, where it was
// when the page began.
TEST(ChatPage, PartsReadOneMoment) {
  testutil::Fixture f;
  testutil::Table t;
  t.people = {{"karim", "8801711000001", "Karim"}};
  t.chats = {{kChat, "Team"}};
  for (int i = 0; i < 10; ++i) t.msgs.push_back(Msg("m" + std::to_string(i), kChat, "karim", 1000 + i * 10, "text"));
  testutil::Built b;
  ASSERT_TRUE(testutil::Build(*f.srv.DB, t, b));
  std::atomic<bool> moved{false};
  base::Status write;
  sqlite::ObservePrepare([&](std::string_view sql) {
    // The newer part, from the message on (statements run by script are not
    // observed, so the write never comes back here).
    if (sql.find("m.message_id >= ?") == std::string_view::npos || moved.exchange(true)) return;
    write = f.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
      return tx.Conn().ExecScript("UPDATE message SET ts_sent=1055 WHERE message_id=" + std::to_string(b.msg["m4"]));
    });
  });
  Json p = Get(f, "/api/chat/messages?id=" + QueryEscape(kChat) + "&limit=4&around=" + std::to_string(b.msg["m5"]));
  sqlite::ObservePrepare(nullptr);
  ASSERT_TRUE(moved);
  ASSERT_TRUE(write) << write.error().Message();
  EXPECT_EQ(Ids(p), (std::vector<int64_t>{b.msg["m3"], b.msg["m4"], b.msg["m5"], b.msg["m6"]}));
  p = Get(f, "/api/chat/messages?id=" + QueryEscape(kChat) + "&limit=4&around=" + std::to_string(b.msg["m5"]));
  EXPECT_EQ(Ids(p), (std::vector<int64_t>{b.msg["m2"], b.msg["m3"], b.msg["m5"], b.msg["m4"]}));
}

TEST(ChatPage, ThePageReadsTheChatTimeIndex) {
  testutil::Fixture f;
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  for (window w : {window::before, window::from, window::after}) {
    for (std::string who : {"", "me", "abc"}) {
      Clause q = pageQuery({kChat, who, who == "me"}, w, {5, 5}, 71);
      std::string plan = testutil::QueryPlan(**c, std::string(kMsgHead) + q.sql, q.args);
      // Entered at the cursor's time, not walked from the chat's end.
      EXPECT_NE(plan.find("USING INDEX m_chat_ts (chat_id=? AND ts_sent"), std::string::npos) << plan;
      EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
    }
  }
}

TEST(ChatPage, CursorsAndNumbers) {
  struct {
    const char* in;
    int64_t ts, id;
    bool ok;
  } cases[] = {{"", 0, 0, false},       {"12", 0, 0, false},
               {"12:34", 12, 34, true}, {"-5:+7", -5, 7, true},
               {"x:5", 0, 5, false},    {"5:", 5, 0, false},
               {"1:2:3", 1, 0, false},  {"99999999999999999999:1", INT64_MAX, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    bool ok = true;
    cursor got = parseCursor(c.in, &ok);
    EXPECT_EQ(got.ts, c.ts);
    EXPECT_EQ(got.id, c.id);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(ChatFind, BlankManyAndLatestChats) {
  testutil::Fixture f;
  testutil::Table t;
  t.chats = {{kChat, "Team"}, {kOther, "Latest", "group", "latest"}};
  for (int i = 0; i < 5000; ++i) t.msgs.push_back(Msg("m" + std::to_string(i), kChat, "me", 1000 + i, "fridge"));
  t.msgs.push_back(Msg("l", kOther, "me", 1000, "fridge"));
  testutil::Built b;
  ASSERT_TRUE(testutil::Build(*f.srv.DB, t, b));
  std::string find = "/api/chat/find?id=" + QueryEscape(kChat) + "&q=";

  EXPECT_EQ(f.Do(testutil::Own("GET", find + "%20%20")).body, "{\"ids\":[],\"terms\":[]}\n");
  Json j;

  j = Get(f, find + "fridge");
  EXPECT_EQ(j["ids"].size(), 5000u);
  EXPECT_FALSE(j["cut"].get<bool>());
  EXPECT_EQ(j["ids"][0].get<int64_t>(), b.msg["m0"]);
  EXPECT_EQ(j["terms"], Json::array({"fridge"}));

  testutil::Table more;
  more.msgs = {Msg("extra", kChat, "me", 999999, "fridge")};
  ASSERT_TRUE(testutil::Build(*f.srv.DB, more, b));
  j = Get(f, find + "fridge");
  EXPECT_EQ(j["ids"].size(), 5000u);
  EXPECT_TRUE(j["cut"].get<bool>());

  j = Get(f, "/api/chat/find?id=" + QueryEscape(kOther) + "&q=fridge");
  EXPECT_EQ(j["ids"], Json::array());
  EXPECT_FALSE(j["cut"].get<bool>());
}

}  // namespace
}  // namespace pel::web
