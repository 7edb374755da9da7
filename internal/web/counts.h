#pragma once
// Counts that several pages share: messages by kind and messages per local day,
// over a scope given as data, so that no statement is ever put together from
// what a request sent. Stub rows (placeholders made from quotes) never count.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"

namespace pel::web {

// Which messages a count covers.
struct msgScope {
  std::string chat = "";    // one chat id; "" for every chat
  std::string person = "";  // "me" for the owner, a canonical identity id, or "" for everyone
};

// Message counts by kind. text to other are disjoint; deleted and deletedKept
// count messages that also count under their kind.
struct kindTotals {
  int64_t text = 0, photo = 0, video = 0, voice = 0, file = 0, deleted = 0, deletedKept = 0, other = 0;
};
base::OrderedJson toJSON(const kindTotals& k);

// The counts by kind of the scope; all zeros when the query fails.
kindTotals kindCounts(sqlite::Conn& c, const msgScope& s);

// Messages per local day of the scope, ascending, days without messages left
// out: [start of the day in ms, count]. offsetMS is the local zone's offset
// from UTC, used for every day. Empty when the query fails.
using activitySeries = std::vector<std::pair<int64_t, int64_t>>;
activitySeries activity(sqlite::Conn& c, const msgScope& s, int64_t offsetMS);
base::OrderedJson toJSON(const activitySeries& a);

// The WHERE clause of a scope over v_message m (fixed text) and its values.
std::pair<std::string, std::vector<std::string>> scopeClause(const msgScope& s);

}  // namespace pel::web
