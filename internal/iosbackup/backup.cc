#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/iosbackup/internal.h"
#include "internal/sqlite/sqlite.h"

namespace pel::iosbackup {
namespace fs = std::filesystem;
using base::Fail;

std::function<Status(OpenStep, const fs::path&)> openFault;

namespace {

Status fault(OpenStep step, const fs::path& path) {
  if (openFault) return openFault(step, path);
  return {};
}

}  // namespace

Status writeAll(int fd, const char* data, size_t n, const fs::path& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(base::OSError("write", path, errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

namespace {

// Opens Manifest.db (or its decrypted copy) read-only and unchanging, and
// checks that it has a Files table.
Result<std::unique_ptr<sqlite::Conn>> openManifestDB(const base::Context& ctx, const fs::path& path) {
  auto uri = sqliteFileURI(path);
  if (!uri) return std::unexpected(uri.error());
  if (auto f = fault(OpenStep::kCatalogue, path); !f) return Fail("iosbackup: opening " + path.string(), f.error());
  auto db = sqlite::Conn::OpenUntrusted(*uri + "?mode=ro&immutable=1");
  if (!db) return Fail("iosbackup: opening " + path.string(), db.error());
  (*db)->BindContext(&ctx);
  auto n = (*db)->QueryInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'Files'");
  if (!n) return Fail("iosbackup: opening " + path.string(), n.error());
  if (*n == 0) return Fail(wrapped(kUnsupportedFormat, path.string() + " has no Files table"));
  return std::move(*db);
}

}  // namespace

Result<bool> hasSQLiteHeader(const fs::path& path) {
  auto head = readHead(path, 16);
  if (!head) return std::unexpected(head.error());
  return *head == std::string_view("SQLite format 3\0", 16);
}

Result<std::string> sqliteFileURI(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return std::unexpected(base::OSError("absolute path of", path, ec.value()));
  std::string p = abs.string();
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  std::string out = "file://";
  for (unsigned char c : p) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '/' || c == ':' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> decryptManifest(const fs::path& path, std::string_view key, const std::string& tempDir) {
  int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(base::OSError("open", path, errno));
  // The stream owns the descriptor from here on, also when no reader is made:
  // it closes it once, and nothing else may.
  auto reader = cbcReader::make(std::make_unique<fdStream>(in, path.string()), key, 0);
  if (!reader) return std::unexpected(reader.error());
  (*reader)->stripOK = [](int64_t n) { return n % 512 == 0; };

  fs::path dir = tempDir.empty() ? fs::temp_directory_path() : fs::path(tempDir);
  std::string tmpl = (dir / "iosbackup-manifest-XXXXXX.db").string();
  int out = ::mkstemps(tmpl.data(), 3);  // 0600
  if (out < 0) return std::unexpected(base::OSError("create temporary file in", dir, errno));
  const fs::path copy = tmpl;
  bool outOpen = true;
  auto fail = [&](const base::Error& e) -> Result<std::string> {
    if (outOpen) ::close(out);
    ::unlink(copy.c_str());
    return std::unexpected(e);
  };
  if (auto f = fault(OpenStep::kCopyCreated, copy); !f) return fail(f.error());

  std::unique_ptr<char[]> buf(new char[cbcReader::kChunk]);
  Status copied;
  for (;;) {
    auto n = (*reader)->Read(buf.get(), cbcReader::kChunk);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    copied = writeAll(out, buf.get(), *n, copy);
    if (!copied) break;
  }
  (*reader)->Close();
  if (copied) copied = fault(OpenStep::kCopyWritten, copy);
  if (!copied) return fail(copied.error().Wrap("iosbackup: decrypting Manifest.db"));
  outOpen = false;
  if (::close(out) != 0) return fail(base::OSError("close", copy, errno));
  if (auto f = fault(OpenStep::kCopyClosed, copy); !f) return fail(f.error());
  auto head = hasSQLiteHeader(copy);
  if (!head) return fail(head.error());
  if (!*head) return fail(corrupt("decrypted Manifest.db is not a SQLite database"));
  return copy.string();
}

Backup::Backup() = default;

Backup::~Backup() { (void)Close(); }

Status Backup::Close() {
  std::call_once(closeOnce_, [this] {
    db_.reset();
    if (!tempDB_.empty()) {
      if (::unlink(tempDB_.c_str()) != 0 && errno != ENOENT)
        closeErr_ = std::unexpected(base::OSError("remove", tempDB_, errno));
    }
    if (kb_) kb_->wipe();
  });
  return closeErr_;
}

Result<std::unique_ptr<Backup>> Open(const base::Context& ctx, const std::string& dir, std::string_view password,
                                     const std::string& tempDir) {
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  auto info = ReadInfo(dir);
  if (!info) return std::unexpected(info.error());
  const fs::path d(dir);
  const fs::path dbPath = d / "Manifest.db";
  if (!isFile(dbPath)) {
    if (isFile(d / "Manifest.mbdb"))
      return Fail(wrapped(kUnsupportedFormat, dir + " uses the pre-iOS 10 Manifest.mbdb layout"));
    return Fail(wrapped(kNotBackupDir, dir + " has no Manifest.db"));
  }
  auto plain = hasSQLiteHeader(dbPath);
  if (!plain) return std::unexpected(plain.error());

  std::unique_ptr<Backup> b(new Backup());
  b->info_ = *info;
  b->dir_ = dir;
  if (!info->Encrypted) {
    if (!*plain)
      return Fail(wrapped(kUnsupportedFormat, dbPath.string() +
                                                  " is not a SQLite database (encrypted backup with a missing or "
                                                  "unreadable Manifest.plist?)"));
    auto db = openManifestDB(ctx, dbPath);
    if (!db) return std::unexpected(db.error());
    b->db_ = std::move(*db);
    return b;
  }

  if (password.empty()) return Fail(kPasswordRequired);
  auto manifest = readPlistFile(d / "Manifest.plist");
  if (!manifest) return Fail("iosbackup: reading Manifest.plist", manifest.error());
  auto bag = bytesValue(lookup(*manifest, "BackupKeyBag")).value_or("");
  if (bag.empty()) return Fail(corrupt("encrypted backup has no BackupKeyBag"));
  auto kb = parseKeybag(bag);
  if (!kb) return std::unexpected(kb.error());
  b->kb_ = std::make_unique<keybag>(std::move(*kb));
  if (auto s = b->kb_->unlock(password); !s) return std::unexpected(s.error());
  // From here on, every way out wipes the unlocked keys (the Backup's Close).
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());

  if (*plain) {
    auto db = openManifestDB(ctx, dbPath);
    if (!db) return std::unexpected(db.error());
    b->db_ = std::move(*db);
    return b;
  }
  auto mk = bytesValue(lookup(*manifest, "ManifestKey")).value_or("");
  if (mk.size() < 28) return Fail(corrupt("Manifest.db is encrypted but Manifest.plist has no usable ManifestKey"));
  uint32_t cls = static_cast<uint32_t>(static_cast<unsigned char>(mk[0])) |
                 static_cast<uint32_t>(static_cast<unsigned char>(mk[1])) << 8 |
                 static_cast<uint32_t>(static_cast<unsigned char>(mk[2])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(mk[3])) << 24;
  auto key = b->kb_->unwrapForClass(cls, std::string_view(mk).substr(4));
  if (!key) return Fail("iosbackup: unwrapping ManifestKey", key.error());
  auto copy = decryptManifest(dbPath, key->view(), tempDir);
  key->Wipe();
  if (!copy) return std::unexpected(copy.error());
  b->tempDB_ = *copy;  // from here on Close deletes it
  auto db = openManifestDB(ctx, *copy);
  if (!db) return std::unexpected(db.error());
  b->db_ = std::move(*db);
  return b;
}

}  // namespace pel::iosbackup
