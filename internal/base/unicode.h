#pragma once
// Unicode character classes and case mapping shared by every reader of
// message text. Invalid UTF-8 is never an error here: each invalid byte counts
// as U+FFFD, as in DecodeRune.

#include <string>
#include <string_view>

namespace pel::base {

// General categories: letter (L*), mark (M*), decimal digit (Nd).
bool IsLetter(char32_t r);
bool IsMark(char32_t r);
bool IsDigit(char32_t r);
// Unicode white space: the separators (Z*) plus tab, line feed, vertical tab,
// form feed, carriage return and U+0085. U+200B and U+FEFF are not space.
bool IsSpace(char32_t r);

constexpr bool IsASCIIDigit(char32_t r) { return r >= U'0' && r <= U'9'; }
constexpr bool IsASCIILetter(char32_t r) { return (r >= U'a' && r <= U'z') || (r >= U'A' && r <= U'Z'); }
constexpr bool IsBengaliDigit(char32_t r) { return r >= 0x09E6 && r <= 0x09EF; }
// The ASCII digit of the same value for a Bengali digit; any other rune is
// returned unchanged.
constexpr char32_t BengaliToASCIIDigit(char32_t r) { return IsBengaliDigit(r) ? U'0' + (r - 0x09E6) : r; }

// Simple (one-to-one) case mappings.
char32_t ToLower(char32_t r);
char32_t ToUpper(char32_t r);
// The text with every rune mapped; invalid bytes become U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// s without leading and trailing Unicode white space (IsSpace).
std::string_view TrimUnicodeSpace(std::string_view s);

// The runes of s (invalid bytes as U+FFFD) and back.
std::u32string Runes(std::string_view s);
std::string FromRunes(std::u32string_view runes);

}  // namespace pel::base
