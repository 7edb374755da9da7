#include <gtest/gtest.h>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {
namespace {

const Parser& builtinParser() {
  static const Parser p = NewParser(BuiltinFields());
  return p;
}

TEST(Unread, Table) {
  struct {
    const char* label;
    std::string text;
    bool looks;
    std::vector<std::string> found;
    int others;
  } cases[] = {
      {"a number and two labelled fields", "SR: 1234567\nProblem: noise", true, {"SR", "Actual problem"}, 1},
      {"three labelled fields without a number",
       "Model: X\nProblem: noise\nDetails: ok",
       true,
       {"Model", "Actual problem", "Details"},
       3},
      {"two labelled fields without a number", "Model: X\nProblem: noise", false, {}, 0},
      {"a number, one field and three label lines",
       "Problem: noise 1234567\nColour: red\nShop: Mirpur",
       true,
       {"Actual problem"},
       1},
      {"a number, one field and two label lines", "Problem: noise 1234567\nColour: red", false, {}, 0},
      {"a barcode counts as a number", "Barcode: 5150201AA0036\nModel: X", true, {"Barcode", "Model"}, 1},
      {"a number glued to letters counts", "Problem: noise\nModel: X DHK1234567", true, {"Model", "Actual problem"}, 2},
      {"a phone number does not", "Problem: noise\nModel: 01712345678", false, {}, 0},
      {"label lines with blank values don't count", "SR:\nProblem:", false, {}, 0},
      {"an empty template still names its fields inside the text",
       "SR:\nProblem:\nModel:",
       true,
       {"SR", "Model", "Actual problem"},
       2},
      {"fields inside the running text", "please check sr no: 12345678 and model: abc", true, {"SR", "Model"}, 1},
      {"near fields count among the others",
       "SR: 1234567\nProblem: noise\nBarcode sticker: torn\nModel colour: red",
       true,
       {"SR", "Actual problem"},
       2},
      {"a near field that is also labelled counts once",
       "SR: 1234567\nModel: X\nModel colour: red",
       true,
       {"SR", "Model"},
       1},
      {"plain chat", "hello, the fridge is making noise since yesterday", false, {}, 0},
      {"empty", "", false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const UnreadResult r = builtinParser().unread(c.text);
    EXPECT_EQ(r.looks, c.looks);
    EXPECT_EQ(r.found, c.found);
    EXPECT_EQ(r.others, c.others);
  }
}

TEST(InlineFields, Table) {
  struct {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {"please check sr no: 12345678 and model: abc", {kSR, kModel}},
      {"customer problem: noise", {kProblem}},
      {"subproblem: x", {}},
      {"SR# 1234567 = done, Barcode No. : 5150201AA0036", {kBarcode}},
      {"SR #: 1234567, barcode no.: 5150201AA0036", {kSR, kBarcode}},
      {"sr number = 1234567", {kSR}},
      {"sr num：1234567", {kSR}},
      {"model x: y", {}},
      {"details\u00A0: x", {}},
      {"(model): x", {}},
      {"model model: x", {kModel}},
      {"সমস্যা: শব্দ", {kProblem}},
      {"details: x; expert id: 7; csm: Dhaka", {kExpert, kCSM, kDetails}},
      {"model: x, problem after the last colon", {kModel}},
      {"model = x, problem\uFF1A y", {kModel, kProblem}},
      {"problem\uFF1A y, model after the wide colon", {kProblem}},
      {"model and problem without a colon", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(builtinParser().inlineFields(c.text), c.want);
  }
}

TEST(DecodeBarcode, Table) {
  struct {
    const char* in;
    bool ok;
    Unit want;
  } cases[] = {
      {"5150201aa0036", true, {"515L", "0201", "AA", "0036"}},
      {"0150201AA0036", true, {"15L", "0201", "AA", "0036"}},
      {"0000201AA0036", true, {"L", "0201", "AA", "0036"}},
      {"  0850201ZZ9999 ", true, {"85L", "0201", "ZZ", "9999"}},
      {"5150201AA003", false, {}},
      {"515-0201-AA-0036", false, {}},
      {"5150201AA00367", false, {}},
      {"5150201A10036", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto [unit, ok] = DecodeBarcode(c.in);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(unit, c.want);
  }
  const base::Json j = DecodeBarcode("5150201AA0036").first;
  EXPECT_EQ(j.dump(), R"({"letters":"AA","model":"515L","serial":"0036","version":"0201"})");
}

}  // namespace
}  // namespace pel::cases
