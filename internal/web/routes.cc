#include <atomic>
#include <mutex>

#include "internal/web/answers.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/handlers_care.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/handlers_link.h"
#include "internal/web/handlers_media.h"
#include "internal/web/handlers_search.h"
#include "internal/web/http/router.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"

namespace pel::web {
namespace {

std::mutex versionMu;  // guards version
std::string version = "dev";

// A handler of the route table: the services, the answer, the request.
using Method = void (*)(Server::Impl&, Response&, const Request&);

// The route table, in registration order: pattern and handler.
struct Route {
  const char* pattern;
  Method handler;
};
constexpr Route kRoutes[] = {
    {"GET /api/status", apiStatus},
    {"GET /api/home", apiHome},
    {"GET /api/chats", apiChats},
    {"GET /api/chat", apiChatDetail},
    {"POST /api/chat/keep", apiChatKeep},
    {"POST /api/chat/pin", apiChatPin},
    {"POST /api/chat/role", apiChatRole},
    {"POST /api/chat/history", apiChatHistory},
    {"GET /api/posts", apiPosts},
    {"GET /api/scan/next", apiScanNext},
    {"GET /api/scan/status", apiScanStatus},
    {"POST /api/scan/frame", apiScanFrame},
    {"POST /api/scan/done", apiScanDone},
    {"POST /api/person/track", apiPersonTrack},
    {"GET /api/chat/messages", apiMessages},
    {"GET /api/chat/find", apiFind},
    {"GET /api/message", apiMessage},
    {"GET /api/thread", apiThread},
    {"GET /api/search", apiSearch},
    {"GET /api/suggest", apiSuggest},
    {"GET /api/people", apiPeople},
    {"GET /api/person", apiPersonDetail},
    {"GET /api/media", apiMediaGrid},
    {"GET /api/units", apiUnits},
    {"GET /api/cases", apiCases},
    {"GET /api/cases/summary", apiCaseSummary},
    {"GET /api/cases/repeats", apiCaseRepeats},
    {"GET /api/cases/repeat", apiCaseRepeat},
    {"GET /api/case", apiCase},
    {"POST /api/case", apiCaseSave},
    {"POST /api/case/media", apiCaseMedia},
    {"GET /api/cases/unread", apiUnread},
    {"POST /api/cases/review", apiCaseReview},
    {"GET /api/failure-types", apiFailureTypes},
    {"POST /api/failure-types", apiFailureTypes},
    {"GET /api/unit", apiUnit},
    {"GET /api/review", apiReview},
    {"POST /api/review", apiReviewDecide},
    {"GET /api/link", apiLink},
    {"POST /api/link", apiLinkAction},
    {"GET /api/imports", apiImports},
    {"POST /api/imports/backup", apiImportBackup},
    {"POST /api/imports/export", apiImportExport},
    {"GET /api/jobs", apiJobs},
    {"POST /api/jobs/cancel", apiJobCancel},
    {"GET /api/health", apiHealth},
    {"POST /api/health/check", apiHealthCheck},
    {"POST /api/gaps/action", apiGapAction},
    {"GET /api/storage", apiStorage},
    {"POST /api/storage", apiStorageAction},
    {"GET /api/problem-report", apiProblemReport},
    {"GET /api/settings", apiSettings},
    {"GET /api/source", apiSource},
    {"GET /api/notices", apiNotices},
    {"POST /api/settings", apiSettings},
    {"GET /api/", apiUnknown},
    {"GET /media/{sha}", mediaFile},
    {"GET /thumb/{sha}", thumbFile},
    {"GET /export", exportCopy},
    {"GET /export/cases", exportCases},
    {"GET /", appPage},
};
static_assert(std::size(kRoutes) == 61);

}  // namespace

std::string Version() {
  std::lock_guard lock(versionMu);
  return version;
}

void SetVersion(std::string_view v) {
  std::lock_guard lock(versionMu);
  version = std::string(v);
}

Server::Server() : m_(std::make_unique<Impl>(*this)) {}

Server::~Server() = default;

HandlerFunc Server::Handler() {
  auto router = std::make_shared<Router>();
  for (const auto& rt : kRoutes) {
    Method m = rt.handler;
    // Every answer of a route carries the archive or speaks of it: none may be
    // loaded by a page of another origin, such as another program's page on
    // another port of this computer (the access cookie goes there too, since
    // the ports of one host are one site).
    router->Handle(rt.pattern, [impl = m_.get(), m](Response& w, const Request& r) {
      w.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
      m(*impl, w, r);
    });
  }
  // The gate is always installed: without a key it lets nobody in.
  HandlerFunc inner = locked([router](Response& w, const Request& r) { router->Serve(w, r); });
  return localOnly(std::move(inner));
}

std::vector<std::string> Server::Routes() {
  std::vector<std::string> out;
  for (const auto& rt : kRoutes) out.emplace_back(rt.pattern);
  return out;
}

void apiJobs(Server::Impl& srv, Response& w, const Request&) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& j : srv.jobs.list()) list.push_back(JobJSON(j));
  writeJSON(w, list);
}

void apiJobCancel(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  int64_t id = 0;
  if (!body || !intField(*body, "id", id) || id <= 0) return apiError(w, 400, "Nothing to stop.");
  switch (srv.jobs.cancel(id)) {
    case Jobs::Stopping::asked:
      break;
    case Jobs::Stopping::ended:
      return apiError(w, 404, "That job has already ended.");
    case Jobs::Stopping::none:
      return apiError(w, 404, "There's no such job.");
  }
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void apiUnknown(Server::Impl&, Response& w, const Request&) { apiError(w, 404, "no such API"); }

}  // namespace pel::web
