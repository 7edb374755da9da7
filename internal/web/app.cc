#include "internal/web/app.h"

#include "internal/assets/assets.h"
#include "internal/base/hash.h"
#include "internal/wa/wa.h"
#include "internal/web/handlers_link.h"
#include "internal/web/http/serve_content.h"
#include "internal/web/impl.h"

namespace pel::web {

std::string IndexPolicy(std::string_view html) {
  std::string scripts = "'self'";
  size_t at = 0;
  while ((at = html.find("<script", at)) != std::string_view::npos) {
    size_t tagEnd = html.find('>', at);
    if (tagEnd == std::string_view::npos) break;
    std::string_view tag = html.substr(at, tagEnd - at);
    size_t close = html.find("</script>", tagEnd);
    if (close == std::string_view::npos) break;
    // A script with an address is a file of this server; only inline ones need a hash.
    if (tag.find(" src=") == std::string_view::npos) {
      std::string_view body = html.substr(tagEnd + 1, close - tagEnd - 1);
      scripts += " 'sha256-" + base::Base64Encode(base::Sha256(body)) + "'";
    }
    at = close;
  }
  return "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; style-src 'self' 'unsafe-inline'; "
         "font-src 'self'; script-src " +
         scripts +
         "; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'self'; object-src 'none'";
}

void appPage(Server::Impl&, Response& w, const Request& r) {
  std::string name = CleanPath(r.path).substr(1);
  // index.html by its own name is the index page, with its headers.
  if (!name.empty() && name != "index.html") {
    if (const assets::File* f = assets::Find(name)) {
      if (name.starts_with("assets/")) w.SetHeader("Cache-Control", "public, max-age=31536000, immutable");
      // Compressed once, when the program was built.
      assets::Encoded e = assets::Pick(*f, r.Header("Accept-Encoding"));
      if (!f->br.empty() || !f->gzip.empty()) w.SetHeader("Vary", "Accept-Encoding");
      if (!e.encoding.empty()) w.SetHeader("Content-Encoding", e.encoding);
      Content c;
      c.mime = std::string(f->mime);
      c.etag = e.etag;
      c.size = e.data.size();
      c.data = e.data;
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
  // The index is fixed for the program's life, so is its policy.
  static const std::string policy = IndexPolicy(index->data);
  w.SetHeader("Content-Security-Policy", policy);
  w.status = 200;
  w.body.assign(index->data);
}

}  // namespace pel::web
