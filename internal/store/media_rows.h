#pragma once
// The media row of a message: what WhatsApp declared about its file, where the
// file stands in the archive (fetch_status, the vault hash) and whether the
// stored file is the one WhatsApp described. Every copy of a message that
// carries a file passes through upsertMedia; the first makes the row, later ones
// fill what is missing and may move the status on, and hash disagreements
// become ingest conflicts instead of overwriting.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Values of message_media.fetch_status.
inline constexpr std::string_view kFetchPending = "pending";
inline constexpr std::string_view kFetchStored = "stored";
inline constexpr std::string_view kFetchRetryRequested = "retry_requested";
inline constexpr std::string_view kFetchExpired = "expired";
inline constexpr std::string_view kFetchUnrecoverable = "unrecoverable";
inline constexpr std::string_view kFetchMissingExport = "missing_export";
inline constexpr std::string_view kFetchNotOnPhone = "not_on_phone";
inline constexpr std::string_view kFetchNotInBackup = "not_in_backup";
inline constexpr std::string_view kFetchUnreadable = "unreadable";
inline constexpr std::string_view kFetchNotImported = "not_imported";
inline constexpr std::string_view kFetchReleased = "released";

// The description of a message's file as one source gives it. Byte fields hold
// raw bytes (32 for the hashes). Empty texts and byte lists, and sizes,
// dimensions and durations of 0, are stored as NULL.
struct Media {
  std::string MediaType{};  // image, video, audio, document, sticker
  std::string Mime{};
  std::string FileName{};
  std::string FileSHA256{};  // WhatsApp's declared SHA-256 of the plain file
  std::string FileEncSHA{};  // WhatsApp's declared SHA-256 of the encrypted file
  std::string MediaKey{};
  std::string DirectPath{};
  std::string URL{};
  int64_t FileLength = 0;
  int Width = 0;
  int Height = 0;
  double DurationS = 0;
  bool IsPTT = false;
  std::string StoredSHA{};    // the vault hash when the source already stored the file (registered first)
  std::string FetchStatus{};  // a status the source decides, or empty
  std::string FetchError{};   // why a file the source has could not be read
};

// The status a copy brings: "stored" with a stored file, else its own status,
// else "pending" when it carries both key and direct path; may be empty. Pure.
std::string incomingStatus(const Media& media);

// The status of a new row: the incoming status, or "pending" when it has none.
// Pure.
std::string firstStatus(const Media& media);

// The status of an existing row whose status is `current` after a copy bringing
// status `incoming` (no hash disagreement involved): "stored" and an empty
// incoming status change nothing; "pending" wins; "missing_export" and
// "not_imported" give way; "not_imported" never replaces; "unreadable" replaces
// "not_in_backup"; everything else stays. Pure.
std::string nextStatus(std::string_view current, std::string_view incoming);

// Makes or refines the media row of a message by the rules above: declared
// facts fill what the row lacks, download facts (encrypted hash, key, path, URL)
// take the newest copy's, a voice note stays one, and a stored file is replaced
// only when WhatsApp's declared hash vouches for the new one; every other hash
// disagreement is kept as an ingest conflict "media_sha256". hash_match follows.
// A StoredSHA must be registered in media_object first. Errors are returned
// unchanged. Inside a Write only.
[[nodiscard]] Status upsertMedia(Tx& tx, int64_t messageID, const Media& media);

}  // namespace pel::store
