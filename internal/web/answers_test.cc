#include "internal/web/answers.h"

#include <gtest/gtest.h>

#include "internal/web/impl.h"
#include "internal/web/memos.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::Fixture;

TEST(Answers, WriteJSONAndAPIErrorEscapeDifferently) {
  Response ok;
  base::OrderedJson v;
  v["text"] = "<b>&</b>";
  v["list"] = base::OrderedJson::array();
  v["bad"] = std::string(
      "a\xff"
      "b");
  writeJSON(ok, v);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body,
            "{\"text\":\"<b>&</b>\",\"list\":[],\"bad\":\"a\xef\xbf\xbd"
            "b\"}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.Header("Cache-Control"), "no-store");

  Response bad;
  bad.SetHeader("Cache-Control", "no-store");
  apiError(bad, 409, "<b>&</b> \xc3");
  EXPECT_EQ(bad.status, 409);
  EXPECT_EQ(bad.body, "{\"error\":\"\\u003cb\\u003e\\u0026\\u003c/b\\u003e \xef\xbf\xbd\"}\n");
  EXPECT_EQ(bad.Header("Cache-Control"), "") << "errors carry no cache header";
}

TEST(Answers, FailedKeepsTheCauseOffThePage) {
  Response w;
  Request r = NewRequest("GET", "/api/chat?id=1");
  failed(w, r, 500, kReadFailed, base::Error("disk I/O error at /secret/path"));
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, "{\"error\":\"" + std::string(kReadFailed) + "\"}\n");
}

Request jsonBody(std::string body) { return NewRequest("POST", "/api/x", std::move(body)); }

TEST(Answers, ReadJSONLimitAndKeys) {
  // A body of exactly 1 MiB: an object whose one string fills it.
  std::string head = "{\"a\":\"", tail = "\"}";
  std::string exact = head + std::string(kJSONBodyLimit - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kJSONBodyLimit);
  auto got = readJSON(jsonBody(exact));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)["a"].get<std::string>().size(), kJSONBodyLimit - head.size() - tail.size());

  std::string over = head + std::string(kJSONBodyLimit + 1 - head.size() - tail.size(), 'x') + tail;
  EXPECT_FALSE(readJSON(jsonBody(over))) << "one byte more is cut and incomplete";

  // A whole value within the limit, padding after it: what follows isn't read.
  EXPECT_TRUE(readJSON(jsonBody("{\"a\":1}" + std::string(kJSONBodyLimit, ' '))));
  EXPECT_TRUE(readJSON(jsonBody("{\"a\":1} trailing")));
  EXPECT_FALSE(readJSON(jsonBody("")));
  EXPECT_FALSE(readJSON(jsonBody("{\"a\":")));

  auto obj = readJSON(jsonBody("{\"Action\":\"seen\",\"action2\":1}"));
  ASSERT_TRUE(obj);
  const base::Json* action = jsonField(*obj, "action");
  ASSERT_NE(action, nullptr);
  EXPECT_EQ(*action, "seen");
  auto both = readJSON(jsonBody("{\"ACTION\":\"a\",\"action\":\"b\"}"));
  ASSERT_TRUE(both);
  EXPECT_EQ(*jsonField(*both, "action"), "b") << "an exact key wins";
  EXPECT_EQ(jsonField(*both, "missing"), nullptr);
}

TEST(Memo, RenewedAfterAWriteAndAfter120Seconds) {
  std::atomic<int64_t> now{5'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  Fixture f;
  int computed = 0;
  auto compute = [&]() -> base::Result<base::OrderedJson> {
    ++computed;
    base::OrderedJson j;
    j["n"] = computed;
    j["html"] = "<i>";
    return j;
  };
  EXPECT_EQ(f.srv.impl().memos.json("home", compute), "{\"n\":1,\"html\":\"\\u003ci\\u003e\"}");
  now += 119'999;
  EXPECT_EQ(f.srv.impl().memos.json("home", compute), "{\"n\":1,\"html\":\"\\u003ci\\u003e\"}");
  EXPECT_EQ(computed, 1);

  store::testutil::MustWrite(*f.srv.DB, [](store::Tx& tx) { return tx.SetMeta("x", "1"); });
  EXPECT_EQ(f.srv.impl().memos.json("home", compute), "{\"n\":2,\"html\":\"\\u003ci\\u003e\"}") << "after a write";

  now += 119'999;
  (void)f.srv.impl().memos.json("home", compute);
  EXPECT_EQ(computed, 2);
  now += 1;
  (void)f.srv.impl().memos.json("home", compute);
  EXPECT_EQ(computed, 3) << "after 120 s";

  f.srv.impl().memos.forget("home");
  (void)f.srv.impl().memos.json("home", compute);
  EXPECT_EQ(computed, 4) << "after forget";
  (void)f.srv.impl().memos.json("chats", compute);
  EXPECT_EQ(computed, 5) << "names are kept apart";
}

// A computation that fails, or passes the request's deadline, is never kept:
// the older memo answers if there is one, else the failure does, and the next
// request computes again.
TEST(Memo, FailedComputationKeepsTheOlderMemo) {
  std::atomic<int64_t> now{5'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  Fixture f;
  const base::Error cut(base::kDeadline, "home totals");
  int computed = 0;
  auto ok = [&]() -> base::Result<base::OrderedJson> { return base::OrderedJson{{"n", ++computed}}; };
  auto fail = [&]() -> base::Result<base::OrderedJson> {
    ++computed;
    return std::unexpected(cut);
  };

  auto none = f.srv.impl().memos.json("home", fail);
  ASSERT_FALSE(none) << "no older memo: the error";
  EXPECT_TRUE(none.error().Is(base::kDeadline));
  auto first = f.srv.impl().memos.json("home", ok);
  ASSERT_TRUE(first) << "the failure stored nothing";
  EXPECT_EQ(*first, "{\"n\":2}");

  struct Row {
    const char* label;
    bool write;       // the archive changed since the memo
    int64_t advance;  // ms since the memo
  };
  for (const Row& row : {Row{"after a write", true, 0}, Row{"after 120 s", false, 120'000}}) {
    SCOPED_TRACE(row.label);
    if (row.write) store::testutil::MustWrite(*f.srv.DB, [](store::Tx& tx) { return tx.SetMeta("x", "1"); });
    now += row.advance;
    int before = computed;
    auto older = f.srv.impl().memos.json("home", fail);
    ASSERT_TRUE(older);
    EXPECT_EQ(*older, "{\"n\":2}") << "the older memo, never an empty page";
    EXPECT_EQ(computed, before + 1);
    (void)f.srv.impl().memos.json("home", fail);
    EXPECT_EQ(computed, before + 2) << "a failure is not kept as fresh";
  }
  auto renewed = f.srv.impl().memos.json("home", ok);
  ASSERT_TRUE(renewed);
  EXPECT_EQ(*renewed, "{\"n\":" + std::to_string(computed) + "}");
}

}  // namespace
}  // namespace pel::web
