// The background barcode scan of photos: a pass every 15 s, one at a time.

#include "internal/web/photo_scans.h"

#include <chrono>

#include "internal/web/case_index.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

using namespace std::chrono_literals;

constexpr int kPhotosPerPass = 8;
constexpr auto kPhotoInterval = 15s;

}  // namespace

void Server::ScanPhotos(const base::Context& ctx) {
  while (ctx.SleepFor(kPhotoInterval)) m_->scans.pass(ctx, kPhotosPerPass);
}

void PhotoScans::pass(const base::Context& ctx, int n) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    found = scan_.Pass(*face_.DB, ctx, n).found;
  }
  if (found) cases_.forget();
}

}  // namespace pel::web
