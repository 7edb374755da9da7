#pragma once
// The units service: what the units list and the suggestions keep of the
// archive (every message that names a value); and the statements of the units
// pages (named here so that tests can check how SQLite runs them). Every
// value is bound; lists go in as one JSON array.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/web/unit_keys.h"

namespace pel::web {

class Units {
 public:
  Units() = default;
  Units(const Units&) = delete;
  Units& operator=(const Units&) = delete;

  // The kept values and the messages that name them (under their own lock).
  unitKeys& keys() { return keys_; }

 private:
  unitKeys keys_;
};

// The page size of the units list: 1 to kMaxUnits, kDefaultUnits otherwise.
inline constexpr int64_t kMaxUnits = 500;
inline constexpr int64_t kDefaultUnits = 100;
// How many messages the unit page lists at most; "more" says when it left
// some out.
inline constexpr size_t kUnitMessages = 500;

// The thread of a value: the messages that name it (not merged away), the
// messages they describe or reply to, and the members of albums those head.
// Ends with the CTE "media(id)"; one argument, the value.
inline constexpr std::string_view kThreadSQL =
    "WITH s(id) AS (SELECT e.message_id FROM message_entity e JOIN message mx ON mx.message_id=e.message_id "
    "WHERE e.value=? AND mx.merged_into IS NULL), "
    "heads(id) AS (SELECT id FROM s UNION SELECT r.parent_id FROM message_relation r "
    "WHERE r.child_id IN (SELECT id FROM s) AND r.rel_type IN ('describes','reply')), "
    "media(id) AS (SELECT id FROM heads UNION SELECT r.child_id FROM message_relation r "
    "WHERE r.parent_id IN (SELECT id FROM heads) AND r.rel_type='album_member') ";

// The units list reads its rows in two passes, so that no message is read
// twice and none out of order. First the live messages that name a value and
// are no stubs, by id: kUnitMessagesSQL, conditions on m as " AND …", then
// kUnitMessagesOrder (in message order the messages are read front to back,
// each page of them once, where the order of the values would read them at
// random). Then every naming, by kind and value down their index:
// kUnitNamingsSQL, conditions on e as " WHERE …", then kUnitNamingsOrder.
inline constexpr std::string_view kUnitMessagesSQL =
    "SELECT m.message_id, m.ts_sent, m.chat_id FROM message_entity e JOIN v_message m ON "
    "m.message_id=e.message_id WHERE m.is_stub=0";
inline constexpr std::string_view kUnitMessagesOrder = " ORDER BY e.message_id";
inline constexpr std::string_view kUnitNamingsSQL = "SELECT e.kind, e.value, e.message_id FROM message_entity e";
inline constexpr std::string_view kUnitNamingsOrder = " ORDER BY e.kind, e.value";

// The newest message naming each of the values of a JSON array, anywhere.
inline constexpr std::string_view kUnitLatestSQL =
    "SELECT e.value, m.message_id, m.ts_sent FROM message_entity e JOIN v_message m ON m.message_id=e.message_id "
    "WHERE m.is_stub=0 AND e.value IN (SELECT value FROM json_each(?))";

}  // namespace pel::web
