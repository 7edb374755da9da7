// The session folder holds the linked device's keys. On this system there is
// no per-user file encryption to ask for, so the folder is made private to the
// user and the marker says plainly that it is not encrypted. The keys in it
// are encrypted instead, with a key the desktop's keyring keeps.

#include <sys/stat.h>

#include "internal/listener/internal.h"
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

wa::KeysAtRest settleKeys(wa::SessionStore& store, const std::optional<wa::Keyring>& keyring,
                          const std::filesystem::path& dir) {
  const wa::KeysAtRest before = store.KeysState();
  const std::string label = "Pellistan: the key of the WhatsApp sign-in keys in " + dir.string();
  auto keys = store.UseKeyring(base::Context::Background(), keyring ? &*keyring : nullptr, label);
  auto log = base::Logger();
  if (!keys) {
    log->warn(
        "WhatsApp sign-in keys: encrypting them failed ({}); they stay unencrypted in {}, which only your "
        "user account can read (tried again next start)",
        keys.error().Message(), dir.string());
    return store.KeysState();
  }
  switch (*keys) {
    case wa::KeysAtRest::Encrypted:
      if (before == wa::KeysAtRest::Unknown) {
        log->info("WhatsApp sign-in keys: encrypted with a new key kept in this computer's keyring");
      } else {
        log->info("WhatsApp sign-in keys: encrypted with a key kept in this computer's keyring");
      }
      break;
    case wa::KeysAtRest::Unencrypted:
      log->warn(
          "WhatsApp sign-in keys: no keyring (Secret Service) answers on this computer, so they are kept "
          "unencrypted in {}, which only your user account can read; a copy of that folder taken elsewhere could "
          "be used to link to your WhatsApp",
          dir.string());
      break;
    case wa::KeysAtRest::Locked:
      log->error(
          "WhatsApp sign-in keys: they are encrypted with a key kept in this computer's keyring, and no "
          "keyring answers now; the link stays off until one does");
      break;
    case wa::KeysAtRest::KeyGone:
      log->warn(
          "WhatsApp sign-in keys: their key is not in this computer's keyring (keys from another computer, "
          "or a keyring wiped); the archive must be linked again");
      break;
    case wa::KeysAtRest::Unknown:
      break;
  }
  return *keys;
}

}  // namespace pel::listener
