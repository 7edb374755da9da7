#include "internal/sqlite/sqlite.h"

#include <sqlite3.h>

#include "internal/sqlite/steps.h"
#include "internal/sqlite/text_holds.h"

#ifndef NDEBUG
#include <execinfo.h>
#endif

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace pel::sqlite {

using base::Error;
using base::Fail;

int LibraryVersion() { return sqlite3_libversion_number(); }

// ---- Stmt

Stmt::Stmt(Stmt&& o) noexcept : conn_(o.conn_), s_(o.s_), cached_(o.cached_), stepped_(o.stepped_) { o.s_ = nullptr; }

namespace {
// Virtual-machine steps of the statements this thread ended while counting
// is on: the archive's own threads may work meanwhile, and their work isn't
// the counted call's.
thread_local bool countingSteps = false;
thread_local int64_t stepsCounted = 0;
}  // namespace

void CountSteps(bool on) {
  stepsCounted = 0;
  countingSteps = on;
}
int64_t CountedSteps() { return stepsCounted; }

Stmt::~Stmt() {
  if (s_ == nullptr) return;
  // Read and reset at every end, so that a cached statement counts only its
  // latest use.
  const int steps = sqlite3_stmt_status(s_, SQLITE_STMTSTATUS_VM_STEP, 1);
  if (countingSteps) stepsCounted += steps;
  if (!cached_) {
    sqlite3_finalize(s_);
    return;
  }
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
  for (auto& [sql, c] : conn_->cache_) {
    if (c.s == s_) c.inUse = false;
  }
}

void Stmt::bindOne(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
void Stmt::bindOne(int i, double v) { sqlite3_bind_double(s_, i, v); }
void Stmt::bindOne(int i, std::string_view v) {
  sqlite3_bind_text64(s_, i, v.data() ? v.data() : "", v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
void Stmt::bindOne(int i, Blob v) {
  sqlite3_bind_blob64(s_, i, v.data.data() ? v.data.data() : "", v.data.size(), SQLITE_TRANSIENT);
}
void Stmt::bindOne(int i, Null) { sqlite3_bind_null(s_, i); }

Result<bool> Stmt::Step() {
  if (conn_->ctx_.has_value()) {
    if (auto e = conn_->ctx_->Err(); !e) return std::unexpected(e.error());
  }
  if (conn_->requireTx_ && !conn_->InTransaction()) return Fail(kTxGone);
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if (rc == SQLITE_INTERRUPT && conn_->ctx_.has_value()) {
    if (auto e = conn_->ctx_->Err(); !e) {
      sqlite3_reset(s_);
      return std::unexpected(e.error());
    }
  }
  Error err = conn_->ErrorOf(rc);
  sqlite3_reset(s_);
  return std::unexpected(err);
}

Status Stmt::Run() {
  for (;;) {
    auto r = Step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int Stmt::Columns() const { return sqlite3_column_count(s_); }
bool Stmt::IsNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
int64_t Stmt::Int(int col) const { return sqlite3_column_int64(s_, col); }
double Stmt::Double(int col) const { return sqlite3_column_double(s_, col); }
std::string_view Stmt::TextView(int col) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
std::string Stmt::Text(int col) const { return std::string(TextView(col)); }
std::string_view Stmt::BlobView(int col) const {
  auto p = static_cast<const char*>(sqlite3_column_blob(s_, col));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_column_bytes(s_, col))};
}
std::optional<std::string> Stmt::OptText(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Text(col);
}
std::optional<int64_t> Stmt::OptInt(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

// ---- Row

int64_t Row::Int(int i) const {
  const auto& v = cols.at(i).v;
  if (auto p = std::get_if<int64_t>(&v)) return *p;
  if (auto p = std::get_if<double>(&v)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v)) {
    try {
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}
double Row::Double(int i) const {
  const auto& v = cols.at(i).v;
  if (auto p = std::get_if<double>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return static_cast<double>(*p);
  return 0;
}
std::string Row::Text(int i) const {
  const auto& v = cols.at(i).v;
  if (auto p = std::get_if<std::string>(&v)) return *p;
  if (auto p = std::get_if<int64_t>(&v)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v)) return std::to_string(*p);
  return {};
}

// ---- Conn

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& uri, bool readOnly) {
  std::unique_ptr<Conn> c(new Conn());
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX |
              (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  int rc = sqlite3_open_v2(uri.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return Fail("open " + uri + ": " + msg);
  }
  sqlite3_extended_result_codes(c->db_, 1);
  sqlite3_progress_handler(c->db_, 1000, &Conn::progress, c.get());
  if (auto s = registerTextHolds(c->db_); !s) return Fail("open " + uri, s.error());
  return c;
}

Result<std::unique_ptr<Conn>> Conn::OpenUntrusted(const std::string& uri, bool readWrite) {
  std::unique_ptr<Conn> c(new Conn());
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX | (readWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY);
  int rc = sqlite3_open_v2(uri.c_str(), &c->db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = c->db_ ? sqlite3_errmsg(c->db_) : sqlite3_errstr(rc);
    return Fail("open " + uri + ": " + msg);
  }
  sqlite3_extended_result_codes(c->db_, 1);
  int on = 0;
  rc = sqlite3_db_config(c->db_, SQLITE_DBCONFIG_DEFENSIVE, 1, &on);
  if (rc != SQLITE_OK || on != 1) return Fail("open " + uri + ": defensive mode refused");
  sqlite3_db_config(c->db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(c->db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  if (auto s = c->ExecScript("PRAGMA trusted_schema=OFF; PRAGMA cell_size_check=ON;"); !s)
    return Fail("open " + uri, s.error());
  sqlite3_progress_handler(c->db_, 1000, &Conn::progress, c.get());
  return c;
}

Conn::~Conn() {
  for (auto& [sql, c] : cache_) sqlite3_finalize(c.s);
  sqlite3_close_v2(db_);
}

int Conn::progress(void* self) {
  auto c = static_cast<Conn*>(self);
  return (c->ctx_.has_value() && c->ctx_->Done()) ? 1 : 0;
}

int Conn::walCommitted(void* self, sqlite3*, const char*, int pages) {
  auto c = static_cast<Conn*>(self);
  if (c->onCommit_ && c->onCommit_(pages))
    (void)sqlite3_wal_checkpoint_v2(c->db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  return SQLITE_OK;
}

void Conn::OnCommit(std::function<bool(int pages)> fn) {
  onCommit_ = std::move(fn);
  if (onCommit_) {
    sqlite3_wal_hook(db_, &Conn::walCommitted, this);
  } else {
    sqlite3_wal_autocheckpoint(db_, 1000);  // SQLite's default
  }
}

void Conn::BindContext(const base::Context* ctx) {
  interrupt_.reset();
  ctx_.reset();
  if (ctx != nullptr) {
    ctx_ = *ctx;
    sqlite3* db = db_;
    interrupt_ = std::make_unique<std::stop_callback<std::function<void()>>>(
        ctx->Token(), std::function<void()>([db] { sqlite3_interrupt(db); }));
  }
}

Error Conn::ErrorOf(int rc) const {
  std::string msg = sqlite3_errmsg(db_);
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(kBusy, msg);
    case SQLITE_CONSTRAINT:
      return Error(kConstraint, msg);
    case SQLITE_FULL:
      return Error(kFull, msg);
    case SQLITE_INTERRUPT:
      return Error(kInterrupted, msg);
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return Error(kCorrupt, msg);
    default:
      return Error(msg);
  }
}

std::string Conn::LastError() const { return sqlite3_errmsg(db_); }

Status Conn::ExecScript(std::string_view sql) {
  if (ctx_.has_value()) {
    if (auto e = ctx_->Err(); !e) return e;
  }
  if (requireTx_ && !InTransaction()) return Fail(kTxGone);
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = ErrorOf(rc);
    sqlite3_free(err);
    return std::unexpected(e);
  }
  return {};
}

namespace {
std::mutex observeMu;  // guards observer and observeCalls
std::function<void(std::string_view)> observer;
int observeCalls = 0;  // calls of an observer running now, on any thread
std::condition_variable observeDone;
std::atomic<bool> observing{false};
}  // namespace

void ObservePrepare(std::function<void(std::string_view)> fn) {
  std::unique_lock lock(observeMu);
  observer = std::move(fn);
  observing = static_cast<bool>(observer);
  // A call of the observer taken before may still run on another thread; it
  // ends before this returns, so the caller may free what that one used.
  observeDone.wait(lock, [] { return observeCalls == 0; });
}

Result<Stmt> Conn::Prepare(std::string_view sql) {
  if (observing) {
    // Called outside the lock: an observer may itself wait for a thread that
    // is about to prepare a statement.
    std::function<void(std::string_view)> fn;
    {
      std::lock_guard lock(observeMu);
      fn = observer;
      if (fn) ++observeCalls;
    }
    if (fn) {
      struct ended {
        ~ended() {
          std::lock_guard lock(observeMu);
          if (--observeCalls == 0) observeDone.notify_all();
        }
      } done;
      fn(sql);
    }
  }
  for (auto& [text, c] : cache_) {
    if (!c.inUse && text == sql) {
      c.inUse = true;
      return Stmt(this, c.s, true);
    }
  }
  sqlite3_stmt* s = nullptr;
  const bool cache = cache_.size() < 256;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), cache ? SQLITE_PREPARE_PERSISTENT : 0, &s,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(ErrorOf(rc));
  if (s == nullptr) return Fail("empty statement");
  bool taken = false;
  for (auto& [text, c] : cache_) taken = taken || text == sql;
  if (!cache || taken) return Stmt(this, s, false);  // nested use of a busy statement
  cache_.push_back({std::string(sql), Cached{s, true}});
  return Stmt(this, s, true);
}

Result<Row> Conn::firstRow(Stmt& st) {
  auto more = st.Step();
  if (!more) return std::unexpected(more.error());
  if (!*more) return Fail(kNoRows);
  Row row;
  int n = st.Columns();
  row.cols.resize(n);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(st.s_, i)) {
      case SQLITE_INTEGER:
        row.cols[i].v = st.Int(i);
        break;
      case SQLITE_FLOAT:
        row.cols[i].v = st.Double(i);
        break;
      case SQLITE_TEXT:
        row.cols[i].v = st.Text(i);
        break;
      case SQLITE_BLOB:
        row.cols[i].v = std::string(st.BlobView(i));
        row.cols[i].blob = true;
        break;
      default:
        break;
    }
  }
  return row;
}

int64_t Conn::Changes() const { return sqlite3_changes64(db_); }
int64_t Conn::LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
bool Conn::InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Pool

struct Pool::State {
  std::string uri;
  int max = 8;
  Init init;
  mutable std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> idle;
  int open = 0;  // connections in existence, leased or idle
  bool closed = false;
  std::multiset<std::thread::id> holders;  // the thread of every lease out
  int waiting = 0;                         // threads waiting in Acquire
#ifndef NDEBUG
  // Where each lease out was taken, by its serial, for the report of a
  // nested one.
  std::map<uint64_t, std::pair<std::thread::id, std::vector<void*>>> takenAt;
  uint64_t serials = 0;
#endif
};

namespace {
thread_local bool nestedAllowed = false;
#ifndef NDEBUG
std::vector<void*> callStack() {
  std::vector<void*> frames(24);
  frames.resize(static_cast<size_t>(::backtrace(frames.data(), static_cast<int>(frames.size()))));
  return frames;
}
#endif
}  // namespace

Result<std::shared_ptr<Pool>> Pool::Open(std::string uri, int max, Init init) {
  std::shared_ptr<Pool> p(new Pool());
  p->st_ = std::make_unique<State>();
  p->st_->uri = std::move(uri);
  p->st_->max = max < 1 ? 1 : max;
  p->st_->init = std::move(init);
  // Open one connection now so that a bad address fails here.
  auto c = Conn::Open(p->st_->uri);
  if (!c) return std::unexpected(c.error());
  if (p->st_->init) {
    if (auto s = p->st_->init(**c); !s) return std::unexpected(s.error());
  }
  p->st_->idle.push_back(std::move(*c));
  p->st_->open = 1;
  return p;
}

Pool::~Pool() = default;

std::optional<Result<Pool::Lease>> Pool::take(std::unique_lock<std::mutex>& lock, const base::Context& ctx) {
  if (st_->closed) {
    lock.unlock();
    return Result<Lease>(Fail(base::kClosed));
  }
  if (auto e = ctx.Err(); !e) {
    lock.unlock();
    return Result<Lease>(std::unexpected(e.error()));
  }
  if (!st_->idle.empty()) {
    auto c = std::move(st_->idle.back());
    st_->idle.pop_back();
    lock.unlock();
    c->BindContext(&ctx);
    return Result<Lease>(Lease(shared_from_this(), std::move(c)));
  }
  if (st_->open >= st_->max) return std::nullopt;
  ++st_->open;
  lock.unlock();
  auto c = Conn::Open(st_->uri);
  Status s = c ? (st_->init ? st_->init(**c) : Status{}) : Status(std::unexpected(c.error()));
  if (!s) {
    std::lock_guard relock(st_->mu);
    --st_->open;
    st_->cv.notify_one();
    return Result<Lease>(std::unexpected(s.error()));
  }
  (*c)->BindContext(&ctx);
  return Result<Lease>(Lease(shared_from_this(), std::move(*c)));
}

Result<Pool::Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(st_->mu);
  const bool nested = !nestedAllowed && st_->holders.contains(std::this_thread::get_id());
#ifndef NDEBUG
  if (nested) {
    std::fprintf(stderr, "sqlite pool: a thread that holds a connection asks for a second one here:\n");
    auto here = callStack();
    ::backtrace_symbols_fd(here.data(), static_cast<int>(here.size()), 2);
    for (const auto& [serial, taken] : st_->takenAt) {
      if (taken.first != std::this_thread::get_id()) continue;
      std::fprintf(stderr, "sqlite pool: it took the one it holds here:\n");
      ::backtrace_symbols_fd(taken.second.data(), static_cast<int>(taken.second.size()), 2);
    }
    std::abort();
  }
#endif
  for (;;) {
    if (auto got = take(lock, ctx)) return std::move(*got);
    if (nested) return Fail(kNested);
    ++st_->waiting;
    st_->cv.wait_for(lock, std::chrono::milliseconds(50));
    --st_->waiting;
  }
}

std::optional<Pool::Lease> Pool::TryAcquire(const base::Context& ctx) {
  std::unique_lock lock(st_->mu);
  auto got = take(lock, ctx);
  if (!got || !*got) return std::nullopt;
  return std::move(**got);
}

NestedLeasesForTests::NestedLeasesForTests() : before_(std::exchange(nestedAllowed, true)) {}
NestedLeasesForTests::~NestedLeasesForTests() { nestedAllowed = before_; }

int Pool::Waiting() const {
  std::lock_guard lock(st_->mu);
  return st_->waiting;
}

bool Pool::HeldHere() const {
  std::lock_guard lock(st_->mu);
  return st_->holders.contains(std::this_thread::get_id());
}

void Pool::release(std::unique_ptr<Conn> c, std::thread::id holder, uint64_t serial) {
  c->BindContext(nullptr);
  std::unique_lock lock(st_->mu);
  if (auto it = st_->holders.find(holder); it != st_->holders.end()) st_->holders.erase(it);
#ifndef NDEBUG
  st_->takenAt.erase(serial);
#else
  (void)serial;
#endif
  if (st_->closed || c->InTransaction()) {
    // A connection left inside a transaction is never handed out again.
    --st_->open;
    lock.unlock();
    c.reset();
    st_->cv.notify_all();
    return;
  }
  st_->idle.push_back(std::move(c));
  st_->cv.notify_one();
}

void Pool::Close(std::chrono::milliseconds wait) {
  std::vector<std::unique_ptr<Conn>> toClose;
  {
    std::unique_lock lock(st_->mu);
    st_->closed = true;
    st_->cv.wait_for(lock, wait, [&] { return st_->open == static_cast<int>(st_->idle.size()); });
    st_->open -= static_cast<int>(st_->idle.size());
    toClose = std::move(st_->idle);
    st_->idle.clear();
  }
  st_->cv.notify_all();
}

bool Pool::Closed() const {
  std::lock_guard lock(st_->mu);
  return st_->closed;
}

Pool::Lease::Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c)
    : pool_(std::move(p)), conn_(std::move(c)), holder_(std::this_thread::get_id()) {
  std::lock_guard lock(pool_->st_->mu);
  pool_->st_->holders.insert(holder_);
#ifndef NDEBUG
  serial_ = ++pool_->st_->serials;
  pool_->st_->takenAt.emplace(serial_, std::pair(holder_, callStack()));
#endif
}
Pool::Lease::Lease(Lease&& o) noexcept
    : pool_(std::move(o.pool_)), conn_(std::move(o.conn_)), holder_(o.holder_), serial_(o.serial_) {}
Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->release(std::move(conn_), holder_, serial_);
}

}  // namespace pel::sqlite
