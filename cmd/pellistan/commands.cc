#include "cmd/pellistan/commands.h"

#include <fmt/format.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <optional>
#include <unordered_set>

#include "cmd/pellistan/instance.h"
#include "internal/store/raw.h"

namespace pel::cmd {
using base::Fail;

namespace {

// A command's own option parser: named after the command, -h/-help for its
// listing, a repeated option keeping its last value.
std::unique_ptr<CLI::App> newParser(const std::string& command) {
  auto app = std::make_unique<CLI::App>("", command);
  app->set_help_flag("-h,--help", "show this list");
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  return app;
}

base::Error badOption(const CLI::App& app, std::string_view problem) {
  return base::Error(kBadOption, app.get_name() + ": " + std::string(problem) + "\n\n" + app.help());
}

// Rewrites reordered arguments the way the parser takes them: every option with
// two hyphens (so -chat is --chat, not -c -h -a -t), a value-taking option with its
// value as the next argument whatever it looks like, and the paths after "--".
base::Result<std::vector<std::string>> forParser(const CLI::App& app, std::span<const std::string> args) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first path
    ++i;
    if (arg == "--") break;
    std::string_view s = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    if (s.empty() || s[0] == '-' || s[0] == '=') return std::unexpected(badOption(app, "bad option syntax: " + arg));
    size_t eq = s.find('=');
    std::string name(s.substr(0, eq));
    if (name == "h" || name == "help") {
      out.push_back("--help");
      continue;
    }
    const CLI::Option* opt = app.get_option_no_throw("--" + name);
    if (opt == nullptr) return std::unexpected(badOption(app, "unknown option: " + arg));
    if (opt->get_expected_min() == 0) {  // a flag
      out.push_back(arg[1] == '-' ? arg : "-" + arg);
      continue;
    }
    std::optional<std::string> value;
    if (eq != std::string_view::npos) {
      value = std::string(s.substr(eq + 1));
    } else if (i < args.size()) {
      value = args[i++];
    }
    if (!value) {
      out.push_back("--" + name);  // the parser reports the missing value
    } else if (value->empty()) {
      out.push_back("--" + name);  // "--chat=" would take the next argument
      out.push_back("");
    } else {
      out.push_back("--" + name + "=" + *value);  // keeps "--" or "-x" a value
    }
  }
  if (i < args.size()) {
    out.push_back("--");
    out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  }
  return out;
}

base::Status parseOptions(CLI::App& app, std::span<const std::string> args) {
  auto in = forParser(app, args);
  if (!in) return std::unexpected(in.error());
  std::reverse(in->begin(), in->end());  // the parser takes them last first
  try {
    app.parse(*in);
  } catch (const CLI::CallForHelp&) {
    return Fail(base::Error(kOptionsListed, app.help()));
  } catch (const CLI::ParseError& e) {
    return std::unexpected(badOption(app, e.what()));
  }
  return {};
}

}  // namespace

std::unique_ptr<CLI::App> newCommandParser(const std::string& command) { return newParser(command); }
base::Status parseCommandOptions(CLI::App& app, std::span<const std::string> args) { return parseOptions(app, args); }

base::Result<std::shared_ptr<store::DB>> openDB(const config& cfg) {
  auto db = store::Open(cfg.DataDir);
  if (!db) return Fail("open archive in " + cfg.DataDir, db.error());
  if (auto s = (*db)->ClaimVersion(base::Context::Background(), kVersion); !s) {
    (*db)->Close();
    return std::unexpected(s.error());
  }
  if (int n = store::SweepTemp(cfg.DataDir); n > 0)
    base::Logger()->info("Removed {} temporary files left from an earlier run", n);
  return *db;
}

std::vector<std::string> reorder(std::span<const std::string> args) {
  std::vector<std::string> options, paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty() || a[0] != '-') {
      paths.push_back(a);
      continue;
    }
    options.push_back(a);
    bool takesNext = a.find('=') == std::string::npos && a != "--skip-media" && a != "-skip-media" &&
                     i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-');
    if (takesNext) options.push_back(args[++i]);
  }
  options.insert(options.end(), paths.begin(), paths.end());
  return options;
}

base::Result<ImportExportArgs> parseImportExportArgs(std::span<const std::string> args) {
  ImportExportArgs a;
  auto app = newParser("import-export");
  app->add_option("--chat", a.chat, "chat name");
  app->add_option("--tz", a.tz, "time zone the export was written in, e.g. Asia/Dhaka (default: this computer's)");
  app->add_option("--dates", a.dates,
                  "how the file writes dates when it can't be worked out: dmy (31/12) or mdy (12/31)");
  app->add_option("PATH", a.paths, "an export .zip, .txt or .md, or a folder of them");
  if (auto s = parseOptions(*app, reorder(args)); !s) return std::unexpected(s.error());
  if (!a.dates.empty() && a.dates != "dmy" && a.dates != "mdy")
    return Fail("--dates is dmy (day first) or mdy (month first)");
  if (a.paths.empty()) return Fail("give the export file or folder");
  return a;
}

base::Status reportVault(const store::VaultCheck& check, std::ostream& out) {
  // After a damaged restore the whole list would run to megabytes, and it may
  // be shown in a box.
  auto listed = [](const std::vector<std::string>& hashes) {
    constexpr size_t kListed = 20;
    std::string list;
    for (size_t i = 0; i < hashes.size() && i < kListed; ++i) list += (list.empty() ? "" : " ") + hashes[i];
    if (hashes.size() > kListed) list += fmt::format(" \u2026 and {} more", hashes.size() - kListed);
    return "[" + list + "]";
  };
  // Not damage: files nothing uses, told apart from the stored ones.
  if (const size_t n = check.unnamed.size(); n > 0) {
    const int64_t b = check.unnamedBytes;
    const std::string size =
        b < 1'000'000 ? fmt::format("{} KB", (b + 999) / 1000) : fmt::format("{:.1f} MB", static_cast<double>(b) / 1e6);
    out << fmt::format(
               "{} {} in the vault ({}) {} to no message, as an import stopped before its end can leave; "
               "nothing uses {}: {}\n",
               n, n == 1 ? "file" : "files", size, n == 1 ? "belongs" : "belong", n == 1 ? "it" : "them",
               listed(check.unnamed))
        << std::flush;
  }
  if (!check.bad.empty()) {
    // A deleted file is told apart from a changed one: the one wants a copy
    // from a backup, the other a look at what changed it.
    const std::unordered_set<std::string> gone(check.missing.begin(), check.missing.end());
    std::vector<std::string> changed;
    for (const auto& h : check.bad)
      if (!gone.contains(h)) changed.push_back(h);
    std::string text;
    if (!check.missing.empty())
      text = fmt::format("{} of {} stored files are missing: {}", check.missing.size(), check.checked,
                         listed(check.missing));
    if (!changed.empty())
      text += fmt::format("{}{} of {} stored files don't match their hash: {}", text.empty() ? "" : "; ",
                          changed.size(), check.checked, listed(changed));
    return Fail(text);
  }
  out << fmt::format("Media intact: {} files re-hashed.\n", check.checked) << std::flush;
  return {};
}

base::Status cmdVerify(const config& cfg, std::ostream& out) {
  auto db = openDB(cfg);
  if (!db) return std::unexpected(db.error());
  CloseOnExit closer{*db};
  const auto ctx = base::Context::Background();
  auto chain = store::VerifyChain(**db, ctx);
  if (!chain) return std::unexpected(chain.error());
  if (chain->bad != 0) return Fail(fmt::format("raw log altered at event {} (checked {})", chain->bad, chain->checked));
  // The vault's re-hash can take a while; show the first half's result now.
  out << fmt::format("Raw log intact: {} events.\n", chain->checked) << std::flush;
  auto vault = store::VerifyVault(**db, ctx);
  if (!vault) return std::unexpected(vault.error());
  return reportVault(*vault, out);
}

namespace {

// A word the shell takes as it stands, or the word in single quotes.
std::string shellWord(std::string_view w) {
  const bool plain = !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ':' || c == ',';
  });
  if (plain) return std::string(w);
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

}  // namespace

std::string runnableAs(const std::filesystem::path& exe, std::string_view pathEnv, std::string_view args) {
  const auto name = exe.filename();
  std::string cmd = shellWord(exe.string());
  while (!pathEnv.empty()) {
    const size_t colon = pathEnv.find(':');
    const std::string_view dir = pathEnv.substr(0, colon);
    pathEnv = colon == std::string_view::npos ? std::string_view() : pathEnv.substr(colon + 1);
    if (dir.empty()) continue;
    const auto found = std::filesystem::path(dir) / name;
    std::error_code ec;
    if (::access(found.c_str(), X_OK) != 0) continue;
    // The first program of that name the shell would run decides.
    if (std::filesystem::equivalent(found, exe, ec)) cmd = shellWord(name.string());
    break;
  }
  return args.empty() ? cmd : cmd + " " + std::string(args);
}

std::string selfCommand(std::string_view args) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "pellistan" + (args.empty() ? std::string() : " " + std::string(args));
  const char* path = ::getenv("PATH");
  return runnableAs(exe, path ? path : "", args);
}

base::Status cmdOpen(const config& cfg, std::span<const std::string> args, std::ostream& out) {
  auto app = newParser("open");
  if (auto s = parseOptions(*app, reorder(args)); !s) return s;
  const std::filesystem::path dataDir = cfg.DataDir;
  auto port = servingPort(dataDir);
  if (!port)
    return Fail("Pellistan isn't running for the archive in " + cfg.DataDir + ". Start it with \"" + selfCommand("") +
                "\" (or \"" + selfCommand("--background") + "\"), then run \"" + selfCommand("open") + "\" again");
  if (*port == 0)
    return Fail("Pellistan is still starting. Wait a moment and run \"" + selfCommand("open") + "\" again");
  auto ticket = askTicket(*port, readInstanceKey(dataDir));
  if (!ticket) return Fail("ask the running Pellistan for its address", ticket.error());
  out << "Open this address in a browser on this computer. It lets you in once, within a minute:\n"
      << openAddress(*port, *ticket) << '\n';
  return {};
}

}  // namespace pel::cmd
