#pragma once
// The media pages: the grid, stored files and thumbnails, the photo review and the phone's barcode scans.
// Each reads the request, asks a service or a module, and writes the answer;
// the route table (routes.cc) lists them.

#include "internal/web/http/http.h"
#include "internal/web/server.h"

namespace pel::web {

// media_grid.cc
void apiMediaGrid(Server::Impl& srv, Response& w, const Request& r);
// media_files.cc
void mediaFile(Server::Impl& srv, Response& w, const Request& r);
// thumbs.cc
void thumbFile(Server::Impl& srv, Response& w, const Request& r);
// review.cc
void apiReview(Server::Impl& srv, Response& w, const Request& r);
void apiReviewDecide(Server::Impl& srv, Response& w, const Request& r);
// scans.cc
void apiScanNext(Server::Impl& srv, Response& w, const Request& r);
void apiScanStatus(Server::Impl& srv, Response& w, const Request& r);
void apiScanFrame(Server::Impl& srv, Response& w, const Request& r);
void apiScanDone(Server::Impl& srv, Response& w, const Request& r);

}  // namespace pel::web
