#include "internal/store/reconcile.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "internal/store/merge_rows.h"
#include "internal/store/message.h"
#include "internal/store/text.h"

namespace pel::store {

namespace {

// Live texts are the user's own messages (up to 64 KiB); a longer pattern
// would cost more to compile than the comparison is worth.
constexpr size_t kMaxMentionPattern = 16 * 1024;

struct Pass {
  int level;
  bool confirmedOnly;
};
constexpr std::array<Pass, 10> kPasses{{{5, true},
                                        {5, false},
                                        {4, true},
                                        {4, false},
                                        {3, true},
                                        {3, false},
                                        {2, true},
                                        {2, false},
                                        {1, true},
                                        {1, false}}};

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const RE2& numberMention() {
  static const RE2 re(R"(@\d{5,})");
  return re;
}

// The literal pieces of a live text between its number mentions, or nothing
// when it has none or is too long to become a pattern.
struct MentionPattern {
  std::unique_ptr<RE2> re;
  std::string first;  // the text before the first mention: a must begin with it
  std::string last;   // the text after the last one: a must end with it
};

std::unique_ptr<MentionPattern> mentionPattern(std::string_view b) {
  const RE2& cut = numberMention();
  std::vector<std::string_view> pieces;
  size_t from = 0;
  re2::StringPiece m;
  while (from <= b.size() && cut.Match(b, from, b.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t at = static_cast<size_t>(m.data() - b.data());
    pieces.push_back(b.substr(from, at - from));
    from = at + m.size();
  }
  if (pieces.empty()) return nullptr;
  pieces.push_back(b.substr(from));

  std::string pattern = "(?s)^";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) pattern += "@.+?";
    pattern += RE2::QuoteMeta(re2::StringPiece(pieces[i].data(), pieces[i].size()));
    if (pattern.size() > kMaxMentionPattern) return nullptr;
  }
  pattern += "$";

  RE2::Options opt;
  opt.set_log_errors(false);
  auto p = std::make_unique<MentionPattern>();
  p->re = std::make_unique<RE2>(pattern, opt);
  if (!p->re->ok()) return nullptr;
  p->first = pieces.front();
  p->last = pieces.back();
  return p;
}

bool matchesMention(std::string_view a, const MentionPattern* p) {
  if (p == nullptr || a.empty() || a.find('@') == std::string_view::npos) return false;
  // Cheap necessary conditions before the pattern runs.
  if (a.size() < p->first.size() + p->last.size()) return false;
  if (!a.starts_with(p->first) || !a.ends_with(p->last)) return false;
  return RE2::PartialMatch(re2::StringPiece(a.data(), a.size()), *p->re);
}

// Patterns of the live texts of one bucket, each compiled once.
class MentionCache {
 public:
  bool equal(std::string_view a, const std::string& b) {
    if (a.empty() || a.find('@') == std::string_view::npos) return false;
    auto it = cache_.find(b);
    if (it == cache_.end()) it = cache_.emplace(b, mentionPattern(b)).first;
    return matchesMention(a, it->second.get());
  }

 private:
  std::unordered_map<std::string, std::unique_ptr<MentionPattern>> cache_;
};

bool timeGate(const PairRow& x, const PairRow& r) {
  if (x.prec == "s") return x.ts == r.ts - r.ts % 1000;
  if (x.prec == "min") return x.ts == r.ts - r.ts % kBucketMS;
  const int64_t d = r.ts - x.ts;
  return d >= -999 && d <= 999;
}

// The check that only the strict level makes: both senders known and
// different, and both proven people by the same kind of address.
bool differentPeople(const PairRow& x, const PairRow& r, bool fromMe) {
  if (fromMe || x.sender.empty() || r.sender.empty() || x.sender == r.sender || !x.resolved) return false;
  return (x.kinds.pn && r.kinds.pn) || (x.kinds.lid && r.kinds.lid);
}

// The loose level (the different-people check skipped).
template <typename MentionEq>
int looseLevel(const PairRow& x, const PairRow& r, MentionEq&& mentionEq) {
  if (!timeGate(x, r)) return 0;
  if (!kindsCompatible(x, r)) return 0;

  const std::string& h = r.wa.empty() ? r.sha : r.wa;
  if (!x.sha.empty() && !h.empty()) return (x.sha == h || x.sha == r.sha) ? 5 : 0;

  if (x.deleted) return 2;
  if (r.deleted) return 1;

  int level = 0;
  auto consider = [&](const std::string& t) -> bool {
    if (x.text.empty() && t.empty()) {
      level = std::max(level, KindFamily(x.kind) == KindFamily(r.kind) ? 2 : 1);
      return false;
    }
    if (x.text == t || mentionEq(x.text, t)) {
      level = 4;
      return true;
    }
    if (!x.text.empty() && !t.empty()) {
      const bool xLonger = x.text.size() >= t.size();
      const std::string& longer = xLonger ? x.text : t;
      const std::string& shorter = xLonger ? t : x.text;
      if (longer.starts_with(shorter) && codePoints(shorter) >= 20) level = std::max(level, 3);
    }
    return false;
  };
  if (consider(r.text)) return 4;
  for (const auto& alt : r.alts) {
    if (consider(alt)) return 4;
  }
  return level;
}

bool sameSender(const PairRow& x, const PairRow& r, bool fromMe) { return fromMe || x.sender == r.sender; }

}  // namespace

bool kindsCompatible(const PairRow& x, const PairRow& r) {
  const std::string xf = KindFamily(x.kind);
  const std::string rf = KindFamily(r.kind);
  if (x.deleted || xf == "deleted") return r.deleted;
  if (rf == "deleted" || rf == xf) return true;
  if (xf == "media") return rf == "audio" || rf == "image" || rf == "video" || rf == "document";
  return rf == "unknown";
}

bool mentionEqual(std::string_view a, std::string_view b) {
  if (a.empty() || a.find('@') == std::string_view::npos) return false;
  auto p = mentionPattern(b);
  return matchesMention(a, p.get());
}

int pairLevel(const PairRow& x, const PairRow& r, bool fromMe, bool loose) {
  if (!loose && differentPeople(x, r, fromMe)) return 0;
  return looseLevel(x, r, [](std::string_view a, std::string_view b) { return mentionEqual(a, b); });
}

std::vector<Component> components(const std::vector<Edge>& edges, size_t n) {
  size_t nodes = n;
  for (const auto& e : edges) nodes = std::max(nodes, n + e.r + 1);
  std::vector<size_t> parent(nodes);
  for (size_t i = 0; i < nodes; ++i) parent[i] = i;
  auto find = [&](size_t v) {
    size_t root = v;
    while (parent[root] != root) root = parent[root];
    while (parent[v] != root) {
      const size_t next = parent[v];
      parent[v] = root;
      v = next;
    }
    return root;
  };
  for (const auto& e : edges) {
    const size_t a = find(e.x), b = find(n + e.r);
    if (a != b) parent[a] = b;
  }

  std::vector<Component> out;
  std::vector<ptrdiff_t> groupOf(nodes, -1);  // by root
  std::vector<char> seen(nodes, 0);
  auto visit = [&](size_t node) {
    if (seen[node]) return;
    seen[node] = 1;
    const size_t root = find(node);
    if (groupOf[root] < 0) {
      groupOf[root] = static_cast<ptrdiff_t>(out.size());
      out.emplace_back();
    }
    auto& g = out[static_cast<size_t>(groupOf[root])];
    if (node < n) {
      g.xs.push_back(node);
    } else {
      g.rs.push_back(node - n);
    }
  };
  for (const auto& e : edges) {
    visit(e.x);
    visit(n + e.r);
  }
  for (auto& g : out) {
    std::sort(g.xs.begin(), g.xs.end());
    std::sort(g.rs.begin(), g.rs.end());
  }
  return out;
}

std::vector<Pair> pairBucket(const std::vector<PairRow>& xsIn, const std::vector<PairRow>& rsIn, bool fromMe) {
  // Work in time order whatever order the rows came in, so that the outcome
  // depends on the rows alone.
  auto ordered = [](const std::vector<PairRow>& in) {
    std::vector<const PairRow*> v;
    v.reserve(in.size());
    for (const auto& row : in) v.push_back(&row);
    std::stable_sort(v.begin(), v.end(),
                     [](const PairRow* a, const PairRow* b) { return a->ts != b->ts ? a->ts < b->ts : a->id < b->id; });
    return v;
  };
  const std::vector<const PairRow*> X = ordered(xsIn), R = ordered(rsIn);
  const size_t nx = X.size(), nr = R.size();
  std::vector<Pair> out;
  if (nx == 0 || nr == 0) return out;

  // The loose level differs from the strict one only by the different-people
  // check, so each pair is scored once.
  std::vector<Edge> strict, loose;
  MentionCache mentions;
  auto mentionEq = [&](std::string_view a, const std::string& b) { return mentions.equal(a, b); };
  for (size_t i = 0; i < nx; ++i) {
    for (size_t j = 0; j < nr; ++j) {
      const int level = looseLevel(*X[i], *R[j], mentionEq);
      if (level <= 0) continue;
      loose.push_back({i, j, level});
      if (!differentPeople(*X[i], *R[j], fromMe)) strict.push_back({i, j, level});
    }
  }

  std::vector<char> freeX(nx, 1), freeR(nr, 1);
  auto bothFree = [&](const Edge& e) { return freeX[e.x] && freeR[e.r]; };
  for (;;) {
    bool accepted = false;
    for (const Pass& pass : kPasses) {
      std::vector<Edge> cand;
      for (const auto& e : strict) {
        if (e.level == pass.level && bothFree(e) && (!pass.confirmedOnly || sameSender(*X[e.x], *R[e.r], fromMe))) {
          cand.push_back(e);
        }
      }
      if (cand.empty()) continue;
      std::unordered_set<uint64_t> isCand;
      for (const auto& e : cand) isCand.insert(static_cast<uint64_t>(e.x) * nr + e.r);

      std::vector<Edge> near;
      for (const auto& e : loose) {
        if (bothFree(e)) near.push_back(e);
      }
      const std::vector<Component> hoods = components(near, nx);
      std::vector<ptrdiff_t> hoodOf(nx, -1);
      for (size_t g = 0; g < hoods.size(); ++g) {
        for (size_t i : hoods[g].xs) hoodOf[i] = static_cast<ptrdiff_t>(g);
      }

      for (const Component& k : components(cand, nx)) {
        if (k.xs.size() != k.rs.size()) continue;
        if (pass.level == 3 && k.xs.size() != 1) continue;
        bool whole = true, mixed = false, contradicted = false;
        for (size_t t = 0; t < k.xs.size() && whole; ++t) {
          const PairRow& x = *X[k.xs[t]];
          const PairRow& r = *R[k.rs[t]];
          if (!isCand.contains(static_cast<uint64_t>(k.xs[t]) * nr + k.rs[t])) whole = false;
          if (sameSender(x, r, fromMe)) continue;
          mixed = true;
          if (!x.resolved && !r.names.empty() &&
              std::find(r.names.begin(), r.names.end(), NormText(x.senderAddr)) == r.names.end()) {
            contradicted = true;
          }
        }
        if (!whole) continue;

        // Every candidate edge is also a loose edge of free rows, so the first
        // export row always has a neighbourhood.
        if (hoodOf[k.xs[0]] < 0) continue;
        const Component& hood = hoods[static_cast<size_t>(hoodOf[k.xs[0]])];
        if (mixed) {
          if (hood.xs.size() != hood.rs.size()) continue;
          const PairRow& x0 = *X[hood.xs[0]];
          const PairRow& r0 = *R[hood.rs[0]];
          bool oneFacingOne = true;
          for (size_t i : hood.xs) {
            oneFacingOne = oneFacingOne && X[i]->sender == x0.sender && X[i]->senderAddr == x0.senderAddr;
          }
          for (size_t j : hood.rs) oneFacingOne = oneFacingOne && R[j]->sender == r0.sender;
          if (!oneFacingOne) continue;
        }

        const bool lone = k.xs.size() == 1 && hood.xs.size() == 1 && hood.rs.size() == 1 && !contradicted;
        for (size_t t = 0; t < k.xs.size(); ++t) {
          const PairRow& x = *X[k.xs[t]];
          const bool strong = lone && (pass.level == 5 || (pass.level == 4 && codePoints(x.text) >= 8));
          out.push_back({x.id, R[k.rs[t]]->id, strong});
          freeX[k.xs[t]] = 0;
          freeR[k.rs[t]] = 0;
        }
        accepted = true;
      }
    }
    if (!accepted) break;
    // Rows taken are gone for good; later sweeps need not look at their edges.
    std::erase_if(strict, [&](const Edge& e) { return !bothFree(e); });
    std::erase_if(loose, [&](const Edge& e) { return !bothFree(e); });
  }
  return out;
}

// ---- reading and merging buckets ----

namespace {

constexpr std::string_view kBucketRows =
    "SELECT m.message_id, m.stanza_id, m.kind, COALESCE(m.body,''), COALESCE(m.caption,''), m.edit_count,"
    " m.ts_sent, m.ts_precision, COALESCE(NULLIF(i.merged_into,''), m.sender_identity_id, ''),"
    " COALESCE(m.sender_addr,''), m.deleted_marker, m.revoked_at IS NOT NULL, COALESCE(m.export_chat,''),"
    " mm.sha256, mm.wa_file_sha256"
    " FROM message m"
    " LEFT JOIN message_media mm ON mm.message_id = m.message_id"
    " LEFT JOIN identity i ON i.identity_id = m.sender_identity_id"
    " WHERE m.chat_id=? AND m.from_me=? AND m.ts_sent>=? AND m.ts_sent<?"
    " AND m.merged_into IS NULL AND m.is_stub=0"
    " ORDER BY m.ts_sent, m.message_id";

bool isExportStanza(std::string_view stanza) { return stanza.starts_with("x-"); }

std::string rowText(std::string_view body, std::string_view caption) {
  std::string s(body);
  s += ' ';
  s += caption;
  return NormText(s);
}

}  // namespace

Result<Bucket> loadBucket(Tx& tx, std::string_view chatID, bool fromMe, int64_t start) {
  auto& c = tx.Conn();
  Bucket b;
  std::vector<size_t> editedLive;  // indexes into b.lives
  auto s = c.Each(
      kBucketRows,
      [&](const sqlite::Stmt& st) {
        PairRow row;
        row.id = st.Int(0);
        const std::string stanza = st.Text(1);
        row.kind = st.Text(2);
        row.text = rowText(st.TextView(3), st.TextView(4));
        const int64_t edits = st.Int(5);
        row.ts = st.Int(6);
        row.prec = st.Text(7);
        row.sender = st.Text(8);
        row.senderAddr = st.Text(9);
        row.deleted = st.Int(10) != 0 || st.Int(11) != 0 || KindFamily(row.kind) == "deleted";
        row.exportChat = st.Text(12);
        row.sha = std::string(st.BlobView(13));
        row.wa = std::string(st.BlobView(14));
        if (isExportStanza(stanza)) {
          b.exports.push_back(std::move(row));
        } else {
          if (edits >= 1) editedLive.push_back(b.lives.size());
          b.lives.push_back(std::move(row));
        }
      },
      chatID, fromMe, start, start + kBucketMS);
  if (!s) return std::unexpected(s.error());
  if (b.exports.empty() || b.lives.empty()) return b;

  for (size_t idx : editedLive) {
    PairRow& row = b.lives[idx];
    auto v = c.Each(
        "SELECT COALESCE(body,''), COALESCE(caption,'') FROM message_version WHERE message_id=? ORDER BY version_no",
        [&](const sqlite::Stmt& st) { row.alts.push_back(rowText(st.TextView(0), st.TextView(1))); }, row.id);
    if (!v) return std::unexpected(v.error());
  }

  // Names and address kinds once per sender; a failed names read is not kept,
  // so the sender's next row asks again.
  std::map<std::string, std::vector<std::string>, std::less<>> names;
  std::map<std::string, AddrKinds, std::less<>> kinds;
  auto fill = [&](PairRow& row) {
    if (row.sender.empty()) return;
    if (auto it = names.find(row.sender); it != names.end()) {
      row.names = it->second;
    } else {
      std::vector<std::string> found;
      auto q = c.Each(
          "SELECT address FROM identity_address WHERE addr_type='export_name' AND valid_to IS NULL"
          " AND (identity_id=?1 OR identity_id IN (SELECT identity_id FROM identity WHERE merged_into=?1))",
          [&](const sqlite::Stmt& st) { found.push_back(NormText(st.TextView(0))); }, row.sender);
      if (q) {
        names.emplace(row.sender, found);
        row.names = std::move(found);
      }
    }
    auto k = kinds.find(row.sender);
    if (k == kinds.end()) k = kinds.emplace(row.sender, addrKindsOf(tx, row.sender)).first;
    row.kinds = k->second;
    row.resolved = row.kinds.pn || row.kinds.lid;
  };
  for (auto& row : b.exports) fill(row);
  for (auto& row : b.lives) fill(row);
  return b;
}

Result<int64_t> reconcileBucket(Tx& tx, std::string_view chatID, bool fromMe, int64_t t) {
  const int64_t start = bucketStart(t);
  auto& c = tx.Conn();
  // A minute without both an export row and a live one has nothing to pair:
  // it isn't loaded, which for a flood of one line in one minute would be
  // every row of the export.
  auto both = c.QueryInt(
      "SELECT EXISTS(SELECT 1 FROM message WHERE chat_id=?1 AND from_me=?2 AND ts_sent>=?3 AND ts_sent<?4"
      " AND merged_into IS NULL AND substr(stanza_id,1,2)='x-')"
      " AND EXISTS(SELECT 1 FROM message WHERE chat_id=?1 AND from_me=?2 AND ts_sent>=?3 AND ts_sent<?4"
      " AND merged_into IS NULL AND is_stub=0 AND substr(stanza_id,1,2)<>'x-')",
      chatID, fromMe, start, start + kBucketMS);
  if (!both) return std::unexpected(both.error());
  if (*both == 0) return 0;

  auto bucket = loadBucket(tx, chatID, fromMe, start);
  if (!bucket) return std::unexpected(bucket.error());
  if (bucket->exports.empty() || bucket->lives.empty()) return 0;

  // Export chats each live row has already taken a copy from (either direction:
  // a row absorbs only rows of its own direction, so this costs nothing).
  std::map<int64_t, std::set<std::string, std::less<>>> absorbed;
  auto s = c.Each(
      "SELECT merged_into, COALESCE(export_chat,'') FROM message"
      " WHERE chat_id=? AND ts_sent>=? AND ts_sent<? AND merged_into IS NOT NULL",
      [&](const sqlite::Stmt& st) { absorbed[st.Int(0)].insert(st.Text(1)); }, chatID, start, start + kBucketMS);
  if (!s) return std::unexpected(s.error());

  // One group per export chat, in the order each first appears.
  std::vector<std::pair<std::string, std::vector<PairRow>>> groups;
  for (auto& row : bucket->exports) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == row.exportChat; });
    if (it == groups.end()) {
      groups.emplace_back(row.exportChat, std::vector<PairRow>{});
      it = std::prev(groups.end());
    }
    it->second.push_back(std::move(row));
  }

  int64_t merged = 0;
  for (const auto& [exportChat, rows] : groups) {
    std::vector<PairRow> cands;
    for (const auto& r : bucket->lives) {
      auto a = absorbed.find(r.id);
      if (a == absorbed.end() || !a->second.contains(exportChat)) cands.push_back(r);
    }
    for (const Pair& p : pairBucket(rows, cands, fromMe)) {
      if (auto m = mergeRows(tx, p.x, p.r, p.strong); !m) return std::unexpected(m.error());
      ++merged;
    }
  }
  return merged;
}

Result<int64_t> ReconcileChat(Tx& tx, std::string_view chatID) {
  std::vector<std::pair<bool, int64_t>> buckets;
  auto s = tx.Conn().Each(
      "WITH x AS (SELECT DISTINCT from_me, ts_sent - ((ts_sent % 60000) + 60000) % 60000 AS start"
      "  FROM message WHERE chat_id=?1 AND substr(stanza_id,1,2)='x-' AND merged_into IS NULL)"
      " SELECT from_me, start FROM x WHERE EXISTS (SELECT 1 FROM message r"
      "  WHERE r.chat_id=?1 AND r.from_me=x.from_me AND r.ts_sent>=x.start AND r.ts_sent<x.start+60000"
      "  AND substr(r.stanza_id,1,2)<>'x-' AND r.merged_into IS NULL AND r.is_stub=0)"
      " ORDER BY start, from_me",
      [&](const sqlite::Stmt& st) { buckets.emplace_back(st.Int(0) != 0, st.Int(1)); }, chatID);
  if (!s) return std::unexpected(s.error());

  int64_t merged = 0;
  for (const auto& [fromMe, start] : buckets) {
    auto n = reconcileBucket(tx, chatID, fromMe, start);
    if (!n) return std::unexpected(n.error());
    merged += *n;
  }
  return merged;
}

}  // namespace pel::store
