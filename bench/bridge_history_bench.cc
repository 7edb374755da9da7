// Live capture through the real bridge and the fake WhatsApp on loopback
// while a history blob of 20,000 messages is downloaded and filed: how long a
// live message takes from the fake's send to its delivery receipt, which goes
// out only once the listener saved it, for every live message sent while the
// blob is being filed; and the same for messages before, with nothing else
// going on. The archive is a real one; its writes are part of the
// figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/workers.h"

namespace {

using namespace pel;
using base::Json;
using Clock = std::chrono::steady_clock;

void BM_LiveReceiptWhileHistoryFiles(benchmark::State& state) {
  ::setenv("PELLISTAN_FAKE_WHATSAPP", "1", 1);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    listener::testutil::BridgeLive live;
    live.Start();
    const std::string blob = listener::testutil::HistoryBytes("h-", n);
    Json note = live.call({{"cmd", "send_history"}, {"history", base::Base64Encode(blob)}});
    live.saved(note.value("id", ""));

    // The same messages with nothing else going on, for comparison.
    std::vector<double> idle;
    // From the stanza's delivery (the fake answers the send once it went
    // out) to the receipt, so the fake's own encryption is not counted.
    auto liveOne = [&](const std::string& id) {
      Json sent =
          live.call({{"cmd", "send"}, {"from", "4915150000031"}, {"text", "live while history files"}, {"msg_id", id}});
      const auto t = Clock::now();
      live.saved(sent.value("id", ""));
      return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    for (int i = 0; i < 50; i++) idle.push_back(liveOne("3EB0IDLE" + std::to_string(i)));
    std::sort(idle.begin(), idle.end());

    std::atomic<bool> filing{true};
    const auto start = Clock::now();
    std::thread filer([&] {
      listener::historyTick(live.listener().impl());
      filing = false;
    });
    std::vector<double> ms;
    for (int i = 0; filing; i++) ms.push_back(liveOne("3EB0LIVE" + std::to_string(i)));
    filer.join();
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(took);
    const std::string filed =
        store::testutil::RowOf(live.db(), "SELECT count(*) FROM message WHERE stanza_id LIKE 'h-%'");
    if (filed != std::to_string(n)) state.SkipWithError(("filed " + filed + " of the blob's messages").c_str());
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) {
      state.SkipWithError("no live message went during the filing");
      continue;
    }
    state.counters["live_messages"] = static_cast<double>(ms.size());
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["max_ms"] = ms.back();
    state.counters["idle_p50_ms"] = idle[idle.size() / 2];
    state.counters["idle_p99_ms"] = idle[std::min(idle.size() - 1, idle.size() * 99 / 100)];
    state.counters["blob_bytes"] = static_cast<double>(blob.size());
  }
}
BENCHMARK(BM_LiveReceiptWhileHistoryFiles)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
