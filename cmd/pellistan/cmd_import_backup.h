#pragma once
// import-backup [DIR] --password --skip-media: brings WhatsApp's chats out of
// an iPhone backup into the archive and reports what came in.

#include <chrono>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cmd/pellistan/config.h"
#include "internal/base/base.h"
#include "internal/iosimport/iosimport.h"

namespace pel::cmd {

struct ImportBackupArgs {
  std::string dir;                     // the first path; empty: the newest backup found
  std::string password;                // --password, else PELLISTAN_BACKUP_PASSWORD
  bool passwordGiven = false;          // either of the two was given
  bool passwordOnCommandLine = false;  // --password was given
  bool skipMedia = false;
};

// Parses the arguments (options before or after the folder). Errors:
// kOptionsListed, kBadOption.
[[nodiscard]] base::Result<ImportBackupArgs> parseImportBackupArgs(std::span<const std::string> args);

// What import-backup says on standard error when --password was used.
inline constexpr std::string_view kPasswordSeenNote =
    "Note: other users of this computer can read a password given with --password in the list of running "
    "programs; the PELLISTAN_BACKUP_PASSWORD environment variable or the prompt keeps it private.\n";

// Overwrites with 'x', in place, the value of every --password option (one or
// two hyphens, "=value" or the next argument) when the first argument is
// import-backup, so that the process's command line, which every local user
// can read, no longer shows it. args are the program's own argv after its
// name, read before this is called. Returns whether any value was overwritten.
bool hidePasswordArgs(std::span<char*> args);

// Where a password not given otherwise comes from: a prompt without echo when
// standard input is a terminal, else the first line of standard input.
struct PasswordSource {
  std::function<bool()> isTerminal;
  // Reads one line; echo off when asked (a terminal); "" at the end of input.
  std::function<std::string(bool noEcho)> readLine;
  std::ostream* prompt = nullptr;  // where the question and kPasswordSeenNote go (standard error)
};
PasswordSource standardInput();

// The progress lines: "Opening the backup…" at opening, then the counts line
// at most every 2 seconds (and always at "done").
class ProgressPrinter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  ProgressPrinter(std::ostream& out, Clock clock);
  void operator()(std::string_view stage, int64_t done, int64_t total, int64_t stored, int64_t notInBackup,
                  int64_t unreadable);

 private:
  std::ostream& out_;
  Clock clock_;
  std::chrono::steady_clock::time_point last_;
};

// The report of a finished import.
void printImportReport(const iosimport::Result& r, std::ostream& out);

// import-backup. Errors: "no iPhone backup found; make one in the Apple
// Devices app, or give the folder", openDB's, or the import's unchanged.
[[nodiscard]] base::Status cmdImportBackup(const config& cfg, std::span<const std::string> args, std::ostream& out,
                                           const PasswordSource& pw = standardInput());

}  // namespace pel::cmd
