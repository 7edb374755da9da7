#include "internal/store/text.h"

#include <gtest/gtest.h>

#include <string>

namespace pel::store {
namespace {

TEST(NormText, Table) {
  struct Case {
    const char* label;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"blanks only", "   \t\n ", ""},
      {"runs of blanks collapse, ends trimmed", "  Hello   World ", "hello world"},
      {"tabs and line breaks are gaps", "a\tb\r\nc", "a b c"},
      {"no-break and ideographic spaces are gaps", "a\u00a0b\u3000c\u2028d", "a b c d"},
      {"LRM inside a word vanishes", "Hel\u200elo", "hello"},
      {"RLM, LRE, PDF, FSI, PDI, BOM vanish", "\ufeff\u200fa\u202ab\u202cc\u2068d\u2069", "abcd"},
      {"a mark between blanks leaves one gap", "a \u200e b", "a b"},
      {"other direction controls stay", "a\u202bb\u202ec\u2066d\u2067", "a\u202bb\u202ec\u2066d\u2067"},
      {"zero-width space is neither gap nor dropped", "a\u200bb", "a\u200bb"},
      {"simple lower case beyond ASCII", "ÄÖÜ ΣΑΣ İ", "äöü σασ i"},
      {"Bengali is unchanged", " আমার  সোনার\tবাংলা ", "আমার সোনার বাংলা"},
      {"invalid bytes become U+FFFD", "A\xff" "B\xc3", "a\ufffdb\ufffd"},
      {"a truncated sequence then ASCII", "\xe0\xa6 x", "\ufffd\ufffd x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormText(c.in), c.want);
  }
}

}  // namespace
}  // namespace pel::store
