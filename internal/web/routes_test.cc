// The program's route table under the router.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/web/http/router.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::Fixture;
using testutil::Own;

// A router over the program's real table whose handlers answer their pattern.
Router markerRouter() {
  Fixture f;
  Router r;
  for (const auto& p : f.srv.Routes()) {
    r.Handle(p, [p](Response& w, const Request& req) { w.body = p + "|" + req.PathValue("sha"); });
  }
  return r;
}

std::string pathOf(const std::string& pattern) {
  std::string path = pattern.substr(pattern.find(' ') + 1);
  if (auto at = path.find("{sha}"); at != std::string::npos) path.replace(at, 5, "ab12");
  return path;
}

TEST(Router, EveryPatternRoutesToItself) {
  Router r = markerRouter();
  auto patterns = r.Patterns();
  ASSERT_EQ(patterns.size(), 61u);
  for (const auto& p : patterns) {
    SCOPED_TRACE(p);
    std::string method = p.substr(0, p.find(' '));
    std::string path = pathOf(p);
    std::string sha = p.find("{sha}") != std::string::npos ? "ab12" : "";
    Response w;
    r.Serve(w, NewRequest(method, path));
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, p + "|" + sha);
    if (method == "GET") {
      Response h;
      r.Serve(h, NewRequest("HEAD", path));
      EXPECT_EQ(h.body, p + "|" + sha) << "HEAD routes like GET";
    }
  }
}

TEST(Router, SpecificityMethodsAndSubtrees) {
  Router r = markerRouter();
  struct Case {
    const char* label;
    const char* method;
    const char* target;
    int status;
    std::string body;  // the pattern reached, or "" for router answers
    std::string allow;
  };
  const Case cases[] = {
      {"unknown api", "GET", "/api/unknown", 200, "GET /api/|", ""},
      {"unknown page", "GET", "/unknown", 200, "GET /|", ""},
      {"trailing slash is not the route", "GET", "/api/chat/", 200, "GET /api/|", ""},
      {"deeper path under a route", "GET", "/api/chat/x/y", 200, "GET /api/|", ""},
      {"subtree root without slash", "GET", "/api", 200, "GET /|", ""},
      {"query is not the path", "GET", "/api/chat?id=5", 200, "GET /api/chat|", ""},
      {"post-only route read by GET", "GET", "/api/chat/keep", 200, "GET /api/|", ""},
      {"both methods: GET", "GET", "/api/failure-types", 200, "GET /api/failure-types|", ""},
      {"both methods: POST", "POST", "/api/failure-types", 200, "POST /api/failure-types|", ""},
      {"both methods: settings", "POST", "/api/settings", 200, "POST /api/settings|", ""},
      {"sha is one segment", "GET", "/media/ab12/more", 200, "GET /|", ""},
      {"dot segments are cleaned", "GET", "/x/../api/./home", 200, "GET /api/home|", ""},
      {"repeated slashes are collapsed", "GET", "//api//home", 200, "GET /api/home|", ""},
      {"export and its case list", "GET", "/export/cases", 200, "GET /export/cases|", ""},
      {"post to a get route", "POST", "/api/status", 405, "", "GET, HEAD"},
      {"post to an unknown api", "POST", "/api/unknown", 405, "", "GET, HEAD"},
      {"put anywhere", "PUT", "/api/chat/keep", 405, "", "GET, HEAD, POST"},
      {"delete a page", "DELETE", "/chats/1", 405, "", "GET, HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w;
    r.Serve(w, NewRequest(c.method, c.target));
    EXPECT_EQ(w.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(w.body, c.body);
    }
    EXPECT_EQ(w.Header("Allow"), c.allow);
  }
}

TEST(RouteTable, AnswersThroughTheWholeHandler) {
  Fixture f;
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/unknown", 404, "{\"error\":\"no such API\"}\n"},
      {"GET", "/api/chat/", 404, "{\"error\":\"no such API\"}\n"},
      {"GET", "/api/jobs", 200, "[]\n"},
      {"HEAD", "/api/jobs", 200, "[]\n"},
      {"POST", "/api/status", 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Response w = f.Do(Own(c.method, c.target, "{}"));
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Header("X-Frame-Options"), "DENY");
  }
}

}  // namespace
}  // namespace pel::web
