#include <algorithm>
#include <cstdlib>
#include <map>
#include <system_error>

#include "internal/desktop/autostart.h"
#include "internal/desktop/folders.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;

bool isDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool oneOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool network(const mountEntry& m) {
  return oneOf(m.type, {"nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "davfs", "fuse.davfs2",
                        "fuse.rclone", "afs", "ceph", "glusterfs", "fuse.glusterfs"});
}

// A disk of this computer: a block device, but not a disc (the CD drives of
// the list) nor a snap's image.
bool localDisk(const mountEntry& m) {
  return m.source.starts_with("/dev/") && !oneOf(m.type, {"iso9660", "udf", "squashfs"});
}

// The system's own volumes (/, /home, /boot) are no place for a backup of a
// folder on them; drives the user adds are mounted under the user roots.
bool userMount(const std::string& dir, const placesView& view) {
  for (const auto& root : view.user_roots) {
    if (isUnder(dir, root, false)) return true;
  }
  return false;
}

std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' && s[i + 2] <= '7' &&
        s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A USB stick or card: the kernel marks the disk removable, or it hangs off a
// USB bus (USB disks often aren't marked).
bool sysRemovable(const mountEntry& m) {
  std::error_code ec;
  fs::path dev = fs::weakly_canonical(m.source, ec);
  if (ec) return false;
  fs::path sys = fs::canonical(fs::path("/sys/class/block") / dev.filename(), ec);
  if (ec) return false;
  if (sys.string().find("/usb") != std::string::npos) return true;
  fs::path disk = fs::exists(sys / "partition", ec) ? sys.parent_path() : sys;
  auto flag = base::ReadFile(disk / "removable");
  return flag && flag->starts_with("1");
}

}  // namespace

std::vector<mountEntry> parseMounts(std::string_view text) {
  std::vector<mountEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> fields;
    while (!line.empty() && fields.size() < 3) {
      auto sp = line.find(' ');
      if (sp != 0) fields.push_back(line.substr(0, sp));
      line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    }
    if (fields.size() == 3) out.push_back({unescapeMount(fields[0]), unescapeMount(fields[1]), std::string(fields[2])});
  }
  return out;
}

std::vector<BackupPlace> backupPlacesIn(const fs::path& data_dir, const placesView& view) {
  std::error_code ec;
  fs::path data = fs::weakly_canonical(data_dir, ec);
  if (ec) data = data_dir.lexically_normal();

  // A folder mounted over twice shows the later mount; the data folder lies on
  // the mount with the longest folder that holds it.
  std::map<std::string, mountEntry> by_dir;
  std::string data_volume;
  for (const auto& m : view.mounts) {
    by_dir[m.dir] = m;
    if (isUnder(data, m.dir, false) && m.dir.size() >= data_volume.size()) data_volume = m.dir;
  }

  std::vector<BackupPlace> places;
  for (const auto& [dir, m] : by_dir) {
    bool remote = network(m);
    if (!remote && !(localDisk(m) && userMount(dir, view))) continue;
    fs::path root(dir);
    if (isDir(root / "My Drive")) {
      places.push_back({"gdrive", "Google Drive", (root / "My Drive" / "Pellistan").string()});
    } else if (!remote && dir != data_volume) {
      std::string name = root.filename().string();
      bool usb = view.removable && view.removable(m);
      places.push_back({"drive", (usb ? "USB drive " : "Drive ") + name, (root / "Pellistan backups").string()});
    }
  }

  if (!view.home.empty()) {
    for (const auto& folder : {view.home / "Google Drive" / "My Drive", view.home / "Google Drive"}) {
      if (isDir(folder)) {
        places.insert(places.begin(), {"gdrive", "Google Drive", (folder / "Pellistan").string()});
        break;
      }
    }
  }
  fs::path one_drive;
  if (!view.one_drive.empty()) {
    one_drive = view.one_drive;
  } else if (!view.home.empty()) {
    one_drive = view.home / "OneDrive";  // where the Linux OneDrive clients keep it
  }
  if (!one_drive.empty() && isDir(one_drive))
    places.push_back({"onedrive", "OneDrive", (one_drive / "Pellistan").string()});
  return places;
}

std::vector<BackupPlace> BackupPlaces(const fs::path& data_dir) {
  placesView view;
  view.home = homeDir();
  if (const char* v = std::getenv("OneDrive"); v && *v) view.one_drive = v;
  if (auto table = base::ReadFile("/proc/self/mounts")) view.mounts = parseMounts(*table);
  view.removable = sysRemovable;
  return backupPlacesIn(data_dir, view);
}

}  // namespace pel::desktop
