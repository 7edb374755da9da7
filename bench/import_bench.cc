// Bringing a large chat export into a fresh archive: a folder with a
// 100,000-message .txt, 1,000 of whose messages name a photo of the folder.
// Reports the whole import and how long it held the archive's write lock
// (live capture waits that long), media copies into the vault included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/importexport/importexport.h"
#include "internal/store/db.h"

namespace {

namespace fs = std::filesystem;

constexpr int kMessages = 100'000;
constexpr int kMedia = 1'000;
constexpr size_t kPhotoBytes = 48 << 10;

fs::path tempDir() {
  std::string tmpl = (fs::temp_directory_path() / "pel-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// The export: messages of 12 people over about 70 days, a photo every
// hundredth message, each photo different.
fs::path makeExport(const fs::path& dir) {
  const fs::path folder = dir / "WhatsApp Chat with Service Team";
  fs::create_directories(folder);
  std::ofstream txt(folder / "WhatsApp Chat with Service Team.txt", std::ios::binary);
  txt << "01/01/2024, 08:00 - Rahim created group \"Service Team\"\n";
  std::string photo(kPhotoBytes, '\0');
  int media = 0;
  for (int i = 0; i < kMessages; ++i) {
    const int minute = i;  // one a minute
    const int day = 1 + minute / (24 * 60);
    const int month = 1 + (day - 1) / 28;
    const int dom = 1 + (day - 1) % 28;
    char head[64];
    std::snprintf(head, sizeof head, "%02d/%02d/2024, %02d:%02d - ", dom, month, minute / 60 % 24, minute % 60);
    txt << head << "Person " << (i % 12) << ": ";
    if (i % (kMessages / kMedia) == 0 && media < kMedia) {
      const std::string name = "IMG-2024-WA" + std::to_string(media) + ".jpg";
      txt << name << " (file attached)\nfridge " << i << " not cooling, SR" << (100000 + i) << "\n";
      for (size_t b = 0; b < photo.size(); b += 8) photo[b] = static_cast<char>(media * 31 + b);
      photo.replace(0, 4, std::to_string(10000 + media).substr(1));  // the pattern above repeats every 256
      std::ofstream(folder / name, std::ios::binary) << photo;
      ++media;
    } else {
      txt << "message number " << i << " about unit " << (i * 7919 % 100000) << " @Person " << (i % 5) << "\n";
    }
  }
  return folder;
}

void BM_ImportLargeExport(benchmark::State& state) {
  const fs::path root = tempDir();
  const fs::path exportDir = makeExport(root / "export");
  double lockSeconds = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path data = root / ("data-" + std::to_string(runs));
    auto db = pel::store::Open(data);
    if (!db) {
      state.SkipWithError(db.error().Message().c_str());
      break;
    }
    if (state.range(0) == 0) {  // without the change log of message, to show what feeding it costs
      auto s = (*db)->Write({}, [](pel::store::Tx& tx) {
        return tx.Conn().ExecScript("DROP TRIGGER m_change_ai; DROP TRIGGER m_change_ad; DROP TRIGGER m_change_au;");
      });
      if (!s) {
        state.SkipWithError(s.error().Message().c_str());
        break;
      }
    }
    state.ResumeTiming();

    using clock = std::chrono::steady_clock;
    clock::time_point writing;
    pel::importexport::Options opts;
    opts.Location = *pel::importexport::LoadLocation("Asia/Dhaka");
    opts.Now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    opts.OnProgress = [&](const pel::importexport::Progress& p) {
      if (p.Stage == "writing" && p.Done == 0) writing = clock::now();
      if (p.Stage == "written") lockSeconds += std::chrono::duration<double>(clock::now() - writing).count();
    };
    auto r = pel::importexport::Import(pel::base::Context::Background(), **db, exportDir, opts);
    if (!r || r->Inserted != kMessages || r->MediaStored != kMedia) {
      state.SkipWithError(r ? "not every message or photo was stored" : r.error().Message().c_str());
      break;
    }

    state.PauseTiming();
    (*db)->Close();
    fs::remove_all(data);
    ++runs;
    state.ResumeTiming();
  }
  if (runs > 0) state.counters["write_lock_s"] = lockSeconds / runs;
  state.counters["messages"] = kMessages;
  state.counters["media"] = kMedia;
  fs::remove_all(root);
}
BENCHMARK(BM_ImportLargeExport)
    ->ArgName("changes")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace
