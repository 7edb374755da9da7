#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/imaging/imaging.h"
#include "internal/media/media.h"

namespace pel::media {

namespace fs = std::filesystem;
using base::Fail;

namespace {

bool lowerHex64(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the bytes under a name of their own in the cache folder and renames
// them into place, so two requests making the same thumbnail never write into
// one file. Any failure leaves nothing behind and is ignored by the caller.
void store(const fs::path& final, std::string_view bytes) {
  if (!base::MakeDirs(final.parent_path())) return;
  std::string tmp = final.string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return;
  bool ok = true;
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) done += static_cast<size_t>(w);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), final.c_str()) != 0) ::unlink(tmp.c_str());
}

// Holds one token of the gate for as long as it lives.
class Token {
 public:
  Token(std::counting_semaphore<Thumbs::kThumbMakers>& gate, std::atomic<int>& waiting) : gate_(gate) {
    waiting.fetch_add(1);
    waiting.notify_all();
    gate_.acquire();
    waiting.fetch_sub(1);
    waiting.notify_all();
  }
  ~Token() { gate_.release(); }
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

 private:
  std::counting_semaphore<Thumbs::kThumbMakers>& gate_;
};

}  // namespace

Thumbs::Thumbs(fs::path dataDir, ThumbMaker make)
    : dir_(std::move(dataDir) / "thumbs"), make_(make ? std::move(make) : ThumbMaker(imaging::MakeThumb)) {}

fs::path Thumbs::CachePath(std::string_view shaHex, int size) const {
  std::string hex(shaHex);
  return dir_ / hex.substr(0, 2) / (hex + "-" + std::to_string(size) + ".jpg");
}

Result<std::string> Thumbs::Get(store::DB& db, const base::Context& ctx, std::string_view shaHex, int size) {
  if (!lowerHex64(shaHex)) return Fail(base::Error(base::kNotFound, "not a file hash"));
  fs::path cached = CachePath(shaHex, size);
  if (auto bytes = base::ReadFile(cached)) return std::move(*bytes);

  auto file = Stored(db, ctx, shaHex);
  if (!file) return Fail(file.error());
  if (!thumbable(file->mime_type, file->rel_path)) {
    return Fail(base::Error(base::kNotFound, "stored file " + std::string(shaHex) + " has no thumbnail"));
  }
  Result<std::string> jpeg;
  {
    Token token(gate_, waiting_);
    jpeg = make_(file->path, size);
  }
  if (!jpeg) return Fail("thumbnail of " + std::string(shaHex), jpeg.error());
  store(cached, *jpeg);
  return jpeg;
}

}  // namespace pel::media
