#pragma once
// The folder box and the suggested backup places, over replaceable seams.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/process.h"

namespace pel::desktop {

inline constexpr std::string_view kPickTitle = "Choose the folder Pellistan backs up to";

// The desktop portal's folder box.
using NativePicker = std::function<base::Result<std::string>(const base::Context&, const std::string& title)>;
[[nodiscard]] base::Result<std::string> pickFolderNative(const base::Context& ctx, const std::string& title);
// zenity's folder box, run through run.
[[nodiscard]] base::Result<std::string> pickFolderZenity(const base::Context& ctx, const Runner& run);
// PickFolder over its seams: the native box, and zenity when it failed for
// another reason than the user's cancel or the caller's end.
[[nodiscard]] base::Result<std::string> pickFolderWith(const base::Context& ctx, const NativePicker& native,
                                                       const Runner& run);

// One line of the mount table.
struct mountEntry {
  std::string source;  // the device, "/dev/sdb1", or the share
  std::string dir;     // where it is mounted
  std::string type;    // "ext4", "vfat", "nfs4", …
};
// Lines in the format of /proc/self/mounts, octal escapes undone.
std::vector<mountEntry> parseMounts(std::string_view text);

// What BackupPlaces looks at.
struct placesView {
  std::filesystem::path home;  // empty when unknown
  std::string one_drive;       // the OneDrive variable, empty when unset
  std::vector<mountEntry> mounts;
  std::function<bool(const mountEntry&)> removable;
  // Where drives that the user plugs in or adds are mounted.
  std::vector<std::filesystem::path> user_roots = {"/media", "/run/media", "/mnt"};
};
std::vector<BackupPlace> backupPlacesIn(const std::filesystem::path& data_dir, const placesView& view);

}  // namespace pel::desktop
