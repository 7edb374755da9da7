#pragma once
// What a page reads of many messages, kept in memory between requests and
// brought to the moment of each request from the archive's change log
// (message_change: the archive's triggers name in it, in the write itself,
// every message inserted or deleted, changed in what the pages read, or whose
// file row or values came, went or changed). A request then reads from the
// archive only what changed since the last one.
//
// State holds the kept rows and reads them:
//   base::Status refresh(sqlite::Conn& c, const std::vector<int64_t>* ids)
// reads every row anew into an empty State when ids is null, else the rows of
// those messages (sorted, each once) as c sees them now, in place of what it
// held of them.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/web/records.h"

namespace pel::web {

namespace logkept {

// The change log's last entry ever made: it never goes back, though the log's
// oldest entries are dropped.
inline base::Result<int64_t> lastChange(sqlite::Conn& c) {
  return c.QueryInt("SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name='message_change'), 0)");
}

// A whole reading may take a while on a large archive.
inline constexpr auto kReadAllDeadline = std::chrono::minutes(5);

// Runs sql, whose one argument is a JSON array of message ids, over ids a few
// hundred at a time, calling row for each row.
inline base::Status eachOfIDs(sqlite::Conn& c, const std::string& sql, const std::vector<int64_t>& ids,
                              const std::function<void(const sqlite::Stmt&)>& row) {
  constexpr size_t kChunk = 500;
  for (size_t at = 0; at < ids.size(); at += kChunk) {
    std::vector<int64_t> chunk(ids.begin() + static_cast<std::ptrdiff_t>(at),
                               ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), at + kChunk)));
    if (auto s = c.Each(sql, row, idList(chunk)); !s) return s;
  }
  return {};
}

}  // namespace logkept

template <typename State>
class logKept {
 public:
  // what: the rows' name in the log, when a reading fails.
  explicit logKept(const char* what) : what_(what) {}
  logKept(const logKept&) = delete;
  logKept& operator=(const logKept&) = delete;
  // Waits for a reading begun in the background.
  ~logKept() { settle(); }

  // Brings the rows to the moment of c's read transaction (the caller holds a
  // snapshot on c) and calls fn with them, under the rows' lock. False, and fn
  // not called, when they can't stand for that moment: they are still being
  // read for the first time (in the background, through db), a request of a
  // later moment moved them on, or the log lost entries they need (they are
  // then read again) or couldn't be read. The caller then reads the archive
  // itself. Any thread.
  bool with(sqlite::Conn& c, const std::shared_ptr<store::DB>& db, const std::function<void(const State&)>& fn) {
    auto last = logkept::lastChange(c);
    if (!last) return false;
    std::lock_guard lock(mu_);
    if (!loaded_) {
      readAllLater(db);
      return false;
    }
    if (*last < seq_) return false;  // this request sees an earlier moment
    if (*last > seq_) {
      // Every message logged since the rows' entry is read again; when the
      // log no longer reaches back to it, every row is.
      auto first = c.QueryInt("SELECT COALESCE(MIN(seq), 0) FROM message_change");
      if (!first) return false;
      if (*first == 0 || *first > seq_ + 1) {
        loaded_ = false;
        state_ = State{};
        readAllLater(db);
        return false;
      }
      std::vector<int64_t> ids;
      if (auto s = c.Each(
              "SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
              [&](const sqlite::Stmt& r) { ids.push_back(r.Int(0)); }, seq_);
          !s) {
        return false;
      }
      if (auto s = state_.refresh(c, &ids); !s) {
        // Half brought up: read anew.
        loaded_ = false;
        state_ = State{};
        readAllLater(db);
        return false;
      }
      seq_ = *last;
    }
    fn(state_);
    return true;
  }

  // Begins reading every row in the background, unless they are read or being
  // read.
  void prepare(const std::shared_ptr<store::DB>& db) {
    std::lock_guard lock(mu_);
    if (!loaded_) readAllLater(db);
  }

  // Returns once no reading runs in the background.
  void settle() {
    std::jthread done;
    {
      std::lock_guard lock(mu_);
      done = std::move(loader_);
    }
    if (done.joinable()) done.join();
  }

 private:
  // Reads every row anew in the background, unless a reading runs. Holds mu_.
  void readAllLater(const std::shared_ptr<store::DB>& db) {
    if (loading_ || !db) return;
    loading_ = true;
    if (loader_.joinable()) loader_.join();  // a reading that ended
    loader_ = std::jthread([this, db] {
      State fresh;
      int64_t seq = 0;
      bool ok = false;
      {
        reader rd(db, base::Context(), logkept::kReadAllDeadline);
        auto c = rd.conn();
        if (c && rd.snapshot()) {
          auto last = logkept::lastChange(**c);
          auto s = last ? fresh.refresh(**c, nullptr) : base::Status(std::unexpected(last.error()));
          if (s) {
            seq = *last;
            ok = true;
          } else {
            base::Logger()->warn("read {}: {}", what_, s.error().Message());
          }
        }
      }
      std::lock_guard lock(mu_);
      loading_ = false;
      if (ok && !loaded_) {
        state_ = std::move(fresh);
        seq_ = seq;
        loaded_ = true;
      }
    });
  }

  const char* what_;
  // mu_ guards everything below; a request holds it to bring the rows to its
  // moment and to read them.
  std::mutex mu_;
  bool loaded_ = false;
  bool loading_ = false;
  int64_t seq_ = 0;  // the log's last entry the rows take in
  State state_;
  std::jthread loader_;
};

}  // namespace pel::web
