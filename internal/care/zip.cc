// Zips written straight into a stream through libarchive's zip writer.

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/care/care.h"

namespace pel::care {
namespace {

constexpr size_t kPiece = size_t{256} << 10;

bool nameOK(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

struct ZipStream::State {
  Send send;
  struct archive* a = nullptr;
  bool gone = false;
  bool closed = false;

  static la_ssize_t write(struct archive*, void* self, const void* buf, size_t n) {
    auto* st = static_cast<State*>(self);
    if (st->gone) return -1;
    if (!st->send(std::string_view(static_cast<const char*>(buf), n))) {
      st->gone = true;
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }

  Status fail(std::string_view what) {
    if (gone) return base::Fail(kReaderGone);
    const char* e = archive_error_string(a);
    return base::Fail("zip " + std::string(what) + ": " + (e ? e : "unknown error"));
  }

  Status header(std::string_view name, int64_t size, int64_t mtime, bool deflate) {
    if (gone) return base::Fail(kReaderGone);
    if (!nameOK(name)) return base::Fail(kBadEntryName);
    int r = deflate ? archive_write_zip_set_compression_deflate(a) : archive_write_zip_set_compression_store(a);
    if (r != ARCHIVE_OK) return fail("method");
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname_utf8(e.get(), std::string(name).c_str());
    archive_entry_set_filetype(e.get(), AE_IFREG);
    archive_entry_set_perm(e.get(), 0644);
    archive_entry_set_size(e.get(), size);
    if (mtime > 0) archive_entry_set_mtime(e.get(), static_cast<time_t>(mtime), 0);
    if (archive_write_header(a, e.get()) != ARCHIVE_OK) return fail("entry " + std::string(name));
    return {};
  }

  Status data(std::string_view bytes) {
    while (!bytes.empty()) {
      la_ssize_t n = archive_write_data(a, bytes.data(), bytes.size());
      if (n <= 0) return fail("data");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
};

ZipStream::ZipStream(Send send, int64_t expectedBytes, int64_t expectedEntries, ZipLimits limits)
    : s_(std::make_unique<State>()) {
  s_->send = std::move(send);
  s_->a = archive_write_new();
  archive_write_set_format_zip(s_->a);
  // Names are UTF-8 and say so; ZIP64 records where the zip could outgrow the
  // classic fields (the writer also adds them by itself for a large entry).
  archive_write_set_format_option(s_->a, "zip", "hdrcharset", "UTF-8");
  if (expectedBytes >= limits.bytes || expectedEntries > limits.entries)
    archive_write_set_format_option(s_->a, "zip", "zip64", "1");
  archive_write_set_bytes_per_block(s_->a, static_cast<int>(kPiece));
  archive_write_set_bytes_in_last_block(s_->a, 1);
  if (archive_write_open2(s_->a, s_.get(), nullptr, &State::write, nullptr, nullptr) != ARCHIVE_OK) s_->gone = true;
}

ZipStream::~ZipStream() {
  if (!s_->closed) (void)Close();
  archive_write_free(s_->a);
}

Status ZipStream::Add(std::string_view name, std::string_view bytes, bool deflate, int64_t mtime) {
  if (auto h = s_->header(name, static_cast<int64_t>(bytes.size()), mtime, deflate); !h) return h;
  if (auto d = s_->data(bytes); !d) return d;
  if (archive_write_finish_entry(s_->a) != ARCHIVE_OK) return s_->fail("entry end");
  return {};
}

Status ZipStream::AddFile(std::string_view name, const std::filesystem::path& file) {
  if (s_->gone) return base::Fail(kReaderGone);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OSError("open", file.string(), errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } c{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::OSError("stat", file.string(), errno));
  if (auto h = s_->header(name, st.st_size, st.st_mtime, false); !h) return h;
  std::string buf(kPiece, '\0');
  int64_t left = st.st_size;
  while (left > 0) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A file cut short under the writer leaves its entry short; the zip's
    // directory then doesn't match and a reader says so.
    if (n <= 0) return base::Fail(base::OSError("read", file.string(), n < 0 ? errno : EIO));
    if (auto d = s_->data(std::string_view(buf.data(), static_cast<size_t>(n))); !d) return d;
    left -= n;
  }
  if (archive_write_finish_entry(s_->a) != ARCHIVE_OK) return s_->fail("entry end");
  return {};
}

Status ZipStream::Close() {
  if (s_->closed) return {};
  s_->closed = true;
  if (archive_write_close(s_->a) != ARCHIVE_OK) return s_->fail("close");
  return {};
}

}  // namespace pel::care
