#pragma once
// Connections, cached prepared statements and a small connection pool over SQLite.
// SQLite itself stays private to this module; callers see only these types.
//
// Binding: int, int64_t, bool, double, text (std::string, std::string_view,
// const char*), Blob, Null/nullptr and std::optional<T> (nullopt binds NULL).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pel::sqlite {

using base::Result;
using base::Status;

inline constexpr base::Sentinel kNoRows{"sql: no rows in result set"};
inline constexpr base::Sentinel kBusy{"database is locked"};
inline constexpr base::Sentinel kConstraint{"constraint failed"};
inline constexpr base::Sentinel kFull{"database or disk is full"};
inline constexpr base::Sentinel kInterrupted{"interrupted"};
inline constexpr base::Sentinel kCorrupt{"database disk image is malformed"};
// A statement ran on a connection that must be inside a transaction but whose
// transaction SQLite had already rolled back by itself (disk full, I/O error).
inline constexpr base::Sentinel kTxGone{"the database rolled the transaction back"};
// A thread that holds a connection of a pool asked it for another while none
// was free.
inline constexpr base::Sentinel kNested{"a second connection asked for while holding one"};

struct Null {};
inline constexpr Null null{};
struct Blob {
  std::string_view data;
};

// NULL for an empty text, the text otherwise.
inline std::optional<std::string_view> NullIfEmpty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return s;
}
// NULL for zero, the number otherwise.
inline std::optional<int64_t> NullIfZero(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}

class Conn;

// A prepared statement leased from its connection's cache; reset when it dies.
class Stmt {
 public:
  Stmt(Stmt&& o) noexcept;
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt();

  template <typename... A>
  Stmt& Bind(const A&... args) {
    int i = 1;
    (bindOne(i++, args), ...);
    return *this;
  }
  // Binds one parameter by its 1-based index (for lists whose length is known
  // only at run time).
  template <typename A>
  Stmt& BindAt(int i, const A& arg) {
    bindOne(i, arg);
    return *this;
  }
  // Runs one step: true when a row is ready, false when done.
  [[nodiscard]] Result<bool> Step();
  // Steps until done (for statements that return no rows).
  [[nodiscard]] Status Run();

  int Columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  double Double(int col) const;
  std::string Text(int col) const;
  std::string_view TextView(int col) const;  // valid until the next Step
  std::string_view BlobView(int col) const;  // valid until the next Step
  std::optional<std::string> OptText(int col) const;
  std::optional<int64_t> OptInt(int col) const;

 private:
  friend class Conn;
  Stmt(Conn* c, sqlite3_stmt* s, bool cached) : conn_(c), s_(s), cached_(cached) {}
  void bindOne(int i, int64_t v);
  void bindOne(int i, int v) { bindOne(i, static_cast<int64_t>(v)); }
  void bindOne(int i, long long v) { bindOne(i, static_cast<int64_t>(v)); }
  void bindOne(int i, unsigned v) { bindOne(i, static_cast<int64_t>(v)); }
  void bindOne(int i, bool v) { bindOne(i, static_cast<int64_t>(v ? 1 : 0)); }
  void bindOne(int i, double v);
  void bindOne(int i, std::string_view v);
  void bindOne(int i, const std::string& v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, const char* v) { bindOne(i, std::string_view(v)); }
  void bindOne(int i, Blob v);
  void bindOne(int i, Null);
  void bindOne(int i, std::nullptr_t) { bindOne(i, null); }
  template <typename T>
  void bindOne(int i, const std::optional<T>& v) {
    if (v) {
      bindOne(i, *v);
    } else {
      bindOne(i, null);
    }
  }

  Conn* conn_;
  sqlite3_stmt* s_;
  bool cached_;
  bool stepped_ = false;
};

// A materialised result row.
struct Value {
  std::variant<Null, int64_t, double, std::string> v;
  bool blob = false;
};
class Row {
 public:
  std::vector<Value> cols;
  bool IsNull(int i) const { return std::holds_alternative<Null>(cols.at(i).v); }
  int64_t Int(int i) const;
  double Double(int i) const;
  std::string Text(int i) const;  // text or blob bytes; empty for NULL
  std::optional<std::string> OptText(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Text(i);
  }
  std::optional<int64_t> OptInt(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Int(i);
  }
};

class Conn {
 public:
  // Opens a connection to a SQLite file address (file:…), read-write-create.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> Open(const std::string& uri, bool readOnly = false);
  // Opens a database that came from outside (a file of a phone backup) with
  // SQLite's defensive settings: no writes to the schema or shadow tables, no
  // functions or virtual tables run from its schema (trusted_schema=OFF), and
  // every page's cells checked as they are read (cell_size_check=ON). Read-only
  // unless readWrite is set (a private copy whose write-ahead log SQLite must
  // apply); never creates the file.
  [[nodiscard]] static Result<std::unique_ptr<Conn>> OpenUntrusted(const std::string& uri, bool readWrite = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs a script of several statements.
  [[nodiscard]] Status ExecScript(std::string_view sql);

  [[nodiscard]] Result<Stmt> Prepare(std::string_view sql);

  template <typename... A>
  [[nodiscard]] Status Exec(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->Bind(args...);
    return st->Run();
  }

  // The first row, or kNoRows.
  template <typename... A>
  [[nodiscard]] Result<Row> QueryRow(std::string_view sql, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->Bind(args...);
    return firstRow(*st);
  }

  // The first column of the first row as an integer (NULL reads 0), or kNoRows.
  template <typename... A>
  [[nodiscard]] Result<int64_t> QueryInt(std::string_view sql, const A&... args) {
    auto r = QueryRow(sql, args...);
    if (!r) return std::unexpected(r.error());
    return r->Int(0);
  }
  template <typename... A>
  [[nodiscard]] Result<std::string> QueryText(std::string_view sql, const A&... args) {
    auto r = QueryRow(sql, args...);
    if (!r) return std::unexpected(r.error());
    return r->Text(0);
  }

  // Calls fn(const Stmt&) for every row; fn may return void or Status (an error
  // stops the walk and is returned).
  template <typename F, typename... A>
  [[nodiscard]] Status Each(std::string_view sql, F&& fn, const A&... args) {
    auto st = Prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->Bind(args...);
    for (;;) {
      auto more = st->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F, const Stmt&>>) {
        fn(static_cast<const Stmt&>(*st));
      } else {
        auto s = fn(static_cast<const Stmt&>(*st));
        if (!s) return s;
      }
    }
  }

  int64_t Changes() const;
  int64_t LastInsertId() const;
  // True while a transaction is open on this connection.
  bool InTransaction() const;

  // While set, every statement fails with kTxGone unless a transaction is open,
  // so that work after an automatic rollback can never commit piecemeal.
  void RequireTransaction(bool on) { requireTx_ = on; }

  // While set, every step first checks the context and fails with its error, and
  // long statements are interrupted when it ends. Pass null to clear. The
  // context is copied, so a temporary may be passed.
  void BindContext(const base::Context* ctx);

  // Calls fn with the number of pages in the write-ahead log after each
  // commit of this connection, once the write lock is released. While set,
  // this connection no longer checkpoints the log by itself: fn's owner does,
  // or fn returns true and this connection copies the log back at once,
  // passively, before the commit returns. Set it before the connection is
  // shared; pass null to go back to SQLite's own checkpoints.
  void OnCommit(std::function<bool(int pages)> fn);

  // The text of the last error of this connection.
  std::string LastError() const;

  // Maps a SQLite result code to an Error with the connection's message.
  base::Error ErrorOf(int rc) const;

 private:
  friend class Stmt;
  Conn() = default;
  Result<Row> firstRow(Stmt& st);
  static int progress(void* self);
  static int walCommitted(void* self, sqlite3* db, const char* name, int pages);

  sqlite3* db_ = nullptr;
  std::optional<base::Context> ctx_;
  bool requireTx_ = false;
  std::function<bool(int)> onCommit_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> interrupt_;
  struct Cached {
    sqlite3_stmt* s;
    bool inUse;
  };
  std::vector<std::pair<std::string, Cached>> cache_;
};

// A pool of at most `max` connections to one database, each prepared by `init`.
//
// A pool is a resource like a lock: a thread that holds a lease never waits
// for a second one of the same pool, since eight threads that each hold one
// and ask for another would wait for each other for good. Such an Acquire
// aborts the program in a debug build, even when a connection is free (so
// that tests find every path that asks), and otherwise takes a free one or
// fails at once with kNested.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Init = std::function<Status(Conn&)>;
  class Lease {
   public:
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<Pool> p, std::unique_ptr<Conn> c);
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Conn> conn_;
    std::thread::id holder_;  // the thread that took it
    uint64_t serial_ = 0;     // which of the pool's leases it is (debug builds)
  };

  [[nodiscard]] static Result<std::shared_ptr<Pool>> Open(std::string uri, int max, Init init);
  ~Pool();

  // A connection bound to ctx until the lease dies. Waits while all are in use;
  // fails with the context's error, or base::kClosed once the pool is closed.
  [[nodiscard]] Result<Lease> Acquire(const base::Context& ctx);
  // A connection bound to ctx when one is free (or may be opened) now;
  // nullopt instead of waiting, and when the pool is closed.
  [[nodiscard]] std::optional<Lease> TryAcquire(const base::Context& ctx);
  // Whether the calling thread holds a lease of this pool.
  bool HeldHere() const;
  // The threads waiting in Acquire now.
  int Waiting() const;

  // Refuses new leases, waits up to `wait` for leased connections to come back,
  // and closes every idle one (late returns are closed as they arrive).
  void Close(std::chrono::milliseconds wait);
  bool Closed() const;

 private:
  struct State;
  Pool() = default;
  void release(std::unique_ptr<Conn> c, std::thread::id holder, uint64_t serial);
  // A lease of an idle or newly opened connection; nullopt when every one is
  // in use. Called with the lock held (in lock); returns with it released
  // when it answers a lease or an error.
  std::optional<Result<Lease>> take(std::unique_lock<std::mutex>& lock, const base::Context& ctx);
  std::unique_ptr<State> st_;
};

// Tests only: while one lives, its thread may hold several leases of a pool
// and wait for more, as a test that fills the pool from one thread does.
class NestedLeasesForTests {
 public:
  NestedLeasesForTests();
  ~NestedLeasesForTests();
  NestedLeasesForTests(const NestedLeasesForTests&) = delete;
  NestedLeasesForTests& operator=(const NestedLeasesForTests&) = delete;

 private:
  bool before_;
};

// The SQLite library's version number (such as 3046001).
int LibraryVersion();

// Tests only: while set, fn sees the text of every statement prepared on any
// connection of the process (query-plan checks of whole requests). fn may be
// called from several threads at once.
void ObservePrepare(std::function<void(std::string_view)> fn);

}  // namespace pel::sqlite
