#include <errno.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>

#include "internal/desktop/desktop.h"

namespace pel::desktop {
namespace {

namespace fs = std::filesystem;
using Encrypter = std::function<base::Status(const fs::path&)>;

// Linux has no per-folder encryption that a user can switch on without root
// (fscrypt needs the file system prepared and a key set up by an
// administrator), so the default encrypter says so.
base::Status noEncryption(const fs::path&) { return base::Fail(kNoEncryption); }

std::mutex encrypter_mu;  // guards encrypter
Encrypter encrypter = noEncryption;

Encrypter currentEncrypter() {
  std::lock_guard lock(encrypter_mu);
  return encrypter;
}

base::Status setMode(const fs::path& p, mode_t mode) {
  if (::chmod(p.c_str(), mode) != 0) return base::Fail(base::OSError("chmod", p, errno));
  return {};
}

}  // namespace

ScopedEncrypter::ScopedEncrypter(Encrypter encrypt) {
  std::lock_guard lock(encrypter_mu);
  encrypter = std::move(encrypt);
}

ScopedEncrypter::~ScopedEncrypter() {
  std::lock_guard lock(encrypter_mu);
  encrypter = noEncryption;
}

std::pair<bool, base::Status> ProtectFolder(const fs::path& dir) {
  auto encrypt = currentEncrypter();
  // The permissions come first: they are the protection this computer gives
  // for sure, whatever the encrypter answers.
  if (auto ok = setMode(dir, 0700); !ok) return {false, ok};
  std::error_code ec;
  std::vector<fs::path> files;
  base::Status listed;
  fs::directory_iterator it(dir, ec);
  if (ec) listed = base::Fail(base::OSError("list", dir, ec.value()));
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
  }
  if (ec && listed) listed = base::Fail(base::OSError("list", dir, ec.value()));
  base::Status first = listed;
  for (const auto& f : files) {
    if (auto ok = setMode(f, 0600); !ok && first) first = ok;
  }
  // A permission that couldn't be set is said before anything else: the
  // caller must not believe the folder is private when it isn't.
  if (auto ok = encrypt(dir); !ok) return {false, first ? ok : first};
  if (!listed) return {true, listed};
  for (const auto& f : files) {
    if (auto ok = encrypt(f); !ok && first) first = ok;
    if (!first) break;
  }
  return {true, first};
}

}  // namespace pel::desktop
