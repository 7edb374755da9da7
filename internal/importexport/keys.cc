#include "internal/importexport/keys.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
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
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count());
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
  const Keys txtKeys = keyTable(txt);
  const Keys mdKeys = keyTable(md);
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

Keys::Keys(std::span<const std::string> keys) {
  size_t bytes = 0;
  for (const std::string& k : keys) bytes += k.size();
  reserve(keys.size(), bytes);
  for (const std::string& k : keys) push_back(k);
}

Keys keyTable(const Entries& entries) {
  // Each message's minute, sender and class, the two texts as numbers in
  // tables of their own; then its number among those alike, counted in file
  // order by a stable sort of the messages by all three.
  struct alike {
    int64_t minute = 0;
    uint32_t sender = 0, cls = 0;
    auto operator<=>(const alike&) const = default;
  };
  std::vector<alike> of(entries.size());
  std::vector<std::string> senders, classes;
  std::unordered_map<std::string, uint32_t> senderIDs, classIDs;
  auto id = [](std::unordered_map<std::string, uint32_t>& ids, std::vector<std::string>& texts, std::string t) {
    auto [it, added] = ids.try_emplace(t, static_cast<uint32_t>(texts.size()));
    if (added) texts.push_back(std::move(t));
    return it->second;
  };
  std::vector<uint32_t> messages;
  messages.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const Entry e = entries[i];
    if (e.System) continue;
    of[i] = {chr::floor<chr::minutes>(e.Time).time_since_epoch().count(),
             id(senderIDs, senders, store::NormText(e.Sender)), id(classIDs, classes, std::string(keyClass(e)))};
    messages.push_back(static_cast<uint32_t>(i));
  }
  std::stable_sort(messages.begin(), messages.end(), [&](uint32_t a, uint32_t b) { return of[a] < of[b]; });
  std::vector<uint32_t> number(entries.size(), 0);
  for (size_t k = 0; k < messages.size(); ++k) {
    const bool same = k > 0 && of[messages[k - 1]] == of[messages[k]];
    number[messages[k]] = same ? number[messages[k - 1]] + 1 : 1;
  }
  std::vector<uint32_t>().swap(messages);

  Keys keys;
  keys.reserve(entries.size(), entries.size() * 32);
  std::string key;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (number[i] == 0) {  // a notice
      keys.push_back({});
      continue;
    }
    key = minuteUTC(entries[i].Time);
    key += '|';
    key += senders[of[i].sender];
    key += '|';
    key += classes[of[i].cls];
    key += '|';
    key += std::to_string(number[i]);
    keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> syntheticKeys(const Entries& entries) {
  const Keys table = keyTable(entries);
  std::vector<std::string> keys;
  keys.reserve(table.size());
  for (size_t i = 0; i < table.size(); ++i) keys.emplace_back(table[i]);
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
