#include "internal/assets/assets.h"
#include "internal/web/serve_content.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

constexpr std::string_view kCSP =
    "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self'; script-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'; object-src 'none'";

}  // namespace

void Server::app(Response& w, const Request& r) {
  std::string name = CleanPath(r.path).substr(1);
  // index.html by its own name is the index page, with its headers.
  if (!name.empty() && name != "index.html") {
    if (const assets::File* f = assets::Find(name)) {
      if (name.starts_with("assets/")) w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
      Content c;
      c.mime = std::string(f->mime);
      c.etag = std::string(f->etag);
      c.size = f->data.size();
      c.data = f->data;
      ServeContent(w, r, c);
      return;
    }
    if (name.starts_with("assets/")) {
      PlainText(w, 404, "404 page not found");
      return;
    }
  }
  const assets::File* index = assets::Find("index.html");
  if (index == nullptr) {
    PlainText(w, 500, "The interface is missing from this build.");
    return;
  }
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Content-Security-Policy", kCSP);
  w.status = 200;
  w.body.assign(index->data);
}

}  // namespace pel::web
