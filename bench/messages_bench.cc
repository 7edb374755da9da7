// The message pages on a generated archive (1,000,000 messages unless
// PEL_BENCH_MESSAGES says otherwise; see bench/archive_gen.h): a chat page of
// 70 at the newest end and deeper, a selective and a common-term search,
// suggestions as the user types, and message details. Each reports its p50 and
// p99 in milliseconds as counters, after ten untimed requests. The searches and suggestions run without a
// writer (arg 0) and with one saving 10 messages a second into the archive
// (arg 1), so that no request finds the searches' kept facets current; point
// PEL_BENCH_ARCHIVE at a copy of the archive for arg 1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "bench/archive_gen.h"
#include "internal/web/web.h"

namespace {

using namespace pel;

const std::string kKey(48, 'a');
constexpr int kWarmUp = 10;

struct Setup {
  web::Server srv;
  web::HandlerFunc h;
  std::vector<std::string> bigChats;   // the largest chats kept in full
  std::vector<int64_t> ids;            // a sample of shown message ids
  std::vector<std::string> selective;  // terms that few messages carry
  std::string chat;                    // a chat kept in full, for the writer
  Setup() {
    int64_t n = 1'000'000;
    if (const char* v = std::getenv("PEL_BENCH_MESSAGES")) n = std::stoll(v);
    srv.DB = bench::OpenOrGenerate(n);
    if (!srv.DB) std::abort();
    srv.AccessKey = kKey;
    h = srv.Handler();
    // As serving does once the archive is open, and the pages' keys read
    // before the first request is timed.
    srv.PrepareKeys(true);
    auto c = srv.DB->Read(base::Context());
    if (!c) std::abort();
    chat = *(*c)->QueryText("SELECT chat_id FROM chat_keep WHERE mode='full' LIMIT 1");
    (void)(*c)->Each(
        "SELECT m.chat_id FROM message m JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' "
        "GROUP BY m.chat_id ORDER BY COUNT(*) DESC LIMIT 20",
        [&](const sqlite::Stmt& st) { bigChats.push_back(st.Text(0)); });
    (void)(*c)->Each("SELECT message_id FROM message WHERE merged_into IS NULL AND is_stub=0 AND message_id % 997 = 0",
                     [&](const sqlite::Stmt& st) { ids.push_back(st.Int(0)); });
    selective.push_back(*(*c)->QueryText("SELECT value FROM message_entity ORDER BY message_id DESC LIMIT 1"));
    // A model number and a rare word, with a common one beside it.
    auto body = (*c)->QueryText(
        "SELECT body FROM message_text WHERE rowid IN (SELECT rowid FROM message_fts_tri WHERE message_fts_tri "
        "MATCH '\"model RT-\"') LIMIT 1");
    if (body && body->find("RT-") != std::string::npos) selective.push_back(body->substr(body->find("RT-"), 9));
    selective.push_back(bench::gen::vocabulary()[1500] + "%20fridge");
    selective.push_back(bench::gen::vocabulary()[2100]);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Saves 10 messages a second into one chat until stopped, each in a write of
// its own, as live capture does.
class writer {
 public:
  explicit writer(bool on) {
    if (!on) return;
    t_ = std::jthread([](std::stop_token stop) {
      Setup& s = setup();
      int64_t n = 0;
      while (!stop.stop_requested()) {
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        (void)s.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
          auto raw = store::AppendRaw(tx, "md_live", "message", "bench search " + std::to_string(n));
          if (!raw) return std::unexpected(raw.error());
          store::Message m;
          m.ChatID = s.chat;
          m.StanzaID = "BENCHS" + std::to_string(tx.Now) + "-" + std::to_string(n++);
          m.FromMe = true;
          m.Kind = "text";
          m.TsSent = tx.Now;
          m.Body = "the fridge was saved while searching";
          m.Source = "md_live";
          m.RawID = *raw;
          auto up = store::UpsertMessage(tx, m);
          if (!up) return std::unexpected(up.error());
          return {};
        });
        std::this_thread::sleep_until(next);
      }
    });
  }

 private:
  std::jthread t_;
};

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
  // A few requests first, untimed, as a server that has been running has
  // made them: the first touches of the archive's pages are not the page's.
  for (int i = 0; i < kWarmUp; ++i) {
    web::Response w;
    s.h(w, request(target()));
  }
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
  writer wr(state.range(0) == 1);
  Setup& s = setup();
  std::mt19937 rng(2);
  timed(state, [&] { return "/api/search?q=" + s.selective[rng() % s.selective.size()]; });
}
BENCHMARK(BM_SearchSelective)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_SearchCommon(benchmark::State& state) {
  writer wr(state.range(0) == 1);
  std::mt19937 rng(3);
  const std::vector<std::string> qs = {"fridge", "the", "customer&page=5", "fridge&sort=oldest"};
  timed(state, [&] { return "/api/search?q=" + qs[rng() % qs.size()]; });
}
BENCHMARK(BM_SearchCommon)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_SuggestPerKeystroke(benchmark::State& state) {
  writer wr(state.range(0) == 1);
  std::mt19937 rng(4);
  const std::vector<std::string> typed = {"c",    "co",   "com",  "comp",   "compr", "s",   "se",  "ser",
                                          "serv", "4000", "+880", "880171", "Dh",    "Dha", "Dhak"};
  timed(state, [&] { return "/api/suggest?q=" + web::QueryEscape(typed[rng() % typed.size()]); });
}
BENCHMARK(BM_SuggestPerKeystroke)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(150);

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
