#include "internal/cases/text.h"

#include <utf8proc.h>

#include <cstdlib>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace pel::cases::detail {

std::string Compose(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) {
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return std::string(s);
  std::string clean;
  clean.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char32_t r = base::DecodeRune(s, i);
    if (r == 0x200C || r == 0x200D) continue;
    base::AppendRune(clean, r);
  }
  utf8proc_uint8_t* out = nullptr;
  const auto n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(clean.data()), static_cast<utf8proc_ssize_t>(clean.size()),
                   &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) {
    std::free(out);
    return clean;
  }
  std::string composed(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  std::free(out);
  return composed;
}

std::string_view TrimSet(std::string_view s, std::string_view bytes, bool dashes) {
  static constexpr std::string_view kEn = "\u2013", kEm = "\u2014";
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (bytes.find(s.front()) != std::string_view::npos) {
      s.remove_prefix(1);
      more = true;
    } else if (dashes && (s.starts_with(kEn) || s.starts_with(kEm))) {
      s.remove_prefix(kEn.size());
      more = true;
    }
  }
  return TrimSetBack(s, bytes, dashes);
}

std::string_view TrimSetBack(std::string_view s, std::string_view bytes, bool dashes) {
  static constexpr std::string_view kEn = "\u2013", kEm = "\u2014";
  for (bool more = true; more && !s.empty();) {
    more = false;
    if (bytes.find(s.back()) != std::string_view::npos) {
      s.remove_suffix(1);
      more = true;
    } else if (dashes && (s.ends_with(kEn) || s.ends_with(kEm))) {
      s.remove_suffix(kEn.size());
      more = true;
    }
  }
  return s;
}

void RequireObject(const base::Json& j) {
  if (!j.is_object()) throw base::Json::type_error::create(302, "an object is expected", &j);
}

void IntMember(const base::Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}))
    throw base::Json::type_error::create(302, std::string(key) + " must be a whole number", &*it);
  out = it->get<int64_t>();
}

std::string_view Trim(std::string_view s) { return base::TrimUnicodeSpace(s); }

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitLines(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t nl = s.find('\n');
    out.emplace_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (base::IsSpace(base::DecodeRune(s, i))) {
      space = true;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.append(s.substr(at, i - at));
  }
  if (space) out.push_back(' ');
  return out;
}

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  for (;;) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    if (s.empty()) break;
    const size_t sp = s.find(' ');
    out.emplace_back(s.substr(0, sp));
    if (sp == std::string_view::npos) break;
    s.remove_prefix(sp);
  }
  return out;
}

std::vector<std::pair<size_t, size_t>> FindAll(const RE2& re, std::string_view s) {
  std::vector<std::pair<size_t, size_t>> out;
  const re2::StringPiece text(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= s.size() && re.Match(text, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - s.data());
    const size_t end = start + m.size();
    if (end == start) {
      pos = start + 1;
      continue;
    }
    out.emplace_back(start, end);
    pos = end;
  }
  return out;
}

// \d, \s and \b are ASCII-only in RE2; \pL and \pM are Unicode classes.
// The label patterns end at the separator: the value is the rest of the line
// after its leading blanks (what "\s*(.*)$" would take), found without making
// the matcher walk a long value.
const RE2& LabelLinePattern() {
  static const RE2 re(
      R"re(^\s*(?:[•*\-]\s*)?(?:\d{1,2}\s*[.)\-:]\s*)?(\pL[\pL\pM0-9 /().?&]*?)\s*(?:\(.*?\)\s*)?(?::\s*-|:-|：|:|=|–|—|\s-\s|-))re");
  return re;
}

const RE2& HyphenLabelPattern() {
  static const RE2 re(
      R"re(^\s*(?:[•*\-]\s*)?(?:\d{1,2}\s*[.)\-:]\s*)?(\pL[\pL\pM0-9 /().?&\-]*?)\s*(?:\(.*?\)\s*)?(?::\s*-|:-|：|:|=))re");
  return re;
}

const RE2& ParenPattern() {
  static const RE2 re(R"re(\(.*?\))re");
  return re;
}

const RE2& LabelPartsPattern() {
  static const RE2 re(R"re((?i)\s*(?:/|&|\band\b)\s*)re");
  return re;
}

const RE2& OrdinalPattern() {
  static const RE2 re(R"re((?i)(\d)(st|nd|rd|th)\b)re");
  return re;
}

const RE2& SpacedSeparatorPattern() {
  static const RE2 re(R"re(\s*([\-/.])\s*)re");
  return re;
}

const RE2& SeptPattern() {
  static const RE2 re(R"re((?i)\bsept\b)re");
  return re;
}

const RE2& NumericDatePattern() {
  static const RE2 re(R"re(^(\d{1,2})[\-/.](\d{1,2})[\-/.](\d{2}|\d{4})$)re");
  return re;
}

const RE2& BarcodeLikePattern() {
  static const RE2 re(R"re([A-Za-z0-9][A-Za-z0-9\-]*\d{3,}[A-Za-z0-9\-]*)re");
  return re;
}

const RE2& DecodablePattern() {
  static const RE2 re(R"re(^(\d{3})(\d{4})([A-Z]{2})(\d{4})$)re");
  return re;
}

const RE2& DigitsAcrossGapsPattern() {
  static const RE2 re(R"re((\d)[\s\-]+(\d))re");
  return re;
}

const RE2& LitresPattern() {
  static const RE2 re(R"re((?i)\b(\d{2,3})\s*(?:l|lt|ltr|ltrs|liter|litre|liters|litres)\b)re");
  return re;
}

}  // namespace pel::cases::detail
