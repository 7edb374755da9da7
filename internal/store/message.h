#pragma once
// The one way messages enter the archive. Every copy of a message, live, from
// history, from a chat export or from an iPhone backup, goes through
// UpsertMessage: it either inserts a new row with its search text, source,
// entities, mentions and media row, or recognises a copy the archive already
// holds and merges into it. Copies only ever add information: empty columns are
// filled, a finer send time replaces a coarser one, flags are only set, rows of
// sources, entities and mentions are only added, and a text that disagrees with
// the stored one becomes an ingest conflict (or, for an edited message, its
// text before the first edit) instead of overwriting it.
//
// Everything here runs inside a Write and stamps what it writes with tx.Now.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/media_rows.h"
#include "internal/store/text.h"

namespace pel::store {

// The input record of UpsertMessage, one copy of one message as a source gives
// it. UpsertMessage writes back the resolved chat, the precision, a synthetic
// stanza id and ExportChat, also when it fails later.
struct Message {
  std::string ChatID;    // a WhatsApp address or "export:<slug>"; becomes the resolved chat
  std::string StanzaID;  // WhatsApp's message id; empty for an export row
  bool FromMe = false;
  std::string SenderIdentityID;  // empty when the sender is not resolved
  std::string SenderAddr;        // address or export name as the source gave it
  std::string Kind;              // "text", "image", …; "unknown"; "media" for an export file of unknown type
  int64_t TsSent = 0;            // ms
  std::string TsPrecision;       // "ms", "s", "min" or "none"; empty means "ms"
  std::string Body;
  std::string Caption;
  bool IsForwarded = false;
  bool IsViewOnce = false;
  bool IsEphemeral = false;
  std::string QuotedStanzaID;
  std::string QuotedSenderAddr;
  std::string QuotedPreview;
  std::string AlbumParentID;
  bool DeletedMarker = false;
  bool IsStub = false;  // a placeholder made from a reference to the message
  std::vector<Mention> Mentions;
  std::optional<store::Media> Media;
  std::string Source;      // md_live, md_history, md_ondemand, legacy_ios, export_txt, export_md
  int64_t RawID = 0;       // the raw event of this copy; 0 adds no source row
  std::string ExportKey;   // an export line's key; makes the synthetic stanza id
  bool Reconcile = false;  // reconcile the row's minute although it has a stanza id
  // The caller reconciles the row's minute itself, once for all of its rows
  // of that minute (an import: a minute of thousands of rows, each upsert
  // reading the whole minute again, made it quadratic).
  bool ReconcileLater = false;
  std::string ExportChat;  // set by UpsertMessage with a synthetic stanza id
};

struct Upserted {
  int64_t id = 0;        // the row that now stands for the copy (a root when merged)
  bool created = false;  // a new row that was neither merged away nor absorbed export rows
};

// Inserts the copy as a new message or merges it into the copy already held
// (same resolved chat, stanza id and direction; for a synthetic id the same id
// and direction in any chat). An export row (no stanza id) gets
// SyntheticID(the chat id given, ExportKey), and it and any copy marked
// Reconcile (stubs excepted) has its minute reconciled with the other copies,
// unless ReconcileLater says the caller does so.
// The chat must exist, and a new row needs an existing raw event. All or
// nothing: a failure leaves no row of this call behind and the transaction
// usable. The insert's failure is wrapped as "insert message: …"; others are
// returned unchanged.
[[nodiscard]] Result<Upserted> UpsertMessage(Tx& tx, Message& m);

// The message with this stanza id in the alias-resolved chat, fromMe 0 or 1, or
// -1 for either direction; rows not merged into another first. 0 when none.
[[nodiscard]] Result<int64_t> FindMessage(Tx& tx, std::string_view chatID, std::string_view stanzaID, int fromMe);

// The family of a kind: gif, image and sticker are "image"; ptt and audio
// "audio"; deleted and revoked "deleted"; "" and unknown "unknown"; any other
// kind is its own family. Pure.
std::string KindFamily(std::string_view kind);

// How fine a time precision is: ms 3, s 2, min 1, anything else 0. Pure.
int precRank(std::string_view precision);

// ---- Shared inside the store ----

// Follows merged_into up to 4 hops; a failed read stops where it is.
int64_t rootOf(Tx& tx, int64_t id);

// True when some row was merged into id. A failed read answers false.
bool absorbedExport(Tx& tx, int64_t id);

// The message an edit, revoke or reaction names: the one held (either
// direction), or a new stub (kind "unknown", time ts, no sender) with an open
// "dangling_ref" gap keyed by the stanza id. The stub's row and its first
// source row name the raw event that referred to it; the copy that later
// upgrades it adds its own source row and leaves the row's source and raw id.
[[nodiscard]] Result<int64_t> stubFor(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe,
                                      int64_t ts, std::string_view seenVia, int64_t rawID);

// Whether an edit sent by editor may change a message written by author: only
// the author may edit, so the editor must be known and the same person
// (canonical identity) as the author.
bool isAuthor(Tx& tx, std::string_view author, std::string_view editor);

// Adds the barcodes and SR numbers of the copy's body, caption and file name,
// and its mentions, to the message; existing rows stay, nothing is removed.
[[nodiscard]] Status addEntitiesAndMentions(Tx& tx, int64_t messageID, const Message& m);

// The search texts of a Tx::WholeWrite. beginStagingTexts readies the
// connection's temporary table and answers whether staging is on; syncing a
// message's texts then adds a row to it, and flushTexts writes the rows to
// message_text in the order they came (a few thousand at the most are held). Any
// store code that touches message_text in some other way calls flushTexts
// first; it does nothing when nothing is staged.
bool beginStagingTexts(Tx& tx);
[[nodiscard]] Status flushTexts(Tx& tx);

// Runs fn inside a savepoint of the caller's transaction: when fn fails, what
// it wrote is rolled back and the transaction stays usable. fn returns a Status
// or Result. Inside a Tx::WholeWrite there is no savepoint: a failure ends
// the whole write, and is noted so that it can't commit.
template <typename F>
auto inSavepoint(Tx& tx, F&& fn) -> std::invoke_result_t<F&> {
  if (tx.InWholeWrite()) {
    auto r = fn();
    if (!r) tx.NoteFailedStep(r.error());
    return r;
  }
  auto& c = tx.Conn();
  if (auto s = c.Exec("SAVEPOINT store_step"); !s) return std::unexpected(s.error());
  auto r = fn();
  if (!r) {
    // When SQLite has already rolled the whole transaction back these fail too;
    // the caller's Write then reports the transaction as gone.
    (void)c.Exec("ROLLBACK TO store_step");
    (void)c.Exec("RELEASE store_step");
    return r;
  }
  if (auto s = c.Exec("RELEASE store_step"); !s) return std::unexpected(s.error());
  return r;
}

}  // namespace pel::store
