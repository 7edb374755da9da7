#include "internal/store/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <mutex>
#include <set>

#include "internal/store/conflict.h"
#include "internal/store/mime.h"

namespace pel::store {

namespace fs = std::filesystem;
using base::Fail;

namespace {

constexpr size_t kChunk = 256 * 1024;

// The extensions a vault file name may carry; RelPath turns any other into ".bin".
constexpr std::string_view kKnownExts[] = {
    ".jpg", ".jpeg", ".png",  ".gif", ".webp", ".heic", ".heif", ".bmp",  ".mp4", ".3gp",
    ".mov", ".m4v",  ".webm", ".mkv", ".ogg",  ".opus", ".oga",  ".mp3",  ".m4a", ".aac",
    ".amr", ".wav",  ".pdf",  ".txt", ".csv",  ".docx", ".xlsx", ".pptx",
};

bool knownExt(std::string_view ext) { return std::ranges::find(kKnownExts, ext) != std::end(kKnownExts); }

// An extension RelPath can produce: none, ".bin" or one of the known ones.
bool vaultExt(std::string_view ext) { return ext.empty() || ext == ".bin" || knownExt(ext); }

bool lowerHex(std::string_view s) {
  return std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Serialises "is this content stored already?" with the rename that stores it, so
// that concurrent Puts of one content, even under different MIME types (and so
// different extensions), keep exactly one file. Held only around a directory
// look-up, at most two mkdirs and one rename; never while copying or syncing.
std::mutex storeMu;

// The rel path of a regular file already holding this content: the preferred name
// when present, else the first other vault-shaped name for the hash.
std::optional<std::string> findStored(const fs::path& root, const std::string& hex, const std::string& preferred) {
  std::error_code ec;
  if (fs::symlink_status(root / preferred, ec).type() == fs::file_type::regular) return preferred;
  std::string dir = hex.substr(0, 2) + "/" + hex.substr(2, 2);
  std::optional<std::string> best;
  for (fs::directory_iterator it(root / dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!base::HasPrefix(name, hex) || !vaultExt(std::string_view(name).substr(hex.size()))) continue;
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    std::string rel = dir + "/" + name;
    if (!best || rel < *best) best = rel;
  }
  return best;
}

Status writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::OSError("write", path, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<std::string> hashFile(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::OSError("open", path, errno));
  base::Sha256Hasher h;
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(base::OSError("read", path, err));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Final();
}

}  // namespace

Result<std::unique_ptr<Vault>> OpenVault(const fs::path& root) {
  if (auto s = base::MakeDirs(root / "tmp"); !s) return base::Fail("open vault", s.error());
  auto v = std::make_unique<Vault>();
  v->Root = root;
  return v;
}

std::string RelPath(std::string_view sha256, std::string_view mime) {
  std::string h = base::Hex(sha256);
  std::string ext = ExtForMime(mime);
  if (!ext.empty() && !knownExt(ext)) ext = ".bin";
  if (h.size() < 4) return h + ext;  // not a SHA-256; CheckRelPath refuses it
  return h.substr(0, 2) + "/" + h.substr(2, 2) + "/" + h + ext;
}

Result<std::string> CheckRelPath(std::string_view relPath, std::string_view sha256) {
  std::string rel(relPath);
  std::ranges::replace(rel, '\\', '/');
  auto bad = [&] { return Fail(base::Error(kBadVaultPath, "not a vault file path: " + base::Quote(relPath))); };
  // ab/cd/ + 64 hex digits + extension
  if (rel.size() < 6 + 64 || rel[2] != '/' || rel[5] != '/') return bad();
  std::string_view name = std::string_view(rel).substr(6);
  std::string_view hex = name.substr(0, 64);
  if (!lowerHex(hex) || rel.compare(0, 2, hex.substr(0, 2)) != 0 || rel.compare(3, 2, hex.substr(2, 2)) != 0 ||
      !vaultExt(name.substr(64))) {
    return bad();
  }
  if (!sha256.empty() && (sha256.size() != 32 || base::Hex(sha256) != hex)) {
    return Fail(
        base::Error(kBadVaultPath, "vault file path " + base::Quote(relPath) + " is not that of " + base::Hex(sha256)));
  }
  return rel;
}

Result<fs::path> Vault::Abs(std::string_view relPath, std::string_view sha256) const {
  auto rel = CheckRelPath(relPath, sha256);
  if (!rel) return std::unexpected(rel.error());
  return Root / fs::path(*rel).make_preferred();
}

Status Vault::Remove(std::string_view relPath, std::string_view sha256) const {
  auto path = Abs(relPath, sha256);
  if (!path) return Fail("vault: remove", path.error());
  std::lock_guard lock(storeMu);
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(base::OSError("vault: remove", *path, errno));
  }
  return {};
}

Result<Stored> Vault::Put(std::istream& in, std::string_view declared, std::string_view mime, Stored* computed) const {
  return Put(
      [&in](char* buf, size_t n) -> Result<size_t> {
        in.read(buf, static_cast<std::streamsize>(n));
        if (in.bad()) return Fail("read input");
        return static_cast<size_t>(in.gcount());
      },
      declared, mime, computed);
}

Result<Stored> Vault::Put(const ReadFn& src, std::string_view declared, std::string_view mime, Stored* computed) const {
  auto step = [&](VaultStep s, const fs::path& p) -> Status { return fault ? fault(s, p) : Status(); };
  fs::path tmpDir = Root / "tmp";
  if (auto s = step(VaultStep::kCreate, tmpDir); !s) return Fail("vault: create temporary file", s.error());
  auto made = base::TempFile::Create(tmpDir, "in-");
  if (!made) return Fail("vault", made.error());
  base::TempFile tmp = std::move(*made);

  base::Sha256Hasher hasher;
  int64_t size = 0;
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = src(buf.data(), buf.size());
    if (!n) return Fail("vault: copy", n.error());
    if (*n == 0) break;
    if (*n > buf.size()) return Fail("vault: copy: the reader returned more than it was asked for");
    std::string_view chunk(buf.data(), *n);
    hasher.Update(chunk);
    if (auto s = step(VaultStep::kWrite, tmp.Path()); !s) return Fail("vault: copy", s.error());
    if (auto s = writeAll(tmp.Fd(), chunk.data(), chunk.size(), tmp.Path()); !s) return Fail("vault: copy", s.error());
    size += static_cast<int64_t>(*n);
  }
  Stored out{hasher.Final(), size, {}};
  if (computed) *computed = out;
  if (!declared.empty() && declared != out.sha256) return Fail(kHashMismatch);

  if (auto s = step(VaultStep::kSync, tmp.Path()); !s) return Fail("vault: sync", s.error());
  if (::fsync(tmp.Fd()) != 0) return std::unexpected(base::OSError("vault: sync", tmp.Path(), errno));
  if (auto s = tmp.Close(); !s) return Fail("vault", s.error());

  std::string hex = base::Hex(out.sha256);
  std::string rel = RelPath(out.sha256, mime);
  fs::path leaf = Root / hex.substr(0, 2) / hex.substr(2, 2);
  std::vector<fs::path> toSync{leaf};
  {
    std::lock_guard lock(storeMu);
    if (auto found = findStored(Root, hex, rel)) {
      rel = *found;  // stored before, perhaps under another type: the temporary copy goes
    } else {
      std::error_code ec;
      if (!fs::is_directory(leaf, ec)) {
        // New folders are entries of their parents, which must reach the disk too.
        bool newTop = !fs::is_directory(leaf.parent_path(), ec);
        toSync.push_back(leaf.parent_path());
        if (newTop) toSync.push_back(Root);
        if (auto s = step(VaultStep::kMkdir, leaf); !s) return Fail("vault: store", s.error());
        if (auto s = base::MakeDirs(leaf); !s) return Fail("vault: store", s.error());
      }
      fs::path final = Root / fs::path(rel).make_preferred();
      if (auto s = step(VaultStep::kRename, final); !s) return Fail("vault: store", s.error());
      if (::rename(tmp.Path().c_str(), final.c_str()) != 0) {
        return std::unexpected(base::OSError("vault: store " + tmp.Path() + " as", final, errno));
      }
      tmp.Release();
      out.created = true;
    }
  }
  // Also when the file was found present: the Put that renamed it may still be
  // syncing, or may have failed to, and the caller is about to record the file.
  for (const auto& dir : toSync) {
    if (auto s = step(VaultStep::kSyncDir, dir); !s) return Fail("vault: sync folder", s.error());
    if (auto s = base::SyncPath(dir); !s) return Fail("vault: sync folder", s.error());
  }
  out.rel_path = std::move(rel);
  return out;
}

Status RegisterObject(Tx& tx, std::string_view sha256, int64_t sizeBytes, std::string_view mime,
                      std::string_view relPath) {
  auto rel = CheckRelPath(relPath, sha256);
  if (!rel) return Fail("register stored file", rel.error());
  if (sha256.size() != 32) return Fail("register stored file", base::Error(kBadVaultPath, "hash is not 32 bytes"));
  // Under the write lock, so a release that removes the file is either seen
  // here or sees this row before it removes anything.
  auto abs = tx.Db().TheVault().Abs(*rel, sha256);
  std::error_code ec;
  if (!abs || fs::symlink_status(*abs, ec).type() != fs::file_type::regular) {
    return Fail("register stored file", base::Error(kVaultFileGone, *rel + " is not in the vault"));
  }
  auto s = tx.Conn().Exec(
      "INSERT INTO media_object(sha256,size_bytes,mime_type,rel_path,first_stored_at,last_verified_at) "
      "VALUES(?,?,?,?,?,?) ON CONFLICT(sha256) DO UPDATE SET last_verified_at=excluded.last_verified_at",
      sqlite::Blob{sha256}, sizeBytes, sqlite::NullIfEmpty(mime), *rel, tx.Now, tx.Now);
  if (!s) return Fail("register stored file", s.error());
  return {};
}

Status setHashMatch(Tx& tx, int64_t messageID) {
  return tx.Conn().Exec(
      "UPDATE message_media SET hash_match=CASE WHEN sha256 IS NULL OR wa_file_sha256 IS NULL THEN NULL "
      "WHEN sha256=wa_file_sha256 THEN 1 ELSE 0 END WHERE message_id=?",
      messageID);
}

Status AttachStored(Tx& tx, int64_t messageID, std::string_view sha256, std::string_view declared) {
  auto& c = tx.Conn();
  auto old = c.QueryRow("SELECT sha256 FROM message_media WHERE message_id=?", messageID);
  if (old && !old->IsNull(0)) {
    std::string was = old->Text(0);
    if (was != sha256) conflict(tx, messageID, "media_sha256", base::Hex(was), base::Hex(sha256), 0);
  }
  std::optional<sqlite::Blob> wa;
  if (!declared.empty()) wa = sqlite::Blob{declared};
  auto s = c.Exec(
      "UPDATE message_media SET sha256=?, fetch_status='stored', wa_file_sha256=COALESCE(wa_file_sha256,?), "
      "last_error=NULL WHERE message_id=?",
      sqlite::Blob{sha256}, wa, messageID);
  if (!s) return Fail("attach stored file", s.error());
  if (c.Changes() == 0) {
    return Fail("attach stored file",
                base::Error(kNoRows, "message " + std::to_string(messageID) + " has no media row"));
  }
  if (auto h = setHashMatch(tx, messageID); !h) return Fail("attach stored file", h.error());
  return {};
}

Result<VaultCheck> VerifyVault(DB& db, const base::Context& ctx) {
  struct Object {
    std::string sha256;
    std::string rel_path;
  };
  std::vector<Object> objects;
  {
    auto c = db.Read(ctx);
    if (!c) return Fail("verify vault", c.error());
    auto s = (*c)->Each("SELECT sha256, rel_path FROM media_object", [&](const sqlite::Stmt& row) {
      objects.push_back({std::string(row.BlobView(0)), row.Text(1)});
    });
    if (!s) return Fail("verify vault", s.error());
  }
  // The read connection goes back before the long hashing, so no read snapshot
  // holds the log open meanwhile.
  const Vault& vault = db.TheVault();
  VaultCheck out;
  out.checked = static_cast<int64_t>(objects.size());
  std::vector<std::string> good;
  for (const auto& o : objects) {
    if (auto e = ctx.Err(); !e) return Fail("verify vault", e.error());
    auto path = vault.Abs(o.rel_path, o.sha256);
    auto sum = path ? hashFile(*path) : Result<std::string>(std::unexpected(path.error()));
    if (sum && *sum == o.sha256) {
      good.push_back(o.sha256);
    } else {
      out.bad.push_back(base::Hex(o.sha256));
      std::error_code ec;
      if (path && fs::symlink_status(*path, ec).type() == fs::file_type::not_found)
        out.missing.push_back(out.bad.back());
    }
  }
  // Files no row names: what an import stopped before its write left, or
  // anything else put into the folder by hand. Told apart, never removed here.
  {
    std::set<std::string> named;
    for (const auto& o : objects) {
      std::string rel = o.rel_path;
      std::ranges::replace(rel, '\\', '/');
      named.insert(std::move(rel));
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(vault.Root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it.depth() == 0 && it->path().filename() == "tmp") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code sec;
      if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
      std::string rel = it->path().lexically_relative(vault.Root).generic_string();
      if (named.contains(rel)) continue;
      out.unnamed.push_back(std::move(rel));
      const auto size = it->file_size(sec);
      if (!sec) out.unnamedBytes += static_cast<int64_t>(size);
    }
    std::sort(out.unnamed.begin(), out.unnamed.end());
  }
  auto w = db.Write(ctx, [&](Tx& tx) -> Status {
    for (const auto& sha : good) {
      if (auto s =
              tx.Conn().Exec("UPDATE media_object SET last_verified_at=? WHERE sha256=?", tx.Now, sqlite::Blob{sha});
          !s) {
        return s;
      }
    }
    return {};
  });
  if (!w) return Fail("verify vault", w.error());
  return out;
}

}  // namespace pel::store
