#pragma once
// Linking an export chat ("export:<slug>", as a chat export files its rows) to
// the real chat it came from. A link makes the export chat's id an alias of the
// real chat, moves its rows over and reconciles them with their live copies.
// Automatic links need the same name and enough messages in common; anything
// less leaves an "export_link_suggested" gap on the real chat for the user
// (several export chats of the name: "export_link_ambiguous"), tested again by
// RecheckExportLinks.
//
// What the user chose for the export chat follows its messages: its keep mode
// and held-back counts, its role, its pin and its sync state move to the real
// chat unless the real chat has its own (which then stays, and the export
// chat's stays behind under its id).
//
// All of it runs inside one Write; database errors are returned unchanged and
// the caller's Write rolls back, links and moves included.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"

namespace pel::store {

inline constexpr std::string_view kGapExportLinkSuggested = "export_link_suggested";
inline constexpr std::string_view kGapExportLinkAmbiguous = "export_link_ambiguous";

// Links the one unlinked export chat whose name (also without a trailing
// " (digits)") compares equal to name, when the two chats share enough
// messages; otherwise opens a suggestion gap on the real chat. Several such
// export chats open an ambiguity gap and link nothing. Returns the export chat
// linked, or "" (also for an empty name).
[[nodiscard]] Result<std::string> AutoLinkExportChat(Tx& tx, std::string_view realChatID, std::string_view name);

// Links unconditionally (the user's "join" and "link" actions).
[[nodiscard]] Status LinkExportChat(Tx& tx, std::string_view exportChatID, std::string_view realChatID);

// The work of a link: the alias (re-pointed when the export chat was linked
// elsewhere before; rows moved there earlier stay there), every message of the
// export chat moved, its chat events, gaps and subjects moved where they don't
// collide, the earlier first-seen time kept, the user's choices carried (see
// above) and the real chat reconciled. Returns the rows merged by the
// reconciliation. The same chat for both does nothing.
[[nodiscard]] Result<int64_t> linkExportChat(Tx& tx, std::string_view exportChatID, std::string_view realChatID);

struct ExportLinks {
  std::vector<std::string> linked;  // export chats linked, in the order linked
  int64_t merged = 0;               // rows merged by their reconciliation
};

// Tests again every open "export_link_suggested" gap of a chat: a gap whose
// export chat is linked by now is closed, any other is tried again.
[[nodiscard]] Result<ExportLinks> RecheckExportLinks(Tx& tx);

// The same in one Write of its own; must not be called inside a Write. Any
// thread.
[[nodiscard]] Result<std::vector<std::string>> RecheckExportLinks(DB& db, const base::Context& ctx);

// Merges the name-only person an export made for name into identityID, when
// identityID is a real person and the name's holder is not. Name compared
// exactly.
[[nodiscard]] Status MergeExportIdentityByName(Tx& tx, std::string_view identityID, std::string_view name);

// ---- Inside the store (tested on their own) ----

struct TryLinked {
  std::string linked;  // the export chat, "" when not linked
  int64_t merged = 0;
};

// Tests one export chat against the real chat and links it, or opens the
// suggestion gap with the verdict ("kind", "no_overlap", "too_few",
// "different"). name is the one the evidence shows as matched.
[[nodiscard]] Result<TryLinked> tryLink(Tx& tx, std::string_view realChatID, std::string_view exportChatID,
                                        std::string_view exportName, std::string_view exportType,
                                        std::string_view name);

struct SharedCount {
  int64_t shared = 0;      // export bodies found in the real chat within 2 minutes
  int64_t compared = 0;    // export bodies inside the real chat's span widened by 2 minutes
  int64_t longShared = 0;  // shared bodies of 12 characters or more
};

// Compares the message bodies of the export chat with those of the real chat.
[[nodiscard]] Result<SharedCount> sharedMessages(Tx& tx, std::string_view exportChatID, std::string_view realChatID);

// The verdict of the overlap test, or "" to link. Pure.
std::string linkVerdict(std::string_view exportType, std::string_view realType, const SharedCount& n);

}  // namespace pel::store
