#include "internal/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/text.h"

namespace pel::base {
namespace {

TEST(Unicode, Classes) {
  struct Case {
    const char* label;
    char32_t r;
    bool letter, mark, digit, space;
  };
  const Case cases[] = {
      {"ASCII letter", U'q', true, false, false, false},
      {"ASCII digit", U'7', false, false, true, false},
      {"hyphen", U'-', false, false, false, false},
      {"blank", U' ', false, false, false, true},
      {"tab", U'\t', false, false, false, true},
      {"carriage return", U'\r', false, false, false, true},
      {"next line U+0085", 0x85, false, false, false, true},
      {"no-break space", 0xA0, false, false, false, true},
      {"ideographic space", 0x3000, false, false, false, true},
      {"line separator", 0x2028, false, false, false, true},
      {"zero-width space is format, not space", 0x200B, false, false, false, false},
      {"byte-order mark", 0xFEFF, false, false, false, false},
      {"Bengali letter", 0x0995, true, false, false, false},
      {"Bengali vowel sign (spacing mark)", 0x09BE, false, true, false, false},
      {"Bengali virama (non-spacing mark)", 0x09CD, false, true, false, false},
      {"Bengali digit", 0x09E7, false, false, true, false},
      {"Greek capital", 0x03A3, true, false, false, false},
      {"replacement character", kReplacementChar, false, false, false, false},
      {"past the code space", 0x110000, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsMark(c.r), c.mark);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsSpace(c.r), c.space);
  }
}

TEST(Unicode, Digits) {
  for (char32_t d = 0; d < 10; ++d) {
    EXPECT_TRUE(IsBengaliDigit(0x09E6 + d));
    EXPECT_EQ(BengaliToASCIIDigit(0x09E6 + d), U'0' + d);
    EXPECT_TRUE(IsASCIIDigit(U'0' + d));
  }
  EXPECT_FALSE(IsBengaliDigit(0x09E5));
  EXPECT_FALSE(IsBengaliDigit(0x09F0));
  EXPECT_EQ(BengaliToASCIIDigit(0x0966), char32_t{0x0966}) << "Devanagari digits are not converted";
  EXPECT_EQ(BengaliToASCIIDigit(U'x'), U'x');
}

TEST(Unicode, CaseMapping) {
  EXPECT_EQ(ToLower("ABC xyz ÀÉ ΣΑΣ ПРИВЕТ"), "abc xyz àé σασ привет");
  EXPECT_EQ(ToUpper("abc àé straße"), "ABC ÀÉ STRAßE") << "simple mapping: ß has no one-rune upper case";
  EXPECT_EQ(ToUpper("এসআর ১২৩ ab"), "এসআর ১২৩ AB");
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\uFFFDb");
  EXPECT_EQ(ToLower(char32_t{0x0130}), U'i');
  EXPECT_EQ(ToUpper(char32_t{0x110000}), char32_t{0x110000});
}

TEST(Unicode, TrimUnicodeSpace) {
  EXPECT_EQ(TrimUnicodeSpace(" \t\u00a0Rahim\u3000 "), "Rahim");
  EXPECT_EQ(TrimUnicodeSpace("a b"), "a b");
  EXPECT_EQ(TrimUnicodeSpace("\u200ba\u200b"), "\u200ba\u200b") << "zero-width space is not white space";
  EXPECT_EQ(TrimUnicodeSpace(" \n\u2029 "), "");
  EXPECT_EQ(TrimUnicodeSpace(""), "");
  EXPECT_EQ(TrimUnicodeSpace(" \xff "), "\xff") << "invalid bytes are kept";
}

TEST(Unicode, RunesRoundTrip) {
  const std::string s = "a১\u200e€😀";
  const auto runes = Runes(s);
  EXPECT_EQ(runes, (std::u32string{U'a', 0x09E7, 0x200E, 0x20AC, 0x1F600}));
  EXPECT_EQ(FromRunes(runes), s);
  EXPECT_EQ(Runes("\xc3"), std::u32string(1, kReplacementChar));
}

}  // namespace
}  // namespace pel::base
