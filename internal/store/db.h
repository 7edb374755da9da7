#pragma once
// The open archive: its read pool, the writer's own connection, the serialised
// write transaction with its
// fixed time, the change generation, meta values and the start-up guards.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"

namespace pel::store {

using base::Result;
using base::Status;

// Well-known errors of the archive.
inline constexpr const base::Sentinel& kNoRows = sqlite::kNoRows;
inline constexpr base::Sentinel kReentrantWrite{"write called inside a write"};
inline constexpr const base::Sentinel& kTxAborted = sqlite::kTxGone;
inline constexpr base::Sentinel kSQLiteTooOld{"this SQLite lacks what the archive needs"};
inline constexpr base::Sentinel kNewerVersion{"archive used by a newer version"};

struct Vault;
class DB;

// One serialised write transaction, handed to the callback of DB::Write only.
class Tx {
 public:
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // Milliseconds since the epoch, fixed when the transaction began. Every time
  // stamp the archive store writes inside this transaction is this value.
  const int64_t Now;

  sqlite::Conn& Conn() { return conn_; }
  DB& Db() { return db_; }

  // Sets a meta key (insert or replace its value).
  [[nodiscard]] Status SetMeta(std::string_view key, std::string_view value);
  // A meta value as seen inside this transaction; empty when absent.
  std::string meta(std::string_view key);

  // A bulk write. It marks its Write as a long one, so that SaveRawFirst
  // does not wait for it. While one lives, the writer declares that any failing store
  // step ends its whole write: it returns the error from Write's callback at
  // once, and the whole transaction rolls back. So the store's steps run
  // without the savepoints that would otherwise keep the transaction usable
  // after their own failure, and the search texts of messages are written a
  // batch at a time (the full-text indexes flush their pending terms at every
  // savepoint, and at every statement that writes message_text; for single
  // messages that costs far more than the rest of the message). The
  // connection also gets a larger page cache for the duration. What is stored
  // is the same as without the scope. Should a failed step's error be dropped
  // all the same, Write refuses to commit and returns that error; so does a
  // failure to write the last batch when the scope ends. Scopes may nest.
  class WholeWrite {
   public:
    explicit WholeWrite(Tx& tx);
    ~WholeWrite();
    WholeWrite(const WholeWrite&) = delete;
    WholeWrite& operator=(const WholeWrite&) = delete;

   private:
    Tx& tx_;
    std::optional<int64_t> cacheSize_;  // the connection's cache_size to put back
    int exceptions_ = 0;                // uncaught exceptions at the start
  };
  // Marks this write as a long one, as a WholeWrite does, so that
  // SaveRawFirst does not wait for it; the store's steps stay as they are,
  // each with its own savepoint. For the writes of a long series, such as a
  // big history blob filed chunk after chunk, behind which live events would
  // otherwise queue at every turn.
  void MarkLong();
  // Inside a WholeWrite: store steps need no savepoint of their own.
  bool InWholeWrite() const { return wholeDepth_ > 0; }
  // A store step failed inside a WholeWrite; the write must not commit.
  void NoteFailedStep(const base::Error& e);

  // Store-internal (message.cc): message_text rows gathered by a WholeWrite
  // and not yet written.
  struct StagedTexts {
    bool on = false;
    int64_t rows = 0;
  };
  StagedTexts& Staged() { return staged_; }

 private:
  friend class DB;
  Tx(DB& db, sqlite::Conn& c, int64_t now) : Now(now), db_(db), conn_(c) {}
  DB& db_;
  sqlite::Conn& conn_;
  int wholeDepth_ = 0;
  std::optional<base::Error> failedStep_;
  StagedTexts staged_;
};

class DB {
 public:
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // The data folder.
  const std::filesystem::path Dir;
  // The media vault under Dir/vault.
  Vault& TheVault();

  // Runs fn as one transaction (BEGIN IMMEDIATE … COMMIT) under the write mutex.
  // fn's error rolls back and is returned unchanged; an exception rolls back and
  // propagates; a context that ends rolls back and returns its error. The change
  // generation rises once per write that reaches its commit, even a failed one.
  // A Write inside a Write returns kReentrantWrite. When SQLite itself has rolled
  // the transaction back (disk full, I/O error) the write fails with kTxAborted.
  // Any thread; writers queue on the mutex in the order they came.
  [[nodiscard]] Status Write(const base::Context& ctx, const std::function<Status(Tx&)>& fn);

  // How SaveRawFirst confirmed an event.
  enum class Saved {
    filed,      // in the raw log, with what derive made of it, in one Write
    journaled,  // kept in the raw journal: filed raw-only later, in its turn
  };
  // Saves a live event raw-first without ever waiting behind a long write.
  // Normally one Write appends it to the raw log (AppendRaw) and calls
  // derive with its raw id; derive's error rolls both back and is returned.
  // When a bulk write (Tx::WholeWrite: an import) holds the archive, or
  // takes it while this one waits, or events kept earlier are not yet filed,
  // the event is kept durably in the raw journal instead and confirmed at
  // once; the journal files such events into the raw log in the order they
  // came, raw-only (unnormalised, received_at the time they were kept), as
  // soon as the archive is free. Either way the event is durable when this
  // returns success. Any thread, not inside a Write.
  [[nodiscard]] Result<Saved> SaveRawFirst(const base::Context& ctx, std::string_view source,
                                           std::string_view eventType, std::string_view payload,
                                           const std::function<Status(Tx&, int64_t rawID)>& derive);
  // fn is called on the journal's thread each time the events it kept have
  // all been filed (live capture normalises them then). An empty fn ends
  // the calls; it returns once a call in progress has ended. Any thread.
  void OnJournalFiled(std::function<void()> fn);
  // Returns once the raw journal holds nothing left to file, or the archive
  // is closed. Waits for a long write in progress. Any thread, not inside a
  // Write.
  void SettleJournal();

  // One bounded step of merging the full-text indexes' segments (a few pages
  // of each), in a write of its own that leaves the change generation as it
  // is: readers find the same answers. True when there was work to do. A
  // thread of the archive runs one step after each commit of the writer, so
  // that writes waiting go in between and no live write merges. Any thread,
  // not inside a Write.
  [[nodiscard]] Result<bool> MergeSearchIndex(const base::Context& ctx);

  // Whether the calling thread is inside a Write of this archive.
  bool InWrite() const;

  // Returns once the archive's own threads have nothing to do: the search
  // indexes merged as far as they go, no copy of the log running or due. For
  // a caller about to fork, whose child would otherwise inherit the note of a
  // lock one of them holds. Any thread, not inside a Write.
  void Settle();

  // The change generation; probes for changes at most once a second.
  int64_t Generation();

  // A meta value read through the pool; empty when absent or unreadable. It
  // takes a connection of its own: never call it while holding one (read
  // with ReadMeta on that one instead) or inside a Write (Tx::meta). The
  // first form waits as long as it takes, for callers outside a request; the
  // second until ctx ends (a request's deadline).
  std::string Meta(std::string_view key);
  std::string Meta(const base::Context& ctx, std::string_view key);

  // A pooled connection for reading, bound to ctx. Reads see the last commit.
  // The writer has a connection of its own, so readers holding every pooled
  // connection never make a write wait. A request reads through one lease:
  // taking a second while holding one can wait on other requests.
  [[nodiscard]] Result<sqlite::Pool::Lease> Read(const base::Context& ctx);
  // The threads waiting for a read connection now.
  int ReadersWaiting() const;
  // How many read connections the pool holds at most.
  static constexpr int kReaders = 8;

  // Brings the query planner's statistics up to date where tables changed
  // much (PRAGMA optimize, each table's analysis bounded). Run when the
  // archive is opened and after large imports. Any thread.
  [[nodiscard]] Status Optimize(const base::Context& ctx);

  // Refuses the version when the archive was used by a newer one; otherwise
  // records it as the newest. Empty and "dev" are accepted without a write.
  [[nodiscard]] Status ClaimVersion(const base::Context& ctx, std::string_view version);

  struct QuickCheckResult {
    bool ok = false;
    std::string text;
  };
  // PRAGMA quick_check, reusing a stored result younger than 20 hours unless
  // fresh is asked for; a new result is stored in meta quick_check.
  [[nodiscard]] Result<QuickCheckResult> QuickCheck(const base::Context& ctx, bool fresh = false);

  // Refuses new work, waits up to `wait` for reads and writes in progress, then
  // closes every connection. Later calls fail with base::kClosed.
  void Close(std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  // Its pools, the write queue, the journal and the threads that work off
  // the writer's path (db_impl.h).
  struct Impl;
  friend Result<std::shared_ptr<DB>> Open(const std::filesystem::path& dataDir);
  friend class Tx;
  DB(std::filesystem::path dir, std::unique_ptr<Impl> impl);
  // Write's body; `seen` says whether the change generation rises. With
  // `declined`, the write gives up its turn (setting *declined, writing
  // nothing) when a bulk write holds the lock before its turn comes.
  Status write(const base::Context& ctx, const std::function<Status(Tx&)>& fn, bool seen, bool* declined = nullptr);

  std::unique_ptr<Impl> impl_;
};

// Opens or creates the archive in dataDir (folders 0700): schema, column
// upgrades, vault, schema_version and the one-time upgrades. Fails with
// kSQLiteTooOld when the linked SQLite lacks the full-text features.
//
// An archive.db that MarkBackupCopy marked has been copied in from a backup:
// a write-ahead log and shared-memory file beside it are the replaced
// archive's, never its own, so they are moved aside (to archive.db-wal.old
// and archive.db-shm.old) before SQLite could replay them into it, and the
// mark is cleared in the file itself before anything else opens it.
[[nodiscard]] Result<std::shared_ptr<DB>> Open(const std::filesystem::path& dataDir);

// Marks a copy of the archive at path, made by VACUUM INTO and not open
// anywhere, as a backup's copy (its header's user_version; the archive itself
// keeps 0). The copy is left in rollback-journal mode, so it never has a log
// of its own until Open has cleared the mark.
[[nodiscard]] Status MarkBackupCopy(const std::filesystem::path& path);

// The SQLite file address of a path: file:///abs/path with every byte outside
// A-Z a-z 0-9 - . _ ~ / : percent-encoded.
std::string SQLiteURI(const std::filesystem::path& path);

// A meta value read on a connection the caller holds; empty when absent or
// unreadable.
std::string ReadMeta(sqlite::Conn& c, std::string_view key);

// The wall clock in milliseconds since the epoch.
int64_t NowMS();

// Removes temporary entries older than 24 hours from the system's temporary folder
// (only ours, by name prefix and owner), dataDir/tmp and dataDir/vault/tmp.
// Returns the number removed. Symbolic links are never followed.
int SweepTemp(const std::filesystem::path& dataDir);

struct DiskSpace {
  uint64_t free = 0;  // available to this user
  uint64_t total = 0;
};
// Free and total bytes of the file system that holds path.
[[nodiscard]] Result<DiskSpace> DiskFree(const std::filesystem::path& path);

// True when version a is older than b (dotted numbers; non-numbers read 0).
bool OlderVersion(std::string_view a, std::string_view b);

}  // namespace pel::store
