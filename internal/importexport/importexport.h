#pragma once
// WhatsApp "Export chat" files into the archive. Import brings a whole export
// (.zip, .txt, .md or a folder) into the archive in one write and reports what
// it read and what it could not read as written. This header is the module's
// API: Import with its Options, Progress, ImportResult and sentinels, and the
// zones it reads clock times in (LoadLocation) with the report's wording of
// date orders (orderWord). The readers of the chat texts, the entries they
// give and the steps of an import are the module's own, declared in
// internal.h and the other headers of this folder, which only the module's
// files, its tests and its benchmarks include. import_fixtures.h holds test
// helpers that other modules' tests may use.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace date {
class time_zone;
}

namespace pel::importexport {

using base::Result;
using base::Status;

// A file of the export is larger than the reader accepts (a chat text over
// 256 MiB, a media file over 2 GiB, or a zip entry that inflates past the size
// it declares). Nothing of it was kept in memory.
inline constexpr base::Sentinel kTooLarge{"file too large to read"};

// A time zone of the IANA database. A null location reads clock times as UTC.
using Location = const date::time_zone*;

// The zone of an IANA name such as "Asia/Dhaka"; "" and "Local" give the
// computer's zone. An unknown name fails with "unknown time zone %q". Any thread.
[[nodiscard]] Result<Location> LoadLocation(std::string_view name);

// Errors of Import, compared by identity. A wrapping text begins with the
// value's own text and ": ".
// The .txt can't be read in the order given or remembered.
inline constexpr base::Sentinel ErrDatesUnreadable{"the dates can't be read that way"};
// The file's dates were settled one way, but the chat is in the archive read
// the other way; the text says which and a date_order_conflict gap is open.
inline constexpr base::Sentinel ErrDatesDiffer{"dates read differently from this chat's earlier export"};
// The chat text holds no message (only notices, or nothing).
inline constexpr base::Sentinel ErrNoMessages{"no WhatsApp messages found in this file"};
// The export holds neither a .txt nor an .md chat text; the error's text is
// "no chat .txt or .md found in <path>".
inline constexpr base::Sentinel kNoChatText{"no chat .txt or .md found"};
// The archive's drive has less free space than an import leaves (500 MiB, the
// level under which live saving pauses too, plus what is about to be
// written); nothing of the import was kept.
inline constexpr base::Sentinel ErrLowDisk{"not enough free disk space for the import"};

// Where a long import stands. "reading" before the chat text is read;
// "copying" before the attachments are copied into the vault and again every
// few dozen files, Done of Total files; "writing" when the write transaction
// has begun (the archive's write lock is held from here) and again every few
// hundred entries, Done of Total entries; "written" once the transaction has
// ended, committed or not.
struct Progress {
  std::string_view Stage;
  int64_t Done = 0;
  int64_t Total = 0;
};

// The options of one import; every field may be left empty.
struct Options {
  std::string Chat;                                 // the chat's name given by the caller; white space alone is none
  importexport::Location Location = nullptr;        // the zone of the export's clock times; null = this computer's
  std::string FileName;                             // the name the user knows the file by; empty = the path's
  std::string Dates;                                // "", "dmy" or "mdy"
  std::chrono::sys_seconds Now{};                   // now, when judging dates; the epoch = the clock
  std::function<void(const Progress&)> OnProgress;  // called on the importing thread; may be empty
};

// The report of one import, also stored as JSON in its import_run row.
struct ImportResult {
  std::string ChatID;
  std::string ChatName;
  int64_t Entries = 0;                   // messages and notices read
  int64_t Inserted = 0;                  // messages new to the archive
  int64_t Merged = 0;                    // messages that matched a copy the archive had
  int64_t Media = 0;                     // entries of a media kind
  int64_t MediaStored = 0;               // files stored in the vault
  int64_t MediaMissing = 0;              // media entries whose file the export lacks
  int64_t Deleted = 0;                   // deleted messages
  int64_t Quotes = 0;                    // messages carrying a quote
  int64_t System = 0;                    // notices
  std::vector<std::string> Unmentioned;  // files no entry names, sorted
  bool SameAs = false;                   // recognised by content as a chat already in
  std::chrono::sys_seconds From{};       // earliest entry
  std::chrono::sys_seconds To{};         // latest entry
  std::vector<std::string> Files;        // the chat texts read: .md first
  std::string TimeZone;
  std::string DateOrder;  // "dmy", "mdy", "ymd" or "text"
  bool DateGuessed = false;
  std::string DateWhy;
  std::vector<std::string> KeptAsText;
  std::vector<std::string> Backwards;
  std::vector<std::string> Unread;
  std::vector<std::string> Markers;
  std::vector<std::string> MediaFailed;  // "<name as the export spells it>: <error>"
  std::string SameNameAs;                // an export chat of the same name kept apart
  std::string SameNameWhy;
  std::vector<std::string> Warnings;  // sentences for the user; never stored
};

// Brings the export at `path` (a .zip, a .txt or .md chat text, or a folder of
// them) into the archive: the chat found by content or named, its date order
// checked against what the archive remembers, then everything written in one
// Write. Only the date-order checks may commit before that: a remembered order
// for a chat that had none, and the date_order_conflict gap of a refusal.
// Errors: those of reading the export (kTooLarge among them), kNoChatText,
// ErrDatesUnreadable, ErrNoMessages, ErrDatesDiffer, ErrLowDisk, and
// any archive error unchanged. Names of the export's files and of its chat
// are contexts of an error, never its Reason(). On the caller's thread. The
// archive's write lock is held only for the write: the attachments are
// copied into the vault before it, and taken out again when the import
// fails (or, when its process ends first, when the archive is next opened).
[[nodiscard]] Result<ImportResult> Import(const base::Context& ctx, store::DB& db, const std::filesystem::path& path,
                                          Options opts);

// "day first", "month first", "year first" or "written out" for dmy, mdy, ymd
// and text; empty for anything else.
std::string_view orderWord(std::string_view order);

}  // namespace pel::importexport
