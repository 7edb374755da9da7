#pragma once
// Merging an export row into its live copy once reconciliation has paired them
// (reconcile.h), and carrying what is attached to one message row over to
// another. The export row stays in the archive, marked merged_into the live row,
// with its own content, sources and media row; every view shows the live row.

#include <cstdint>

#include "internal/store/db.h"

namespace pel::store {

// Buckets reconciled per write transaction by ReconcileAfterMerges.
inline constexpr size_t kReconcileSlice = 100;

// Merges export row x into live row l inside the caller's Write: l takes x's
// body, caption, quote and quoted sender where its own are NULL and the
// forwarded flag when x has it; x and every row merged into x point at l; links,
// relations, reactions, sources, entities, mentions and media are carried over
// (carryOver). A strong pair of a message not sent by the owner also teaches the
// export's sender name to l's sender: as an export_name address when x's sender
// is known only by export names (which may merge that identity into l's), and
// always as an export_name name in x's chat. x == l does nothing. Database
// errors are returned unwrapped and the Write rolls back.
[[nodiscard]] Status mergeRows(Tx& tx, int64_t x, int64_t l, bool strong);

// Moves relations, reactions and link candidates from row from to row to (the
// user's manual decisions and explicit relations winning over derived ones where
// both rows had the same link), copies sources, entities and mentions, and ends
// with carryMedia. A link both rows had survives once, on to.
[[nodiscard]] Status carryOver(Tx& tx, int64_t from, int64_t to);

// Gives row to the file information of row from's media row: a new media row
// ("stored" with from's file, else "missing_export") when to has none; else the
// missing type, MIME type and name, and from's file when to has none of its own.
// A file whose hash disagrees with to's declared or stored hash is not taken
// and becomes a "media_sha256" ingest conflict.
[[nodiscard]] Status carryMedia(Tx& tx, int64_t from, int64_t to);

// Reconciles again the minute buckets that identity merges after since (ms) may
// have changed: those holding an unmerged export row (of a real chat) sent by a
// changed identity, or beside a row of one in the same direction. Changed are
// the identities merged after since and those they were merged into. Reads
// through the pool, then takes one Write per kReconcileSlice buckets, so other
// writers go between slices; must not be called inside a Write. Returns the
// rows merged. On an error the slice that failed is rolled back, the slices
// before it stay committed, and *committed (when given) holds their count.
// Any thread.
[[nodiscard]] Result<int64_t> ReconcileAfterMerges(DB& db, const base::Context& ctx, int64_t since,
                                                   int64_t* committed = nullptr);

}  // namespace pel::store
