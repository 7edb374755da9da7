#pragma once
// Bringing WhatsApp's iPhone databases out of an iPhone backup into the
// archive: chats, names, message rows with their media, page by page, each page
// kept first in the raw log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/store/db.h"

namespace pel::iosimport {

using base::Status;
using Time = iosbackup::Time;

// The backup holds no chat database of WhatsApp.
inline constexpr base::Sentinel kNoChatStorage{"this backup contains no WhatsApp ChatStorage.sqlite"};

// The report of one import; also stored as JSON in import_run.stats.
struct Result {
  std::string Device;
  Time BackupDate{};
  int64_t Chats = 0;
  int64_t Messages = 0;  // rows brought in (messages and group events), counted before their write
  int64_t Inserted = 0;  // rows that made a new message, less those merged by the closing recheck
  int64_t Merged = 0;
  int64_t Media = 0;
  int64_t MediaStored = 0;
  int64_t MediaNotInBackup = 0;
  int64_t MediaUnreadable = 0;
  int64_t MediaSkipped = 0;
  std::vector<std::string> MediaErrors;  // first 5 reasons
  int64_t SkippedNoChat = 0;
  int64_t RowsFailed = 0;
  std::vector<std::string> RowErrors;  // first 5
  int64_t HeldBack = 0;
  int64_t HeldBackChats = 0;
  std::vector<std::string> LinkedExports;  // export chats joined to their real chat
  Time Oldest{};                           // earliest send time brought in; Time{} when none
  Time Newest{};
  std::map<std::string, std::vector<std::string>> Columns;  // WhatsApp's columns found; never in the JSON
};

// The JSON of a Result as import_run.stats keeps it: compact, keys in field
// order, MediaErrors/RowErrors left out when empty, LinkedExports null when
// empty, times as RFC 3339 (Oldest/Newest with the computer's offset; the
// unknown time as 0001-01-01T00:00:00Z).
std::string ResultJSON(const Result& r);

// Called with (stage, done, total, stored, notInBackup, unreadable): "opening"
// with zeros first (the password's key derivation follows, seconds of work),
// "messages" after each page, "done" at the end.
using Progress = std::function<void(std::string_view stage, int64_t done, int64_t total, int64_t stored,
                                    int64_t notInBackup, int64_t unreadable)>;

// The store's joining of export chats to their real chats, used by the import.
// Each is handed the open transaction.
struct ExportLinks {
  // Joins the one unlinked export chat named like the real chat; its id or "".
  std::function<base::Result<std::string>(store::Tx&, std::string_view chatID, std::string_view name)> autoLink;
  // Joins an export-only person of that name to a real identity.
  std::function<Status(store::Tx&, std::string_view identityID, std::string_view name)> mergeByName;
  struct Rechecked {
    std::vector<std::string> joined;
    int64_t merged = 0;
  };
  // Re-tests the suggested links; the chats joined and the messages merged.
  std::function<base::Result<Rechecked>(store::Tx&)> recheck;
};
// The links the program uses.
const ExportLinks& DefaultExportLinks();

struct Options {
  std::string password;           // for a backup made with one; never logged or reported
  std::filesystem::path tempDir;  // empty: <data folder>/tmp
  bool skipMedia = false;
  Progress progress;                   // may be empty
  const ExportLinks* links = nullptr;  // null: DefaultExportLinks()
};

// Imports the backup folder dir into the archive: one Write for the import's
// raw event, one for chats and names, one per page of 2000 message rows (media
// saved into the vault before it), one clearing the held-back notes of tracked
// chats and a closing one that rechecks export links and records the run. The
// decrypted copies live in a private folder under tempDir (0700, files 0600)
// and are removed on every way out; leftovers of a crashed run are removed at
// the next import. Errors: iosbackup's (kWrongPassword, kPasswordRequired …),
// kNoChatStorage, "extract ChatStorage.sqlite: <cause>", "ChatStorage.sqlite
// has no ZWAMESSAGE table (unexpected WhatsApp version)", a read or write
// error, or ctx's error after a page (pages written stay; no run is recorded).
// Runs on the caller's thread; other writers get through between pages.
[[nodiscard]] base::Result<Result> Import(const base::Context& ctx, store::DB& db, const std::string& dir,
                                          const Options& opts);

// Removes the private folders of imports that are no longer running (their
// lock is free), whatever their age. Returns how many. Any thread.
int SweepLeftovers(const std::filesystem::path& tempDir);

}  // namespace pel::iosimport
