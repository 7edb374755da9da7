#pragma once
// The kept case index and the case list's figures over it: one build serves
// every request until the archive changes and the index is a minute old, or a
// writer drops it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::cases {
struct Index;
class Builder;
struct Versions;
}  // namespace pel::cases

namespace pel::web {

class Server;
struct Request;
// The figures of one filter over one index (cases_list.cc).
struct caseListMemo;

class CaseIndex {
 public:
  explicit CaseIndex(const Server& face) : face_(face) {}
  // Waits for the release of dropped figures.
  ~CaseIndex();
  CaseIndex(const CaseIndex&) = delete;
  CaseIndex& operator=(const CaseIndex&) = delete;

  // The case index: the kept one while the archive is unchanged or it is
  // younger than 60 s, else a new build (one build for all who wait). A
  // failed build returns its error and keeps the older index. The build runs
  // on a context of its own, so a request that goes away doesn't fail it for
  // the others. Never inside a Write. ctx is the caller's; the build's reads
  // end when the archive closes, or when build ends, where it is given.
  [[nodiscard]] base::Result<std::shared_ptr<const cases::Index>> get(const base::Context& ctx,
                                                                      const base::Context* build = nullptr);
  // Drops the kept index: the next get builds afresh. Waits for a build in
  // progress, whose result is then dropped. Never inside a Write.
  void forget();
  // After a decision's write (seen: what it saw): the kept index brought up
  // to it as one edit when nothing else the index reads changed meanwhile,
  // else dropped as forget does. Either way the next get reflects the
  // decision.
  void decided(const cases::Versions& seen);
  // The message ids of a case's evidence, in its order, and the case's title
  // ("Case", " SR " and the SR, a blank and the barcode); none and "" when
  // the index can't be had or no case has the key (cases_export.cc).
  std::pair<std::vector<int64_t>, std::string> messageIDs(const base::Context& ctx, std::string_view key);
  // The case list's figures for the request's filter over ix, kept for the
  // present index (cases_list.cc).
  std::shared_ptr<caseListMemo> list(const std::shared_ptr<const cases::Index>& ix, const Request& r);

 private:
  using caseLists = std::deque<std::pair<std::string, std::shared_ptr<caseListMemo>>>;
  // Keeps the memo as the figures of key over ix; returns the lists it drops.
  caseLists publish(const std::shared_ptr<const cases::Index>& ix, const std::string& key,
                    const std::shared_ptr<caseListMemo>& m);
  // Hands dropped figures to the releasing thread: the last holder of an
  // index frees tens of megabytes of small blocks, which happens beside the
  // request rather than before its answer.
  void release(caseLists&& dropped);

  const Server& face_;
  // mu_ guards ix_, gen_, inputs_ and builder_ and is held through a whole
  // build. Taken before the archive's write mutex, never while holding it or
  // any other lock of the server's.
  std::mutex mu_;
  std::shared_ptr<const cases::Index> ix_;
  int64_t gen_ = 0;      // the generation read before ix_ was built
  int64_t inputs_ = -1;  // the version of the other inputs read before ix_ was built
  // Keeps the reading of the candidate messages between builds; forget drops
  // the index, never the reading.
  std::shared_ptr<cases::Builder> builder_;

  // listMu_ guards listIx_, lists_ (a few filters' figures, oldest first, all
  // of listIx_) and listsBefore_ (those of the index before it, from which a
  // decision's figures are carried over); a leaf, held only to look up and
  // insert. forget takes it after mu_ is let go.
  std::mutex listMu_;
  std::shared_ptr<const cases::Index> listIx_;
  caseLists lists_, listsBefore_;

  // releaseMu_ guards released_ (released_'s waiting wakes on it) and the
  // start of releaser_; a leaf. The figures hold nothing of the server.
  std::mutex releaseMu_;
  std::condition_variable_any releaseWake_;
  std::vector<caseLists> released_;
  std::jthread releaser_;  // started on the first release; joined when the service goes
};

}  // namespace pel::web
