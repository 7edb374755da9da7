// The web server's own path for one request, without sockets: the guard, the
// gate, the router and the answer. The whole server under load on 127.0.0.1 is
// measured by bench/web_load.sh.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/store/db.h"
#include "internal/web/web.h"

namespace {

const std::string kKey(48, 'a');

struct Setup {
  std::filesystem::path dir;
  pel::web::Server srv;
  pel::web::HandlerFunc h;
  Setup() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pel-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    srv.DB = *pel::store::Open(dir);
    srv.AccessKey = kKey;
    h = srv.Handler();
  }
  ~Setup() {
    srv.DB->Close();
    std::filesystem::remove_all(dir);
  }
};

pel::web::Request request(std::string_view target) {
  auto r = pel::web::NewRequest("GET", target);
  r.headers.emplace("Host", "127.0.0.1:8765");
  r.headers.emplace("Cookie", "theme=dark; pellistan_key=" + kKey);
  return r;
}

void BM_HandlerChain(benchmark::State& state, const char* target) {
  Setup s;
  auto r = request(target);
  for (auto _ : state) {
    pel::web::Response w;
    s.h(w, r);
    benchmark::DoNotOptimize(w.body);
  }
}
BENCHMARK_CAPTURE(BM_HandlerChain, jobs, "/api/jobs");
BENCHMARK_CAPTURE(BM_HandlerChain, index_page, "/chats/12");
BENCHMARK_CAPTURE(BM_HandlerChain, unknown_api, "/api/nothing/here");

}  // namespace
