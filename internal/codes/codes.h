#pragma once
// Reading service-request numbers, barcodes and phone numbers out of free text
// written by service teams: English or Bengali, ASCII or Bengali digits, spaces
// or hyphens inside numbers, labels such as "SR", "SL" or "NO" in front.
// Everything here is pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace pel::codes {

// What ReadSR finds in a text. Each list is in text order, repeats kept. SRs,
// Phones and Short hold ASCII digits only; a Mixed token keeps the letters it
// is glued to, which may be of any script (Bengali among them).
struct SRRead {
  // Numbers of 6 or more digits standing bare or right after an SR label; digits only.
  std::vector<std::string> SRs;
  // Numbers of 4 or more digits glued to other letters, or after a word that is
  // not an SR label: the whole token upper-cased, white space removed.
  std::vector<std::string> Mixed;
  // Bangladesh mobile numbers (IsPhone); digits only.
  std::vector<std::string> Phones;
  // Numbers of 1 to 5 digits standing bare or right after an SR label; digits only.
  std::vector<std::string> Short;

  // Every service-request candidate: SRs followed by Mixed.
  std::vector<std::string> All() const;
  // True when the text names exactly one service-request candidate and no
  // phone or short number stands beside it.
  bool Clear() const;
};

SRRead ReadSR(std::string_view text);

// text with every Bengali digit (U+09E6..U+09EF) replaced by the ASCII digit of
// the same value; every other byte, valid UTF-8 or not, stays as it is. Takes
// the text by value so that a text without Bengali digits is handed back
// without a copy.
std::string Digits(std::string text);

// True when digits (ASCII digits only) form a Bangladesh mobile number: an
// optional "880" or "0", then "1", a digit 3-9 and eight more digits.
bool IsPhone(std::string_view digits);

// ReadSR's rules for one number, for readers that find the digit runs
// themselves (the archive's entity reading, which walks words rather than
// reading each joined text whole). ReadSR is built from these.
// The most digits one number may join from its runs (a mobile number with
// country code); the fewest digits of a number kept as an SR and of one kept
// as a token glued to letters.
inline constexpr size_t kMaxJoinDigits = 13;
inline constexpr size_t kMinSRDigits = 6;
inline constexpr size_t kMinMixedDigits = 4;

struct NumberGroup {
  std::string digits;  // the digits of its runs so far
  size_t longest = 0;  // the longest run
  size_t runs = 0;

  // Whether a run of runLen digits that follows after gap (the runes between
  // the group's last run and it) joins the group.
  bool Joins(std::u32string_view gap, size_t runLen) const;
  void Add(std::string_view runDigits);
};

// Whether a group's text, from its first digit to its last, is a date.
bool IsDateGroup(const NumberGroup& g, std::u32string_view text);
// Whether the letters before a number (dots removed, upper-cased) are an SR
// label; the empty prefix is one.
bool IsSRWord(std::u32string_view prefix);
// Whether the letters glued after a number (lower-cased) are a number word.
bool IsNumberWord(std::u32string_view suffix);

// The barcode of a refrigerator unit: 7 digits, 2 letters, 4 digits, in any
// case, as a whole word; group 1 is the 13 characters. Compiled once; the
// archive's entity extraction, the complaint cases and the barcode reading of
// media all use this one pattern. Callers include re2/re2.h themselves.
const re2::RE2& BarcodePattern();

}  // namespace pel::codes
