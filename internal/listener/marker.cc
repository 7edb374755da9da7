// The files naming the message events being normalised, so that one whose
// normalisation kills the process is not normalised again at the next start.

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "internal/listener/internal.h"

namespace pel::listener {

std::filesystem::path liveMarkerPath(const std::filesystem::path& dataDir) {
  return dataDir / "session" / "normalising.txt";
}
std::filesystem::path replayMarkerPath(const std::filesystem::path& dataDir) {
  return dataDir / "session" / "replaying.txt";
}

base::Status forgetOldCrashMarks(store::DB& db) {
  constexpr std::string_view kKey = "crash_marks", kDone = "inside-write";
  // The listener and a replay may both come here first at a start.
  static std::mutex once;
  std::lock_guard lock(once);
  if (db.Meta(kKey) == kDone) return base::Ok();
  // The files first: a death between the two leaves the verdicts, which the
  // next run drops.
  std::error_code ec;
  std::filesystem::remove(liveMarkerPath(db.Dir), ec);
  std::filesystem::remove(replayMarkerPath(db.Dir), ec);
  return db.Write(base::Context::Background(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("DELETE FROM meta WHERE key IN (SELECT 'normalise_error:' || substr(key, 19) FROM meta "
                        "WHERE key >= 'normalise_crashed:' AND key < 'normalise_crashed;')");
        !s) {
      return s;
    }
    if (auto s = c.Exec("DELETE FROM meta WHERE key >= 'normalise_crashed:' AND key < 'normalise_crashed;'"); !s) {
      return s;
    }
    return tx.SetMeta(kKey, kDone);
  });
}

InFlightFile::InFlightFile(std::filesystem::path path) : path_(std::move(path)) {
  (void)base::MakeDirs(path_.parent_path());
  // The content is one line of JSON, {"entry": deaths, …}; anything after the
  // first line feed is the tail of a longer earlier content and is ignored.
  if (auto text = base::ReadFile(path_)) {
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    auto j = base::Json::parse(line, nullptr, false);
    if (j.is_object()) {
      for (const auto& [entry, n] : j.items()) {
        if (n.is_number_integer() && n.get<int>() > 0 && left_.size() < kMaxLeft) left_[entry] = n.get<int>();
      }
    }
  }
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
}

InFlightFile::~InFlightFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InFlightFile::Crashes(const std::string& entry) const {
  std::lock_guard lock(mu_);
  auto it = left_.find(entry);
  return it == left_.end() ? 0 : it->second;
}

void InFlightFile::Forget(const std::string& entry) {
  std::lock_guard lock(mu_);
  if (left_.erase(entry) > 0) writeLocked();
}

void InFlightFile::Begin(const std::string& entry) {
  std::lock_guard lock(mu_);
  auto it = left_.find(entry);
  now_[entry] = (it == left_.end() ? 0 : it->second) + 1;
  writeLocked();
}

void InFlightFile::End(const std::string& entry) {
  std::lock_guard lock(mu_);
  now_.erase(entry);
  left_.erase(entry);
  writeLocked();
}

void InFlightFile::writeLocked() {
  if (fd_ < 0) return;
  base::Json j = base::Json::object();
  for (const auto& [e, n] : left_) j[e] = n;
  for (const auto& [e, n] : now_) j[e] = n;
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
