// Marks that look at the cases side by side: bursts, repeats on one unit,
// maybe-same cases and the service centres' names.
#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/cases/build.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

constexpr int64_t kBurstGapMS = 3600000;
constexpr int64_t kSameWindowMS = 604800000;

}  // namespace

void markBursts(std::vector<std::shared_ptr<Case>>& cases) {
  // Grouped by chat and sender without joining the two into a new text for
  // every case; the groups are then taken in the byte order of the chat id
  // followed by the sender, which a sender ("me" or a 32-digit id) makes one
  // text for one pair only.
  struct key {
    std::string_view chat, sender;
    bool operator==(const key&) const = default;
  };
  struct hashKey {
    size_t operator()(const key& k) const {
      const std::hash<std::string_view> h;
      return h(k.chat) * 1000003u ^ h(k.sender);
    }
  };
  std::unordered_map<key, std::vector<Case*>, hashKey> byPair;
  for (auto& c : cases) {
    if (!c->Sender.empty()) byPair[key{c->Chat, c->Sender}].push_back(c.get());
  }
  std::vector<std::pair<key, std::vector<Case*>>> groups(std::make_move_iterator(byPair.begin()),
                                                         std::make_move_iterator(byPair.end()));
  // a.chat + a.sender against b.chat + b.sender, bytes as unsigned.
  const auto joinedLess = [](const key& a, const key& b) {
    const std::string_view x[2] = {a.chat, a.sender}, y[2] = {b.chat, b.sender};
    size_t i = 0, j = 0, at = 0, bt = 0;
    for (;;) {
      while (i < 2 && at == x[i].size()) ++i, at = 0;
      while (j < 2 && bt == y[j].size()) ++j, bt = 0;
      if (i == 2 || j == 2) return i == 2 && j < 2;
      const auto p = static_cast<unsigned char>(x[i][at]), q = static_cast<unsigned char>(y[j][bt]);
      if (p != q) return p < q;
      ++at, ++bt;
    }
  };
  std::sort(groups.begin(), groups.end(), [&](const auto& a, const auto& b) { return joinedLess(a.first, b.first); });
  int burst = 0;
  for (auto& [k, group] : groups) {
    std::stable_sort(group.begin(), group.end(), [](const Case* a, const Case* b) { return a->Reported < b->Reported; });
    for (size_t start = 0; start < group.size();) {
      size_t end = start + 1;
      while (end < group.size() && group[end]->Reported - group[end - 1]->Reported <= kBurstGapMS) ++end;
      if (end - start >= 3) {
        ++burst;
        for (size_t i = start; i < end; ++i) {
          group[i]->Burst = burst;
          group[i]->BurstSize = static_cast<int>(end - start);
        }
      }
      start = end;
    }
  }
}

void markRepeats(std::vector<std::shared_ptr<Case>>& cases) {
  std::unordered_map<std::string_view, int> onUnit;
  for (const auto& c : cases) {
    if (!c->Fields.Barcode.empty()) ++onUnit[c->Fields.Barcode];
  }
  for (auto& c : cases) c->OnUnit = c->Fields.Barcode.empty() ? 1 : onUnit[c->Fields.Barcode];
  // Newest first, cases of one time in the order they came. They come in the
  // order of their first posts, oldest first, so this is mostly a reversal.
  const auto older = [](const auto& a, const auto& b) { return a->Reported < b->Reported; };
  if (!std::is_sorted(cases.begin(), cases.end(), older)) {
    std::stable_sort(cases.begin(), cases.end(), [](const auto& a, const auto& b) { return a->Reported > b->Reported; });
    return;
  }
  std::reverse(cases.begin(), cases.end());
  for (auto from = cases.begin(); from != cases.end();) {
    auto to = std::find_if(from, cases.end(), [&](const auto& c) { return c->Reported != (*from)->Reported; });
    std::reverse(from, to);
    from = to;
  }
}

void markMaybeSame(std::vector<std::shared_ptr<Case>>& cases, const std::map<std::string, bool>& pairs) {
  // A case's marks come from its own barcode's group alone, so the groups may
  // be visited in any order.
  std::unordered_map<std::string_view, std::vector<Case*>> groups;
  for (auto& c : cases) {
    if (c->Fields.Barcode.size() >= 6) groups[c->Fields.Barcode].push_back(c.get());
  }
  std::string text;
  for (auto& [code, group] : groups) {
    if (group.size() < 2) continue;
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        Case& b = *group[i];
        Case& c = *group[j];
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

void nameCenters(std::vector<std::shared_ptr<Case>>& cases) {
  // Each centre line as written (spaces tidied) and its comparison form,
  // worked out once for each line: the lines repeat from case to case.
  struct forms {
    std::string written, cmp;
  };
  std::unordered_map<std::string_view, forms> of;
  auto formsOf = [&](const Case& c) -> const forms& {
    auto [it, fresh] = of.try_emplace(c.Fields.CSM);
    if (fresh) {
      it->second.written = std::string(detail::Trim(detail::CollapseSpace(c.Fields.CSM)));
      if (!it->second.written.empty()) it->second.cmp = base::ToLower(it->second.written);
    }
    return it->second;
  };
  std::map<std::string, std::map<std::string, int>> counts;  // comparison form -> written form -> cases
  for (const auto& c : cases) {
    const forms& f = formsOf(*c);
    if (!f.written.empty()) ++counts[f.cmp][f.written];
  }
  std::map<std::string, std::string> chosen;
  for (const auto& [cmp, forms] : counts) {
    const std::string* best = nullptr;
    int n = 0;
    for (const auto& [w, count] : forms) {  // byte order: the smaller text wins a tie
      if (count > n) {
        best = &w;
        n = count;
      }
    }
    chosen[cmp] = *best;
  }
  for (auto& c : cases) {
    const forms& f = formsOf(*c);
    c->Center = f.written.empty() ? "" : chosen[f.cmp];
  }
}

}  // namespace pel::cases
