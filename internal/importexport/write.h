#pragma once
// The import's one write transaction: raw events of the chat texts, the chat
// kept in full, notices as chat events, messages with their senders, mentions
// and media (copied into the vault before it, outside the write lock), the
// gaps found on the way and the run with its report.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/importexport/collect.h"
#include "internal/importexport/internal.h"
#include "internal/importexport/keys.h"
#include "internal/store/db.h"
#include "internal/store/vault.h"

namespace pel::importexport {

// The attachments of an import, copied into the vault before its write.
class MediaCopies {
 public:
  // What copying one attachment gave.
  struct Outcome {
    std::optional<base::Error> failed;  // the file couldn't be opened or stored
    store::Stored stored;
  };
  // The outcome for entry i, asked for in entry order with `next` (from 0)
  // kept by the caller; null when the entry has no file of the export.
  const Outcome* take(size_t entry, size_t& next) const;

 private:
  friend Result<MediaCopies> copyMedia(const base::Context&, const Bundle&, const Entries&, store::VaultClaim&,
                                       const std::filesystem::path&, const std::function<void(const Progress&)>&);
  std::vector<size_t> entries_;    // the entries with a file of the export, in order
  std::vector<Outcome> outcomes_;  // one per entry of entries_
};

// Copies every file of the bundle that a media entry names into the vault
// through the claim, on a few threads, outside any Write. A file that can't be
// read or stored is an outcome, not an error. Fails with ErrLowDisk when the
// drive of `dir` would fall below kFreeFloor (nothing after that file is
// copied) and with the context's error when it ends; what was copied stays
// with the claim. Progress, on the caller's thread when there are files:
// "copying", files done of files. Any thread.
[[nodiscard]] Result<MediaCopies> copyMedia(const base::Context& ctx, const Bundle& bundle, const Entries& entries,
                                            store::VaultClaim& claim, const std::filesystem::path& dir,
                                            const std::function<void(const Progress&)>& progress);

// What the driver hands the transaction.
struct WriteInput {
  std::string path;  // as the caller gave it
  const Bundle* bundle = nullptr;
  const MediaCopies* media = nullptr;  // the attachments copied; null: none
  const Entries& entries;
  const Keys& keys;      // one per entry, "" for notices
  std::string chatID;    // the export chat id
  std::string chatType;  // "individual" or "group"
  std::string name;
  bool madeUp = false;
  std::string fileName;  // keys the date record and this file's gaps
  Location loc = nullptr;
  std::function<void(const Progress&)> progress;
  // Ends the write when cancelled: the transaction fails and nothing of the
  // import stays.
  base::Context ctx;
};

// Writes the import into tx, filling the counted fields of *r and storing it
// as the run's report. Any error ends the transaction (the caller's Write
// rolls everything back); a media file that couldn't be read or stored is
// listed in MediaFailed instead. A cancelled in.ctx ends it with the
// context's error.
[[nodiscard]] Status writeImport(store::Tx& tx, const WriteInput& in, ImportResult* r);

// The chat event type of a notice ("add", "remove", "leave", "join",
// "subject" or "system_text") from its lower-cased text.
std::string_view systemType(std::string_view lowered);
// A sender name of digits, blanks, hyphens and brackets (an optional leading
// "+") with more than 6 digits as a phone-number address; else "".
std::string phoneJID(std::string_view name);
// The MIME type of a file name's extension (case aside), or "".
std::string mimeForExt(std::string_view fileName);

// An import stops rather than take the archive's drive below this, the level
// under which live saving pauses too.
inline constexpr uint64_t kFreeFloor = uint64_t{500} << 20;

// The free-space probe (store::DiskFree in the program); a test seam.
using DiskFreeFn = std::function<Result<store::DiskSpace>(const std::filesystem::path&)>;
DiskFreeFn& diskFreeProbe();
// Fails with ErrLowDisk when the drive of `dir` has less than kFreeFloor plus
// `need` bytes free; a probe that fails counts as room enough.
[[nodiscard]] Status checkRoom(const std::filesystem::path& dir, uint64_t need);

}  // namespace pel::importexport
