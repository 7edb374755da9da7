#pragma once
// What the search and suggestion pages keep between requests: each recent
// filter's total, facets and months, and the senders' sums and the chats the
// suggestions name.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::sqlite {
class Conn;
}

namespace pel::web {

class Server;
class Browsing;

// The suggestions count messages up to this many; more shows as "1,000+".
inline constexpr int64_t kSuggestCountMax = 1000;

class Units;
class people;
struct searchTally;

// A match's place in the results: by sending time, then by id.
struct matchKey {
  int64_t ts = 0, id = 0;
  friend bool operator<(const matchKey& a, const matchKey& b) { return std::tie(a.ts, a.id) < std::tie(b.ts, b.id); }
};

// Every match of a tally, oldest first, in a few sorted runs: those counted
// first, and those of the messages written since. A page of results is read
// from it instead of gathering every match of the words again.
struct matchOrder {
  std::vector<std::shared_ptr<const std::vector<matchKey>>> runs;
  int64_t size = 0;
};

// The total, facets and months of one search filter at one change generation
// (search.cc). A filter without lists also keeps what its matches add up to,
// and where the archive stood then, so that after a write only the messages
// written since are counted.
struct searchMemo {
  std::string key;  // the filter, normalised
  int64_t gen = 0;
  base::OrderedJson v;
  std::shared_ptr<const searchTally> tally;
  // Every match in the answer's order, kept by the newest memos only
  // (Server::SearchOrderBudget).
  std::shared_ptr<const matchOrder> order;
  int64_t seq = 0, maxID = 0;  // the change log's last entry, the greatest message id
  std::string full;            // the chats kept in full
};

class Searches {
 public:
  Searches(const Server& face, Browsing& browsing, Units& units) : face_(face), browsing_(browsing), units_(units) {}
  Searches(const Searches&) = delete;
  Searches& operator=(const Searches&) = delete;

  // What is kept of the filter key: its answer and order when kept at gen,
  // and in before the tally, order and moment kept at another generation.
  struct found {
    std::optional<base::OrderedJson> kept;
    std::shared_ptr<const matchOrder> order;
    searchMemo before;
  };
  found lookup(const std::string& key, int64_t gen);
  // Keeps m as the newest memo of its key; the oldest memos' orders go
  // beyond the face's SearchOrderBudget.
  void keep(searchMemo m);

  // What the suggestions offer for a typed text: the chats whose title holds
  // it, the people by a stored name or a phone number, the values the units
  // list knows, and how many messages match (counted from three characters
  // on, up to a bound the caller cuts at). Read failures leave a list empty.
  struct suggestions {
    base::OrderedJson chats, people, units;
    int64_t messages = 0;
  };
  suggestions suggest(const base::Context& ctx, std::string_view text);

  // Every sender's shown messages summed over the chats, by sender, as of
  // the connection's moment, when chat_version numbers that many chats and
  // their numbers add up to versions (kept while those stand, when oneMoment).
  using senderSumList = std::vector<std::pair<std::string, int64_t>>;
  base::Result<std::shared_ptr<const senderSumList>> senderSums(sqlite::Conn& c, int64_t chats, int64_t versions,
                                                                bool oneMoment);
  // Every chat with a message (aliases too), by rowid, titled as pp names
  // it; kept while peopleVersion (people::preload's answer) stands, each chat
  // read again once its number in chat_version moves.
  struct suggestChat {
    int64_t row = 0;
    std::string id, title, lower;  // lower: the title lower-cased
    bool group = false;
  };
  struct suggestChatList {
    int64_t people = -1;                               // the people version the titles stand for
    int64_t versions = 0;                              // the chats' numbers summed
    std::unordered_map<std::string, int64_t> numbers;  // chat_version as read
    std::vector<suggestChat> chats;
  };
  base::Result<std::shared_ptr<const suggestChatList>> suggestChats(sqlite::Conn& c, people& pp, int64_t peopleVersion,
                                                                    bool oneMoment);

 private:
  const Server& face_;
  Browsing& browsing_;
  Units& units_;
  // memosMu_ guards memos_ (newest last, a few at most); a leaf, held only
  // to look up and insert.
  std::mutex memosMu_;
  std::deque<searchMemo> memos_;
  // suggestMu_ guards what senderSums and suggestChats keep: the sums with
  // the chats' numbers they were read at (how many chats are numbered and
  // their numbers summed), and the chats. A leaf, held only to look up and
  // replace.
  std::mutex suggestMu_;
  struct {
    int64_t chats = -1, versions = -1;
    std::shared_ptr<const senderSumList> sums;
  } senderSums_;
  std::shared_ptr<const suggestChatList> suggestChats_;
};

}  // namespace pel::web
