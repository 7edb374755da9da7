// Numbers in request bodies: every route that reads one takes a whole number
// that fits 64 bits as it stands, and refuses anything else (a fraction, a
// number past 64 bits, text, true) as a bad request, never truncated or
// wrapped into another number. The frames of a video scan are checked with
// the other scan answers in media_routes_test.cc.

#include <gtest/gtest.h>

#include <string>

#include "internal/store/hold.h"
#include "internal/web/browse_testutil.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

std::string with(std::string body, const std::string& number) {
  body.replace(body.find('#'), 1, number);
  return body;
}

TEST(Numbers, HoldDaysAreTakenWholeOrRefused) {
  Fixture f;
  struct {
    const char* label;
    std::string days;
    int status;
    std::string error;  // "" for a change
  } cases[] = {
      {"a choice", "14", 200, ""},
      {"held for good", "0", 200, ""},
      {"a choice written with a fraction of zero", "60.0", 200, ""},
      {"negative", "-1", 400, "-1 days isn't one of the choices"},
      {"2^32 + 7, whose low 32 bits are 7", "4294967303", 400, "4294967303 days isn't one of the choices"},
      {"the largest 64-bit number", "9223372036854775807", 400, "9223372036854775807 days isn't one of the choices"},
      {"one past it", "9223372036854775808", 400, "Nothing to do."},
      {"2^64 + 7", "18446744073709551623", 400, "Nothing to do."},
      {"1e40", "1e40", 400, "Nothing to do."},
      {"a fraction", "7.5", 400, "Nothing to do."},
      {"text", R"("7")", 400, "Nothing to do."},
      {"true", "true", 400, "Nothing to do."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(store::SetHoldDays(*f.srv.DB, {}, 30));
    Response w = f.Do(Own("POST", "/api/storage", with(R"({"action":"hold","days":#})", c.days)));
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.error.empty()) {
      EXPECT_NE(store::HoldDays(*f.srv.DB), 30);
    } else {
      EXPECT_EQ(Decode(w)["error"], c.error);
      EXPECT_EQ(store::HoldDays(*f.srv.DB), 30) << "a refused number changes nothing";
    }
  }
}

TEST(Numbers, EveryRouteRefusesWhatIsNoWhole64BitNumber) {
  Fixture f;
  struct route {
    const char* path;
    std::string body;     // # stands for the number
    std::string refusal;  // the route's answer to a body it can't read
  } routes[] = {
      {"/api/case/media", R"({"key":"sr:1","action":"add","message":#})", "Nothing to change."},
      {"/api/cases/review", R"({"key":"orphan:sr:1","photo":#})", "Nothing to change."},
      {"/api/review", R"({"media":#,"text":5})", "bad request"},
      {"/api/review", R"({"media":5,"text":#})", "bad request"},
  };
  struct {
    const char* label;
    std::string number;
    bool refused;
  } numbers[] = {
      {"2^32 + 7", "4294967303", false},
      {"the largest 64-bit number", "9223372036854775807", false},
      {"one past it", "9223372036854775808", true},
      {"2^64 - 1, which wraps to -1", "18446744073709551615", true},
      {"1e40", "1e40", true},
      {"a fraction", "7.5", true},
      {"text", R"("7")", true},
      {"true", "true", true},
  };
  for (const auto& r : routes) {
    for (const auto& n : numbers) {
      SCOPED_TRACE(std::string(r.path) + " " + r.body + ": " + n.label);
      Response w = f.Do(Own("POST", r.path, with(r.body, n.number)));
      const std::string error = Decode(w).value("error", "");
      if (n.refused) {
        EXPECT_EQ(w.status, 400);
        EXPECT_EQ(error, r.refusal);
      } else {
        EXPECT_FALSE(w.status == 400 && error == r.refusal) << w.body;
      }
    }
  }
}

}  // namespace
}  // namespace pel::web
