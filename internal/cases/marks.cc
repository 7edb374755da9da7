// Marks that look at the cases side by side: bursts, repeats on one unit,
// maybe-same cases and the service centres' names.
//
// The texts cases are grouped by are numbered once and the numbers kept from
// build to build, so the marks work on flat tables of numbers rather than on
// maps of strings made for every build. A case taken up from the last build
// brings its numbers and its marks along, and they are worked out again only
// where a case joined or left its group: the bursts of its chat and sender
// (or where the bursts before them changed in number), the count and the
// maybe-same marks of its barcode, the name of its centre. The order of the
// cases is worked out over the numbers alone.
#include <algorithm>
#include <atomic>
#include <string_view>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/cases/build.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

constexpr int64_t kBurstGapMS = 3600000;
constexpr int64_t kSameWindowMS = 604800000;
constexpr uint32_t kNone = UINT32_MAX;

std::atomic<uint32_t> lastGeneration{0};

}  // namespace

// Numbers for texts, given in the order the texts are first met.
class MarkTexts {
 public:
  // Tells these numbers apart from another set's, however many sets come
  // and go; never 0.
  const uint32_t generation = ++lastGeneration;

  // A chat with a sender: grouped as the two texts, ordered (for the bursts'
  // numbers) as the chat's bytes followed directly by the sender's.
  uint32_t pair(std::string_view chat, std::string_view sender) {
    auto it = pairs_.find(pairViews{chat, sender});
    if (it == pairs_.end()) {
      it = pairs_.emplace(pairTexts{std::string(chat), std::string(sender)}, static_cast<uint32_t>(pairOf_.size()))
               .first;
      pairOf_.push_back(&it->first);
    }
    return it->second;
  }
  size_t pairs() const { return pairOf_.size(); }
  // The place of each pair in that byte order, by its number.
  const std::vector<uint32_t>& pairRanks() {
    if (ranks_.size() != pairOf_.size()) {
      std::vector<uint32_t> byRank(pairOf_.size());
      for (uint32_t i = 0; i < byRank.size(); ++i) byRank[i] = i;
      std::sort(byRank.begin(), byRank.end(), [&](uint32_t a, uint32_t b) {
        const pairTexts &x = *pairOf_[a], &y = *pairOf_[b];
        if (const int c = joinedCompare(x, y); c != 0) return c < 0;
        return x.chat.size() < y.chat.size();  // one text of two pairs: never met, but an order all the same
      });
      ranks_.resize(byRank.size());
      for (uint32_t r = 0; r < byRank.size(); ++r) ranks_[byRank[r]] = r;
    }
    return ranks_;
  }

  // A barcode exactly as written; kNone for none.
  uint32_t code(std::string_view barcode) {
    if (barcode.empty()) return kNone;
    auto it = codes_.find(barcode);
    if (it == codes_.end()) {
      it = codes_.emplace(std::string(barcode), static_cast<uint32_t>(longCode_.size())).first;
      longCode_.push_back(barcode.size() >= 6);
    }
    return it->second;
  }
  size_t codes() const { return longCode_.size(); }
  bool longCode(uint32_t code) const { return longCode_[code] != 0; }

  // A centre line's written form (white space tidied); kNone for a blank line.
  uint32_t centre(std::string_view line) {
    auto it = lines_.find(line);
    if (it != lines_.end()) return it->second;
    uint32_t id = kNone;
    if (std::string w(detail::Trim(detail::CollapseSpace(line))); !w.empty()) {
      auto [at, fresh] = written_.try_emplace(std::move(w), static_cast<uint32_t>(writtenOf_.size()));
      if (fresh) {
        writtenOf_.push_back(&at->first);
        auto [c, newCmp] = cmps_.try_emplace(base::ToLower(at->first), static_cast<uint32_t>(cmps_.size()));
        cmpOf_.push_back(c->second);
      }
      id = at->second;
    }
    lines_.emplace(std::string(line), id);
    return id;
  }
  size_t written() const { return writtenOf_.size(); }
  const std::string& written(uint32_t id) const { return *writtenOf_[id]; }
  size_t cmps() const { return cmps_.size(); }
  uint32_t cmpOf(uint32_t written) const { return cmpOf_[written]; }

 private:
  struct hashText {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <typename V>
  using textMap = std::unordered_map<std::string, V, hashText, std::equal_to<>>;
  struct pairViews {
    std::string_view chat, sender;
  };
  struct pairTexts {
    std::string chat, sender;
  };
  struct hashPair {
    using is_transparent = void;
    size_t operator()(const pairViews& p) const {
      const std::hash<std::string_view> h;
      return h(p.chat) * 1000003u ^ h(p.sender);
    }
    size_t operator()(const pairTexts& p) const { return (*this)(pairViews{p.chat, p.sender}); }
  };
  struct samePair {
    using is_transparent = void;
    static pairViews of(const pairViews& p) { return p; }
    static pairViews of(const pairTexts& p) { return {p.chat, p.sender}; }
    bool operator()(const auto& a, const auto& b) const {
      const pairViews x = of(a), y = of(b);
      return x.chat == y.chat && x.sender == y.sender;
    }
  };
  // a.chat + a.sender against b.chat + b.sender, bytes as unsigned.
  static int joinedCompare(const pairTexts& a, const pairTexts& b) {
    const std::string_view x[2] = {a.chat, a.sender}, y[2] = {b.chat, b.sender};
    size_t i = 0, j = 0, at = 0, bt = 0;
    for (;;) {
      while (i < 2 && at == x[i].size()) ++i, at = 0;
      while (j < 2 && bt == y[j].size()) ++j, bt = 0;
      if (i == 2 || j == 2) return (i == 2 ? 0 : 1) - (j == 2 ? 0 : 1);
      const auto p = static_cast<unsigned char>(x[i][at]), q = static_cast<unsigned char>(y[j][bt]);
      if (p != q) return p < q ? -1 : 1;
      ++at, ++bt;
    }
  }

  std::unordered_map<pairTexts, uint32_t, hashPair, samePair> pairs_;
  std::vector<const pairTexts*> pairOf_;  // by number; the map's nodes stay put
  std::vector<uint32_t> ranks_;
  textMap<uint32_t> codes_;
  std::vector<char> longCode_;  // by number: at least 6 bytes, so maybe-same marks look at it
  textMap<uint32_t> lines_;     // centre line as written -> its written form
  textMap<uint32_t> written_;
  std::vector<const std::string*> writtenOf_;
  textMap<uint32_t> cmps_;       // written form in lower case
  std::vector<uint32_t> cmpOf_;  // by written form
};

namespace {

// One build's marks over the numbers of its cases' texts.
class Marker {
 public:
  Marker(std::vector<std::shared_ptr<Case>>& cases, MarkTexts& texts, const MarkState* last)
      : cases_(cases), t_(texts), last_(last), rows_(cases.size()) {
    for (size_t i = 0; i < cases.size(); ++i) {
      Case& c = *cases[i];
      row& r = rows_[i];
      r.kept = c.marksOf == t_.generation && last_ != nullptr;
      if (c.marksOf != t_.generation) {
        c.markPair = c.Sender.empty() ? kNone : t_.pair(c.Chat, c.Sender);
        c.markCode = t_.code(c.Fields.Barcode);
        c.markCentre = t_.centre(c.Fields.CSM);
        c.marksOf = t_.generation;
      }
      r.at = c.Reported;
      r.pair = c.markPair;
      r.code = c.markCode;
      r.centre = c.markCentre;
    }
    onCode_.assign(t_.codes(), 0);
    for (const row& r : rows_) {
      if (r.code != kNone) ++onCode_[r.code];
    }
  }

  void bursts() {
    // The cases of each pair side by side, the pairs in their byte order and
    // each pair's cases in their order here.
    const std::vector<uint32_t>& rank = t_.pairRanks();
    const size_t pairs = t_.pairs();
    std::vector<uint32_t> start(pairs + 1, 0);
    for (const row& r : rows_) {
      if (r.pair != kNone) ++start[rank[r.pair] + 1];
    }
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<uint32_t> at(start.begin(), start.end() - 1), byPair(start.back());
    // A pair whose cases are all taken up, as many as the last build had,
    // has the same runs as then.
    std::vector<char> same(pairs, last_ != nullptr);
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      const row& r = rows_[i];
      if (r.pair == kNone) {
        if (!r.kept) setBurst(i, 0, 0);
        continue;
      }
      byPair[at[rank[r.pair]]++] = i;
      if (!r.kept) same[r.pair] = 0;
    }
    std::vector<uint32_t> pairOf(pairs);  // by rank
    for (uint32_t p = 0; p < pairs; ++p) pairOf[rank[p]] = p;
    onPair_.assign(pairs, 0);
    firstBurst_.assign(pairs, 0);
    burstsIn_.assign(pairs, 0);
    const auto older = [&](uint32_t a, uint32_t b) { return rows_[a].at < rows_[b].at; };
    int burst = 0;
    for (size_t k = 0; k < pairs; ++k) {
      const uint32_t p = pairOf[k];
      const auto from = byPair.begin() + start[k], to = byPair.begin() + start[k + 1];
      onPair_[p] = static_cast<uint32_t>(to - from);
      firstBurst_[p] = burst;
      if (same[p] && p < last_->onPair.size() && last_->onPair[p] == onPair_[p]) {
        // Its cases keep their marks when their bursts keep their numbers.
        if (last_->firstBurst[p] == burst) {
          burst += last_->burstsIn[p];
          burstsIn_[p] = last_->burstsIn[p];
          continue;
        }
      }
      if (!std::is_sorted(from, to, older)) std::stable_sort(from, to, older);
      for (auto run = from; run != to;) {
        auto end = run + 1;
        while (end != to && rows_[*end].at - rows_[*(end - 1)].at <= kBurstGapMS) ++end;
        const bool isBurst = end - run >= 3;
        if (isBurst) ++burst;
        for (auto i = run; i != end; ++i) setBurst(*i, isBurst ? burst : 0, isBurst ? static_cast<int>(end - run) : 0);
        run = end;
      }
      burstsIn_[p] = burst - firstBurst_[p];
    }
  }

  void repeats() {
    // A case taken up keeps its count while its barcode has as many cases
    // as in the last build.
    for (size_t i = 0; i < rows_.size(); ++i) {
      const row& r = rows_[i];
      if (r.kept && (r.code == kNone || (r.code < last_->onCode.size() && last_->onCode[r.code] == onCode_[r.code])))
        continue;
      const int n = r.code == kNone ? 1 : static_cast<int>(onCode_[r.code]);
      if (cases_[i]->OnUnit != n) cases_[i]->OnUnit = n;
    }
    // Newest first, cases of one time in the order they came. They come in
    // the order of their first posts, oldest first, so this is mostly a
    // reversal, with each run of one time turned back.
    const auto older = [](const row& a, const row& b) { return a.at < b.at; };
    if (std::is_sorted(rows_.begin(), rows_.end(), older)) {
      std::reverse(rows_.begin(), rows_.end());
      std::reverse(cases_.begin(), cases_.end());
      for (size_t from = 0; from < rows_.size();) {
        size_t to = from + 1;
        while (to < rows_.size() && rows_[to].at == rows_[from].at) ++to;
        std::reverse(rows_.begin() + static_cast<std::ptrdiff_t>(from),
                     rows_.begin() + static_cast<std::ptrdiff_t>(to));
        std::reverse(cases_.begin() + static_cast<std::ptrdiff_t>(from),
                     cases_.begin() + static_cast<std::ptrdiff_t>(to));
        from = to;
      }
      return;
    }
    std::vector<uint32_t> order(rows_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return rows_[a].at > rows_[b].at; });
    std::vector<row> rows;
    std::vector<std::shared_ptr<Case>> cases;
    rows.reserve(order.size());
    cases.reserve(order.size());
    for (const uint32_t i : order) {
      rows.push_back(rows_[i]);
      cases.push_back(std::move(cases_[i]));
    }
    rows_ = std::move(rows);
    cases_ = std::move(cases);
  }

  // Over the cases in their order here (newest first, once repeats ran).
  // `changed`: the cases named by pair decisions that differ from the last
  // build's; null when every group is worked out again.
  void maybeSame(const std::map<std::string, bool>& pairs, const std::vector<const Case*>* changed) {
    std::vector<char> redo(t_.codes(), last_ == nullptr || changed == nullptr);
    if (last_ != nullptr && changed != nullptr) {
      for (const Case* c : *changed) {
        if (c->marksOf == t_.generation && c->markCode != kNone) redo[c->markCode] = 1;
      }
      for (uint32_t code = 0; code < redo.size(); ++code) {
        if (onCode_[code] != (code < last_->onCode.size() ? last_->onCode[code] : 0)) redo[code] = 1;
      }
      for (const row& r : rows_) {
        if (!r.kept && r.code != kNone) redo[r.code] = 1;
      }
    }
    // The cases of each barcode to work out again, side by side in their order.
    std::vector<uint32_t> start(t_.codes() + 1, 0);
    for (const row& r : rows_) {
      if (r.code != kNone && redo[r.code] && t_.longCode(r.code)) ++start[r.code + 1];
    }
    for (size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
    std::vector<uint32_t> at(start.begin(), start.end() - 1), byCode(start.back());
    for (uint32_t i = 0; i < rows_.size(); ++i) {
      const uint32_t code = rows_[i].code;
      if (code != kNone && redo[code] && t_.longCode(code)) byCode[at[code]++] = i;
    }
    std::string text;
    for (size_t k = 0; k + 1 < start.size(); ++k) {
      const auto from = byCode.begin() + start[k], to = byCode.begin() + start[k + 1];
      for (auto i = from; i != to; ++i) {
        cases_[*i]->MaybeSame.clear();
        cases_[*i]->Different.clear();
      }
      for (auto i = from; i != to; ++i) {
        for (auto j = i + 1; j != to; ++j) {
          Case& b = *cases_[*i];
          Case& c = *cases_[*j];
          const bool samePerson = (!b.Sender.empty() && b.Sender == c.Sender) ||
                                  (!b.Fields.ExpertID.empty() && sameText(b.Fields.ExpertID, c.Fields.ExpertID));
          const int64_t dist = b.Reported > c.Reported ? b.Reported - c.Reported : c.Reported - b.Reported;
          if (!samePerson || dist > kSameWindowMS) continue;
          // A stored decision other than "same", in either order; the texts
          // are put together in one buffer, and only when decisions are stored.
          const std::string* apart = nullptr;
          if (!pairs.empty()) {
            for (const auto& [x, y] : {std::pair<const Case*, const Case*>{&b, &c}, {&c, &b}}) {
              text.assign(x->Key).append("|").append(y->Key);
              if (auto d = pairs.find(text); d != pairs.end() && !d->second) {
                apart = &d->first;
                break;
              }
            }
          }
          if (apart != nullptr) {
            b.Different.push_back("pair:" + *apart);
            c.Different.push_back("pair:" + *apart);
          } else {
            c.MaybeSame.push_back(b.Key);
            b.MaybeSame.push_back(c.Key);
          }
        }
      }
    }
  }

  void centres() {
    // For each comparison form, the written form most cases use; between
    // equal counts, the smaller text in byte order.
    std::vector<uint32_t> n(t_.written(), 0);
    for (const row& r : rows_) {
      if (r.centre != kNone) ++n[r.centre];
    }
    chosen_.assign(t_.cmps(), kNone);
    for (uint32_t w = 0; w < n.size(); ++w) {
      if (n[w] == 0) continue;
      uint32_t& best = chosen_[t_.cmpOf(w)];
      if (best == kNone || n[w] > n[best] || (n[w] == n[best] && t_.written(w) < t_.written(best))) best = w;
    }
    for (size_t i = 0; i < rows_.size(); ++i) {
      const row& r = rows_[i];
      Case& c = *cases_[i];
      if (r.centre == kNone) {
        if (!r.kept) c.Center.clear();
        continue;
      }
      const uint32_t cmp = t_.cmpOf(r.centre);
      if (r.kept && cmp < last_->chosen.size() && last_->chosen[cmp] == chosen_[cmp]) continue;
      c.Center = t_.written(chosen_[cmp]);
    }
  }

  void keep(MarkState& now) {
    now.onCode = std::move(onCode_);
    now.chosen = std::move(chosen_);
    now.onPair = std::move(onPair_);
    now.firstBurst = std::move(firstBurst_);
    now.burstsIn = std::move(burstsIn_);
  }

 private:
  struct row {
    int64_t at = 0;  // Reported
    uint32_t pair = kNone, code = kNone, centre = kNone;
    bool kept = false;  // taken up from the last build with its marks
  };

  void setBurst(uint32_t i, int burst, int size) {
    Case& c = *cases_[i];
    if (c.Burst != burst || c.BurstSize != size) {
      c.Burst = burst;
      c.BurstSize = size;
    }
  }

  std::vector<std::shared_ptr<Case>>& cases_;
  MarkTexts& t_;
  const MarkState* last_;
  std::vector<row> rows_;         // by case, in the cases' order
  std::vector<uint32_t> onCode_;  // by barcode number
  std::vector<uint32_t> chosen_;  // by comparison form
  std::vector<uint32_t> onPair_;  // by pair number
  std::vector<int> firstBurst_;   // by pair number: the bursts numbered before its own
  std::vector<int> burstsIn_;     // by pair number
};

// The cases named by the pair decisions that are in one table and not the
// other, or differ; both tables are in key order.
std::vector<const Case*> namedByChangedPairs(const std::map<std::string, bool>& was,
                                             const std::map<std::string, bool>& now, const CasesByKey& byKey) {
  std::vector<const Case*> out;
  auto name = [&](const std::string& text) {
    const std::string_view t = text;
    const size_t bar = t.find('|');
    for (const std::string_view key :
         {t.substr(0, bar), bar == std::string_view::npos ? std::string_view() : t.substr(bar + 1)}) {
      if (auto it = byKey.find(key); it != byKey.end()) out.push_back(it->second.get());
    }
  };
  auto a = was.begin(), b = now.begin();
  while (a != was.end() || b != now.end()) {
    if (b == now.end() || (a != was.end() && a->first < b->first)) {
      name((a++)->first);
    } else if (a == was.end() || b->first < a->first) {
      name((b++)->first);
    } else {
      if (a->second != b->second) name(a->first);
      ++a, ++b;
    }
  }
  return out;
}

}  // namespace

void markCases(std::vector<std::shared_ptr<Case>>& cases, const CasesByKey& byKey,
               const std::map<std::string, bool>& pairs, MarkState& now, const MarkState* last) {
  if (last != nullptr && !last->texts) last = nullptr;  // a build that left no marks: nothing is kept
  now.texts = last != nullptr ? last->texts : std::make_shared<MarkTexts>();
  Marker m(cases, *now.texts, last);
  m.bursts();
  m.repeats();
  if (last != nullptr) {
    const std::vector<const Case*> changed = namedByChangedPairs(last->pairs, pairs, byKey);
    m.maybeSame(pairs, &changed);
  } else {
    m.maybeSame(pairs, nullptr);
  }
  m.centres();
  m.keep(now);
  now.pairs = pairs;
}

namespace {
// One mark as a build without a last one makes it, over numbers of its own.
template <typename Fn>
void markAlone(std::vector<std::shared_ptr<Case>>& cases, Fn fn) {
  MarkTexts texts;
  for (auto& c : cases) c->marksOf = 0;
  Marker m(cases, texts, nullptr);
  fn(m);
  for (auto& c : cases) c->marksOf = 0;  // the numbers go with the texts
}
}  // namespace

void markBursts(std::vector<std::shared_ptr<Case>>& cases) {
  markAlone(cases, [](Marker& m) { m.bursts(); });
}

void markRepeats(std::vector<std::shared_ptr<Case>>& cases) {
  markAlone(cases, [](Marker& m) { m.repeats(); });
}

void markMaybeSame(std::vector<std::shared_ptr<Case>>& cases, const std::map<std::string, bool>& pairs) {
  markAlone(cases, [&](Marker& m) { m.maybeSame(pairs, nullptr); });
}

void nameCenters(std::vector<std::shared_ptr<Case>>& cases) {
  markAlone(cases, [](Marker& m) { m.centres(); });
}

}  // namespace pel::cases
