#pragma once
// The archive backup: the backup job, the daily backup's look and back-off,
// and the chat copies a backup writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/care/care.h"
#include "internal/web/server.h"

namespace pel::web {

class reader;

class Backups {
 public:
  explicit Backups(Server::Impl& s) : s_(s) {}
  Backups(const Backups&) = delete;
  Backups& operator=(const Backups&) = delete;

  // Starts the job into the cleaned folder and answers its id, or 0 while a
  // job of kind "backup" runs; the look and the start are one step, so two
  // never overlap. beforeStart runs inside that step once the backup is sure
  // to start (the settings of the request that asked for it), never for a
  // refused one.
  int64_t start(const std::string& folder, const std::function<void()>& beforeStart = {});
  // One look of the daily backup: the job's id when it started one, else 0.
  int64_t autoTick();
  // The mount table of the face's MountTable, else the system's.
  std::vector<care::Mount> mounts();
  // The backup settings and last result, with running, read on the request's
  // connection.
  base::OrderedJson state(reader& rd);
  // Makes the chat's copy zip at target, as its download would be (chatCopy,
  // care_copy.h).
  [[nodiscard]] base::Status writeChatCopy(const base::Context& ctx, std::string_view chatID, std::string_view title,
                                           const std::filesystem::path& target);

 private:
  Server::Impl& s_;
  // mu_ is held while looking for a running backup and starting one, and
  // guards autoBackoff_. Taken before Jobs::mu_ and before the archive's
  // write mutex.
  std::mutex mu_;
  care::Backoff autoBackoff_;
};

}  // namespace pel::web
