// Uploaded chat exports, written to disk as they arrive.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal/care/care.h"

namespace pel::care {

std::function<Result<store::DiskSpace>(const std::filesystem::path&)> uploadDiskFree = store::DiskFree;

namespace {

constexpr uint64_t kFreeFloor = uint64_t{500} << 20;
// Room promised at a time to an upload whose length wasn't known.
constexpr uint64_t kPromiseStep = uint64_t{8} << 20;
// The longest file name the drive takes.
constexpr size_t kNameMax = 255;

// The room promised to uploads in flight and not yet written, by drive.
struct promises {
  std::mutex mu;  // guards open; held while the drive's free space is read
  std::map<uint64_t, uint64_t> open;
};
promises& thePromises() {
  static promises p;
  return p;
}

// A name under kNameMax bytes for a file the browser calls name: as much of
// its stem as fits (cut between characters), a mark of the whole name, and
// its extension when that is short.
std::string shortName(const std::string& name) {
  std::string ext;
  if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0 && name.size() - dot <= 16) {
    ext = name.substr(dot);
    if (!std::all_of(ext.begin() + 1, ext.end(), [](unsigned char c) { return std::isalnum(c); })) ext.clear();
  }
  std::string stem = name.substr(0, name.size() - ext.size());
  size_t keep = std::min<size_t>(stem.size(), 120);
  while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) keep--;
  std::string mark = base::Sha256Hex(name).substr(0, 12);
  return stem.substr(0, keep) + "~" + mark + ext;
}

}  // namespace

Result<std::unique_ptr<UploadFolder>> UploadFolder::Make(const std::filesystem::path& dataDir) {
  std::filesystem::path tmp = dataDir / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(tmp, ec);
  ::chmod(tmp.c_str(), 0700);
  std::string tpl = (tmp / "export-XXXXXX").string();
  if (::mkdtemp(tpl.data()) == nullptr) return base::Fail(base::OSError("make folder in", tmp, errno));
  std::unique_ptr<UploadFolder> u(new UploadFolder());
  u->dir_ = tpl;
  // The files go into a folder of their own, so that no name of theirs meets
  // the names of the files still arriving.
  u->files_ = u->dir_ / "files";
  if (::mkdir(u->files_.c_str(), 0700) != 0) return base::Fail(base::OSError("make folder", u->files_, errno));
  struct stat st {};
  if (::stat(u->dir_.c_str(), &st) != 0) return base::Fail(base::OSError("stat", u->dir_, errno));
  u->drive_ = static_cast<uint64_t>(st.st_dev);
  if (!u->promise(0)) {
    if (u->failure_) return base::Fail(*u->failure_);
    return base::Fail(kUploadLowDisk);
  }
  return u;
}

UploadFolder::~UploadFolder() { Remove(); }

void UploadFolder::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
  release();
}

bool UploadFolder::promise(uint64_t need) {
  promises& p = thePromises();
  // The drive is looked at under the lock, so that what one upload saw and
  // promised is in the promises before another looks.
  std::lock_guard lock(p.mu);
  auto space = uploadDiskFree(dir_);
  if (!space) {
    failure_ = space.error().Wrap("free space of " + dir_.string());
    return false;
  }
  const uint64_t room = space->free > kFreeFloor ? space->free - kFreeFloor : 0;
  // What was written is off the free space already; what was promised and
  // not written yet isn't, for this upload as for the others.
  uint64_t& open = p.open[drive_];
  // Asking for nothing asks whether any room is left.
  if (room < open || room - open < std::max<uint64_t>(need, 1)) return false;
  open += need;
  promised_ += need;
  return true;
}

void UploadFolder::release() {
  if (promised_ == 0) return;
  promises& p = thePromises();
  std::lock_guard lock(p.mu);
  uint64_t& open = p.open[drive_];
  open -= std::min(open, promised_);
  promised_ = 0;
}

Status UploadFolder::Fits(uint64_t size) {
  if (size <= promised_) return {};
  if (!promise(size - promised_)) return base::Fail(kUploadLowDisk);
  return {};
}

std::function<bool(std::string_view)> UploadFolder::Start(std::string_view browserName) {
  if (auto s = Finish(); !s) {
    failure_ = s.error();
    return [](std::string_view) { return false; };
  }
  std::string name(browserName);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty() || name == "." || name == ".." || name.find('\0') != std::string::npos) {
    // Not named: the log reaches the problem report.
    base::Logger()->warn("upload: a file whose name can't be a file's was passed over");
    return {};
  }
  partPath_ = dir_ / (".part-" + std::to_string(++parts_));
  fd_ = ::open(partPath_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    // A file that can't be created is passed over; the rest of the upload goes on.
    base::Logger()->warn("upload: {}", base::OSError("create", partPath_, errno).Message());
    return {};
  }
  partName_ = name;
  return [this](std::string_view piece) {
    if (piece.size() > promised_ && !promise(std::max<uint64_t>(piece.size() - promised_, kPromiseStep)) &&
        !promise(piece.size() - promised_)) {
      if (!failure_) failure_ = base::Error(kUploadLowDisk);
      return false;
    }
    while (!piece.empty()) {
      const std::filesystem::path target = files_ / partName_;
      int err = writeFault ? writeFault(target, piece.size()) : 0;
      ssize_t n = err != 0 ? -1 : ::write(fd_, piece.data(), piece.size());
      if (n < 0 && err == 0) err = errno;
      if (n < 0 && err == EINTR) continue;
      if (n <= 0) {
        if (n == 0) err = EIO;
        base::Error e = base::OSError("write", target, err);
        // The drive filled after all (another program wrote to it): the
        // same answer as for an upload refused at once.
        failure_ = err == ENOSPC || err == EDQUOT ? base::Error(kUploadLowDisk, e.Message()) : e;
        return false;
      }
      // Written bytes are off the drive's free space: no longer promised.
      uint64_t done = std::min<uint64_t>(promised_, static_cast<uint64_t>(n));
      {
        promises& p = thePromises();
        std::lock_guard lock(p.mu);
        uint64_t& open = p.open[drive_];
        open -= std::min(open, done);
      }
      promised_ -= done;
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
}

Status UploadFolder::Finish() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    base::Error e = base::OSError("close", files_ / partName_, err);
    if (err == ENOSPC || err == EDQUOT) return base::Fail(base::Error(kUploadLowDisk, e.Message()));
    return base::Fail(e);
  }
  std::string stored = partName_.size() > kNameMax ? shortName(partName_) : partName_;
  std::filesystem::path final = files_ / stored;
  int rc = ::rename(partPath_.c_str(), final.c_str());
  if (rc != 0 && errno == ENAMETOOLONG && stored == partName_) {
    // A drive whose names are shorter than most.
    stored = shortName(partName_);
    final = files_ / stored;
    rc = ::rename(partPath_.c_str(), final.c_str());
  }
  if (rc != 0) return base::Fail(base::OSError("rename", final, errno));
  auto same = std::find_if(kept_.begin(), kept_.end(), [&](const kept& k) { return k.name == partName_; });
  if (same == kept_.end()) kept_.push_back({partName_, stored});
  return {};
}

std::vector<std::string> UploadFolder::Names() const {
  std::vector<std::string> out;
  for (const auto& k : kept_) out.push_back(k.name);
  return out;
}

std::filesystem::path UploadFolder::ImportPath() const {
  if (kept_.size() == 1 && base::AsciiLower(kept_.front().name).ends_with(".zip")) return files_ / kept_.front().stored;
  return files_;
}

std::string UploadFolder::DisplayName() const {
  for (const auto& k : kept_) {
    std::string lower = base::AsciiLower(k.name);
    if (lower.ends_with(".zip") || lower.ends_with(".txt") || lower.ends_with(".md")) return k.name;
  }
  return kept_.empty() ? std::string() : kept_.front().name;
}

}  // namespace pel::care
