#pragma once
// Counts that several pages share, over a scope given as data, so that no
// statement is ever put together from what a request sent: messages by kind
// (countKinds of the search filter) and messages per local day.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/filter.h"

namespace pel::web {

// Which messages a count covers.
struct msgScope {
  std::string chat = "";    // one chat id; "" for every chat
  std::string person = "";  // "me" for the owner, a canonical identity id, or "" for everyone
};

// The scope as a clause over v_message m: fixed text, the ids bound. Stub rows
// (placeholders made from quotes) are left out unless withStubs.
Clause scopeClause(const msgScope& s, bool withStubs = false);

// The counts by kind of the scope's messages, stubs left out.
kindCounts countScope(sqlite::Conn& c, const msgScope& s);

// Messages per local day, ascending, days without messages left out: [start of
// the day in ms, count]. offsetMS is the local zone's offset from UTC, used
// for every day. Empty when the query fails.
using activitySeries = std::vector<std::pair<int64_t, int64_t>>;
activitySeries activity(sqlite::Conn& c, const Clause& where, int64_t offsetMS);
activitySeries activity(sqlite::Conn& c, const msgScope& s, int64_t offsetMS);
base::OrderedJson toJSON(const activitySeries& a);

}  // namespace pel::web
