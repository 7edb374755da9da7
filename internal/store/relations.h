#pragma once
// Events that act on an earlier message — an edit, a "deleted for everyone"
// (revoke), a reaction — and the one writer of links between messages.
//
// The target is named as WhatsApp names it: chat, stanza id and direction.
// When it is not in the archive yet a stub stands in for it (stubFor, with a
// "dangling_ref" gap), so the event is never lost and the stub is filled in
// when the message arrives. Every function runs inside the caller's Write and
// is all or nothing: a failure leaves none of its rows behind.

#include <cstdint>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Origins of a message_relation. Explicit (stated by WhatsApp) and manual (the
// user's decision) are kept through every linker run; export_quote and
// inferred are derived and rewritten.
inline constexpr std::string_view kOriginExplicit = "explicit";
inline constexpr std::string_view kOriginExportQuote = "export_quote";
inline constexpr std::string_view kOriginInferred = "inferred";
inline constexpr std::string_view kOriginManual = "manual";

// Records an edit of the message as a new version and makes it the current
// text (an empty body or caption keeps the one there). Only the author may
// edit: when the message's sender is known and the editor is not that same
// person (or is unknown), the edit is kept as an ingest conflict
// "edit_by_other" and the text stays. An edit whose editStanzaID was recorded
// before is not recorded again. The first edit keeps the text before it as
// version 0. New versions are numbered past the highest one held. An empty
// stanzaID names nothing and records nothing.
[[nodiscard]] Status RecordEdit(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe,
                                std::string_view editorID, int64_t editedAt, std::string_view body,
                                std::string_view caption, std::string_view editStanzaID, std::string_view source,
                                int64_t rawID);

// Marks the message deleted for everyone at ts; the first revoke seen counts and
// the content stays. An empty stanzaID records nothing.
[[nodiscard]] Status RecordRevoke(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe, int64_t ts,
                                  std::string_view source, int64_t rawID);

// Records a reaction (an empty emoji: the reaction was taken back) as a row of
// its own per target, reactor and time; the same one again is kept once. An
// empty reactorID or stanzaID records nothing.
[[nodiscard]] Status RecordReaction(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe,
                                    std::string_view reactorID, int64_t ts, std::string_view emoji,
                                    std::string_view source, int64_t rawID);

// Links parent → child (relType reply, album_member, describes or hd_copy).
// A zero id or parent == child does nothing. For a link already held: an
// explicit or manual one never changes; a derived one (inferred, export_quote)
// takes the new confidence and linker version, and becomes explicit or manual
// when such an origin arrives, so a later linker run keeps it. created_at never
// changes. linkerVer 0 is stored as NULL.
[[nodiscard]] Status AddRelation(Tx& tx, int64_t parentID, int64_t childID, std::string_view relType,
                                 std::string_view origin, int64_t linkerVer, double confidence);

}  // namespace pel::store
