#pragma once
// What the chat list, the people pages and the status line keep between
// requests: the chat list's rows, the people's names, the last-saved mark
// and the count of links waiting for review.

#include <cstdint>
#include <mutex>

#include "internal/base/base.h"
#include "internal/web/chats.h"
#include "internal/web/records.h"

namespace pel::web {

class Server;

class Browsing {
 public:
  explicit Browsing(const Server& face) : face_(face) {}
  Browsing(const Browsing&) = delete;
  Browsing& operator=(const Browsing&) = delete;

  // The chat list's rows as last made, for the next list (under its own
  // lock).
  chatRows& keptRows() { return rows_; }
  // The people's names as last read, for people::preload (under its own
  // lock).
  peopleKept& keptPeople() { return people_; }
  // When the archive last saved a message (ms; 0 when never or unreadable):
  // the newest ts_archived, read anew only for messages added since the last
  // look, and only when the change generation moved.
  int64_t lastSaved(const base::Context& ctx);
  // The count of links waiting for review as of the change generation.
  // Status is polled far more often than the linker writes, and the count
  // walks every waiting link.
  int64_t toCheck(const base::Context& ctx);

 private:
  const Server& face_;
  chatRows rows_;
  peopleKept people_;
  // savedMu_ guards saved_: the newest ts_archived as of a change generation
  // and the largest message id it covers. A leaf, never held across a read.
  std::mutex savedMu_;
  struct savedMark {
    int64_t gen = -1;
    int64_t maxID = 0;
    int64_t ts = 0;
  } saved_;
  // checkedMu_ guards checked_; a leaf, never held across a read.
  std::mutex checkedMu_;
  struct {
    int64_t gen = -1;
    int64_t n = 0;
  } checked_;
};

}  // namespace pel::web
