#pragma once
// Test helper: a GET of the JSON interface through the whole handler, as the
// program's window sends it.

#include <gtest/gtest.h>

#include <string>

#include "internal/web/testutil.h"

namespace pel::web::testutil {

// The decoded answer (discarded JSON when it isn't any); a status other than
// wantStatus fails the test.
inline base::Json GetJSON(Fixture& f, const std::string& target, int wantStatus = 200) {
  Response w = f.Do(Own("GET", target));
  EXPECT_EQ(w.status, wantStatus) << target << ": " << w.body;
  return base::Json::parse(w.body, nullptr, false);
}

}  // namespace pel::web::testutil
