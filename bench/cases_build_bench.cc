// The case index build over the generated archive with a complaint chat added
// whose form posts are about 5 % of all messages (English, Bengali and Banglish
// forms, reposts, forms without an SR, two-form posts, bursts), and a hit of
// the server's kept index. The generated archive is copied first, so the
// build's first-run marking of complaint chats never changes the shared copy.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "bench/archive_gen.h"
#include "internal/cases/cases.h"
#include "internal/web/server.h"

namespace {

using namespace pel;

std::string formText(std::mt19937_64& rng, int64_t i) {
  const std::string sr = std::to_string(2405000000LL + i);
  const std::string code = "5150201AA" + std::to_string(1000 + i % 9000);
  switch (rng() % 6) {
    case 0:
      return "এসআর নং: " + sr + "\nবারকোড: " + code + "\nমডেল: আরটি ১৮৫\nসমস্যা: ঠান্ডা হয় না\nবিস্তারিত: গ্যাস কম";
    case 1:
      return "Csm: Bogura\nSr: " + sr + "\nBarcode: " + code + "\nWarranty: ha\nProblem: thanda hoy na\nDetails: pani pore";
    case 2:  // no SR: paired with an SR post of the same unit, or a case of its own
      return "Expert ID: 77\nBarcode: " + code + "\nModel: RT-185\nProblem: noise from back";
    case 3:  // two forms in one post
      return "SR: " + sr + "\nModel: RT-185\nProblem: noise\n\nSR: " + std::to_string(3405000000LL + i) +
             "\nModel: RT-250\nProblem: door broken";
    default:
      return "Service centre: Mirpur\nExpert ID: 77\nSR No: " + sr + "\nBarcode: " + code +
             "\nModel: RT-185\nWithin warranty: yes\nSales date: 12-Jan-2024\nActual problem: Noise, less cooling\n"
             "Details: fan blade touching the cover";
  }
}

// A private copy of the generated archive of n messages with a complaint chat
// of about n/20 form posts; null when it can't be made.
std::shared_ptr<store::DB> archiveWithForms(int64_t n, std::filesystem::path& dir) {
  {
    auto src = bench::OpenOrGenerate(n);
    if (!src) return nullptr;
    const auto from = src->Dir;
    src->Close();
    dir = std::filesystem::temp_directory_path() / ("pel-bench-cases-" + std::to_string(n));
    std::filesystem::remove_all(dir);
    std::filesystem::copy(from, dir, std::filesystem::copy_options::recursive);
  }
  auto db = store::Open(dir);
  if (!db) return nullptr;
  std::mt19937_64 rng(7);
  const int64_t forms = n / 20;
  auto s = (*db)->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.ExecScript(
            "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES('complaints@g.us', 'group', 1, 'bench');"
            "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('complaints@g.us', 'full', 1, 'bench');"
            "INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('complaints@g.us', 'complaints', 1, 'bench');"
            "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
            "VALUES('md_live', 'message', 1, X'00', X'00', X'00');");
        !r)
      return r;
    const int64_t raw = c.LastInsertId();
    int64_t ts = 1'700'000'000'000;
    for (int64_t i = 0; i < forms; ++i) {
      ts += (i % 10 < 3) ? 600'000 : 3'600'000 * static_cast<int64_t>(1 + rng() % 5);  // some bursts
      // Every tenth post repeats an earlier one.
      const int64_t k = (i % 10 == 9 && i > 20) ? i - 7 : i;
      if (auto r = c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id, "
                          "body) VALUES('complaints@g.us', ?, 0, 'text', ?, ?, 'md_live', ?, ?)",
                          "F" + std::to_string(i), ts, ts, raw, formText(rng, k));
          !r)
        return r;
    }
    return base::Ok();
  });
  if (!s) return nullptr;
  return *db;
}

void BM_FullBuild(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(state.range(0), dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  size_t cases = 0;
  for (auto _ : state) {
    auto ix = cases::Build(base::Context(), *db);
    if (!ix) {
      state.SkipWithError(ix.error().Message().c_str());
      break;
    }
    cases = (*ix)->Cases.size();
  }
  state.counters["cases"] = static_cast<double>(cases);
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_FullBuild)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CaseIndexHit(benchmark::State& state) {
  std::filesystem::path dir;
  auto db = archiveWithForms(10'000, dir);
  if (!db) {
    state.SkipWithError("no archive");
    return;
  }
  web::Server srv;
  srv.DB = db;
  if (!srv.caseIndex(base::Context())) state.SkipWithError("build failed");
  for (auto _ : state) benchmark::DoNotOptimize(srv.caseIndex(base::Context()));
  db->Close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CaseIndexHit)->Unit(benchmark::kMicrosecond);

}  // namespace
