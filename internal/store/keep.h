#pragma once
// How each chat is kept. "full": all history is brought in and every file kept.
// "latest" (a chat without a chat_keep row): history older than LatestCutoff is
// held back and only counted, and files are held for a while, then let go.
//
// Chat ids given here may be "export:" aliases; the mode is read and written
// for the chat they were linked to.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

inline constexpr std::string_view kKeepFull = "full";
inline constexpr std::string_view kKeepLatest = "latest";

// "latest" reaches back 7 days from now (both in ms).
constexpr int64_t LatestCutoff(int64_t now) { return now - int64_t{7} * 24 * 60 * 60 * 1000; }

// The keep mode of a chat on the given connection: "full" only for a row whose
// mode is exactly "full"; anything else, a failed read included, is "latest".
std::string chatKeep(sqlite::Conn& c, std::string_view chatID);
// The mode as last committed (read through the pool). Any thread.
std::string ChatKeep(DB& db, std::string_view chatID);
// The mode as this transaction sees it.
std::string ChatKeep(Tx& tx, std::string_view chatID);

// Records a chat's mode (setBy: "you", "export" or "upgrade"). "full" also
// deletes the chat's media holds and sends its released files back to the
// download queue. A mode other than "full" or "latest" fails with kInvalid
// ("unknown way to keep a chat: …") and writes nothing.
[[nodiscard]] Status SetChatKeep(Tx& tx, std::string_view chatID, std::string_view mode, std::string_view setBy);
// The same as one Write of its own.
[[nodiscard]] Status SetChatKeep(DB& db, const base::Context& ctx, std::string_view chatID, std::string_view mode,
                                 std::string_view setBy);

// Keeps in full ("export") every live chat without a keep row that looks like
// the exported chat: same base name, same type, or a group for an export read
// as individual. Nothing when the export chat has no name, nor when its name
// is only a number in brackets: an empty base name would take in every
// nameless live chat of the type.
[[nodiscard]] Status KeepWithExport(Tx& tx, std::string_view exportChatID);

// Called for every named chat upsert: keeps a live group or individual chat
// that never had a mode set in full ("export") when a full-kept, unlinked export
// chat of an accepted type has its base name; an empty base name matches none.
[[nodiscard]] Status keepLikeExport(Tx& tx, std::string_view chatID, std::string_view chatType, std::string_view name);

// Records how many messages of a "latest" chat wait in one history blob
// (source "history", ref its raw id) or backup (source "backup"). The count
// replaces the earlier one; below 1 removes the record.
[[nodiscard]] Status NoteHeldBack(Tx& tx, std::string_view chatID, int64_t count, std::string_view source,
                                  std::string_view ref);

// When an export chat is linked to its real chat: a full keep of the export
// chat becomes the real chat's (with its set_at and set_by), and the held-back
// counts move over unless the real chat already has the same record.
[[nodiscard]] Status carryKeep(Tx& tx, std::string_view fromChatID, std::string_view toChatID);

// The one-time rule run at opening: every chat holding a message delivered by
// a chat export or an iPhone backup, and every export chat, is kept in full
// ("upgrade"). Runs once per archive (meta chat_keep_init); its own Write.
[[nodiscard]] Status initKeep(DB& db);

// A chat name without a trailing "(digits)" and as NormText compares it, so
// that "Shop Team (2)" and "shop team" match.
std::string baseName(std::string_view name);

}  // namespace pel::store
