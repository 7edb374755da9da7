#pragma once
// Counts that several pages share, over a scope given as data, so that no
// statement is ever put together from what a request sent: messages by kind
// (countKinds of the search filter) and messages per local day.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// The same counts read from the totals the archive keeps in every write
// (store/totals.h) instead of from the messages; chat "" for every chat.
struct chatTotals {
  int64_t messages = 0, from = 0, to = 0, chats = 0;
  kindCounts kinds;
};
// deletedKept: how many of the deleted messages kept their text or file, when
// the caller knows it (deleted_keys.h); else it is counted.
[[nodiscard]] base::Result<chatTotals> keptTotals(sqlite::Conn& c, const std::string& chat,
                                                  std::optional<int64_t> deletedKept = std::nullopt);

// Messages per local day from the kept day totals; nullopt when they were
// counted at another offset than offsetMS (the scan answers then).
[[nodiscard]] base::Result<std::optional<activitySeries>> keptActivity(sqlite::Conn& c, const std::string& chat,
                                                                       int64_t offsetMS);
// Both of the above, falling back to the scan of the scope for the days.
[[nodiscard]] base::Result<activitySeries> activityOf(sqlite::Conn& c, const std::string& chat, int64_t offsetMS);

// A statement over the kept per-sender totals (person_total, named t) that
// groups them as counting v_message's live messages that are not stubs by
// from_me and the sender's canonical identity, or else address, would: the
// owner as one, every identity with those merged into it, the same groups in
// the same order. Its first columns are from_me, the canonical identity (''
// for none), the greatest address and the messages; more adds columns, where
// adds conditions, order orders the groups.
std::string keptSendersSQL(std::string_view t, std::string_view more, std::string_view where, std::string_view order);

}  // namespace pel::web
