#include "internal/web/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::Fixture;
using testutil::kKey;
using testutil::Own;

// The guard around a handler that answers "in".
Response guarded(const Request& r) {
  Response w;
  localOnly([](Response& out, const Request&) { out.body = "in"; })(w, r);
  return w;
}

Request withHeaders(std::string_view method, std::initializer_list<std::pair<const char*, const char*>> hs) {
  Request r = NewRequest(method, "/api/x");
  for (const auto& [k, v] : hs) r.headers.emplace(k, v);
  return r;
}

TEST(Guard, HostOriginAndBodyType) {
  struct Case {
    const char* label;
    Request req;
    int status;  // 200: let through
    std::string body;
  };
  const std::string host = "Pellistan only answers on this computer\n";
  const std::string cross = "cross-site request refused\n";
  const std::string type = "unsupported request type\n";
  const Case cases[] = {
      {"loopback with port", withHeaders("GET", {{"Host", "127.0.0.1:8765"}}), 200, "in"},
      {"localhost", withHeaders("GET", {{"Host", "localhost"}}), 200, "in"},
      {"localhost with port 1", withHeaders("GET", {{"Host", "localhost:1"}}), 200, "in"},
      {"ipv6 with port", withHeaders("GET", {{"Host", "[::1]:8765"}}), 200, "in"},
      {"ipv6 bare", withHeaders("HEAD", {{"Host", "[::1]"}}), 200, "in"},
      {"capitals", withHeaders("GET", {{"Host", "LOCALHOST"}}), 403, host},
      {"trailing dot", withHeaders("GET", {{"Host", "127.0.0.1."}}), 403, host},
      {"empty host", withHeaders("GET", {{"Host", ""}}), 403, host},
      {"no host", withHeaders("GET", {}), 403, host},
      {"two hosts", withHeaders("GET", {{"Host", "127.0.0.1"}, {"Host", "127.0.0.1"}}), 403, host},
      {"rebinding name", withHeaders("GET", {{"Host", "evil.example"}}), 403, host},
      {"rebinding to loopback", withHeaders("GET", {{"Host", "127.0.0.1.nip.io"}}), 403, host},
      {"short loopback", withHeaders("GET", {{"Host", "127.1"}}), 403, host},
      {"decimal loopback", withHeaders("GET", {{"Host", "2130706433:8765"}}), 403, host},
      {"same origin json",
       withHeaders("POST", {{"Host", "127.0.0.1:8765"},
                            {"Origin", "http://127.0.0.1:8765"},
                            {"Content-Type", "application/json; charset=utf-8"}}),
       200, "in"},
      {"https origin, multipart",
       withHeaders("POST", {{"Host", "127.0.0.1:8765"},
                            {"Origin", "HTTPS://127.0.0.1:8765"},
                            {"Content-Type", "multipart/form-data; boundary=x"}}),
       200, "in"},
      {"referer of a page",
       withHeaders("POST", {{"Host", "127.0.0.1:8765"},
                            {"Referer", "http://127.0.0.1:8765/chats/1?x=2"},
                            {"Content-Type", "application/json"}}),
       200, "in"},
      {"no origin", withHeaders("POST", {{"Host", "127.0.0.1:8765"}, {"Content-Type", "application/json"}}), 403,
       cross},
      {"null origin",
       withHeaders("POST", {{"Host", "127.0.0.1:8765"}, {"Origin", "null"}, {"Content-Type", "application/json"}}), 403,
       cross},
      {"cross-site origin",
       withHeaders(
           "POST",
           {{"Host", "127.0.0.1:8765"}, {"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}),
       403, cross},
      {"other port",
       withHeaders(
           "POST",
           {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8766"}, {"Content-Type", "application/json"}}),
       403, cross},
      {"localhost for 127.0.0.1",
       withHeaders(
           "POST",
           {{"Host", "127.0.0.1:8765"}, {"Origin", "http://localhost:8765"}, {"Content-Type", "application/json"}}),
       403, cross},
      {"other scheme",
       withHeaders(
           "POST",
           {{"Host", "127.0.0.1:8765"}, {"Origin", "ftp://127.0.0.1:8765"}, {"Content-Type", "application/json"}}),
       403, cross},
      {"text body",
       withHeaders("POST",
                   {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}, {"Content-Type", "text/plain"}}),
       415, type},
      {"form body",
       withHeaders("POST", {{"Host", "127.0.0.1:8765"},
                            {"Origin", "http://127.0.0.1:8765"},
                            {"Content-Type", "application/x-www-form-urlencoded"}}),
       415, type},
      {"no body type", withHeaders("DELETE", {{"Host", "127.0.0.1:8765"}, {"Origin", "http://127.0.0.1:8765"}}), 415,
       type},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = guarded(c.req);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 200) {
      EXPECT_EQ(w.Header("X-Frame-Options"), "DENY");
      EXPECT_EQ(w.Header("Referrer-Policy"), "same-origin");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_FALSE(w.closeConnection);
    } else {
      EXPECT_EQ(w.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header("X-Content-Type-Options"), "nosniff");
      EXPECT_TRUE(w.closeConnection) << "a refusal closes the connection";
    }
  }
}

TEST(Gate, KeysAndCookies) {
  Fixture f;
  auto req = [](std::string_view path, std::optional<std::string> header, std::optional<std::string> cookie) {
    Request r = NewRequest("GET", path);
    r.headers.emplace("Host", "127.0.0.1:8765");
    if (header) r.headers.emplace("X-Pellistan-Key", *header);
    if (cookie) r.headers.emplace("Cookie", *cookie);
    return r;
  };
  std::string wrong = kKey;
  wrong.back() = wrong.back() == '0' ? '1' : '0';
  struct Case {
    const char* label;
    Request r;
    bool in;
  };
  const Case cases[] = {
      {"right header", req("/api/jobs", kKey, std::nullopt), true},
      {"right header, wrong cookie", req("/api/jobs", kKey, "pellistan_key=" + wrong), true},
      {"wrong header, right cookie", req("/api/jobs", wrong, "pellistan_key=" + kKey), true},
      {"cookie among others", req("/api/jobs", std::nullopt, "a=1; pellistan_key=" + kKey + "; b=2"), true},
      {"first cookie of two counts",
       req("/api/jobs", std::nullopt, "pellistan_key=" + wrong + "; pellistan_key=" + kKey), false},
      {"empty cookie", req("/api/jobs", std::nullopt, "pellistan_key="), false},
      {"one digit wrong", req("/api/jobs", wrong, std::nullopt), false},
      {"shorter", req("/api/jobs", kKey.substr(0, 47), std::nullopt), false},
      {"longer", req("/api/jobs", kKey + "0", std::nullopt), false},
      {"empty header", req("/api/jobs", "", std::nullopt), false},
      {"nothing", req("/api/jobs", std::nullopt, std::nullopt), false},
      {"page without key", req("/chats", std::nullopt, std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = f.Do(c.r);
    if (c.in) {
      EXPECT_EQ(w.status, 200);
      continue;
    }
    EXPECT_EQ(w.status, 401);
    EXPECT_TRUE(w.closeConnection);
    if (c.r.path.starts_with("/api/")) {
      EXPECT_EQ(w.body, "{\"error\":\"Open Pellistan from its icon to use it.\",\"open\":\"pellistan open\"}\n");
      EXPECT_EQ(w.Header("Content-Type"), "application/json; charset=utf-8");
    } else {
      EXPECT_THAT(w.body, ::testing::HasSubstr("<h1 style=\"font-size:20px\">Open Pellistan from its icon</h1>"));
      EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(w.Header("Cache-Control"), "no-store");
    }
  }
}

TEST(Gate, EmptyKeyLetsNobodyIn) {
  Fixture f("");
  for (const std::string& key : {std::string(), kKey}) {
    Request r = NewRequest("GET", "/api/jobs");
    r.headers.emplace("Host", "127.0.0.1");
    r.headers.emplace("X-Pellistan-Key", key);
    r.headers.emplace("Cookie", "pellistan_key=");
    EXPECT_EQ(f.Do(r).status, 401);
  }
  Request open = NewRequest("GET", "/open?k=" + f.srv.Tickets->Issue());
  open.headers.emplace("Host", "127.0.0.1");
  EXPECT_EQ(f.Do(open).status, 401) << "a ticket opens nothing without a key";
}

TEST(Gate, OpenExchangesAOneTimeTicketForTheCookie) {
  Fixture f;
  auto open = [&](const std::string& query) {
    Request r = NewRequest("GET", "/open?" + query);
    r.headers.emplace("Host", "127.0.0.1:8765");
    return f.Do(r);
  };
  struct Case {
    const char* label;
    std::string to;  // the raw query value
    std::string location;
  };
  const Case cases[] = {
      {"a page", "/chats", "/chats"},
      {"with its own query", "%2Fsearch%3Fq%3Dx", "/search?q=x"},
      {"no to", "", "/"},
      {"two slashes", "//evil.com", "/"},
      {"backslash", "/%5Cevil.com", "/"},
      {"backslash raw", "/\\evil.com", "/"},
      {"tab then slash", "/%09/evil.com", "/"},
      {"line break", "/x%0d%0aSet-Cookie:%20a=b", "/"},
      {"blank", "/a%20b", "/"},
      {"DEL", "/a%7Fb", "/"},
      {"no leading slash", "chats", "/"},
      {"bare slash", "/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string ticket = f.srv.Tickets->Issue();
    Response w = open("k=" + ticket + (c.to.empty() ? "" : "&to=" + c.to));
    EXPECT_EQ(w.status, 303);
    EXPECT_EQ(w.Header("Location"), c.location);
    EXPECT_EQ(w.Header("Set-Cookie"), "pellistan_key=" + kKey + "; Path=/; HttpOnly; SameSite=Strict");
    EXPECT_EQ(w.Header("Cache-Control"), "no-store");
    EXPECT_EQ(w.Header("Referrer-Policy"), "no-referrer");
    Response again = open("k=" + ticket);
    EXPECT_EQ(again.status, 401) << "a ticket opens once";
    EXPECT_EQ(again.Header("Set-Cookie"), "");
  }
  for (const std::string& k : {std::string("k="), std::string(""), "k=" + kKey, std::string("k=deadbeef")}) {
    SCOPED_TRACE(k);
    Response w = open(k);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.Header("Set-Cookie"), "") << "the key itself, or a wrong ticket, sets no cookie";
  }
}

// The cookies a response sets, as "name=value" pairs in order.
std::vector<std::string> cookiesSet(const Response& w) {
  std::vector<std::string> out;
  auto [from, to] = w.headers.equal_range("Set-Cookie");
  for (auto it = from; it != to; ++it) out.push_back(it->second.substr(0, it->second.find(';')));
  return out;
}

TEST(Gate, OnlyTheWindowsTicketGivesTheWindowsCookie) {
  Fixture f;
  for (auto [label, opener] :
       {std::pair{"the program's window", Opener::window}, std::pair{"an address for a browser", Opener::address}}) {
    SCOPED_TRACE(label);
    Request r = NewRequest("GET", "/open?k=" + f.srv.Tickets->Issue(opener));
    r.headers.emplace("Host", "127.0.0.1:8765");
    Response w = f.Do(r);
    ASSERT_EQ(w.status, 303);
    std::vector<std::string> want = {"pellistan_key=" + kKey};
    if (opener == Opener::window) want.push_back("pellistan_window=" + windowToken(kKey));
    EXPECT_EQ(cookiesSet(w), want);
    for (auto [from, to] = w.headers.equal_range("Set-Cookie"); from != to; ++from)
      EXPECT_THAT(from->second, ::testing::EndsWith("; Path=/; HttpOnly; SameSite=Strict"));
  }
}

TEST(Gate, TheWindowOfTheRunBeforeIsLetInAgain) {
  // Three runs in one data folder, each with its key; the pages each let in
  // keep their cookies across the restarts, as a browser does.
  const std::string k1(48, 'a'), k2(48, 'b'), k3(48, 'c');
  auto cookiesFrom = [](Fixture& run, Opener opener) {
    Request r = NewRequest("GET", "/open?k=" + run.srv.Tickets->Issue(opener));
    r.headers.emplace("Host", "127.0.0.1:8765");
    std::string jar;
    for (const auto& c : cookiesSet(run.Do(r))) jar += (jar.empty() ? "" : "; ") + c;
    return jar;
  };
  auto status = [](Fixture& run, const std::string& jar) {
    Request r = NewRequest("GET", "/api/jobs");
    r.headers.emplace("Host", "127.0.0.1:8765");
    if (!jar.empty()) r.headers.emplace("Cookie", jar);
    return run.Do(r);
  };
  Fixture first(k1);
  const std::string window = cookiesFrom(first, Opener::window), tab = cookiesFrom(first, Opener::address);
  Fixture second(k2);
  second.srv.PreviousKey = k1;
  Fixture third(k3);
  third.srv.PreviousKey = k2;
  Fixture unknown(k3);  // a start that found no key of a run before

  struct Case {
    const char* label;
    Fixture& run;
    std::string jar;
    int status;
    std::vector<std::string> set;  // the cookies the answer hands over
  };
  const Case cases[] = {
      {"the window, after one restart: in, with this run's cookies",
       second,
       window,
       200,
       {"pellistan_key=" + k2, "pellistan_window=" + windowToken(k2)}},
      {"the window's token alone, after one restart",
       second,
       "pellistan_window=" + windowToken(k1),
       200,
       {"pellistan_key=" + k2, "pellistan_window=" + windowToken(k2)}},
      {"a tab opened with a one-time address, after one restart", second, tab, 401, {}},
      {"the run before's key as the cookie", second, "pellistan_key=" + k1, 401, {}},
      {"the window of two runs before", third, window, 401, {}},
      {"the window, when the run before is unknown", unknown, window, 401, {}},
      {"a token that isn't any run's", second, "pellistan_window=" + windowToken(k3), 401, {}},
      {"an empty token", second, "pellistan_window=", 401, {}},
      {"the run before's key as the token", second, "pellistan_window=" + k1, 401, {}},
      {"this run's window token: in, nothing to hand over", second, "pellistan_window=" + windowToken(k2), 200, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = status(c.run, c.jar);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(cookiesSet(w), c.set);
  }
  // Let in again, the window keeps going with what it was handed.
  std::string handed;
  for (const auto& c : cookiesSet(status(second, window))) handed += (handed.empty() ? "" : "; ") + c;
  EXPECT_EQ(status(second, handed).status, 200);
  EXPECT_EQ(status(third, handed).status, 200) << "and survives the next restart too";
}

TEST(Gate, TicketsExpireAfterAMinute) {
  std::atomic<int64_t> now{1'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  OpenTickets t;
  std::string a = t.Issue(), b = t.Issue();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), 32u);
  now += 59'999;
  EXPECT_TRUE(t.Redeem(a));
  now += 1;
  EXPECT_FALSE(t.Redeem(b)) << "a minute old";
  std::string w = t.Issue(Opener::window), d = t.Issue();
  for (auto [ticket, whom] : {std::pair{d, Opener::address}, std::pair{w, Opener::window}}) {
    Opener said = whom == Opener::window ? Opener::address : Opener::window;
    EXPECT_TRUE(t.Redeem(ticket, &said));
    EXPECT_EQ(said, whom);
  }
  EXPECT_FALSE(t.Redeem(w)) << "once";
}

TEST(Gate, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", ""));
}

}  // namespace
}  // namespace pel::web
