#pragma once
// Evidence of the cases beyond their own posts: relations and replies of the
// posts (evidence.cc), media runs and nearby posts (runs.cc), later mentions
// and barcodes seen in media (mentions.cc), the single owner of each media
// message, the user's placements, and the media counts. Not part of the
// module's face.

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/cases/build.h"

namespace pel::cases {

// One message that may name a case: every message of the archive (all chats)
// whose body or caption holds four digits in a row, with the tokens its text
// gives.
struct MentionRow {
  int64_t id = 0;
  int64_t ts = 0;
  std::string kind;
  // Looked up among the SRs: the pattern's matches with their leading letters
  // cut, then the SR numbers of the SR reader; each once, in that order.
  std::vector<std::string> srs;
  // Looked up among the form barcodes: the pattern's matches with their
  // letters kept; each once, in text order.
  std::vector<std::string> codes;
  bool operator==(const MentionRow&) const = default;
};
// Mention rows by message id. The kept builder holds them from build to build
// and refreshes the messages the change log names. Held flat, as there are
// many and most hold a token or two: the rows sorted by id, and their tokens
// side by side in one buffer. Rows come in ascending id when the whole archive
// is read and go in at the end; a row put in among them (a message that names
// a number only after an edit) waits beside them until enough have gathered.
class MentionRows {
 public:
  // One list of a row's tokens, as views of the buffer; valid until the rows
  // next change.
  class Tokens {
   public:
    class iterator {
     public:
      using value_type = std::string_view;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const char* p, size_t left) : p_(p), left_(left) { load(); }
      std::string_view operator*() const { return {p_ + skip_, n_}; }
      iterator& operator++() {
        p_ += skip_ + n_;
        --left_;
        load();
        return *this;
      }
      iterator operator++(int) {
        iterator was = *this;
        ++*this;
        return was;
      }
      bool operator==(const iterator& o) const { return left_ == o.left_; }

     private:
      void load();
      const char* p_ = nullptr;
      size_t left_ = 0;  // tokens from here on
      size_t skip_ = 0;  // bytes of the length in front of this token
      size_t n_ = 0;     // bytes of this token
    };
    Tokens() = default;
    Tokens(const char* p, size_t n) : p_(p), n_(n) {}
    iterator begin() const { return {p_, n_}; }
    iterator end() const { return {}; }
    bool empty() const { return n_ == 0; }
    size_t size() const { return n_; }

   private:
    const char* p_ = nullptr;
    size_t n_ = 0;
  };
  // One row as the rows give it out.
  struct Row {
    int64_t id = 0;
    int64_t ts = 0;
    bool text = false;  // the message's kind is "text"
    Tokens srs, codes;  // as in MentionRow
  };

  // Puts the row of the message in, replacing what was held for it; a row
  // without tokens is held too.
  void insert_or_assign(int64_t id, const MentionRow& row);
  void erase(int64_t id);
  void clear();
  size_t size() const { return rows_.size() - gone_ + later_.size(); }
  bool empty() const { return size() == 0; }
  // Calls fn(const Row&) for every row, in ascending id.
  template <typename Fn>
  void each(Fn&& fn) const {
    auto at = later_.begin();
    for (const slot& s : rows_) {
      for (; at != later_.end() && at->first < s.id; ++at) fn(view(at->second));
      if (!s.gone) fn(view(s));
    }
    for (; at != later_.end(); ++at) fn(view(at->second));
  }

 private:
  struct slot {
    int64_t id = 0;
    int64_t ts = 0;
    uint64_t at : 62 = 0;  // where its counts and tokens start in bytes_
    uint64_t text : 1 = 0;
    uint64_t gone : 1 = 0;  // erased; its place is kept until the rows are merged
  };
  slot put(int64_t id, const MentionRow& row);  // the row's tokens at the end of bytes_
  Row view(const slot& s) const;
  size_t bytesOf(const slot& s) const;  // of its counts and tokens in bytes_
  void tidy();                          // merges when enough has gathered
  void merge();                         // later_ into rows_, the gone left out, bytes_ of live rows only
  std::vector<slot> rows_;              // by ascending id
  std::map<int64_t, slot> later_;       // rows put in out of id order, none also in rows_
  std::string bytes_;                   // each row: the two counts, then the tokens, each length first
  size_t gone_ = 0;                     // rows_ erased
  size_t deadBytes_ = 0;                // of bytes_, held by no row
};

// The tokens of one message's text (body, a blank, the caption).
void mentionTokens(std::string_view body, std::string_view caption, MentionRow& row);
// Whether a text holds n digits in a row, all ASCII or all Bengali.
bool hasDigitRun(std::string_view text, int n);
// Whether a body or caption holds four digits in a row (ASCII or Bengali),
// which is what makes a message a mention row.
inline bool mayMention(std::string_view text) { return hasDigitRun(text, 4); }
// Puts the message into rows when its text gives tokens (replacing what rows
// held for it).
void addMention(int64_t id, int64_t ts, std::string_view kind, std::string_view body, std::string_view caption,
                MentionRows& rows);
// Adds every mention row of the archive to rows.
[[nodiscard]] Status readMentions(sqlite::Conn& conn, MentionRows& rows);

// Adds the cases' evidence, fills Owner and Doubt, and counts close calls.
// Returns the first query error.
[[nodiscard]] Status link(BuildState& st, const MentionRows& mentions);
// Photos, Videos, Files and Unsaved of every case; each message counts once per case.
[[nodiscard]] Status countMedia(BuildState& st);

// "SR 1234567", or "the complaint of 2 Jan 2006" for a case without an SR.
std::string caseName(const Case& c);

namespace evidence {

inline constexpr int64_t kNearMS = 900000;      // 15 min from a set's middle
inline constexpr int64_t kRunMS = 20000;        // media this close join one run
inline constexpr int64_t kBatchGapMS = 600000;  // a batch breaks at a 10 min gap

// A message proposed for a case by one rule.
struct Cand {
  Case* c = nullptr;
  std::string_view how;  // one of the rules' fixed names
  int rank = 0;
  int64_t dist = 0;
  std::vector<Case*> alts;
};

using cases::FlatTable;
using cases::HashID;
using cases::IDTable;

// Sorts (id, value) pairs by id alone, equal ids keeping their order, as
// std::stable_sort would: a radix sort over the span of the ids, from the
// lowest digit up, which for the linking's lists of a hundred thousand and
// more is a few passes where a comparison sort takes some twenty.
template <typename T>
void sortByID(std::vector<std::pair<int64_t, T>>& v) {
  if (v.size() < 2) return;
  auto byID = [](const auto& a, const auto& b) { return a.first < b.first; };
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end(), byID);
  const uint64_t low = static_cast<uint64_t>(lo->first);
  const uint64_t span = static_cast<uint64_t>(hi->first) - low;
  constexpr int kBits = 11;
  constexpr uint64_t kMask = (uint64_t{1} << kBits) - 1;
  int passes = 0;
  for (uint64_t rest = span; rest != 0; rest >>= kBits) ++passes;
  if (passes > 3) {  // ids spread wider than three passes cover
    std::stable_sort(v.begin(), v.end(), byID);
    return;
  }
  std::vector<std::pair<int64_t, T>> out(v.size());
  std::array<size_t, kMask + 1> at{};
  for (int pass = 0; pass < passes; ++pass) {
    const int shift = pass * kBits;
    auto digit = [&](const std::pair<int64_t, T>& e) {
      return ((static_cast<uint64_t>(e.first) - low) >> shift) & kMask;
    };
    at.fill(0);
    for (const auto& e : v) ++at[digit(e)];
    size_t sum = 0;
    for (auto& n : at) sum += std::exchange(n, sum);
    for (const auto& e : v) out[at[digit(e)]++] = e;
    v.swap(out);
  }
}

// A media message near the posts. The texts point into the message memo and
// the window's table of merged identities.
struct MediaInfo {
  int64_t id = 0;
  int64_t ts = 0;
  std::string_view chat;
  std::string_view sender;
  int key = -1;        // its (chat, sender) among Keys; -1 when it has no sender
  bool album = false;  // an end of an album relation
};

// The media near the posts, by ascending id.
struct Window {
  std::vector<MediaInfo> media;
  std::unordered_map<std::string, std::string> merged;  // identity -> the one it was merged into
  IDTable<uint32_t> places;                             // of media, once it is whole

  // The place of a message in media, or -1.
  ptrdiff_t place(int64_t id) const {
    const uint32_t* at = places.find(id);
    return at == nullptr ? -1 : static_cast<ptrdiff_t>(*at);
  }
  // Files the places of media, which is whole.
  void index() {
    places.reserve(media.size());
    for (size_t i = 0; i < media.size(); ++i) places.emplace(media[i].id, static_cast<uint32_t>(i));
  }
};

// Albums, and the runs joined to them: each set of messages under its root.
struct Albums {
  std::vector<std::pair<int64_t, int64_t>> of;  // (member, root) by member; the root maps to itself
  std::vector<int64_t> roots;                   // ascending
  std::vector<size_t> start;                    // the members of roots[i] are list[start[i]] to list[start[i + 1]]
  std::vector<int64_t> list;
  IDTable<int64_t> rootIndex;   // of by member
  IDTable<uint32_t> rootPlace;  // the place of each root in roots

  const int64_t* rootOf(int64_t id) const { return rootIndex.find(id); }
  // The members of a root, the root among them; none for another id.
  std::span<const int64_t> membersOf(int64_t root) const {
    const uint32_t* at = rootPlace.find(root);
    if (at == nullptr) return {};
    return {list.data() + start[*at], list.data() + start[*at + 1]};
  }
  // Files of and roots for the lookups above, once they are whole.
  void index() {
    rootIndex.reserve(of.size());
    for (const auto& [id, root] : of) rootIndex.emplace(id, root);
    rootPlace.reserve(roots.size());
    for (size_t i = 0; i < roots.size(); ++i) rootPlace.emplace(roots[i], static_cast<uint32_t>(i));
  }
  // Appends a root with its members; roots come in ascending order.
  void add(int64_t root, std::span<const int64_t> members) {
    if (start.empty()) start.push_back(0);
    roots.push_back(root);
    list.insert(list.end(), members.begin(), members.end());
    start.push_back(list.size());
  }
};

// The (chat, sender) pairs of the posts and media as small numbers.
class Keys {
 public:
  int of(std::string_view chat, std::string_view sender) {
    auto [it, made] = ids_.try_emplace({chat, sender}, static_cast<int>(ids_.size()));
    if (made) pairs_.emplace_back(chat, sender);
    return it->second;
  }
  size_t size() const { return pairs_.size(); }
  // The numbers in the order of their (chat, sender) texts.
  std::vector<int> ordered() const {
    std::vector<int> out(pairs_.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int>(i);
    std::sort(out.begin(), out.end(),
              [&](int a, int b) { return pairs_[static_cast<size_t>(a)] < pairs_[static_cast<size_t>(b)]; });
    return out;
  }

 private:
  using pair = std::pair<std::string_view, std::string_view>;
  struct hash {
    size_t operator()(const pair& k) const {
      const std::hash<std::string_view> h;
      return h(k.first) * 1000003u ^ h(k.second);
    }
  };
  std::unordered_map<pair, int, hash> ids_;
  std::vector<pair> pairs_;
};

// The cases of each post by its message id.
class PostIndex {
 public:
  void reserve(size_t n) { t_.reserve(n); }
  void emplace(int64_t id, const std::vector<Case*>* cases) { t_.emplace(id, cases); }
  // The post's cases; null when the message is no post.
  const std::vector<Case*>* find(int64_t id) const {
    const auto* cases = t_.find(id);
    return cases != nullptr ? *cases : nullptr;
  }
  bool contains(int64_t id) const { return t_.contains(id); }
  size_t size() const { return t_.size(); }

 private:
  IDTable<const std::vector<Case*>*> t_;
};

using AddCand = std::function<void(int64_t id, Case* c, std::string_view how, int rank, int64_t dist,
                                   const std::vector<Case*>& alts)>;
using AddEvidence = std::function<void(Case* c, int64_t id, std::string_view how)>;

// Into how many parts the linking shares out its longer lists among workers;
// 0 leaves it to the length of the list and the cores. Tests set it to see
// that any parts make what one makes.
inline size_t linkParts = 0;

// Runs a query over an id list in chunks: sql holds "%s" where each chunk's
// placeholders go (repeated `times` times, each bound with the chunk's ids).
[[nodiscard]] Status eachIDRow(sqlite::Conn& conn, const std::vector<int64_t>& ids, std::string_view sql, int times,
                               const std::function<void(const sqlite::Stmt&)>& fn);

// Brings every relation of the ids into known.rels.
[[nodiscard]] Status knowRelations(sqlite::Conn& conn, MessageMemo& known, const std::vector<int64_t>& ids);
// Reads every relation of the ids, whose entries in known.rels are there and
// empty; on a failure they are taken out again.
[[nodiscard]] Status readRelations(sqlite::Conn& conn, MessageMemo& known, const std::vector<int64_t>& ids);

// Fills the window with the media near the posts of each chat.
[[nodiscard]] Status loadChatMedia(sqlite::Conn& conn, MessageMemo& known, const std::vector<BuildPost>& posts,
                                   Window& w);
[[nodiscard]] Result<Albums> loadAlbums(sqlite::Conn& conn, MessageMemo& known, const Window& w);
// postKey holds the key of each post (-1 when it has no sender), the window's
// media theirs.
void addRuns(Albums& albums, const Window& w, const std::vector<BuildPost>& posts, const std::vector<int>& postKey,
             const Keys& keys);
void nearby(const std::vector<BuildPost>& posts, const std::vector<int>& postKey, const Keys& keys,
            const PostIndex& byPost, const Window& w, const Albums& albums, const AddCand& add);

// What the mention rows give the cases, worked out from the cases' SRs,
// barcodes and report times alone, so that it may run beside the other steps.
struct Mentions {
  struct Hit {
    int64_t id = 0;
    Case* c = nullptr;
    std::string_view how;
    bool text = false;  // evidence at once; else a candidate
  };
  struct tables;
  bool any = false;                                  // whether any case has an SR or barcode to look up
  std::vector<Hit> hits;                             // in the order found
  std::vector<std::pair<Case*, std::string>> notes;  // in the order of the cases' places in memory
  std::unique_ptr<tables> t;

  Mentions();
  ~Mentions();
  Mentions(Mentions&&) noexcept;
  Mentions& operator=(Mentions&&) noexcept;
};
Mentions findMentions(const std::vector<std::shared_ptr<Case>>& cases, const MentionRows& mentions,
                      const PostIndex& byPost);
// Links what was found, then the barcodes seen in media.
[[nodiscard]] Status linkMentions(BuildState& st, const Mentions& found, const AddEvidence& addEvidence,
                                  const AddCand& add);

}  // namespace evidence

}  // namespace pel::cases
