// The keys of the complaint posts: a post's own key or its SR's, the barcode
// pairing of a post without an SR with the SR case of the same fridge, the
// user's pair decisions, and the gathering of the posts by the key reached.
#include <algorithm>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/cases/apply.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

constexpr int64_t kPairWindowMS = 604800000;  // 7 days
constexpr int kMaxAliasSteps = 8;

}  // namespace

const std::string& Pass::formType(const BuildPost& p) {
  postFacts& f = facts[static_cast<size_t>(&p - posts.data())];
  const std::lock_guard lock(typing);
  if (!f.typed) {
    f.type = memo.read(classifier, p.f.Problem(), p.f.Details()).type;
    f.typed = true;
  }
  return f.type;
}

std::string Pass::follow(std::string k) const {
  for (int i = 0; i < kMaxAliasSteps; ++i) {
    auto it = alias.find(k);
    if (it == alias.end()) break;
    k = it->second;
  }
  return k;
}

void Pass::readFacts(const carried* from) {
  facts.resize(posts.size());
  lastPost.assign(posts.size(), kNoPlace);
  const std::hash<std::string_view> hash;
  size_t j = 0;
  const size_t kept = from != nullptr ? from->facts.size() : 0;
  for (size_t i = 0; i < posts.size(); ++i) {
    const BuildPost& p = posts[i];
    postFacts& to = facts[i];
    const auto at = std::make_tuple(p.ts, p.id, p.n);
    while (j < kept && std::make_tuple(from->facts[j].ts, from->facts[j].id, from->facts[j].n) < at) ++j;
    if (j < kept && std::make_tuple(from->facts[j].ts, from->facts[j].id, from->facts[j].n) == at &&
        !from->changed.contains(p.id)) {
      to = from->facts[j];
      lastPost[i] = static_cast<uint32_t>(j);
      continue;
    }
    to.id = p.id;
    to.ts = p.ts;
    to.n = p.n;
    to.sr = !p.f.SR().empty();
    to.code = p.f.Barcode().size() >= 6;
    to.codeHash = to.code ? hash(p.f.Barcode()) : 0;
    if (to.sr) {
      to.key.assign("sr:").append(p.f.SR());
    } else {
      to.key.assign("msg:").append(p.chat).append("/").append(p.stanza);
      if (p.n >= 1) to.key.append("#").append(std::to_string(p.n + 1));
    }
  }
}

void Pass::decisions(const std::map<std::string, bool>& stored) {
  {
    // The barcodes by their hashes, and the posts with an SR that may
    // pair, from the facts: the forms lie all over the reading.
    std::unordered_set<size_t> wanted;
    for (size_t i = 0; i < posts.size(); ++i) {
      const postFacts& p = facts[i];
      if (!p.code) continue;
      if (p.sr) {
        pairing.push_back(candidate{p.codeHash, &posts[i]});
      } else {
        wanted.insert(p.codeHash);
      }
    }
    std::erase_if(pairing, [&](const candidate& c) { return !wanted.contains(c.hash); });
    // The posts lie in post order, so within a hash they stay in it.
    std::sort(pairing.begin(), pairing.end());
  }
  pairs = stored;
  for (const auto& [text, same] : pairs) {
    const std::string_view t = text;
    const size_t bar = t.find('|');
    decided.insert(t.substr(0, bar));
    if (bar != std::string_view::npos) decided.insert(t.substr(bar + 1));
  }
  for (const auto& [text, same] : pairs) {
    if (!same) continue;
    const size_t bar = text.find('|');
    const std::string a = text.substr(0, bar), b = bar == std::string::npos ? "" : text.substr(bar + 1);
    bool refuse = alias.contains(b);
    std::string k = a;
    for (int i = 0; !refuse && i <= kMaxAliasSteps; ++i) {
      if (k == b) refuse = true;
      auto it = alias.find(k);
      if (it == alias.end()) break;
      k = it->second;
    }
    if (refuse) {
      refused.push_back(text);
      continue;
    }
    alias[b] = a;
    joinOf[b] = "pair:" + text;
  }
}

std::string Pass::pairKey(const BuildPost& p, const std::string& own, placing& out) {
  const BuildPost* best = nullptr;
  int64_t bestDist = 0;
  std::set<std::string_view> fitting;
  const size_t code = facts[static_cast<size_t>(&p - posts.data())].codeHash;
  for (auto at = std::lower_bound(pairing.begin(), pairing.end(), candidate{code, nullptr});
       at != pairing.end() && at->hash == code; ++at) {
    const BuildPost* c = at->post;
    if (c->f.Barcode() != p.f.Barcode()) continue;
    const bool samePerson = (!c->sender.empty() && c->sender == p.sender) ||
                            (!c->f.ExpertID().empty() && c->f.ExpertID() == p.f.ExpertID());
    if (!samePerson) continue;
    const int64_t dist = c->ts > p.ts ? c->ts - p.ts : p.ts - c->ts;
    if (dist > kPairWindowMS) continue;
    if (decided.contains(own)) {
      auto d = pairs.find("sr:" + std::string(c->f.SR()) + "|" + own);
      if (d == pairs.end()) d = pairs.find(own + "|sr:" + std::string(c->f.SR()));
      if (d != pairs.end() && !d->second) continue;
    }
    bool fits = sameText(c->f.Problem(), p.f.Problem());
    if (!fits) {
      const std::string& t = formType(p);
      fits = t != kNotSorted && t == formType(*c);
    }
    if (!fits) continue;
    fitting.insert(c->f.SR());
    if (best == nullptr || dist < bestDist) {
      best = c;
      bestDist = dist;
    }
  }
  if (best == nullptr) return own;
  out.autoPair = "pair:sr:" + std::string(best->f.SR()) + "|" + own;
  out.twoSR = fitting.size() >= 2;
  return "sr:" + std::string(best->f.SR());
}

void Pass::assign() {
  const size_t n = posts.size();
  placings.assign(n, placing{});
  // Groups are looked up by their own keys in a table of their places
  // (open addressing, a place + 1 in each slot, 0 for none), so a build
  // makes no node per key; the groups never move, as there are at most as
  // many as posts.
  groups.clear();
  groups.reserve(n);
  size_t slots = 16;
  while (slots < 2 * n) slots <<= 1;
  // Each slot holds its key's hash too, so a probe reads a group's key
  // only when the hashes agree.
  std::vector<std::pair<uint32_t, uint32_t>> table(slots, {0, 0});  // (place + 1, the hash's high half)
  const std::hash<std::string_view> hash;
  auto slotOf = [&](std::string_view key) -> uint32_t& {
    const size_t h = hash(key);
    const auto high = static_cast<uint32_t>(h >> 32);
    size_t at = h & (slots - 1);
    while (table[at].first != 0 && (table[at].second != high || groups[table[at].first - 1].key != key))
      at = (at + 1) & (slots - 1);
    table[at].second = high;
    return table[at].first;
  };
  // A post's key, and what its pairing adds to its case, come of its own
  // facts, the pairing's candidates and the decisions alone, so the posts
  // are shared out in runs among the workers; the groups are then made in
  // post order.
  std::vector<std::string> keys(n);
  auto keysOf = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      placing& to = placings[i];
      std::string& key = keys[i];
      // A post without an SR is a case of its own, unless it pairs with one.
      key = facts[i].key;
      if (!facts[i].sr && facts[i].code) key = pairKey(posts[i], key, to);
      // Most keys lead nowhere: only those that do are followed.
      if (!alias.empty() && alias.contains(key)) {
        std::string caseKey = follow(key);
        if (caseKey != key) {
          if (auto j = joinOf.find(key); j != joinOf.end()) to.join = j->second;
        }
        key = std::move(caseKey);
      }
    }
  };
  if (n < kPlaceRun) {
    keysOf(0, n);
  } else {
    const size_t runs = (n + kPlaceRun / 4 - 1) / (kPlaceRun / 4);
    shareOut(runs, readWorkers() - 1, [&](size_t r) { keysOf(n * r / runs, n * (r + 1) / runs); });
  }
  for (size_t i = 0; i < n; ++i) {
    placing& to = placings[i];
    uint32_t& slot = slotOf(keys[i]);
    if (slot == 0) {
      groups.push_back(placed{std::move(keys[i]), 0, 0, {}});
      slot = static_cast<uint32_t>(groups.size());
    }
    to.group = slot - 1;
    ++groups[to.group].count;
  }
  uint32_t first = 0;
  for (auto& g : groups) {
    g.first = first;
    first += g.count;
    g.count = 0;
  }
  grouped.resize(n);
  for (size_t i = 0; i < n; ++i) {
    placed& g = groups[placings[i].group];
    grouped[g.first + g.count++] = static_cast<uint32_t>(i);
  }
  for (const auto& text : refused) {
    const std::string a = follow(text.substr(0, text.find('|')));
    if (const uint32_t slot = slotOf(a); slot != 0)
      addJoin(groups[slot - 1].clashes, Join{"pair:" + text, false, true, 0});
  }
}
}  // namespace pel::cases
