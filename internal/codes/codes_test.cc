#include "internal/codes/codes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace pel::codes {
namespace {

using Strings = std::vector<std::string>;

struct ReadCase {
  const char* label;
  std::string text;
  Strings srs, mixed, phones, shorts;
};

void expectRead(const ReadCase& c) {
  SCOPED_TRACE(std::string(c.label) + ": " + c.text);
  const SRRead r = ReadSR(c.text);
  EXPECT_EQ(r.SRs, c.srs);
  EXPECT_EQ(r.Mixed, c.mixed);
  EXPECT_EQ(r.Phones, c.phones);
  EXPECT_EQ(r.Short, c.shorts);
}

TEST(ReadSR, LabelsAndSeparators) {
  const ReadCase cases[] = {
      {"empty text", "", {}, {}, {}, {}},
      {"bare number", "123456", {"123456"}, {}, {}, {}},
      {"hyphen after label", "SR-123456", {"123456"}, {}, {}, {}},
      {"hash after label", "SR#123456", {"123456"}, {}, {}, {}},
      {"hash alone", "#123456", {"123456"}, {}, {}, {}},
      {"dotted label", "SR.NO.123456", {"123456"}, {}, {}, {}},
      {"number word glued after", "123456no", {"123456"}, {}, {}, {}},
      {"number word in capitals", "123456NOS", {"123456"}, {}, {}, {}},
      {"colon and blank leave the prefix empty", "SR: 123456", {"123456"}, {}, {}, {}},
      {"lower-case label", "sl123456", {"123456"}, {}, {}, {}},
      {"label words",
       "NUM-123456 NUMBER/234567 SRN#345678 No.456789",
       {"123456", "234567", "345678", "456789"},
       {},
       {},
       {}},
      {"prefix stops at a hyphen before the label", "X-SR-123456", {"123456"}, {}, {}, {}},
      {"letters glued after", "123456ab", {}, {"123456AB"}, {}, {}},
      {"not a number word glued after", "123456nox", {}, {"123456NOX"}, {}, {}},
      {"word that is no label", "ID123456", {}, {"ID123456"}, {}, {}},
      {"letters before", "AB1234", {}, {"AB1234"}, {}, {}},
      {"letters after", "1234AB", {}, {"1234AB"}, {}, {}},
      {"hyphen kept in a glued token", "AB-1234", {}, {"AB-1234"}, {}, {}},
      {"glued token loses its blanks", "ab1234 5678", {}, {"AB12345678"}, {}, {}},
      {"too short and not labelled", "AB-12", {}, {}, {}, {}},
      {"short labelled", "SR 12345", {}, {}, {}, {"12345"}},
      {"short with hyphen label", "SR-12", {}, {}, {}, {"12"}},
      {"three digits", "123", {}, {}, {}, {"123"}},
      {"barcode-shaped word", "1234567AB1234", {}, {"1234567AB", "AB1234"}, {}, {}},
  };
  for (const auto& c : cases) expectRead(c);
}

TEST(ReadSR, Bengali) {
  const ReadCase cases[] = {
      {"Bengali label and digits", "এসআর ১২৩৪৫৬", {"123456"}, {}, {}, {}},
      {"mixed digit sets join", "১২৩৪ 5678", {"12345678"}, {}, {}, {}},
      {"Bengali number word", "১২৩৪৫৬নং", {"123456"}, {}, {}, {}},
      {"Bengali number word with virama", "123456নম্বর", {"123456"}, {}, {}, {}},
      {"Bengali label glued on", "এসআর১২৩৪৫৬", {}, {"এসআর123456"}, {}, {}},
      {"Bengali letter with a vowel sign glued after", "১২৩৪৫৬কা", {}, {"123456কা"}, {}, {}},
      {"Bengali phone", "০১৭১২-৩৪৫৬৭৮", {}, {}, {"01712345678"}, {}},
      {"Devanagari digits are not digits", "१२३४५६", {}, {}, {}, {}},
  };
  for (const auto& c : cases) expectRead(c);
}

TEST(ReadSR, JoiningAndLimits) {
  const ReadCase cases[] = {
      {"two halves join", "1234 5678", {"12345678"}, {}, {}, {}},
      {"hyphen gap joins", "1234-5678", {"12345678"}, {}, {}, {}},
      {"three-rune gap joins", "1234 - 5678", {"12345678"}, {}, {}, {}},
      {"four-rune gap does not", "1234    5678", {}, {}, {}, {"1234", "5678"}},
      {"comma does not join", "1234,5678", {}, {}, {}, {"1234", "5678"}},
      {"slash does not join", "1234/5678", {}, {}, {}, {"1234", "5678"}},
      {"both longer than 5 stay apart", "123456 654321", {"123456", "654321"}, {}, {}, {}},
      {"only one longer than 5 joins", "12345 123456", {"12345123456"}, {}, {}, {}},
      {"first part over 8 digits", "123456789 12", {"123456789"}, {}, {}, {"12"}},
      {"second part over 8 digits", "12 123456789", {"123456789"}, {}, {}, {"12"}},
      {"8-digit part still joins", "12 12345678", {"1212345678"}, {}, {}, {}},
      {"13 digits join", "1234 5678 9012 3", {"1234567890123"}, {}, {}, {}},
      {"the 14th digit starts a new number", "1234 5678 9012 34", {"123456789012"}, {}, {}, {"34"}},
      {"long single run", "12345678901234567890", {"12345678901234567890"}, {}, {}, {}},
  };
  for (const auto& c : cases) expectRead(c);
}

TEST(ReadSR, PhonesAndDates) {
  const ReadCase cases[] = {
      {"mobile written 5+6", "01712 345678", {}, {}, {"01712345678"}, {}},
      {"mobile with +880 and a hyphen", "+880 1712-345678", {}, {}, {"8801712345678"}, {}},
      {"mobile with 880 run together", "8801712345678", {}, {}, {"8801712345678"}, {}},
      {"mobile without leading 0", "1712345678", {}, {}, {"1712345678"}, {}},
      {"a phone joins nothing after it", "01712345678 12", {}, {}, {"01712345678"}, {"12"}},
      {"phone beside an SR", "SR 123456 01712345678", {"123456"}, {}, {"01712345678"}, {}},
      {"not a mobile (second digit 2)", "01212345678", {"01212345678"}, {}, {}, {}},
      {"hyphenated date", "12-05-2024", {}, {}, {}, {}},
      {"year first with blanks", "2024 5 7", {}, {}, {}, {}},
      {"two-digit year", "1 5 24", {}, {}, {}, {}},
      {"dots do not join, so no date", "12.05.2024", {}, {}, {}, {"12", "05", "2024"}},
      {"date after a comma", "SR 123456, 12-05-2024", {"123456"}, {}, {}, {}},
  };
  for (const auto& c : cases) expectRead(c);
}

TEST(SRRead, AllAndClear) {
  struct Case {
    const char* label;
    std::string text;
    Strings all;
    bool clear;
  };
  const Case cases[] = {
      {"one SR", "SR 123456", {"123456"}, true},
      {"one glued token", "AB1234", {"AB1234"}, true},
      {"SRs before Mixed", "AB1234 x 123456", {"123456", "AB1234"}, false},
      {"phone beside it", "SR 123456 01712345678", {"123456"}, false},
      {"short beside it", "SR 123456 # 12", {"123456"}, false},
      {"two SRs", "123456 654321", {"123456", "654321"}, false},
      {"nothing", "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = ReadSR(c.text);
    EXPECT_EQ(r.All(), c.all);
    EXPECT_EQ(r.Clear(), c.clear);
  }
}

TEST(Digits, Table) {
  struct Case {
    const char* label;
    std::string in, want;
  };
  const Case cases[] = {
      {"every Bengali digit", "০১২৩৪৫৬৭৮৯", "0123456789"},
      {"mixed with letters", "এসআর ১২৩-45", "এসআর 123-45"},
      {"no Bengali digits", "SR 123", "SR 123"},
      {"invalid bytes stay", "\xff১\xe0\xa7",
       "\xff"
       "1\xe0\xa7"},
      {"Bengali sign next to the digits stays", "\xe0\xa7\xa5১",
       "\xe0\xa7\xa5"
       "1"},
      {"Devanagari digits stay", "१२", "१२"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Digits(c.in), c.want);
  }
}

TEST(Digits, UnchangedTextIsNotCopied) {
  std::string s(200, 'x');
  const char* data = s.data();
  const std::string out = Digits(std::move(s));
  EXPECT_EQ(out.data(), data);
}

TEST(IsPhone, Table) {
  struct Case {
    const char* in;
    bool want;
  };
  const Case cases[] = {
      {"01712345678", true},     {"8801712345678", true},   {"1712345678", true},  {"01312345678", true},
      {"01912345678", true},     {"01212345678", false},    {"0171234567", false}, {"017123456789", false},
      {"88001712345678", false}, {"+8801712345678", false}, {"", false},           {"0171234567a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsPhone(c.in), c.want);
  }
}

TEST(FindBarcode, WholeWordsInAnyCase) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: no match
  };
  const Case cases[] = {
      {"1234567AB1234", "1234567AB1234"},
      {"unit 1234567ab1234, ok", "1234567ab1234"},
      {"x1234567AB1234", nullptr},
      {"1234567AB12345", nullptr},
      {"123456AB1234", nullptr},
      {"1234567A1234", nullptr},
      {"(1234567AB1234)", "1234567AB1234"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto found = FindBarcode(c.in);
    const bool ok = found.has_value();
    EXPECT_EQ(ok, c.want != nullptr);
    if (ok && c.want) {
      EXPECT_EQ(found->text, c.want);
    }
  }
}

// Every barcode of a text with where it starts: the whole-word rule decides at
// each neighbour, whatever the script around it.
TEST(FindBarcodes, PlacesInText) {
  struct Found {
    size_t at;
    std::string text;
    bool operator==(const Found&) const = default;
  };
  struct Case {
    const char* label;
    std::string in;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"none", "SR 1234567 model RT-25", {}},
      {"empty", "", {}},
      {"only", "1234567AB1234", {{0, "1234567AB1234"}}},
      {"several, repeats kept",
       "unit 1234567AB1234 and 7654321cd4321, again 1234567AB1234",
       {{5, "1234567AB1234"}, {23, "7654321cd4321"}, {44, "1234567AB1234"}}},
      {"adjacent with a comma", "1234567AB1234,7654321CD4321", {{0, "1234567AB1234"}, {14, "7654321CD4321"}}},
      {"adjacent with a newline", "1234567AB1234\n7654321CD4321", {{0, "1234567AB1234"}, {14, "7654321CD4321"}}},
      {"glued into one word", "1234567AB12347654321CD4321", {}},
      {"a digit too many in front", "12345678AB1234", {}},
      {"overlapping letters", "1234567AB1234AB1234", {}},
      {"underscore is a word byte", "_1234567AB1234", {}},
      {"glued to a Bengali word", "ফ্রিজ1234567AB1234নং", {{15, "1234567AB1234"}}},
      {"Bengali digits are no digits", "১২৩৪৫৬৭AB1234", {}},
      {"Bengali digits before", "১1234567AB1234", {{3, "1234567AB1234"}}},
      {"between symbols", "«1234567AB1234» ✓", {{2, "1234567AB1234"}}},
      {"emoji after", "1234567AB1234😀", {{0, "1234567AB1234"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Found> got;
    for (const Barcode& b : FindBarcodes(c.in)) {
      EXPECT_EQ(b.text.data(), c.in.data() + b.at) << "a view into the text";
      got.push_back({b.at, std::string(b.text)});
    }
    EXPECT_EQ(got, c.want);
    const auto first = FindBarcode(c.in);
    ASSERT_EQ(first.has_value(), !c.want.empty());
    if (first) {
      EXPECT_EQ(first->at, c.want.front().at);
    }
  }
}

TEST(StartsWithBarcode, AtTheStartOnly) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"1234567AB1234", true},   {"1234567ab1234, more", true}, {"1234567AB1234নং", true}, {"", false},
      {" 1234567AB1234", false}, {"x 1234567AB1234", false},    {"1234567AB12345", false}, {"1234567AB1234_", false},
      {"12345678AB1234", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(StartsWithBarcode(c.in), c.want);
  }
  // Only the start is read: a long word behind it costs nothing.
  EXPECT_TRUE(StartsWithBarcode("1234567AB1234," + std::string(1 << 20, '7')));
  EXPECT_FALSE(StartsWithBarcode(std::string(1 << 20, '7') + " 1234567AB1234"));
}

TEST(IsBarcode, WholeTextOnly) {
  const struct {
    const char* in;
    bool want;
  } cases[] = {
      {"1234567AB1234", true},
      {"1234567ab1234", true},
      {"", false},
      {" 1234567AB1234", false},
      {"1234567AB1234 ", false},
      {"1234567AB1234,", false},
      {"1234567AB12345", false},
      {"1234567AB1234 7654321CD4321", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsBarcode(c.in), c.want);
  }
}

bool allDigits(const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// What holds for every reading, whatever the text.
void expectWellFormed(const SRRead& r) {
  for (const auto& s : r.SRs) EXPECT_TRUE(allDigits(s) && s.size() >= 6) << s;
  for (const auto& s : r.Short) EXPECT_TRUE(allDigits(s) && s.size() <= 5) << s;
  for (const auto& s : r.Phones) EXPECT_TRUE(IsPhone(s)) << s;
  for (const auto& s : r.Mixed) {
    EXPECT_GE(std::count_if(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }), 4) << s;
    EXPECT_EQ(s.find(' '), std::string::npos) << s;
  }
}

TEST(ReadSR, LargeAndRandomInputs) {
  constexpr size_t kMiB = 1 << 20;
  std::mt19937 rng(7);
  std::string random(kMiB, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());

  // Pieces that exercise every branch, strung together at random.
  const std::vector<std::string> pieces = {"SR",   " ",        "-",  "#",     "/",      ".",   "১",         "৫",
                                           "0",    "1",        "7",  "8",     "ab",     "নং",  "no",        "এসআর",
                                           "\xff", "\xe0\xa7", "\n", "01712", "345678", "880", "12-05-2024"};
  std::string mixed;
  while (mixed.size() < kMiB) mixed += pieces[rng() % pieces.size()];

  auto repeat = [&](std::string_view unit) {
    std::string s;
    while (s.size() < kMiB) s += unit;
    return s;
  };
  const std::pair<const char*, std::string> inputs[] = {
      {"random bytes", random},
      {"random pieces", mixed},
      {"one long run of digits", std::string(kMiB, '7')},
      {"single digits between blanks", repeat("1 ")},
      {"single digits between hyphens", repeat("1-")},
      {"labels and numbers", repeat("SR-123456 ")},
      {"Bengali digits", repeat("১২৩৪ ")},
      {"letters between digits", repeat("a1")},
      {"a long prefix of letters", repeat("ab") + "1234"},
  };
  for (const auto& [label, text] : inputs) {
    SCOPED_TRACE(label);
    expectWellFormed(ReadSR(text));
  }
}

}  // namespace
}  // namespace pel::codes
