#include "internal/store/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stop_token>
#include <thread>

#include "internal/store/db_impl.h"
#include "internal/store/internal.h"
#include "internal/store/message.h"
#include "internal/store/raw.h"
#include "internal/store/vault.h"

namespace pel::store {

namespace fs = std::filesystem;
using base::Fail;

namespace {

// The write in progress on this thread, to catch a Write inside a Write before it
// deadlocks on the mutex.
thread_local const DB* writingDB = nullptr;

// Connections for reading; the writer has one more of its own.
// Pages of each full-text index that one merge step writes at most: about a
// millisecond's work for the three.
constexpr int kMergePages = 16;
// Ends a merge step that found nothing to do, so that it writes nothing.
constexpr base::Sentinel kNothingMerged{"nothing to merge"};

constexpr const char* kPragmas =
    // The wait first: switching to the log takes a lock, which another
    // connection closing the file may hold for a moment.
    "PRAGMA busy_timeout=15000;"
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA foreign_keys=ON;"
    // Statement journals and sorts stay in memory: on disk they would be
    // unlinked files outside the data folder holding archive pages, decrypted
    // backup text among them.
    "PRAGMA temp_store=MEMORY;"
    // Pages of the archive file are read where the file is mapped, not copied
    // in: each read after a write by another connection starts with an empty
    // page cache, and copying every page it needs again was a large part of
    // a page's time. SQLite maps the file read-only.
    "PRAGMA mmap_size=68719476736;"
    // When the log starts again its file is cut back to this size, so that a
    // large import leaves no file of its size behind.
    "PRAGMA journal_size_limit=67108864;";

Status checkFeatures(sqlite::Conn& c) {
  // The schema's full-text tables need FTS5 with the trigram tokenizer's
  // remove_diacritics option (SQLite 3.45 and later).
  auto v = sqlite::LibraryVersion();
  auto fts = c.QueryInt("SELECT sqlite_compileoption_used('ENABLE_FTS5')");
  if (v < 3045000 || !fts || *fts == 0) {
    return Fail(base::Error(kSQLiteTooOld, "this SQLite (" + std::to_string(v / 1000000) + "." +
                                               std::to_string(v / 1000 % 1000) +
                                               ") lacks the full-text search the archive needs")
                    .Wrap("open archive"));
  }
  return {};
}

void rollback(sqlite::Conn& c) {
  c.BindContext(nullptr);
  c.RequireTransaction(false);
  if (c.InTransaction()) (void)c.ExecScript("ROLLBACK");
}

// What the probe for other processes' writes compares: the largest message id
// and media row id as c sees them; 0 when they can't be read.
int64_t probeMark(sqlite::Conn& c) {
  auto r = c.QueryRow(
      "SELECT COALESCE((SELECT MAX(message_id) FROM message),0), "
      "COALESCE((SELECT MAX(rowid) FROM message_media),0)");
  return r ? (r->Int(0) << 24) ^ r->Int(1) : 0;
}

// The user_version of a backup's copy of the archive ("PelB").
constexpr uint32_t kBackupCopyMark = 0x50656C42;

// The user_version in the header of the SQLite file at path, read from the
// file itself (never through a log); 0 when there's no such file.
Result<uint32_t> headerUserVersion(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0u;
    return std::unexpected(base::OSError("open", path, errno));
  }
  unsigned char h[100];
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  int err = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(base::OSError("read", path, err));
  if (n < static_cast<ssize_t>(sizeof h) || std::memcmp(h, "SQLite format 3", 16) != 0) return 0u;
  return uint32_t{h[60]} << 24 | uint32_t{h[61]} << 16 | uint32_t{h[62]} << 8 | uint32_t{h[63]};
}

// Before the archive is opened: a backup's copy put in place of the archive
// has no log of its own, so one beside it is the replaced archive's, and
// replaying it would write that archive's pages into this one.
Status setAsideForeignLog(const fs::path& dataDir) {
  const fs::path file = dataDir / "archive.db";
  auto mark = headerUserVersion(file);
  if (!mark) return Fail("look at the archive's header", mark.error());
  if (*mark != kBackupCopyMark) return {};
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path log = file.string() + suffix, aside = file.string() + suffix + ".old";
    if (::rename(log.c_str(), aside.c_str()) == 0) {
      base::Logger()->warn("the archive was restored from a backup; {} was the replaced archive's, moved to {}",
                           log.string(), aside.string());
    } else if (errno != ENOENT) {
      return Fail("move aside the replaced archive's log", base::OSError("rename", log, errno));
    }
  }
  // The moves are made durable before the mark goes: after a power cut a log
  // must never be back beside an unmarked copy.
  if (auto s = base::SyncPath(dataDir); !s) return Fail("move aside the replaced archive's log", s.error());
  // The mark goes from the file itself before it is opened in WAL mode, so a
  // log made from now on is never taken for a foreign one.
  {
    auto c = sqlite::Conn::Open(SQLiteURI(file));
    if (!c) return Fail("clear the restored archive's mark", c.error());
    if (auto s = (*c)->ExecScript("PRAGMA journal_mode=DELETE; PRAGMA user_version=0;"); !s)
      return Fail("clear the restored archive's mark", s.error());
  }
  auto after = headerUserVersion(file);
  if (!after) return Fail("clear the restored archive's mark", after.error());
  if (*after != 0) return Fail("clear the restored archive's mark: it is still there");
  return {};
}

// SQLite's quick check, its problems joined with "; " into joined ("ok" when
// none). A connection keeps the layout of each full-text index it has read
// (which segments hold what) between its reads, and the check of such an
// index walks that kept layout without asking whether it still holds; after
// another connection merged segments away, a whole index is reported as
// malformed. So the check runs in a read transaction of its own in which every
// full-text table is opened first, which makes each read its layout as of that
// transaction.
Status checkFile(sqlite::Conn& c, std::string& joined) {
  if (auto s = c.ExecScript("BEGIN"); !s) return s;
  auto s = [&]() -> Status {
    std::vector<std::string> indexes;
    auto listed =
        c.Each("SELECT name FROM sqlite_schema WHERE type='table' AND sql LIKE 'CREATE VIRTUAL TABLE%USING fts5%'",
               [&](const sqlite::Stmt& row) { indexes.push_back(row.Text(0)); });
    if (!listed) return listed;
    for (const auto& name : indexes) {
      std::string quoted = "\"";
      for (char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      if (auto opened = c.Each("SELECT 1 FROM " + quoted + "\" LIMIT 1", [](const sqlite::Stmt&) {}); !opened)
        return opened;
    }
    return c.Each("PRAGMA quick_check(20)", [&](const sqlite::Stmt& row) {
      if (!joined.empty()) joined += "; ";
      joined += row.Text(0);
    });
  }();
  if (auto end = c.ExecScript(s ? "COMMIT" : "ROLLBACK"); !end && s) return end;
  return s;
}

}  // namespace

Status MarkBackupCopy(const fs::path& path) {
  auto c = sqlite::Conn::Open(SQLiteURI(path));
  if (!c) return Fail("mark the backup's copy", c.error());
  if (auto s =
          (*c)->ExecScript("PRAGMA journal_mode=DELETE; PRAGMA user_version=" + std::to_string(kBackupCopyMark) + ";");
      !s)
    return Fail("mark the backup's copy", s.error());
  return {};
}

// Copies the write-ahead log back into the archive file on a thread and a
// connection of its own. SQLite would otherwise do it inside the commit that
// took the log past its mark, with the archive file's sync, and that write
// would wait for it. The copy is passive: it never waits for readers or the
// writer, and copies what no reader still needs; the next one copies the rest.
class WALCheckpointer {
 public:
  // SQLite's own mark.
  static constexpr int kPages = 1000;

  explicit WALCheckpointer(std::shared_ptr<sqlite::Pool> conn) : conn_(std::move(conn)) {
    t_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~WALCheckpointer() { Stop(); }
  WALCheckpointer(const WALCheckpointer&) = delete;
  WALCheckpointer& operator=(const WALCheckpointer&) = delete;

  // Past this many pages the writer copies the log back itself.
  static constexpr int kHold = 10 * kPages;

  // After each commit of the writer, with the pages the log holds; true when
  // the writer is to copy the log back at once. The log starts again from its
  // beginning only at a write that finds it all copied back and no reader
  // still reading from it; while readers keep it in use it grows, and a copy
  // after every commit would sync the archive file as often as the writer
  // syncs the log, each sync holding up the writer's next. So a copy is asked
  // for each time the log has grown by the mark since the last one was asked
  // for, and again at each commit while the last copy left pages behind
  // (written while it ran), until one copies all. This thread's copy runs
  // beside the writer, and under steady writes never catches up before the
  // next one begins: past kHold pages the writer makes the copy itself, so
  // that its next write can start the log again.
  bool Committed(int pages) {
    {
      std::lock_guard lock(mu_);
      if (pages < asked_) asked_ = 0;  // the log started again
      const bool grown = pages >= asked_ + kPages;
      if (!grown && !behind_) return false;
      if (grown) asked_ = pages;
      if (grown && pages >= kHold) return true;
      due_ = true;
    }
    cv_.notify_one();
    return false;
  }

  // Returns once no copy runs or is due.
  void Settle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return !due_ && !busy_; });
  }

  // Ends the thread after the copy in progress, and closes its connection.
  void Stop() {
    if (t_.joinable()) {
      t_.request_stop();
      t_.join();
    }
    conn_->Close(std::chrono::seconds(1));
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    while (cv_.wait(lock, stop, [&] { return due_; })) {
      due_ = false;
      busy_ = true;
      lock.unlock();
      bool behind = false;
      auto c = conn_->Acquire(base::Context());
      if (c) {
        // The pages the log holds, and those copied back.
        if (auto r = (*c)->QueryRow("PRAGMA wal_checkpoint(PASSIVE)"); !r) {
          base::Logger()->warn("checkpoint archive log: {}", r.error().Message());
        } else {
          behind = r->Int(1) > r->Int(2);
        }
      }
      lock.lock();
      behind_ = behind;
      busy_ = false;
      idle_.notify_all();
    }
    busy_ = false;
    due_ = false;
    idle_.notify_all();
  }

  std::shared_ptr<sqlite::Pool> conn_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  bool due_ = false;     // guarded by mu_
  bool busy_ = false;    // a copy runs; guarded by mu_
  int asked_ = 0;        // the log's pages when a copy was last asked for; guarded by mu_
  bool behind_ = false;  // the last copy left pages of the log behind; guarded by mu_
  std::jthread t_;
};

// Merges the full-text indexes' segments on a thread of its own, through the
// archive's writes. A write that adds to an index adds a segment, and a write
// that found too many would merge them itself; so after each commit of the
// writer this thread runs one small step of merging, in a write of its own,
// and a live write waits at most for one such step. The work keeps pace with
// the writes, as the indexes' own merging would; what a large write leaves is
// merged once the writer is still. A step that finds nothing to merge drops
// the steps owed.
class IndexMerger {
 public:
  // Steps owed at most: a burst of commits doesn't queue more.
  static constexpr int kOwedMax = 64;
  // When the writer has been still this long with merging left (after a
  // large import, say), the steps go on one after another until none is
  // left or a commit comes.
  static constexpr auto kIdle = std::chrono::seconds(2);

  IndexMerger() {
    t_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~IndexMerger() { Stop(); }
  IndexMerger(const IndexMerger&) = delete;
  IndexMerger& operator=(const IndexMerger&) = delete;

  // The archive the steps write to; set once it is made, before any commit
  // can reach Committed.
  void Attach(DB* db) {
    std::lock_guard lock(mu_);
    db_ = db;
  }

  // After each commit of the writer. The merger's own commits don't count.
  void Committed() {
    if (std::this_thread::get_id() == t_.get_id()) return;
    {
      std::lock_guard lock(mu_);
      if (owed_ >= kOwedMax) return;
      ++owed_;
    }
    cv_.notify_one();
  }

  // Merges what is left and returns once no step runs, is owed or has work.
  void Settle() {
    std::unique_lock lock(mu_);
    if (db_ == nullptr || !t_.joinable()) return;
    draining_ = true;
    cv_.notify_one();
    idle_.wait(lock, [&] { return (owed_ == 0 && !behind_ && !busy_) || stopped_; });
    draining_ = false;
  }

  // Ends the thread after the step in progress.
  void Stop() {
    if (t_.joinable()) {
      t_.request_stop();
      t_.join();
    }
  }

 private:
  void run(const std::stop_token& stop) {
    std::unique_lock lock(mu_);
    bool idle = false;  // stepping on while the writer is still
    auto due = [&] { return db_ != nullptr && (owed_ > 0 || (behind_ && draining_)); };
    while (!stop.stop_requested()) {
      if (owed_ > 0) {
        // A commit came: one step for it, and none more until the next.
        idle = false;
      } else if (!idle && !(behind_ && draining_)) {
        const bool woke = behind_ ? cv_.wait_for(lock, stop, kIdle, due) : cv_.wait(lock, stop, due);
        if (stop.stop_requested()) break;
        if (!woke) idle = behind_ && db_ != nullptr;
        if (!woke && !idle) continue;
      }
      if (owed_ > 0) --owed_;
      busy_ = true;
      DB* db = db_;
      lock.unlock();
      auto worked = db->MergeSearchIndex(base::Context());
      if (!worked && !worked.error().Is(base::kClosed))
        base::Logger()->warn("merge search index: {}", worked.error().Message());
      lock.lock();
      behind_ = worked && *worked;
      if (!behind_) {
        owed_ = 0;
        idle = false;
      }
      busy_ = false;
      idle_.notify_all();
    }
    owed_ = 0;
    behind_ = false;
    busy_ = false;
    stopped_ = true;
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  DB* db_ = nullptr;       // guarded by mu_
  int owed_ = 0;           // guarded by mu_
  bool busy_ = false;      // a step runs; guarded by mu_
  bool behind_ = false;    // the last step found work; guarded by mu_
  bool draining_ = false;  // Settle waits for every step; guarded by mu_
  bool stopped_ = false;   // the thread ended; guarded by mu_
  std::jthread t_;
};

int64_t NowMS() { return base::NowMS(); }

std::string SQLiteURI(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string p = ec ? path.string() : abs.string();
#ifdef _WIN32
  for (char& ch : p) {
    if (ch == '\\') ch = '/';
  }
#endif
  // Elsewhere a backslash is an ordinary file-name byte and is percent-encoded.
  if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
  std::string out = "file://";
  static constexpr char digits[] = "0123456789ABCDEF";
  for (unsigned char ch : p) {
    bool keep = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                ch == '.' || ch == '_' || ch == '~' || ch == '/' || ch == ':';
    if (keep) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
  }
  return out;
}

Result<std::shared_ptr<DB>> Open(const fs::path& dataDir) {
  if (auto s = base::MakeDirs(dataDir); !s) return std::unexpected(s.error());
  if (auto s = setAsideForeignLog(dataDir); !s) return Fail("open archive in " + dataDir.string(), s.error());
  auto pragmas = [](sqlite::Conn& c) { return c.ExecScript(kPragmas); };
  auto pool = sqlite::Pool::Open(SQLiteURI(dataDir / "archive.db"), DB::kReaders, pragmas);
  if (!pool) return std::unexpected(pool.error());
  auto closeOnFail = [&](base::Error e) {
    (*pool)->Close(std::chrono::seconds(1));
    return std::unexpected(std::move(e));
  };
  auto schema = [&]() -> Status {
    auto c = (*pool)->Acquire(base::Context());
    if (!c) return std::unexpected(c.error());
    if (auto s = checkFeatures(**c); !s) return s;
    if (auto s = (*c)->ExecScript(SchemaSQL()); !s) return Fail("create schema", s.error());
    if (auto s = UpgradeColumns(**c); !s) return Fail("update schema", s.error());
    if (auto s = (*c)->ExecScript(LateTriggersSQL()); !s) return Fail("update schema", s.error());
    return {};
  }();  // the connection is back in the pool before any close below
  if (!schema) return closeOnFail(schema.error());
  auto ckptConn = sqlite::Pool::Open(SQLiteURI(dataDir / "archive.db"), 1, pragmas);
  if (!ckptConn) return closeOnFail(ckptConn.error());
  auto ckpt = std::make_shared<WALCheckpointer>(*ckptConn);
  auto merger = std::make_shared<IndexMerger>();
  auto writer =
      sqlite::Pool::Open(SQLiteURI(dataDir / "archive.db"), 1, [pragmas, ckpt, merger](sqlite::Conn& c) -> Status {
        if (auto s = pragmas(c); !s) return s;
        c.OnCommit([ckpt, merger](int pages) {
          merger->Committed();
          return ckpt->Committed(pages);
        });
        return {};
      });
  if (!writer) {
    merger->Stop();
    ckpt->Stop();
    return closeOnFail(writer.error());
  }
  auto vault = OpenVault(dataDir / "vault");
  if (!vault) {
    merger->Stop();
    ckpt->Stop();
    (*writer)->Close(std::chrono::seconds(1));
    return closeOnFail(vault.error());
  }
  auto impl = std::make_unique<DB::Impl>();
  impl->pool_ = *pool;
  impl->writer_ = *writer;
  impl->ckpt_ = ckpt;
  impl->merger_ = merger;
  impl->vault_ = std::move(*vault);
  std::shared_ptr<DB> db(new DB(dataDir, std::move(impl)));
  merger->Attach(db.get());
  auto s = db->Write(base::Context(), [](Tx& tx) {
    return tx.Conn().Exec("INSERT INTO meta(key,value) VALUES('schema_version','1') ON CONFLICT(key) DO NOTHING");
  });
  if (!s) return closeOnFail(s.error());
  {
    // Events kept while a long write held the archive when the program
    // last stopped are filed now, before anything else could come first.
    int64_t filed = 0;
    if (auto v = db->Meta(kJournalFiledKey); !v.empty()) filed = std::strtoll(v.c_str(), nullptr, 10);
    auto journal = RawJournal::Open(dataDir / "raw-journal.db", filed);
    if (!journal) return closeOnFail(journal.error());
    db->impl_->journal_ = std::move(*journal);
    db->impl_->journal_->Start(db.get());
  }
  if (auto u = RunDataUpgrades(*db); !u) return closeOnFail(u.error());
  // Files an import killed before its write had stored go now.
  ReleaseAbandonedClaims(*db);
  // Statistics are a help, not a need: a failure leaves the planner guessing.
  if (auto o = db->Optimize(base::Context()); !o) base::Logger()->warn("optimize archive: {}", o.error().Message());
  return db;
}

DB::DB(fs::path dir, std::unique_ptr<Impl> impl) : Dir(std::move(dir)), impl_(std::move(impl)) {}

Vault& DB::TheVault() { return *impl_->vault_; }

DB::~DB() { Close(std::chrono::seconds(10)); }

void DB::Close(std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  if (impl_->merger_) impl_->merger_->Stop();
  if (impl_->ckpt_) impl_->ckpt_->Stop();
  if (impl_->pool_) impl_->pool_->Close(wait);
  // The write in progress, if any, gets what is left of the same wait.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (impl_->writer_) impl_->writer_->Close(std::max(left, std::chrono::milliseconds(0)));
  // After the writer: a filing waiting for its turn then ends as closed.
  // What the journal still keeps is filed at the next open.
  if (impl_->journal_) impl_->journal_->Stop();
}

namespace {
// A write that waited for a reader could wait for good: the readers may all be
// held by threads that wait for this write. A debug build stops there, so that
// tests find every path that does it.
void neverInWrite(const DB& db) {
#ifndef NDEBUG
  if (db.InWrite()) {
    std::fprintf(stderr, "archive: a write asks the read pool for a connection\n");
    std::abort();
  }
#else
  (void)db;
#endif
}
}  // namespace

int DB::ReadersWaiting() const { return impl_->pool_->Waiting(); }

Result<sqlite::Pool::Lease> DB::Read(const base::Context& ctx) {
  neverInWrite(*this);
  return impl_->pool_->Acquire(ctx);
}

void fifoMutex::lock() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket; });
}

bool fifoMutex::lockUnlessBulk() {
  std::unique_lock lock(mu_);
  const uint64_t ticket = next_++;
  cv_.wait(lock, [&] { return serving_ == ticket || bulk_; });
  if (serving_ == ticket) return true;
  givenUp_.push_back(ticket);
  return false;
}

void fifoMutex::markBulk() {
  {
    std::lock_guard lock(mu_);
    bulk_ = true;
  }
  cv_.notify_all();
}

void fifoMutex::unlock() {
  {
    std::lock_guard lock(mu_);
    bulk_ = false;
    serving_++;
    // Turns given up are passed over.
    for (auto it = std::find(givenUp_.begin(), givenUp_.end(), serving_); it != givenUp_.end();
         it = std::find(givenUp_.begin(), givenUp_.end(), serving_)) {
      givenUp_.erase(it);
      serving_++;
    }
  }
  cv_.notify_all();
}

bool DB::InWrite() const { return writingDB == this; }

void DB::Settle() {
  if (impl_->merger_) impl_->merger_->Settle();
  if (impl_->ckpt_) impl_->ckpt_->Settle();
}

Status DB::Write(const base::Context& ctx, const std::function<Status(Tx&)>& fn) { return write(ctx, fn, true); }

Result<DB::Saved> DB::SaveRawFirst(const base::Context& ctx, std::string_view source, std::string_view eventType,
                                   std::string_view payload, const std::function<Status(Tx&, int64_t rawID)>& derive) {
  if (writingDB == this) return Fail(kReentrantWrite);
  // Events kept earlier go first: a new one joins them rather than pass them.
  if (impl_->journal_->Pending() == 0) {
    bool declined = false;
    auto s = write(
        ctx,
        [&](Tx& tx) -> Status {
          auto raw = AppendRaw(tx, source, eventType, payload);
          if (!raw) return std::unexpected(raw.error());
          return derive(tx, *raw);
        },
        true, &declined);
    if (!declined) {
      if (!s) return std::unexpected(s.error());
      return Saved::filed;
    }
  }
  if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  if (impl_->pool_->Closed()) return Fail(base::kClosed);
  if (auto s = impl_->journal_->Add(source, eventType, payload, NowMS()); !s) return std::unexpected(s.error());
  return Saved::journaled;
}

void DB::OnJournalFiled(std::function<void()> fn) {
  if (impl_->journal_) impl_->journal_->OnFiled(std::move(fn));
}

void DB::SettleJournal() {
  if (impl_->journal_) impl_->journal_->Settle();
}

Result<bool> DB::MergeSearchIndex(const base::Context& ctx) {
  bool worked = false;
  auto s = write(
      ctx,
      [&](Tx& tx) -> Status {
        auto& c = tx.Conn();
        // A merge step that did some work changes at least two rows.
        for (const char* t : {"message_fts_tri", "message_fts_word", "message_fts_media"}) {
          auto before = c.QueryInt("SELECT total_changes()");
          if (!before) return std::unexpected(before.error());
          if (auto m = c.ExecScript(std::string("INSERT INTO ") + t + "(" + t + ", rank) VALUES('merge', " +
                                    std::to_string(kMergePages) + ")");
              !m)
            return m;
          auto after = c.QueryInt("SELECT total_changes()");
          if (!after) return std::unexpected(after.error());
          worked = worked || *after - *before >= 2;
        }
        // A step that found nothing to merge rewrote the indexes' records
        // as they were: rolled back, it costs the log nothing.
        if (!worked) return Fail(kNothingMerged);
        return {};
      },
      false);
  if (!s && s.error().Is(kNothingMerged)) return false;
  if (!s) return std::unexpected(s.error());
  return worked;
}

Status DB::write(const base::Context& ctx, const std::function<Status(Tx&)>& fn, bool seen, bool* declined) {
  if (writingDB == this) return Fail(kReentrantWrite);
  if (declined != nullptr) {
    if (!impl_->wmu_.lockUnlessBulk()) {
      *declined = true;
      return {};
    }
  } else {
    impl_->wmu_.lock();
  }
  std::lock_guard lock(impl_->wmu_, std::adopt_lock);
  if (impl_->pool_->Closed()) return Fail(base::kClosed);
  auto lease = impl_->writer_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  sqlite::Conn& c = **lease;
  if (auto b = c.ExecScript("BEGIN IMMEDIATE"); !b) {
    c.BindContext(nullptr);
    return b;
  }
  c.RequireTransaction(true);
  Tx tx(*this, c, NowMS());
  struct Marker {
    const DB* prev;
    explicit Marker(const DB* db) : prev(writingDB) { writingDB = db; }
    ~Marker() { writingDB = prev; }
  } marker(this);

  Status r;
  try {
    r = fn(tx);
  } catch (...) {
    rollback(c);
    throw;
  }
  if (r && tx.failedStep_) r = Fail(*tx.failedStep_);
  if (!r) {
    rollback(c);
    return r;
  }
  Status commit;
  int64_t mark = 0;
  if (!c.InTransaction()) {
    commit = Fail(kTxAborted);
  } else if (auto e = ctx.Err(); !e) {
    commit = e;
  } else {
    // The probe's mark as this write leaves the archive, read while no other
    // process can write: the probe then counts only their writes, not this
    // one again (the rise below stands for it).
    if (seen) mark = probeMark(c);
    c.RequireTransaction(false);
    commit = c.ExecScript("COMMIT");
  }
  rollback(c);  // no-op after a successful commit
  if (commit && mark != 0) impl_->outside_.store(mark);
  if (seen) impl_->gen_.fetch_add(1);
  return commit;
}

int64_t DB::Generation() {
  int64_t now = NowMS();
  int64_t at = impl_->outsideAt_.load();
  if (now - at >= 1000 && impl_->outsideAt_.compare_exchange_strong(at, now)) {
    // Only a free connection: the probe never waits, so it may run anywhere,
    // even while the caller holds a connection or writes. A busy pool puts it
    // off to a later call.
    base::Context bg;
    auto c = impl_->pool_->TryAcquire(bg);
    if (!c) {
      impl_->outsideAt_.store(at);
      return impl_->gen_.load();
    }
    int64_t probe = probeMark(**c);
    int64_t old = impl_->outside_.exchange(probe);
    if (old != probe && old != 0) impl_->gen_.fetch_add(1);
  }
  return impl_->gen_.load();
}

Status Tx::SetMeta(std::string_view key, std::string_view value) {
  return conn_.Exec("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value", key,
                    value);
}

// A bulk write touches many more pages than the default cache of 2 MiB holds;
// 64 MiB keeps the message indexes and the search segments being merged in
// memory. Only for the scope, so idle pooled connections stay small.
constexpr int64_t kWholeWriteCacheKiB = 64 << 10;

Tx::WholeWrite::WholeWrite(Tx& tx) : tx_(tx), exceptions_(std::uncaught_exceptions()) {
  if (tx_.wholeDepth_++ > 0) return;
  tx_.db_.impl_->wmu_.markBulk();
  tx_.staged_.on = beginStagingTexts(tx_);
  // A size in pages (not negative) is left alone: its bytes depend on the page size.
  auto size = tx_.conn_.QueryInt("PRAGMA cache_size");
  if (!size || *size >= 0 || -*size >= kWholeWriteCacheKiB) return;
  if (tx_.conn_.ExecScript("PRAGMA cache_size=-" + std::to_string(kWholeWriteCacheKiB))) cacheSize_ = *size;
}

Tx::WholeWrite::~WholeWrite() {
  if (--tx_.wholeDepth_ > 0) return;
  // Unwinding: the write rolls back, nothing needs writing.
  if (std::uncaught_exceptions() == exceptions_) {
    if (auto s = flushTexts(tx_); !s) tx_.NoteFailedStep(s.error());
  }
  tx_.staged_ = {};
  if (cacheSize_) (void)tx_.conn_.ExecScript("PRAGMA cache_size=" + std::to_string(*cacheSize_));
}

void Tx::MarkLong() { db_.impl_->wmu_.markBulk(); }

void Tx::NoteFailedStep(const base::Error& e) {
  if (!failedStep_) failedStep_ = e;
}

std::string Tx::meta(std::string_view key) { return ReadMeta(conn_, key); }

std::string DB::Meta(std::string_view key) { return Meta(base::Context::Background(), key); }

std::string DB::Meta(const base::Context& ctx, std::string_view key) {
  auto c = Read(ctx);
  if (!c) return {};
  return ReadMeta(**c, key);
}

std::string ReadMeta(sqlite::Conn& c, std::string_view key) {
  auto v = c.QueryText("SELECT value FROM meta WHERE key=?", key);
  return v ? *v : std::string();
}

bool OlderVersion(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    std::vector<int64_t> parts;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      int64_t n = 0;
      bool number = !part.empty();
      for (char ch : part) {
        if (ch < '0' || ch > '9' || n > (INT64_MAX - 9) / 10) {
          number = false;
          break;
        }
        n = n * 10 + (ch - '0');
      }
      parts.push_back(number ? n : 0);
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  auto pa = split(a), pb = split(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

Status DB::Optimize(const base::Context& ctx) {
  // 0x10002: look at every table, not only those this connection used; the
  // analysis limit keeps a large table to a bounded number of rows.
  return Write(ctx, [](Tx& tx) { return tx.Conn().ExecScript("PRAGMA analysis_limit=1000; PRAGMA optimize=0x10002"); });
}

Status DB::ClaimVersion(const base::Context& ctx, std::string_view version) {
  if (version.empty() || version == "dev") return {};
  std::string stored = Meta("newest_app_version");
  if (!stored.empty() && OlderVersion(version, stored)) {
    return Fail(
        base::Error(kNewerVersion, "this archive has been used by Pellistan " + stored +
                                       ", which is newer than this copy (" + std::string(version) +
                                       "). Start the newer Pellistan instead (from the app menu or a terminal); "
                                       "nothing is lost"));
  }
  if (version == stored) return {};
  return Write(ctx, [&](Tx& tx) { return tx.SetMeta("newest_app_version", version); });
}

Result<DB::QuickCheckResult> DB::QuickCheck(const base::Context& ctx, bool fresh) {
  std::string at = Meta("quick_check_at");
  if (!fresh && !at.empty() && at.find_first_not_of("0123456789") == std::string::npos && at.size() < 19) {
    int64_t when = std::stoll(at);
    if (NowMS() - when < int64_t{72000} * 1000) {
      std::string text = Meta("quick_check");
      return QuickCheckResult{text == "ok", text};
    }
  }
  std::string joined;
  {
    auto c = impl_->pool_->Acquire(ctx);
    if (!c) return std::unexpected(c.error());
    // The check reads every page once: through the mapping it would leave the
    // whole file mapped on this connection, and dropping that mapping after
    // the next write stalls every thread of the program for a moment. It
    // reads by copy instead, and the connection maps again afterwards.
    auto mapped = (*c)->QueryInt("PRAGMA mmap_size");
    if (!mapped) return std::unexpected(mapped.error());
    if (auto s = (*c)->Exec("PRAGMA mmap_size=0"); !s) return std::unexpected(s.error());
    auto s = checkFile(**c, joined);
    if (auto back = (*c)->Exec("PRAGMA mmap_size=" + std::to_string(*mapped)); !back && s) s = back;
    if (!s) return std::unexpected(s.error());
  }
  QuickCheckResult out{joined == "ok", joined};
  auto w = Write(ctx, [&](Tx& tx) -> Status {
    if (auto s = tx.SetMeta("quick_check", joined); !s) return s;
    return tx.SetMeta("quick_check_at", std::to_string(NowMS()));
  });
  if (!w) return std::unexpected(w.error());
  return out;
}

int SweepTemp(const fs::path& dataDir) {
  const auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  std::error_code ec;
  fs::path sysTmp = fs::temp_directory_path(ec);
  struct Place {
    fs::path dir;
    bool ownOnly;  // the shared folder: only our names, only our files
  };
  std::vector<Place> places;
  if (!ec) places.push_back({sysTmp, true});
  places.push_back({dataDir / "tmp", false});
  places.push_back({dataDir / "vault" / "tmp", false});
  int removed = 0;
  for (const auto& place : places) {
    // Stepped with error codes: a folder that fails midway is left, never thrown.
    for (fs::directory_iterator it(place.dir, ec), end; !ec && it != end; it.increment(ec)) {
      const auto& entry = *it;
      std::string name = entry.path().filename().string();
      if (place.ownOnly && !base::HasPrefix(name, "iosbackup-") && !base::HasPrefix(name, "pellistan-")) continue;
      // An import's claim on vault files goes with its release, never by age.
      if (name.ends_with(".claim")) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0) continue;
      if (place.ownOnly && st.st_uid != ::geteuid()) continue;
      auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtime));
      if (changed > cutoff) continue;
      std::error_code rec;
      fs::remove_all(entry.path(), rec);  // removes links themselves, never their targets
      if (!rec) ++removed;
    }
  }
  return removed;
}

Result<DiskSpace> DiskFree(const fs::path& path) {
  // The system call would read the path only up to a NUL and answer for another
  // folder.
  if (path.native().find('\0') != std::string::npos) {
    return Fail(base::Error(base::kInvalid, "disk space of " + base::Quote(path.native()) + ": the path holds a NUL"));
  }
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return std::unexpected(base::OSError("statvfs", path, errno));
  return DiskSpace{static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

}  // namespace pel::store
