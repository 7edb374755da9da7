// The rules of the posts view: labelled lines, label keys, columns and the
// paging cursor.
#include "internal/web/posts/rules.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <climits>
#include <map>
#include <string>
#include <vector>

#include "internal/web/tables.h"

namespace pel::web {
namespace {

TEST(PostLines, Labelled) {
  const std::string label39 = "L" + std::string(38, 'a');
  const std::string label40 = "L" + std::string(39, 'a');
  struct {
    const char* label;
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"plain", "Model: RT-250", std::pair{"Model", "RT-250"}},
      {"numbered with a bracket, blanks around the colon", "1) Barcode : 5150201AA0036  ",
       std::pair{"Barcode", "5150201AA0036"}},
      {"numbered with a full stop", " 12. Model:X", std::pair{"Model", "X"}},
      {"a value after a hyphen and a blank", "Fault: - noisy", std::pair{"Fault", "noisy"}},
      {"a value after dashes", "Fault: –— noisy", std::pair{"Fault", "noisy"}},
      {"a value of one hyphen stays", "Fault: -", std::pair{"Fault", "-"}},
      {"a minus before a digit stays", "Temp: -18C", std::pair{"Temp", "-18C"}},
      {"a minus right after the colon", "Temp:-5", std::pair{"Temp", "-5"}},
      {"a dash before a word stays", "Fault: \u2013noisy", std::pair{"Fault", "\u2013noisy"}},
      {"a bullet before a minus", "Temp: - -18C", std::pair{"Temp", "-18C"}},
      {"the full-width colon", "Model：X", std::pair{"Model", "X"}},
      {"a label with marks", "মডেল: ABC", std::pair{"মডেল", "ABC"}},
      {"a Bengali label of several words", "ক্রমিক নং: ১২", std::pair{"ক্রমিক নং", "১২"}},
      {"a label with Bengali digits", "Rack ২: top", std::pair{"Rack ২", "top"}},
      {"a sign outside the label's list", "Temp (°C): 4", std::nullopt},
      {"a label with the allowed signs", "Temp (C) #2 - 50% & 'x'/y.: 4", std::pair{"Temp (C) #2 - 50% & 'x'/y.", "4"}},
      {"39 characters", label39 + ": v", std::pair{label39, "v"}},
      {"40 characters", label40 + ": v", std::nullopt},
      {"a web address", "https://example.org/a", std::nullopt},
      {"a label holding http", "see HTTP docs: x", std::nullopt},
      {"one letter", "A: 1", std::nullopt},
      {"no value", "Model:   ", std::nullopt},
      {"no colon", "Model RT-250", std::nullopt},
      {"a label starting with a digit", "2nd try: ok", std::nullopt},
      {"a mark first", "\u09BE\u09AE: x", std::nullopt},
      {"a time reads as a label, as written", "at 10:30 it stopped", std::pair{"at 10", "30 it stopped"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = labelledLineOf(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? got->label + "=" + got->value : "none");
    if (got) {
      EXPECT_EQ(got->label, c.want->first);
      EXPECT_EQ(got->value, c.want->second);
    }
  }
}

// The old counted label ({0,38} over Unicode classes) made a program of some
// 52,000 instructions, too large for RE2's fast matcher on every line.
TEST(PostLines, ThePatternStaysSmall) {
  EXPECT_LT(patterns().labelledLine.ProgramSize(), 10000) << patterns().labelledLine.ProgramSize();
  const std::string longLine = "Label: " + std::string(100000, 'x');
  auto got = labelledLineOf(longLine);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value.size(), 100000u);
}

TEST(PostLines, FieldsOfAText) {
  auto r = fieldsOf("Model: RT-250\nBarcode: 5150201AA0036\nThe door squeaks.");
  EXPECT_EQ(r.fields, (std::map<std::string, std::string>{{"Barcode", "5150201AA0036"}, {"Model", "RT-250"}}));
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Model", "Barcode"}));
  EXPECT_EQ(r.rest, "The door squeaks.");

  r = fieldsOf("Just a sentence.");
  EXPECT_TRUE(r.fields.empty());
  EXPECT_EQ(r.rest, "Just a sentence.");

  // A second line of a label is dropped, neither field nor text; other
  // labels of the same key are fields of their own.
  r = fieldsOf("\nModel: A\nfirst\nModel: B\nmodel: C\n\nlast\n");
  EXPECT_EQ(r.fields, (std::map<std::string, std::string>{{"Model", "A"}, {"model", "C"}}));
  EXPECT_EQ(r.labels, (std::vector<std::string>{"Model", "model"}));
  EXPECT_EQ(r.rest, "first\n\nlast");
}

TEST(PostLines, LabelKeys) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Model", "model"},           {" MODEL no. ", "model no"},  {"#Temp:-", "temp"},
      {"Serial   No", "serial no"}, {"Serial\tNo.", "serial no"}, {"মডেল", "মডেল"},
      {"--Rack 2##", "rack 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(labelKey(c.in), c.want);
  }
}

// n reports of one person each, far apart; label i held by the first
// holders[i] of them, written form[i] (or as the key).
std::vector<postColumn> columnsOf(int reports, const std::vector<std::pair<std::string, int>>& holders) {
  overview ov;
  for (int r = 0; r < reports; ++r) {
    std::string text;
    for (const auto& [label, n] : holders) {
      if (r < n) text += label + ": v\n";
    }
    ov.add(
        "c\x1f"
        "0\x1f"
        "k",
        int64_t{r} * 1'000'000, text);
  }
  EXPECT_EQ(ov.total(), reports);
  return ov.columns();
}

TEST(PostColumns, HowManyReportsMakeAColumn) {
  struct {
    const char* label;
    int reports, held;
    bool column;
  } cases[] = {
      {"2 of 20", 20, 2, false}, {"3 of 20", 20, 3, true}, {"3 of 40", 40, 3, false},
      {"4 of 40", 40, 4, true},  {"3 of 30", 30, 3, true}, {"all of 2", 2, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cols = columnsOf(c.reports, {{"Model", c.held}});
    ASSERT_EQ(cols.size(), c.column ? 1u : 0u);
    if (c.column) {
      EXPECT_EQ(cols[0].Key, "model");
      EXPECT_EQ(cols[0].N, c.held);
    }
  }
}

TEST(PostColumns, TwelveByReportsShownByPosition) {
  // Thirteen labels in every report and one in fewer: the twelve kept are
  // the most held, equal counts by key, shown in the texts' order.
  std::vector<std::pair<std::string, int>> holders;
  for (char c = 'm'; c >= 'a'; --c) holders.emplace_back(std::string("Label ") + c, 10);
  holders.emplace_back("Short", 9);
  auto cols = columnsOf(10, holders);
  ASSERT_EQ(cols.size(), 12u);
  std::string order;
  for (const auto& c : cols) order += c.Key.back();
  EXPECT_EQ(order, "lkjihgfedcba");  // of equal n, "label m" sorts last by key: left out
  EXPECT_DOUBLE_EQ(cols[0].Pos, 1);
}

TEST(PostColumns, TheMostUsedWrittenForm) {
  overview ov;
  const char* texts[] = {"model: a", "Model: b", "MODEL.: c", "model: d", "Model: e", "Colour: x"};
  int64_t ts = 0;
  for (const char* t : texts) ov.add("k", ts += 1'000'000, t);
  auto cols = ov.columns();
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_EQ(cols[0].Label, "Model");  // two uses each: the capital sorts first
  EXPECT_EQ(cols[0].N, 5);
}

TEST(PostColumns, ReportsSplitByGapAndSender) {
  overview ov;
  ov.add("a", 0, "Model: x");
  ov.add("a", 600000, "Model: x");   // 10 minutes: the same report
  ov.add("a", 1200001, "Model: x");  // more: a new one
  ov.add("b", 1200002, "Model: x");  // another sender
  EXPECT_EQ(ov.total(), 3);
}

TEST(PostCursor, Values) {
  postCursor rest{.ts = 1'700'000'000'123,
                  .id = 42,
                  .rest = true,
                  .endTS = 1'700'000'000'999,
                  .endID = 57,
                  .chat = "1203_63@g.us",
                  .fromMe = 1,
                  .sender = ""};
  auto back = parsePostCursor(rest.text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->text(), rest.text());
  EXPECT_EQ(back->chat, "1203_63@g.us");
  EXPECT_EQ(back->endID, 57);
  auto plain = parsePostCursor("1700000000000");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ts, 1'700'000'000'000);
  EXPECT_EQ(plain->id, INT64_MIN);  // everything sent before that time
  EXPECT_FALSE(plain->rest);
  for (const char* bad : {"", "0", "-5", "abc", "1_2_3", "1_x", "1_2_3_4_2_00_00", "1_2_3_4_0_zz_00"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parsePostCursor(bad));
  }
}

}  // namespace
}  // namespace pel::web
