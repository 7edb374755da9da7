#pragma once
// Archive care: imports, the health check and gaps, storage and backups, the problem report, the settings, the
// chat copy download and the background jobs.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// care_imports.cc
void apiImports(Server::Impl& srv, Response& w, const Request& r);
void apiImportBackup(Server::Impl& srv, Response& w, const Request& r);
void apiImportExport(Server::Impl& srv, Response& w, const Request& r);
// care_health.cc
void apiHealth(Server::Impl& srv, Response& w, const Request& r);
void apiHealthCheck(Server::Impl& srv, Response& w, const Request& r);
// care_gaps.cc
void apiGapAction(Server::Impl& srv, Response& w, const Request& r);
// care_storage.cc
void apiStorage(Server::Impl& srv, Response& w, const Request& r);
void apiStorageAction(Server::Impl& srv, Response& w, const Request& r);
// care_report.cc
void apiProblemReport(Server::Impl& srv, Response& w, const Request& r);
// care_settings.cc
void apiSettings(Server::Impl& srv, Response& w, const Request& r);
// care_export.cc
void exportCopy(Server::Impl& srv, Response& w, const Request& r);
// routes.cc
void apiJobs(Server::Impl& srv, Response& w, const Request& r);
void apiJobCancel(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
