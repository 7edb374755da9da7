#include "internal/web/unit_keys.h"

#include <string.h>

#include <algorithm>

#include "internal/web/records.h"

namespace pel::web {
namespace {

constexpr std::string_view kNamingsSQL =
    "SELECT e.message_id, e.kind, e.value, m.ts_sent, m.chat_id, m.merged_into IS NULL, m.is_stub "
    "FROM message_entity e JOIN message m ON m.message_id=e.message_id";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

}  // namespace

base::Status unitKeySet::refresh(sqlite::Conn& c, const std::vector<int64_t>* ids) {
  std::vector<message> readMessages;
  std::vector<naming> readNamings;
  auto row = [&](const sqlite::Stmt& r) {
    const int64_t id = r.Int(0);
    readNamings.push_back(naming{id, values.of(r.TextView(2)), static_cast<int16_t>(kinds.of(r.TextView(1)))});
    if (readMessages.empty() || readMessages.back().id != id)
      readMessages.push_back(
          message{id, r.Int(3), chats.of(r.TextView(4)), r.Int(5) == 1, r.Int(5) == 1 && r.Int(6) == 0});
  };
  const std::string order = " ORDER BY e.message_id, e.kind, e.value";
  if (ids == nullptr) {
    if (auto s = c.Each(std::string(kNamingsSQL) + order, row); !s) return s;
    messages = std::move(readMessages);
    namings = std::move(readNamings);
    ++changes;
    return {};
  }
  if (auto s = logkept::eachOfIDs(
          c, std::string(kNamingsSQL) + " WHERE e.message_id IN (SELECT value FROM json_each(?))" + order, *ids, row);
      !s) {
    return s;
  }
  // Each id takes its rows as read now, or none. New messages have the
  // largest ids and go at the end; a message whose values stand as they were
  // is changed in place.
  auto gotMessage = readMessages.begin();
  auto gotNamings = readNamings.begin();
  bool changed = false;
  for (int64_t id : *ids) {
    auto m =
        std::lower_bound(messages.begin(), messages.end(), id, [](const message& a, int64_t b) { return a.id < b; });
    const bool held = m != messages.end() && m->id == id;
    const bool now = gotMessage != readMessages.end() && gotMessage->id == id;
    if (now && held) {
      if (!(*m == *gotMessage)) {
        *m = *gotMessage;
        changed = true;
      }
    } else if (now) {
      messages.insert(m, *gotMessage);
      changed = true;
    } else if (held) {
      messages.erase(m);
      changed = true;
    }
    if (now) ++gotMessage;
    auto [from, to] = std::equal_range(namings.begin(), namings.end(), naming{id, 0, 0},
                                       [](const naming& a, const naming& b) { return a.id < b.id; });
    auto newFrom = gotNamings;
    while (gotNamings != readNamings.end() && gotNamings->id == id) ++gotNamings;
    const auto had = to - from, has = gotNamings - newFrom;
    if (had == has) {
      if (!std::equal(newFrom, gotNamings, from)) {
        std::copy(newFrom, gotNamings, from);
        changed = true;
      }
    } else {
      auto at = namings.erase(from, to);
      namings.insert(at, newFrom, gotNamings);
      changed = true;
    }
  }
  if (changed) ++changes;
  return {};
}

namespace {

// Which values hold q, by their numbers: q is looked for once through all
// the lowered names, each found in the name it begins in.
std::vector<char> valuesHolding(const unitKeySet& keys, std::string_view q) {
  const size_t n = keys.values.names.size();
  std::vector<char> in(n, q.empty() ? 1 : 0);
  if (q.empty()) return in;
  // New values since the last call are lowered once.
  for (size_t i = keys.loweredAt.size(); i < n; ++i) {
    keys.loweredAt.push_back(keys.lowered.size());
    keys.lowered += lowerASCII(keys.values.names[i]);
    keys.lowered.push_back('\0');
  }
  const std::string lowQ = lowerASCII(q);
  const std::string_view text = keys.lowered;
  // memmem rather than find: find stops at every byte like q's first, which
  // in a text of numbers is most of them.
  auto next = [&](size_t from) -> size_t {
    const void* hit = ::memmem(text.data() + from, text.size() - from, lowQ.data(), lowQ.size());
    return hit == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
  };
  size_t from = 0;
  for (size_t at; from < text.size() && (at = next(from)) != std::string_view::npos;) {
    const size_t i = static_cast<size_t>(std::upper_bound(keys.loweredAt.begin(), keys.loweredAt.end(), at) -
                                         keys.loweredAt.begin()) -
                     1;
    const size_t end = (i + 1 < n ? keys.loweredAt[i + 1] : text.size()) - 1;  // the name's NUL
    if (at + lowQ.size() <= end) {
      in[i] = 1;
      from = end + 1;
    } else {
      from = at + 1;  // across the name's end: q holds a NUL
    }
  }
  return in;
}

// A fresh stamp for a call, with at least n slots; every slot of an older
// stamp is empty.
uint32_t freshSlots(const unitKeySet& keys, size_t n) {
  if (keys.slots.size() < n) keys.slots.resize(n);
  if (++keys.stamp == 0) {
    // Once in four billion calls the stamps start again.
    for (auto& s : keys.slots) s.stamp = 0;
    keys.stamp = 1;
  }
  return keys.stamp;
}

}  // namespace

std::vector<unitHint> hintUnits(const unitKeySet& keys, std::string_view q, size_t max) {
  // Each value's count, newest time and greatest kind, by live messages,
  // counted again only once the keys changed.
  if (keys.hintsAt != keys.changes || keys.hints.size() != keys.values.names.size()) {
    keys.hints.assign(keys.values.names.size(), unitKeySet::hint{});
    auto m = keys.messages.begin();
    for (const auto& e : keys.namings) {
      while (m != keys.messages.end() && m->id < e.id) ++m;
      if (m == keys.messages.end()) break;
      if (m->id != e.id || !m->live) continue;
      unitKeySet::hint& h = keys.hints[static_cast<size_t>(e.value)];
      h.last = h.n == 0 ? m->ts : std::max(h.last, m->ts);
      ++h.n;
      // The greatest kind by name.
      if (h.kind < 0 || keys.kinds.names[static_cast<size_t>(h.kind)] < keys.kinds.names[static_cast<size_t>(e.kind)])
        h.kind = e.kind;
    }
    keys.hintsAt = keys.changes;
  }
  const std::vector<char> valueIn = valuesHolding(keys, q);
  std::vector<int32_t> met;
  for (size_t i = 0; i < valueIn.size(); ++i)
    if (valueIn[i] && keys.hints[i].n > 0) met.push_back(static_cast<int32_t>(i));
  auto before = [&](int32_t x, int32_t y) {
    const auto &a = keys.hints[static_cast<size_t>(x)], &b = keys.hints[static_cast<size_t>(y)];
    return a.last != b.last ? a.last > b.last
                            : keys.values.names[static_cast<size_t>(x)] < keys.values.names[static_cast<size_t>(y)];
  };
  const size_t keep = std::min(max, met.size());
  std::partial_sort(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(keep), met.end(), before);
  std::vector<unitHint> out;
  for (size_t i = 0; i < keep; ++i) {
    const auto& h = keys.hints[static_cast<size_t>(met[i])];
    out.push_back(unitHint{keys.values.names[static_cast<size_t>(met[i])],
                           keys.kinds.names[static_cast<size_t>(h.kind)], h.n, h.last});
  }
  return out;
}

std::vector<unitTally> tallyUnits(const unitKeySet& keys, std::string_view q, std::string_view kind,
                                  std::string_view chat) {
  // What each number stands for, looked up once.
  const std::vector<char> valueIn = valuesHolding(keys, q);
  std::vector<char> kindIn(keys.kinds.names.size(), 1);
  if (!kind.empty()) {
    for (size_t i = 0; i < kindIn.size(); ++i) kindIn[i] = keys.kinds.names[i] == kind;
  }
  int32_t chatAt = -1;
  if (!chat.empty()) {
    auto it = keys.chats.index.find(std::string(chat));
    if (it == keys.chats.index.end()) return {};
    chatAt = it->second;
  }
  // A slot per kind and value met; the chats past each one's first, as
  // (slot, chat), counted at the end.
  const size_t nKinds = std::max<size_t>(keys.kinds.names.size(), 1);
  const uint32_t stamp = freshSlots(keys, keys.values.names.size() * nKinds);
  std::vector<uint32_t> met;
  std::vector<std::pair<uint32_t, int32_t>> otherChats;
  auto m = keys.messages.begin();
  for (const auto& e : keys.namings) {
    if (!valueIn[static_cast<size_t>(e.value)] || !kindIn[static_cast<size_t>(e.kind)]) continue;
    while (m != keys.messages.end() && m->id < e.id) ++m;
    if (m == keys.messages.end()) break;
    if (m->id != e.id || !m->shown || (chatAt >= 0 && m->chat != chatAt)) continue;
    const auto at = static_cast<uint32_t>(static_cast<size_t>(e.value) * nKinds + static_cast<size_t>(e.kind));
    unitKeySet::slot& a = keys.slots[at];
    if (a.stamp != stamp) {
      a = unitKeySet::slot{1, m->ts, m->ts, m->chat, e.kind, stamp};
      met.push_back(at);
      continue;
    }
    ++a.n;
    a.first = std::min(a.first, m->ts);
    a.last = std::max(a.last, m->ts);
    if (m->chat != a.chat) otherChats.emplace_back(at, m->chat);
  }
  std::sort(otherChats.begin(), otherChats.end());
  otherChats.erase(std::unique(otherChats.begin(), otherChats.end()), otherChats.end());
  std::vector<unitTally> out;
  out.reserve(met.size());
  for (uint32_t at : met) {
    const auto& a = keys.slots[at];
    out.push_back(
        unitTally{static_cast<int32_t>(at % nKinds), static_cast<int32_t>(at / nKinds), a.n, a.first, a.last, 1});
  }
  // Each unit's other chats, counted where the sorted list holds them.
  if (!otherChats.empty()) {
    std::sort(out.begin(), out.end(), [&](const unitTally& x, const unitTally& y) {
      return x.value * nKinds + x.kind < y.value * nKinds + y.kind;
    });
    auto o = otherChats.begin();
    for (auto& t : out) {
      const auto at = static_cast<uint32_t>(static_cast<size_t>(t.value) * nKinds + static_cast<size_t>(t.kind));
      while (o != otherChats.end() && o->first < at) ++o;
      while (o != otherChats.end() && o->first == at) {
        ++t.chats;
        ++o;
      }
    }
  }
  return out;
}

}  // namespace pel::web
