// Raw-log appends in bulk and single-event writes per second.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/store/store.h"

namespace {

using namespace pel;

struct Archive {
  std::filesystem::path dir;
  std::shared_ptr<store::DB> db;
  Archive() {
    dir = std::filesystem::temp_directory_path() / ("pel-bench-" + base::Hex(base::RandomBytes(6)));
    db = *store::Open(dir);
  }
  ~Archive() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_AppendRawBulk(benchmark::State& state) {
  Archive a;
  const std::string payload(1024, 'p');
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    auto s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
      for (int64_t i = 0; i < rows; ++i) {
        if (auto r = store::AppendRaw(tx, "md_live", "message", payload); !r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_AppendRawBulk)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SingleEventWrite(benchmark::State& state) {
  Archive a;
  const std::string payload(1024, 'p');
  for (auto _ : state) {
    auto s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
      auto r = store::AppendRaw(tx, "md_live", "message", payload);
      if (!r) return std::unexpected(r.error());
      return store::MarkNormalized(tx, *r);
    });
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SingleEventWrite)->Unit(benchmark::kMicrosecond);

}  // namespace
