#pragma once
// The search page and the suggestions as one types.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// search.cc
void apiSearch(Server::Impl& srv, Response& w, const Request& r);
void apiSuggest(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
