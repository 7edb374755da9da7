#include "cmd/pellistan/cmd_import_backup.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <iostream>

#include "cmd/pellistan/cmd_backups.h"
#include "cmd/pellistan/commands.h"

namespace pel::cmd {
using base::Fail;

namespace {

// Overwrites a password's bytes when it goes out of scope.
struct Wipe {
  std::string& s;
  ~Wipe() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
  }
};

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

base::Result<ImportBackupArgs> parseImportBackupArgs(std::span<const std::string> args) {
  ImportBackupArgs a;
  std::vector<std::string> paths;
  const char* env = std::getenv("PELLISTAN_BACKUP_PASSWORD");
  std::string password;
  auto app = newCommandParser("import-backup");
  app->add_option("--password", password,
                  "backup password; other users of this computer can read it in the list of running programs, "
                  "so PELLISTAN_BACKUP_PASSWORD or the prompt is safer")
      ->default_str("$PELLISTAN_BACKUP_PASSWORD");
  app->add_flag("--skip-media", a.skipMedia, "messages only");
  app->add_option("DIR", paths, "the backup folder (default: the newest backup found)");
  if (auto s = parseCommandOptions(*app, reorder(args)); !s) return std::unexpected(s.error());
  a.passwordOnCommandLine = app->count("--password") > 0;
  a.passwordGiven = a.passwordOnCommandLine || (env != nullptr && *env != '\0');
  a.password = app->count("--password") > 0 ? password : std::string(env ? env : "");
  if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
  if (!paths.empty()) a.dir = paths.front();
  return a;
}

bool hidePasswordArgs(std::span<char*> args) {
  if (args.empty() || std::string_view(args[0]) != "import-backup") return false;
  auto blank = [](char* s) {
    for (; *s != '\0'; ++s) *s = 'x';
  };
  bool hid = false;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--") break;  // only paths follow
    std::string_view name = a.starts_with("--") ? a.substr(2) : a.starts_with("-") ? a.substr(1) : std::string_view();
    if (name == "password" && i + 1 < args.size()) {
      blank(args[++i]);
      hid = true;
    } else if (name.starts_with("password=")) {
      blank(args[i] + (a.size() - name.size()) + 9);
      hid = true;
    }
  }
  return hid;
}

PasswordSource standardInput() {
  PasswordSource s;
  s.isTerminal = [] { return ::isatty(STDIN_FILENO) == 1; };
  s.readLine = [](bool noEcho) {
    termios old{};
    bool restore = false;
    if (noEcho && ::tcgetattr(STDIN_FILENO, &old) == 0) {
      termios quiet = old;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      restore = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
    std::string line;
    std::getline(std::cin, line);
    if (restore) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
      std::cerr << '\n';
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  s.prompt = &std::cerr;
  return s;
}

ProgressPrinter::ProgressPrinter(std::ostream& out, Clock clock)
    : out_(out), clock_(std::move(clock)), last_(clock_()) {}

void ProgressPrinter::operator()(std::string_view stage, int64_t done, int64_t total, int64_t stored,
                                 int64_t notInBackup, int64_t unreadable) {
  if (stage == "opening") {
    out_ << "Opening the backup\u2026\n" << std::flush;
    return;
  }
  auto now = clock_();
  if (stage != "done" && now - last_ <= std::chrono::seconds(2)) return;
  last_ = now;
  out_ << fmt::format(
              "  {} of {} records \u00b7 {} files stored \u00b7 {} not on the phone \u00b7 {} couldn't be read\n", done,
              total, stored, notInBackup, unreadable)
       << std::flush;
}

void printImportReport(const iosimport::Result& r, std::ostream& out) {
  // Without a message brought in there is no history to date.
  const std::string history =
      r.Oldest == iosbackup::Time{}
          ? std::string("no messages to date")
          : fmt::format("history from {} to {}", localDate(r.Oldest, false), localDate(r.Newest, false));
  out << fmt::format("{}: {} chats, {} messages ({} new, {} merged), {} media files stored, {} not in the backup; {}\n",
                     r.Device, r.Chats, r.Messages, r.Inserted, r.Merged, r.MediaStored, r.MediaNotInBackup, history);
  if (r.MediaUnreadable > 0)
    out << fmt::format(
        "{} files are in the backup but couldn't be read; they are tried again the next time this backup is imported. "
        "First reasons:\n  {}\n",
        r.MediaUnreadable, join(r.MediaErrors, "\n  "));
  if (r.HeldBack > 0)
    out << fmt::format(
        "{} older messages in {} chats you don't track stayed in the backup (with their photos and files). Track the "
        "ones you want and bring the backup in again.\n",
        r.HeldBack, r.HeldBackChats);
  if (r.MediaSkipped > 0)
    out << fmt::format(
        "{} photos and files were not brought in (--skip-media); import again without it to save them.\n",
        r.MediaSkipped);
  if (!r.LinkedExports.empty())
    out << "Joined earlier exports to their real chats: " << join(r.LinkedExports, ", ") << "\n";
  out << std::flush;
}

base::Status cmdImportBackup(const config& cfg, std::span<const std::string> args, std::ostream& out,
                             const PasswordSource& pw) {
  auto parsed = parseImportBackupArgs(args);
  if (!parsed) return std::unexpected(parsed.error());
  ImportBackupArgs& a = *parsed;
  Wipe wipe{a.password};
  if (a.passwordOnCommandLine && pw.prompt) *pw.prompt << kPasswordSeenNote << std::flush;
  if (a.dir.empty()) {
    std::optional<iosbackup::Info> newest;
    for (const auto& root : iosbackup::DefaultBackupRoots()) {
      auto list = iosbackup::ListBackups(root);
      if (!list) continue;
      for (const auto& b : *list) {
        if (!newest || b.LastBackup > newest->LastBackup) newest = b;
      }
    }
    if (!newest) return Fail("no iPhone backup found; make one with idevicebackup2, or give the folder");
    out << fmt::format("Using the newest backup: {} ({})\n", newest->DeviceName, localDate(newest->LastBackup, true))
        << std::flush;
    a.dir = newest->Dir;
  }
  // A password not given on the command line or in the environment is asked
  // for only when the backup has one.
  if (!a.passwordGiven && pw.readLine) {
    auto info = iosbackup::ReadInfo(a.dir);
    if (info && info->Encrypted) {
      bool terminal = pw.isTerminal && pw.isTerminal();
      if (terminal && pw.prompt) *pw.prompt << "Password of the backup: " << std::flush;
      a.password = pw.readLine(terminal);
    }
  }

  auto db = openDB(cfg);
  if (!db) return std::unexpected(db.error());
  struct Close {
    std::shared_ptr<store::DB> db;
    ~Close() { db->Close(); }
  } closer{*db};

  ProgressPrinter printer(out, [] { return std::chrono::steady_clock::now(); });
  iosimport::Options opts;
  opts.password = a.password;
  Wipe wipeCopy{opts.password};
  opts.skipMedia = a.skipMedia;
  opts.progress = std::ref(printer);
  auto r = iosimport::Import(base::Context::Background(), **db, a.dir, opts);
  if (!r) return Fail(iosbackup::PlainText(r.error()));
  printImportReport(*r, out);
  return linkAndReport(**db, out);
}

}  // namespace pel::cmd
