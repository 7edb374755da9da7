// Backups, the storage walk and the problem report on a data folder of
// PEL_BENCH_FILES vault files (100,000 unless set) of 8 KiB each: the first
// backup (MB/s of database and of vault), a second with nothing new, the warm
// walk of the data folder, and the problem report with four 10 MiB logs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/care/care.h"
#include "internal/store/db.h"
#include "internal/store/vault.h"
#include "internal/web/web.h"

namespace {

using namespace pel;
namespace fs = std::filesystem;

struct Folder {
  fs::path root;
  std::shared_ptr<store::DB> db;
  int64_t files = 0;
  Folder() {
    files = 100'000;
    if (const char* v = std::getenv("PEL_BENCH_FILES")) files = std::stoll(v);
    char tmpl[] = "/tmp/pel-backup-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    auto opened = store::Open(root / "data");
    if (!opened) std::abort();
    db = *opened;
    std::string bytes(8192, 'x');
    std::vector<store::Stored> stored;
    for (int64_t i = 0; i < files; i++) {
      std::snprintf(bytes.data(), 32, "file %lld", static_cast<long long>(i));
      std::istringstream in(bytes);
      auto st = db->TheVault().Put(in, "", "image/jpeg");
      if (!st) std::abort();
      stored.push_back(*st);
    }
    auto s = db->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      for (const auto& st : stored)
        if (auto r = store::RegisterObject(tx, st.sha256, st.size_bytes, "image/jpeg", st.rel_path); !r) return r;
      return {};
    });
    if (!s) std::abort();
    fs::create_directories(root / "data/logs");
    for (const char* name : {"pellistan.log", "pellistan.old.log", "listener.log", "listener.old.log"}) {
      std::ofstream out(root / "data/logs" / name);
      for (int i = 0; i < 120'000; i++)
        out << "2024/03/05 14:07:09 saved message from 8801711000000@s.whatsapp.net #" << i << "\n";
    }
  }
  ~Folder() {
    db->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

void BM_FirstAndSecondBackup(benchmark::State& state) {
  auto& f = folder();
  for (auto _ : state) {
    fs::path to = f.root / "to";
    fs::remove_all(to);
    care::BackupCounts counts;
    auto t0 = std::chrono::steady_clock::now();
    auto s = care::BackupArchive(*f.db, base::Context(), to, {}, {}, counts);
    auto t1 = std::chrono::steady_clock::now();
    if (!s) state.SkipWithError(s.error().Message().c_str());
    care::BackupCounts again;
    auto s2 = care::BackupArchive(*f.db, base::Context(), to, {}, {}, again);
    auto t2 = std::chrono::steady_clock::now();
    if (!s2) state.SkipWithError(s2.error().Message().c_str());
    double first = std::chrono::duration<double>(t1 - t0).count();
    state.counters["first_s"] = first;
    state.counters["vault_MBps"] = static_cast<double>(counts.Bytes) / 1e6 / first;
    state.counters["second_s"] = std::chrono::duration<double>(t2 - t1).count();
    state.counters["db_MB"] = static_cast<double>(fs::file_size(to / "Pellistan backup/archive.db")) / 1e6;
  }
}
BENCHMARK(BM_FirstAndSecondBackup)->Iterations(1)->Unit(benchmark::kSecond);

void BM_MeasureWarm(benchmark::State& state) {
  auto& f = folder();
  (void)care::Measure(f.root / "data");
  for (auto _ : state) benchmark::DoNotOptimize(care::Measure(f.root / "data"));
  state.counters["files"] = static_cast<double>(f.files);
}
BENCHMARK(BM_MeasureWarm)->Unit(benchmark::kMillisecond);

class nullWriter final : public web::BodyWriter {
 public:
  bool Write(std::string_view p) override {
    bytes += p.size();
    return true;
  }
  bool Gone() const override { return false; }
  size_t bytes = 0;
};

void BM_ProblemReport(benchmark::State& state) {
  auto& f = folder();
  web::Server srv;
  srv.DB = f.db;
  srv.AccessKey = std::string(48, 'a');
  auto h = srv.Handler();
  for (auto _ : state) {
    web::Request r = web::NewRequest("GET", "/api/problem-report");
    r.headers.emplace("Host", "127.0.0.1:8765");
    r.headers.emplace("X-Pellistan-Key", srv.AccessKey);
    web::Response w;
    h(w, r);
    nullWriter out;
    if (w.stream) w.stream(out);
    state.counters["zip_KB"] = static_cast<double>(out.bytes) / 1e3;
  }
  srv.DB = nullptr;
}
BENCHMARK(BM_ProblemReport)->Unit(benchmark::kMillisecond);

}  // namespace
