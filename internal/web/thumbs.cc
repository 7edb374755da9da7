// GET /thumb/{sha}?s=: a JPEG thumbnail of a stored picture, made once per
// size and kept under thumbs/ in the data folder.

#include "internal/media/media.h"
#include "internal/web/handlers_media.h"
#include "internal/web/impl.h"
#include "internal/web/media_grid.h"
#include "internal/web/records.h"

namespace pel::web {

void thumbFile(Server::Impl& srv, Response& w, const Request& r) {
  std::string sha = base::AsciiLower(r.PathValue("sha"));
  int size = media::thumbSize(r.Query("s"));
  // Every failure (no such picture, too large, undecodable) is the same 404;
  // the image type is set only on success, so the 404 stays plain text.
  auto jpeg = srv.media.thumbs().Get(*srv.face.DB, readingCtx(r.ctx), sha, size);
  if (!jpeg) {
    PlainText(w, 404, "404 page not found");
    return;
  }
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy", "sandbox; default-src 'none'");
  w.SetHeader("Cache-Control", "private, max-age=31536000, immutable");
  w.SetHeader("Content-Type", "image/jpeg");
  w.status = 200;
  w.body = std::move(*jpeg);
}

}  // namespace pel::web
