// The linker over generated archives: a first run over 100,000 messages, the
// periodic pass over 1,000,000 messages in which nothing changed, the periodic
// pass after new messages in a tenth of the chats, and one large chat of 60,000
// messages with 6,000 export quotes in an archive of 2,000 or 20,000 people:
// linked whole, and linked again after one new message.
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
    if (auto s = c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
                        "VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !s) {
      return s;
    }
    if (auto s = c.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?1-1) "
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

// `people` identities, one in ten merged into the one before it, each with an
// address and a name; and one group chat "big@g.us" of `messages` messages
// spoken by the first 40 people, a fifth photos, with `quotes` export reply
// quotes (named by the quoted person's name, quoting the start of a message
// some way back).
pel::base::Status fillPeopleAndChat(DB& db, int64_t people, int64_t messages, int64_t quotes) {
  return db.Write(Context(), [&](Tx& tx) -> pel::base::Status {
    auto& c = tx.Conn();
    const char* script[] = {
        "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
        "VALUES('md_live', 'message', 1, X'00', X'00', X'00')",
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?1-1) "
        "INSERT INTO identity(identity_id, kind, created_at, merged_into, merged_at) "
        "SELECT 'id' || i, 'user', 1, CASE WHEN i % 10 = 9 THEN 'id' || (i - 1) END, "
        "CASE WHEN i % 10 = 9 THEN 1 END FROM n",
        "INSERT INTO identity_address(identity_id, addr_type, address, valid_from, source) "
        "SELECT identity_id, 'pn', substr(identity_id, 3) || '@s.whatsapp.net', 1, 'md_live' FROM identity",
        "INSERT INTO identity_name(identity_id, name_type, name, first_seen, last_seen) "
        "SELECT identity_id, 'push_name', 'Person ' || substr(identity_id, 3), 1, 1 FROM identity",
        "INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) "
        "VALUES('big@g.us', 'group', 'big', 1, 'md_live')",
    };
    for (size_t k = 0; k < std::size(script); ++k) {
      auto s = k == 1 ? c.Exec(script[k], people) : c.Exec(script[k]);
      if (!s) return s;
    }
    // Message i is spoken by person (i / 3) % 40; every (messages / quotes)-th
    // message quotes the start of message i - 37 by its speaker's name.
    return c.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i < ?1-1) "
        "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
        "ts_archived, body, quoted_sender_addr, quoted_preview, source, raw_id) "
        "SELECT 'big@g.us', 'B' || i, 0, 'id' || ((i / 3) % 40), ((i / 3) % 40) || '@s.whatsapp.net', "
        "CASE WHEN i % 5 = 4 THEN 'image' ELSE 'text' END, ?3 + i * 10000, ?3, "
        "CASE WHEN i % 5 = 4 THEN NULL ELSE 'note ' || i || ' about the unit ' || (i * 7919 % 100003) || "
        "' and its compressor' END, "
        "CASE WHEN i % (?1 / ?2) = 0 AND i >= 40 THEN 'Person ' || (((i - 37) / 3) % 40) END, "
        "CASE WHEN i % (?1 / ?2) = 0 AND i >= 40 THEN 'note ' || (i - 37) || ' about the unit ' || ((i - 37) * 7919 % "
        "100003) "
        "END, 'md_live', 1 FROM n",
        messages, quotes, kBase);
  });
}

// Links the large chat once (the first run a process makes), then measures
// linking it again, after one new message each round when `grow` is set, or
// whole (every run forgets what the previous one found) when not.
void bigChat(benchmark::State& state, bool grow) {
  TempArchive a;
  if (!a.db || !fillPeopleAndChat(*a.db, state.range(0), 60'000, 6'000)) {
    state.SkipWithError("setup failed");
    return;
  }
  auto first = pel::linker::Run(Context(), *a.db, {});
  if (!first || first->Chats != 1 || first->ExportQuotes < 5'000) {
    state.SkipWithError("first run failed");
    return;
  }
  int64_t next = 60'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto w = a.db->Write(Context(), [&](Tx& tx) -> pel::base::Status {
      if (!grow) {
        pel::linker::forgetLinked();
        return tx.Conn().Exec("DELETE FROM meta WHERE key LIKE 'linked:%'");
      }
      return tx.Conn().Exec(
          "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
          "ts_archived, body, source, raw_id) VALUES('big@g.us', 'B' || ?1, 0, 'id3', '3@s.whatsapp.net', 'text', "
          "?2 + ?1 * 10000, ?2, 'one more note ' || ?1, 'md_live', 1)",
          next, kBase);
    });
    ++next;
    state.ResumeTiming();
    auto st = pel::linker::Run(Context(), *a.db, {});
    if (!w || !st || st->Chats != 1) {
      state.SkipWithError("run failed");
      return;
    }
    state.counters["quotes"] = static_cast<double>(st->ExportQuotes);
  }
}

void BigChatWhole(benchmark::State& state) { bigChat(state, false); }
BENCHMARK(BigChatWhole)->Arg(2'000)->Arg(20'000)->ArgName("people")->Unit(benchmark::kMillisecond)->UseRealTime();

void BigChatOneNewMessage(benchmark::State& state) { bigChat(state, true); }
BENCHMARK(BigChatOneNewMessage)
    ->Arg(2'000)
    ->Arg(20'000)
    ->ArgName("people")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// The periodic pass after live capture wrote one message into each of a
// tenth of the chats: those chats are linked again, the others skipped.
void SomeChatsChanged(benchmark::State& state) {
  TempArchive a;
  if (!a.db || !fill(*a.db, state.range(0), state.range(1))) {
    state.SkipWithError("setup failed");
    return;
  }
  if (auto first = pel::linker::Run(Context(), *a.db, {}); !first || first->Chats != state.range(1)) {
    state.SkipWithError("first run failed");
    return;
  }
  const int64_t changed = state.range(1) / 10;
  int64_t next = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    auto w = a.db->Write(Context(), [&](Tx& tx) -> pel::base::Status {
      for (int64_t c = 0; c < changed; ++c, ++next) {
        if (auto s = tx.Conn().Exec(
                "INSERT INTO message(chat_id, stanza_id, from_me, sender_addr, kind, ts_sent, ts_archived, body, "
                "source, raw_id) VALUES('c' || ?1 || '@g.us', 'N' || ?2, 0, 'p1', 'text', ?3 + ?2 * 10000, ?3, "
                "'a new message', 'md_live', 1)",
                c * 10, next, kBase);
            !s) {
          return s;
        }
      }
      return {};
    });
    state.ResumeTiming();
    auto st = pel::linker::Run(Context(), *a.db, {});
    if (!w || !st || st->Chats != changed) {
      state.SkipWithError("run failed");
      return;
    }
  }
  state.counters["chats"] = static_cast<double>(changed);
}
BENCHMARK(SomeChatsChanged)
    ->Args({200'000, 100})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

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
