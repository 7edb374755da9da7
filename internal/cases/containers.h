#pragma once
// The containers the case engine keeps its indexes and figures in, and the
// room its builds make their cases in: maps and values that the copies of an
// index (and the figures made from one another) share until one of them
// changes, a list sorted by key made once, an open-addressed table for the
// linking's lookups by message id, and a block of cases handed from build to
// build. None of them knows what a case is.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace pel::cases {

// A map that the copies of an index share until one of them changes it: a
// change made through a copy that shares it gives that copy a map of its own.
// A value replaced with replace is kept beside the shared map instead, so a
// copy that replaces a few values copies none of the rest. Only the builder
// of an index changes it, before handing it out.
template <typename K, typename V>
class sharedMap {
 public:
  using map_type = std::map<K, V>;
  using value_type = typename map_type::value_type;
  using iterator = typename map_type::iterator;

  // Reads the shared map, each entry replaced where a value was replaced.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = sharedMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;
    const_iterator() = default;
    const_iterator(typename map_type::const_iterator at, const map_type* over) : at_(at), over_(over) {}
    reference operator*() const {
      if (over_ && !over_->empty()) {
        if (auto it = over_->find(at_->first); it != over_->end()) return *it;
      }
      return *at_;
    }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator& o) const { return at_ == o.at_; }

   private:
    typename map_type::const_iterator at_;
    const map_type* over_ = nullptr;
  };

  sharedMap() = default;
  sharedMap(map_type m) : m_(std::make_shared<map_type>(std::move(m))) {}
  sharedMap(std::initializer_list<value_type> l) : sharedMap(map_type(l)) {}
  sharedMap& operator=(map_type m) {
    m_ = std::make_shared<map_type>(std::move(m));
    over_.clear();
    return *this;
  }
  sharedMap& operator=(std::initializer_list<value_type> l) { return *this = map_type(l); }

  const_iterator begin() const { return {base().begin(), &over_}; }
  const_iterator end() const { return {base().end(), &over_}; }
  const_iterator find(const K& k) const { return {base().find(k), &over_}; }
  bool contains(const K& k) const { return base().contains(k); }
  const V& at(const K& k) const {
    if (auto it = over_.find(k); it != over_.end()) return it->second;
    return base().at(k);
  }
  size_t size() const { return base().size(); }
  bool empty() const { return base().empty(); }

  iterator begin() { return edit().begin(); }
  iterator end() { return edit().end(); }
  iterator find(const K& k) { return edit().find(k); }
  V& operator[](const K& k) { return edit()[k]; }
  size_t erase(const K& k) { return edit().erase(k); }
  // Gives a key the map holds a new value; a key it lacks is added.
  void replace(const K& k, V v) {
    if (!m_ || m_.use_count() == 1 || !m_->contains(k) || over_.size() >= kMostReplaced) {
      edit()[k] = std::move(v);
    } else {
      over_[k] = std::move(v);
    }
  }

  bool operator==(const sharedMap& o) const { return std::equal(begin(), end(), o.begin(), o.end()); }
  template <typename J>
  friend void to_json(J& j, const sharedMap& s) {
    j = map_type(s.begin(), s.end());
  }

 private:
  // Past this many values kept beside the map, the next change copies it.
  static constexpr size_t kMostReplaced = 256;
  const map_type& base() const {
    static const map_type empty;
    return m_ ? *m_ : empty;
  }
  map_type& edit() {
    if (!m_) {
      m_ = std::make_shared<map_type>();
    } else if (m_.use_count() > 1) {
      m_ = std::make_shared<map_type>(*m_);
    }
    for (auto& [k, v] : over_) (*m_)[k] = std::move(v);
    over_.clear();
    return *m_;
  }
  std::shared_ptr<map_type> m_;
  map_type over_;  // values replaced while m_ was shared; every key is also in m_
};

// A value that figures made from one another share and never change: a copy
// of the figures copies a pointer. Reads as the value itself.
template <typename T>
class shared {
 public:
  using value_type = typename T::value_type;
  using const_iterator = typename T::const_iterator;
  using iterator = const_iterator;
  shared() : p_(none()) {}
  shared(T v) : p_(std::make_shared<const T>(std::move(v))) {}
  explicit shared(std::shared_ptr<const T> p) : p_(std::move(p)) {}
  const T& get() const { return *p_; }
  operator const T&() const { return *p_; }
  const_iterator begin() const { return p_->begin(); }
  const_iterator end() const { return p_->end(); }
  auto rbegin() const { return p_->rbegin(); }
  size_t size() const { return p_->size(); }
  bool empty() const { return p_->empty(); }
  template <typename K>
  auto find(const K& k) const {
    return p_->find(k);
  }
  template <typename K>
  const auto& at(const K& k) const {
    return p_->at(k);
  }
  friend bool operator==(const shared& a, const T& b) { return *a.p_ == b; }
  friend bool operator==(const shared& a, const shared& b) { return *a.p_ == *b.p_; }
  template <typename J>
  friend void to_json(J& j, const shared& v) {
    j = *v.p_;
  }
  // The value to change: this one's own, copied first while others share it.
  T& edit() {
    if (p_.use_count() != 1) p_ = std::make_shared<const T>(*p_);
    return const_cast<T&>(*p_);
  }

 private:
  static const std::shared_ptr<const T>& none() {
    static const auto empty = std::make_shared<const T>();
    return empty;
  }
  std::shared_ptr<const T> p_;
};

// A list whose items the lists made from one another share until one of them
// puts another item in an item's place. Reads as a list of items.
template <typename T>
class sharedList {
 public:
  using item = std::shared_ptr<const T>;
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;
    const_iterator() = default;
    explicit const_iterator(typename std::vector<item>::const_iterator it) : it_(it) {}
    const T& operator*() const { return **it_; }
    const T* operator->() const { return it_->get(); }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(it_++); }
    bool operator==(const const_iterator&) const = default;

   private:
    typename std::vector<item>::const_iterator it_;
  };
  using iterator = const_iterator;
  using value_type = T;
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](size_t i) const { return *items_[i]; }
  // The item at i as the lists share it.
  const item& share(size_t i) const { return items_[i]; }
  void reserve(size_t n) { items_.reserve(n); }
  void push_back(T v) { items_.push_back(std::make_shared<const T>(std::move(v))); }
  void push_back(item p) { items_.push_back(std::move(p)); }
  // Puts v in place of the item at i, leaving the shared one to the others.
  void replace(size_t i, T v) { items_[i] = std::make_shared<const T>(std::move(v)); }

 private:
  std::vector<item> items_;
};

// Values under text keys that live as long as the list: one vector, sorted by
// key once every value is in, rather than a node per key.
template <typename V>
class keyedList {
 public:
  using entry = std::pair<std::string_view, V>;
  using const_iterator = typename std::vector<entry>::const_iterator;
  // The values under their keys, each key once.
  void assign(std::vector<entry> all) {
    auto less = [](const entry& a, const entry& b) { return a.first < b.first; };
    if (!std::is_sorted(all.begin(), all.end(), less)) std::sort(all.begin(), all.end(), less);
    v_ = std::move(all);
  }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_iterator find(std::string_view key) const {
    auto it =
        std::lower_bound(v_.begin(), v_.end(), key, [](const entry& e, std::string_view k) { return e.first < k; });
    return it != v_.end() && it->first == key ? it : v_.end();
  }
  bool contains(std::string_view key) const { return find(key) != v_.end(); }
  size_t size() const { return v_.size(); }

 private:
  std::vector<entry> v_;
};

// A table in one flat block of open slots, each holding its key's hash beside
// it. The linking asks its tables of most messages it meets: a lookup here is
// mostly one read of one cache line, where a tree, a sorted list or a node per
// entry takes several, and a key that isn't there is mostly told apart by its
// hash alone, without reading the keys that are. Keys of the same hash are
// compared in full.
template <typename K, typename V, typename Hash>
class FlatTable {
 public:
  // Room for n keys without growing.
  void reserve(size_t n) {
    if (2 * n > slots_.size()) grow(2 * n);
  }
  // The value filed under the key: the given one when it was not there yet.
  V& emplace(const K& key, V v) {
    if (2 * (size_ + 1) > slots_.size()) grow(2 * (size_ + 1));
    const uint64_t h = Hash{}(key);
    slot& s = slots_[at(h, key)];
    if (!s.used) {
      s = slot{h, key, std::move(v), true};
      ++size_;
    }
    return s.v;
  }
  // The value filed under the key; null when there is none.
  const V* find(const K& key) const {
    if (size_ == 0) return nullptr;
    const slot& s = slots_[at(Hash{}(key), key)];
    return s.used ? &s.v : nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  struct slot {
    uint64_t h = 0;
    K key{};
    V v{};
    bool used = false;
  };
  // The slot holding the key, or the empty one where it would go.
  size_t at(uint64_t h, const K& key) const {
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(h) & mask;
    while (slots_[i].used && (slots_[i].h != h || !(slots_[i].key == key))) i = (i + 1) & mask;
    return i;
  }
  void grow(size_t atLeast) {
    size_t n = 16;
    while (n < atLeast) n *= 2;
    std::vector<slot> was = std::move(slots_);
    slots_.assign(n, slot{});
    for (slot& s : was) {
      if (s.used) slots_[at(s.h, s.key)] = std::move(s);
    }
  }
  std::vector<slot> slots_;  // a power of two of them, at most half used
  size_t size_ = 0;
};

// Message ids spread over the slots: ids come in runs, and the product's
// middle bits mix every bit of them.
struct HashID {
  uint64_t operator()(int64_t id) const { return (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ull) >> 20; }
};
template <typename V>
using IDTable = FlatTable<int64_t, V, HashID>;

// Room for the values of one build, kept by whoever makes the builds from a
// block whose values are gone, for the next build to make its values in: the
// block is some ten thousand pages, and pages the process never gave back
// cost no fault and no clearing when they are written again. One room is
// kept, the last given; a block gives its room back from whichever thread
// lets go of it.
template <typename T>
class blockRoom {
 public:
  blockRoom() = default;
  blockRoom(const blockRoom&) = delete;
  blockRoom& operator=(const blockRoom&) = delete;
  ~blockRoom() { free(at_, size_); }
  // Room for at least n values, and how many it holds: the kept room when it
  // is large enough and not many times too large, else a new one with room
  // for some more.
  std::pair<T*, size_t> take(size_t n) {
    {
      const std::lock_guard lock(mu_);
      if (at_ != nullptr && size_ >= n && size_ <= 2 * withRoom(n)) {
        return {std::exchange(at_, nullptr), std::exchange(size_, 0)};
      }
    }
    const size_t size = withRoom(n);
    return {std::allocator<T>().allocate(size), size};
  }
  // Keeps a room no value lives in any more, in place of the one kept.
  void give(T* at, size_t size) {
    std::unique_lock lock(mu_);
    T* was = std::exchange(at_, at);
    const size_t wasSize = std::exchange(size_, size);
    lock.unlock();
    free(was, wasSize);
  }
  static size_t withRoom(size_t n) { return n + n / 16 + 64; }

 private:
  static void free(T* at, size_t size) {
    if (at != nullptr) std::allocator<T>().deallocate(at, size);
  }
  std::mutex mu_;  // guards at_ and size_
  T* at_ = nullptr;
  size_t size_ = 0;
};

// The values of one build side by side in one allocation, which references
// to them keep (shared pointers aliasing the block's). Each is made in its
// place by the worker that makes it, so none is made twice and the block's
// pages are first touched on the workers. Its room comes from the room's
// keeper, and goes back there when the block goes while the keeper lives.
template <typename T>
class block {
 public:
  block(size_t n, const std::shared_ptr<blockRoom<T>>& room) : made_(n, 0), n_(n), room_(room) {
    std::tie(at_, size_) = room->take(n);
  }
  block(const block&) = delete;
  block& operator=(const block&) = delete;
  ~block() {
    for (size_t i = 0; i < n_; ++i) {
      if (made_[i]) std::destroy_at(at_ + i);
    }
    if (auto room = room_.lock()) {
      room->give(at_, size_);
    } else {
      std::allocator<T>().deallocate(at_, size_);
    }
  }
  // An empty value in the i-th place; each place is made once. Every member
  // of a value starts as its own initialiser has it, so the place isn't
  // cleared first as a value-initialised one would be.
  T& make(size_t i) {
    ::new (static_cast<void*>(at_ + i)) T;
    made_[i] = 1;
    return at_[i];
  }
  T& operator[](size_t i) { return at_[i]; }
  size_t size() const { return n_; }

 private:
  T* at_ = nullptr;
  size_t size_ = 0;         // the room's, n_ or more
  std::vector<char> made_;  // by place: made; each written by one worker
  size_t n_;
  std::weak_ptr<blockRoom<T>> room_;
};

}  // namespace pel::cases
