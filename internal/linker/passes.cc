// Linking one chat: replies, export quotes and albums, then the captions, and
// the one write that replaces what the linker derived for the chat before.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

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
    {"image", "image"},       {"video", "video"}, {"[album]", "album"},   {"document", "document"},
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
  if (quoted.starts_with('[') && quoted.substr(1).starts_with(label) &&
      quoted.substr(1 + label.size()).starts_with(']')) {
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
    auto it = memories.find(chatID);
    if (std::ranges::none_of(ms, isExportQuote)) {
      // Nothing to match; a quote that comes later is matched in full.
      if (it != memories.end()) memories.erase(it);
      return std::vector<std::optional<quoteMatch>>(ms.size());
    }
    if (it != memories.end()) prev = it->second;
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
      const bool captioned = !blank(m.caption);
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

namespace {

bool keptOrigin(std::string_view origin) { return origin == store::kOriginExplicit || origin == store::kOriginManual; }
// The relations a run replaces.
bool derivedOrigin(std::string_view origin) {
  return origin == store::kOriginInferred || origin == store::kOriginExportQuote;
}

// Whether a link_candidate decision is the user's (the rows a run keeps):
// "manual" in any case, then anything.
bool keptDecision(std::string_view d) {
  constexpr std::string_view kManual = "manual";
  if (d.size() < kManual.size()) return false;
  for (size_t i = 0; i < kManual.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(d[i])) != kManual[i]) return false;
  }
  return true;
}

// A relation's key (child, type, parent) and what a run may change in it.
using relKey = std::tuple<int64_t, std::string, int64_t>;
struct relRow {
  std::string origin;
  double conf = 0;
  std::optional<int64_t> ver;
  bool operator==(const relRow&) const = default;
};
// A candidate's key (candidate, type, anchor) and the rest of its row but the time.
using candKey = std::tuple<int64_t, std::string, int64_t>;
struct candRow {
  int64_t ver = 0;
  double score = 0;
  std::string features, decision;
  bool operator==(const candRow&) const = default;
};

// Calls row for every row of a query whose first column is one of ids
// (sorted); "%s" in the query stands for the condition on that column. Where
// a batch of ids lies close together, the rows between its first and last
// are read and those of other ids passed over, which costs less than finding
// each id; elsewhere the batch is listed.
Status eachOf(store::Tx& tx, std::string_view query, std::span<const int64_t> ids,
              const std::function<void(const sqlite::Stmt&)>& row) {
  constexpr int64_t kDense = 64;  // ids per id of the batch, at most, to read a range
  const std::unordered_set<int64_t> wanted(ids.begin(), ids.end());
  const size_t at = query.find("%s");
  const std::string head(query.substr(0, at)), tail(query.substr(at + 2));
  for (size_t from = 0; from < ids.size(); from += kBatch) {
    auto batch = ids.subspan(from, std::min(kBatch, ids.size() - from));
    if (batch.back() - batch.front() >= kDense * static_cast<int64_t>(batch.size())) {
      if (auto s = eachIn(tx, head + "IN (%s)" + tail, batch, row); !s) return s;
      continue;
    }
    auto st = tx.Conn().Prepare(head + "BETWEEN ?1 AND ?2" + tail);
    if (!st) return std::unexpected(st.error());
    st->BindAt(1, batch.front());
    st->BindAt(2, batch.back());
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      if (wanted.contains(st->Int(0))) row(*st);
    }
  }
  return {};
}

// Leaves the chat's relations and candidates as deleting every one a run
// derived for the loaded messages and adding the new ones would, but
// touches only the rows that differ: a row that comes out as it was keeps
// its time of writing.
Status writeChat(store::Tx& tx, std::span<const int64_t> ids, const std::vector<edge>& edges,
                 const std::vector<decided>& cands) {
  auto& c = tx.Conn();
  std::vector<int64_t> sorted(ids.begin(), ids.end());
  std::ranges::sort(sorted);
  std::map<relKey, relRow> rels;
  auto s = eachOf(
      tx,
      "SELECT child_id, rel_type, parent_id, origin, confidence, linker_ver FROM message_relation WHERE child_id %s",
      sorted, [&](const sqlite::Stmt& r) {
        rels.emplace(relKey{r.Int(0), r.Text(1), r.Int(2)}, relRow{r.Text(3), r.Double(4), r.OptInt(5)});
      });
  if (!s) return s;
  // What each derived row held before becomes after the run: the edges of
  // its key applied in order to no row, as adding them one by one does.
  std::map<relKey, relRow> derived;
  for (const edge& e : edges) {
    if (e.parent == 0 || e.child == 0 || e.parent == e.child) continue;
    relKey key{e.child, e.rel, e.parent};
    auto was = rels.find(key);
    if (was == rels.end() || !derivedOrigin(was->second.origin)) {
      // No row, or one a run doesn't remove: as the run adds it.
      if (s = store::AddRelation(tx, e.parent, e.child, e.rel, e.origin, kVersion, e.conf); !s) return s;
      continue;
    }
    auto [d, fresh] = derived.try_emplace(key, relRow{e.origin, e.conf, kVersion});
    if (!fresh && !keptOrigin(d->second.origin)) {
      if (keptOrigin(e.origin)) d->second.origin = e.origin;
      d->second.conf = e.conf;
    }
  }
  for (const auto& [key, was] : rels) {
    if (!derivedOrigin(was.origin)) continue;
    const auto& [child, rel, parent] = key;
    auto now = derived.find(key);
    Status done =
        now == derived.end()
            ? c.Exec("DELETE FROM message_relation WHERE child_id=? AND rel_type=? AND parent_id=?", child, rel, parent)
        : now->second != was ? c.Exec(
                                   "UPDATE message_relation SET origin=?, confidence=?, linker_ver=?, "
                                   "created_at=? WHERE child_id=? AND rel_type=? AND parent_id=?",
                                   now->second.origin, now->second.conf, kVersion, tx.Now, child, rel, parent)
                             : Status{};
    if (!done) return done;
  }

  std::map<candKey, candRow> held;
  s = eachOf(
      tx,
      "SELECT candidate_id, link_type, anchor_id, linker_ver, score, features, decision FROM link_candidate "
      "WHERE candidate_id %s",
      sorted, [&](const sqlite::Stmt& r) {
        held.emplace(candKey{r.Int(0), r.Text(1), r.Int(2)}, candRow{r.Int(3), r.Double(4), r.Text(5), r.Text(6)});
      });
  if (!s) return s;
  std::set<candKey> written;  // the first of a key counts, as inserting keeps an existing row
  for (const decided& d : cands) {
    if (d.decision.starts_with("manual")) continue;
    candKey key{d.c.media, "describes", d.c.anchor};
    auto was = held.find(key);
    if ((was != held.end() && keptDecision(was->second.decision)) || !written.insert(key).second) continue;
    candRow now{kVersion, std::round(d.c.score * 100) / 100, base::DumpJSON(d.c.features), d.decision};
    Status done =
        was == held.end()
            ? c.Exec(
                  "INSERT INTO link_candidate(candidate_id, anchor_id, link_type, linker_ver, score, features, "
                  "decision, decided_at) VALUES(?, ?, 'describes', ?, ?, ?, ?, ?)",
                  d.c.media, d.c.anchor, now.ver, now.score, now.features, now.decision, tx.Now)
        : was->second != now ? c.Exec(
                                   "UPDATE link_candidate SET linker_ver=?, score=?, features=?, decision=?, "
                                   "decided_at=? WHERE candidate_id=? AND link_type='describes' AND anchor_id=?",
                                   now.ver, now.score, now.features, now.decision, tx.Now, d.c.media, d.c.anchor)
                             : Status{};
    if (!done) return done;
  }
  for (const auto& [key, was] : held) {
    if (keptDecision(was.decision) || written.contains(key)) continue;
    const auto& [media, type, anchor] = key;
    if (s = c.Exec("DELETE FROM link_candidate WHERE candidate_id=? AND link_type=? AND anchor_id=?", media, type,
                   anchor);
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace

Result<chatLinks> linkChat(sqlite::Conn& c, std::string_view chatID) {
  chatLinks out;
  auto loaded = loadForLinking(c, chatID);
  if (!loaded) return std::unexpected(loaded.error());
  const std::vector<msg>& ms = *loaded;
  if (ms.empty()) return out;
  std::unordered_map<std::string_view, size_t> byStanza;
  byStanza.reserve(ms.size());
  for (size_t i = 0; i < ms.size(); ++i) byStanza[ms[i].stanza] = i;
  auto manual = manualDecisions(c, chatID);
  if (!manual) return std::unexpected(manual.error());

  Stats& got = out.got;
  std::vector<edge>& edges = out.edges;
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
  out.cands = captions(ms, a, *manual, edges, got);
  out.ids.reserve(ms.size());
  for (const msg& m : ms) out.ids.push_back(m.id);
  return out;
}

Status writeLinks(const base::Context& ctx, store::DB& db, const chatLinks& l, Stats& stats) {
  if (l.ids.empty()) return {};
  auto w = db.Write(ctx, [&](store::Tx& tx) { return writeChat(tx, l.ids, l.edges, l.cands); });
  if (!w) return w;
  stats.Replies += l.got.Replies;
  stats.ExportQuotes += l.got.ExportQuotes;
  stats.Albums += l.got.Albums;
  stats.AlbumMembers += l.got.AlbumMembers;
  stats.Describes += l.got.Describes;
  stats.Review += l.got.Review;
  stats.Rejected += l.got.Rejected;
  return {};
}

Status runChat(const base::Context& ctx, store::DB& db, std::string_view chatID, Stats& stats) {
  Result<chatLinks> l;
  {
    auto c = db.Read(ctx);
    if (!c) return std::unexpected(c.error());
    l = linkChat(**c, chatID);
  }
  if (!l) return std::unexpected(l.error());
  return writeLinks(ctx, db, *l, stats);
}

}  // namespace pel::linker
