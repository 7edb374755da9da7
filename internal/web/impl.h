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

#include "internal/web/guard.h"
#include "internal/web/live.h"
#include "internal/web/server.h"

namespace pel::web {

class Memos;
class CaseIndex;
class Browsing;
class MediaGrid;
class Units;
class Searches;
class Posts;
class PhotoScans;
class Backups;
class Jobs;

// The services read the face's fields through face when they need them,
// since the shell sets those after the server is made. Each service is held
// by pointer, so that this header names none of theirs: a file includes the
// headers of the services it uses (impl.cc makes them all).
struct Server::Impl {
  explicit Impl(const Server& f);
  // Ends the jobs first: their bodies use the other services.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Live capture as the pages use it: the face's LiveLink, else its
  // Listener; null without live capture.
  std::shared_ptr<web::Live> live() const;
  // The link record for the pages (link.cc), with the QR code when asked.
  base::OrderedJson link(bool withQR) const;

  const Server& face;

 private:
  // Made in this order and ended in the reverse one; Jobs last, so that it
  // goes first.
  std::unique_ptr<Memos> memos_;
  std::unique_ptr<CaseIndex> cases_;
  std::unique_ptr<Browsing> browsing_;
  std::unique_ptr<MediaGrid> media_;
  std::unique_ptr<Units> units_;
  std::unique_ptr<Searches> searches_;
  std::unique_ptr<Posts> posts_;
  std::unique_ptr<PhotoScans> scans_;
  std::unique_ptr<Backups> backups_;
  std::unique_ptr<Jobs> jobs_;

 public:
  // The services, bound once in the constructor.
  Memos& memos;
  CaseIndex& cases;
  Browsing& browsing;
  MediaGrid& media;
  Units& units;
  Searches& searches;
  Posts& posts;
  PhotoScans& scans;
  Backups& backups;
  Jobs& jobs;
};

}  // namespace pel::web
