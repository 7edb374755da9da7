// An iPhone import of a generated backup: 200,000 message rows in 2 chats and
// 2,000 media files. Reports rows per second and the longest time another
// writer waited for the archive's write lock while the import ran (one page's
// transaction at most).
//
//   build/release/bench/iosimport_bench
//   PEL_BENCH_ROWS=20000 build/release/bench/iosimport_bench   (a quicker run)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/iosimport/iosimport.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/store.h"

namespace pel::iosimport {
namespace {

namespace fs = std::filesystem;

int64_t rows() {
  const char* v = std::getenv("PEL_BENCH_ROWS");
  int64_t n = v ? std::atoll(v) : 200000;
  return n > 0 ? n : 200000;
}

void check(const base::Status& s) {
  if (!s) {
    std::cerr << s.error().Message() << "\n";
    std::abort();
  }
}

// The backup: every 100th row carries a photo.
void makeBackup(const fs::path& dir, int64_t n) {
  const fs::path scratch = dir.parent_path() / "ChatStorage.sqlite";
  {
    auto c = sqlite::Conn::Open("file://" + scratch.string());
    check(c ? base::Status{} : base::Status(std::unexpected(c.error())));
    auto& db = **c;
    const double base = static_cast<double>(store::NowMS() - 86'400'000) / 1000.0 - 978307200.0;
    check(db.ExecScript(
        "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);"
        "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZISFROMME "
        "INTEGER, ZMESSAGETYPE INTEGER, ZGROUPEVENTTYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZSTANZAID "
        "VARCHAR, ZFROMJID VARCHAR, ZPUSHNAME VARCHAR, ZMEDIAITEM INTEGER);"
        "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH VARCHAR, ZTITLE "
        "VARCHAR, ZFILESIZE INTEGER);"
        "INSERT INTO ZWACHATSESSION VALUES(1,'880111@s.whatsapp.net','Lina'),(2,'1203@g.us','Shop');"
        "BEGIN;"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" +
        std::to_string(n) +
        ") INSERT INTO ZWAMESSAGE SELECT i, 1 + i % 2, NULL, i % 3 = 0, CASE WHEN i % 100 = 0 THEN 1 ELSE 0 END, 0, " +
        std::to_string(base) +
        " + i * 0.4, 'message number ' || i, 'STANZA' || i, '880111@s.whatsapp.net', NULL, "
        "CASE WHEN i % 100 = 0 THEN i END FROM k;"
        "INSERT INTO ZWAMEDIAITEM SELECT Z_PK, Z_PK, 'Media/p' || Z_PK || '.jpg', NULL, 10000 FROM ZWAMESSAGE WHERE "
        "ZMEDIAITEM IS NOT NULL;"
        "COMMIT;"));
  }
  iosbackup::testutil::BackupSpec spec;
  auto bytes = base::ReadFile(scratch);
  spec.files.push_back({.path = "ChatStorage.sqlite", .content = *bytes});
  for (int64_t i = 100; i <= n; i += 100) {
    std::string photo(10000, static_cast<char>(i));
    photo += std::to_string(i);
    spec.files.push_back({.path = "Message/Media/p" + std::to_string(i) + ".jpg", .content = std::move(photo)});
  }
  check(iosbackup::testutil::MakeBackup(dir, spec));
  fs::remove(scratch);
}

void BM_ImportBackup(benchmark::State& state) {
  const int64_t n = rows();
  char tmpl[] = "/tmp/pel-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  makeBackup(root / "backup", n);
  double longestWaitMS = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(root / "data");
    auto db = store::Open(root / "data");
    check(db ? base::Status{} : base::Status(std::unexpected(db.error())));
    for (const char* jid : {"880111@s.whatsapp.net", "1203@g.us"})
      check(store::SetChatKeep(**db, base::Context(), jid, "full", "you"));
    std::atomic<bool> done{false};
    std::atomic<int64_t> longestUS{0};
    std::thread other([&] {
      while (!done.load()) {
        auto t0 = std::chrono::steady_clock::now();
        (void)(*db)->Write(base::Context(), [](store::Tx& tx) { return tx.SetMeta("bench_probe", "1"); });
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        if (us > longestUS.load()) longestUS = us;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    state.ResumeTiming();
    auto r = Import(base::Context(), **db, (root / "backup").string(), Options{});
    state.PauseTiming();
    done = true;
    other.join();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
    } else if (r->MediaStored != n / 100) {
      state.SkipWithError("not every file was stored");
    }
    longestWaitMS = std::max(longestWaitMS, static_cast<double>(longestUS.load()) / 1000.0);
    (*db)->Close();
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["longest_lock_wait_ms"] = longestWaitMS;
  fs::remove_all(root);
}
BENCHMARK(BM_ImportBackup)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace pel::iosimport
