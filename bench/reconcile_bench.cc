// Pairing of export rows with live copies: one ordinary minute, one crowded
// minute where everything resembles everything, and a whole export of 100,000
// lines written against 100,000 live rows.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/chats.h"
#include "internal/store/message.h"
#include "internal/store/raw.h"
#include "internal/store/reconcile.h"

namespace {

using namespace pel;
using store::PairRow;

constexpr int64_t kT0 = 1'709'633'700'000;  // the start of a minute

PairRow row(int64_t id, std::string text, int64_t ts, std::string prec, std::string sender) {
  PairRow r;
  r.id = id;
  r.kind = "text";
  r.text = store::NormText(text);
  r.ts = ts;
  r.prec = std::move(prec);
  r.sender = std::move(sender);
  r.kinds.pn = !r.sender.empty();
  r.resolved = r.kinds.pn;
  return r;
}

// A busy group minute: a few people, some short replies that repeat, most
// messages distinct; every export row has its live copy.
void BM_PairBucket50x50(benchmark::State& state) {
  std::vector<PairRow> xs, rs;
  for (int i = 0; i < 50; ++i) {
    const std::string who = "person" + std::to_string(i % 5);
    const std::string text = i % 7 == 0 ? "ok" : "complaint " + std::to_string(i) + " the fridge is not cooling";
    xs.push_back(row(i, text, kT0, "min", who));
    rs.push_back(row(1000 + i, text, kT0 + i * 1000 + 17, "ms", who));
  }
  for (auto _ : state) benchmark::DoNotOptimize(store::pairBucket(xs, rs, false));
}
BENCHMARK(BM_PairBucket50x50)->Unit(benchmark::kMillisecond);

// The worst minute: every export row matches every live row only through a
// mention (so every comparison runs a pattern), and two export names face one
// live sender, so no level can accept anything and every pass runs.
void BM_PairBucket500x500(benchmark::State& state) {
  std::vector<PairRow> xs, rs;
  for (int i = 0; i < 500; ++i) {
    PairRow x = row(i, "please check @rahim unit twelve before noon", kT0, "min", "");
    x.sender = i % 2 ? "name-a" : "name-b";
    x.senderAddr = i % 2 ? "Rahim" : "Karim";
    xs.push_back(std::move(x));
    rs.push_back(row(1000 + i, "please check @8801712345678 unit twelve before noon", kT0 + i * 100, "ms", "p"));
  }
  for (auto _ : state) {
    auto pairs = store::pairBucket(xs, rs, false);
    if (!pairs.empty()) state.SkipWithError("the crowded minute must stay unpaired");
    benchmark::DoNotOptimize(pairs);
  }
}
BENCHMARK(BM_PairBucket500x500)->Unit(benchmark::kMillisecond);

struct Archive {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pel-bench-" + base::Hex(base::RandomBytes(6)));
  std::shared_ptr<store::DB> db = *store::Open(dir);
  ~Archive() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// A chat export of 100,000 lines (minute precision, about two messages a
// minute) imported in one write against the 100,000 live rows it repeats; each
// line reconciles its minute as it is written. Timed: the import only.
void BM_ExportAgainstLive100k(benchmark::State& state) {
  constexpr int kRows = 100'000;
  constexpr std::string_view kChat = "8801700000000-1600000000@g.us";
  auto text = [](int i) { return "message " + std::to_string(i) + " about unit " + std::to_string(i % 97); };
  Archive a;
  int64_t raw = 0;
  auto setup = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
    if (auto s = store::UpsertChat(tx, kChat, "group", "Service team", "md_live"); !s) return s;
    auto r = store::AppendRaw(tx, "md_live", "message", "{}");
    if (!r) return std::unexpected(r.error());
    raw = *r;
    for (int i = 0; i < kRows; ++i) {
      store::Message m;
      m.ChatID = std::string(kChat);
      m.StanzaID = "3EB0" + std::to_string(1'000'000 + i);
      m.Kind = "text";
      m.TsSent = kT0 + int64_t{i} * 30'000 + 1234;
      m.Body = text(i);
      m.Source = "md_live";
      m.RawID = raw;
      if (auto u = store::UpsertMessage(tx, m); !u) return std::unexpected(u.error());
    }
    return {};
  });
  if (!setup) {
    state.SkipWithError(setup.error().Message().c_str());
    return;
  }

  for (auto _ : state) {
    int64_t merged = 0;
    auto s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
      for (int i = 0; i < kRows; ++i) {
        store::Message m;
        m.ChatID = std::string(kChat);
        m.ExportKey = std::to_string(i);
        m.Kind = "text";
        m.TsSent = store::bucketStart(kT0 + int64_t{i} * 30'000 + 1234);
        m.TsPrecision = "min";
        m.Body = text(i);
        m.Source = "export_txt";
        m.RawID = raw;
        auto u = store::UpsertMessage(tx, m);
        if (!u) return std::unexpected(u.error());
        merged += u->created ? 0 : 1;
      }
      return {};
    });
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
    } else if (merged != kRows) {
      state.SkipWithError(("only " + std::to_string(merged) + " lines were paired").c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ExportAgainstLive100k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
