#pragma once
// Export-to-live reconciliation. A chat export carries no WhatsApp message ids,
// so its rows ("x-" stanza ids) are matched to their live copies (live, history
// or iPhone-backup rows) by minute buckets: the rows of one chat, one direction
// and one whole minute of send time. Inside a bucket every export row is scored
// against every live row (pairLevel, 5 = same file down to 1 = weak), and pairs
// are accepted strongest first, only where the choice is unambiguous. Each
// accepted pair is merged with mergeRows (merge_rows.h).
//
// The pairing itself (pairBucket and below) is pure: it reads nothing and works
// on rows held in memory, so it can run and be tested without an archive.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/people.h"

namespace pel::store {

// Width of a bucket in milliseconds.
inline constexpr int64_t kBucketMS = 60'000;

// The start of the minute that holds t (floor, also for times before 1970).
constexpr int64_t bucketStart(int64_t t) {
  const int64_t rem = t % kBucketMS;
  return rem < 0 ? t - rem - kBucketMS : t - rem;
}

// One row of a bucket as the pairing sees it.
struct PairRow {
  int64_t id = 0;                  // message_id
  std::string kind;                // kind as stored
  std::string text;                // NormText of body + " " + caption
  std::vector<std::string> alts;   // live rows with edits: the same text of every version
  int64_t ts = 0;                  // ts_sent
  std::string prec;                // ts_precision: "ms", "s" or "min"
  std::string sender;              // sender identity taken one merge step, or ""
  std::string senderAddr;          // sender_addr; for an export row the name it shows
  bool resolved = false;           // kinds.pn || kinds.lid
  std::vector<std::string> names;  // NormText of the sender's live export names
  AddrKinds kinds;                 // live pn / lid of the sender (both for the owner)
  std::string sha;                 // sha256 of the stored file (raw bytes), or ""
  std::string wa;                  // WhatsApp's declared wa_file_sha256, or ""
  bool deleted = false;            // deleted_marker, revoked_at, or the "deleted" family
  std::string exportChat;          // export_chat, or ""
};

// An accepted pair: export row x merged into live row r. A strong pair is lone
// and unambiguous enough to teach the export's sender name (mergeRows).
struct Pair {
  int64_t x = 0;
  int64_t r = 0;
  bool strong = false;
};

// A scored edge between export row x and live row r (indexes into their lists).
struct Edge {
  size_t x = 0;
  size_t r = 0;
  int level = 0;
};

// One connected group of edges: its export and live indexes, ascending.
struct Component {
  std::vector<size_t> xs;
  std::vector<size_t> rs;
};

// Whether the export row's kind may stand for the live row's (KindFamily; a
// deleted export row only for a deleted live row; an export "media" row for any
// file family but never "unknown"). Pure.
bool kindsCompatible(const PairRow& x, const PairRow& r);

// Whether live text b, which mentions numbers (an @ and at least five digits),
// equals export text a where the export shows names in their place. Both texts
// already normalised. Live texts too long to turn into a pattern answer false.
// Pure; any thread.
bool mentionEqual(std::string_view a, std::string_view b);

// How surely export row x and live row r are one message: 5 same file, 4 same
// text (or equal apart from mentions), 3 one text begins with the other, 2 and
// 1 empty texts or deleted rows, 0 no pair. loose skips the different-people
// check. Pure.
int pairLevel(const PairRow& x, const PairRow& r, bool fromMe, bool loose);

// The connected groups of the edges over n export rows, in the order their
// first node appears among the edges. Pure.
std::vector<Component> components(const std::vector<Edge>& edges, size_t n);

// The pairs to merge among one bucket's export rows xs and live rows rs, in the
// order they were accepted. Rows are taken in time order (ts, then id) whatever
// order they are given in, and each row is paired at most once. Pure.
std::vector<Pair> pairBucket(const std::vector<PairRow>& xs, const std::vector<PairRow>& rs, bool fromMe);

// One bucket's rows that take part (not merged, not stubs), in time order.
struct Bucket {
  std::vector<PairRow> exports;
  std::vector<PairRow> lives;
};

// Reads the bucket of chatID and direction fromMe that begins at start. When
// either list is empty the other is returned without versions or names.
[[nodiscard]] Result<Bucket> loadBucket(Tx& tx, std::string_view chatID, bool fromMe, int64_t start);

// Pairs and merges the export rows of the minute that holds t with live rows of
// the same chat and direction. A live row takes at most one row from each
// export chat. Returns the number of export rows merged. Database errors are
// returned unwrapped; the caller's Write then rolls everything back.
[[nodiscard]] Result<int64_t> reconcileBucket(Tx& tx, std::string_view chatID, bool fromMe, int64_t t);

// Runs reconcileBucket on every bucket of the chat that holds unmerged export
// rows and live rows in the same direction. Returns the rows merged.
[[nodiscard]] Result<int64_t> ReconcileChat(Tx& tx, std::string_view chatID);

}  // namespace pel::store
