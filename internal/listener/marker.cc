// The files naming the message events being normalised, so that one whose
// normalisation kills the process is not normalised again at the next start.

#include <fcntl.h>
#include <unistd.h>

#include "internal/listener/internal.h"

namespace pel::listener {

std::filesystem::path liveMarkerPath(const std::filesystem::path& dataDir) {
  return dataDir / "session" / "normalising.txt";
}
std::filesystem::path replayMarkerPath(const std::filesystem::path& dataDir) {
  return dataDir / "session" / "replaying.txt";
}

InFlightFile::InFlightFile(std::filesystem::path path) : path_(std::move(path)) {
  (void)base::MakeDirs(path_.parent_path());
  // The content is one line of JSON; anything after the first line feed is
  // the tail of a longer earlier content and is ignored.
  if (auto text = base::ReadFile(path_)) {
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    auto j = base::Json::parse(line, nullptr, false);
    if (j.is_array()) {
      for (const auto& e : j) {
        if (e.is_string() && left_.size() < kMaxLeft) left_.insert(e.get<std::string>());
      }
    }
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

InFlightFile::~InFlightFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool InFlightFile::WasLeft(const std::string& entry) const {
  std::lock_guard lock(mu_);
  return left_.contains(entry);
}

void InFlightFile::Forget(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (left_.erase(entry) > 0) writeLocked();
}

void InFlightFile::Begin(const std::string& entry) {
  std::lock_guard lock(mu_);
  now_.insert(entry);
  writeLocked();
}

void InFlightFile::End(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (auto it = now_.find(entry); it != now_.end()) now_.erase(it);
  writeLocked();
}

void InFlightFile::writeLocked() {
  if (fd_ < 0) return;
  base::Json j = base::Json::array();
  for (const auto& e : left_) j.push_back(e);
  for (const auto& e : now_) j.push_back(e);
  std::string text = base::DumpJSON(j) + "\n";
  // The new line first, then the cut: a death in between leaves the new line
  // followed by an ignored tail.
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
  (void)::ftruncate(fd_, static_cast<off_t>(text.size()));
}

}  // namespace pel::listener
