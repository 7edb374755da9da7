// The browsing pages on a generated archive (1,000,000 messages unless
// PEL_BENCH_MESSAGES says otherwise; see bench/archive_gen.h): the status
// answer, the home page and the chat list served from their memos, the media
// grid, a chat's page, the people list, a chat's header alone and the units
// list at 100. Each runs without a writer (arg 0) and with one saving 10
// messages a second (arg 1), and reports its p50 and p99 in milliseconds, and
// how many requests found the archive changed since the one before (each such
// request of home or chats computes its memo anew). Requests are spaced 5 ms
// apart, after ten untimed ones; only the handler's own time is measured.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "bench/archive_gen.h"
#include "internal/web/impl.h"
#include "internal/web/memos.h"
#include "internal/web/web.h"

namespace {

using namespace pel;

const std::string kKey(48, 'a');
constexpr int kWarmUp = 10;

struct Setup {
  web::Server srv;
  web::HandlerFunc h;
  std::string chat;     // a chat kept in full, for the writer
  std::string largest;  // the chat with the most messages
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
    largest = *(*c)->QueryText("SELECT chat_id FROM chat_total ORDER BY messages DESC LIMIT 1");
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
          auto raw = store::AppendRaw(tx, "md_live", "message", "bench " + std::to_string(n));
          if (!raw) return std::unexpected(raw.error());
          store::Message m;
          m.ChatID = s.chat;
          m.StanzaID = "BENCHW" + std::to_string(tx.Now) + "-" + std::to_string(n++);
          m.FromMe = true;
          m.Kind = "text";
          m.TsSent = tx.Now;
          m.Body = "saved while the pages are read";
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

void timed(benchmark::State& state, const std::function<std::string()>& target) {
  Setup& s = setup();
  // A few requests first, untimed, as a server that has been running has
  // made them: the first touches of the archive's pages are not the page's.
  for (int i = 0; i < kWarmUp; ++i) {
    web::Response resp;
    s.h(resp, request(target()));
  }
  writer w(state.range(0) == 1);
  std::vector<double> ms;
  int64_t changed = 0, gen = s.srv.DB->Generation();
  for (auto _ : state) {
    web::Request r = request(target());
    web::Response resp;
    if (int64_t g = s.srv.DB->Generation(); g != gen) {
      ++changed;
      gen = g;
    }
    auto t0 = std::chrono::steady_clock::now();
    s.h(resp, r);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (resp.status != 200) {
      state.SkipWithError(("status " + std::to_string(resp.status) + ": " + resp.body).c_str());
      break;
    }
    benchmark::DoNotOptimize(resp.body);
    // Requests come a few milliseconds apart, as from pages that poll, so
    // that the writer's saves fall between them.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state.ResumeTiming();
  }
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["changed"] = static_cast<double>(changed);
}

void BM_Status(benchmark::State& state) {
  timed(state, [] { return "/api/status"; });
}
BENCHMARK(BM_Status)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1000);

void BM_HomeFromMemo(benchmark::State& state) {
  timed(state, [] { return "/api/home"; });
}
// With the writer the archive changes every 100 ms, so every twentieth
// request or so computes the memo again; enough of them that the p99 is not
// one request alone.
BENCHMARK(BM_HomeFromMemo)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(200);
BENCHMARK(BM_HomeFromMemo)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_ChatListFromMemo(benchmark::State& state) {
  timed(state, [] { return "/api/chats"; });
}
BENCHMARK(BM_ChatListFromMemo)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(300);
BENCHMARK(BM_ChatListFromMemo)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(300);

// Home and the chat list computed anew at every request, as they are when
// every request finds the archive changed (the writer saving continuously).
void BM_HomeComputed(benchmark::State& state) {
  timed(state, [] {
    setup().srv.impl().memos.forget("home");
    return "/api/home";
  });
}
BENCHMARK(BM_HomeComputed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_ChatListComputed(benchmark::State& state) {
  timed(state, [] {
    setup().srv.impl().memos.forget("chats");
    return "/api/chats";
  });
}
BENCHMARK(BM_ChatListComputed)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

const std::vector<std::string> kGridQueries = {"", "?kinds=voice", "?all=1", "?before=1700000000000:0", "?q=fridge"};

void BM_MediaGrid(benchmark::State& state) {
  std::mt19937 rng(7);
  timed(state, [&] { return "/api/media" + kGridQueries[rng() % kGridQueries.size()]; });
}
BENCHMARK(BM_MediaGrid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

// The same filters one at a time, without a writer (arg: the filter's place
// in the list above), to see which one sets the p99.
void BM_MediaGridEach(benchmark::State& state) {
  timed(state, [&] { return "/api/media" + kGridQueries[static_cast<size_t>(state.range(1))]; });
}
BENCHMARK(BM_MediaGridEach)->ArgsProduct({{0}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond)->Iterations(30);

// The chat's header and its newest page of 70 messages, alternately, in the
// chat the writer saves into.
void BM_ChatPage(benchmark::State& state) {
  int64_t n = 0;
  timed(state, [&] {
    const std::string id = web::QueryEscape(setup().chat);
    return n++ % 2 ? "/api/chat/messages?id=" + id : "/api/chat?id=" + id;
  });
}
BENCHMARK(BM_ChatPage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_People(benchmark::State& state) {
  timed(state, [] { return "/api/people"; });
}
BENCHMARK(BM_People)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

// The chat's header alone: of the largest chat (second arg 0) and of the chat
// the writer saves into (1).
void BM_ChatHeader(benchmark::State& state) {
  Setup& s = setup();
  const std::string id = web::QueryEscape(state.range(1) == 0 ? s.largest : s.chat);
  timed(state, [&] { return "/api/chat?id=" + id; });
}
BENCHMARK(BM_ChatHeader)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Units100(benchmark::State& state) {
  std::mt19937 rng(8);
  const std::vector<std::string> qs = {"?limit=100", "?limit=100&offset=100", "?limit=100&kind=sr", "?limit=100&q=40"};
  timed(state, [&] { return "/api/units" + qs[rng() % qs.size()]; });
}
BENCHMARK(BM_Units100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(50);

// One live message saved while 8 page requests run without pause (media grid
// searches, chat lists and home pages, their memos renewed by the writes):
// the write's own time, p50 and p99 in milliseconds.
void BM_WriteWhileEightRead(benchmark::State& state) {
  Setup& s = setup();
  std::atomic<int64_t> served{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&s, &served, i](std::stop_token stop) {
      const std::vector<std::string> targets = {"/api/media?q=fridge", "/api/chats", "/api/home", "/api/media",
                                                "/api/units?limit=100"};
      for (size_t n = static_cast<size_t>(i); !stop.stop_requested(); ++n) {
        web::Request r = request(targets[n % targets.size()]);
        web::Response resp;
        s.h(resp, r);
        ++served;
      }
    });
  }
  std::vector<double> ms;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto w = s.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      auto raw = store::AppendRaw(tx, "md_live", "message", "bench read " + std::to_string(n));
      if (!raw) return std::unexpected(raw.error());
      store::Message m;
      m.ChatID = s.chat;
      m.StanzaID = "BENCHR" + std::to_string(tx.Now) + "-" + std::to_string(n++);
      m.FromMe = true;
      m.Kind = "text";
      m.TsSent = tx.Now;
      m.Body = "saved while eight pages are read";
      m.Source = "md_live";
      m.RawID = *raw;
      auto up = store::UpsertMessage(tx, m);
      if (!up) return std::unexpected(up.error());
      return {};
    });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!w) {
      state.SkipWithError(w.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state.ResumeTiming();
  }
  readers.clear();
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  state.counters["reads"] = static_cast<double>(served.load());
}
// Enough writes that the p99 is not the slowest one alone: a sync of the log
// now and then waits on the disk for reasons of its own.
BENCHMARK(BM_WriteWhileEightRead)->Unit(benchmark::kMillisecond)->Iterations(1000);

}  // namespace
