#include "internal/web/http/router.h"

#include <gtest/gtest.h>

namespace pel::web {
namespace {

TEST(Router, HeaderOnlyPassDefersWithoutCallingTheHandler) {
  Router r;
  int calls = 0;
  r.Handle("POST /x", [&](Response&, const Request&) { ++calls; });
  Request req = NewRequest("POST", "/x");
  req.SetHeadersOnly(true);
  Response w;
  r.Serve(w, req);
  EXPECT_TRUE(w.deferred);
  EXPECT_EQ(calls, 0);
  Response w405;
  Request get = NewRequest("GET", "/x");
  get.SetHeadersOnly(true);
  r.Serve(w405, get);
  EXPECT_FALSE(w405.deferred) << "router answers go out on the first pass";
  EXPECT_EQ(w405.status, 405);
}

}  // namespace
}  // namespace pel::web
