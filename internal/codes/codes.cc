#include "internal/codes/codes.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace pel::codes {
namespace {

// \d, \s and \b are ASCII classes in RE2, as these patterns intend.
const RE2& phonePattern() {
  static const RE2 re(R"re(^(?:880|0)?1[3-9]\d{8}$)re");
  return re;
}

const RE2& datePattern() {
  static const RE2 re(
      R"re(^(?:\d{1,2}[\s.\-]+\d{1,2}[\s.\-]+(?:\d{4}|\d{2})|\d{4}[\s.\-]+\d{1,2}[\s.\-]+\d{1,2})$)re");
  return re;
}

// Longest number part that may still be joined with its neighbour, and the
// most digits a joined number may have (a mobile number with country code).
constexpr size_t kMaxJoinRun = 8;
constexpr size_t kMaxJoinDigits = 13;
// Two parts both longer than this are two numbers, not one.
constexpr size_t kMaxPairedRun = 5;
constexpr size_t kMinMixedDigits = 4;
constexpr size_t kMinSRDigits = 6;

// The prefix has its dots removed and is upper-cased; empty counts as a label.
bool isSRWord(std::string_view prefix) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "", "SR", "SL", "NO", "NUM", "SRN", "SRNO", "NUMBER"};
  return std::find(kWords.begin(), kWords.end(), prefix) != kWords.end();
}

// The suffix is lower-cased.
bool isNumberWord(std::string_view suffix) {
  static constexpr std::array<std::string_view, 5> kWords = {"no", "nos", "number", "নং", "নম্বর"};
  return std::find(kWords.begin(), kWords.end(), suffix) != kWords.end();
}

std::string digitsOf(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) {
    if (base::IsASCIIDigit(r)) out.push_back(static_cast<char>(r));
  }
  return out;
}

struct Span {
  size_t start;
  size_t end;  // exclusive
};

struct Group {
  Span span;
  size_t longest;  // longest digit run inside
  size_t runs;
  std::string digits;
};

bool joinGap(std::u32string_view gap) {
  return gap.size() >= 1 && gap.size() <= 3 &&
         std::all_of(gap.begin(), gap.end(), [](char32_t r) { return r == U' ' || r == U'-'; });
}

bool joins(std::u32string_view rs, const Group& g, Span run) {
  const size_t len = run.end - run.start;
  return joinGap(rs.substr(g.span.end, run.start - g.span.end)) &&
         g.digits.size() + len <= kMaxJoinDigits && g.longest <= kMaxJoinRun &&
         len <= kMaxJoinRun && !(g.longest > kMaxPairedRun && len > kMaxPairedRun) &&
         !IsPhone(g.digits);
}

std::vector<Group> groupsOf(std::u32string_view rs) {
  std::vector<Group> groups;
  for (size_t i = 0; i < rs.size();) {
    if (!base::IsASCIIDigit(rs[i])) {
      ++i;
      continue;
    }
    Span run{i, i};
    while (run.end < rs.size() && base::IsASCIIDigit(rs[run.end])) ++run.end;
    i = run.end;
    const auto digits = digitsOf(rs.substr(run.start, run.end - run.start));
    if (!groups.empty() && joins(rs, groups.back(), run)) {
      auto& g = groups.back();
      g.span.end = run.end;
      g.longest = std::max(g.longest, digits.size());
      ++g.runs;
      g.digits += digits;
    } else {
      groups.push_back(Group{run, digits.size(), 1, digits});
    }
  }
  return groups;
}

bool prefixRune(char32_t r) { return r == U'#' || r == U'-' || r == U'/'; }

}  // namespace

std::vector<std::string> SRRead::All() const {
  std::vector<std::string> out = SRs;
  out.insert(out.end(), Mixed.begin(), Mixed.end());
  return out;
}

bool SRRead::Clear() const { return SRs.size() + Mixed.size() == 1 && Phones.empty() && Short.empty(); }

SRRead ReadSR(std::string_view text) {
  std::u32string rs = base::Runes(text);
  for (auto& r : rs) r = base::BengaliToASCIIDigit(r);
  const std::u32string_view v(rs);

  SRRead out;
  for (const auto& g : groupsOf(v)) {
    const auto [start, end] = g.span;
    // A date has three parts; matching only those groups keeps long texts cheap.
    if (g.runs >= 3 &&
        RE2::PartialMatch(base::FromRunes(v.substr(start, end - start)), datePattern())) {
      continue;
    }
    const std::string& n = g.digits;

    size_t o = start;
    while (o > 0 && prefixRune(v[o - 1])) --o;
    size_t f = o;
    while (f > 0 && (base::IsLetter(v[f - 1]) || v[f - 1] == U'.')) --f;
    std::u32string prefix;
    for (size_t k = f; k < o; ++k) {
      if (v[k] != U'.') prefix.push_back(base::ToUpper(v[k]));
    }

    size_t t = end;
    while (t < v.size() && (base::IsLetter(v[t]) || base::IsMark(v[t]))) ++t;
    if (t > end && isNumberWord(base::ToLower(base::FromRunes(v.substr(end, t - end))))) t = end;

    if (IsPhone(n)) {
      out.Phones.push_back(n);
      continue;
    }
    const bool labelled = t == end && isSRWord(base::FromRunes(prefix));
    if (!labelled && n.size() < kMinMixedDigits) continue;
    if (labelled) {
      (n.size() >= kMinSRDigits ? out.SRs : out.Short).push_back(n);
      continue;
    }
    std::string token;
    for (size_t k = f; k < t; ++k) {
      if (!base::IsSpace(v[k])) base::AppendRune(token, base::ToUpper(v[k]));
    }
    out.Mixed.push_back(std::move(token));
  }
  return out;
}

std::string Digits(std::string text) {
  // A Bengali digit is E0 A7 A6..AF in UTF-8. E0 only ever leads a sequence, so
  // this byte search finds exactly the runes a decoder would.
  constexpr std::string_view kLead = "\xE0\xA7";
  auto isDigitAt = [&](size_t i) {
    return i + 2 < text.size() && text.compare(i, 2, kLead) == 0 &&
           static_cast<unsigned char>(text[i + 2]) >= 0xA6 &&
           static_cast<unsigned char>(text[i + 2]) <= 0xAF;
  };
  size_t i = text.find(kLead);
  while (i != std::string::npos && !isDigitAt(i)) i = text.find(kLead, i + 1);
  if (i == std::string::npos) return text;

  std::string out;
  out.reserve(text.size());
  out.append(text, 0, i);
  while (i < text.size()) {
    if (isDigitAt(i)) {
      out.push_back(static_cast<char>('0' + (static_cast<unsigned char>(text[i + 2]) - 0xA6)));
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

bool IsPhone(std::string_view digits) { return RE2::PartialMatch(digits, phonePattern()); }

const RE2& BarcodePattern() {
  static const RE2 re(R"re((?i)\b(\d{7}[A-Z]{2}\d{4})\b)re");
  return re;
}

}  // namespace pel::codes
