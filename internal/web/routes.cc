#include <atomic>
#include <mutex>

#include "internal/web/answers.h"
#include "internal/web/fields.h"
#include "internal/web/router.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

std::mutex versionMu;  // guards version
std::string version = "dev";

using Method = void (Server::*)(Response&, const Request&);

// The route table, in registration order: pattern and handler.
struct Route {
  const char* pattern;
  Method handler;
};
constexpr Route kRoutes[] = {
    {"GET /api/status", &Server::apiStatus},
    {"GET /api/home", &Server::apiHome},
    {"GET /api/chats", &Server::apiChats},
    {"GET /api/chat", &Server::apiChat},
    {"POST /api/chat/keep", &Server::apiChatKeep},
    {"POST /api/chat/pin", &Server::apiChatPin},
    {"POST /api/chat/role", &Server::apiChatRole},
    {"POST /api/chat/history", &Server::apiChatHistory},
    {"GET /api/posts", &Server::apiPosts},
    {"GET /api/scan/next", &Server::apiScanNext},
    {"GET /api/scan/status", &Server::apiScanStatus},
    {"POST /api/scan/frame", &Server::apiScanFrame},
    {"POST /api/scan/done", &Server::apiScanDone},
    {"POST /api/person/track", &Server::apiPersonTrack},
    {"GET /api/chat/messages", &Server::apiMessages},
    {"GET /api/chat/find", &Server::apiFind},
    {"GET /api/message", &Server::apiMessage},
    {"GET /api/thread", &Server::apiThread},
    {"GET /api/search", &Server::apiSearch},
    {"GET /api/suggest", &Server::apiSuggest},
    {"GET /api/people", &Server::apiPeople},
    {"GET /api/person", &Server::apiPersonDetail},
    {"GET /api/media", &Server::apiMedia},
    {"GET /api/units", &Server::apiUnits},
    {"GET /api/cases", &Server::apiCases},
    {"GET /api/cases/summary", &Server::apiCaseSummary},
    {"GET /api/cases/repeats", &Server::apiCaseRepeats},
    {"GET /api/cases/repeat", &Server::apiCaseRepeat},
    {"GET /api/case", &Server::apiCase},
    {"POST /api/case", &Server::apiCaseSave},
    {"POST /api/case/media", &Server::apiCaseMedia},
    {"GET /api/cases/unread", &Server::apiUnread},
    {"POST /api/cases/review", &Server::apiCaseReview},
    {"GET /api/failure-types", &Server::apiFailureTypes},
    {"POST /api/failure-types", &Server::apiFailureTypes},
    {"GET /api/unit", &Server::apiUnit},
    {"GET /api/review", &Server::apiReview},
    {"POST /api/review", &Server::apiReviewDecide},
    {"GET /api/link", &Server::apiLink},
    {"POST /api/link", &Server::apiLinkAction},
    {"GET /api/imports", &Server::apiImports},
    {"POST /api/imports/backup", &Server::apiImportBackup},
    {"POST /api/imports/export", &Server::apiImportExport},
    {"GET /api/jobs", &Server::apiJobs},
    {"POST /api/jobs/cancel", &Server::apiJobCancel},
    {"GET /api/health", &Server::apiHealth},
    {"POST /api/health/check", &Server::apiHealthCheck},
    {"POST /api/gaps/action", &Server::apiGapAction},
    {"GET /api/storage", &Server::apiStorage},
    {"POST /api/storage", &Server::apiStorageAction},
    {"GET /api/problem-report", &Server::apiProblemReport},
    {"GET /api/settings", &Server::apiSettings},
    {"GET /api/source", &Server::apiSource},
    {"GET /api/notices", &Server::apiNotices},
    {"POST /api/settings", &Server::apiSettings},
    {"GET /api/", &Server::apiUnknown},
    {"GET /media/{sha}", &Server::media},
    {"GET /thumb/{sha}", &Server::thumb},
    {"GET /export", &Server::exportCopy},
    {"GET /export/cases", &Server::exportCases},
    {"GET /", &Server::app},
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
    router->Handle(rt.pattern, [this, m](Response& w, const Request& r) {
      w.SetHeader("Cross-Origin-Resource-Policy", "same-origin");
      (this->*m)(w, r);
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

void Server::apiJobs(Response& w, const Request&) {
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& j : m_->jobs.list()) list.push_back(JobJSON(j));
  writeJSON(w, list);
}

void Server::apiJobCancel(Response& w, const Request& r) {
  auto body = readObject(r);
  int64_t id = 0;
  if (!body || !intField(*body, "id", id) || id <= 0) return apiError(w, 400, "Nothing to stop.");
  switch (m_->jobs.cancel(id)) {
    case Jobs::Stopping::asked:
      break;
    case Jobs::Stopping::ended:
      return apiError(w, 404, "That job has already ended.");
    case Jobs::Stopping::none:
      return apiError(w, 404, "There's no such job.");
  }
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void Server::apiUnknown(Response& w, const Request&) { apiError(w, 404, "no such API"); }

}  // namespace pel::web
