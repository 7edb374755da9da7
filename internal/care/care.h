#pragma once
// Archive care: what the archive lacks or doubts (the health rows), the full
// check of the raw log and the vault, and the user's answers to import gaps.
// The web handlers call these and word nothing of their own beyond the page.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/importexport/importexport.h"
#include "internal/iosimport/iosimport.h"
#include "internal/store/db.h"

namespace pel::care {

using base::Result;
using base::Status;

// ---- Gap actions ----

// The actions the user may take on a gap type: "join", "link", "seen"; none
// for types not listed.
std::vector<std::string> GapActions(std::string_view gapType);

// The action isn't one of GapActions(gapType).
inline constexpr base::Sentinel kActionNotAllowed{"that action isn't allowed for this gap type"};
// join or link found no open gap of the kind for the chat, or several.
inline constexpr base::Sentinel kWhichChat{"couldn't tell which chat to join this to"};
inline constexpr base::Sentinel kWhichExport{"couldn't tell which export to join to this chat"};

// Carries out action on the gaps of gapType of chatID ("" = archive-wide), in
// one write:
//   join (same_name_chat): chatID becomes an alias of the chat the one open
//     gap's key names (followed through aliases); that gap is filled on both
//     sides;
//   link (export_link_suggested): the export chat of the one open gap's key
//     becomes an alias of chatID; the gap is filled;
//   seen: the open and recovering gaps of the type on chatID are dismissed.
// kActionNotAllowed before any write; kWhichChat or kWhichExport roll back.
// Any thread, never inside a Write.
[[nodiscard]] Status GapAction(store::DB& db, const base::Context& ctx, std::string_view chatID,
                               std::string_view gapType, std::string_view action);

// ---- Health rows ----

// One row of the health page.
struct HealthRow {
  std::string ChatID;    // "" for archive-wide rows
  std::string ChatName;  // the chat's stored name, as the archive has it
  std::string Kind;      // a gap type, or media_missing, media_skipped, media_unreadable,
                         // media_not_on_phone, media_gone, unknown_kind, raw_only, unencodable
  std::string Text;
  int64_t N = 0;
  std::string Status;  // open, recovering or unrecoverable
  std::vector<std::string> Actions;
};

// The page's shared wording that the rows use.
struct Words {
  // The sentence of a gap group: (gap type, count, greatest evidence text).
  std::function<std::string(std::string_view, int64_t, std::string_view)> gap;
  // " (a, b)" for a comma list of unread kind names, "" for none.
  std::function<std::string(std::string_view)> kinds;
};

// The rows in page order: gaps (not media_missing), media not saved, messages
// of unread kinds, raw leftovers. Each of the four steps reads on its own; one
// whose query fails adds nothing. Any thread.
std::vector<HealthRow> HealthRows(store::DB& db, const base::Context& ctx, const Words& words);

// ---- The archive check ----

// The outcome of a full check, as stored in meta last_check.
struct CheckOutcome {
  int64_t at = 0;       // ms, when the raw-log check ended
  int64_t records = 0;  // raw-log rows checked
  std::optional<int64_t> files;  // vault files checked, when the vault was
  std::string problem;  // "" when all is well
  bool ok() const { return problem.empty(); }
};
base::OrderedJson ToJSON(const CheckOutcome& o);

// Steps of the check as (text, fraction) for a job's progress.
using Progress = std::function<void(std::string_view, double)>;

// Re-verifies the raw log's chain and, when it holds, re-hashes every vault
// file; stores the outcome in meta last_check in one write (a failed write is
// ignored) and returns it. Never fails: every failure is the outcome's problem.
// Any thread, never inside a Write.
CheckOutcome CheckArchive(store::DB& db, const base::Context& ctx, const Progress& progress);

// The sentence of a sound check: "All good: every message and 3 files are
// exactly as they were saved."
std::string CheckResult(const CheckOutcome& o);

// ---- Imports ----

// One iPhone backup found on this computer.
struct Backup {
  std::string Dir, Device, Model, IOS;
  int64_t Date = 0;  // ms
  bool Encrypted = false;
  int64_t Imported = 0;  // ms of the latest finished ios_backup run of Dir; 0 when never
};
// The backups under each root (a root that can't be read is passed over),
// newest first. Any thread.
std::vector<Backup> Backups(store::DB& db, const base::Context& ctx, const std::vector<std::string>& roots);
// "iPhone" or "iPad" for such product types, else the type unchanged.
std::string ModelName(std::string_view productType);

// One finished import.
struct Run {
  std::string Kind, Name;
  int64_t At = 0;
  std::string Summary;
};
// The 20 newest finished runs, newest first; none when the read fails.
std::vector<Run> Runs(store::DB& db, const base::Context& ctx);
// One line from a run's stored report; "" when it can't be made.
std::string RunSummary(std::string_view kind, std::string_view stats);

// 1234567 as "1,234,567".
std::string Commas(int64_t n);
// "5 March 2024" in the computer's zone.
std::string LongDay(int64_t ms);

// The iPhone backup job's words: its progress ("Opening the backup", or
// "1,234 of 5678 messages · 12 files saved" and done ÷ total), the sentence of
// a failure, and the paragraph of a success.
std::pair<std::string, double> BackupProgress(std::string_view stage, int64_t done, int64_t total, int64_t stored);
std::string BackupFailure(const base::Error& e);
std::string BackupResult(const iosimport::Result& r);

// The chat-export job's words: the sentence of a failure and the paragraph of
// a success.
std::string ExportFailure(const base::Error& e);
std::string ExportResult(const importexport::ImportResult& r);

// ---- Uploaded chat exports ----

// The upload would leave the archive's drive with less than 500 MiB free.
inline constexpr base::Sentinel kUploadLowDisk{"not enough free disk space for the upload"};

// The files of one upload, written as they arrive into a new folder
// tmp/export-XXXXXX (0700) of the data folder, each under its own base name
// (0600) in its folder "files". The folder and everything in it go when the
// object does. One thread.
class UploadFolder {
 public:
  // Makes the folder; budget: what the upload may write before the drive
  // would fall under 500 MiB free (kUploadLowDisk when that is nothing).
  [[nodiscard]] static Result<std::unique_ptr<UploadFolder>> Make(const std::filesystem::path& dataDir);
  ~UploadFolder();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // kUploadLowDisk when size bytes wouldn't fit.
  [[nodiscard]] Status Fits(uint64_t size) const;
  // Starts the file the browser calls browserName ("\" read as "/", its last
  // part kept) and answers the sink for its bytes, which answers false when a
  // write fails or the budget is spent (Failure() then says which). A name
  // that would be the folder or its parent ("", ".", "..", or one holding a
  // NUL) is passed over: an empty sink, and a line in the log.
  std::function<bool(std::string_view)> Start(std::string_view browserName);
  // Ends the file being written: a later file of an earlier name replaces it.
  [[nodiscard]] Status Finish();
  // Removes the folder with everything in it now (once; the destructor
  // does it too).
  void Remove();
  // Why a sink answered false.
  const std::optional<base::Error>& Failure() const { return failure_; }

  // The folder of the files.
  const std::filesystem::path& Files() const { return files_; }
  // The base names of the files kept, in the order they arrived.
  const std::vector<std::string>& Names() const { return names_; }

 private:
  UploadFolder() = default;
  std::filesystem::path dir_, files_;
  uint64_t budget_ = 0, written_ = 0;
  int fd_ = -1;
  std::filesystem::path partPath_;
  std::string partName_;
  int parts_ = 0;
  std::vector<std::string> names_;
  std::optional<base::Error> failure_;
};

// ---- Zips written as a stream ----

// A zip entry's name that could climb out of the folder it is unpacked in:
// empty, "." or ".." as a part, a leading "/", any "\\", or a NUL.
inline constexpr base::Sentinel kBadEntryName{"zip entry name refused"};
// The reader of the stream has gone away; nothing more is sent.
inline constexpr base::Sentinel kReaderGone{"the reader of the zip has gone away"};

// When a zip switches to ZIP64 records: when its entries could reach 4 GiB in
// all, or it has more than 65,535 entries. Lowered only by tests.
struct ZipLimits {
  int64_t bytes = int64_t{4} << 30;
  int64_t entries = 65'535;
};

// A zip written front to back without seeking (data descriptors after each
// compressed entry), each block handed to send as soon as it is full; send
// answers false once its reader has gone. Names are UTF-8. One thread.
class ZipStream {
 public:
  using Send = std::function<bool(std::string_view)>;
  // expectedBytes and expectedEntries: what the zip will hold at most, which
  // decides ZIP64 against limits.
  ZipStream(Send send, int64_t expectedBytes, int64_t expectedEntries, ZipLimits limits = {});
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // An entry from memory, deflated or stored, dated mtime (Unix seconds).
  [[nodiscard]] Status Add(std::string_view name, std::string_view bytes, bool deflate, int64_t mtime);
  // A stored entry copied from a file in pieces, dated with the file's own
  // modification time. An error naming the path when the file can't be
  // opened (nothing is written then); kReaderGone, or the writer's error.
  [[nodiscard]] Status AddFile(std::string_view name, const std::filesystem::path& file);
  // Writes the central directory. Once only; the destructor closes a zip not
  // closed yet.
  [[nodiscard]] Status Close();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace pel::care
