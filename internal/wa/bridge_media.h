#pragma once
// The bridge's media and group commands as the client builds and reads them
// (bridge/PROTOCOL.md); the module's own files only.

#include <chrono>
#include <string_view>

#include "internal/base/json.h"
#include "internal/wa/wa.h"

namespace pel::wa::detail {

// What is left of the context's time, or fallback when it has no deadline;
// never less than a millisecond.
std::chrono::milliseconds TimeLeft(const base::Context& ctx, std::chrono::milliseconds fallback);

// download_media's arguments: the bridge writes the plain file to the one
// open on fd, by the name this process has for it, within deadline.
base::Json MediaDownloadArgs(const MediaDownload& d, int fd, std::chrono::milliseconds deadline);
// The program's own check of what the bridge wrote: the file open on fd,
// read from its start, has the plain SHA-256 (and length) the message
// declared. kHashMismatch when it has not.
[[nodiscard]] Status CheckDownloaded(int fd, const MediaDownload& d);

// media_retry_receipt's arguments for the message info.
base::Json MediaRetryReceiptArgs(const MessageInfo& info, std::string_view mediaKey);
// decrypt_media_retry's arguments, and the notification its answer gives.
base::Json DecryptMediaRetryArgs(const MediaRetryEvent& ev, std::string_view mediaKey);
[[nodiscard]] Result<proto::MediaRetryNotification> MediaRetryFromJSON(const base::Json& j);
}  // namespace pel::wa::detail
