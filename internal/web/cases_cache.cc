// The kept case index: one build serves every request until the archive
// changes and the index is a minute old, or a writer drops it.
#include <cassert>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/base/clock.h"
#include "internal/cases/cases.h"
#include "internal/web/server.h"

namespace pel::web {

void Server::forgetCases() {
  assert(!DB || !DB->InWrite());  // every writer drops the index after its Write
  {
    std::lock_guard lock(caseMu_);
    cix_.reset();
  }
  {
    std::lock_guard lock(caseListMu_);
    caseLists_.clear();
    caseListsBefore_.clear();
    caseListIx_.reset();
  }
  if (Cases) Cases->dropped();
}

void Server::decided(const cases::Versions& seen) {
  assert(!DB || !DB->InWrite());
  {
    std::lock_guard lock(caseMu_);
    // In place only over the index this server's builder made, and only when
    // the decision is the one change of the other inputs since that index:
    // the version it saw before its change is the index's, and the edited
    // index reads the version it saw after. A change from another path
    // makes either differ, and the index is built again.
    // The index was current with the archive up to the decision, and no
    // other write committed with it: it stays current.
    auto keepCurrent = [&] {
      if (cixGen_ == seen.gen && DB->Generation() == seen.gen + 1) cixGen_ = seen.gen + 1;
    };
    if (cix_ && seen.before >= 0 && seen.after == seen.before && cixInputs_ == seen.before) {
      // A save that changed nothing the index reads (a note cleared that
      // wasn't there) leaves it as it is.
      keepCurrent();
      return;
    }
    if (cix_ && caseBuilder_ && !Cases && seen.before >= 0 && seen.after > seen.before && cixInputs_ == seen.before) {
      auto ix = caseBuilder_->Apply(base::Context(), *DB, cix_);
      if (ix && *ix && (*ix)->Inputs == seen.after) {
        keepCurrent();
        cix_ = *ix;
        cixInputs_ = seen.after;
        return;
      }
    }
  }
  forgetCases();
}

namespace {
// A kept index serves a changed archive for this long after it was built.
constexpr int64_t kCaseGraceMS = 60000;

// The version of what the index reads besides the messages (roles, keep
// modes, decisions, types, rules, codes read from media, merges); -1 when it
// can't be read, which never matches a kept one.
int64_t inputsVersion(store::DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return -1;
  auto v = (*c)->QueryInt("SELECT v FROM case_input_version");
  return v ? *v : -1;
}
}  // namespace

base::Result<std::shared_ptr<const cases::Index>> Server::caseIndex(const base::Context& ctx) {
  assert(!DB || !DB->InWrite());  // the build may write; a Write around it would deadlock
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  std::lock_guard lock(caseMu_);
  // Read before the build, so that a change made while it runs makes the new
  // index stale at once rather than after some later change.
  const int64_t gen = DB->Generation();
  // Messages that came in wait out the grace; any other input that moved
  // makes the kept index stale at once.
  const int64_t inputs = inputsVersion(*DB, base::Context());
  if (cix_ && inputs >= 0 && inputs == cixInputs_ && (gen == cixGen_ || base::NowMS() - cix_->Built < kCaseGraceMS))
    return cix_;
  // Not the request's context: a build of a large archive may outlast one
  // request's deadline, and every waiter shares its result.
  const base::Context buildCtx;
  if (!Cases && !caseBuilder_) caseBuilder_ = std::make_shared<cases::Builder>();
  auto ix = Cases ? Cases->build(buildCtx, *DB) : caseBuilder_->Build(buildCtx, *DB);
#if defined(__GLIBC__)
  // A build's working state is large and freed at its end; give those pages
  // back to the system rather than leave them in this thread's arena.
  ::malloc_trim(0);
#endif
  if (!ix) return std::unexpected(ix.error());
  // The ids the list's figures count by are made with the index, so that the
  // first list after a build doesn't wait for them.
  cases::prepareFigures(**ix);
  cix_ = *ix;
  cixGen_ = gen;
  // The version the build itself read, which takes in its own first fill of
  // the failure types; a build that can't say is taken as of before it.
  cixInputs_ = (*ix)->Inputs >= 0 ? (*ix)->Inputs : inputs;
  return cix_;
}

}  // namespace pel::web
