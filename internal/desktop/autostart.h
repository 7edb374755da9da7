#pragma once
// Start at login as an XDG autostart entry, over a replaceable set of places.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/desktop/process.h"

namespace pel::desktop {

struct autostartPlaces {
  std::filesystem::path dir;   // $XDG_CONFIG_HOME/autostart
  std::filesystem::path exe;   // the program file, absolute
  std::filesystem::path temp;  // the system's temporary folder
};
// The places of this process; exe and temp are empty when unknown.
[[nodiscard]] base::Result<autostartPlaces> currentAutostartPlaces();

inline constexpr std::string_view kEntryName = "pellistan.desktop";
inline constexpr std::string_view kLegacyEntryName = "morrowquill.desktop";

[[nodiscard]] base::Result<bool> autostartIn(const autostartPlaces& at);
[[nodiscard]] base::Status setAutostartIn(const autostartPlaces& at, bool on);
[[nodiscard]] base::Status autostartPossibleIn(const autostartPlaces& at);

// The entry's whole text for a program file.
std::string desktopEntry(const std::filesystem::path& exe);
// The Exec value (as written in the file) that starts argv: each word quoted
// by the Desktop Entry rules, % doubled, and the value escaped as a string.
std::string execValue(const std::vector<std::string>& argv);
// The words an Exec value (as written in the file) starts; an error for an
// unterminated quote.
[[nodiscard]] base::Result<std::vector<std::string>> parseExec(std::string_view value);

// Whether path is folder or lies inside it, both cleaned lexically; with fold
// the letter case is ignored. Either empty: false.
bool isUnder(const std::filesystem::path& path, const std::filesystem::path& folder, bool fold);

// A desktop's own settings page for the programs started at login: the name
// XDG_CURRENT_DESKTOP gives that desktop, and the program that opens it.
struct startupSettingsPage {
  std::string_view desktop;
  command open;
};
const std::vector<startupSettingsPage>& startupSettingsPages();
// OpenStartupSettings over the session's desktop names (XDG_CURRENT_DESKTOP,
// separated by colons), a program finder (a full path, or "") and a starter.
[[nodiscard]] base::Status openStartupSettingsWith(std::string_view desktops,
                                                   const std::function<std::string(std::string_view)>& find,
                                                   const Starter& start);

}  // namespace pel::desktop
