#pragma once
// The web server behind its face: the services that own the server's state,
// each with its lock, for the handler files that use them.
//
// Lock order (each service's header says what its locks guard):
//   Backups::mu_  →  Jobs::mu_
//   Backups::mu_  →  the archive's write mutex
//   CaseIndex::mu_ (held through a build)  →  the archive's write mutex
//   PhotoScans::mu_ (held through a pass)  →  the archive's write mutex
// Every other lock is a leaf: held only for short lookups and inserts, never
// across archive work or another lock of the server's.

#include <memory>

#include "internal/web/backups.h"
#include "internal/web/browsing.h"
#include "internal/web/case_index.h"
#include "internal/web/guard.h"
#include "internal/web/jobs.h"
#include "internal/web/live.h"
#include "internal/web/media_grid.h"
#include "internal/web/memos.h"
#include "internal/web/photo_scan.h"
#include "internal/web/posts_memos.h"
#include "internal/web/searches.h"
#include "internal/web/server.h"
#include "internal/web/unit_list.h"

namespace pel::web {

// The services read the face's fields through face when they need them,
// since the shell sets those after the server is made.
struct Server::Impl {
  explicit Impl(const Server& f)
      : face(f), memos(f), cases(f), browsing(f), media(f), searches(f, browsing, units), scans(f, cases),
        backups(*this), jobs(f, cases) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Live capture as the pages use it: the face's LiveLink, else its
  // Listener; null without live capture.
  std::shared_ptr<web::Live> live() const;
  // The link record for the pages (link.cc), with the QR code when asked.
  base::OrderedJson link(bool withQR) const;

  const Server& face;
  Memos memos;
  CaseIndex cases;
  Browsing browsing;
  MediaGrid media;
  Units units;
  Searches searches;
  Posts posts;
  PhotoScans scans;
  Backups backups;
  // Last, so that it goes first: its destructor ends the jobs, whose bodies
  // use the services above.
  Jobs jobs;
};

}  // namespace pel::web
