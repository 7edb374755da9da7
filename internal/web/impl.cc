// The making and ending of the server's services, the one file that needs
// every service's header.

#include "internal/web/impl.h"

#include "internal/web/backups.h"
#include "internal/web/browsing.h"
#include "internal/web/case_index.h"
#include "internal/web/jobs.h"
#include "internal/web/media_grid.h"
#include "internal/web/memos.h"
#include "internal/web/photo_scans.h"
#include "internal/web/posts/posts.h"
#include "internal/web/searches.h"
#include "internal/web/units.h"

namespace pel::web {

Server::Impl::Impl(const Server& f)
    : face(f),
      memos_(std::make_unique<Memos>(f)),
      cases_(std::make_unique<CaseIndex>(f)),
      browsing_(std::make_unique<Browsing>(f)),
      media_(std::make_unique<MediaGrid>(f)),
      units_(std::make_unique<Units>()),
      searches_(std::make_unique<Searches>(f, *browsing_, *units_)),
      posts_(std::make_unique<Posts>()),
      scans_(std::make_unique<PhotoScans>(f, *cases_)),
      backups_(std::make_unique<Backups>(*this)),
      jobs_(std::make_unique<Jobs>(f, *cases_)),
      memos(*memos_),
      cases(*cases_),
      browsing(*browsing_),
      media(*media_),
      units(*units_),
      searches(*searches_),
      posts(*posts_),
      scans(*scans_),
      backups(*backups_),
      jobs(*jobs_) {}

// The members go in reverse order, Jobs first; spelled out so that the
// order can't change with the members' declarations.
Server::Impl::~Impl() {
  jobs_.reset();
  backups_.reset();
  scans_.reset();
  posts_.reset();
  searches_.reset();
  units_.reset();
  media_.reset();
  browsing_.reset();
  cases_.reset();
  memos_.reset();
}

void Server::PrepareKeys(bool wait) {
  m_->media.gridKeys().prepare(DB);
  m_->units.keys().prepare(DB);
  m_->media.deleted().prepare(DB);
  m_->posts.reading("tests").prepare(DB, "tests");
  m_->posts.reading("other").prepare(DB, "other");
  if (!wait) return;
  m_->media.gridKeys().settle();
  m_->units.keys().settle();
  m_->media.deleted().settle();
  m_->posts.reading("tests").settle();
  m_->posts.reading("other").settle();
}

void waitForJobs(Server& srv) { srv.impl().jobs.wait(); }

}  // namespace pel::web
