// The rules of the posts view: labelled lines, label keys, the columns the
// labels make, and the paging cursor.

#include "internal/web/posts/rules.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <climits>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/web/fields.h"
#include "internal/web/tables.h"

namespace pel::web {

namespace {

// A label is a letter and at most 38 more characters.
constexpr size_t kMaxLabelRunes = 39;

}  // namespace

std::optional<labelled> labelledLineOf(std::string_view line) {
  std::string label, value;
  if (!RE2::FullMatch(line, patterns().labelledLine, &label, &value)) return std::nullopt;
  const std::u32string runes = base::Runes(label);
  if (runes.size() < 2 || runes.size() > kMaxLabelRunes) return std::nullopt;
  if (base::ToLower(label).find("http") != std::string::npos) return std::nullopt;
  std::string cleaned(base::TrimUnicodeSpace(base::TrimLeadingBullets(value, " ")));
  return labelled{std::move(label), cleaned.empty() ? std::move(value) : std::move(cleaned)};
}

fieldsRead fieldsOf(std::string_view text) {
  fieldsRead out;
  std::string rest;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (auto l = labelledLineOf(line)) {
      if (out.fields.emplace(l->label, l->value).second) out.labels.push_back(l->label);
    } else {
      if (start != 0 || !rest.empty()) rest += '\n';
      rest += line;
    }
    start = end + 1;
  }
  out.rest = std::string(base::TrimUnicodeSpace(rest));
  return out;
}

std::string labelKey(std::string_view label) {
  std::u32string r = base::Runes(base::ToLower(base::TrimUnicodeSpace(label)));
  auto trimmed = [](char32_t c) { return c == U' ' || c == U'.' || c == U':' || c == U'-' || c == U'#'; };
  size_t a = 0, b = r.size();
  while (a < b && trimmed(r[a])) ++a;
  while (b > a && trimmed(r[b - 1])) --b;
  std::u32string out;
  bool space = false;
  for (size_t i = a; i < b; ++i) {
    if (base::IsSpace(r[i])) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += U' ';
    space = false;
    out += r[i];
  }
  return base::FromRunes(out);
}

namespace {
constexpr size_t kMaxColumns = 12;
}  // namespace

void overview::endReport() {
  std::ranges::sort(seen_);
  const auto [first, last] = std::ranges::unique(seen_);
  seen_.erase(first, last);
  for (const auto& k : seen_) ++keys_[k].reports;
  seen_.clear();
  ++total_;
}

void overview::add(std::string_view senderKey, int64_t ts, std::string_view text) {
  addLabels(senderKey, ts, fieldsOf(text).labels);
}

void overview::addLabels(std::string_view senderKey, int64_t ts, const std::vector<std::string>& labels) {
  if (!any_ || senderKey != lastKey_ || ts - lastTS_ > kReportGapMS) {
    if (any_) endReport();
    any_ = true;
    lastKey_ = std::string(senderKey);
  }
  lastTS_ = ts;
  for (size_t p = 0; p < labels.size(); ++p) {
    auto k = keyOf_.find(labels[p]);
    if (k == keyOf_.end()) k = keyOf_.emplace(labels[p], labelKey(labels[p])).first;
    std::string key = k->second;
    auto& u = keys_[key];
    u.posSum += static_cast<int64_t>(p);
    ++u.uses;
    ++u.forms[labels[p]];
    seen_.push_back(std::move(key));
  }
}

int64_t overview::total() {
  if (any_) endReport();
  any_ = false;
  return total_;
}

std::vector<postColumn> overview::columns() { return columnsOf(keys_, total()); }

std::vector<postColumn> overview::columnsOf(const std::unordered_map<std::string, use>& keys, int64_t all) {
  std::vector<postColumn> out;
  // In byte order of the keys, so that equal counts stay in it below.
  std::vector<const std::pair<const std::string, use>*> byKey;
  for (const auto& e : keys) byKey.push_back(&e);
  std::ranges::sort(byKey, [](const auto* a, const auto* b) { return a->first < b->first; });
  for (const auto* e : byKey) {
    const auto& [key, u] = *e;
    if (u.reports < 3 || u.reports * 10 < all) continue;
    postColumn c{
        .Key = key, .Pos = static_cast<double>(u.posSum) / static_cast<double>(u.uses), .Label = "", .N = u.reports};
    int64_t best = 0;
    for (const auto& [form, n] : u.forms) {  // byte order: the first of equal uses stays
      if (n > best) {
        best = n;
        c.Label = form;
      }
    }
    out.push_back(std::move(c));
  }
  std::ranges::stable_sort(out, [](const postColumn& a, const postColumn& b) { return a.N > b.N; });
  if (out.size() > kMaxColumns) out.resize(kMaxColumns);
  std::ranges::stable_sort(out, std::less{}, &postColumn::Pos);
  return out;
}

std::string postCursor::text() const {
  if (!rest) return fmt::format("{}_{}", ts, id);
  return fmt::format("{}_{}_{}_{}_{}_{}_{}", ts, id, endTS, endID, fromMe, base::Hex(chat), base::Hex(sender));
}

std::optional<postCursor> parsePostCursor(std::string_view text) {
  if (auto n = parseInt(text)) {
    if (*n <= 0) return std::nullopt;
    return postCursor{.ts = *n, .id = INT64_MIN};
  }
  std::vector<std::string_view> parts;
  for (size_t at = 0;;) {
    size_t us = text.find('_', at);
    parts.push_back(text.substr(at, us == std::string_view::npos ? std::string_view::npos : us - at));
    if (us == std::string_view::npos) break;
    at = us + 1;
  }
  if (parts.size() != 2 && parts.size() != 7) return std::nullopt;
  postCursor c;
  auto ts = parseInt(parts[0]), id = parseInt(parts[1]);
  if (!ts || !id) return std::nullopt;
  c.ts = *ts;
  c.id = *id;
  if (parts.size() == 2) return c;
  auto endTS = parseInt(parts[2]), endID = parseInt(parts[3]), fromMe = parseInt(parts[4]);
  auto chat = base::Unhex(parts[5]), sender = base::Unhex(parts[6]);
  if (!endTS || !endID || !fromMe || (*fromMe != 0 && *fromMe != 1) || !chat || !sender) return std::nullopt;
  c.rest = true;
  c.endTS = *endTS;
  c.endID = *endID;
  c.fromMe = static_cast<int>(*fromMe);
  c.chat = std::move(*chat);
  c.sender = std::move(*sender);
  return c;
}

bool pastCursor(const postCursor& cur, int64_t ts, int64_t id, const std::string& chat, int fromMe,
                const std::string& sender) {
  if (ts < cur.ts || (ts == cur.ts && id < cur.id)) return true;
  return cur.rest && chat == cur.chat && fromMe == cur.fromMe && sender == cur.sender &&
         (ts < cur.endTS || (ts == cur.endTS && id <= cur.endID));
}

}  // namespace pel::web
