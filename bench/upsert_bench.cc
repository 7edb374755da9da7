// Message upserts per second inside one transaction: new messages (with both
// search indexes, entities and mentions) and copies of messages already held.
// New messages run with or without the triggers that keep the archive's totals
// and with or without those that feed the change log of message (the first
// and second args), which shows what keeping each costs per message.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "internal/store/store.h"

namespace {

using namespace pel;

constexpr std::string_view kChat = "120363000000000009@g.us";
constexpr int64_t kBatch = 5000;

struct Archive {
  std::filesystem::path dir;
  std::shared_ptr<store::DB> db;
  std::string sender;
  Archive() {
    dir = std::filesystem::temp_directory_path() / ("pel-bench-" + base::Hex(base::RandomBytes(6)));
    db = *store::Open(dir);
    auto s = db->Write({}, [&](store::Tx& tx) -> base::Status {
      if (auto c = store::UpsertChat(tx, kChat, "group", "Service team", "md_live"); !c) return c;
      auto id = store::ResolveIdentity(tx, "pn", "8801711111111@s.whatsapp.net", "md_live");
      if (!id) return std::unexpected(id.error());
      sender = *id;
      return {};
    });
    if (!s) std::abort();
  }
  // Drops the triggers that keep the totals and the chats' numbers (this
  // bench's own archive only).
  void dropTotals() {
    auto s = db->Write({}, [](store::Tx& tx) {
      return tx.Conn().ExecScript(
          "DROP TRIGGER m_total_ai; DROP TRIGGER m_total_ad; DROP TRIGGER m_total_au; DROP TRIGGER m_media_total_au; "
          "DROP TRIGGER mm_total_ai; DROP TRIGGER mm_total_ad; DROP TRIGGER mm_total_au; DROP TRIGGER m_person_ai; "
          "DROP TRIGGER m_person_ad; DROP TRIGGER m_parts_au; "
          "DROP TRIGGER ms_source_ai; DROP TRIGGER ms_source_ad; DROP TRIGGER me_code_ai; DROP TRIGGER me_code_ad; "
          "DROP TRIGGER m_version_ai; DROP TRIGGER m_version_ad; DROP TRIGGER m_version_au; "
          "DROP TRIGGER mm_version_ai; DROP TRIGGER mm_version_ad; DROP TRIGGER mm_version_au;");
    });
    if (!s) std::abort();
  }
  // Drops the triggers that feed the change log (this bench's own archive only).
  void dropChangeLog() {
    auto s = db->Write({}, [](store::Tx& tx) {
      return tx.Conn().ExecScript(
          "DROP TRIGGER m_change_ai; DROP TRIGGER m_change_ad; DROP TRIGGER m_change_au; DROP TRIGGER mm_change_ai; "
          "DROP TRIGGER mm_change_ad; DROP TRIGGER mm_change_au; DROP TRIGGER me_change_ai; DROP TRIGGER me_change_ad; "
          "DROP TRIGGER me_change_au;");
    });
    if (!s) std::abort();
  }
  ~Archive() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// A live message of typical length, with an SR number, a barcode and a mention.
store::Message liveMessage(const Archive& a, int64_t n, int64_t raw) {
  store::Message m;
  m.ChatID = std::string(kChat);
  m.StanzaID = "3EB0" + std::to_string(1'000'000 + n);
  m.SenderIdentityID = a.sender;
  m.SenderAddr = "8801711111111@s.whatsapp.net";
  m.Kind = "text";
  m.TsSent = 1'700'000'000'000 + n * 1'500;
  m.Body = "Unit " + std::to_string(n % 97) +
           " fridge not cooling, customer called twice. SR: " + std::to_string(4'000'000 + n) + " parcel 1234567AB" +
           std::to_string(1000 + n % 9000) + " আজকে দেখা হবে";
  m.Mentions = {{a.sender, "@Karim"}};
  m.Source = "md_live";
  m.RawID = raw;
  m.Reconcile = true;
  return m;
}

base::Status upsertBatch(store::Tx& tx, const Archive& a, int64_t first, int64_t raw) {
  for (int64_t i = 0; i < kBatch; ++i) {
    store::Message m = liveMessage(a, first + i, raw);
    if (auto r = store::UpsertMessage(tx, m); !r) return std::unexpected(r.error());
  }
  return {};
}

void BM_UpsertNewMessages(benchmark::State& state) {
  Archive a;
  if (state.range(0) == 0) a.dropTotals();
  if (state.range(1) == 0) a.dropChangeLog();
  int64_t next = 0;
  for (auto _ : state) {
    auto s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
      auto raw = store::AppendRaw(tx, "md_live", "message", "batch");
      if (!raw) return std::unexpected(raw.error());
      return upsertBatch(tx, a, next, *raw);
    });
    next += kBatch;
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpsertNewMessages)
    ->ArgNames({"totals", "changes"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);

void BM_UpsertKnownCopies(benchmark::State& state) {
  Archive a;
  auto s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
    auto raw = store::AppendRaw(tx, "md_history", "history", "first");
    if (!raw) return std::unexpected(raw.error());
    return upsertBatch(tx, a, 0, *raw);
  });
  if (!s) state.SkipWithError(s.error().Message().c_str());
  for (auto _ : state) {
    // Each round is a fresh delivery of the same messages: a new source row
    // each, nothing else to change.
    s = a.db->Write({}, [&](store::Tx& tx) -> base::Status {
      auto raw = store::AppendRaw(tx, "md_live", "message", "again");
      if (!raw) return std::unexpected(raw.error());
      return upsertBatch(tx, a, 0, *raw);
    });
    if (!s) state.SkipWithError(s.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpsertKnownCopies)->Unit(benchmark::kMillisecond);

}  // namespace
