#include "cmd/pellistan/cli.h"

#include <fmt/format.h>

#include "cmd/pellistan/cmd_backups.h"
#include "cmd/pellistan/cmd_import_backup.h"
#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/serve.h"

namespace pel::cmd {
using base::Fail;

// Commands start in column 3 with their descriptions in column 34; options in
// column 9 with theirs in column 36.
const std::string_view kUsage =
    "Pellistan \u2014 read-only WhatsApp archive\n"
    "\n"
    "  pellistan                      start the listener and the pages in the notification area (default)\n"
    "        --background               don't open the window (used when starting at login)\n"
    "  pellistan import-export PATH   import an \"Export chat\" .zip / .txt / .md or a folder of them\n"
    "        --chat \"Name\"              chat name, if the file doesn't say\n"
    "        --tz Asia/Dhaka            time zone the export was written in (default: this computer's)\n"
    "        --dates dmy|mdy            day or month first, when the file's dates don't settle it\n"
    "  pellistan import-backup [DIR]  import WhatsApp from an iPhone backup (newest one if DIR is omitted)\n"
    "        --password PASS            password of an encrypted backup (others can see it: use "
    "PELLISTAN_BACKUP_PASSWORD)\n"
    "  pellistan link                 recompute captions, albums and reply links\n"
    "  pellistan verify               check the raw log's hash chain and every stored file\n"
    "  pellistan replay               re-process messages saved raw-only after an error (also runs at start)\n"
    "  pellistan backups              list iPhone backups on this computer\n"
    "  pellistan open                 print a one-time address of the running copy's pages, for a browser here\n"
    "\n"
    "Settings: pellistan.json next to the program, e.g. {\"data_dir\": \"/home/you/Archive\", \"port\": 8765}";

ParsedCommand parseCommand(std::span<const std::string> args) {
  if (args.empty()) return {"serve", {}};
  const std::string& first = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (first == "--version" || first == "-version" || first == "-v") return {"version", rest};
  if (first == "--help" || first == "-help" || first == "-h" || first == "/?") return {"help", rest};
  if (first == "run") return {"serve", rest};
  if (first.starts_with("-")) return {"serve", {args.begin(), args.end()}};
  return {first, rest};
}

base::Status runCommand(const config& cfg, std::string_view word, std::span<const std::string> args,
                        std::ostream& out) {
  if (word == "help") {
    out << kUsage << '\n';
    return {};
  }
  if (word == "version") {
    out << "Pellistan " << kVersion << '\n';
    return {};
  }
  if (word == "import-export") return cmdImportExport(cfg, args, out);
  if (word == "verify") return cmdVerify(cfg, out);
  if (word == "link") return cmdLink(cfg, out);
  if (word == "backups") return cmdBackups(out);
  if (word == "import-backup") return cmdImportBackup(cfg, args, out);
  if (word == "replay") return cmdReplay(cfg, out);
  if (word == "open") return cmdOpen(cfg, args, out);
  return Fail(fmt::format("unknown command {}\n\n{}", base::Quote(word), kUsage));
}

int runMain(const config& cfg, std::span<const std::string> args, std::ostream& out, std::ostream& err,
            const Console& ui) {
  ParsedCommand cmd = parseCommand(args);
  if (cmd.word == "serve") return runServe(cfg, cmd.args);  // serving never attaches to a console
  bool consoleUsable = ui.attach();
  auto s = runCommand(cfg, cmd.word, cmd.args, out);
  out.flush();
  if (s) return 0;
  const base::Error& e = s.error();
  if (e.Is(kOptionsListed)) {
    out << e.Message() << std::flush;
    return 0;
  }
  if (e.Is(kBadOption)) {
    err << e.Message() << std::flush;
    return 2;
  }
  if (!consoleUsable && ui.showError("Pellistan", "Error: " + e.Message())) return 1;
  err << "Error: " << e.Message() << std::endl;
  return 1;
}

}  // namespace pel::cmd
