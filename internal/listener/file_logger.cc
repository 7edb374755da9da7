// The live-capture log file: one write per whole line under one lock, rotated
// between lines once it has grown past the limit.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "internal/listener/listener.h"

namespace pel::listener {

struct FileLogger::File {
  std::mutex mu;  // guards the fields below and every write
  std::string path;
  int fd = -1;
  int64_t size = 0;  // size at opening plus the bytes written since
  bool closed = false;

  // Leaves the record unchanged on failure.
  base::Status open() {
    int f = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (f < 0) return base::Fail(base::OSError("open", path, errno));
    (void)::fchmod(f, 0600);  // an older file may have been made readable to others
    struct stat st {};
    size = ::fstat(f, &st) == 0 ? st.st_size : 0;
    fd = f;
    return base::Ok();
  }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

namespace {

std::string_view levelName(wa::Level l) {
  switch (l) {
    case wa::Level::Error:
      return "ERROR";
    case wa::Level::Warn:
      return "WARN";
    case wa::Level::Info:
      return "INFO";
    case wa::Level::Debug:
      return "DEBUG";
  }
  return "INFO";
}

std::string localStamp(int64_t ms) {
  time_t secs = static_cast<time_t>(ms / 1000);
  int milli = static_cast<int>(ms % 1000);
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  struct tm t {};
  localtime_r(&secs, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, milli);
  return buf;
}

}  // namespace

std::string OldLogPath(std::string_view path) {
  std::string p(path);
  if (base::HasSuffix(p, ".log")) p.resize(p.size() - 4);
  return p + ".old.log";
}

Result<std::shared_ptr<FileLogger>> FileLogger::New(const std::string& path, std::optional<bool> debug) {
  auto dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    if (auto st = base::MakeDirs(dir); !st) return base::Fail(st.error());
  }
  auto lf = std::make_shared<File>();
  lf->path = path;
  if (auto st = lf->open(); !st) return base::Fail(st.error());
  bool dbg = false;
  if (debug) {
    dbg = *debug;
  } else {
    const char* env = std::getenv("PELLISTAN_DEBUG");
    dbg = env != nullptr && *env != '\0';
  }
  return std::make_shared<FileLogger>("main", std::move(lf), dbg);
}

void FileLogger::Write(wa::Level level, std::string_view msg) {
  if (level == wa::Level::Debug && !dbg_) return;
  std::lock_guard lock(lf_->mu);
  if (lf_->closed) return;
  if (lf_->size > kRotateBytes) {
    lf_->closeFile();
    const std::string old = OldLogPath(lf_->path);
    (void)std::remove(old.c_str());
    (void)std::rename(lf_->path.c_str(), old.c_str());
    // On failure the line is dropped; the size is unchanged, so the next
    // line tries the whole rotation again.
    if (!lf_->open()) return;
  }
  if (lf_->fd < 0) return;
  std::string line = localStamp(base::NowMS());
  line += " [";
  line += mod_;
  line += ' ';
  line += levelName(level);
  line += "] ";
  line += msg;
  line += '\n';
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    ssize_t w = ::write(lf_->fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    lf_->size += w;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::shared_ptr<wa::Logger> FileLogger::Sub(std::string_view name) {
  return std::make_shared<FileLogger>(mod_ + "/" + std::string(name), lf_, dbg_);
}

void FileLogger::Close() {
  std::lock_guard lock(lf_->mu);
  lf_->closeFile();
  lf_->closed = true;
}

}  // namespace pel::listener
