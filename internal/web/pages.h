#pragma once
// The statements behind a chat's message pages, the search page and the media
// grid, for the handlers and for the tests that check their query plans.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/web/filter.h"
#include "internal/web/media_keys.h"
#include "internal/web/records.h"

namespace pel::web {

// A position in a chat's time order: send time and message id.
struct cursor {
  int64_t ts = 0;
  int64_t id = 0;
};
// "time:id" → the position; ok only when both sides could be read. Without a
// colon 0:0; a side that can't be read counts 0; one beyond the 64-bit range
// counts as the nearest limit.
cursor parseCursor(std::string_view text, bool* ok = nullptr);

// The windows of a page part around a position.
enum class window { before, from, after };

// The chat conditions of every page part.
struct chatConds {
  std::string chat;
  std::string who;     // "", "me" or a canonical identity id
  bool media = false;  // only the seven media kinds
};

// One page part: the shared message head, the chat conditions, the window over
// (ts, id), its order and a bound LIMIT of `limit`.
Clause pageQuery(const chatConds& c, window w, cursor at, int64_t limit);

// The page size asked for: 4 to 69 as given, anything else 70.
int pageSize(std::string_view text);

// The search page size and the highest page number a request may ask for.
inline constexpr int kSearchPer = 40;
inline constexpr int64_t kMaxSearchPage = 1000;
// The page number asked for: 1 when missing, unreadable or below 1; at most
// max.
int64_t searchPage(std::string_view text, int64_t max = kMaxSearchPage);

// The most messages a thread gathers (and reads per level).
inline constexpr size_t kThreadMax = 400;
// How far a thread walks up from the message asked about.
inline constexpr int kThreadUp = 60;

// The most ids the find box gets.
inline constexpr int64_t kFindMax = 5000;

// The sentence for one conflict noted while copies of a message were merged.
// The existing value is never shown.
std::string conflictText(std::string_view field, std::string_view existing, std::string_view incoming, people& pp);

// A decimal number; 0 when it can't be read.
int64_t parseID(std::string_view text);

// The media grid's page size; one more is read to learn whether more follow.
inline constexpr int64_t kGridPage = 120;
// How many of the newest index entries a probe reads before it gives up.
inline constexpr int64_t kGridProbe = 8192;

// How a media grid page is read. All give the same rows in the same order.
enum class gridPlan {
  none,     // the kept totals count no candidate: nothing to read
  sorted,   // every candidate read, then sorted: for few candidates
  walk,     // the time index (of the one chat, if one is chosen) walked newest first
            // until the page is full: for many candidates
  probe,    // the walk over the newest kGridProbe entries only, for filters the
            // kept totals can't count; when those hold less than the page, read
            // the page again sorted
  windows,  // for search words: the newest kGridProbe entries of that index, then
            // four times as many each time, until one such window fills the page;
            // each read sorted, the words' matches read only within the
            // window's ids
};

// The plan for a grid page of filter f (kinds already chosen; all: files of
// every status), from the count of its candidates in the kept media totals
// and the messages a walk would pass. Reads two totals; windows for search
// words, probe for the other filters the totals can't count, and either when
// the totals can't be read.
gridPlan mediaGridPlan(sqlite::Conn& c, const filter& f, bool all);

// A window of the time index after a cursor: its entries newer than `newer`
// (all of them when nullopt), whose ids all lie from lo to hi.
struct gridWindow {
  int64_t lo = 0, hi = 0;
  std::optional<int64_t> newer;
};

// The statement that measures the window of the newest `size` entries after
// `before` that a windows plan reads for filter f: one row of their least and
// greatest id, their count and the oldest time among them.
Clause mediaGridWindow(const filter& f, const std::optional<cursor>& before, int64_t size);

// The statement that reads the ids of one grid page of filter f, newest first:
// at most limit messages with a file (stored ones unless all) before the
// position `before`, if given, read by plan (a probe passes at most probe
// index entries; windows reads the one window given).
Clause mediaGridIDs(const filter& f, bool all, const std::optional<cursor>& before, gridPlan plan, int64_t limit,
                    int64_t probe = kGridProbe, const gridWindow& window = {});

// The statement of the grid's counts for filter f (its kinds left out): one
// row of the stored photos, videos, voice notes and files, the files missing
// and the files gone, of the messages it finds.
Clause mediaCounts(const filter& f);

// The ids of one grid page as above, by the given plan or else the one
// mediaGridPlan chooses; a probe that finds fewer than limit is read again
// sorted; windows start at probe entries. Fails with the statement's error.
[[nodiscard]] base::Result<std::vector<int64_t>> mediaGridPage(sqlite::Conn& c, const filter& f, bool all,
                                                               const std::optional<cursor>& before, int64_t limit,
                                                               std::optional<gridPlan> plan = std::nullopt,
                                                               int64_t probe = kGridProbe);

// A grid page's ids and counts read from the kept keys.
struct gridAnswer {
  std::vector<int64_t> ids;
  base::OrderedJson counts;
};
// The ids of one grid page (as mediaGridPage reads them) and the counts of
// its filter (as mediaCounts counts them) from the keys brought to c's
// snapshot, for a filter of files whose words the full-text index holds
// whole, narrowed by chats and kinds only; nullopt for any other filter, or
// when the keys can't stand for c's moment (mediaKeys::with).
[[nodiscard]] std::optional<gridAnswer> mediaGridFromKeys(mediaKeys& keys, sqlite::Conn& c,
                                                          const std::shared_ptr<store::DB>& db, const filter& f,
                                                          bool all, const std::optional<cursor>& before, int64_t limit);

}  // namespace pel::web
