// The case index build over the generated archive, whose complaint chats hold
// form posts of about 5 % of all messages (see bench/archive_gen.h), and a hit
// of the server's kept index. The generated archive is copied first, so the
// build's first-run marking of complaint chats never changes the shared copy.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/archive_gen.h"
#include "internal/cases/cases.h"
#include "internal/web/server.h"

namespace {

using namespace pel;

// A private copy of the generated archive of n messages (its complaint chats
// hold about n/20 form posts); null when it can't be made.
std::shared_ptr<store::DB> archiveWithForms(int64_t n, std::filesystem::path& dir) {
  {
    auto src = bench::OpenOrGenerate(n);
    if (!src) return nullptr;
    const auto from = src->Dir;
    src->Close();
    dir = std::filesystem::temp_directory_path() / ("pel-bench-cases-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive);
  }
  auto db = store::Open(dir);
  if (!db) return nullptr;
  return *db;
}

void BM_FullBuild(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t cases = 0;
  for (auto _ : state) {
    auto ix = cases::Build(base::Context(), *db);
    if (!ix) {
      state.SkipWithError(ix.error().Message().c_str());
      break;
    }
    cases = (*ix)->Cases.size();
  }
  state.counters["cases"] = static_cast<double>(cases);
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FullBuild)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CaseIndexHit(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(10'000, dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  web::Server srv;
  srv.DB = db;
  if (!srv.caseIndex(base::Context())) state.SkipWithError("build failed");
  for (auto _ : state) benchmark::DoNotOptimize(srv.caseIndex(base::Context()));
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CaseIndexHit)->Unit(benchmark::kMicrosecond);

}  // namespace
