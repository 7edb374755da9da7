#pragma once
// The one-shot commands: each opens the archive in the data folder, does one
// task, reports on the given stream, closes the archive and returns.

#include <cstdint>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/pellistan/config.h"
#include "internal/base/base.h"
#include "internal/store/db.h"
#include "internal/store/vault.h"

namespace pel::linker {
struct Stats;
}
namespace CLI {
class App;
}

namespace pel::cmd {

// A command's -h or -help: the error's text is its option listing, for standard
// output; the process ends with status 0.
inline constexpr base::Sentinel kOptionsListed{"options listed"};
// A bad option: the error's text is the problem and the option listing, for
// standard error; the process ends with status 2.
inline constexpr base::Sentinel kBadOption{"bad option"};

// Opens the archive in the data folder, claims this version on it and removes
// temporary files left from earlier runs (logging how many). Errors: "open
// archive in <folder>: <cause>", or the version claim's refusal (store::kNewerVersion).
[[nodiscard]] base::Result<std::shared_ptr<store::DB>> openDB(const config& cfg);

// Moves the options ahead of the paths, each option keeping its value (the next
// argument, unless it holds "=", is --skip-media, or the next one begins with
// "-"); options and paths each keep their order. Empty arguments are paths.
std::vector<std::string> reorder(std::span<const std::string> args);

// The arguments of import-export, options with one or two hyphens, before or
// after the paths.
struct ImportExportArgs {
  std::string chat;                // --chat: the chat's name when the file doesn't say
  std::string tz;                  // --tz: the zone the export was written in
  std::string dates;               // --dates: "", "dmy" or "mdy"
  std::vector<std::string> paths;  // files or folders, in order
};

// Parses and checks them. Errors: kOptionsListed, kBadOption, "--dates is dmy
// (day first) or mdy (month first)", "give the export file or folder".
[[nodiscard]] base::Result<ImportExportArgs> parseImportExportArgs(std::span<const std::string> args);

// import-export PATH… --chat --tz --dates: brings each export into the archive
// in turn, printing its report on out (progress of long imports goes to the
// log, standard error for the one-shot commands), then rechecks export links
// and runs the linker. Argument errors come before the archive is opened; a
// failed import returns "<path>: <cause>" at once, keeping the paths before it
// and linking nothing.
[[nodiscard]] base::Status cmdImportExport(const config& cfg, std::span<const std::string> args, std::ostream& out);

// Closes the archive on every way out of a command.
struct CloseOnExit {
  std::shared_ptr<store::DB> db;
  ~CloseOnExit() {
    if (db) db->Close();
  }
};

// verify: re-hashes the raw log's chain, then every stored media file.
// Errors: "raw log altered at event <id> (checked <n>)", "<n> of <m> stored
// files don't match their hash: [<sha256> …]" (at most 20 listed), or the
// cause unchanged.
[[nodiscard]] base::Status cmdVerify(const config& cfg, std::ostream& out);

// Prints "Media intact: <n> files re-hashed." or returns the mismatch error,
// which lists the first 20 hashes and then "… and <n> more".
[[nodiscard]] base::Status reportVault(const store::VaultCheck& check, std::ostream& out);

// Rechecks the links of export chats to their real chats, then runs the linker
// over every chat, printing "joined <n> chat exports to the chats they share
// messages with" (when any were) and "Linked: … unsure links waiting in
// Review". The archive stays open. Errors: either step's, unchanged.
[[nodiscard]] base::Status linkAndReport(store::DB& db, std::ostream& out);

// What one linker run linked: "Linked: <n> reply quotes, <n> albums (<n>
// files), <n> captions; <n> unsure links waiting in Review".
std::string linkedSummary(const linker::Stats& st);

// link: opens the archive, runs linkAndReport and closes the archive.
[[nodiscard]] base::Status cmdLink(const config& cfg, std::ostream& out);
// A command's own option parser (named after it, -h/-help listing its
// options), and the parsing of its reordered arguments with it: errors
// kOptionsListed and kBadOption.
std::unique_ptr<CLI::App> newCommandParser(const std::string& command);
[[nodiscard]] base::Status parseCommandOptions(CLI::App& app, std::span<const std::string> args);

// replay: opens the archive and normalises the message events saved raw-only,
// printing "Re-processed <n> saved messages; <m> still failing". Errors: the
// archive's, or replay's own, unchanged.
[[nodiscard]] base::Status cmdReplay(const config& cfg, std::ostream& out);

// How a person at a terminal on this computer runs this program with args:
// by its name alone when the PATH finds this very program under that name,
// else by its full path, quoted for the shell where it needs to be (a copy
// built in a checkout, or unpacked anywhere, is not on the PATH).
std::string selfCommand(std::string_view args);
// The same for the program exe and the PATH pathEnv.
std::string runnableAs(const std::filesystem::path& exe, std::string_view pathEnv, std::string_view args);

// open: asks the copy that serves the data folder for a one-time address of
// its pages (good once, for a minute) and prints it, for a browser on this
// computer when no window can be shown. The key stays in instance.key, which
// only this user can read. Errors: "Pellistan isn't running for the archive in
// <folder>", "Pellistan is still starting…", or the copy's refusal.
[[nodiscard]] base::Status cmdOpen(const config& cfg, std::span<const std::string> args, std::ostream& out);

}  // namespace pel::cmd
