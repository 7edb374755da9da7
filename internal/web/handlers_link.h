#pragma once
// The WhatsApp link and the status line, the source and licence notices, unknown API paths and the pages
// themselves.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// link.cc
void apiLink(Server::Impl& srv, Response& w, const Request& r);
void apiLinkAction(Server::Impl& srv, Response& w, const Request& r);
void apiStatus(Server::Impl& srv, Response& w, const Request& r);
// source.cc
void apiSource(Server::Impl& srv, Response& w, const Request& r);
void apiNotices(Server::Impl& srv, Response& w, const Request& r);
// app.cc
void appPage(Server::Impl& srv, Response& w, const Request& r);
// routes.cc
void apiUnknown(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
