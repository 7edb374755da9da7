// Posts that look like forms but gave none, and what a unit barcode says.
#include <re2/re2.h>

#include <algorithm>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"
#include "internal/codes/codes.h"

namespace pel::cases {

namespace {

bool skippable(char c) { return c == ' ' || c == '.' || c == '#'; }

// Whether the name found at t[at] stands as a label: not glued to a word
// before it, and followed (past dots, blanks, "#" and a number word) by a colon
// or an equals sign.
bool inlineLabelAt(std::string_view t, size_t at, size_t len) {
  if (at > 0) {
    // The code point just before: step back over continuation bytes.
    size_t b = at - 1;
    while (b > 0 && (static_cast<unsigned char>(t[b]) & 0xC0) == 0x80) --b;
    size_t i = b;
    const char32_t r = base::DecodeRune(t, i);
    if (base::IsLetter(r) || base::IsDigit(r)) return false;
  }
  std::string_view rest = t.substr(at + len);
  while (!rest.empty() && skippable(rest.front())) rest.remove_prefix(1);
  for (std::string_view w : {"no", "number", "num"}) {
    if (rest.starts_with(w)) {
      rest.remove_prefix(w.size());
      while (!rest.empty() && skippable(rest.front())) rest.remove_prefix(1);
      break;
    }
  }
  return rest.starts_with(":") || rest.starts_with("=") || rest.starts_with("\uFF1A");
}

}  // namespace

std::vector<int> Parser::inlineFields(std::string_view text) const {
  const std::string t = " " + base::ToLower(text);
  std::vector<int> out;
  // A name counts only before a colon or an equals sign, so the search ends
  // at the last of them.
  const size_t colon = t.find_last_of(":="), wide = t.rfind("\uFF1A");
  size_t last = colon == std::string::npos ? wide : wide == std::string::npos ? colon : std::max(colon, wide);
  if (last == std::string::npos) return out;
  const std::string_view before = std::string_view(t).substr(0, last);
  for (const auto& f : fields_) {
    if (std::find(out.begin(), out.end(), f.field) != out.end()) continue;
    bool found = false;
    for (const auto& name : f.Names) {
      if (detail::RuneCount(name) < 2) continue;
      for (size_t at = before.find(name); at != std::string::npos && !found; at = before.find(name, at + 1)) {
        found = inlineLabelAt(t, at, name.size());
      }
      if (found) break;
    }
    if (found) out.push_back(f.field);
  }
  return out;
}

namespace detail {

void LabelTally::add(const LabelLine& ll) {
  if (!ll.matched || Trim(ll.value).empty()) return;
  ++labelLines;
  if (ll.read.field != kNoField) {
    labelled.insert(ll.read.field);
  } else if (ll.read.near != kNoField) {
    near.insert(ll.read.near);
  }
}

UnreadResult UnreadOf(const Parser& p, std::string_view cleaned, const LabelTally& tally) {
  std::set<int> labelled = tally.labelled;
  for (int f : p.inlineFields(cleaned)) labelled.insert(f);
  bool number = codes::FindBarcode(cleaned).has_value();
  if (!number) {
    const auto r = codes::ReadSR(cleaned);
    number = !r.SRs.empty() || !r.Mixed.empty();
  }
  const size_t n = labelled.size();
  if (n < 3 && (!number || (n < 2 && tally.labelLines < 3))) return {};
  UnreadResult out;
  out.looks = true;
  for (const auto& f : p.fields()) {
    if (labelled.contains(f.field)) out.found.push_back(f.Title);
  }
  for (int f : labelled) {
    if (f != kSR && f != kBarcode) ++out.others;
  }
  for (int f : tally.near) {
    if (!labelled.contains(f) && f != kSR && f != kBarcode) ++out.others;
  }
  return out;
}

}  // namespace detail

UnreadResult Parser::unread(std::string_view text) const {
  const std::string cleaned = cleanText(text);
  detail::LabelTally tally;
  for (const auto& line : detail::SplitLines(cleaned)) tally.add(detail::ReadLabelLine(*this, line));
  return detail::UnreadOf(*this, cleaned, tally);
}

void to_json(base::Json& j, const Unit& u) {
  j = base::Json{{"model", u.Model}, {"version", u.Version}, {"letters", u.Letters}, {"serial", u.Serial}};
}

std::pair<Unit, bool> DecodeBarcode(std::string_view text) {
  const std::string s = base::ToUpper(detail::Trim(text));
  std::string litres, version, letters, serial;
  if (!RE2::FullMatch(s, detail::DecodablePattern(), &litres, &version, &letters, &serial)) return {Unit{}, false};
  const size_t nz = litres.find_first_not_of('0');
  return {Unit{(nz == std::string::npos ? std::string() : litres.substr(nz)) + "L", version, letters, serial}, true};
}

}  // namespace pel::cases
