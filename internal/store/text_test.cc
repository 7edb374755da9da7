#include "internal/store/text.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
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
      {"invalid bytes become U+FFFD",
       "A\xff"
       "B\xc3",
       "a\ufffdb\ufffd"},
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
      {"barcode word skipped, reading goes on",
       "SR 123456 1234567AB1234 654321",
       {barcode("1234567AB1234"), sr("123456"), sr("654321")}},
      {"several labels", "SR: 111111\nS.R no 222222", {sr("111111"), sr("222222")}},
      {"a label inside the reading of another", "SR: 123456 (SR 654321)", {sr("123456"), sr("654321")}},
      {"a list of labelled numbers", "SR 111111 SR 222222 SR-333333", {sr("111111"), sr("222222"), sr("333333")}},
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
      {"barcode first, then SR numbers", "SR 7654321 unit 1234567AB1234", {barcode("1234567AB1234"), sr("7654321")}},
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
      {"0190000000001aaaaaaaaaaaaaaaaaaa", "@Rahim"},     {"", "  Karim\u00a0"}, {"", " \t "}, {"", ""},
      {"0190000000001aaaaaaaaaaaaaaaaaaa", "other text"}, {"", "Karim"},
  };
  const auto rows = mentionRows(in);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mention, "0190000000001aaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(rows[0].identity_id, "0190000000001aaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(rows[1].mention, "Karim");
  EXPECT_EQ(rows[1].identity_id, "");
}

// Labels glued one after another inside one word each read the rest of the
// word, a value per label: those longer than the bound are not kept.
TEST(ExtractEntities, LabelsGluedInOneWordYieldBoundedValues) {
  // "S.R." and a dot: a label (no letter right after it) whose reading keeps
  // the labels after it in front of the number.
  std::string glued;
  for (int k = 0; k < 40; ++k) glued += "S.R..";
  std::vector<Entity> want;
  for (int m = 12; m >= 2; --m) {  // m labels and "1234": 5m + 4 characters, at most 64
    std::string v;
    for (int k = 0; k < m; ++k) v += "S.R..";
    want.push_back(sr(v + "1234"));
  }
  EXPECT_EQ(ExtractEntities(glued + "1234"), want);
}

// Generated texts of 1 MiB, random and built to make readings overlap: each
// must finish (in time linear in its length) with well-formed entities.
TEST(ExtractEntities, LargeAndRandomInputs) {
  constexpr size_t kMiB = 1 << 20;
  std::mt19937 rng(11);
  std::string random(kMiB, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());

  const std::vector<std::string> pieces = {
      "SR", " ",  ":",  "-",    "#",    "/",  ".",    ",",       "and",  "১",          "৫",     "0",      "1", "7",
      "AB", "ab", "নং", "এসআর", "\xff", "\n", "\r\n", "1234567", "1234", "12/05/2024", "Rahim", "\u200e", "*"};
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
      {"labels glued in one word before a number", repeat("S.R..", "1234")},
      {"labels glued in one word before a long number", repeat("S.R..") + std::string(kMiB, '7')},
      {"labels before one long chain of short numbers", repeat("SR ") + repeat("1 2-")},
      {"barcode words between labels and a chain", repeat("1234567AB1234,SR-5 ") + repeat("1 ")},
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
        EXPECT_TRUE(codes::IsBarcode(e.Value)) << e.Value;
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

namespace pel::store {
namespace {

// The entity reading done the slow way, word for word as its rules are
// written: every label reads its own rest of the line anew and the number
// reader reads the joined words of each. The fast reading must find the same
// values in the same order.
namespace slow {

// The longest SR value the archive keeps (in characters, before dashes and
// slashes are trimmed from its ends): read to the letter, labels glued inside
// one long word would each yield a value nearly as long as the word.
constexpr size_t kMaxSRValue = 64;

const RE2& srLabel() {
  static const RE2 re(
      "(?i)(?:\\bs\\s?\\.?\\s?r\\.?|\\bservice\\s*request\\b|এস\\s?আর)"
      "(?:\\s*(?:(?:no|nos|number|num|id)\\b\\.?|নং|নম্বর|নাম্বার))?");
  return re;
}

const RE2& dateLike() {
  static const RE2 re(R"(^\(?\d{1,2}[\-/.]\d{1,2}[\-/.]\d{2,4}\)?[,;.]?$)");
  return re;
}

std::string cleaner(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    const char32_t r = base::DecodeRune(s, i);
    if (r == U'*' || r == U'_' || r == U'~') {
      out += ' ';
    } else if (r != 0x200E && r != 0x200F && r != 0x200B && r != 0xFEFF) {
      out.append(s.substr(at, i - at));
    }
  }
  return out;
}

bool srToken(std::string_view w) {
  size_t letters = 0, digits = 0;
  for (size_t i = 0; i < w.size();) {
    const char32_t r = base::DecodeRune(w, i);
    if (base::IsASCIIDigit(r)) {
      ++digits;
    } else if (base::IsLetter(r)) {
      ++letters;
    } else if (r >= 0x80 || std::string_view("-/#.,;()+").find(static_cast<char>(r)) == std::string_view::npos) {
      return false;
    }
  }
  return digits > 0 || (letters <= 8 && RE2::PartialMatch(w, srLabel()));
}

std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::string w;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (base::IsSpace(base::DecodeRune(s, i))) {
      if (!w.empty()) out.push_back(std::move(w));
      w.clear();
    } else {
      w.append(s.substr(at, i - at));
    }
  }
  if (!w.empty()) out.push_back(std::move(w));
  return out;
}

std::vector<std::string> srsIn(std::string_view text) {
  std::vector<std::string> out;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece m;
  for (size_t pos = 0; pos <= text.size() && srLabel().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);
       pos = static_cast<size_t>(m.data() - text.data()) + m.size()) {
    const size_t ms = static_cast<size_t>(m.data() - text.data()), me = ms + m.size();
    if (ms > 0 && base::IsASCIILetter(static_cast<unsigned char>(text[ms - 1]))) continue;
    if (me < text.size()) {
      size_t i = me;
      if (base::IsLetter(base::DecodeRune(text, i))) continue;
    }
    std::string_view rest = text.substr(me);
    for (bool more = true; more;) {
      more = false;
      for (std::string_view cut : {" ", "\t", ":", "：", "-", "#", "=", "."}) {
        if (rest.starts_with(cut)) {
          rest.remove_prefix(cut.size());
          more = true;
        }
      }
    }
    if (rest.starts_with("\n") || rest.starts_with("\r\n")) {
      for (bool more = true; more;) {
        more = false;
        for (std::string_view cut : {" ", "\t", "\n", "\r\n"}) {
          if (rest.starts_with(cut)) {
            rest.remove_prefix(cut.size());
            more = true;
          }
        }
      }
    }
    rest = rest.substr(0, rest.find('\n'));
    std::vector<std::string> joined;
    for (const std::string& w : words(rest)) {
      std::string_view h = w;
      while (!h.empty() && (h.front() == ',' || h.front() == ';')) h.remove_prefix(1);
      while (!h.empty() && (h.back() == ',' || h.back() == ';')) h.remove_suffix(1);
      const std::string lower = base::ToLower(h);
      if (codes::FindBarcode(w)) continue;
      if (RE2::PartialMatch(w, dateLike())) break;
      if (lower == "and" || lower == "or" || lower == "&" || lower == "ও" || w == ",") {
        joined.emplace_back(",");
      } else if (lower == "-" || lower == "/") {
        joined.push_back(lower);
      } else if (!srToken(w)) {
        break;
      } else {
        joined.push_back(w);
      }
    }
    if (joined.empty()) continue;
    std::string all;
    for (const auto& w : joined) all += (all.empty() ? "" : " ") + w;
    const codes::SRRead r = codes::ReadSR(all);
    out.insert(out.end(), r.SRs.begin(), r.SRs.end());
    for (std::string_view x : r.Mixed) {
      if (base::Runes(x).size() > kMaxSRValue) continue;  // the one bound the archive puts on the rules
      while (!x.empty() && (x.front() == '-' || x.front() == '/')) x.remove_prefix(1);
      while (!x.empty() && (x.back() == '-' || x.back() == '/')) x.remove_suffix(1);
      if (std::count_if(x.begin(), x.end(), [](char c) { return c >= '0' && c <= '9'; }) > 3) out.emplace_back(x);
    }
  }
  return out;
}

std::vector<Entity> ExtractEntities(std::string_view text) {
  const std::string clean = cleaner(codes::Digits(std::string(text)));
  std::vector<Entity> out;
  std::vector<std::string> seen;
  auto once = [&](std::string_view kind, std::string v) {
    if (std::find(seen.begin(), seen.end(), v) != seen.end()) return;
    seen.push_back(v);
    out.push_back(Entity{std::string(kind), std::move(v)});
  };
  for (const codes::Barcode& b : codes::FindBarcodes(clean)) once(kEntityBarcode, base::ToUpper(b.text));
  seen.clear();
  for (auto& v : srsIn(clean)) once(kEntitySR, std::move(v));
  return out;
}

}  // namespace slow

// Texts put together from pieces that make labels, numbers, separators and
// stops meet in every way: both readings must give the same entities.
TEST(ExtractEntities, SameAsTheRulesReadWordForWord) {
  const std::vector<std::string> pieces = {"SR",
                                           "sr",
                                           "S.R.",
                                           "s r",
                                           "S R",
                                           "SR#",
                                           "SR-",
                                           "SR:",
                                           "SRno",
                                           "এসআর",
                                           "এস আর",
                                           "নং",
                                           "নম্বর",
                                           "no",
                                           "NO.",
                                           "nos",
                                           "number",
                                           "id",
                                           "service request",
                                           "Service  Request No",
                                           " ",
                                           " ",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\u3000",
                                           ":",
                                           "：",
                                           "-",
                                           "--",
                                           "#",
                                           "=",
                                           ".",
                                           ",",
                                           ";",
                                           "/",
                                           "(",
                                           ")",
                                           "+",
                                           "and",
                                           "AND",
                                           "&",
                                           "ও",
                                           "or",
                                           "0",
                                           "1",
                                           "12",
                                           "123",
                                           "1234",
                                           "12345",
                                           "123456",
                                           "1234567",
                                           "12345678",
                                           "123456789",
                                           "১২৩৪৫৬",
                                           "01712345678",
                                           "880",
                                           "1712",
                                           "345678",
                                           "A",
                                           "B",
                                           "AB",
                                           "ab",
                                           "x",
                                           "Rahim",
                                           "নং১",
                                           "ক",
                                           "\u09bc",
                                           "\u0301",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "12/05/2024",
                                           "(12.05.24),",
                                           "5-7-24",
                                           "1234567AB1234",
                                           "1234567ab1234,",
                                           "\u200e",
                                           "\u200b",
                                           "*",
                                           "_",
                                           "~",
                                           "@",
                                           "\xff",
                                           "\xe0\xa6"};
  std::mt19937 rng(20240611);
  std::vector<std::string> texts = {
      "SR-1234567A, SR-7654321B",     "SR 5 SR#123456ab",
      "SR 1234567AB1234,SR-555555",   "SR 12 1234567AB1234 SR-5 34 1 2 3 4 5 6 7 8 9 1 2 3 4",
      "SR 1-SR-1 1-SR-1 1-SR-1 1234", "S.R.S.R.S.R.1234",
      "SR SR SR SR 123456",           "SR:\n\r\r\n123456",
  };
  for (int n = 0; n < 30000; ++n) {
    std::string t;
    const int count = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < count; ++k) t += pieces[rng() % pieces.size()];
    texts.push_back(std::move(t));
  }
  // Labels glued in one long word: values past the bound.
  std::string glued, mixedGlue;
  for (int k = 0; k < 20; ++k) glued += "S.R..";
  for (int k = 0; k < 20; ++k) mixedGlue += "SR-1-2-" + std::string(k % 5, 'x') + "S.R..";
  texts.push_back(glued + "12345");
  texts.push_back("SR " + glued + "1234567 and " + glued + "7654321AB");
  texts.push_back(mixedGlue + "12345");
  int failures = 0;
  for (const auto& t : texts) {
    const auto want = slow::ExtractEntities(t);
    const auto got = ExtractEntities(t);
    if (got != want && ++failures <= 10) {
      ADD_FAILURE() << "text: \"" << t << "\"\n  rules: " << ::testing::PrintToString(want)
                    << "\n  fast:  " << ::testing::PrintToString(got);
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace pel::store
