#include "internal/web/media_keys.h"

#include <algorithm>

#include "internal/web/records.h"

namespace pel::web {
namespace {

constexpr std::string_view kKeysSQL =
    "SELECT mm.message_id, m.ts_sent, m.chat_id, m.kind, m.merged_into IS NULL AND m.is_stub=0, mm.fetch_status "
    "FROM message_media mm JOIN message m ON m.message_id=mm.message_id";

bool byID(const mediaKeySet::key& k, int64_t id) { return k.id < id; }

}  // namespace

int numbered::of(std::string_view name) {
  std::string n(name);
  auto it = index.find(n);
  if (it != index.end()) return it->second;
  names.push_back(n);
  return index[std::move(n)] = static_cast<int>(names.size()) - 1;
}

const mediaKeySet::key* mediaKeySet::find(int64_t id) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), id, byID);
  return it != keys.end() && it->id == id ? &*it : nullptr;
}

base::Status mediaKeySet::refresh(sqlite::Conn& c, const std::vector<int64_t>* ids) {
  std::vector<key> read;
  auto row = [&](const sqlite::Stmt& r) {
    read.push_back(key{r.Int(0), r.Int(1), chats.of(r.TextView(2)), static_cast<int16_t>(kinds.of(r.TextView(3))),
                       static_cast<int16_t>(statuses.of(r.TextView(5))), r.Int(4) == 1});
  };
  if (ids == nullptr) {
    if (auto s = c.Each(std::string(kKeysSQL) + " ORDER BY mm.message_id", row); !s) return s;
    keys = std::move(read);
    return {};
  }
  if (auto s = logkept::eachOfIDs(c, std::string(kKeysSQL) + " WHERE mm.message_id IN (SELECT value FROM json_each(?))",
                                  *ids, row);
      !s) {
    return s;
  }
  std::sort(read.begin(), read.end(), [](const key& a, const key& b) { return a.id < b.id; });
  // Each id takes its key as read now, or none. New messages have the
  // largest ids and go at the end; the rest are mostly changed in place.
  auto got = read.begin();
  for (int64_t id : *ids) {
    auto at = std::lower_bound(keys.begin(), keys.end(), id, byID);
    const bool held = at != keys.end() && at->id == id;
    if (got != read.end() && got->id == id) {
      if (held) {
        *at = *got;
      } else {
        keys.insert(at, *got);
      }
      ++got;
    } else if (held) {
      keys.erase(at);
    }
  }
  return {};
}

}  // namespace pel::web
