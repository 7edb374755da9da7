#pragma once
// What the media grid keeps of the archive: the grid's keys of every message
// with a file row, the deleted messages' keys, and the thumbnail cache.

#include <memory>
#include <mutex>

#include "internal/web/deleted_keys.h"
#include "internal/web/media_keys.h"

namespace pel::media {
class Thumbs;
}

namespace pel::web {

class Server;

class MediaGrid {
 public:
  explicit MediaGrid(const Server& face) : face_(face) {}
  MediaGrid(const MediaGrid&) = delete;
  MediaGrid& operator=(const MediaGrid&) = delete;

  // What the grid reads of every message with a file row (under its own
  // lock).
  mediaKeys& gridKeys() { return grid_; }
  // The keys of deleted messages (under its own lock).
  deletedKeys& deleted() { return deleted_; }
  // The thumbnail cache and its gate, made on first use since the
  // data folder is known only once the face's DB is set. Any thread.
  media::Thumbs& thumbs();

 private:
  const Server& face_;
  mediaKeys grid_;
  deletedKeys deleted_;
  std::once_flag thumbsOnce_;  // makes thumbs_ once
  std::shared_ptr<media::Thumbs> thumbs_;
};

}  // namespace pel::web
