// Bringing in exports of one message written again and again: the same text
// from the same person a minute apart, and the very same line (every message
// in one minute, as a minute-resolution export of a flood gives). Time, the
// longest hold of the archive's write lock and the peak memory should grow in
// step with the number of lines. Each run imports in a child process of its
// own, so that its peak resident size is its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/importexport/importexport.h"
#include "internal/store/db.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pel-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// lines messages; sameMinute: every one at 08:00, else one a minute; shortText:
// a word each, as a flood that fits a small zip sends, else a sentence.
fs::path makeExport(const fs::path& dir, int64_t lines, bool sameMinute, bool shortText = false) {
  fs::create_directories(dir);
  const fs::path txt = dir / "WhatsApp Chat with Flood.txt";
  std::ofstream out(txt, std::ios::binary);
  out << "01/01/2024, 07:59 - Rahim created group \"Flood\"\n";
  for (int64_t i = 0; i < lines; ++i) {
    const int64_t minute = sameMinute ? 0 : i;
    const int64_t day = minute / (24 * 60);
    char head[64];
    std::snprintf(head, sizeof head, "%02d/%02d/%04d, %02d:%02d - ", static_cast<int>(1 + day % 28),
                  static_cast<int>(1 + day / 28 % 12), static_cast<int>(2024 + day / 336),
                  static_cast<int>((8 + minute / 60) % 24), static_cast<int>(minute % 60));
    out << head << (shortText ? "Karim: ok\n" : "Karim: the fridge in room 4 is not cooling, please send someone\n");
  }
  return txt;
}

struct measured {
  double seconds = 0;      // the whole import
  double lockSeconds = 0;  // the longest single hold of the write lock
  long peakKiB = 0;        // the child's peak resident size
  int64_t inserted = 0;
};

// Imports the export into a fresh archive in a child process.
bool importInChild(const fs::path& exportFile, const fs::path& data, measured& m) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    measured out;
    auto db = pel::store::Open(data);
    if (db) {
      pel::importexport::Options opts;
      opts.Location = *pel::importexport::LoadLocation("Asia/Dhaka");
      opts.Now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
      clock_type::time_point held{};
      opts.OnProgress = [&](const pel::importexport::Progress& p) {
        // The write reports "writing" from the moment it holds the lock, and
        // "written" once it let it go.
        const auto now = clock_type::now();
        if (p.Stage == "writing" && held == clock_type::time_point{}) held = now;
        if (p.Stage != "writing" && held != clock_type::time_point{}) {
          out.lockSeconds = std::max(out.lockSeconds, std::chrono::duration<double>(now - held).count());
          held = {};
        }
      };
      const auto start = clock_type::now();
      auto r = pel::importexport::Import(pel::base::Context::Background(), **db, exportFile, opts);
      out.seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      out.inserted = r ? r->Inserted : -1;
      (*db)->Close();
    } else {
      out.inserted = -1;
    }
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    out.peakKiB = ru.ru_maxrss;
    (void)!::write(fds[1], &out, sizeof out);
    ::_exit(0);
  }
  ::close(fds[1]);
  const bool got = ::read(fds[0], &m, sizeof m) == static_cast<ssize_t>(sizeof m);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got && m.inserted >= 0;
}

void BM_ImportIdenticalLines(benchmark::State& state) {
  const int64_t lines = state.range(0);
  const bool sameMinute = state.range(1) != 0;
  const fs::path root = tempDir();
  const fs::path exportFile = makeExport(root / "export", lines, sameMinute, state.range(2) != 0);
  int runs = 0;
  measured worst;
  for (auto _ : state) {
    measured m;
    if (!importInChild(exportFile, root / ("data-" + std::to_string(runs)), m)) {
      state.SkipWithError("the import failed");
      break;
    }
    if (m.inserted != lines) {
      state.SkipWithError("not every line became a message");
      break;
    }
    state.SetIterationTime(m.seconds);
    worst.lockSeconds = std::max(worst.lockSeconds, m.lockSeconds);
    worst.peakKiB = std::max(worst.peakKiB, m.peakKiB);
    fs::remove_all(root / ("data-" + std::to_string(runs)));
    ++runs;
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lock_s"] = worst.lockSeconds;
  state.counters["peak_MiB"] = static_cast<double>(worst.peakKiB) / 1024;
  state.counters["us_per_line"] = benchmark::Counter(
      static_cast<double>(lines), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  fs::remove_all(root);
}
BENCHMARK(BM_ImportIdenticalLines)
    ->ArgNames({"lines", "same_minute", "short"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}, {0}})
    // The flood a zip of half a megabyte holds: 3.5 million copies of one
    // short line in one minute.
    ->Args({3'500'000, 1, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseManualTime();

// Live raw-first saves, one after another, while such an export is written:
// the longest any of them took to be confirmed, and how many were kept in the
// raw journal. Without the journal each would wait for the whole write.
void BM_LiveSavesDuringAnImport(benchmark::State& state) {
  const int64_t lines = state.range(0);
  const fs::path root = tempDir();
  const fs::path exportFile = makeExport(root / "export", lines, false);
  for (auto _ : state) {
    auto db = pel::store::Open(root / "data");
    if (!db) {
      state.SkipWithError("open failed");
      break;
    }
    std::atomic<bool> writing{false}, ended{false};
    std::thread import([&] {
      pel::importexport::Options opts;
      opts.Location = *pel::importexport::LoadLocation("Asia/Dhaka");
      opts.Now = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
      opts.OnProgress = [&](const pel::importexport::Progress& p) {
        if (p.Stage == "writing") writing = true;
      };
      (void)pel::importexport::Import(pel::base::Context::Background(), **db, exportFile, opts);
      ended = true;
    });
    while (!writing && !ended) std::this_thread::yield();
    double longest = 0;
    int64_t saves = 0, journaled = 0;
    while (!ended) {
      const auto start = clock_type::now();
      auto r = (*db)->SaveRawFirst(pel::base::Context::Background(), "md_live", "message",
                                   "a live message " + std::to_string(saves),
                                   [](pel::store::Tx&, int64_t) -> pel::store::Status { return {}; });
      longest = std::max(longest, std::chrono::duration<double>(clock_type::now() - start).count());
      if (!r) {
        state.SkipWithError("a save failed");
        break;
      }
      ++saves;
      journaled += *r == pel::store::DB::Saved::journaled;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a busy chat's pace
    }
    import.join();
    (*db)->SettleJournal();
    (*db)->Close();
    state.SetIterationTime(longest);
    state.counters["saves"] = static_cast<double>(saves);
    state.counters["journaled"] = static_cast<double>(journaled);
    state.counters["longest_ms"] = longest * 1000;
    fs::remove_all(root / "data");
  }
  fs::remove_all(root);
}
BENCHMARK(BM_LiveSavesDuringAnImport)
    ->ArgNames({"lines"})
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
