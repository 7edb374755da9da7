// Media sent around the form posts: the media near each complaint chat's
// posts, their albums, runs of media sent in quick succession, and which post
// each photo set most likely belongs to.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "internal/cases/evidence.h"

namespace pel::cases::evidence {

namespace {

// Parents of a union of ids; an id never seen is its own root. Ids are held
// as slots: the window's media by their places, other ids (album members
// beyond it) after them.
struct Union {
  const Window& w;
  std::vector<uint32_t> parent;
  std::vector<int64_t> others;  // the ids of the slots past the window's
  std::unordered_map<int64_t, uint32_t> otherSlot;

  explicit Union(const Window& win) : w(win) {
    parent.resize(w.media.size());
    for (uint32_t i = 0; i < parent.size(); ++i) parent[i] = i;
  }
  uint32_t slot(int64_t id) { return slot(id, w.place(id)); }
  // The slot of an id whose place in the window is known (-1: none).
  uint32_t slot(int64_t id, ptrdiff_t at) {
    if (at >= 0) return static_cast<uint32_t>(at);
    auto [it, made] = otherSlot.try_emplace(id, static_cast<uint32_t>(parent.size()));
    if (made) {
      parent.push_back(it->second);
      others.push_back(id);
    }
    return it->second;
  }
  int64_t idOf(uint32_t s) const { return s < w.media.size() ? w.media[s].id : others[s - w.media.size()]; }
  uint32_t findSlot(uint32_t s) {
    uint32_t root = s;
    while (parent[root] != root) root = parent[root];
    while (s != root) {
      const uint32_t next = parent[s];
      parent[s] = root;
      s = next;
    }
    return root;
  }
  int64_t find(int64_t id) { return idOf(findSlot(slot(id))); }
  // Joins the sets of two slots: the first's root gets the second's root as parent.
  void join(uint32_t a, uint32_t b) {
    const uint32_t x = findSlot(a), y = findSlot(b);
    if (x != y) parent[x] = y;
  }
};

using Sent = MessageMemo::Sent;

// Takes the messages of the ids (ascending) out of a list by ascending id;
// whether any was there.
template <typename T>
bool dropIDs(std::vector<T>& list, const std::vector<int64_t>& ids) {
  auto byID = [](const T& m, int64_t id) { return m.id < id; };
  auto first = list.end();
  for (const int64_t id : ids) {
    auto at = std::lower_bound(list.begin(), list.end(), id, byID);
    if (at != list.end() && at->id == id && at < first) first = at;
  }
  if (first == list.end()) return false;
  list.erase(
      std::remove_if(first, list.end(), [&](const T& m) { return std::binary_search(ids.begin(), ids.end(), m.id); }),
      list.end());
  return true;
}

// Puts the messages read into a chat's list, each replacing what the list
// held under its id; of a message read twice the later reading stays.
void putAll(MessageMemo::ChatMedia& c, std::vector<Sent>& read) {
  if (read.empty()) return;
  auto byID = [](const Sent& x, const Sent& y) { return x.id < y.id; };
  std::stable_sort(read.begin(), read.end(), byID);
  size_t n = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    if (i + 1 < read.size() && read[i + 1].id == read[i].id) continue;
    read[n++] = read[i];
  }
  read.resize(n);
  auto& list = c.byID;
  if (list.empty() || list.back().id < read.front().id) {
    list.insert(list.end(), read.begin(), read.end());
  } else {
    std::vector<Sent> out;
    out.reserve(list.size() + read.size());
    auto x = list.begin();
    for (const Sent& m : read) {
      for (; x != list.end() && x->id < m.id; ++x) out.push_back(*x);
      if (x != list.end() && x->id == m.id) ++x;
      out.push_back(m);
    }
    out.insert(out.end(), x, list.end());
    list = std::move(out);
  }
  read.clear();
}

}  // namespace

Status loadChatMedia(sqlite::Conn& conn, MessageMemo& known, const std::vector<BuildPost>& posts, Window& w) {
  std::map<std::string, std::pair<int64_t, int64_t>, std::less<>> window;  // chat → earliest, latest post
  for (const auto& p : posts) {
    auto it = window.find(p.chat);
    if (it == window.end()) {
      window.emplace(std::string(p.chat), std::make_pair(p.ts, p.ts));
    } else {
      it->second.first = std::min(it->second.first, p.ts);
      it->second.second = std::max(it->second.second, p.ts);
    }
  }
  static constexpr std::string_view kMedia =
      "SELECT message_id, ts_sent, from_me = 1, COALESCE(CAST(sender_identity_id AS TEXT), ''), chat_id, "
      "EXISTS (SELECT 1 FROM message_relation r WHERE r.child_id = m.message_id AND r.rel_type = 'album_member') OR "
      "EXISTS (SELECT 1 FROM message_relation r WHERE r.parent_id = m.message_id AND r.rel_type = 'album_member') "
      "FROM message m WHERE merged_into IS NULL AND is_stub = 0 "
      "AND kind IN ('image','video','gif','ptt','audio','document','media','album') "
      "AND NOT EXISTS (SELECT 1 FROM message_relation r WHERE r.child_id = m.message_id AND r.rel_type = 'hd_copy')";
  auto senderOf = [&](std::string_view s) {
    auto it = known.senderIDs.find(s);
    if (it != known.senderIDs.end()) return it->second;
    const auto n = static_cast<uint32_t>(known.senders.size());
    known.senderIDs.emplace(known.senders.emplace_back(s), n);
    return n;
  };
  // What is read goes in once a query is done: per chat, in the order read.
  std::vector<std::pair<MessageMemo::ChatMedia*, std::vector<Sent>>> read;
  auto put = [&](const sqlite::Stmt& row) {
    auto c = known.chatMedia.find(row.TextView(4));
    if (c == known.chatMedia.end()) return;
    const int64_t id = row.Int(0), ts = row.Int(1);
    if (ts < c->second.from || ts > c->second.to) return;
    auto to = std::find_if(read.begin(), read.end(), [&](const auto& r) { return r.first == &c->second; });
    if (to == read.end()) to = read.emplace(read.end(), &c->second, std::vector<Sent>{});
    to->second.push_back(Sent{id, ts, senderOf(row.TextView(3)), row.Int(2) != 0, row.Int(5) != 0});
  };
  auto forgetAll = [&] {  // read again in full next time
    known.chatMedia.clear();
    known.albumRows.clear();
    known.albums.reset();
  };
  // The messages the log named since: out of their lists, and in again where
  // they are media of a span kept.
  if (!known.changed.empty()) {
    const std::vector<int64_t> ids(known.changed.begin(), known.changed.end());
    for (auto& [chat, c] : known.chatMedia) dropIDs(c.byID, ids);
    // The albums were made of rows some of which go: they are made again.
    if (dropIDs(known.albumRows, ids)) known.albums.reset();
    auto s = eachIDRow(conn, ids, std::string(kMedia) + " AND message_id IN (%s)", 1, put);
    if (!s) {
      forgetAll();
      return s;
    }
    for (auto& [c, list] : read) putAll(*c, list);
    read.clear();
    known.changed.clear();
  }
  auto readSpan = [&](const std::string& chat, int64_t from, int64_t to) {
    return conn.Each(std::string(kMedia) + " AND chat_id = ? AND ts_sent BETWEEN ? AND ?", put, chat, from, to);
  };
  auto& merged = w.merged;
  auto s = conn.Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                     [&](const sqlite::Stmt& st) { merged[st.Text(0)] = st.Text(1); });
  if (!s) return s;
  // Each sender as the window names it, looked up once.
  std::vector<std::string_view> named;
  std::vector<char> isNamed;
  // Where each chat's media start in the window: each chat's are by id.
  std::vector<size_t> runs;
  for (const auto& [chat, span] : window) {
    const int64_t from = span.first - kNearMS, to = span.second + kNearMS;
    auto& c = known.chatMedia[chat];
    if (c.from > c.to) {  // nothing kept of it yet
      c.from = from;
      c.to = to;
      s = readSpan(chat, from, to);
    } else {
      // The span grows by what it lacks on either side.
      if (from < c.from) {
        const int64_t was = c.from;
        c.from = from;
        s = readSpan(chat, from, was - 1);
      }
      if (s && to > c.to) {
        const int64_t was = c.to;
        c.to = to;
        s = readSpan(chat, was + 1, to);
      }
    }
    if (!s) {
      known.chatMedia.erase(chat);
      return s;
    }
    for (auto& [into, list] : read) putAll(*into, list);
    read.clear();
    const std::string_view name = known.chatMedia.find(chat)->first;
    named.resize(known.senders.size());
    isNamed.resize(known.senders.size());
    runs.push_back(w.media.size());
    for (const Sent& m : c.byID) {
      if (m.ts < from || m.ts > to) continue;
      std::string_view sender;
      if (m.fromMe) {
        sender = "me";
      } else if (isNamed[m.sender] != 0) {
        sender = named[m.sender];
      } else {
        const std::string& as = known.senders[m.sender];
        if (auto mg = merged.find(as); mg != merged.end()) {
          sender = mg->second;
        } else {
          sender = as;
        }
        named[m.sender] = sender;
        isNamed[m.sender] = 1;
      }
      w.media.push_back(MediaInfo{m.id, m.ts, name, sender, -1, m.album});
    }
  }
  // By id, merging the chats' runs pairwise; a message listed under two
  // chats keeps the later chat's entry.
  auto byID = [](const MediaInfo& a, const MediaInfo& b) { return a.id < b.id; };
  runs.push_back(w.media.size());
  const auto at = [&](size_t b) { return w.media.begin() + static_cast<std::ptrdiff_t>(b); };
  while (runs.size() > 2) {
    std::vector<size_t> next;
    size_t i = 0;
    for (; i + 2 < runs.size(); i += 2) {
      std::inplace_merge(at(runs[i]), at(runs[i + 1]), at(runs[i + 2]), byID);
      next.push_back(runs[i]);
    }
    for (; i + 1 < runs.size(); ++i) next.push_back(runs[i]);
    next.push_back(runs.back());
    runs = std::move(next);
  }
  size_t n = 0;
  for (size_t i = 0; i < w.media.size(); ++i) {
    if (i + 1 < w.media.size() && w.media[i + 1].id == w.media[i].id) continue;
    w.media[n++] = w.media[i];
  }
  w.media.resize(n);
  w.index();
  return base::Ok();
}

Result<Albums> loadAlbums(sqlite::Conn& conn, MessageMemo& known, const Window& w) {
  // Only the media with an album relation have rows: those of the last build
  // stand while the log names none of their messages, the rest are read.
  const auto& kept = known.albumRows;
  std::vector<MessageMemo::AlbumRow> next;
  next.reserve(kept.size());
  std::vector<int64_t> ids;
  size_t at = 0;
  for (const auto& m : w.media) {
    if (!m.album) continue;
    while (at < kept.size() && kept[at].id < m.id) ++at;
    if (at == kept.size() || kept[at].id != m.id) ids.push_back(m.id);
    for (; at < kept.size() && kept[at].id == m.id; ++at) next.push_back(kept[at]);
  }
  if (!ids.empty()) {
    if (auto s = knowRelations(conn, known, ids); !s) return std::unexpected(s.error());
    for (const int64_t id : ids) {
      for (const auto& r : known.rels.at(id)) {
        if (r.type == "album_member") next.push_back(MessageMemo::AlbumRow{id, r.parent, r.child});
      }
    }
    std::sort(next.begin(), next.end(), [](const auto& x, const auto& y) {
      return std::tie(x.id, x.parent, x.child) < std::tie(y.id, y.parent, y.child);
    });
  }
  if (known.albums != nullptr && next == kept) return *known.albums;
  std::vector<std::pair<int64_t, int64_t>> rows;  // (parent, child) of the album members
  rows.reserve(next.size());
  for (const auto& r : next) rows.emplace_back(r.parent, r.child);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  Albums a;
  // Each id's root is the last one given to it: (id, when, root) as given.
  std::vector<std::tuple<int64_t, size_t, int64_t>> given;
  given.reserve(2 * rows.size());
  std::vector<int64_t> members;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto [parent, child] = rows[i];
    given.emplace_back(child, given.size(), parent);
    given.emplace_back(parent, given.size(), parent);
    for (const int64_t id : {child, parent}) {
      if (std::find(members.begin(), members.end(), id) == members.end()) members.push_back(id);
    }
    if (i + 1 == rows.size() || rows[i + 1].first != parent) {
      a.add(parent, members);
      members.clear();
    }
  }
  std::sort(given.begin(), given.end());
  for (size_t i = 0; i < given.size(); ++i) {
    if (i + 1 < given.size() && std::get<0>(given[i + 1]) == std::get<0>(given[i])) continue;
    a.of.emplace_back(std::get<0>(given[i]), std::get<2>(given[i]));
  }
  a.index();
  known.albumRows = std::move(next);
  known.albums = std::make_shared<const Albums>(a);
  return a;
}

namespace {

// A window media of one key, as the runs order them.
struct KeyMedia {
  int64_t ts = 0;
  int64_t id = 0;
  uint32_t place = 0;  // in the window
};

// Items of several keys in one flat list: those of key k are at[start[k]] to
// at[start[k + 1]]. They go in by key as given, each key's keeping their order.
template <typename T>
struct PerKey {
  std::vector<uint32_t> start;
  std::vector<T> at;

  std::span<T> of(size_t k) { return {at.data() + start[k], at.data() + start[k + 1]}; }
  std::span<const T> of(size_t k) const { return {at.data() + start[k], at.data() + start[k + 1]}; }

  // keyOf(i) is the key of the i-th of n items (-1 for none), make(i) the item.
  template <typename KeyOf, typename Make>
  void fill(size_t keys, size_t n, KeyOf keyOf, Make make) {
    start.assign(keys + 2, 0);
    for (size_t i = 0; i < n; ++i) {
      if (const int k = keyOf(i); k >= 0) ++start[static_cast<size_t>(k) + 2];
    }
    for (size_t k = 2; k < start.size(); ++k) start[k] += start[k - 1];
    at.resize(start.back());
    for (size_t i = 0; i < n; ++i) {
      if (const int k = keyOf(i); k >= 0) at[start[static_cast<size_t>(k) + 1]++] = make(i);
    }
    start.pop_back();
  }
  // Sorts each key's items that are not in order yet (most come in order).
  template <typename Less>
  void sortEach(Less less) {
    for (size_t k = 0; k + 1 < start.size(); ++k) {
      auto list = of(k);
      if (!std::is_sorted(list.begin(), list.end(), less)) std::sort(list.begin(), list.end(), less);
    }
  }
};

// For each of ids, its place among n keys (keyAt(i) the i-th), or -1: one
// pass over both in id order, as a lookup each would mostly wait on memory.
// Keys out of ascending order are looked up one by one (lookup(id)).
template <typename KeyAt, typename Lookup>
std::vector<int32_t> placesAmong(size_t n, KeyAt keyAt, Lookup lookup, std::span<const int64_t> ids) {
  bool ascending = true;
  for (size_t i = 1; i < n && ascending; ++i) ascending = keyAt(i - 1) < keyAt(i);
  if (!ascending) {
    std::vector<int32_t> out(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) out[i] = lookup(ids[i]);
    return out;
  }
  std::vector<std::pair<int64_t, uint32_t>> byID(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) byID[i] = {ids[i], static_cast<uint32_t>(i)};
  sortByID(byID);
  std::vector<int32_t> out(ids.size(), -1);
  size_t at = 0;
  for (const auto& [id, i] : byID) {
    while (at < n && keyAt(at) < id) ++at;
    if (at < n && keyAt(at) == id) out[i] = static_cast<int32_t>(at);
  }
  return out;
}
std::vector<int32_t> windowPlaces(const Window& w, std::span<const int64_t> ids) {
  return placesAmong(
      w.media.size(), [&](size_t i) { return w.media[i].id; },
      [&](int64_t id) { return static_cast<int32_t>(w.place(id)); }, ids);
}

}  // namespace

void addRuns(Albums& albums, const Window& w, const std::vector<BuildPost>& posts, const std::vector<int>& postKey,
             const Keys& keys) {
  PerKey<KeyMedia> byKey;
  byKey.fill(
      keys.size(), w.media.size(), [&](size_t i) { return w.media[i].key; },
      [&](size_t i) {
        return KeyMedia{w.media[i].ts, w.media[i].id, static_cast<uint32_t>(i)};
      });
  byKey.sortEach([](const KeyMedia& a, const KeyMedia& b) { return a.ts != b.ts ? a.ts < b.ts : a.id < b.id; });
  PerKey<int64_t> postTimes;
  postTimes.fill(
      keys.size(), posts.size(), [&](size_t i) { return postKey[i]; }, [&](size_t i) { return posts[i].ts; });
  postTimes.sortEach(std::less<int64_t>());

  Union u(w);
  {
    const std::vector<int32_t> rootAt = windowPlaces(w, albums.roots);
    const std::vector<int32_t> listAt = windowPlaces(w, albums.list);
    for (size_t i = 0; i < albums.roots.size(); ++i) {
      const uint32_t r = u.slot(albums.roots[i], rootAt[i]);
      for (size_t j = albums.start[i]; j < albums.start[i + 1]; ++j) u.join(u.slot(albums.list[j], listAt[j]), r);
    }
  }
  bool joined = false;
  // In the order of the (chat, sender) texts: which id ends up the root of a
  // set joined across senders depends on the order of the joins.
  for (const int k : keys.ordered()) {
    const auto list = byKey.of(static_cast<size_t>(k));
    const auto pt = postTimes.of(static_cast<size_t>(k));
    // The first post after the earlier media of a pair; the media come by time.
    auto after = pt.begin();
    for (size_t i = 1; i < list.size(); ++i) {
      const KeyMedia& early = list[i - 1];
      const KeyMedia& late = list[i];
      while (after != pt.end() && *after <= early.ts) ++after;
      if (late.ts - early.ts > kRunMS) continue;
      if (after != pt.end() && *after < late.ts) continue;  // a post of the same person between them
      joined = true;
      u.join(late.place, early.place);
    }
  }
  if (!joined) return;

  // Every window media whose root is not itself, then every member of the
  // albums, under its root: (root, slot) in that order.
  std::vector<std::pair<int64_t, uint32_t>> put;
  put.reserve(w.media.size() + albums.of.size());
  for (uint32_t i = 0; i < w.media.size(); ++i) {
    if (const uint32_t root = u.findSlot(i); root != i) put.emplace_back(u.idOf(root), i);
  }
  {
    std::vector<int64_t> ids(albums.of.size());
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = albums.of[i].first;
    const std::vector<int32_t> at = windowPlaces(w, ids);
    for (size_t i = 0; i < ids.size(); ++i) {
      const uint32_t s = u.slot(ids[i], at[i]);
      put.emplace_back(u.idOf(u.findSlot(s)), s);
    }
  }
  sortByID(put);  // by root, keeping that order
  Albums out;
  out.of.reserve(put.size());
  std::vector<int64_t> list;
  // The set each slot was last put in, plus one: each slot once per set.
  std::vector<uint32_t> in(u.parent.size());
  uint32_t sets = 0;
  for (size_t i = 0; i < put.size();) {
    const int64_t root = put[i].first;
    ++sets;
    list.assign(1, root);
    in[u.findSlot(put[i].second)] = sets;
    for (; i < put.size() && put[i].first == root; ++i) {
      if (const uint32_t s = put[i].second; in[s] != sets) {
        in[s] = sets;
        list.push_back(u.idOf(s));
      }
    }
    if (list.size() < 2) continue;
    out.add(root, list);
    for (const int64_t id : list) out.of.emplace_back(id, root);
  }
  sortByID(out.of);  // each id is in one set
  out.index();
  albums = std::move(out);
}

namespace {

struct Option {
  const BuildPost* p = nullptr;
  int64_t dist = 0;
  int side = 0;  // -1 before the set, +1 after
};

// At most 3 options on each side.
struct Options {
  std::array<Option, 6> at{};
  size_t n = 0;
  const Option* begin() const { return at.data(); }
  const Option* end() const { return at.data() + n; }
  bool empty() const { return n == 0; }
  void push_back(const Option& o) { at[n++] = o; }
};

struct Group {
  int k = -1;
  size_t from = 0, count = 0;        // its members' place in the list of every group's members
  std::span<const int64_t> members;  // set once that list is whole
  int64_t first = 0, last = 0, mid = 0;
  Options options;
  const BuildPost* paired = nullptr;
  uint32_t blockFrom = 0, blockCount = 0;  // the posts of its batch in the list of every batch's
};

// The option of smallest distance on one side (the first on a tie), or null.
const Option* bestOn(const Group& g, int side) {
  const Option* best = nullptr;
  for (const auto& o : g.options) {
    if (o.side == side && (best == nullptr || o.dist < best->dist)) best = &o;
  }
  return best;
}

// The nearest option of another post than the chosen one, on the given side
// (0 for either), below the limit when there is one.
const Option* rivalOf(const Group& g, const BuildPost* chosen, int side, std::optional<int64_t> below) {
  const Option* best = nullptr;
  for (const auto& o : g.options) {
    if (o.p == chosen || (side != 0 && o.side != side)) continue;
    if (below && o.dist >= *below) continue;
    if (best == nullptr || o.dist < best->dist) best = &o;
  }
  return best;
}

int64_t atLeast1(int64_t d) { return std::max<int64_t>(d, 1); }

// The place of the first of the ascending times after t, as upper_bound
// gives it, searched outward from a guess: the sets of one person come mostly
// in time order, each near where the last one was found.
size_t firstAfter(std::span<const int64_t> times, int64_t t, size_t guess) {
  const size_t n = times.size();
  guess = std::min(guess, n);
  size_t lo = 0, hi = n;  // the place is in [lo, hi]
  if (guess < n && times[guess] <= t) {
    lo = guess + 1;
    for (size_t step = 1;; step *= 2) {
      const size_t at = guess + step;
      if (at >= n) break;
      if (times[at] > t) {
        hi = at;
        break;
      }
      lo = at + 1;
    }
  } else {
    hi = guess;
    for (size_t step = 1;; step *= 2) {
      if (step > guess) break;
      const size_t at = guess - step;
      if (times[at] <= t) {
        lo = at + 1;
        break;
      }
      hi = at;
    }
  }
  return static_cast<size_t>(
      std::upper_bound(times.begin() + static_cast<ptrdiff_t>(lo), times.begin() + static_cast<ptrdiff_t>(hi), t) -
      times.begin());
}

}  // namespace

void nearby(const std::vector<BuildPost>& posts, const std::vector<int>& postKey, const Keys& keys,
            const PostIndex& byPost, const Window& w, const Albums& albums, const AddCand& add) {
  // The posts of each key by time (then id), their times beside them.
  struct KeyPost {
    int64_t ts = 0;
    int64_t id = 0;
    const BuildPost* p = nullptr;
  };
  PerKey<KeyPost> postsOf;
  postsOf.fill(
      keys.size(), posts.size(), [&](size_t i) { return posts[i].n == 0 ? postKey[i] : -1; },
      [&](size_t i) {
        return KeyPost{posts[i].ts, posts[i].id, &posts[i]};
      });
  postsOf.sortEach([](const KeyPost& a, const KeyPost& b) { return a.ts != b.ts ? a.ts < b.ts : a.id < b.id; });
  std::vector<int64_t> postTimes(postsOf.at.size());
  for (size_t i = 0; i < postTimes.size(); ++i) postTimes[i] = postsOf.at[i].ts;
  auto timesOf = [&](size_t k) {
    return std::span<const int64_t>(postTimes.data() + postsOf.start[k], postTimes.data() + postsOf.start[k + 1]);
  };

  // The case each of those posts stands for first (null for none).
  std::vector<Case*> caseOf(posts.size());
  for (const KeyPost& kp : postsOf.at) {
    const std::vector<Case*>* cs = byPost.find(kp.id);
    if (cs != nullptr && !cs->empty()) caseOf[static_cast<size_t>(kp.p - posts.data())] = cs->front();
  }
  auto caseOfPost = [&](const BuildPost* p) { return caseOf[static_cast<size_t>(p - posts.data())]; };
  // Each window media's album: its root's place among the roots, -1 for a
  // root without members, -2 for none; and the window place of every member.
  std::vector<int32_t> rootAt(w.media.size(), -2);
  {
    std::vector<int64_t> members(albums.of.size()), roots(albums.of.size());
    for (size_t i = 0; i < albums.of.size(); ++i) std::tie(members[i], roots[i]) = albums.of[i];
    const std::vector<int32_t> at = windowPlaces(w, members);
    const std::vector<int32_t> root = placesAmong(
        albums.roots.size(), [&](size_t i) { return albums.roots[i]; },
        [&](int64_t id) {
          const uint32_t* place = albums.rootPlace.find(id);
          return place == nullptr ? -1 : static_cast<int32_t>(*place);
        },
        roots);
    for (size_t i = 0; i < at.size(); ++i) {
      // A member filed twice keeps its first root.
      if (at[i] >= 0 && rootAt[static_cast<size_t>(at[i])] == -2) rootAt[static_cast<size_t>(at[i])] = root[i];
    }
  }
  const std::vector<int32_t> listAt = windowPlaces(w, albums.list);

  std::vector<Group> groups;
  groups.reserve(w.media.size());
  std::vector<size_t> lastSplit(keys.size());  // of each key's last set
  // 1 for a window media that is a post, 2 once handled.
  std::vector<char> mark(w.media.size());
  for (size_t i = 0; i < w.media.size(); ++i) mark[i] = byPost.contains(w.media[i].id) ? 1 : 0;
  // The members of every group, one after another (places in the window).
  std::vector<int64_t> pool;
  pool.reserve(w.media.size());
  std::vector<uint32_t> places;
  for (size_t i = 0; i < w.media.size(); ++i) {
    if (mark[i] != 0) continue;
    places.clear();
    if (const int32_t r = rootAt[i]; r >= 0) {
      for (size_t j = albums.start[static_cast<size_t>(r)]; j < albums.start[static_cast<size_t>(r) + 1]; ++j) {
        const int32_t at = listAt[j];
        if (at >= 0 && mark[static_cast<size_t>(at)] != 1) places.push_back(static_cast<uint32_t>(at));
      }
    }
    if (places.empty()) places.push_back(static_cast<uint32_t>(i));
    const size_t from = pool.size();
    const MediaInfo* earliest = nullptr;
    int64_t latest = std::numeric_limits<int64_t>::min();
    for (const uint32_t at : places) {
      mark[at] = 2;
      const MediaInfo& mi = w.media[at];
      pool.push_back(mi.id);
      if (earliest == nullptr || mi.ts < earliest->ts) earliest = &mi;
      latest = std::max(latest, mi.ts);
    }
    if (earliest->key < 0) {
      pool.resize(from);
      continue;
    }
    Group& g = groups.emplace_back();
    g.k = earliest->key;
    g.first = earliest->ts;
    g.last = latest;
    g.mid = g.first + (g.last - g.first) / 2;
    const auto list = postsOf.of(static_cast<size_t>(g.k));
    const auto times = timesOf(static_cast<size_t>(g.k));
    const size_t split = firstAfter(times, g.first, lastSplit[static_cast<size_t>(g.k)]);
    lastSplit[static_cast<size_t>(g.k)] = split;
    for (size_t b = split, n = 0; b > 0 && n < 3; ++n) {
      --b;
      const int64_t d = g.mid - times[b];
      if (d > kNearMS) break;
      g.options.push_back(Option{list[b].p, d, -1});
    }
    size_t after = firstAfter(times, g.last, split);
    for (size_t n = 0; after < times.size() && n < 3; ++after, ++n) {
      const int64_t d = times[after] - g.mid;
      if (d > kNearMS) break;
      g.options.push_back(Option{list[after].p, d, +1});
    }
    if (g.options.empty()) {
      groups.pop_back();
      pool.resize(from);
      continue;
    }
    g.from = from;
    g.count = pool.size() - from;
  }
  for (auto& g : groups) g.members = std::span<const int64_t>(pool.data() + g.from, g.count);

  // Batches: a few forms in a row, then as many photo sets (or the other way
  // round), share the sets out in order.
  PerKey<uint32_t> groupsOf;  // by the time of their first media, then as made
  groupsOf.fill(
      keys.size(), groups.size(), [&](size_t i) { return groups[i].k; },
      [](size_t i) { return static_cast<uint32_t>(i); });
  std::vector<const BuildPost*> blocks;  // the posts of every batch that shares its sets out
  struct Item {
    int64_t ts;
    const BuildPost* p;
    Group* g;
  };
  std::vector<Item> items;
  std::vector<const BuildPost*> ps;
  std::vector<Group*> sets;
  for (size_t k = 0; k < keys.size(); ++k) {
    const auto gs = groupsOf.of(k);
    if (gs.empty()) continue;
    auto byFirst = [&](uint32_t a, uint32_t b) { return groups[a].first < groups[b].first; };
    if (!std::is_sorted(gs.begin(), gs.end(), byFirst)) std::stable_sort(gs.begin(), gs.end(), byFirst);
    // Posts and sets by time, a post before a set at the same time.
    items.clear();
    const auto list = postsOf.of(k);
    size_t pi = 0;
    for (const uint32_t gi : gs) {
      Group* g = &groups[gi];
      for (; pi < list.size() && list[pi].ts <= g->first; ++pi) items.push_back(Item{list[pi].ts, list[pi].p, nullptr});
      items.push_back(Item{g->first, nullptr, g});
    }
    for (; pi < list.size(); ++pi) items.push_back(Item{list[pi].ts, list[pi].p, nullptr});
    for (size_t from = 0; from < items.size();) {
      size_t to = from + 1;
      while (to < items.size() && items[to].ts - items[to - 1].ts <= kBatchGapMS) ++to;
      int runs = 1;
      for (size_t i = from + 1; i < to; ++i) {
        if ((items[i].p == nullptr) != (items[i - 1].p == nullptr)) ++runs;
      }
      if (runs == 2) {
        ps.clear();
        sets.clear();
        for (size_t i = from; i < to; ++i) {
          if (items[i].p != nullptr) {
            ps.push_back(items[i].p);
          } else {
            sets.push_back(items[i].g);
          }
        }
        if (ps.size() >= 2) {
          const auto at = static_cast<uint32_t>(blocks.size());
          blocks.insert(blocks.end(), ps.begin(), ps.end());
          for (Group* g : sets) {
            g->blockFrom = at;
            g->blockCount = static_cast<uint32_t>(ps.size());
          }
          if (sets.size() % ps.size() == 0) {
            const size_t m = sets.size() / ps.size();
            for (size_t i = 0; i < sets.size(); ++i) sets[i]->paired = ps[i / m];
          }
        }
      }
      from = to;
    }
  }

  // Habit: on which side of the form this person usually sends the photos,
  // counted over the sets whose side is clear.
  std::vector<std::pair<int, int>> habit(keys.size());  // before, after
  for (const auto& g : groups) {
    if (g.paired != nullptr) continue;
    const Option* b = bestOn(g, -1);
    const Option* a = bestOn(g, +1);
    const Option* clear = nullptr;
    if (b == nullptr || a == nullptr) {
      clear = b != nullptr ? b : a;
    } else if (b->dist >= 4 * a->dist) {
      clear = a;
    } else if (a->dist < 4 * b->dist) {
      clear = nullptr;
    } else {
      clear = b;
    }
    if (clear == nullptr) continue;
    if (rivalOf(g, clear->p, 0, 4 * atLeast1(clear->dist)) != nullptr) continue;
    if (clear->side < 0) {
      ++habit[static_cast<size_t>(g.k)].first;
    } else {
      ++habit[static_cast<size_t>(g.k)].second;
    }
  }

  std::vector<Case*> alts;
  for (const auto& g : groups) {
    const BuildPost* chosen = nullptr;
    int64_t dist = 0;
    const Option* rival = nullptr;
    if (g.paired != nullptr) {
      chosen = g.paired;
      dist = g.paired->ts > g.mid ? g.paired->ts - g.mid : g.mid - g.paired->ts;
      for (const auto& o : g.options) {
        if (o.p == g.paired) {
          dist = o.dist;
          break;
        }
      }
      rival = rivalOf(g, chosen, 0, std::nullopt);
    } else {
      const Option* b = bestOn(g, -1);
      const Option* a = bestOn(g, +1);
      const Option* pick = nullptr;
      int side = 0;
      if (b == nullptr || a == nullptr) {
        pick = b != nullptr ? b : a;
      } else if (b->dist >= 4 * a->dist) {
        pick = a;
      } else if (a->dist >= 4 * b->dist) {
        pick = b;
      } else {
        const auto [before, after] = habit[static_cast<size_t>(g.k)];
        if (before >= 5 && before >= 4 * after) {
          pick = b;
          side = -1;
        } else if (after >= 5 && after >= 4 * before) {
          pick = a;
          side = +1;
        } else {
          pick = b->dist > 3 * a->dist ? a : b;
        }
      }
      chosen = pick->p;
      dist = pick->dist;
      rival = rivalOf(g, chosen, side, 4 * atLeast1(dist));
    }
    Case* mine = caseOfPost(chosen);
    if (mine == nullptr) continue;
    alts.clear();
    auto alt = [&](const BuildPost* p) {
      Case* c = caseOfPost(p);
      if (c == nullptr) return;
      if (c != mine && std::find(alts.begin(), alts.end(), c) == alts.end()) alts.push_back(c);
    };
    if (rival != nullptr) alt(rival->p);
    for (uint32_t i = 0; i < g.blockCount; ++i) alt(blocks[g.blockFrom + i]);
    for (const int64_t m : g.members) add(m, mine, "nearby", 2, dist, alts);
    for (const auto& o : g.options) {
      if (o.p == chosen) continue;
      Case* c = caseOfPost(o.p);
      if (c == nullptr) continue;
      for (const int64_t m : g.members) add(m, c, "nearby", 4, o.dist, {});
    }
  }
}

}  // namespace pel::cases::evidence
