#pragma once
// What the files of the store share and no other module uses: the raw
// journal behind DB::SaveRawFirst, and the schema with the upgrades that
// DB::Open runs. Other modules reach these through db.h only.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"

namespace pel::store {

class DB;

// The raw journal: live events that arrived while a long write held the
// archive, kept durably in a file of their own until they can be filed into
// the raw log, in the order they came. DB::SaveRawFirst is its face.

// The meta key of the last journal entry filed into the raw log, written in
// the filing's own transaction: an entry at or below it is never filed again.
inline constexpr std::string_view kJournalFiledKey = "raw_journal_filed";

class RawJournal {
 public:
  // One event as it arrived.
  struct Entry {
    int64_t seq = 0;
    int64_t received_at = 0;
    std::string source, event_type, payload;
  };

  // Opens (or makes) the journal file at path. filed is the archive's
  // kJournalFiledKey: entries up to it were filed before a stop and are
  // dropped, and new entries are numbered above it even when the file was
  // lost.
  [[nodiscard]] static base::Result<std::unique_ptr<RawJournal>> Open(const std::filesystem::path& path, int64_t filed);
  ~RawJournal();
  RawJournal(const RawJournal&) = delete;
  RawJournal& operator=(const RawJournal&) = delete;

  // Keeps the event durably (the file is synced before this returns); it
  // is then due for filing. Any thread.
  [[nodiscard]] base::Status Add(std::string_view source, std::string_view eventType, std::string_view payload,
                                 int64_t receivedAt);
  // Entries kept and not yet filed.
  int64_t Pending();

  // Files what is kept on a thread of its own, through db's writes, oldest
  // first: each batch in one write that also moves kJournalFiledKey, then
  // dropped from the file. After the file runs empty, filed() (set by
  // OnFiled) is called on that thread. Once, after Open.
  void Start(DB* db);
  // Called after the journal ran empty through filing; none by default.
  // Returns once a call of the one it replaces has ended.
  void OnFiled(std::function<void()> fn);
  // Returns once nothing is kept and the call after the last filing has
  // ended, or the thread has stopped.
  void Settle();
  // Ends the thread after the batch in progress.
  void Stop();

 private:
  RawJournal(std::unique_ptr<sqlite::Conn> c, int64_t pending, int64_t filed);
  void run(const std::stop_token& stop);
  // The first n entries numbered above `after`.
  base::Result<std::vector<Entry>> oldest(int n, int64_t after);
  base::Status drop(int64_t upTo);

  // connMu_ guards conn_, the journal file's one connection; it is never
  // held while waiting for the archive's write lock.
  std::mutex connMu_;
  std::unique_ptr<sqlite::Conn> conn_;
  // hookMu_ guards filed_ and is held while it is called.
  std::mutex hookMu_;
  std::function<void()> filed_;
  // mu_ guards pending_, busy_, db_ and stopped_.
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_;
  int64_t pending_ = 0;
  bool busy_ = false;  // filing, or calling filed_ after it
  // The last entry filed: the thread's own. Entries at or below it that the
  // file still holds (a failed clean-up) are never filed again.
  int64_t filedUpTo_ = 0;
  DB* db_ = nullptr;
  bool stopped_ = false;
  std::jthread t_;
};

// The schema script, its column upgrades and the one-time data upgrades that
// Open runs.

// The whole schema script (every statement idempotent).
std::string_view SchemaSQL();

// Adds the columns that archives made by older versions lack.
[[nodiscard]] base::Status UpgradeColumns(sqlite::Conn& c);
// The triggers made once every table has its columns (every statement
// idempotent).
std::string_view LateTriggersSQL();

// The one-time data upgrades, each skipped once its meta marker is set.
[[nodiscard]] base::Status RunDataUpgrades(DB& db);

}  // namespace pel::store
