// The WhatsApp link's own cost, through the real bridge and the fake WhatsApp
// server on loopback: a message from the fake's send to its delivery receipt
// (which goes out only after the handler confirmed the save), an offline
// backlog drained at connect, with the bridge's memory after it, and a photo
// downloaded from the fake's media server and checked on both sides. The handler
// confirms at once: the archive's own write is not part of these figures.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/bridge.h"
#include "internal/wa/session_link.h"
#include "internal/wa/testutil/bridge_process.h"
#include "internal/wa/testutil/fake_whatsapp.h"
#include "internal/wa/testutil/session.h"

namespace {

using namespace pel;
using base::Json;
using Clock = std::chrono::steady_clock;

// A paired device on the fake, connected through the real bridge.
struct Link {
  wa::testutil::FakeWhatsAppProgram fake{PEL_BRIDGE_NODE, PEL_FAKE_SERVE};
  store::testutil::TempDir dir;
  wa::testutil::TestSession session;
  std::shared_ptr<wa::Client> client;
  std::mutex mu;  // guards saved and connected
  std::condition_variable cv;
  size_t saved = 0;
  size_t connected = 0;

  Link() {
    ::setenv("PELLISTAN_FAKE_WHATSAPP", "1", 1);
    session = wa::testutil::OpenSession(dir.path(), wa::NoopLogger());
    auto cfg = wa::FindBridge({PEL_BRIDGE_DIR});
    cfg->url = fake.url();
    cfg->testRoot = fake.root();
    cfg->testMediaURL = fake.mediaURL();
    client = wa::NewBridgeClient(session.dev, wa::NoopLogger(), *cfg);
    client->SetHandler([this](const wa::Event& ev) {
      {
        std::lock_guard lock(mu);
        if (std::holds_alternative<wa::MessageEvent>(ev)) saved++;
        if (std::holds_alternative<wa::ConnectedEvent>(ev)) connected++;
      }
      cv.notify_all();
      return true;
    });
    auto qr = *client->GetQRChannel(base::Context::Background());
    (void)client->Connect(base::Context::Background());
    auto code = qr->Next(base::Context::Background());
    fake.Ask(Json{{"cmd", "scan"}, {"qr", code->Code}});
    wait([&] { return connected >= 1; });
  }

  template <class F>
  void wait(F done) {
    std::unique_lock lock(mu);
    cv.wait(lock, done);
  }

  // Each contact has a LID, as on WhatsApp, so the library learns it once
  // instead of asking the server at every message.
  Json send(int n, const std::string& from) {
    return fake.Ask(Json{{"cmd", "send"}, {"from", from}, {"lid", "7" + from + "@lid"}, {"text", "message " + std::to_string(n)}})["result"];
  }
};

Link& TheLink() {
  static Link link;
  return link;
}

void BM_StanzaToConfirmedSave(benchmark::State& state) {
  Link& l = TheLink();
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    Json sent = l.send(++n, "4915150000050");
    l.fake.Ask(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", sent.value("id", "")}}}});
    const double d = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ms.push_back(d);
    state.SetIterationTime(d / 1000);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_StanzaToConfirmedSave)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_OfflineBacklogDrained(benchmark::State& state) {
  Link& l = TheLink();
  const int backlog = static_cast<int>(state.range(0));
  for (auto _ : state) {
    l.client->Disconnect();
    size_t before = 0, connectedBefore = 0;
    {
      std::lock_guard lock(l.mu);
      before = l.saved;
      connectedBefore = l.connected;
    }
    for (int i = 0; i < backlog; ++i) l.send(i, "49151500001" + std::to_string(10 + i % 50));
    const auto t0 = Clock::now();
    (void)l.client->Connect(base::Context::Background());
    l.wait([&] { return l.saved >= before + static_cast<size_t>(backlog) && l.connected > connectedBefore; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["bridge_rss_mb"] = static_cast<double>(wa::testutil::FindBridgeProcess().rssKB) / 1024;
}
BENCHMARK(BM_OfflineBacklogDrained)->Arg(10000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// A 10 MB photo from the fake's media server into a temporary file: fetched,
// checked against its encrypted hash and MAC and decrypted by the bridge,
// then read back and checked against its plain hash by the client.
void BM_PhotoDownloadedAndChecked(benchmark::State& state) {
  Link& l = TheLink();
  const int64_t size = 10 << 20;
  Json up = l.fake.Ask(Json{{"cmd", "media_upload"}, {"size", size}, {"media_type", "image"}})["result"];
  wa::MediaDownload d;
  d.directPath = up.value("direct_path", "");
  d.mediaKey = *wa::Base64Decode(up.value("media_key", ""));
  d.fileSHA256 = *wa::Base64Decode(up.value("file_sha256", ""));
  d.fileEncSHA256 = *wa::Base64Decode(up.value("file_enc_sha256", ""));
  d.keyInfo = "WhatsApp Image Keys";
  d.mediaType = "image";
  std::string path = (l.dir.path() / "dl-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto st = l.client->DownloadMediaWithPathToFile(base::Context::Background(), d, fd);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  ::close(fd);
  ::unlink(path.c_str());
  state.counters["MB_per_s"] = static_cast<double>(state.iterations()) * static_cast<double>(size) / (1 << 20) / seconds;
}
BENCHMARK(BM_PhotoDownloadedAndChecked)->Iterations(100)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
