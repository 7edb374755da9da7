#include <sys/stat.h>
#include <unistd.h>

#include "internal/web/answers.h"
#include "internal/web/downloads.h"
#include "internal/web/handlers_link.h"
#include "internal/web/http/serve_content.h"
#include "internal/web/impl.h"

extern const std::string_view web_text_notices;

namespace pel::web {

std::string sourcePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return (exe.parent_path() / "Pellistan-source.zip").string();
}

bool HasSource() {
  std::string p = sourcePath();
  struct stat st {};
  return !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view Notices() { return web_text_notices; }

void apiSource(Server::Impl&, Response& w, const Request& r) {
  if (!HasSource()) {
    apiError(w, 404,
             "This copy of Pellistan doesn't carry its source code. Ask whoever gave it to you, who must provide it.");
    return;
  }
  w.SetHeader("Content-Disposition", attachment("Pellistan-" + Version() + "-source.zip"));
  ServeFile(w, r, sourcePath(), "application/zip");
}

void apiNotices(Server::Impl&, Response& w, const Request&) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.status = 200;
  w.body.assign(Notices());
}

}  // namespace pel::web
