// Linking one chat: replies, export quotes and albums, then the captions, and
// the one write that replaces what the linker derived for the chat before.
#include <cmath>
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

std::optional<quoteMatch> matchQuote(std::span<const msg> before, const msg& q) {
  const std::string filter = store::NormText(q.quotedFrom);
  const std::string quoted = store::NormText(q.quotedText);
  std::string_view kind;
  std::string_view rest = quoted;
  for (const auto& [label, k] : kMediaLabels) {
    if (const size_t n = labelLength(quoted, label); n > 0) {
      kind = k;
      rest = std::string_view(quoted).substr(n);
      if (rest.starts_with(":")) rest.remove_prefix(1);
      rest = base::TrimUnicodeSpace(rest);
      break;
    }
  }

  if (!rest.empty()) {
    const std::string_view text = trimQuote(rest);
    const size_t n = runeCount(text);
    const size_t probeLen = std::min(n, kProbeRunes);
    const std::string_view probe = text.substr(0, runePrefix(text, probeLen));
    const msg* best = nullptr;
    size_t bestL = 0;
    bool tie = false;
    for (auto it = before.rbegin(); it != before.rend() && n > 0; ++it) {
      if (!knownAs(*it, filter)) continue;
      const std::string& cmp = it->cmp;
      if (cmp.find(probe) == std::string::npos) continue;
      size_t lo = probeLen, hi = n;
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
  if (kind.empty()) return std::nullopt;
  for (auto it = before.rbegin(); it != before.rend(); ++it) {
    if (!knownAs(*it, filter)) continue;
    if (it->kind == kind || (kind == "image" && it->kind == "sticker") || (kind == "ptt" && it->kind == "audio")) {
      return quoteMatch{&*it, q.ts - it->ts <= kKindOnlyNearMS ? 0.9 : 0.6};
    }
  }
  return std::nullopt;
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
  for (size_t i = 0; i < ms.size(); ++i) {
    const msg& m = ms[i];
    if (!m.quotedID.empty() || (m.quotedText.empty() && m.quotedFrom.empty())) continue;
    if (auto q = matchQuote(std::span(ms).first(i), m)) {
      edges.push_back({q->m->id, m.id, "reply", std::string(store::kOriginExportQuote), q->conf});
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
