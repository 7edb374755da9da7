#pragma once
// The complaint pages: the posts view, the case list and its figures, one case, the unread posts, the failure
// types, the cases' spreadsheet, and the units list with one unit.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// posts/handler.cc
void apiPosts(Server::Impl& srv, Response& w, const Request& r);
// cases_list.cc
void apiCases(Server::Impl& srv, Response& w, const Request& r);
void apiCaseRepeats(Server::Impl& srv, Response& w, const Request& r);
void apiCaseRepeat(Server::Impl& srv, Response& w, const Request& r);
void apiCaseSummary(Server::Impl& srv, Response& w, const Request& r);
// cases_page.cc
void apiCase(Server::Impl& srv, Response& w, const Request& r);
void apiCaseMedia(Server::Impl& srv, Response& w, const Request& r);
void apiCaseSave(Server::Impl& srv, Response& w, const Request& r);
// cases_review.cc
void apiUnread(Server::Impl& srv, Response& w, const Request& r);
void apiCaseReview(Server::Impl& srv, Response& w, const Request& r);
// cases_types.cc
void apiFailureTypes(Server::Impl& srv, Response& w, const Request& r);
// cases_export.cc
void exportCases(Server::Impl& srv, Response& w, const Request& r);
// units.cc
void apiUnits(Server::Impl& srv, Response& w, const Request& r);
void apiUnit(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
