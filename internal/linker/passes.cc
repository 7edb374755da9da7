// Linking one chat: replies, export quotes and albums, then the captions, and
// the one write that replaces what the linker derived for the chat before.
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/linker/internal.h"
#include "internal/store/relations.h"
#include "internal/store/text.h"

namespace pel::linker {

namespace {

constexpr size_t kProbeRunes = 60;
constexpr int64_t kKindOnlyNearMS = 900'000;
constexpr int64_t kAlbumGapMS = 15'000;

// The words an export writes for a quoted message without text, and the kind
// each stands for; the first that fits counts.
constexpr std::pair<std::string_view, std::string_view> kMediaLabels[] = {
    {"image", "image"},    {"video", "video"}, {"[album]", "album"},   {"document", "document"},
    {"voice message", "ptt"}, {"audio", "audio"}, {"sticker", "sticker"},
};

// The byte length of the first n runes of s.
size_t runePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) base::DecodeRune(s, i);
  return i;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

// The quoted text without trailing full stops and ellipses, trimmed.
std::string_view trimQuote(std::string_view s) {
  for (;;) {
    if (s.ends_with(".")) {
      s.remove_suffix(1);
    } else if (s.ends_with("\u2026")) {
      s.remove_suffix(3);
    } else {
      break;
    }
  }
  return base::TrimUnicodeSpace(s);
}

// How long the media label at the front of a quote is, 0 when it has none.
// A text export writes the label bare ("image", "image: caption"), a Markdown
// export in brackets ("[image]", "[image] caption"); the table's own brackets
// don't count either way.
size_t labelLength(std::string_view quoted, std::string_view label) {
  if (label.starts_with('[') && label.ends_with(']')) label = label.substr(1, label.size() - 2);
  if (quoted == label || (quoted.starts_with(label) && quoted.substr(label.size()).starts_with(":"))) {
    return label.size();
  }
  if (quoted.starts_with('[') && quoted.substr(1).starts_with(label) && quoted.substr(1 + label.size()).starts_with(']')) {
    return label.size() + 2;
  }
  return 0;
}

bool knownAs(const msg& m, const std::string& filter) { return filter.empty() || m.names.contains(filter); }

}  // namespace

quoteProbe parseQuote(const msg& q) {
  quoteProbe p;
  p.filter = store::NormText(q.quotedFrom);
  const std::string quoted = store::NormText(q.quotedText);
  std::string_view rest = quoted;
  for (const auto& [label, k] : kMediaLabels) {
    if (const size_t n = labelLength(quoted, label); n > 0) {
      p.kind = k;
      rest = std::string_view(quoted).substr(n);
      if (rest.starts_with(":")) rest.remove_prefix(1);
      rest = base::TrimUnicodeSpace(rest);
      break;
    }
  }
  if (!rest.empty()) {
    p.text = std::string(trimQuote(rest));
    p.runes = runeCount(p.text);
    p.probeRunes = std::min(p.runes, kProbeRunes);
    p.probe = p.text.substr(0, runePrefix(p.text, p.probeRunes));
  }
  return p;
}

namespace {

bool kindFits(std::string_view kind, const msg& m) {
  return m.kind == kind || (kind == "image" && m.kind == "sticker") || (kind == "ptt" && m.kind == "audio");
}

}  // namespace

bool mayMatch(const quoteProbe& p, const msg& m) {
  if (!knownAs(m, p.filter)) return false;
  if (p.runes > 0 && m.cmp.find(p.probe) != std::string::npos) return true;
  return !p.kind.empty() && kindFits(p.kind, m);
}

std::optional<quoteMatch> matchQuote(std::span<const msg> before, const msg& q) {
  const quoteProbe p = parseQuote(q);
  const std::string_view text = p.text;
  const size_t n = p.runes;
  if (n > 0) {
    const msg* best = nullptr;
    size_t bestL = 0;
    bool tie = false;
    for (auto it = before.rbegin(); it != before.rend(); ++it) {
      if (!knownAs(*it, p.filter)) continue;
      const std::string& cmp = it->cmp;
      if (cmp.find(p.probe) == std::string::npos) continue;
      size_t lo = p.probeRunes, hi = n;
      while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (cmp.find(text.substr(0, runePrefix(text, mid))) != std::string::npos) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      if (best == nullptr || lo > bestL) {
        best = &*it;
        bestL = lo;
        tie = false;
      } else if (lo == bestL) {
        tie = true;
      }
    }
    if (best != nullptr) return quoteMatch{best, tie ? 0.9 : 1.0};
  }
  if (p.kind.empty()) return std::nullopt;
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (!knownAs(*it, p.filter)) continue;
    if (kindFits(p.kind, *it)) return quoteMatch{&*it, q.ts - it->ts <= kKindOnlyNearMS ? 0.9 : 0.6};
  }
  return std::nullopt;
}

bool isExportQuote(const msg& m) { return m.quotedID.empty() && (!m.quotedText.empty() || !m.quotedFrom.empty()); }

namespace {

// A 64-bit FNV-1a over everything matchQuote reads of a message, so that two
// runs can tell which messages are as they were.
uint64_t matchHash(const msg& m) {
  uint64_t h = 1469598103934665603ULL;
  auto add = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xffu) * 1099511628211ULL;  // ends the field
  };
  add(std::to_string(m.id));
  add(std::to_string(m.ts));
  add(m.kind);
  add(m.cmp);
  for (const auto& n : m.names) add(n);
  add(m.quotedID.empty() ? "" : "q");
  add(m.quotedFrom);
  add(m.quotedText);
  return h;
}

// What the last linking of a chat by this process saw and found: each
// message's id and hash in list order, and each export quote's match (the
// matched id, 0 for none, and the confidence).
struct quoteMemory {
  std::vector<std::pair<int64_t, uint64_t>> seen;
  std::unordered_map<int64_t, std::pair<int64_t, double>> found;
};

std::mutex memoryMu;  // guards memories
std::map<std::string, std::shared_ptr<const quoteMemory>, std::less<>> memories;

}  // namespace

void forgetLinked() {
  std::lock_guard lock(memoryMu);
  memories.clear();
}

std::vector<std::optional<quoteMatch>> matchQuotes(std::string_view chatID, std::span<const msg> ms) {
  std::shared_ptr<const quoteMemory> prev;
  {
    std::lock_guard lock(memoryMu);
    if (auto it = memories.find(chatID); it != memories.end()) prev = it->second;
  }
  auto next = std::make_shared<quoteMemory>();
  next->seen.reserve(ms.size());
  for (const msg& m : ms) next->seen.emplace_back(m.id, matchHash(m));

  // A quote's match depends only on itself and on the messages before it, in
  // their order. Unchanged messages keep their order (it follows send time
  // and id, both hashed), so a quote must be matched again only when it
  // changed, when a message before it went or changed (its old self may have
  // counted), or when a new or changed message before it may match it.
  std::unordered_map<int64_t, std::pair<size_t, uint64_t>> before;  // id → (previous position, hash)
  if (prev) {
    before.reserve(prev->seen.size());
    for (size_t i = 0; i < prev->seen.size(); ++i) before[prev->seen[i].first] = {i, prev->seen[i].second};
  }
  std::unordered_map<int64_t, size_t> pos;
  pos.reserve(ms.size());
  std::vector<size_t> fresh;  // positions of new and changed messages
  for (size_t i = 0; i < ms.size(); ++i) {
    pos[ms[i].id] = i;
    auto it = before.find(ms[i].id);
    if (it == before.end() || it->second.second != next->seen[i].second) fresh.push_back(i);
  }
  size_t firstGone = prev ? prev->seen.size() : 0;  // earliest previous position of a message gone or changed
  if (prev) {
    for (size_t i = 0; i < prev->seen.size(); ++i) {
      auto it = pos.find(prev->seen[i].first);
      if (it == pos.end() || next->seen[it->second].second != prev->seen[i].second) {
        firstGone = i;
        break;
      }
    }
  }

  std::vector<std::optional<quoteMatch>> out(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) {
    const msg& q = ms[i];
    if (!isExportQuote(q)) continue;
    bool again = prev == nullptr;
    std::unordered_map<int64_t, std::pair<int64_t, double>>::const_iterator was;
    if (!again) {
      auto b = before.find(q.id);
      was = prev->found.find(q.id);
      again = b == before.end() || b->second.second != next->seen[i].second || b->second.first > firstGone ||
              was == prev->found.end();
    }
    if (!again) {
      const quoteProbe p = parseQuote(q);
      for (size_t f : fresh) {
        if (f >= i) break;
        if (mayMatch(p, ms[f])) {
          again = true;
          break;
        }
      }
    }
    if (again) {
      out[i] = matchQuote(ms.first(i), q);
    } else if (was->second.first != 0) {
      out[i] = quoteMatch{&ms[pos.at(was->second.first)], was->second.second};
    }
    next->found[q.id] = out[i] ? std::pair{out[i]->m->id, out[i]->conf} : std::pair{int64_t{0}, 0.0};
  }
  std::lock_guard lock(memoryMu);
  memories[std::string(chatID)] = std::move(next);
  return out;
}

albums findAlbums(std::span<const msg> ms, std::vector<edge>& edges, Stats& stats) {
  albums a;
  for (size_t h = 0; h < ms.size(); ++h) {
    const msg& head = ms[h];
    if ((!head.isMedia() && head.kind != "album") || a.headOf.contains(h)) continue;
    size_t last = h;
    for (size_t j = h + 1; j < ms.size(); ++j) {
      const msg& m = ms[j];
      const bool captioned = !base::TrimUnicodeSpace(m.caption).empty();
      if (m.sender != head.sender || !m.isMedia() || m.ts - ms[last].ts > kAlbumGapMS ||
          (captioned && head.kind != "album" && j != h + 1)) {
        break;
      }
      last = j;
    }
    if (last == h) continue;
    stats.Albums++;
    for (size_t j = h + 1; j <= last; ++j) {
      edges.push_back({head.id, ms[j].id, "album_member", std::string(store::kOriginInferred), 1.0});
      stats.AlbumMembers++;
      a.headOf[j] = h;
    }
    a.lastMember[h] = last;
  }
  return a;
}


Status runChat(const base::Context& ctx, store::DB& db, std::string_view chatID, Stats& stats) {
  auto loaded = load(ctx, db, chatID);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<msg>& ms = *loaded;
  if (ms.empty()) return {};
  std::unordered_map<std::string_view, size_t> byStanza;
  for (size_t i = 0; i < ms.size(); ++i) byStanza[ms[i].stanza] = i;
  auto manual = manualDecisions(ctx, db, chatID);
  if (!manual) return std::unexpected(manual.error());

  Stats got;
  std::vector<edge> edges;
  for (const msg& m : ms) {
    if (m.quotedID.empty()) continue;
    auto it = byStanza.find(m.quotedID);
    if (it == byStanza.end()) continue;
    edges.push_back({ms[it->second].id, m.id, "reply", std::string(store::kOriginExplicit), 1.0});
    got.Replies++;
  }
  const std::vector<std::optional<quoteMatch>> quotes = matchQuotes(chatID, ms);
  for (size_t i = 0; i < ms.size(); ++i) {
    if (const auto& q = quotes[i]) {
      edges.push_back({q->m->id, ms[i].id, "reply", std::string(store::kOriginExportQuote), q->conf});
      got.ExportQuotes++;
    }
  }
  const albums a = findAlbums(ms, edges, got);
  const std::vector<decided> cands = captions(ms, a, *manual, edges, got);

  std::vector<int64_t> ids;
  ids.reserve(ms.size());
  for (const msg& m : ms) ids.push_back(m.id);
  auto w = db.Write(ctx, [&](store::Tx& tx) -> Status {
    if (auto s = execIn(tx, "DELETE FROM message_relation WHERE origin IN ('inferred','export_quote') AND child_id IN (%s)",
                        ids);
        !s) {
      return s;
    }
    if (auto s = execIn(tx, "DELETE FROM link_candidate WHERE decision NOT LIKE 'manual%%' AND candidate_id IN (%s)",
                        ids);
        !s) {
      return s;
    }
    for (const edge& e : edges) {
      if (auto s = store::AddRelation(tx, e.parent, e.child, e.rel, e.origin, kVersion, e.conf); !s) return s;
    }
    for (const decided& d : cands) {
      if (d.decision.starts_with("manual")) continue;
      if (auto s = tx.Conn().Exec(
              "INSERT INTO link_candidate(candidate_id, anchor_id, link_type, linker_ver, score, features, decision, "
              "decided_at) VALUES(?, ?, 'describes', ?, ?, ?, ?, ?) "
              "ON CONFLICT(candidate_id, link_type, anchor_id) DO NOTHING",
              d.c.media, d.c.anchor, kVersion, std::round(d.c.score * 100) / 100, base::DumpJSON(d.c.features),
              d.decision, tx.Now);
          !s) {
        return s;
      }
    }
    return {};
  });
  if (!w) return w;
  stats.Replies += got.Replies;
  stats.ExportQuotes += got.ExportQuotes;
  stats.Albums += got.Albums;
  stats.AlbumMembers += got.AlbumMembers;
  stats.Describes += got.Describes;
  stats.Review += got.Review;
  stats.Rejected += got.Rejected;
  return {};
}

}  // namespace pel::linker
