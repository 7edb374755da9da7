#include "internal/web/media_keys.h"

#include <algorithm>

#include "internal/web/records.h"

namespace pel::web {
namespace {

// The change log's last entry ever made: it never goes back, though the log's
// oldest entries are dropped.
base::Result<int64_t> lastChange(sqlite::Conn& c) {
  return c.QueryInt("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='message_change'), 0)");
}

constexpr std::string_view kKeysSQL =
    "SELECT mm.message_id, m.ts_sent, m.chat_id, m.kind, m.merged_into IS NULL AND m.is_stub=0, mm.fetch_status "
    "FROM message_media mm JOIN message m ON m.message_id=mm.message_id";

// Ids a statement takes at once.
constexpr size_t kChunk = 500;

// A whole reading of every key may take a while on a large archive.
constexpr auto kReadAllDeadline = std::chrono::minutes(5);

}  // namespace

const mediaKeys::key* mediaKeys::view::find(int64_t id) const {
  auto it = std::lower_bound(keys.begin(), keys.end(), id, [](const key& k, int64_t v) { return k.id < v; });
  return it != keys.end() && it->id == id ? &*it : nullptr;
}

mediaKeys::~mediaKeys() { settle(); }

void mediaKeys::prepare(const std::shared_ptr<store::DB>& db) {
  std::lock_guard lock(mu_);
  if (!loaded_) readAllLater(db);
}

void mediaKeys::settle() {
  std::jthread done;
  {
    std::lock_guard lock(mu_);
    done = std::move(loader_);
  }
  if (done.joinable()) done.join();
}

int mediaKeys::texts::of(std::string_view name) {
  std::string n(name);
  auto it = index.find(n);
  if (it != index.end()) return it->second;
  names.push_back(n);
  return index[std::move(n)] = static_cast<int>(names.size()) - 1;
}

base::Result<std::vector<mediaKeys::key>> mediaKeys::read(sqlite::Conn& c, state& st, const std::vector<int64_t>* ids) {
  std::vector<key> out;
  auto row = [&](const sqlite::Stmt& r) {
    out.push_back(key{r.Int(0), r.Int(1), st.chats.of(r.TextView(2)), static_cast<int16_t>(st.kinds.of(r.TextView(3))),
                      static_cast<int16_t>(st.statuses.of(r.TextView(5))), r.Int(4) == 1});
  };
  if (ids == nullptr) {
    if (auto s = c.Each(std::string(kKeysSQL) + " ORDER BY mm.message_id", row); !s) return std::unexpected(s.error());
    return out;
  }
  for (size_t at = 0; at < ids->size(); at += kChunk) {
    std::vector<int64_t> chunk(ids->begin() + static_cast<std::ptrdiff_t>(at),
                               ids->begin() + static_cast<std::ptrdiff_t>(std::min(ids->size(), at + kChunk)));
    if (auto s = c.Each(std::string(kKeysSQL) + " WHERE mm.message_id IN (SELECT value FROM json_each(?))", row,
                        idList(chunk));
        !s) {
      return std::unexpected(s.error());
    }
  }
  std::sort(out.begin(), out.end(), [](const key& a, const key& b) { return a.id < b.id; });
  return out;
}

void mediaKeys::readAllLater(const std::shared_ptr<store::DB>& db) {
  if (loading_ || !db) return;
  loading_ = true;
  if (loader_.joinable()) loader_.join();  // a reading that ended
  loader_ = std::jthread([this, db] {
    state fresh;
    bool ok = false;
    {
      reader rd(db, base::Context(), kReadAllDeadline);
      auto c = rd.conn();
      if (c && rd.snapshot()) {
        auto seq = lastChange(**c);
        auto keys = seq ? read(**c, fresh, nullptr) : base::Result<std::vector<key>>(std::unexpected(seq.error()));
        if (keys) {
          fresh.seq = *seq;
          fresh.keys = std::move(*keys);
          ok = true;
        } else {
          base::Logger()->warn("read the media grid's keys: {}", keys.error().Message());
        }
      }
    }
    std::lock_guard lock(mu_);
    loading_ = false;
    if (ok && !loaded_) {
      st_ = std::move(fresh);
      loaded_ = true;
    }
  });
}

bool mediaKeys::with(sqlite::Conn& c, const std::shared_ptr<store::DB>& db,
                     const std::function<void(const view&)>& fn) {
  auto last = lastChange(c);
  if (!last) return false;
  std::lock_guard lock(mu_);
  if (!loaded_) {
    readAllLater(db);
    return false;
  }
  if (*last < st_.seq) return false;  // this request sees an earlier moment
  if (*last > st_.seq) {
    // Every message logged since the keys' entry is read again; when the log
    // no longer reaches back to it, every key is.
    auto first = c.QueryInt("SELECT COALESCE(MIN(seq), 0) FROM message_change");
    if (!first) return false;
    if (*first == 0 || *first > st_.seq + 1) {
      loaded_ = false;
      st_ = state{};
      readAllLater(db);
      return false;
    }
    std::vector<int64_t> ids;
    if (auto s = c.Each("SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
                        [&](const sqlite::Stmt& r) { ids.push_back(r.Int(0)); }, st_.seq);
        !s) {
      return false;
    }
    auto now = read(c, st_, &ids);
    if (!now) return false;
    // Each logged id takes its key as read now, or none. New messages have
    // the largest ids and go at the end; the rest are mostly changed in place.
    auto got = now->begin();
    for (int64_t id : ids) {
      auto at = std::lower_bound(st_.keys.begin(), st_.keys.end(), id,
                                 [](const key& k, int64_t v) { return k.id < v; });
      const bool held = at != st_.keys.end() && at->id == id;
      if (got != now->end() && got->id == id) {
        if (held) {
          *at = *got;
        } else {
          st_.keys.insert(at, *got);
        }
        ++got;
      } else if (held) {
        st_.keys.erase(at);
      }
    }
    st_.seq = *last;
  }
  fn(view{st_.keys, st_.chats.names, st_.kinds.names, st_.statuses.names});
  return true;
}

}  // namespace pel::web
