#include "internal/importexport/lines.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"

namespace pel::importexport {
namespace {

using Lines = std::vector<std::string_view>;

TEST(SplitLines, Table) {
  struct Case {
    const char* label;
    std::string in;
    Lines want;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"one line, no line feed", "a", {"a"}},
      {"final line feed gives no empty line", "a\nb\n", {"a", "b"}},
      {"blank lines kept", "a\n\nb", {"a", "", "b"}},
      {"CRLF", "a\r\nb\r\n", {"a", "b"}},
      {"CR CR LF loses both carriage returns", "a\r\r\nb", {"a", "b"}},
      {"three CRs keep one", "a\r\r\r\nb", {"a\r", "b"}},
      {"a last line without a line feed keeps its CR", "a\nb\r", {"a", "b\r"}},
      {"a last CRLF line loses it", "a\nb\r\n", {"a", "b"}},
      {"a lone CR inside a line stays", "a\rb\n", {"a\rb"}},
      {"leading BOM skipped", "\xEF\xBB\xBFhi\n", {"hi"}},
      {"a BOM later stays",
       "a\n\xEF\xBB\xBF"
       "b",
       {"a",
        "\xEF\xBB\xBF"
        "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    bool cut = true;
    EXPECT_EQ(splitLines(c.in, &cut), c.want);
    EXPECT_FALSE(cut);
  }
  EXPECT_EQ(splitLines("a\nb\nc\n", nullptr, 2), (Lines{"a", "b"}));
}

TEST(SplitLines, OverlongLineStopsTheReadingAndSaysSo) {
  std::string text = "first\nsecond\n";
  text += std::string(kMaxLineBytes + 1, 'x');
  text += "\nafter\n";
  bool cut = false;
  EXPECT_EQ(splitLines(text, &cut), (Lines{"first", "second"}));
  EXPECT_TRUE(cut);

  // A line of exactly the limit is still read.
  std::string fits(kMaxLineBytes, 'y');
  fits += "\nz";
  EXPECT_EQ(splitLines(fits, &cut).size(), 2u);
  EXPECT_FALSE(cut);
}

TEST(ShortText, MarksTrimAndCut) {
  EXPECT_EQ(shortText("  \u200Ehello\u200F world \u202F"), "hello world");
  std::string b;
  for (int i = 0; i < 160; ++i) b += "ক";
  EXPECT_EQ(shortText(b), b) << "160 characters fit, counted as characters, not bytes";
  EXPECT_EQ(shortText(b + "খ"), b + "…");
  const std::string ascii(200, 'a');
  EXPECT_EQ(shortText(ascii), std::string(160, 'a') + "…");
}

TEST(Ago, Table) {
  using namespace std::chrono;
  struct Case {
    seconds in;
    const char* want;
  };
  const Case cases[] = {
      {seconds(301), "5 minutes"},           {minutes(119), "119 minutes"}, {hours(2), "2 hours"},
      {hours(47) + minutes(59), "47 hours"}, {hours(48), "2 days"},         {hours(24 * 9 + 23), "9 days"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ago(c.in), c.want);
  }
}

TEST(ValidText, Table) {
  EXPECT_TRUE(validText(""));
  EXPECT_TRUE(validText("plain ascii text longer than eight bytes"));
  EXPECT_TRUE(validText("আমার সোনার বাংলা \uFFFD 😀 and more ascii after it"));
  EXPECT_FALSE(validText("sixteen ascii by\xFF"));
  EXPECT_FALSE(validText("\xC3"));
  EXPECT_FALSE(validText("abcdefgh\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(validText("\xF0\x9F\x98"));          // cut short
}

// Valid exactly when every code point decodes as itself, on random bytes
// weighted towards the edges of UTF-8 (lead bytes, continuation bytes,
// overlong forms, surrogates, values past U+10FFFF, cut sequences).
TEST(ValidText, SameAsDecodingEveryRune) {
  auto slow = [](std::string_view s) {
    for (size_t i = 0; i < s.size();) {
      const size_t at = i;
      if (base::DecodeRune(s, i) == base::kReplacementChar && i - at == 1) return false;
    }
    return true;
  };
  const unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::mt19937 rng(5);
  for (int n = 0; n < 200000; ++n) {
    std::string s(rng() % 12, 'a');
    for (char& c : s) c = static_cast<char>(rng() % 3 ? edges[rng() % sizeof edges] : 'a');
    if (rng() % 4 == 0) s = std::string(rng() % 9, 'x') + s;  // behind a run of ASCII
    ASSERT_EQ(validText(s), slow(s)) << ::testing::PrintToString(s);
  }
  // Longer texts, read in blocks: valid ones with one byte changed, so that a
  // fault falls at every place of a block and across the border of two.
  const std::string pieces[] = {"a", "é", "আ", "😀", "\uFFFD", "\u200E", " ", "\n"};
  for (int n = 0; n < 50000; ++n) {
    std::string s;
    for (int k = static_cast<int>(rng() % 40); k > 0; --k) s += pieces[rng() % std::size(pieces)];
    if (!s.empty() && rng() % 3) s[rng() % s.size()] = static_cast<char>(edges[rng() % sizeof edges]);
    ASSERT_EQ(validText(s), slow(s)) << ::testing::PrintToString(s);
  }
}

TEST(Trim, UnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("\u00A0\u202F a b \u3000\t"), "a b");
  EXPECT_EQ(trimSpace("\u200Ea\u200E"), "\u200Ea\u200E") << "direction marks are not white space";
  EXPECT_EQ(trimRightSpace("a\xff "), "a\xff") << "an invalid byte stops the trim";
  EXPECT_EQ(trimSpace(" "), "");
  EXPECT_EQ(trimLeadingLRM("\u200E\u200Ex\u200E"), "x\u200E");
}

}  // namespace
}  // namespace pel::importexport
