#pragma once
// Reading service-request numbers, barcodes and phone numbers out of free text
// written by service teams: English or Bengali, ASCII or Bengali digits, spaces
// or hyphens inside numbers, labels such as "SR", "SL" or "NO" in front.
// The API: ReadSR and its SRRead for a whole text; Digits and IsPhone;
// FindBarcodes, FindBarcode, StartsWithBarcode and IsBarcode for refrigerator
// barcodes; and ReadSR's rules for one number (NumberGroup and the checks
// after it) for readers that walk the digit runs themselves. The patterns
// behind them are the module's own. Everything here is pure and may be called
// from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// case, as a whole word: the bytes on either side, if any, are no ASCII letter,
// digit or '_' (so a Bengali letter or a symbol right beside it still leaves it
// whole, and a Bengali digit is no digit of it). Barcodes never overlap. The
// archive's entity extraction, the complaint cases and the barcode reading of
// media all find them here.
struct Barcode {
  size_t at = 0;          // where it starts in the text, in bytes
  std::string_view text;  // its 13 characters as the text writes them (a view into it)
};

// Every barcode in text, left to right.
std::vector<Barcode> FindBarcodes(std::string_view text);
// The first barcode in text, if any.
std::optional<Barcode> FindBarcode(std::string_view text);
// Whether a barcode starts text, text read on its own (its first byte has no
// neighbour before it). Reads no more of text than a barcode takes, so that a
// reader may try each place of a long word in turn.
bool StartsWithBarcode(std::string_view text);
// Whether the whole of text is one barcode, nothing before or after it.
bool IsBarcode(std::string_view text);

}  // namespace pel::codes
