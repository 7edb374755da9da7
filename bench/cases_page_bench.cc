// The complaint pages that read the archive beside the kept case index: the
// unread-posts list, the failure-types page, a review answer followed by the
// next list (the rebuild included), one case's page, and the posts view of the
// test chats (kept, and after a write) with its spreadsheet. Each runs through the whole handler over a
// private copy of the generated archive (its complaint and test chats), so
// the answers' writes never touch the shared copy. Reported per request:
// mean, and the 50th and 99th percentiles in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "bench/archive_gen.h"
#include "internal/cases/cases.h"
#include "internal/web/case_index.h"
#include "internal/web/impl.h"
#include "internal/web/web.h"

namespace {

using namespace pel;

const std::string kKey(48, 'a');

struct site {
  std::filesystem::path dir;
  web::Server srv;
  web::HandlerFunc h;

  explicit site(int64_t n) {
    auto src = bench::OpenOrGenerate(n);
    if (!src) return;
    const auto from = src->Dir;
    src->Close();
    dir = std::filesystem::temp_directory_path() / ("pel-bench-casepage-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive);
    auto db = store::Open(dir);
    if (!db) return;
    srv.DB = *db;
    srv.AccessKey = kKey;
    srv.Addr = "127.0.0.1:8765";
    h = srv.Handler();
  }
  ~site() {
    if (srv.DB) srv.DB->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  bool ok() const { return srv.DB != nullptr; }

  web::Response send(std::string_view method, std::string_view target, std::string body = "") {
    auto r = web::NewRequest(method, target, std::move(body));
    r.headers.emplace("Host", "127.0.0.1:8765");
    r.headers.emplace("X-Pellistan-Key", kKey);
    if (method == "POST") {
      r.headers.emplace("Origin", "http://127.0.0.1:8765");
      r.headers.emplace("Content-Type", "application/json");
    }
    web::Response w;
    h(w, r);
    w.CollectStream();
    return w;
  }
};

// Runs one request per iteration and reports its percentiles.
void timed(benchmark::State& state, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!once()) {
      state.SkipWithError("the request failed");
      return;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::ranges::sort(ms);
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void getRoute(benchmark::State& state, const std::string& target) {
  site s(state.range(0));
  if (!s.ok()) return state.SkipWithError("no archive");
  if (!s.srv.impl().cases.get(base::Context())) return state.SkipWithError("no case index");
  timed(state, [&] { return s.send("GET", target).status == 200; });
}

void BM_Unread(benchmark::State& state) { getRoute(state, "/api/cases/unread"); }
void BM_FailureTypes(benchmark::State& state) { getRoute(state, "/api/failure-types"); }
void BM_Posts(benchmark::State& state) { getRoute(state, "/api/posts?role=tests"); }
void BM_PostsCSV(benchmark::State& state) { getRoute(state, "/api/posts?role=tests&format=csv"); }

void BM_CasePage(benchmark::State& state) {
  site s(state.range(0));
  if (!s.ok()) return state.SkipWithError("no archive");
  auto ix = s.srv.impl().cases.get(base::Context());
  if (!ix || (*ix)->Cases.empty()) return state.SkipWithError("no cases");
  // The case with the most evidence: the heaviest page.
  auto most = std::ranges::max_element((*ix)->Cases, {}, [](const auto& c) { return c->Evidence.size(); });
  const std::string target = "/api/case?key=" + web::QueryEscape((*most)->Key);
  state.counters["evidence"] = static_cast<double>((*most)->Evidence.size());
  timed(state, [&] { return s.send("GET", target).status == 200; });
}

// A post marked as no complaint and taken back in turn, each followed by the
// next unread list, which builds the index again.
void BM_ReviewAndNextGet(benchmark::State& state) {
  site s(state.range(0));
  if (!s.ok()) return state.SkipWithError("no archive");
  auto ix = s.srv.impl().cases.get(base::Context());
  if (!ix || (*ix)->Cases.empty()) return state.SkipWithError("no cases");
  const std::string key = "msg:" + std::to_string((*ix)->Cases.front()->Posts.front());
  bool undo = false;
  timed(state, [&] {
    const std::string body = std::string(R"({"key":")") + key + R"(","undo":)" + (undo ? "true" : "false") + "}";
    undo = !undo;
    return s.send("POST", "/api/cases/review", body).status == 200 && s.send("GET", "/api/cases/unread").status == 200;
  });
}

// The posts view after one new message in the first test chat: the kept
// answer no longer stands, so each request reads the walk again.
void BM_PostsAfterWrite(benchmark::State& state) {
  site s(state.range(0));
  if (!s.ok()) return state.SkipWithError("no archive");
  std::string id;
  if (auto c = s.srv.DB->Read(base::Context())) {
    if (auto chat = (**c).QueryRow("SELECT chat_id FROM chat_role WHERE role='tests' ORDER BY chat_id LIMIT 1"))
      id = chat->Text(0);
  }
  if (id.empty()) return state.SkipWithError("no test chat");
  int64_t n = 0;
  timed(state, [&] {
    auto wrote = s.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
      return tx.Conn().Exec("UPDATE chat SET name=? WHERE chat_id=?", "Bench " + std::to_string(++n), id);
    });
    return wrote && s.send("GET", "/api/posts?role=tests").status == 200;
  });
}

BENCHMARK(BM_Unread)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_FailureTypes)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_ReviewAndNextGet)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(BM_CasePage)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(BM_Posts)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_PostsAfterWrite)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PostsCSV)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
