#pragma once
// Archive care: what the archive lacks or doubts (the health rows), the full
// check of the raw log and the vault, and the user's answers to import gaps.
// The web handlers call these and word nothing of their own beyond the page.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
  int64_t at = 0;                // ms, when the raw-log check ended
  int64_t records = 0;           // raw-log rows checked
  std::optional<int64_t> files;  // vault files checked, when the vault was
  std::string problem;           // "" when all is well
  int64_t unnamed = 0;           // vault files no row names (not a problem): stored when some
  bool ok() const { return problem.empty(); }
};
base::OrderedJson ToJSON(const CheckOutcome& o);

// Steps of the check as (text, fraction) for a job's progress.
using Progress = std::function<void(std::string_view, double)>;

// Re-verifies the raw log's chain and, when it holds, re-hashes every vault
// file; then runs the archive file's quick check afresh (its result replaces
// meta quick_check). Stores the outcome in meta last_check in one write (a
// failed write is ignored) and returns it; the first problem found is the
// outcome's. Never fails: every failure is the outcome's problem.
// Any thread, never inside a Write.
CheckOutcome CheckArchive(store::DB& db, const base::Context& ctx, const Progress& progress);

// The sentence of a sound check: "All good: every message and 3 files are
// exactly as they were saved.", and a sentence on the vault's files that no
// message names when there are some.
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

// The upload would leave the archive's drive with less than 500 MiB free,
// counting the room promised to the other uploads in flight; or a write of
// it found the drive full.
inline constexpr base::Sentinel kUploadLowDisk{"not enough free disk space for the upload"};

// Test seam: the free space of a drive as uploads see it; store::DiskFree
// unless a test sets it.
extern std::function<Result<store::DiskSpace>(const std::filesystem::path&)> uploadDiskFree;

// The files of one upload, written as they arrive into a new folder
// tmp/export-XXXXXX (0700) of the data folder, each under its own base name
// (0600) in its folder "files", or, when the drive can't take that name (over
// 255 bytes), under a short one made from it that keeps its extension. The
// folder and everything in it go when the object does. One thread.
//
// Room on the drive is shared by every upload in flight: each holds what it
// was promised and hasn't written yet, and a promise is given only when the
// drive's free space, less 500 MiB and less every promise not yet written,
// covers it.
class UploadFolder {
 public:
  // Makes the folder; kUploadLowDisk when the drive has no room to promise.
  [[nodiscard]] static Result<std::unique_ptr<UploadFolder>> Make(const std::filesystem::path& dataDir);
  ~UploadFolder();
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // Promises this upload size bytes in all (an upload's length, when known
  // before it is read), kept until it is written or the folder goes;
  // kUploadLowDisk when they wouldn't fit.
  [[nodiscard]] Status Fits(uint64_t size);
  // Starts the file the browser calls browserName ("\" read as "/", its last
  // part kept) and answers the sink for its bytes, which answers false when a
  // write fails or the drive has no room for it (Failure() then says which;
  // kUploadLowDisk for room). Bytes beyond the promise are promised as they
  // come. A name that would be the folder or its parent ("", ".", "..", or
  // one holding a NUL) is passed over: an empty sink, and a line in the log.
  std::function<bool(std::string_view)> Start(std::string_view browserName);
  // Ends the file being written: a later file of an earlier name replaces it.
  [[nodiscard]] Status Finish();
  // Removes the folder with everything in it now and gives back its promise
  // (once; the destructor does it too).
  void Remove();
  // Why a sink answered false.
  const std::optional<base::Error>& Failure() const { return failure_; }

  // The folder of the files.
  const std::filesystem::path& Files() const { return files_; }
  // The base names of the files kept, as the browser gave them, in the order
  // they arrived.
  std::vector<std::string> Names() const;
  // What the importer is given: the lone file when the upload is one .zip
  // (any letter case), else the folder of the files.
  std::filesystem::path ImportPath() const;
  // The name the user knows the upload by: the first file named .zip, .txt
  // or .md (any case), else the first file; as the browser gave it.
  std::string DisplayName() const;

 private:
  UploadFolder() = default;
  // Promises need more bytes; false when they don't fit.
  bool promise(uint64_t need);
  void release();

  struct kept {
    std::string name;    // the browser's
    std::string stored;  // its name in Files()
  };
  std::filesystem::path dir_, files_;
  uint64_t drive_ = 0;     // the device the folder lies on
  uint64_t promised_ = 0;  // promised to this upload and not yet written
  int fd_ = -1;
  std::filesystem::path partPath_;
  std::string partName_;
  int parts_ = 0;
  std::vector<kept> kept_;
  std::optional<base::Error> failure_;
};

// ---- Storage ----

// Bytes of the data folder by what they hold.
struct Usage {
  int64_t Photos = 0;    // vault
  int64_t Messages = 0;  // archive.db and its WAL and shared-memory files
  int64_t Previews = 0;  // thumbs
  int64_t Link = 0;      // session
  int64_t Logs = 0;      // logs
  int64_t Other = 0;
  int64_t Total = 0;
  int64_t At = 0;  // ms when measured; 0 = never
};
base::OrderedJson ToJSON(const Usage& u);

// Walks the data folder (links are not followed; what can't be read is left
// out) and sorts every file's size by its first path element; At = now.
Usage Measure(const std::filesystem::path& dataDir);

// Measured figures kept at most 300 s, one walk at a time per data folder:
// the first call (and the first after Forget) waits for a walk; later calls
// on old figures answer them and start a background walk, which may outlive
// the call. fresh waits for a walk only when the figures are old. Any thread.
class UsageCache {
 public:
  using Walk = std::function<Usage(const std::filesystem::path&)>;
  explicit UsageCache(Walk walk = Measure);
  Usage Current(const std::filesystem::path& dataDir, bool fresh);
  // The next Current measures at once.
  void Forget();

 private:
  struct State;
  std::shared_ptr<State> s_;
};
// The process's own cache.
Usage CurrentUsage(const std::filesystem::path& dataDir, bool fresh);
void ForgetUsage();

// The data folder's drive as the status line shows it.
struct DiskInfo {
  int64_t Used = 0;
  uint64_t Free = 0, Total = 0;
  std::string Tone = "ok";  // "bad" under 1000 MiB free, "wait" under 5 GiB, else "ok"
};
base::OrderedJson ToJSON(const DiskInfo& d);
using DiskFreeFunc = std::function<Result<store::DiskSpace>(const std::filesystem::path&)>;
// used: the data folder's total. A drive whose space can't be read is 0, 0, "ok".
DiskInfo Disk(const std::filesystem::path& dataDir, int64_t used, const DiskFreeFunc& diskFree = store::DiskFree);

// One mounted file system.
struct Mount {
  std::string dir;   // where it is mounted
  std::string type;  // "ext4", "nfs4", "fuse.sshfs", …
  uint64_t dev = 0;  // its device number
};
// The mount table of /proc/self/mountinfo; empty when unreadable.
std::vector<Mount> Mounts();
std::vector<Mount> parseMountInfo(std::string_view text);
// The mount that holds path (the longest mount folder that is path or above
// it); null when none does.
const Mount* MountOf(const std::filesystem::path& path, const std::vector<Mount>& mounts);

// Checks and cleans a backup folder as typed and makes it (0700): trimmed of
// blanks and double quotes, a whole path from "/", not a network folder (a
// "//" path, or one whose nearest existing folder lies on a network mount),
// not the data folder nor inside it (compared by path elements of the real
// paths, links followed). The error's text is the sentence for the user.
[[nodiscard]] Result<std::string> BackupTarget(std::string_view typed, const std::filesystem::path& dataDir,
                                               const std::vector<Mount>& mounts);

// The readable-copy settings: "none", "tracked" or "chosen", and the chosen
// chat ids.
struct CopySettings {
  std::string mode = "none";
  std::vector<std::string> chats;
};
CopySettings ReadCopySettings(store::DB& db);
// The same on a connection the caller holds.
CopySettings ReadCopySettings(sqlite::Conn& c);

// The backup settings and the last result, as the storage page shows them.
struct BackupInfo {
  std::string Dir;
  bool Auto = false;
  int64_t Last = 0;
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Error;
  bool Running = false;
  std::string Copies = "none";
  std::vector<std::string> CopyChats;
  int64_t CopiesMade = 0;
};
base::OrderedJson ToJSON(const BackupInfo& b);
// A run's record as stored in meta backup_last or backup_failed: Last, Files,
// Bytes, Error and CopiesMade.
std::string RecordJSON(const BackupInfo& b);
BackupInfo ReadRecord(std::string_view json);
// The settings and the last successful run; a failed run newer than it gives
// Error. Running is the caller's to fill.
BackupInfo BackupState(store::DB& db);
// The same on a connection the caller holds (a request reads all it shows on
// one).
BackupInfo BackupState(sqlite::Conn& c);

// ---- Backup ----

// The folder a backup fills inside the chosen one.
inline constexpr std::string_view kBackupFolderName = "Pellistan backup";
// CopyFile: the source isn't there.
inline constexpr base::Sentinel kMissingSource{"the file isn't there"};
// A backup's file couldn't be written: the drive it goes to is full, or
// refused it for another reason.
inline constexpr base::Sentinel kBackupDriveFull{"the backup's drive is full"};
inline constexpr base::Sentinel kBackupUnwritable{"the backup's drive refused a write"};
// A file of the archive's own vault couldn't be read for its copy.
inline constexpr base::Sentinel kBackupSourceUnreadable{"a file of the archive couldn't be read"};

// What a run did: vault files the backup holds after it, their bytes, and the
// chats whose readable copy is current.
struct BackupCounts {
  int64_t Files = 0;
  int64_t Bytes = 0;
  int64_t CopiesMade = 0;
};

// What a run needs of the pages for readable copies.
struct ChatCopier {
  // The chat's title as the pages show it.
  std::function<std::string(std::string_view id, std::string_view name)> title;
  // Writes the chat's copy, the same zip as its download, to target; an error
  // leaves nothing at target.
  std::function<Status(const base::Context&, std::string_view id, std::string_view title,
                       const std::filesystem::path& target)>
      write;
};

// Backs the archive up into folder/"Pellistan backup": the database (through
// a part, marked as a backup's copy, the older copy kept as
// archive.previous.db), the vault files not there yet at their size (synced
// before their rename), the note on how to restore, and readable copies.
// Sources missing from the vault while the archive still names them fail the
// run after everything else is done. When the database can't be copied (a
// damaged page, a full drive) the vault files are copied all the same, from
// the live archive's list (or, when that can't be read, the vault folder);
// when a vault copy fails the files finished before it keep their names and
// no part is left. counts holds what was done on every way out. The error's
// text is the sentence for the user, saying what was and wasn't copied and
// naming the backup's folder when its drive filled; the cause goes to the log.
// Any thread, never inside a Write.
[[nodiscard]] Status BackupArchive(store::DB& db, const base::Context& ctx, const std::filesystem::path& folder,
                                   const Progress& progress, const ChatCopier& copier, BackupCounts& counts);

// Test seam: called after each step of BackupArchive that leaves something on
// disk ("database copied", "older copy moved aside", "database in place",
// "file copied", "note written", "copies made"). Unset: nothing.
extern std::function<void(std::string_view)> backupStepHook;
// Test seam: asked before each write of n bytes into target (a backup's file
// or an upload's); an answer other than 0 is taken as that write's errno.
// While set, backups copy through a buffer, so every byte passes it. Unset:
// nothing.
extern std::function<int(const std::filesystem::path& target, size_t n)> writeFault;

// The error of a failed write into a backup's file at target: kBackupDriveFull
// when err says the drive is full, else kBackupUnwritable; the text names
// target.
base::Error BackupWriteError(std::string_view op, const std::filesystem::path& target, int err);

// Copies source to target through target+".part" (0600, synced), renamed
// over target; folders made 0700. kMissingSource when source isn't there.
[[nodiscard]] Status CopyFile(const std::filesystem::path& source, const std::filesystem::path& target);

// The last six characters of the chat id's user part (an export's without
// "export:").
std::string ShortID(std::string_view chatID);

// "How to restore.txt" for a backup made at ms (CRLF lines).
std::string RestoreNote(int64_t ms, const std::filesystem::path& dataDir);

// Stores the run's record in one write: meta backup_last after a success,
// backup_failed (with the error) after a failure. A failed write is ignored.
void StoreBackupRecord(store::DB& db, const BackupCounts& counts, const Status& result, int64_t endMS);

// Records where folder lies (its mount point and device), for the daily
// backup to find the same drive again. A failed write is ignored.
void RememberVolume(store::DB& db, const std::string& folder, const std::vector<Mount>& mounts);

// The daily backup's back-off after failures: 1 h, doubling up to 24 h, until
// a success.
struct Backoff {
  int64_t failSeen = 0;  // Last of the failure the delay follows
  int64_t delay = 0;     // ms
};
// The cleaned folder when the daily backup should start now: daily backups on,
// a folder set, no backup running, the last success 24 h ago or more, not
// backing off, and the folder there on the drive it was backed up to before
// (never made here) and still a fit folder.
std::optional<std::string> DailyBackupDue(store::DB& db, const BackupInfo& state, int64_t now,
                                          const std::vector<Mount>& mounts, Backoff& backoff);

// ---- Problem report ----

// Phone numbers cut to "…" and their last four digits: the number of a
// WhatsApp user address (7 or more digits directly before "@s.whatsapp.net",
// "@lid" or "@c.us", or before its ".agent" and ":device" parts), and
// numbers written as phone numbers: 7 to 15 digits after a "+", or in groups
// of two or more digits parted by single blanks or hyphens. A date
// (yyyy-mm-dd, dd-mm-yyyy) and a bare run of digits (a time, a count, an id)
// stay as they are.
std::string MaskNumbers(std::string_view text);
// The problem report's record of a job: its kind, times and outcome
// ("running", "done" or "failed"), and none of its texts, which name chats
// and quote messages.
struct JobFacts {
  int64_t id = 0;
  std::string kind;
  bool done = false;
  bool failed = false;
  int64_t started = 0;
  int64_t finished = 0;
};
base::OrderedJson ReportJob(const JobFacts& job);
// Each digit of the account but its last four as "•"; other characters stay.
std::string MaskAccount(std::string_view account);
// The last lines (at most `lines`) of the log at path, read from its last
// 4 MiB, numbers masked, each ended with CRLF (an empty file: one CRLF); a
// line over 64 KiB is cut there with "…". Nothing when it can't be opened.
std::optional<std::string> LogTail(const std::filesystem::path& path, int lines);
// The report's facts from the archive: counts (Messages, Chats, Tracked, Gaps,
// RawOnly), gaps by type and status (null when none), and the notes (null when
// none, at most 60, numbers masked). A failed query leaves 0 or nothing.
struct ReportFacts {
  base::OrderedJson counts, gaps, notes;
};
ReportFacts ReadReportFacts(store::DB& db, const base::Context& ctx);
// README.txt of a report made at ms (CRLF lines).
std::string ReportReadme(int64_t ms);
// "2024-03-05T14:07:09+06:00" in the computer's zone.
std::string LocalRFC3339(int64_t ms);
// "2024-03-05 1407" in the computer's zone.
std::string ReportStamp(int64_t ms);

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
