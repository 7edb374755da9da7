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
  static const RE2 re(R"re(^(?:\d{1,2}[\s.\-]+\d{1,2}[\s.\-]+(?:\d{4}|\d{2})|\d{4}[\s.\-]+\d{1,2}[\s.\-]+\d{1,2})$)re");
  return re;
}

// Longest number part that may still be joined with its neighbour.
constexpr size_t kMaxJoinRun = 8;
// Two parts both longer than this are two numbers, not one.
constexpr size_t kMaxPairedRun = 5;

std::string digitsOf(std::u32string_view runes) {
  std::string out;
  for (char32_t r : runes) {
    if (base::IsASCIIDigit(r)) out.push_back(static_cast<char>(r));
  }
  return out;
}

bool joinGap(std::u32string_view gap) {
  return gap.size() >= 1 && gap.size() <= 3 &&
         std::all_of(gap.begin(), gap.end(), [](char32_t r) { return r == U' ' || r == U'-'; });
}

struct Group {
  size_t start, end;  // runes, end exclusive
  NumberGroup n;
};

std::vector<Group> groupsOf(std::u32string_view rs) {
  std::vector<Group> groups;
  for (size_t i = 0; i < rs.size();) {
    if (!base::IsASCIIDigit(rs[i])) {
      ++i;
      continue;
    }
    const size_t start = i;
    while (i < rs.size() && base::IsASCIIDigit(rs[i])) ++i;
    const auto digits = digitsOf(rs.substr(start, i - start));
    if (groups.empty() || !groups.back().n.Joins(rs.substr(groups.back().end, start - groups.back().end), i - start)) {
      groups.push_back(Group{start, start, {}});
    }
    groups.back().end = i;
    groups.back().n.Add(digits);
  }
  return groups;
}

bool prefixRune(char32_t r) { return r == U'#' || r == U'-' || r == U'/'; }

const RE2& barcodePattern() {
  static const RE2 re(R"re((?i)\b\d{7}[A-Z]{2}\d{4}\b)re");
  return re;
}

// The first barcode starting at or after byte from; the byte before from
// still counts when judging a whole word.
std::optional<Barcode> barcodeFrom(std::string_view text, size_t from) {
  const re2::StringPiece all(text.data(), text.size());
  re2::StringPiece m;
  if (from > text.size() || !barcodePattern().Match(all, from, text.size(), RE2::UNANCHORED, &m, 1)) {
    return std::nullopt;
  }
  return Barcode{static_cast<size_t>(m.data() - text.data()), std::string_view(m.data(), m.size())};
}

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
    const size_t start = g.start, end = g.end;
    if (IsDateGroup(g.n, v.substr(start, end - start))) continue;
    const std::string& n = g.n.digits;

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
    if (t > end) {
      std::u32string suffix(v.substr(end, t - end));
      for (auto& r : suffix) r = base::ToLower(r);
      if (IsNumberWord(suffix)) t = end;
    }

    if (IsPhone(n)) {
      out.Phones.push_back(n);
      continue;
    }
    const bool labelled = t == end && IsSRWord(prefix);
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

bool NumberGroup::Joins(std::u32string_view gap, size_t runLen) const {
  return joinGap(gap) && digits.size() + runLen <= kMaxJoinDigits && longest <= kMaxJoinRun && runLen <= kMaxJoinRun &&
         !(longest > kMaxPairedRun && runLen > kMaxPairedRun) && !IsPhone(digits);
}

void NumberGroup::Add(std::string_view runDigits) {
  digits.append(runDigits);
  longest = std::max(longest, runDigits.size());
  ++runs;
}

bool IsDateGroup(const NumberGroup& g, std::u32string_view text) {
  // A date has three parts; matching only those groups keeps long texts cheap.
  return g.runs >= 3 && RE2::PartialMatch(base::FromRunes(text), datePattern());
}

bool IsSRWord(std::u32string_view prefix) {
  static constexpr std::array<std::u32string_view, 8> kWords = {U"",    U"SR",  U"SL",   U"NO",
                                                                U"NUM", U"SRN", U"SRNO", U"NUMBER"};
  return std::find(kWords.begin(), kWords.end(), prefix) != kWords.end();
}

bool IsNumberWord(std::u32string_view suffix) {
  static constexpr std::array<std::u32string_view, 5> kWords = {U"no", U"nos", U"number", U"নং", U"নম্বর"};
  return std::find(kWords.begin(), kWords.end(), suffix) != kWords.end();
}

std::string Digits(std::string text) {
  // A Bengali digit is E0 A7 A6..AF in UTF-8. E0 only ever leads a sequence, so
  // this byte search finds exactly the runes a decoder would.
  constexpr std::string_view kLead = "\xE0\xA7";
  auto isDigitAt = [&](size_t i) {
    return i + 2 < text.size() && text.compare(i, 2, kLead) == 0 && static_cast<unsigned char>(text[i + 2]) >= 0xA6 &&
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

std::vector<Barcode> FindBarcodes(std::string_view text) {
  std::vector<Barcode> out;
  for (auto b = barcodeFrom(text, 0); b; b = barcodeFrom(text, b->at + b->text.size())) out.push_back(*b);
  return out;
}

std::optional<Barcode> FindBarcode(std::string_view text) { return barcodeFrom(text, 0); }

bool StartsWithBarcode(std::string_view text) {
  return barcodePattern().Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START, nullptr,
                                0);
}

bool IsBarcode(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), barcodePattern());
}

}  // namespace pel::codes
