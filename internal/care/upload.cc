// Uploaded chat exports, written to disk as they arrive.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>

#include "internal/care/care.h"

namespace pel::care {
namespace {

constexpr uint64_t kFreeFloor = uint64_t{500} << 20;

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
  auto space = store::DiskFree(u->dir_);
  if (!space) return base::Fail("free space of " + u->dir_.string(), space.error());
  u->budget_ = space->free > kFreeFloor ? space->free - kFreeFloor : 0;
  return u;
}

UploadFolder::~UploadFolder() { Remove(); }

void UploadFolder::Remove() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  dir_.clear();
}

Status UploadFolder::Fits(uint64_t size) const {
  if (size > budget_ - std::min(budget_, written_)) return base::Fail(kUploadLowDisk);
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
    base::Logger()->warn("upload: a file named \"{}\" was passed over", std::string(browserName));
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
    if (!Fits(piece.size())) {
      failure_ = base::Error(kUploadLowDisk);
      return false;
    }
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure_ = base::OSError("write", files_ / partName_, n < 0 ? errno : EIO);
        return false;
      }
      written_ += static_cast<uint64_t>(n);
      piece.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };
}

Status UploadFolder::Finish() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return base::Fail(base::OSError("close", files_ / partName_, errno));
  std::filesystem::path final = files_ / partName_;
  if (::rename(partPath_.c_str(), final.c_str()) != 0) return base::Fail(base::OSError("rename", final, errno));
  if (std::find(names_.begin(), names_.end(), partName_) == names_.end()) names_.push_back(partName_);
  return {};
}

}  // namespace pel::care
