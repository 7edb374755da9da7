#include <chrono>
#include <cstdlib>

#include "internal/store/db.h"
#include "internal/store/internal.h"
#include "internal/store/raw.h"

namespace pel::store {

namespace {

using base::Fail;

// Entries filed in one write: a backlog goes in few writes, and a write of
// the archive waiting behind the filing waits for one batch at most.
constexpr int kBatch = 256;
// After a filing that failed (a full drive, say), the next try.
constexpr auto kRetry = std::chrono::seconds(5);

constexpr const char* kSchema =
    // The wait first: switching to the log takes a lock, which another
    // connection closing the file may hold for a moment.
    "PRAGMA busy_timeout=15000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA temp_store=MEMORY;"
    "CREATE TABLE IF NOT EXISTS raw_arrival("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " received_at INTEGER NOT NULL,"
    " source TEXT NOT NULL,"
    " event_type TEXT NOT NULL,"
    " payload BLOB NOT NULL);";

}  // namespace

base::Result<std::unique_ptr<RawJournal>> RawJournal::Open(const std::filesystem::path& path, int64_t filed) {
  auto c = sqlite::Conn::Open(SQLiteURI(path));
  if (!c) return Fail("open the raw journal", c.error());
  sqlite::Conn& conn = **c;
  if (auto s = conn.ExecScript(kSchema); !s) return Fail("open the raw journal", s.error());
  if (auto s = conn.Exec("DELETE FROM raw_arrival WHERE seq <= ?", filed); !s)
    return Fail("open the raw journal", s.error());
  // The numbers go on above the last one filed: a journal file made anew
  // must not number an entry as one the archive already holds.
  if (auto s = conn.Exec("INSERT OR IGNORE INTO sqlite_sequence(name, seq) SELECT 'raw_arrival', 0 WHERE NOT EXISTS "
                         "(SELECT 1 FROM sqlite_sequence WHERE name='raw_arrival')");
      !s)
    return Fail("open the raw journal", s.error());
  if (auto s = conn.Exec("UPDATE sqlite_sequence SET seq=MAX(seq, ?) WHERE name='raw_arrival'", filed); !s)
    return Fail("open the raw journal", s.error());
  auto n = conn.QueryInt("SELECT COUNT(*) FROM raw_arrival");
  if (!n) return Fail("open the raw journal", n.error());
  return std::unique_ptr<RawJournal>(new RawJournal(std::move(*c), *n, filed));
}

RawJournal::RawJournal(std::unique_ptr<sqlite::Conn> c, int64_t pending, int64_t filed)
    : conn_(std::move(c)), pending_(pending), filedUpTo_(filed) {}

RawJournal::~RawJournal() { Stop(); }

base::Status RawJournal::Add(std::string_view source, std::string_view eventType, std::string_view payload,
                             int64_t receivedAt) {
  {
    std::lock_guard lock(connMu_);
    if (!conn_) return Fail(base::kClosed);
    // One statement, its own transaction: synced when it returns.
    if (auto s = conn_->Exec("INSERT INTO raw_arrival(received_at, source, event_type, payload) VALUES(?,?,?,?)",
                             receivedAt, source, eventType, sqlite::Blob{payload});
        !s)
      return Fail("keep the event in the raw journal", s.error());
  }
  {
    std::lock_guard lock(mu_);
    ++pending_;
  }
  cv_.notify_all();
  return {};
}

int64_t RawJournal::Pending() {
  std::lock_guard lock(mu_);
  return pending_;
}

void RawJournal::Start(DB* db) {
  {
    std::lock_guard lock(mu_);
    db_ = db;
  }
  t_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void RawJournal::OnFiled(std::function<void()> fn) {
  std::lock_guard lock(hookMu_);
  filed_ = std::move(fn);
}

void RawJournal::Settle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return (pending_ == 0 && !busy_) || stopped_ || db_ == nullptr; });
}

void RawJournal::Stop() {
  if (t_.joinable()) {
    t_.request_stop();
    t_.join();
  }
  std::lock_guard lock(connMu_);
  conn_.reset();
}

base::Result<std::vector<RawJournal::Entry>> RawJournal::oldest(int n, int64_t after) {
  std::lock_guard lock(connMu_);
  std::vector<Entry> out;
  auto s = conn_->Each(
      "SELECT seq, received_at, source, event_type, payload FROM raw_arrival WHERE seq > ? ORDER BY seq LIMIT ?",
      [&](const sqlite::Stmt& row) {
        out.push_back({row.Int(0), row.Int(1), row.Text(2), row.Text(3), std::string(row.BlobView(4))});
      },
      after, n);
  if (!s) return std::unexpected(s.error());
  return out;
}

base::Status RawJournal::drop(int64_t upTo) {
  std::lock_guard lock(connMu_);
  return conn_->Exec("DELETE FROM raw_arrival WHERE seq <= ?", upTo);
}

void RawJournal::run(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [&] { return pending_ > 0; })) {
    DB* db = db_;
    busy_ = true;
    lock.unlock();
    auto batch = oldest(kBatch, filedUpTo_);
    base::Status s = batch ? base::Ok() : base::Status(std::unexpected(batch.error()));
    if (batch && !batch->empty()) {
      // Waits its turn behind the long write that sent the events here; live
      // events that come meanwhile join the journal behind these.
      s = db->Write(base::Context(), [&](Tx& tx) -> Status {
        // What the archive says was filed already (by another process on
        // this data folder, say) is not filed again.
        const int64_t before = std::strtoll(tx.meta(kJournalFiledKey).c_str(), nullptr, 10);
        for (const Entry& e : *batch) {
          if (e.seq <= before) continue;
          if (auto id = AppendRawAt(tx, e.source, e.event_type, e.payload, e.received_at); !id)
            return std::unexpected(id.error());
        }
        if (batch->back().seq <= before) return {};
        return tx.SetMeta(kJournalFiledKey, std::to_string(batch->back().seq));
      });
      // Filed: the meta key keeps a stop before the drop from filing them
      // twice, and filedUpTo_ a drop that failed.
      if (s) {
        filedUpTo_ = batch->back().seq;
        if (auto d = drop(filedUpTo_); !d) base::Logger()->warn("raw journal: {}", d.error().Message());
      }
    }
    lock.lock();
    if (!s) {
      lock.unlock();
      if (!s.error().Is(base::kClosed)) base::Logger()->error("file the raw journal: {}", s.error().Message());
      lock.lock();
      busy_ = false;
      if (!cv_.wait_for(lock, stop, kRetry, [] { return false; }) && stop.stop_requested()) break;
      continue;
    }
    pending_ -= static_cast<int64_t>(batch->size());
    if (pending_ < 0 || batch->empty()) pending_ = 0;
    if (pending_ == 0) {
      lock.unlock();
      {
        std::lock_guard hook(hookMu_);
        if (filed_) filed_();
      }
      lock.lock();
    }
    busy_ = false;
    idle_.notify_all();
  }
  busy_ = false;
  stopped_ = true;
  idle_.notify_all();
}

}  // namespace pel::store
