#pragma once
// Text helpers shared by the readers of this module; not part of its face.

#include <re2/re2.h>

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {

// A post's text made ready for reading: CR LF to LF, markers and invisible
// marks dropped, Bengali digits to ASCII, composed to NFC. Always valid UTF-8.
std::string cleanText(std::string_view text);
// A name or label made comparable: NFC, lower case, parenthesised parts and
// everything but letters, marks, digits and spaces gone, single spaces.
std::string normLabel(std::string_view text);
// Whether two field values are the same, ignoring case, end punctuation and
// the width of white space.
bool sameText(std::string_view a, std::string_view b);
// The trimmed text up to its first line break, trimmed again.
std::string firstLine(std::string_view text);
// Whether the line says anything besides the given numbers and SR/barcode words.
bool hasWords(std::string_view line, const std::vector<std::string>& numbers);
// The lines trimmed, blank ones dropped.
std::vector<std::string> nonEmpty(const std::vector<std::string>& lines);
// "yes", "no" or "" for a warranty line.
std::string warrantyAnswer(std::string_view text);
// Words trimmed, empty ones and later repeats (ignoring case) dropped.
std::vector<std::string> cleanWords(const std::vector<std::string>& words);
// The text cut at line breaks, then cleanWords.
std::vector<std::string> splitLines(std::string_view text);
// " word word " : NFC, lower case, single spaces, a space at each end.
std::string normalise(std::string_view text);
inline int b2i(bool b) { return b ? 1 : 0; }

}  // namespace pel::cases

namespace pel::cases::detail {

// NFC of s with U+200C and U+200D dropped; invalid bytes become U+FFFD. The
// precomposed Bengali letters that NFC leaves out (য় U+09DF, ড় U+09DC,
// ঢ় U+09DD) come out as their letter and nukta, as the built-in words spell
// them.
std::string Compose(std::string_view s);

// s without the given ASCII bytes and multi-byte dashes at either end.
std::string_view TrimSet(std::string_view s, std::string_view bytes, bool dashes = false);
// The same at the end only.
std::string_view TrimSetBack(std::string_view s, std::string_view bytes, bool dashes = false);
// Unicode white space at both ends trimmed.
std::string_view Trim(std::string_view s);
size_t RuneCount(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::vector<std::string> SplitLines(std::string_view s);
// Every run of Unicode white space made one space.
std::string CollapseSpace(std::string_view s);
// Words of a text in label form (single spaces).
std::vector<std::string> Words(std::string_view s);

// Strict JSON reading for the from_json functions of this module: a member
// that is absent keeps out as it is; a member of another JSON type (null
// included) throws the JSON library's type error, so that a body of the wrong
// shape is refused whole instead of being saved in part.
void RequireObject(const base::Json& j);
template <class T>
void Member(const base::Json& j, const char* key, T& out) {
  if (auto it = j.find(key); it != j.end()) out = it->template get<T>();
}
// The same for a whole number that fits 64 bits (a fraction, a number too
// large and a true or false are refused).
void IntMember(const base::Json& j, const char* key, int64_t& out);

// Every non-overlapping match of re in s, as (start, end) byte offsets;
// empty matches are skipped.
std::vector<std::pair<size_t, size_t>> FindAll(const RE2& re, std::string_view s);

// The reader's patterns, compiled once. The label line patterns match from the
// start of a line to the end of its separator; group 1 is the label.
const RE2& LabelLinePattern();
const RE2& HyphenLabelPattern();
const RE2& ParenPattern();
const RE2& LabelPartsPattern();
const RE2& OrdinalPattern();
const RE2& SpacedSeparatorPattern();
const RE2& SeptPattern();
const RE2& NumericDatePattern();
const RE2& BarcodeLikePattern();
const RE2& DecodablePattern();
const RE2& DigitsAcrossGapsPattern();
const RE2& LitresPattern();

// A label line of a post: its label group, its value group and what label
// recognition made of the label. A label whose letters are joined by a hyphen
// ("Model-No: X") is tried whole first and kept only when it names a field
// fully; otherwise the hyphen ends the label as any other separator.
struct LabelLine {
  bool matched = false;
  std::string label, value;
  LabelRead read;
};
LabelLine ReadLabelLine(const Parser& p, std::string_view line);

// What the label lines of a cleaned post say of it as a whole, gathered line
// by line: the fields labelled in full, those only nearly named, and the
// number of label lines with a value.
struct LabelTally {
  std::set<int> labelled, near;
  int labelLines = 0;
  void add(const LabelLine& ll);
};
// Whether a cleaned text whose label lines gave the tally looks like a form.
UnreadResult UnreadOf(const Parser& p, std::string_view cleaned, const LabelTally& tally);

}  // namespace pel::cases::detail
