#include "internal/web/unit_keys.h"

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
      readMessages.push_back(message{id, r.Int(3), chats.of(r.TextView(4)), r.Int(5) == 1, r.Int(5) == 1 && r.Int(6) == 0});
  };
  const std::string order = " ORDER BY e.message_id, e.kind, e.value";
  if (ids == nullptr) {
    if (auto s = c.Each(std::string(kNamingsSQL) + order, row); !s) return s;
    messages = std::move(readMessages);
    namings = std::move(readNamings);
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
  for (int64_t id : *ids) {
    auto m = std::lower_bound(messages.begin(), messages.end(), id,
                              [](const message& a, int64_t b) { return a.id < b; });
    const bool held = m != messages.end() && m->id == id;
    const bool now = gotMessage != readMessages.end() && gotMessage->id == id;
    if (now && held) {
      *m = *gotMessage;
    } else if (now) {
      messages.insert(m, *gotMessage);
    } else if (held) {
      messages.erase(m);
    }
    if (now) ++gotMessage;
    auto [from, to] = std::equal_range(namings.begin(), namings.end(), naming{id, 0, 0},
                                       [](const naming& a, const naming& b) { return a.id < b.id; });
    auto newFrom = gotNamings;
    while (gotNamings != readNamings.end() && gotNamings->id == id) ++gotNamings;
    const auto had = to - from, has = gotNamings - newFrom;
    if (had == has) {
      std::copy(newFrom, gotNamings, from);
    } else {
      auto at = namings.erase(from, to);
      namings.insert(at, newFrom, gotNamings);
    }
  }
  return {};
}

namespace {

// Which values hold q, by their numbers.
std::vector<char> valuesHolding(const unitKeySet& keys, std::string_view q) {
  const std::string lowQ = lowerASCII(q);
  std::vector<char> in(keys.values.names.size(), 1);
  if (!q.empty()) {
    for (size_t i = 0; i < in.size(); ++i) in[i] = lowerASCII(keys.values.names[i]).find(lowQ) != std::string::npos;
  }
  return in;
}

}  // namespace

std::vector<unitHint> hintUnits(const unitKeySet& keys, std::string_view q, size_t max) {
  const std::vector<char> valueIn = valuesHolding(keys, q);
  struct agg {
    int64_t n = 0, last = 0;
    int kind = -1;  // the greatest kind's number
  };
  std::vector<agg> byValue(keys.values.names.size());
  auto m = keys.messages.begin();
  for (const auto& e : keys.namings) {
    if (!valueIn[static_cast<size_t>(e.value)]) continue;
    while (m != keys.messages.end() && m->id < e.id) ++m;
    if (m == keys.messages.end()) break;
    if (m->id != e.id || !m->live) continue;
    agg& a = byValue[static_cast<size_t>(e.value)];
    a.last = a.n++ == 0 ? m->ts : std::max(a.last, m->ts);
    if (a.kind < 0 || keys.kinds.names[static_cast<size_t>(a.kind)] < keys.kinds.names[static_cast<size_t>(e.kind)])
      a.kind = e.kind;
  }
  std::vector<unitHint> out;
  for (size_t i = 0; i < byValue.size(); ++i) {
    const agg& a = byValue[i];
    if (a.n > 0) out.push_back(unitHint{keys.values.names[i], keys.kinds.names[static_cast<size_t>(a.kind)], a.n, a.last});
  }
  auto before = [](const unitHint& x, const unitHint& y) { return x.last != y.last ? x.last > y.last : x.value < y.value; };
  const size_t keep = std::min(max, out.size());
  std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(keep), out.end(), before);
  out.resize(keep);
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
  // A tally per kind and value met, with the chats of its messages.
  struct agg {
    int64_t n = 0, first = 0, last = 0;
    std::vector<int32_t> chats;
  };
  const size_t nKinds = std::max<size_t>(keys.kinds.names.size(), 1);
  std::vector<agg> byUnit(keys.values.names.size() * nKinds);
  auto m = keys.messages.begin();
  for (const auto& e : keys.namings) {
    if (!valueIn[static_cast<size_t>(e.value)] || !kindIn[static_cast<size_t>(e.kind)]) continue;
    while (m != keys.messages.end() && m->id < e.id) ++m;
    if (m == keys.messages.end()) break;
    if (m->id != e.id || !m->shown || (chatAt >= 0 && m->chat != chatAt)) continue;
    agg& a = byUnit[static_cast<size_t>(e.value) * nKinds + static_cast<size_t>(e.kind)];
    if (a.n++ == 0) {
      a.first = a.last = m->ts;
    } else {
      a.first = std::min(a.first, m->ts);
      a.last = std::max(a.last, m->ts);
    }
    if (std::find(a.chats.begin(), a.chats.end(), m->chat) == a.chats.end()) a.chats.push_back(m->chat);
  }
  std::vector<unitTally> out;
  for (size_t i = 0; i < byUnit.size(); ++i) {
    const agg& a = byUnit[i];
    if (a.n == 0) continue;
    out.push_back(unitTally{keys.kinds.names[i % nKinds], keys.values.names[i / nKinds], a.n, a.first, a.last,
                            static_cast<int64_t>(a.chats.size())});
  }
  return out;
}

}  // namespace pel::web
