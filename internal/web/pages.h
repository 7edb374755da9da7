#pragma once
// The statements behind a chat's message pages, the search page and the media
// grid, for the handlers and for the tests that check their query plans.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/web/filter.h"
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
  std::string who;   // "", "me" or a canonical identity id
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

// How a media grid page is read. All three give the same rows in the same order.
enum class gridPlan {
  none,    // the kept totals count no candidate: nothing to read
  sorted,  // every candidate read, then sorted: for few candidates
  walk,    // the time index (of the one chat, if one is chosen) walked newest first
           // until the page is full: for many candidates
  probe,   // the walk over the newest kGridProbe entries only, for filters the
           // kept totals can't count; when those hold less than the page, read
           // the page again sorted
};

// The plan for a grid page of filter f (kinds already chosen; all: files of
// every status), from the count of its candidates in the kept media totals
// and the messages a walk would pass. Reads two totals; probe when the filter
// holds what the totals can't count or they can't be read.
gridPlan mediaGridPlan(sqlite::Conn& c, const filter& f, bool all);

// The statement that reads the ids of one grid page of filter f, newest first:
// at most limit messages with a file (stored ones unless all) before the
// position `before`, if given, read by plan (a probe passes at most probe
// index entries).
Clause mediaGridIDs(const filter& f, bool all, const std::optional<cursor>& before, gridPlan plan, int64_t limit,
                    int64_t probe = kGridProbe);

// The ids of one grid page as above, by the given plan or else the one
// mediaGridPlan chooses; a probe that finds fewer than limit is read again
// sorted. Fails with the statement's error.
[[nodiscard]] base::Result<std::vector<int64_t>> mediaGridPage(sqlite::Conn& c, const filter& f, bool all,
                                                               const std::optional<cursor>& before, int64_t limit,
                                                               std::optional<gridPlan> plan = std::nullopt,
                                                               int64_t probe = kGridProbe);

}  // namespace pel::web
