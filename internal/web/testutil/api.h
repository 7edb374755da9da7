#pragma once
// Test helper: a GET of the JSON interface through the whole handler, as the
// program's window sends it.

#include <gtest/gtest.h>

#include <string>

#include "internal/web/records.h"
#include "internal/web/testutil.h"

namespace pel::web::testutil {

// The decoded answer (discarded JSON when it isn't any); a status other than
// wantStatus fails the test.
inline base::Json GetJSON(Fixture& f, const std::string& target, int wantStatus = 200) {
  Response w = f.Do(Own("GET", target));
  EXPECT_EQ(w.status, wantStatus) << target << ": " << w.body;
  return base::Json::parse(w.body, nullptr, false);
}

// The detail column of EXPLAIN QUERY PLAN of a statement with its arguments,
// one line per step.
inline std::string QueryPlan(sqlite::Conn& c, const std::string& sql, const Args& args) {
  auto st = c.Prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql << ": " << (st ? "" : st.error().Message());
  if (!st) return "";
  bindArgs(*st, args);
  std::string plan;
  while (auto more = st->Step()) {
    if (!*more) break;
    plan += st->Text(3) + "\n";
  }
  return plan;
}

}  // namespace pel::web::testutil
