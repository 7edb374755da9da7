// The WhatsApp link as the program runs it: the listener, with its archive,
// on the real bridge and the fake WhatsApp server on loopback. A message from
// its delivery to the device to its delivery receipt, which goes out only
// once the listener has saved it in the archive; an offline backlog drained
// at connect into the archive, with and without messages that don't decrypt,
// and the bridge's memory idle and at its peak over it; and a photo
// downloaded from the fake's media server and checked on both sides. The
// archive's writes are part of every figure.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/internal.h"
#include "internal/wa/testutil/bridge_process.h"

namespace {

using namespace pel;
using base::Json;
using Clock = std::chrono::steady_clock;

constexpr int kContacts = 50;

std::string contact(int i) { return "49151500001" + std::to_string(10 + i % kContacts); }

// A listener linked through the bridge to the fake, counting the messages
// (decrypted or not) it has handled.
struct Link {
  listener::testutil::BridgeLive live;
  std::mutex mu;  // guards handled
  std::condition_variable cv;
  size_t handled = 0;

  Link() {
    ::setenv("PELLISTAN_FAKE_WHATSAPP", "1", 1);
    live.Observe([this](const wa::Event& ev) {
      if (!wa::NeedsAck(ev)) return;
      {
        std::lock_guard lock(mu);
        handled++;
      }
      cv.notify_all();
    });
    live.Start();
    // Each contact has a LID, as on WhatsApp, so the library learns it once
    // instead of asking the server at every message; and each has written
    // once and heard back, so its messages are plain Signal messages.
    for (int i = 0; i < kContacts; i++) {
      Json sent = send(i, false);
      live.saved(sent.value("id", ""));
      live.call({{"cmd", "heard_back"}, {"from", contact(i)}});
    }
  }

  Json send(int n, bool corrupt) {
    Json cmd{{"cmd", "send"},
             {"from", contact(n)},
             {"lid", "7" + contact(n) + "@lid"},
             {"text", "message " + std::to_string(n)}};
    if (corrupt) cmd["corrupt"] = true;
    return live.call(cmd);
  }

  size_t count() {
    std::lock_guard lock(mu);
    return handled;
  }
  void waitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return handled >= n; });
  }
  std::shared_ptr<wa::Client> client() { return live.listener().impl().client(); }
};

void BM_StanzaToConfirmedSave(benchmark::State& state) {
  Link l;
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    // From the stanza's delivery (the fake answers the send once it went
    // out) to the receipt, so the fake's own encryption is not counted.
    Json sent = l.send(++n, false);
    const auto t0 = Clock::now();
    l.live.saved(sent.value("id", ""));
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["bridge_rss_idle_mb"] = static_cast<double>(wa::testutil::FindBridgeProcess().rssKB) / 1024;
}
BENCHMARK(BM_StanzaToConfirmedSave)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

// range(0) messages wait on the fake while the device is away; range(1) in a
// hundred of them don't decrypt. From the connect until the listener has
// handled the last one.
void BM_OfflineBacklogDrained(benchmark::State& state) {
  const int backlog = static_cast<int>(state.range(0));
  const int spoiltPerHundred = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    Link l;
    const double idle = static_cast<double>(wa::testutil::FindBridgeProcess().rssKB) / 1024;
    l.client()->Disconnect();
    const size_t before = l.count();
    for (int i = 0; i < backlog; ++i) l.send(i, i % 100 < spoiltPerHundred);
    state.ResumeTiming();
    const auto t0 = Clock::now();
    if (auto st = l.client()->Connect(base::Context::Background()); !st)
      state.SkipWithError(st.error().Message().c_str());
    l.waitFor(before + static_cast<size_t>(backlog));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    const auto bridge = wa::testutil::FindBridgeProcess();
    state.counters["bridge_rss_idle_mb"] = idle;
    state.counters["bridge_rss_peak_mb"] = static_cast<double>(bridge.peakKB) / 1024;
    // The backlog's messages in the archive, beside the contacts' first ones.
    state.counters["text_rows"] =
        std::stod(store::testutil::RowOf(l.live.db(), "SELECT count(*) FROM message WHERE kind = 'text'")) - kContacts;
    state.counters["undecryptable_rows"] =
        std::stod(store::testutil::RowOf(l.live.db(), "SELECT count(*) FROM message WHERE kind = 'undecryptable'"));
  }
}
BENCHMARK(BM_OfflineBacklogDrained)
    ->Args({10000, 0})
    ->Args({10000, 5})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A 10 MB photo from the fake's media server into a temporary file: fetched,
// checked against its encrypted hash and MAC and decrypted by the bridge,
// then read back and checked against its plain hash by the client.
void BM_PhotoDownloadedAndChecked(benchmark::State& state) {
  Link l;
  const int64_t size = 10 << 20;
  Json up = l.live.call({{"cmd", "media_upload"}, {"size", size}, {"media_type", "image"}});
  wa::MediaDownload d;
  d.directPath = up.value("direct_path", "");
  d.mediaKey = *base::Base64Decode(up.value("media_key", ""));
  d.fileSHA256 = *base::Base64Decode(up.value("file_sha256", ""));
  d.fileEncSHA256 = *base::Base64Decode(up.value("file_enc_sha256", ""));
  d.keyInfo = "WhatsApp Image Keys";
  d.mediaType = "image";
  store::testutil::TempDir dir;
  std::string path = (dir.path() / "dl-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto st = l.client()->DownloadMediaWithPathToFile(base::Context::Background(), d, fd);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.counters["MB_per_s"] =
      static_cast<double>(state.iterations()) * static_cast<double>(size) / (1 << 20) / seconds;
}
BENCHMARK(BM_PhotoDownloadedAndChecked)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
