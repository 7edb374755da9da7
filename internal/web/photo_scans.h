#pragma once
// The background barcode scan of photos.

#include <mutex>

#include "internal/base/base.h"
#include "internal/media/media.h"

namespace pel::web {

class Server;
class CaseIndex;

class PhotoScans {
 public:
  PhotoScans(const Server& face, CaseIndex& cases) : face_(face), cases_(cases) {}
  PhotoScans(const PhotoScans&) = delete;
  PhotoScans& operator=(const PhotoScans&) = delete;

  // One pass over at most n photos; drops the case index when one gave a
  // code. Passes run one at a time. Any thread.
  void pass(const base::Context& ctx, int n);

 private:
  const Server& face_;
  CaseIndex& cases_;
  // mu_ guards scan_ and is held through one pass, which reads and writes
  // the archive; never taken while holding another lock, and let go before
  // the case index is dropped.
  std::mutex mu_;
  media::PhotoScan scan_;
};

}  // namespace pel::web
