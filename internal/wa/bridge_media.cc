// The bridge's media commands: what the client sends and how it reads the
// answers. The bridge checks the encrypted file (hash and MAC) before it
// answers; the client checks the plain file it wrote.

#include "internal/wa/bridge_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/fs.h"
#include "internal/base/hash.h"
#include "internal/base/text.h"

namespace pel::wa::detail {

using base::Json;

std::chrono::milliseconds TimeLeft(const base::Context& ctx, std::chrono::milliseconds fallback) {
  auto dl = ctx.Deadline();
  if (!dl) return fallback;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

Json MediaDownloadArgs(const MediaDownload& d, int fd, std::chrono::milliseconds deadline) {
  // The bridge opens the very file this process holds, even one already
  // unlinked; it never chooses a path of its own.
  return Json{{"direct_path", d.directPath},
              {"media_key", base::Base64Encode(d.mediaKey)},
              {"enc_sha256", base::Base64Encode(d.fileEncSHA256)},
              {"media_type", d.mediaType},
              {"path", "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd)},
              {"deadline_ms", deadline.count()}};
}

Status CheckDownloaded(int fd, const MediaDownload& d) {
  base::Sha256Hasher hasher;
  std::string buf(1 << 20, '\0');
  uint64_t size = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(size));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::OSError("read", "downloaded file", errno));
    if (n == 0) break;
    hasher.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
    size += static_cast<uint64_t>(n);
  }
  if (d.fileLength != 0 && size != d.fileLength) {
    return base::Fail(base::Error(kHashMismatch, "the downloaded file has " + std::to_string(size) + " bytes, not " +
                                                     std::to_string(d.fileLength)));
  }
  if (!d.fileSHA256.empty() && hasher.Final() != d.fileSHA256) return base::Fail(kHashMismatch);
  return base::Ok();
}

Json MediaRetryReceiptArgs(const MessageInfo& info, std::string_view mediaKey) {
  return Json{{"msg_id", info.ID},
              {"chat", info.Chat.ToNonAD().String()},
              {"sender", info.Sender.ToNonAD().String()},
              {"from_me", info.IsFromMe},
              {"is_group", info.IsGroup},
              {"media_key", base::Base64Encode(mediaKey)}};
}

Json DecryptMediaRetryArgs(const MediaRetryEvent& ev, std::string_view mediaKey) {
  return Json{{"msg_id", ev.MessageID},
              {"ciphertext", base::Base64Encode(ev.Ciphertext)},
              {"iv", base::Base64Encode(ev.IV)},
              {"media_key", base::Base64Encode(mediaKey)}};
}

Result<proto::MediaRetryNotification> MediaRetryFromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail("decrypt_media_retry: the answer is not an object");
  proto::MediaRetryNotification n;
  proto::MediaRetryNotification::ResultType r;
  const std::string result = j.value("result", "");
  if (!proto::MediaRetryNotification::ResultType_Parse(result, &r)) {
    return base::Fail("decrypt_media_retry: unknown result " + base::Quote(result));
  }
  n.set_result(r);
  n.set_stanzaid(j.value("stanza_id", ""));
  if (std::string path = j.value("direct_path", ""); !path.empty()) n.set_directpath(path);
  return n;
}

}  // namespace pel::wa::detail
