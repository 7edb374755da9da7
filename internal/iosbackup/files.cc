#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "internal/iosbackup/internal.h"
#include "internal/sqlite/sqlite.h"

namespace pel::iosbackup {
namespace fs = std::filesystem;
using base::Fail;

namespace {

constexpr std::string_view kSelect = "SELECT fileID, domain, relativePath, flags, file FROM Files";

uint32_t leUint32(std::string_view b) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[0])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[3])) << 24;
}

// Opens name inside the folder fd without following a link; a folder or any
// other non-regular file is refused.
Result<int> openRegularAt(int dirfd, const std::string& name, const fs::path& shown) {
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Fail(wrapped(kNotRegularFile, shown.string() + " is a link"));
    return std::unexpected(openError(shown, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(wrapped(kNotRegularFile, shown.string()));
  }
  // Back to blocking reads for the file itself.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

bool isHex(std::string_view s) {
  if (s.size() < 2) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

const Value* keyedArchive::resolve(const Value* v) const {
  for (int i = 0; i < 8 && v != nullptr; ++i) {
    auto uid = std::get_if<Uid>(&v->v);
    if (uid == nullptr) return v;
    if (objects == nullptr || uid->index >= objects->size()) return nullptr;
    v = &(*objects)[uid->index];
    if (auto s = std::get_if<std::string>(&v->v); s != nullptr && *s == "$null") return nullptr;
  }
  return nullptr;
}

Result<mbFile> parseMBFile(std::string_view bytes) {
  mbFile m;
  if (bytes.empty()) return m;
  auto top = decodePlist(bytes);
  if (!top) return Fail(corrupt("decoding file metadata: " + top.error().Message()));
  keyedArchive ka;
  const Dict* record = &*top;
  if (const Value* objs = lookup(*top, "$objects"); objs != nullptr && objs->array() != nullptr) {
    ka.objects = objs->array();
    const Value* root = nullptr;
    if (const Value* t = lookup(*top, "$top"); t != nullptr && t->dict() != nullptr) {
      root = lookup(*t->dict(), "root");
      // A plain non-negative integer is taken as a reference too.
      if (root != nullptr) {
        if (auto i = std::get_if<int64_t>(&root->v); i != nullptr && *i >= 0) {
          uint64_t idx = static_cast<uint64_t>(*i);
          root = idx < ka.objects->size() ? &(*ka.objects)[idx] : nullptr;
          if (root != nullptr) {
            if (auto s = std::get_if<std::string>(&root->v); s != nullptr && *s == "$null") root = nullptr;
          }
        }
      }
    }
    root = ka.resolve(root);
    if (root == nullptr || root->dict() == nullptr) return Fail(corrupt("file metadata has no MBFile root object"));
    record = root->dict();
  }
  auto field = [&](std::string_view key) { return ka.resolve(lookup(*record, key)); };
  m.size = asInt64(field("Size"));
  m.protectionClass = asInt64(field("ProtectionClass"));
  m.modTime = asUnixTime(field("LastModified"));
  std::optional<std::string> key;
  if (const Value* k = field("EncryptionKey"); k != nullptr) {
    if (auto d = std::get_if<Data>(&k->v)) {
      key = d->bytes;
    } else if (k->dict() != nullptr) {
      const Value* nd = ka.resolve(lookup(*k->dict(), "NS.data"));
      if (nd != nullptr) {
        if (auto dd = std::get_if<Data>(&nd->v)) key = dd->bytes;
        if (auto ds = std::get_if<std::string>(&nd->v)) key = *ds;
      }
    }
  }
  if (key) {
    if (key->size() < 28) return Fail(corrupt(fmt::format("EncryptionKey too short ({} bytes)", key->size())));
    m.hasKey = true;
    m.keyClass = leUint32(*key);
    m.wrappedKey = key->substr(4);
  }
  return m;
}

Result<File> Backup::scanFile(const sqlite::Stmt& st) {
  if (st.Columns() < 5) return Fail("iosbackup: reading Manifest.db row: too few columns");
  File f;
  f.FileID = st.Text(0);
  f.Domain = st.Text(1);
  f.RelativePath = st.Text(2);
  f.Flags = st.Int(3);
  auto meta = parseMBFile(st.BlobView(4));
  if (!meta) {
    f.metaErr = meta.error();
    return f;
  }
  f.Size = meta->size.value_or(0);
  f.ModTime = meta->modTime.value_or(Time{});
  if (meta->protectionClass) {
    f.ProtectionClass = *meta->protectionClass;
  } else if (meta->hasKey) {
    f.ProtectionClass = meta->keyClass;
  }
  if (kb_ && meta->hasKey) {
    f.encKey = std::move(meta->wrappedKey);
    f.keyClass = meta->keyClass;
  }
  return f;
}

Result<std::optional<File>> Backup::findOne(std::string_view sql, std::string_view a, std::string_view b, int nargs) {
  if (!db_) return Fail(base::kClosed);
  auto st = db_->Prepare(sql);
  if (!st) return Fail("iosbackup: querying Manifest.db", st.error());
  if (nargs == 1) {
    st->Bind(a);
  } else {
    st->Bind(a, b);
  }
  auto more = st->Step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return std::optional<File>();
  auto f = scanFile(*st);
  if (!f) return std::unexpected(f.error());
  return std::optional<File>(std::move(*f));
}

Result<std::optional<File>> Backup::Find(std::string_view domain, std::string_view relativePath) {
  static const std::string byID = std::string(kSelect) + " WHERE fileID = ?";
  static const std::string byPath = std::string(kSelect) + " WHERE domain = ? AND relativePath = ? LIMIT 1";
  auto r = findOne(byID, FileID(domain, relativePath), {}, 1);
  if (!r) return r;
  if (*r && (*r)->Domain == domain && (*r)->RelativePath == relativePath) return r;
  return findOne(byPath, domain, relativePath, 2);
}

Result<std::vector<File>> Backup::Files(std::string_view domain, std::string_view prefix) {
  return query(domain, prefix, true);
}

Result<std::vector<File>> Backup::query(std::string_view domain, std::string_view prefix, bool regularOnly) {
  if (!db_) return Fail(base::kClosed);
  std::vector<std::string> conds;
  if (!domain.empty()) conds.push_back("domain = ?");
  if (!prefix.empty()) conds.push_back("substr(relativePath, 1, ?) = ?");
  if (regularOnly) conds.push_back("flags = 1");
  std::string sql(kSelect);
  for (size_t i = 0; i < conds.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conds[i];
  sql += " ORDER BY domain, relativePath";
  auto st = db_->Prepare(sql);
  if (!st) return Fail("iosbackup: querying Manifest.db", st.error());
  // substr counts characters; the prefix's length in characters (UTF-8 code points).
  int64_t chars = 0;
  for (unsigned char c : prefix) chars += (c & 0xC0) != 0x80;
  if (!domain.empty() && !prefix.empty()) {
    st->Bind(domain, chars, prefix);
  } else if (!domain.empty()) {
    st->Bind(domain);
  } else if (!prefix.empty()) {
    st->Bind(chars, prefix);
  }
  std::vector<File> out;
  for (;;) {
    auto more = st->Step();
    if (!more) return Fail("iosbackup: querying Manifest.db", more.error());
    if (!*more) break;
    auto f = scanFile(*st);
    if (!f) return std::unexpected(f.error());
    if (!base::HasPrefix(f->RelativePath, prefix)) continue;
    out.push_back(std::move(*f));
  }
  return out;
}

Result<Secret> Backup::fileKey(const File& f) {
  std::vector<int64_t> classes{f.ProtectionClass};
  if (f.keyClass != f.ProtectionClass) classes.push_back(f.keyClass);
  std::optional<base::Error> first;
  for (int64_t cls : classes) {
    if (cls < 0 || cls > UINT32_MAX) continue;
    auto key = kb_->unwrapForClass(static_cast<uint32_t>(cls), f.encKey);
    if (key) return std::move(*key);
    if (!first) first = key.error();
  }
  if (!first) first = base::Error("no usable protection class");
  return Fail("iosbackup: unwrapping key for " + f.Domain + "/" + f.RelativePath, *first);
}

namespace {

// The content of a file ID: <dir>/<first two>/<id>, else the flat <dir>/<id>.
// Links and folders are refused at every step below the backup folder.
Result<std::unique_ptr<Stream>> openBlob(const std::string& dir, const std::string& id) {
  if (!isHex(id)) return Fail(corrupt("invalid fileID " + base::Quote(id)));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(base::OSError("open", dir, errno));
  const fs::path nested = fs::path(dir) / id.substr(0, 2) / id;
  Result<int> fd = Fail(base::Error(base::kNotFound, ""));
  int sub = ::openat(dfd, id.substr(0, 2).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub >= 0) {
    fd = openRegularAt(sub, id, nested);
    ::close(sub);
  } else if (errno == ENOENT) {
    fd = std::unexpected(openError(nested, ENOENT));
  } else if (errno == ELOOP || errno == ENOTDIR) {
    fd = Fail(wrapped(kNotRegularFile, (fs::path(dir) / id.substr(0, 2)).string() + " is not a folder"));
  } else {
    fd = std::unexpected(base::OSError("open", nested, errno));
  }
  if (!fd && fd.error().Is(base::kNotFound)) {
    auto flat = openRegularAt(dfd, id, fs::path(dir) / id);
    if (flat) fd = flat;  // otherwise the nested path's failure stands
  }
  ::close(dfd);
  if (!fd) return std::unexpected(fd.error());
  return std::unique_ptr<Stream>(new fdStream(*fd, nested.string()));
}

}  // namespace

Result<std::unique_ptr<Stream>> Backup::OpenFile(const File& f) {
  if ((f.Flags & (2 | 4)) != 0) return Fail(wrapped(kNotRegularFile, f.Domain + "/" + f.RelativePath));
  auto emptyIfMissing = [&](Result<std::unique_ptr<Stream>> r) -> Result<std::unique_ptr<Stream>> {
    if (!r && r.error().Is(base::kNotFound) && f.Size == 0) return std::unique_ptr<Stream>(new emptyStream());
    return r;
  };
  if (!kb_) return emptyIfMissing(openBlob(dir_, f.FileID));
  if (f.metaErr) return Fail("iosbackup: " + f.Domain + "/" + f.RelativePath, *f.metaErr);
  if (f.encKey.empty()) {
    if (f.Size == 0) return std::unique_ptr<Stream>(new emptyStream());
    return Fail(corrupt(f.Domain + "/" + f.RelativePath + " has no EncryptionKey"));
  }
  auto key = fileKey(f);  // wiped when it goes out of scope, whatever happens
  if (!key) return std::unexpected(key.error());
  auto blob = openBlob(dir_, f.FileID);
  if (!blob) return emptyIfMissing(std::move(blob));
  auto r = cbcReader::make(std::move(*blob), key->view(), f.Size);  // a failure closes the content
  if (!r) return std::unexpected(r.error());
  return std::unique_ptr<Stream>(std::move(*r));
}

Status Backup::ExtractTo(const fs::path& dest, const File& f) {
  auto in = OpenFile(f);
  if (!in) return std::unexpected(in.error());
  struct Closer {
    Stream* s;
    ~Closer() { (void)s->Close(); }
  } closer{in->get()};
  const fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  // Folders made here hold plain copies of backed-up files: private (0700).
  if (auto s = base::MakeDirs(dir); !s) return s;
  std::string tmpl = (dir / ("." + dest.filename().string() + ".XXXXXX.tmp")).string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return std::unexpected(base::OSError("create temporary file in", dir, errno));
  const fs::path tmp = tmpl;
  bool open = true;
  auto fail = [&](const base::Error& e) -> Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  if (auto s = openFault ? openFault(OpenStep::kExtracting, tmp) : Status{}; !s) return fail(s.error());
  std::unique_ptr<char[]> buf(new char[cbcReader::kChunk]);
  for (;;) {
    auto n = (*in)->Read(buf.get(), cbcReader::kChunk);
    if (!n) return fail(n.error().Wrap("iosbackup: extracting " + f.Domain + "/" + f.RelativePath));
    if (*n == 0) break;
    if (auto w = writeAll(fd, buf.get(), *n, tmp); !w)
      return fail(w.error().Wrap("iosbackup: extracting " + f.Domain + "/" + f.RelativePath));
  }
  open = false;
  if (::close(fd) != 0) return fail(base::OSError("close", tmp, errno));
  if (f.ModTime != Time{}) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(f.ModTime.time_since_epoch()).count();
    struct timeval tv[2];
    tv[0].tv_sec = tv[1].tv_sec = static_cast<time_t>(us / 1000000);
    tv[0].tv_usec = tv[1].tv_usec = static_cast<suseconds_t>(us % 1000000);
    if (tv[0].tv_usec < 0) {
      tv[0].tv_usec += 1000000;
      tv[1].tv_usec += 1000000;
      tv[0].tv_sec -= 1;
      tv[1].tv_sec -= 1;
    }
    (void)::utimes(tmp.c_str(), tv);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(base::OSError("rename", tmp, errno));
  return {};
}

}  // namespace pel::iosbackup
