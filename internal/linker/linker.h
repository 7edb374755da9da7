#pragma once
// The linker: links between the messages of a chat that no source states
// outright. Replies whose quoted message is in the chat, reply quotes of chat
// exports matched to the message they quote, albums of media sent in a row,
// and captions (a text describing a photo or video) scored and applied,
// offered for review or rejected. It never changes messages; it rewrites only
// the relations and link candidates it derived itself, and it keeps every
// relation a source stated and every decision the user made.

#include <cstdint>
#include <string_view>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace pel::linker {

using base::Result;
using base::Status;

// Written with every relation and link candidate the linker makes, and part of
// each chat's fingerprint key.
inline constexpr int kVersion = 1;

// What one run did, over the chats it linked (chats skipped as unchanged are
// not counted).
struct Stats {
  int64_t Chats = 0;         // chats linked
  int64_t Replies = 0;       // replies whose quoted message was found in the chat
  int64_t ExportQuotes = 0;  // export reply quotes matched to a message
  int64_t Albums = 0;        // albums found (a head with at least one member)
  int64_t AlbumMembers = 0;  // members of those albums
  int64_t Describes = 0;     // captions applied automatically
  int64_t Review = 0;        // captions waiting for the user
  int64_t Rejected = 0;      // caption candidates rejected by rank or score
};

// Links every chat (chatID empty) or one chat. Identity merges since the last
// run are followed first by pairing export rows again. Over every chat, a chat
// whose messages did not change since its last linking is skipped; one given
// chat is always linked. Each chat is read through the pool and written in one
// Write of its own, so two runs may overlap and give the same result. A
// failure in a chat ends the run with "chat <id>: <cause>"; chats linked
// before it keep their links. Never inside a Write; any thread.
[[nodiscard]] Result<Stats> Run(const base::Context& ctx, store::DB& db, std::string_view chatID = {});

// Records the user's answer on a caption pair (the media message and the text
// that may describe it), in one Write: accepting links the two for good,
// rejecting removes any such link. No later run changes the answer. The ids
// must name a media message and a text message of one chat, both visible (not
// merged into another copy, not placeholders); otherwise kInvalid with a
// sentence saying which, and nothing is written. Any thread.
[[nodiscard]] Status Decide(const base::Context& ctx, store::DB& db, int64_t mediaID, int64_t textID, bool accept);

// Takes the user's answer on a pair back, in one Write: a pair only the answer
// made is removed, a pair the linker had scored goes back to review; an undone
// acceptance also removes the link. Then the pair's chat is linked again, so a
// pair the linker had decided by itself gets that decision back at once. A
// pair without a row fails with store::kNoRows; a pair without a manual answer
// is left as it is. Any thread.
[[nodiscard]] Status Undo(const base::Context& ctx, store::DB& db, int64_t mediaID, int64_t textID);

}  // namespace pel::linker
