#pragma once
// Totals of messages and media kept by the archive's own triggers in the same
// write that changes the rows (chat_total, chat_day_total, sender_total,
// media_total, person_total, chat_source, chat_code, the files to scan in
// scan_file and scan_left, the chats' stored files in chat_file and
// chat_file_total), and their one-time fill for an archive made before them.

#include <cstdint>
#include <functional>
#include <optional>

#include "internal/store/db.h"

namespace pel::store {

// The local zone's offset from UTC now, in ms.
int64_t LocalOffsetMS();

// The offset (ms) at which chat_day_total's days were counted; nullopt before
// the totals were filled or when unreadable.
std::optional<int64_t> TotalsDayOffset(sqlite::Conn& c);

// Counts every total again from the rows, days at offsetMS. progress gets the
// fraction done (0 to 1) now and then. Inside a Write.
[[nodiscard]] Status FillTotals(Tx& tx, int64_t offsetMS, const std::function<void(double)>& progress = {});

// Counts chat_day_total again at offsetMS (after the local zone changed).
// Inside a Write.
[[nodiscard]] Status FillDayTotals(Tx& tx, int64_t offsetMS);

// Fills the totals once for an archive made before them, and the days again
// when the local zone's offset differs from theirs. Progress goes to the log.
[[nodiscard]] Status UpgradeTotals(DB& db);

}  // namespace pel::store
