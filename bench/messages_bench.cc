// The message pages on a generated archive (1,000,000 messages unless
// PEL_BENCH_MESSAGES says otherwise; see bench/archive_gen.h): a chat page of
// 70 at the newest end and deeper, a selective and a common-term search,
// suggestions as the user types, and message details. Each reports its p50 and
// p99 in milliseconds as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "bench/archive_gen.h"
#include "internal/web/web.h"

namespace {

using namespace pel;

const std::string kKey(48, 'a');

struct Setup {
  web::Server srv;
  web::HandlerFunc h;
  std::vector<std::string> bigChats;  // the largest chats kept in full
  std::vector<int64_t> ids;           // a sample of shown message ids
  std::string selective;              // a code value that few messages carry
  Setup() {
    int64_t n = 1'000'000;
    if (const char* v = std::getenv("PEL_BENCH_MESSAGES")) n = std::stoll(v);
    srv.DB = bench::OpenOrGenerate(n);
    if (!srv.DB) std::abort();
    srv.AccessKey = kKey;
    h = srv.Handler();
    auto c = srv.DB->Read(base::Context());
    if (!c) std::abort();
    (void)(*c)->Each(
        "SELECT m.chat_id FROM message m JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' "
        "GROUP BY m.chat_id ORDER BY COUNT(*) DESC LIMIT 20",
        [&](const sqlite::Stmt& st) { bigChats.push_back(st.Text(0)); });
    (void)(*c)->Each("SELECT message_id FROM message WHERE merged_into IS NULL AND is_stub=0 AND message_id % 997 = 0",
                     [&](const sqlite::Stmt& st) { ids.push_back(st.Int(0)); });
    selective = *(*c)->QueryText("SELECT value FROM message_entity ORDER BY message_id DESC LIMIT 1");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

web::Request request(const std::string& target) {
  auto r = web::NewRequest("GET", target);
  r.headers.emplace("Host", "127.0.0.1:8765");
  r.headers.emplace("X-Pellistan-Key", kKey);
  return r;
}

// Runs target() once per iteration and reports the latency percentiles.
template <typename F>
void timed(benchmark::State& state, F&& target) {
  Setup& s = setup();
  std::vector<double> ms;
  for (auto _ : state) {
    web::Request r = request(target());
    web::Response w;
    auto t0 = std::chrono::steady_clock::now();
    s.h(w, r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (w.status != 200) {
      state.SkipWithError(("status " + std::to_string(w.status) + ": " + w.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(w.body);
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
}

void BM_ChatPage70(benchmark::State& state) {
  Setup& s = setup();
  std::mt19937 rng(1);
  timed(state, [&] {
    const std::string& chat = s.bigChats[rng() % s.bigChats.size()];
    std::string t = "/api/chat/messages?id=" + web::QueryEscape(chat);
    // Half at the newest end, half deeper in the chat.
    if (rng() % 2) t += "&before=" + std::to_string(1'640'995'200'000 + rng() % 90'000'000'000) + ":0";
    return t;
  });
}
BENCHMARK(BM_ChatPage70)->Unit(benchmark::kMillisecond)->Iterations(300);

void BM_SearchSelective(benchmark::State& state) {
  Setup& s = setup();
  std::mt19937 rng(2);
  const std::vector<std::string> qs = {s.selective, "thermostat%20stabilizer", "%22ice%20maker%22",
                                       "%E0%A6%95%E0%A6%AE%E0%A7%8D%E0%A6%AA%E0%A7%8D%E0%A6%B0%E0%A7%87%E0%A6%B8%E0%A6%BE%E0%A6%B0%20rust"};
  timed(state, [&] { return "/api/search?q=" + qs[rng() % qs.size()]; });
}
BENCHMARK(BM_SearchSelective)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_SearchCommon(benchmark::State& state) {
  std::mt19937 rng(3);
  const std::vector<std::string> qs = {"fridge", "the", "customer&page=5", "fridge&sort=oldest"};
  timed(state, [&] { return "/api/search?q=" + qs[rng() % qs.size()]; });
}
BENCHMARK(BM_SearchCommon)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SuggestPerKeystroke(benchmark::State& state) {
  std::mt19937 rng(4);
  const std::vector<std::string> typed = {"c", "co", "com", "comp", "compr", "s", "se", "ser", "serv", "4000",
                                          "+880", "880171", "Dh", "Dha", "Dhak"};
  timed(state, [&] { return "/api/suggest?q=" + web::QueryEscape(typed[rng() % typed.size()]); });
}
BENCHMARK(BM_SuggestPerKeystroke)->Unit(benchmark::kMillisecond)->Iterations(150);

void BM_MessageDetails(benchmark::State& state) {
  Setup& s = setup();
  std::mt19937 rng(5);
  timed(state, [&] { return "/api/message?id=" + std::to_string(s.ids[rng() % s.ids.size()]); });
}
BENCHMARK(BM_MessageDetails)->Unit(benchmark::kMillisecond)->Iterations(500);

void BM_Thread(benchmark::State& state) {
  Setup& s = setup();
  std::mt19937 rng(6);
  timed(state, [&] { return "/api/thread?id=" + std::to_string(s.ids[rng() % s.ids.size()]); });
}
BENCHMARK(BM_Thread)->Unit(benchmark::kMillisecond)->Iterations(300);

}  // namespace
