#pragma once
// Chats: their rows and names, the export chats linked to them, and the events
// in them that are not messages. Inside a Write only.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Creates or updates a chat. A known chat keeps its name when name is empty,
// takes chatType only while its stored type is 'unknown', moves first_seen_at
// back to an earlier ts and never changes its source. A non-empty name is also
// recorded as a subject and may keep the chat in full like an export chat of
// the same base name (see keep.h). ts 0 means tx.Now.
[[nodiscard]] Status UpsertChat(Tx& tx, std::string_view chatID, std::string_view chatType, std::string_view name,
                                std::string_view source, int64_t ts = 0);

// The real chat an "export:" id was linked to, else the id unchanged. One hop;
// a failed read answers the id unchanged.
std::string ResolveChat(Tx& tx, std::string_view chatID);

// Records something that happened in a chat (join, leave, subject, call, …).
// An empty actor or subject is stored as NULL, an empty detail as '' (so the
// same event is recorded once), rawID 0 as NULL. ts is taken as given.
[[nodiscard]] Status AddChatEvent(Tx& tx, std::string_view chatID, std::string_view eventType, std::string_view actorID,
                                  std::string_view subjectID, int64_t ts, std::string_view detail, int64_t rawID);

}  // namespace pel::store
