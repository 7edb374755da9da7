#pragma once
// The bridge's history commands and requests to the own phone, as the
// bridge's client speaks them (bridge/PROTOCOL.md); for this module's files.

#include <chrono>
#include <string>

#include "internal/base/json.h"
#include "internal/wa/wa.h"

namespace pel::wa::detail {

// A file of its own for one downloaded history blob, removed when this goes.
class HistoryFile {
 public:
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;
  ~HistoryFile();
  // An empty file, 0600, in dir (made 0700 when missing): a folder of the
  // data folder's, never the system's temporary folder, which other users
  // share and which may lie on another disk.
  [[nodiscard]] static Result<std::unique_ptr<HistoryFile>> Make(const std::string& dir);
  const std::string& path() const { return path_; }
  // The record the bridge wrote there.
  [[nodiscard]] Result<proto::HistorySync> Read() const;

 private:
  explicit HistoryFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// The most a history download may take: the context's deadline, or the
// usual ten minutes when it has none. The bridge gives up at that point; the
// program waits a little longer for its answer.
std::chrono::milliseconds HistoryDeadline(const base::Context& ctx);
inline constexpr std::chrono::milliseconds kHistoryAnswerGrace{15000};

base::Json DownloadHistoryArgs(const proto::HistorySyncNotification& n, const std::string& path,
                               std::chrono::milliseconds deadline);
base::Json ServerErrorReceiptArgs(std::string_view messageID, std::string_view mediaKey);
base::Json ProtocolReceiptArgs(std::string_view messageID, std::string_view type);
base::Json PeerMessageArgs(const proto::Message& m);

}  // namespace pel::wa::detail
