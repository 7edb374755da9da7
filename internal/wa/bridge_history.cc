// The bridge's history commands: the blob comes back in a file of the
// program's, the receipts and the peer requests are single lines.

#include "internal/wa/bridge_history.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/base/fs.h"

namespace pel::wa::detail {

namespace {
constexpr std::chrono::milliseconds kHistoryDownload{10 * 60 * 1000};
}  // namespace

HistoryFile::~HistoryFile() { ::unlink(path_.c_str()); }

Result<std::unique_ptr<HistoryFile>> HistoryFile::Make(const std::string& dir) {
  if (dir.empty()) return base::Fail("no folder of the archive's to download the history blob into");
  if (auto st = base::MakeDirs(dir); !st) return base::Fail(st.error());
  std::string tmpl = (std::filesystem::path(dir) / "history-XXXXXX.part").string();
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return base::Fail(base::OSError("make", tmpl, errno));
  ::close(fd);
  return std::unique_ptr<HistoryFile>(new HistoryFile(std::move(tmpl)));
}

Result<proto::HistorySync> HistoryFile::Read() const {
  auto bytes = base::ReadFile(path_);
  if (!bytes) return base::Fail(bytes.error());
  proto::HistorySync h;
  if (!h.ParseFromString(*bytes)) return base::Fail("the downloaded history blob is not a history record");
  return h;
}

std::chrono::milliseconds HistoryDeadline(const base::Context& ctx) {
  auto dl = ctx.Deadline();
  if (!dl) return kHistoryDownload;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), kHistoryDownload);
}

base::Json DownloadHistoryArgs(const proto::HistorySyncNotification& n, const std::string& path,
                               std::chrono::milliseconds deadline) {
  return {
      {"notification", base::Base64Encode(n.SerializeAsString())}, {"path", path}, {"deadline_ms", deadline.count()}};
}

base::Json ServerErrorReceiptArgs(std::string_view messageID, std::string_view mediaKey) {
  return {{"msg_id", messageID}, {"media_key", base::Base64Encode(mediaKey)}};
}

base::Json ProtocolReceiptArgs(std::string_view messageID, std::string_view type) {
  return {{"msg_id", messageID}, {"type", type}};
}

base::Json PeerMessageArgs(const proto::Message& m) { return {{"message", base::Base64Encode(m.SerializeAsString())}}; }

}  // namespace pel::wa::detail
