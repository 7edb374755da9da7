// Archive care on a generated archive (1,000,000 messages unless
// PEL_BENCH_MESSAGES says otherwise; see bench/archive_gen.h): the health page
// (p50 and p99 in ms), the raw log's chain check (MB/s of payload on one
// core), and copies of the largest chat: the spreadsheet (rows/s) and the zip
// (time to the first byte per 10,000 messages, and the whole zip); and a 1 GB
// chat-export upload to a fresh archive through the loopback server (MB/s until
// the answer with the job's id).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "bench/archive_gen.h"
#include "internal/store/raw.h"
#include "internal/web/http/wire_test.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/web.h"

namespace {

using namespace pel;

const std::string kKey(48, 'a');

struct Setup {
  web::Server srv;
  web::HandlerFunc h;
  std::string chat;  // the chat with the most messages
  int64_t chatMessages = 0;
  Setup() {
    int64_t n = 1'000'000;
    if (const char* v = std::getenv("PEL_BENCH_MESSAGES")) n = std::stoll(v);
    srv.DB = bench::OpenOrGenerate(n);
    if (!srv.DB) std::abort();
    srv.AccessKey = kKey;
    h = srv.Handler();
    auto c = srv.DB->Read(base::Context());
    if (!c) std::abort();
    auto row = (*c)->QueryRow(
        "SELECT m.chat_id, COUNT(*) FROM v_message m JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' "
        "WHERE m.is_stub=0 GROUP BY m.chat_id ORDER BY 2 DESC LIMIT 1");
    if (!row) std::abort();
    chat = row->Text(0);
    chatMessages = row->Int(1);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

web::Request get(const std::string& target) {
  web::Request r = web::NewRequest("GET", target);
  r.headers.emplace("Host", "127.0.0.1:8765");
  r.headers.emplace("X-Pellistan-Key", kKey);
  return r;
}

// Takes a streamed body and counts it; notes when the first piece came.
class counter final : public web::BodyWriter {
 public:
  bool Write(std::string_view piece) override {
    if (bytes == 0) first = std::chrono::steady_clock::now();
    bytes += piece.size();
    return true;
  }
  bool Gone() const override { return false; }
  size_t bytes = 0;
  std::chrono::steady_clock::time_point first;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

void BM_Health(benchmark::State& state) {
  Setup& s = setup();
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    web::Response w;
    s.h(w, get("/api/health"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (w.status != 200) state.SkipWithError("health failed");
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
}
BENCHMARK(BM_Health)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CheckChain(benchmark::State& state) {
  Setup& s = setup();
  auto c = s.srv.DB->Read(base::Context());
  int64_t bytes = *(*c)->QueryInt("SELECT COALESCE(SUM(length(payload)),0) FROM raw_event");
  for (auto _ : state) {
    auto r = store::VerifyChain(*s.srv.DB, base::Context());
    if (!r || r->bad != 0) state.SkipWithError("chain check failed");
  }
  state.SetBytesProcessed(bytes * state.iterations());
}
BENCHMARK(BM_CheckChain)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CopyCSV(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    web::Response w;
    s.h(w, get("/export?format=csv&chats=" + web::QueryEscape(s.chat)));
    counter out;
    if (w.stream) w.stream(out);
    benchmark::DoNotOptimize(out.bytes);
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(s.chatMessages * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CopyCSV)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CopyZip(benchmark::State& state) {
  Setup& s = setup();
  double firstMS = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    web::Response w;
    s.h(w, get("/export?chats=" + web::QueryEscape(s.chat)));
    counter out;
    if (w.stream) w.stream(out);
    firstMS = std::chrono::duration<double, std::milli>(out.first - t0).count();
    state.counters["zip_MB"] = static_cast<double>(out.bytes) / 1e6;
  }
  state.counters["messages"] = static_cast<double>(s.chatMessages);
  state.counters["first_byte_ms_per_10k"] =
      firstMS * 10'000 / static_cast<double>(std::max<int64_t>(1, s.chatMessages));
}
BENCHMARK(BM_CopyZip)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Upload1GB(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "pel-bench-upload";
  std::filesystem::remove_all(dir);
  web::Server srv;
  auto db = store::Open(dir);
  if (!db) std::abort();
  srv.DB = *db;
  srv.AccessKey = kKey;
  web::HttpServer http;
  if (!http.Listen("127.0.0.1", 0)) std::abort();
  http.Start(srv.Handler());
  const std::string piece(1 << 20, 'm');
  const int parts = 32, perPart = 32;  // 32 files of 32 MiB
  for (auto _ : state) {
    web::testutil::RawConn c(http.Port());
    std::string chat =
        "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"Chat.txt\"\r\n\r\n"
        "05/03/2024, 14:22 - Shop: hello\r\n";
    std::vector<std::string> heads;
    size_t length = chat.size() + 9;
    for (int i = 0; i < parts; ++i) {
      heads.push_back("--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"VID-" + std::to_string(i) +
                      ".mp4\"\r\n\r\n");
      length += heads.back().size() + perPart * piece.size() + 2;
    }
    std::string head =
        "POST /api/imports/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(http.Port()) +
        "\r\nOrigin: http://127.0.0.1:" + std::to_string(http.Port()) + "\r\nX-Pellistan-Key: " + kKey +
        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
        "\r\nConnection: close\r\n\r\n";
    bool ok = c.Send(head) && c.Send(chat);
    for (int i = 0; ok && i < parts; ++i) {
      ok = c.Send(heads[i]);
      for (int k = 0; ok && k < perPart; ++k) ok = c.Send(piece);
      ok = ok && c.Send("\r\n");
    }
    ok = ok && c.Send("--XyZ--\r\n");
    std::string got = c.ReadAll();
    if (!ok || !got.starts_with("HTTP/1.1 200")) state.SkipWithError("upload refused");
    state.SetBytesProcessed(static_cast<int64_t>(length));
    state.PauseTiming();
    srv.impl().jobs.wait();
    state.ResumeTiming();
  }
  http.Shutdown(std::chrono::seconds(5));
  srv.DB->Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Upload1GB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
