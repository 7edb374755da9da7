#include "internal/store/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "internal/codes/codes.h"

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
      {"marks at the ends leave no blank", "\u200e Rahim \u2069", "rahim"},
      {"other direction controls stay", "a\u202bb\u202ec\u2066d\u2067", "a\u202bb\u202ec\u2066d\u2067"},
      {"zero-width space is neither gap nor dropped", "a\u200bb", "a\u200bb"},
      {"simple lower case beyond ASCII", "ÄÖÜ ΣΑΣ İ", "äöü σασ i"},
      {"Bengali is unchanged", " আমার  সোনার\tবাংলা ", "আমার সোনার বাংলা"},
      {"Bengali with direction marks", "\u200fএসআর\u200e ১২৩", "এসআর ১২৩"},
      {"invalid bytes become U+FFFD", "A\xff" "B\xc3", "a\ufffdb\ufffd"},
      {"a truncated sequence then ASCII", "\xe0\xa6 x", "\ufffd\ufffd x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(NormText(c.in), c.want);
  }
}

}  // namespace

void PrintTo(const Entity& e, std::ostream* os) { *os << e.Kind << ":" << e.Value; }

namespace {

Entity barcode(std::string v) { return Entity{std::string(kEntityBarcode), std::move(v)}; }
Entity sr(std::string v) { return Entity{std::string(kEntitySR), std::move(v)}; }

struct EntityCase {
  const char* label;
  std::string text;
  std::vector<Entity> want;
};

void expectEntities(const EntityCase& c) {
  SCOPED_TRACE(std::string(c.label) + ": " + c.text);
  EXPECT_EQ(ExtractEntities(c.text), c.want);
}

TEST(ExtractEntities, Labels) {
  const EntityCase cases[] = {
      {"colon", "SR: 123456", {sr("123456")}},
      {"hyphen", "SR-123456", {sr("123456")}},
      {"hash and equals", "SR #= 123456", {sr("123456")}},
      {"dotted", "S.R. 123456", {sr("123456")}},
      {"spaced", "s r 123456", {sr("123456")}},
      {"with number word", "SR no. 1234 5678", {sr("12345678")}},
      {"number word nos", "SR NOS: 1234567", {sr("1234567")}},
      {"service request", "Service Request No: 7654321", {sr("7654321")}},
      {"full-width colon", "SR： 123456", {sr("123456")}},
      {"Bengali label and digits", "এসআর নং: ১২৩৪৫৬", {sr("123456")}},
      {"Bengali label with a blank inside", "এস আর নম্বর ১২৩৪৫৬৭৮", {sr("12345678")}},
      {"letters glued before the label", "USR 123456", {}},
      {"letter glued after the label", "SRV 123456", {}},
      {"a name starting with Sr", "sri 123456", {}},
      {"no label", "123456", {}},
      {"label at the end of the text", "the SR", {}},
      {"short number after a label", "SR 12345", {}},
      {"phone after a label", "SR 01712345678", {}},
      {"glued token after a label", "SR: AB1234", {sr("AB1234")}},
      {"slashes trimmed from a glued token", "SR 123 /1234AB", {sr("1234AB")}},
      {"chat formatting", "*SR*: _123456_", {sr("123456")}},
      {"direction marks", "SR\u200e:\u200f 123456", {sr("123456")}},
  };
  for (const auto& c : cases) expectEntities(c);
}

TEST(ExtractEntities, SeparatorsAndStops) {
  const EntityCase cases[] = {
      {"and", "SR: 123456 and 654321", {sr("123456"), sr("654321")}},
      {"lone comma", "SR: 123456 , 654321", {sr("123456"), sr("654321")}},
      {"Bengali and", "SR: 123456 ও 654321", {sr("123456"), sr("654321")}},
      {"comma keeps short parts apart", "SR: 1234 and 5678", {}},
      {"glued list", "SR:1234567,2345678", {sr("1234567"), sr("2345678")}},
      {"hyphen word joins the halves", "SR 1234 - 5678", {sr("12345678")}},
      {"label at a line end reads the next line", "SR:\n123456", {sr("123456")}},
      {"also after CR LF and blank lines", "SR: \r\n\r\n  123456", {sr("123456")}},
      {"the reading ends at the line end", "SR 123456\n654321", {sr("123456")}},
      {"a name stops the reading", "SR: Rahim 123456", {}},
      {"a name on the label's line keeps the next line out", "SR: Rahim\n123456", {}},
      {"a date stops the reading", "SR 123456 12/05/2024 654321", {sr("123456")}},
      {"a date in brackets too", "SR 123456 (12.05.24), 654321", {sr("123456")}},
      {"barcode word skipped, reading goes on", "SR 123456 1234567AB1234 654321",
       {barcode("1234567AB1234"), sr("123456"), sr("654321")}},
      {"several labels", "SR: 111111\nS.R no 222222", {sr("111111"), sr("222222")}},
      {"a label inside the reading of another", "SR: 123456 (SR 654321)", {sr("123456"), sr("654321")}},
      {"a list of labelled numbers", "SR 111111 SR 222222 SR-333333",
       {sr("111111"), sr("222222"), sr("333333")}},
      {"repeats kept once", "SR 123456 SR 123456", {sr("123456")}},
  };
  for (const auto& c : cases) expectEntities(c);
}

TEST(ExtractEntities, Barcodes) {
  const EntityCase cases[] = {
      {"lower case is upper-cased", "1234567ab1234", {barcode("1234567AB1234")}},
      {"the same barcode twice", "1234567AB1234 and 1234567ab1234", {barcode("1234567AB1234")}},
      {"text order", "x 7654321CD4321, 1234567AB1234", {barcode("7654321CD4321"), barcode("1234567AB1234")}},
      {"Bengali digits", "১২৩৪৫৬৭AB১২৩৪", {barcode("1234567AB1234")}},
      {"zero-width space inside is removed", "1234567\u200bAB1234", {barcode("1234567AB1234")}},
      {"glued to a word", "X1234567AB1234", {}},
      {"underscore is a blank", "_1234567AB1234_", {barcode("1234567AB1234")}},
      {"too many digits", "12345678AB1234", {}},
      {"barcode first, then SR numbers", "SR 7654321 unit 1234567AB1234",
       {barcode("1234567AB1234"), sr("7654321")}},
  };
  for (const auto& c : cases) expectEntities(c);
}

TEST(MessageEntities, BodyCaptionAndFileNameAreLines) {
  EXPECT_EQ(messageEntities("SR 111111", "222222", "1234567AB1234.jpg"),
            (std::vector<Entity>{barcode("1234567AB1234"), sr("111111")}));
  EXPECT_EQ(messageEntities("SR:", "333333", ""), (std::vector<Entity>{sr("333333")}))
      << "a label ending the body reads the caption, its next line";
  EXPECT_EQ(messageEntities("", "", ""), std::vector<Entity>{});
}

TEST(MentionRows, KeysAndSkips) {
  const std::vector<Mention> in = {
      {"0190000000001aaaaaaaaaaaaaaaaaaa", "@Rahim"},
      {"", "  Karim\u00a0"},
      {"", " \t "},
      {"", ""},
      {"0190000000001aaaaaaaaaaaaaaaaaaa", "other text"},
      {"", "Karim"},
  };
  const auto rows = mentionRows(in);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mention, "0190000000001aaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(rows[0].identity_id, "0190000000001aaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(rows[1].mention, "Karim");
  EXPECT_EQ(rows[1].identity_id, "");
}

// Generated texts of 1 MiB, random and built to make readings overlap: each
// must finish (in time linear in its length) with well-formed entities.
TEST(ExtractEntities, LargeAndRandomInputs) {
  constexpr size_t kMiB = 1 << 20;
  std::mt19937 rng(11);
  std::string random(kMiB, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());

  const std::vector<std::string> pieces = {"SR", " ", ":", "-", "#", "/", ".", ",", "and", "১", "৫",
                                           "0", "1", "7", "AB", "ab", "নং", "এসআর", "\xff", "\n",
                                           "\r\n", "1234567", "1234", "12/05/2024", "Rahim", "\u200e", "*"};
  std::string mixed;
  while (mixed.size() < kMiB) mixed += pieces[rng() % pieces.size()];

  auto repeat = [&](std::string_view unit, std::string_view tail = "") {
    std::string s;
    while (s.size() < kMiB) s += unit;
    return s + std::string(tail);
  };
  const std::pair<const char*, std::string> inputs[] = {
      {"random bytes", random},
      {"random pieces", mixed},
      {"labels only", repeat("SR ")},
      {"labelled numbers in one line", repeat("SR 123456 ")},
      {"labels glued to numbers", repeat("SR-1234567 ")},
      {"labels glued in one word, bad rune at the end", repeat("S.R.", "@")},
      {"labels glued in one word, commas at the end", repeat("S.R.") + std::string(kMiB, ',')},
      {"labels before one long dash run", "S.R." + std::string(kMiB, '-')},
      {"a glued list", "SR:" + repeat("1234567,")},
      {"barcode words with labels", repeat("1234567AB1234/SR ")},
      {"labels at line ends", repeat("SR:\n")},
      {"Bengali labels", repeat("এসআর ১২৩৪৫৬ ")},
      {"barcodes", repeat("1234567AB1234 ")},
  };
  for (const auto& [label, text] : inputs) {
    SCOPED_TRACE(label);
    for (const auto& e : ExtractEntities(text)) {
      if (e.Kind == kEntityBarcode) {
        EXPECT_TRUE(RE2::FullMatch(e.Value, codes::BarcodePattern())) << e.Value;
      } else {
        ASSERT_EQ(e.Kind, kEntitySR);
        EXPECT_GT(std::count_if(e.Value.begin(), e.Value.end(), [](char ch) { return ch >= '0' && ch <= '9'; }), 3)
            << e.Value;
      }
    }
    EXPECT_LE(NormText(text).size(), 3 * text.size());
  }
}

}  // namespace
}  // namespace pel::store
