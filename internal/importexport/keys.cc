#include "internal/importexport/keys.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>
#include <unordered_map>

#include "internal/importexport/classify.h"
#include "internal/importexport/lines.h"
#include "internal/store/text.h"

namespace pel::importexport {
namespace {

namespace chr = std::chrono;

// The entry's minute in UTC, so that a key does not depend on the zone the
// export was read in.
std::string minuteUTC(chr::sys_seconds t) {
  const auto day = chr::floor<chr::days>(t);
  const chr::year_month_day ymd{day};
  const chr::hh_mm_ss hms{chr::floor<chr::minutes>(t - day)};
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count());
}

std::string_view keyClass(const Entry& e) {
  if (e.LegacyKey) return "text";
  const std::string_view k = e.Kind;
  if (k == "gif" || k == "ptt" || k == "media" || k == "video" || k == "audio" || k == "image" || k == "sticker" ||
      k == "document") {
    return "media";
  }
  if (k == "deleted" || k == "revoked") return "deleted";
  if (k.empty() || k == "unknown") return "unknown";
  return k;
}

std::string contentKey(const Entry& e) {
  return minuteUTC(e.Time) + "|" + store::NormText(e.Sender) + "|" + store::NormText(e.Body);
}

// Which Markdown entry lends its quote to which .txt entry: pairs of
// places, in the order they are given.
std::vector<std::pair<size_t, size_t>> quoteSources(const Entries& txt, const Entries& md) {
  std::vector<std::pair<size_t, size_t>> out;
  const std::vector<std::string> txtKeys = syntheticKeys(txt);
  const std::vector<std::string> mdKeys = syntheticKeys(md);
  std::unordered_map<std::string_view, size_t> byKey;
  for (size_t i = 0; i < md.size(); ++i) {
    if (mdKeys[i].empty()) continue;
    const Entry m = md[i];
    if (!m.QuoteText.empty() || !m.QuoteFrom.empty()) byKey[mdKeys[i]] = i;
  }
  if (byKey.empty()) return out;
  std::vector<bool> used(md.size(), false);
  // Whether each .txt entry holds a quote text once the first pass is done.
  std::vector<bool> quoted(txt.size(), false);
  for (size_t j = 0; j < txt.size(); ++j) quoted[j] = !txt[j].QuoteText.empty();
  for (size_t j = 0; j < txt.size(); ++j) {
    if (txtKeys[j].empty()) continue;
    auto it = byKey.find(txtKeys[j]);
    if (it == byKey.end()) continue;
    out.emplace_back(j, it->second);
    used[it->second] = true;
    quoted[j] = !md[it->second].QuoteText.empty();
  }
  std::unordered_map<std::string, size_t> byContent;
  for (size_t i = 0; i < md.size(); ++i) {
    const bool filed = byKey.contains(mdKeys[i]) && byKey.at(mdKeys[i]) == i;
    if (filed && !used[i] && !isBlank(md[i].Body)) byContent[contentKey(md[i])] = i;
  }
  if (byContent.empty()) return out;
  for (size_t j = 0; j < txt.size(); ++j) {
    const Entry e = txt[j];
    if (e.System || quoted[j]) continue;
    auto it = byContent.find(contentKey(e));
    if (it == byContent.end()) continue;
    out.emplace_back(j, it->second);
    byContent.erase(it);
  }
  return out;
}

}  // namespace

std::vector<std::string> syntheticKeys(const Entries& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  std::unordered_map<std::string, int> seen;
  for (const Entry& e : entries) {
    if (e.System) {
      keys.emplace_back();
      continue;
    }
    std::string key = minuteUTC(e.Time);
    key += '|';
    key += store::NormText(e.Sender);
    key += '|';
    key += keyClass(e);
    const int n = ++seen[key];
    key += '|';
    key += std::to_string(n);
    keys.push_back(std::move(key));
  }
  return keys;
}

Status attachQuotes(Entries& txt, const Entries& md) {
  for (const auto& [j, i] : quoteSources(txt, md)) {
    const Entry m = md[i];
    if (auto s = txt.setQuote(j, m.QuoteFrom, m.QuoteText); !s) return s;
  }
  return {};
}

void attachQuotes(std::vector<Entry>& txt, const Entries& md) {
  for (const auto& [j, i] : quoteSources(txt, md)) {
    const Entry m = md[i];
    txt[j].QuoteFrom = m.QuoteFrom;
    txt[j].QuoteText = m.QuoteText;
  }
}

std::vector<store::Mention> mentions(std::string_view text) {
  static const RE2 honorificTail(R"re((?i)[\s,.:;]+(bhai|bai|vai|vi|bhaiya|sir|apu|da|dada)\b.*$)re");
  std::vector<store::Mention> out;
  size_t lineStart = 0;
  while (lineStart <= text.size()) {
    size_t lineEnd = text.find('\n', lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = text.size();
    const std::string_view line = text.substr(lineStart, lineEnd - lineStart);
    for (size_t at = line.find('@'); at != std::string_view::npos;) {
      const size_t next = line.find('@', at + 1);
      const std::string_view piece =
          line.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
      std::string name = cleanName(piece);
      RE2::Replace(&name, honorificTail, "");
      const std::string_view n = trimRightAny(trimSpace(name), ".,:;");
      const size_t runes = runeCount(n);
      if (runes >= 2 && runes <= 48) out.push_back(store::Mention{.IdentityID = {}, .Text = std::string(n)});
      at = next;
    }
    lineStart = lineEnd + 1;
  }
  return out;
}

}  // namespace pel::importexport
