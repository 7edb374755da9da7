// The kept case index: one build serves every request until the archive
// changes and the index is a minute old, or a writer drops it.
#include <cassert>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "internal/base/clock.h"
#include "internal/cases/cases.h"
#include "internal/web/case_index.h"
#include "internal/web/impl.h"
#include "internal/web/live.h"
#include "internal/web/records.h"
#include "internal/web/server.h"

namespace pel::web {

CaseIndex::~CaseIndex() {
  if (releaser_.joinable()) {
    releaser_.request_stop();
    releaser_.join();
  }
}

void CaseIndex::release(caseLists&& dropped) {
  if (dropped.empty()) return;
  std::lock_guard lock(releaseMu_);
  released_.push_back(std::move(dropped));
  if (!releaser_.joinable()) {
    releaser_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock held(releaseMu_);
      while (releaseWake_.wait(held, stop, [&] { return !released_.empty(); })) {
        auto batch = std::move(released_);
        released_.clear();
        held.unlock();
        batch.clear();
        held.lock();
      }
    });
  }
  releaseWake_.notify_one();
}

void CaseIndex::forget() {
  assert(!face_.DB || !face_.DB->InWrite());  // every writer drops the index after its Write
  {
    std::lock_guard lock(mu_);
    ix_.reset();
  }
  {
    std::lock_guard lock(listMu_);
    lists_.clear();
    listsBefore_.clear();
    listIx_.reset();
  }
  if (face_.Cases) face_.Cases->dropped();
}

void CaseIndex::decided(const cases::Versions& seen) {
  assert(!face_.DB || !face_.DB->InWrite());
  {
    std::lock_guard lock(mu_);
    // Applied only to the index this server's builder made, and only when the
    // decision is the one change of the other inputs since that index: the
    // version it saw before its change is the index's, and the edited index
    // reads the version it saw after. A change from another path makes either
    // differ, and the index is built again.
    // The index was current with the archive up to the decision, and no
    // other write committed with it: it stays current.
    auto keepCurrent = [&] {
      if (gen_ == seen.gen && face_.DB->Generation() == seen.gen + 1) gen_ = seen.gen + 1;
    };
    if (ix_ && seen.before >= 0 && seen.after == seen.before && inputs_ == seen.before) {
      // A save that changed nothing the index reads (a note cleared that
      // wasn't there) leaves it as it is.
      keepCurrent();
      return;
    }
    if (ix_ && builder_ && !face_.Cases && seen.before >= 0 && seen.after > seen.before && inputs_ == seen.before) {
      auto ix = builder_->Decide(base::Context(), *face_.DB, ix_);
      if (ix && *ix && (*ix)->Inputs == seen.after) {
        keepCurrent();
        cases::prepareFigures(**ix, ix_.get());
        ix_ = *ix;
        inputs_ = seen.after;
        return;
      }
    }
  }
  forget();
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

base::Result<std::shared_ptr<const cases::Index>> CaseIndex::get(const base::Context& ctx, const base::Context* build) {
  assert(!face_.DB || !face_.DB->InWrite());  // the build may write; a Write around it would deadlock
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  // Read before the lock and the build, so that a change made while either
  // runs makes the new index stale at once rather than after some later
  // change; and so that the lock is never held while waiting for a
  // connection, which would hold every other case page behind that wait. The
  // wait ends at the request's deadline.
  const int64_t gen = face_.DB->Generation();
  const base::Context reading = readingCtx(ctx);
  const int64_t inputs = inputsVersion(*face_.DB, reading);
  if (inputs < 0) {
    if (auto e = reading.Err(); !e) return std::unexpected(e.error());
  }
  std::lock_guard lock(mu_);
  // Both only grow: an index built from what was read here or later is as
  // new as this request needs. Messages that came in wait out the grace; any
  // other input that moved makes the kept index stale at once.
  if (ix_ && inputs >= 0 && inputs <= inputs_ && (gen <= gen_ || base::NowMS() - ix_->Built < kCaseGraceMS)) return ix_;
  // Not the request's context: a build of a large archive may outlast one
  // request's deadline, and every waiter shares its result.
  const base::Context own;
  const base::Context& buildCtx = build ? *build : own;
  if (!face_.Cases && !builder_) builder_ = std::make_shared<cases::Builder>();
  auto ix = face_.Cases ? face_.Cases->build(buildCtx, *face_.DB) : builder_->Build(buildCtx, *face_.DB);
#if defined(__GLIBC__)
  // A build's working state is large and freed at its end; give those pages
  // back to the system rather than leave them in this thread's arena.
  ::malloc_trim(0);
#endif
  if (!ix) return std::unexpected(ix.error());
  // The ids the list's figures count by are made with the index (from those
  // of the index it replaces, where they serve), so that the first list after
  // a build doesn't wait for them.
  cases::prepareFigures(**ix, ix_.get());
  ix_ = *ix;
  gen_ = gen;
  // The version the build itself read, which takes in its own first fill of
  // the failure types; a build that can't say is taken as of before it.
  inputs_ = (*ix)->Inputs >= 0 ? (*ix)->Inputs : inputs;
  return ix_;
}

void Server::PrepareCases(const base::Context& ctx) { (void)m_->cases.get(ctx, &ctx); }

}  // namespace pel::web
