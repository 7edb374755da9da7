// The case list's work over a kept index: selecting cases, the rising panel,
// GET /api/cases with and without a filter, the month summary and the case
// spreadsheet. The index is made in memory (N cases over two years, in 40
// chats by 400 posters, with bursts, repeats, sales dates and warnings), the
// size the build gives for an archive of about 20 × N messages; names are
// read from a fresh archive, as a request would.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "internal/cases/cases.h"
#include "internal/store/store.h"
#include "internal/web/case_index.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/http/http.h"
#include "internal/web/impl.h"
#include "internal/web/live.h"
#include "internal/web/server.h"

namespace {

using namespace pel;

constexpr int64_t kDay = 86'400'000;
const char* kTypes[] = {"Less or no cooling", "Noise", "Compressor", "Door or gasket",
                        "Water leakage",      "Smell", "Light",      "Not sorted yet"};
const char* kModels[] = {"185L", "250L", "300L", "350L", "", "220L"};

std::shared_ptr<const cases::Index> makeIndex(int n) {
  std::mt19937_64 rng(11);
  auto ix = std::make_shared<cases::Index>();
  ix->Built = base::NowMS();
  const int64_t newest = 1'750'000'000'000;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<cases::Case>();
    c->Key = "sr:" + std::to_string(2405000000LL + i);
    c->Reported = newest - static_cast<int64_t>(rng() % (730 * kDay));
    c->Chat = "1203630000000000" + std::to_string(10 + i % 40) + "@g.us";
    c->Sender = "identity-" + std::to_string(rng() % 400);
    c->Fields.SR = c->Key.substr(3);
    c->Fields.Barcode = "5150201AA" + std::to_string(1000 + rng() % (n / 2 + 1));
    c->Fields.ExpertID = std::to_string(rng() % 300);
    c->Fields.Problem = "not cooling, noise from the back";
    c->Center = rng() % 5 ? "Mirpur" : "dhaka north";
    c->Type = kTypes[rng() % std::size(kTypes)];
    c->Unit.Model = kModels[rng() % std::size(kModels)];
    c->UnitOK = !c->Unit.Model.empty();
    c->Unit.Version = "020" + std::to_string(rng() % 4);
    c->Unit.Letters = rng() % 2 ? "AA" : "AB";
    if (rng() % 4) {
      const int days = static_cast<int>(rng() % 800);
      c->Fields.Sold = std::chrono::sys_seconds{std::chrono::seconds((c->Reported - days * kDay) / 1000)};
      c->Days = days;
    }
    if (rng() % 10 == 0) c->Notes = {"The barcode starts with 0."};
    if (rng() % 20 == 0) c->Status = "unit-asked";
    c->Photos = static_cast<int>(rng() % 3);
    c->Posts = {i};
    ix->Cases.push_back(c);
  }
  std::sort(ix->Cases.begin(), ix->Cases.end(), [](const auto& a, const auto& b) { return a->Reported > b->Reported; });
  // Bursts of three, repeats on a barcode.
  std::map<std::string, int> onUnit;
  for (const auto& c : ix->Cases) onUnit[c->Fields.Barcode]++;
  int burst = 0;
  for (size_t i = 0; i < ix->Cases.size(); ++i) {
    auto& c = const_cast<cases::Case&>(*ix->Cases[i]);
    c.OnUnit = onUnit[c.Fields.Barcode];
    if (i % 30 < 3) {
      if (i % 30 == 0) ++burst;
      c.Burst = burst;
      c.BurstSize = 3;
    }
    ix->ByKey[c.Key] = ix->Cases[i];
  }
  return ix;
}

class fixedIndex final : public web::Complaints {
 public:
  std::shared_ptr<const cases::Index> ix;
  base::Result<std::shared_ptr<const cases::Index>> build(const base::Context&, store::DB&) override { return ix; }
};

struct site {
  std::filesystem::path dir;
  web::Server srv;
  std::shared_ptr<const cases::Index> ix;
  std::shared_ptr<fixedIndex> fixed;
  explicit site(int n) {
    dir = std::filesystem::temp_directory_path() / ("pel-bench-cases-api-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    auto db = store::Open(dir);
    if (db) srv.DB = *db;
    ix = makeIndex(n);
    fixed = std::make_shared<fixedIndex>();
    fixed->ix = ix;
    srv.Cases = fixed;
  }
  ~site() {
    if (srv.DB) srv.DB->Close();
    std::filesystem::remove_all(dir);
  }
};

site& siteOf(int n) {
  static std::map<int, std::unique_ptr<site>> sites;
  auto& s = sites[n];
  if (!s) s = std::make_unique<site>(n);
  return *s;
}

void BM_SelectCases(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  const auto checks = cases::checkFuncs();
  const auto f = cases::parseCaseFilter({{"model", "250L|300L"}, {"check", "nosale"}, {"once", "1"}});
  for (auto _ : state) benchmark::DoNotOptimize(cases::selectCases(*s.ix, checks, f));
}
BENCHMARK(BM_SelectCases)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The figures of a new index: a copy holds none of what the figures keep of
// the index they were made from.
void BM_StatsOf(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  const auto checks = cases::checkFuncs();
  const cases::caseFilter f;
  for (auto _ : state) {
    state.PauseTiming();
    auto ix = std::make_shared<const cases::Index>(*s.ix);
    state.ResumeTiming();
    benchmark::DoNotOptimize(cases::statsOf(*ix, checks, f));
    state.PauseTiming();
    ix.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StatsOf)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// What a new index keeps for its figures, made with the index.
void BM_PrepareFigures(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto ix = std::make_shared<const cases::Index>(*s.ix);
    state.ResumeTiming();
    cases::prepareFigures(*ix);
    state.PauseTiming();
    ix.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PrepareFigures)->Arg(50'000)->Unit(benchmark::kMillisecond);

// Another filter's figures over an index already counted once.
void BM_StatsOfCounted(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  const auto checks = cases::checkFuncs();
  benchmark::DoNotOptimize(cases::statsOf(*s.ix, checks, cases::caseFilter{}));
  const auto f = cases::parseCaseFilter({{"status", "open"}, {"by", "found"}});
  for (auto _ : state) benchmark::DoNotOptimize(cases::statsOf(*s.ix, checks, f));
}
BENCHMARK(BM_StatsOfCounted)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_RisingOf(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  const auto checks = cases::checkFuncs();
  const cases::caseFilter f;
  for (auto _ : state) benchmark::DoNotOptimize(cases::risingOf(*s.ix, checks, std::nullopt, f));
}
BENCHMARK(BM_RisingOf)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void get(benchmark::State& state, const std::string& target,
         void (*route)(web::Server::Impl&, web::Response&, const web::Request&)) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    web::Request r = web::NewRequest("GET", target);
    web::Response w;
    route(s.srv.impl(), w, r);
    w.CollectStream();
    if (w.status != 200) state.SkipWithError(w.body.c_str());
    bytes = w.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CaseList(benchmark::State& state) { get(state, "/api/cases", web::apiCases); }
BENCHMARK(BM_CaseList)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

// The first list of a new index: its figures made afresh each time.
void BM_CaseListFirst(benchmark::State& state) {
  auto& s = siteOf(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.srv.impl().cases.forget();
    s.fixed->ix = std::make_shared<const cases::Index>(*s.ix);
    state.ResumeTiming();
    web::Request r = web::NewRequest("GET", "/api/cases");
    web::Response w;
    apiCases(s.srv.impl(), w, r);
    w.CollectStream();
    bytes = w.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CaseListFirst)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_CaseRepeat(benchmark::State& state) {
  const auto& ix = *siteOf(static_cast<int>(state.range(0))).ix;
  std::string barcode;
  for (const auto& c : ix.Cases) {
    if (c->OnUnit >= 2) barcode = c->Fields.Barcode;
  }
  get(state, "/api/cases/repeat?barcode=" + barcode, web::apiCaseRepeat);
}
BENCHMARK(BM_CaseRepeat)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_CaseListFiltered(benchmark::State& state) {
  get(state, "/api/cases?model=250L&status=open&sort=service&page=3", web::apiCases);
}
BENCHMARK(BM_CaseListFiltered)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_CaseSummary(benchmark::State& state) { get(state, "/api/cases/summary", web::apiCaseSummary); }
BENCHMARK(BM_CaseSummary)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_CaseSheet(benchmark::State& state) { get(state, "/export/cases", web::exportCases); }
BENCHMARK(BM_CaseSheet)->Arg(10'000)->Arg(50'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
