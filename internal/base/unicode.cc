#include "internal/base/unicode.h"

#include <utf8proc.h>

#include <algorithm>

#include "internal/base/text.h"

namespace pel::base {
namespace {

utf8proc_category_t category(char32_t r) { return utf8proc_category(static_cast<utf8proc_int32_t>(r)); }

template <typename F>
std::string mapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) AppendRune(out, f(DecodeRune(s, i)));
  return out;
}

}  // namespace

bool IsLetter(char32_t r) {
  if (r < 0x80) return IsASCIILetter(r);
  const auto c = category(r);
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool IsMark(char32_t r) {
  if (r < 0x80) return false;
  const auto c = category(r);
  return c >= UTF8PROC_CATEGORY_MN && c <= UTF8PROC_CATEGORY_ME;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return IsASCIIDigit(r);
  return category(r) == UTF8PROC_CATEGORY_ND;
}

bool IsSpace(char32_t r) {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  if (r == 0x85) return true;
  const auto c = category(r);
  return c >= UTF8PROC_CATEGORY_ZS && c <= UTF8PROC_CATEGORY_ZP;
}

char32_t ToLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  if (r > 0x10FFFF) return r;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
}

char32_t ToUpper(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
  // utf8proc upper-cases ß to ẞ, a mapping the Unicode data itself leaves out.
  if (r > 0x10FFFF || r == 0xDF) return r;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
}

std::string ToLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return ToLower(r); });
}

std::string ToUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) { return ToUpper(r); });
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t first = s.size();
  size_t last = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (!IsSpace(DecodeRune(s, i))) {
      first = std::min(first, at);
      last = i;
    }
  }
  return first < last ? s.substr(first, last - first) : std::string_view();
}

std::u32string Runes(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(DecodeRune(s, i));
  return out;
}

std::string FromRunes(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t r : runes) AppendRune(out, r);
  return out;
}

}  // namespace pel::base
