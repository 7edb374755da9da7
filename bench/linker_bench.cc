// The linker over generated archives: a first run over 100,000 messages, and
// the periodic pass over 1,000,000 messages in which nothing changed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/linker/internal.h"
#include "internal/store/db.h"

namespace {

using pel::base::Context;
using pel::store::DB;
using pel::store::Tx;

constexpr int64_t kBase = 1'709'633'700'000;

struct TempArchive {
  std::filesystem::path dir;
  std::shared_ptr<DB> db;
  TempArchive() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pel-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) dir = tmpl;
    auto opened = pel::store::Open(dir);
    if (opened) db = *opened;
  }
  ~TempArchive() {
    if (db) db->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Fills the archive in one statement per table: `messages` rows spread over
// `chats` group chats, 10 s apart within a chat, three senders taking turns in
// runs; three in ten are photos (runs of them form albums and take captions),
// some texts reply by stanza id and some quote an earlier text as an export
// would.
pel::base::Status fill(DB& db, int64_t messages, int64_t chats) {
  return db.Write(Context(), [&](Tx& tx) -> pel::base::Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec(
            "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
            "VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !s) {
      return s;
    }
    if (auto s = c.Exec(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?1-1) "
            "INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) "
            "SELECT 'c' || i || '@g.us', 'group', 'chat ' || i, 1, 'md_live' FROM n",
            chats);
        !s) {
      return s;
    }
    return c.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?1-1) "
        "INSERT INTO message(chat_id, stanza_id, from_me, sender_addr, kind, ts_sent, ts_archived, body, "
        "quoted_stanza_id, quoted_preview, source, raw_id) "
        "SELECT 'c' || (i % ?2) || '@g.us', 'S' || i, 0, 'p' || ((i / ?2 / 4) % 3), "
        "CASE WHEN (i / ?2) % 10 < 3 THEN 'image' ELSE 'text' END, ?3 + (i / ?2) * 10000, ?3, "
        "CASE WHEN (i / ?2) % 10 < 3 THEN NULL ELSE 'message number ' || i END, "
        "CASE WHEN (i / ?2) % 13 = 7 THEN 'S' || (i - 4 * ?2) END, "
        "CASE WHEN (i / ?2) % 17 = 9 THEN 'message number ' || (i - 5 * ?2) END, 'md_live', 1 FROM n",
        messages, chats, kBase);
  });
}

void FirstRun(benchmark::State& state) {
  TempArchive a;
  if (!a.db || !fill(*a.db, state.range(0), state.range(1))) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    // Every round links every chat anew.
    (void)a.db->Write(Context(), [](Tx& tx) { return tx.Conn().Exec("DELETE FROM meta WHERE key LIKE 'linked:%'"); });
    state.ResumeTiming();
    auto st = pel::linker::Run(Context(), *a.db, {});
    if (!st || st->Chats != state.range(1)) {
      state.SkipWithError("run failed");
      return;
    }
    state.counters["replies"] = static_cast<double>(st->Replies + st->ExportQuotes);
    state.counters["albums"] = static_cast<double>(st->Albums);
    state.counters["captions"] = static_cast<double>(st->Describes + st->Review);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(FirstRun)->Args({100'000, 100})->Unit(benchmark::kMillisecond)->UseRealTime();

void SkipUnchanged(benchmark::State& state) {
  TempArchive a;
  if (!a.db || !fill(*a.db, state.range(0), state.range(1))) {
    state.SkipWithError("setup failed");
    return;
  }
  // Fingerprints as a finished run leaves them, without the cost of that run.
  std::vector<std::string> chats;
  for (int64_t i = 0; i < state.range(1); ++i) chats.push_back("c" + std::to_string(i) + "@g.us");
  auto w = a.db->Write(Context(), [&](Tx& tx) -> pel::base::Status {
    for (const auto& c : chats) {
      if (auto s = tx.SetMeta(pel::linker::fingerprintKey(c), pel::linker::fingerprint(Context(), *a.db, c)); !s) {
        return s;
      }
    }
    return {};
  });
  if (!w) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto st = pel::linker::Run(Context(), *a.db, {});
    if (!st || st->Chats != 0) {
      state.SkipWithError("a chat was linked");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(SkipUnchanged)->Args({1'000'000, 1'000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
