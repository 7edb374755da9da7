// Claims on vault files an import stored before its write: what a failed or
// killed import leaves in the vault is found by its claim and removed.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/store/vault.h"

namespace pel::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaimSuffix = ".claim";
// A claim's lines: "+" and the path of a file the claim brought into the
// vault, "=" and the path of one it found there.
constexpr char kOwn = '+', kHeld = '=';

struct claimLines {
  std::vector<std::string> own;
  std::set<std::string> all;
};

claimLines readClaim(int fd) {
  claimLines out;
  std::string text;
  char buf[16 << 10];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A line cut short by the end of its writer is no line.
    if (end == std::string::npos) break;
    std::string_view line(text.data() + start, end - start);
    start = end + 1;
    if (line.size() < 2 || (line[0] != kOwn && line[0] != kHeld)) continue;
    std::string rel(line.substr(1));
    if (line[0] == kOwn) out.own.push_back(rel);
    out.all.insert(std::move(rel));
  }
  return out;
}

std::vector<fs::path> claimFiles(const Vault& vault) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(vault.Root / "tmp", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().ends_with(kClaimSuffix)) out.push_back(it->path());
  }
  return out;
}

// The files that living claims other than `self` hold, each with one claim
// that holds it. A claim that can be locked belongs to no one.
std::map<std::string, fs::path> heldElsewhere(const Vault& vault, const fs::path& self) {
  std::map<std::string, fs::path> out;
  for (const auto& p : claimFiles(vault)) {
    if (p == self) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
      for (auto& rel : readClaim(fd).all) out.emplace(std::move(rel), p);
    }
    ::close(fd);
  }
  return out;
}

bool appendLine(int fd, const std::string& line) {
  for (std::string_view rest = line; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Removes the claim's own files that no row names, in one Write; the claim
// file goes only when that write ran. A file that another living claim holds
// becomes that claim's own instead, so that it goes with that claim unless
// its write names it.
bool releaseFiles(DB& db, const base::Context& ctx, const fs::path& claim, int fd) {
  const claimLines lines = readClaim(fd);
  const Vault& vault = db.TheVault();
  if (!lines.own.empty()) {
    auto w = db.Write(ctx, [&](Tx& tx) -> Status {
      const auto held = heldElsewhere(vault, claim);
      for (const auto& rel : lines.own) {
        auto checked = CheckRelPath(rel);
        if (!checked) continue;
        auto sha = base::Unhex(std::string_view(*checked).substr(6, 64));
        if (!sha) continue;
        auto named = tx.Conn().QueryInt(
            "SELECT EXISTS(SELECT 1 FROM media_object WHERE sha256=?1) OR "
            "EXISTS(SELECT 1 FROM message_media WHERE sha256=?1)",
            sqlite::Blob{*sha});
        if (!named) return std::unexpected(named.error());
        if (*named != 0) continue;
        if (auto other = held.find(rel); other != held.end()) {
          // Its import can't commit while this write holds the archive.
          int ofd = ::open(other->second.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
          if (ofd >= 0) {
            (void)appendLine(ofd, kOwn + rel + "\n");
            ::close(ofd);
          }
          continue;
        }
        (void)vault.Remove(*checked, *sha);
      }
      return {};
    });
    if (!w) {
      base::Logger()->warn("vault: release an import's files: {}", w.error().Message());
      return false;
    }
  }
  ::unlink(claim.c_str());
  return true;
}

}  // namespace

Result<std::unique_ptr<VaultClaim>> VaultClaim::Make(DB& db) {
  ReleaseAbandonedClaims(db);
  const fs::path tmp = db.TheVault().Root / "tmp";
  // Made under a name no release looks at, and locked, before it takes its
  // claim's name: a release never sees a claim that is not yet held.
  std::string made = (tmp / "claim-XXXXXX").string();
  // Appended to by other claims too, as they hand files over.
  int fd = ::mkostemp(made.data(), O_CLOEXEC | O_APPEND);
  if (fd < 0) return std::unexpected(base::OSError("vault: make a claim in", tmp, errno));
  if (::flock(fd, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(made.c_str());
    return std::unexpected(base::OSError("vault: lock claim", made, err));
  }
  fs::path path = made;
  path.replace_filename("import-" + path.filename().string().substr(6) + std::string(kClaimSuffix));
  if (::rename(made.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(made.c_str());
    return std::unexpected(base::OSError("vault: name claim", path, err));
  }
  return std::unique_ptr<VaultClaim>(new VaultClaim(db, std::move(path), fd));
}

VaultClaim::~VaultClaim() { Release(); }

Result<Stored> VaultClaim::Put(const ReadFn& src, std::string_view declared, std::string_view mime) {
  auto put = db_.TheVault().Put(src, declared, mime);
  if (!put) return put;
  std::lock_guard lock(mu_);
  if (fd_ < 0) return base::Fail("vault: put: the claim was given up");
  errno = 0;
  if (!appendLine(fd_, (put->created ? kOwn : kHeld) + put->rel_path + "\n")) {
    const int err = errno != 0 ? errno : EIO;
    // Unnoted, a file brought in could outlive a failed import: it goes at
    // once instead.
    if (put->created) (void)db_.TheVault().Remove(put->rel_path, put->sha256);
    return std::unexpected(base::OSError("vault: note in claim", path_, err));
  }
  return put;
}

void VaultClaim::Keep() {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  close();
}

void VaultClaim::Release(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  (void)releaseFiles(db_, ctx, path_, fd_);
  close();
}

void VaultClaim::close() {
  ::close(fd_);
  fd_ = -1;
}

void ReleaseAbandonedClaims(DB& db) {
  for (const auto& p : claimFiles(db.TheVault())) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // Held: its import is still running, here or in another process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)releaseFiles(db, base::Context(), p, fd);
    ::close(fd);
  }
}

}  // namespace pel::store
