#pragma once
// What an open archive keeps behind DB's face: the pools, the write queue and
// its lock, the raw journal and the threads that work off the writer's path.
// Only the store's own files include this.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/store/internal.h"
#include "internal/store/vault.h"

namespace pel::store {

class WALCheckpointer;
class IndexMerger;

// Writers take turns in the order they came, so a long series of writes
// (history filed in chunks) lets a waiting write in between two of its own.
class fifoMutex {
 public:
  void lock();
  // lock, unless a bulk write holds the lock before this one's turn: then
  // false, and the turn is given up.
  bool lockUnlessBulk();
  void unlock();
  // The holder's write is a bulk one, until its unlock.
  void markBulk();

 private:
  std::mutex mu_;  // guards the counters, bulk_ and givenUp_
  std::condition_variable cv_;
  uint64_t next_ = 0;              // the ticket the next writer draws
  uint64_t serving_ = 0;           // the ticket that holds the lock
  bool bulk_ = false;              // the holder is a bulk write
  std::vector<uint64_t> givenUp_;  // tickets whose writers left the queue
};

struct DB::Impl {
  std::shared_ptr<sqlite::Pool> pool_;    // readers
  std::shared_ptr<sqlite::Pool> writer_;  // the one connection Write uses, under wmu_
  // Copies the write-ahead log into the archive file off the writer's path.
  std::shared_ptr<WALCheckpointer> ckpt_;
  // Merges the full-text indexes' segments off the writer's path.
  std::shared_ptr<IndexMerger> merger_;
  std::unique_ptr<Vault> vault_;
  // Live events kept while a bulk write holds the archive; set once by Open.
  std::unique_ptr<RawJournal> journal_;
  // wmu_ guards the write connection's transaction: it is held while a Write
  // runs. The lock order of the whole program is written here, once; every
  // lock not named below is a leaf, held for a short look-up or update while
  // no other lock is taken.
  //
  // Held while a Write runs on the same thread, so taken before wmu_ and never
  // while holding it:
  //   web       CaseIndex::mu_, through a build of the case index (the first
  //             build marks the complaint chats)
  //   web       PhotoScans::mu_, through a pass of the photo scan (each photo's
  //             outcome is recorded)
  //   web       Backups::mu_, while a backup is started: the settings write of
  //             the request that asked for it, and Jobs::mu_ for the job
  //   store     the raw journal's hook lock, while OnJournalFiled's function
  //             runs: the listener's replay, under
  //   listener  the replay lock, held through a whole replay
  //   store     a vault claim's lock, while a released claim's files are let
  //             go in one Write
  // Taken inside a Write, after wmu_, and holding no other lock:
  //   store     the vault's lock of stored names, when a Write removes files;
  //             the checkpointer's and the index merger's, when it commits
  //   sqlite    each connection pool's own
  //
  // So: hook lock → replay lock → wmu_; CaseIndex::mu_ → wmu_; PhotoScans::mu_
  // → wmu_; Backups::mu_ → Jobs::mu_; Backups::mu_ → wmu_; a vault claim's
  // lock → wmu_; wmu_ → the vault's, the checkpointer's, the merger's and the
  // pools' locks; a vault claim's lock → the vault's (a file it can't note
  // goes at once). A Write asked for while the same thread runs one is
  // refused (kReentrantWrite), never waited for.
  fifoMutex wmu_;
  std::atomic<int64_t> gen_{0};
  std::atomic<int64_t> outside_{0};
  std::atomic<int64_t> outsideAt_{0};
};

}  // namespace pel::store
