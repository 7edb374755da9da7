// The session folder holds the linked device's keys. On this system there is
// no per-user file encryption to ask for, so the folder is made private to the
// user and the marker says plainly that it is not encrypted.

#include <sys/stat.h>

#include "internal/listener/listener.h"

namespace pel::listener {

namespace {

constexpr std::string_view kMarker = "protected.txt";
constexpr std::string_view kNotEncrypted =
    "This system has no file encryption for a user's folders, so this folder isn't encrypted; only your user "
    "account can read it.\r\n";

// Folder 0700, its files 0600, sub-folders alike; links are left alone.
base::Status restrict(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::OSError("chmod", dir, errno));
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec) break;
    mode_t mode = 0;
    if (fs::is_regular_file(st)) {
      mode = 0600;
    } else if (fs::is_directory(st)) {
      mode = 0700;
    } else {
      continue;
    }
    if (::chmod(it->path().c_str(), mode) != 0) return base::Fail(base::OSError("chmod", it->path(), errno));
  }
  if (ec) return base::Fail(base::OSError("list", dir, ec.value()));
  return base::Ok();
}

}  // namespace

void protectSession(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat((dir / kMarker).c_str(), &st) == 0) return;
  if (auto r = restrict(dir); !r) {
    base::Logger()->warn("WhatsApp sign-in keys: making {} private: {} (tried again next start)", dir.string(),
                         r.error().Message());
    return;
  }
  base::Logger()->info(
      "WhatsApp sign-in keys: this system has no file encryption for a user's folders; {} stays readable only by "
      "your user account (and the system's administrator)",
      dir.string());
  (void)base::WriteFileAtomic(dir / kMarker, kNotEncrypted);
}

}  // namespace pel::listener
