#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "internal/desktop/autostart.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/process.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;

// The characters that make a word of Exec need quotes.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Whether the entry's own group switches it off: Hidden=true (the entry counts
// as deleted) or X-GNOME-Autostart-enabled=false (what GNOME's own switch
// writes into the entry). Either is the user's choice and reads as off.
bool switchedOff(std::string_view text) {
  bool in_entry = false;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.starts_with('[')) {
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    auto eq = line.find('=');
    if (!in_entry || eq == std::string::npos) continue;
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return true;
  }
  return false;
}

enum class entryState { missing, off, present };

base::Result<entryState> readEntry(const fs::path& file) {
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(base::OSError("look at", file, ec.value()));
  if (!fs::exists(st)) return entryState::missing;
  auto text = base::ReadFile(file);
  if (!text) return base::Fail(text.error());
  return switchedOff(*text) ? entryState::off : entryState::present;
}

std::string quoteWord(std::string_view word, bool always) {
  if (!always && !word.empty() && word.find_first_of(kReserved) == std::string_view::npos) return std::string(word);
  std::string out = "\"";
  for (char c : word) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string execValue(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); i++) {
    if (i) line += ' ';
    line += quoteWord(argv[i], i == 0);
  }
  // Then the field-code escape, then the escapes of a string value: readers
  // undo them in the opposite order.
  std::string out;
  for (char c : line) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

base::Result<std::vector<std::string>> parseExec(std::string_view value) {
  std::string line;
  for (size_t i = 0; i < value.size(); i++) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char n = value[++i];
      switch (n) {
        case 's':
          line += ' ';
          break;
        case 'n':
          line += '\n';
          break;
        case 't':
          line += '\t';
          break;
        case 'r':
          line += '\r';
          break;
        case '\\':
          line += '\\';
          break;
        default:
          line += '\\', line += n;
      }
    } else if (c == '%' && i + 1 < value.size()) {
      if (value[++i] == '%') line += '%';  // other field codes stand for nothing here
    } else {
      line += c;
    }
  }
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (c == '"') {
      in_word = true;
      for (i++;; i++) {
        if (i >= line.size()) return base::Fail("Exec has an unterminated quote");
        char q = line[i];
        if (q == '"') break;
        if (q == '\\' && i + 1 < line.size() &&
            std::string_view("\"`$\\").find(line[i + 1]) != std::string_view::npos) {
          q = line[++i];
        }
        word += q;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::exchange(word, {}));
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) words.push_back(word);
  return words;
}

std::string desktopEntry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Pellistan\n"
         "Exec=" +
         execValue({exe.string(), "--background"}) +
         "\n"
         "Terminal=false\n";
}

bool isUnder(const fs::path& path, const fs::path& folder, bool fold) {
  if (path.empty() || folder.empty()) return false;
  auto clean = [fold](const fs::path& p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    if (fold) {
      for (auto& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return s;
  };
  std::string p = clean(path), f = clean(folder);
  if (p == f) return true;
  if (!f.ends_with('/')) f += '/';
  return p.starts_with(f);
}

base::Result<autostartPlaces> currentAutostartPlaces() {
  auto config = userConfigDir();
  if (!config) return base::Fail(config.error());
  autostartPlaces at{*config / "autostart", {}, {}};
  std::error_code ec;
  // An AppImage runs from a mount under the temporary folder that is gone
  // after it ends; the file to start again is the one $APPIMAGE names.
  const char* image = std::getenv("APPIMAGE");
  if (image && *image && fs::is_regular_file(image, ec)) {
    at.exe = image;
  } else {
    at.exe = fs::read_symlink("/proc/self/exe", ec);
  }
  at.temp = fs::temp_directory_path(ec);
  return at;
}

base::Result<bool> autostartIn(const autostartPlaces& at) {
  for (auto name : {kEntryName, kLegacyEntryName}) {
    auto state = readEntry(at.dir / name);
    if (!state) return base::Fail(state.error());
    if (*state == entryState::present) return true;
  }
  return false;
}

base::Status autostartPossibleIn(const autostartPlaces& at) {
  if (at.exe.empty()) return base::Fail("the program's own file can't be found");
  std::error_code ec;
  fs::path exe = fs::absolute(at.exe, ec);
  if (ec) return base::Fail(base::OSError("find", at.exe, ec.value()));
  // Both sides with their links resolved, the way the files really lie.
  if (!at.temp.empty() && isUnder(fs::weakly_canonical(exe, ec), fs::weakly_canonical(at.temp, ec), false)) {
    return base::Fail(kRunningFromTemp);
  }
  return {};
}

base::Status setAutostartIn(const autostartPlaces& at, bool on) {
  std::error_code ec;
  if (!on) {
    for (auto name : {kEntryName, kLegacyEntryName}) {
      if (!fs::remove(at.dir / name, ec) && ec) return base::Fail(base::OSError("remove", at.dir / name, ec.value()));
    }
    return {};
  }
  if (auto possible = autostartPossibleIn(at); !possible) return possible;
  fs::path exe = fs::absolute(at.exe, ec);
  if (ec) return base::Fail(base::OSError("find", at.exe, ec.value()));
  std::string wanted = desktopEntry(exe);
  if (auto made = base::MakeDirs(at.dir); !made) return made;
  fs::remove(at.dir / kLegacyEntryName, ec);  // a failure here leaves only a stale entry behind
  auto file = at.dir / kEntryName;
  if (auto old = base::ReadFile(file); old && *old == wanted) return {};
  return base::WriteFileAtomic(file, wanted);
}

base::Result<bool> Autostart() {
  auto at = currentAutostartPlaces();
  if (!at) return base::Fail(at.error());
  return autostartIn(*at);
}

base::Status AutostartPossible() {
  auto at = currentAutostartPlaces();
  if (!at) return base::Fail(at.error());
  return autostartPossibleIn(*at);
}

base::Status SetAutostart(bool on) {
  auto at = currentAutostartPlaces();
  if (!at) return base::Fail(at.error());
  return setAutostartIn(*at, on);
}

bool Packaged() {
  const char* flatpak = std::getenv("FLATPAK_ID");
  const char* snap = std::getenv("SNAP_NAME");
  return (flatpak && *flatpak) || (snap && *snap) || ::access("/.flatpak-info", F_OK) == 0;
}

}  // namespace pel::desktop

namespace pel::desktop {

const std::vector<startupSettingsPage>& startupSettingsPages() {
  static const std::vector<startupSettingsPage> pages = {
      {"GNOME", {"gnome-control-center", {"applications"}}},
      {"KDE", {"systemsettings", {"kcm_autostart"}}},
      {"XFCE", {"xfce4-session-settings", {}}},
      {"MATE", {"mate-session-properties", {}}},
      {"X-Cinnamon", {"cinnamon-session-properties", {}}},
  };
  return pages;
}

base::Status openStartupSettingsWith(std::string_view desktops,
                                     const std::function<std::string(std::string_view)>& find, const Starter& start) {
  auto runningDesktop = [desktops](std::string_view name) {
    for (std::string_view rest = desktops; !rest.empty();) {
      auto colon = rest.find(':');
      if (rest.substr(0, colon) == name) return true;
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return false;
  };
  // The running desktop's own page first, then any other that is installed.
  std::vector<const startupSettingsPage*> order;
  for (const auto& p : startupSettingsPages()) {
    if (runningDesktop(p.desktop)) order.push_back(&p);
  }
  for (const auto& p : startupSettingsPages()) {
    if (!runningDesktop(p.desktop)) order.push_back(&p);
  }
  for (const auto* p : order) {
    std::string path = find(p->open.Name);
    if (path.empty()) continue;
    return start(command{path, p->open.Args});
  }
  return base::Fail(kNoStartupSettings);
}

base::Status OpenStartupSettings() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  // A settings page that can't be shown here (no display, say) gives up at once.
  return openStartupSettingsWith(desktops ? desktops : "", findProgram,
                                 [](const command& c) { return startWatched(c, helperSettle()); });
}

}  // namespace pel::desktop
