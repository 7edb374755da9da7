// GET /media/{sha}: a stored file, inline when a browser shows its type safely,
// else as a download, always inside a sandbox.

#include "internal/media/media.h"
#include "internal/web/downloads.h"
#include "internal/web/handlers_media.h"
#include "internal/web/http/serve_content.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"

namespace pel::web {

void mediaFile(Server::Impl& srv, Response& w, const Request& r) {
  std::string sha = base::AsciiLower(r.PathValue("sha"));
  auto file = media::Stored(*srv.face.DB, readingCtx(r.ctx), sha);
  if (!file) {
    PlainText(w, 404, "404 page not found");
    return;
  }
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.SetHeader("Content-Security-Policy",
              "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'");
  w.SetHeader("Cache-Control", "private, max-age=31536000, immutable");
  // A stored type that can't stand in a header is never trusted to show inline.
  std::string type = "application/octet-stream";
  if (media::inlineMedia(file->mime_type) && ValidHeaderValue(file->mime_type) && r.Query("download").empty()) {
    type = file->mime_type;
  } else {
    w.SetHeader("Content-Disposition",
                attachment(media::downloadName(r.Query("name"), sha, file->rel_path, file->mime_type)));
  }
  ServeFile(w, r, file->path, type);
}

}  // namespace pel::web
