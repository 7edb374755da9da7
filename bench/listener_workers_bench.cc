// Live capture's workers: filing a large history blob (and how long a live
// message waits meanwhile), and the periodic queries of the workers on a large
// generated archive. Sizes: PEL_BENCH_MESSAGES (default 1,000,000 messages,
// with twice as many raw rows).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "internal/listener/workers.h"
#include "internal/store/store.h"

namespace {

using namespace pel;

const wa::JID kOwn{"15550000000", 0, 5, 0, "s.whatsapp.net"};
const wa::JID kOwnLID{"8100000000", 0, 0, 0, "lid"};

struct Live {
  std::filesystem::path dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<listener::Listener> l;
  std::shared_ptr<wa::FakeClient> cli;

  Live() {
    dir = std::filesystem::temp_directory_path() / ("pel-bench-" + base::Hex(base::RandomBytes(6)));
    db = *store::Open(dir);
    std::filesystem::create_directories(dir / "session");
    auto st = *wa::SessionStore::Open((dir / "session" / "whatsapp-session.db").string(), nullptr);
    (void)st->Upgrade({});
    auto dev = *st->GetFirstDevice({});
    (void)dev->SetPaired({}, kOwn, kOwnLID, "Me");
    st->Close();
    listener::Options o;
    o.workers = false;
    o.debug = false;
    o.factory = [this](std::shared_ptr<wa::Device> d, const wa::ClientOptions&, std::shared_ptr<wa::Logger> log) {
      cli = std::make_shared<wa::FakeClient>(std::move(d), std::move(log));
      return cli;
    };
    l = *listener::Listener::New(db, o);
    if (!l->Start({})) std::abort();
    // The connect runs on the listener's own task.
    if (!l->WaitFor({}, [](const listener::Status& s) { return s.State == listener::State::Connected; })) std::abort();
  }
  ~Live() {
    l->Stop();
    l.reset();
    cli.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// A history blob of n text messages over 40 chats.
std::string blobOf(int n, int round) {
  wa::proto::HistorySync h;
  h.set_synctype(wa::proto::FULL);
  const int chats = 40;
  for (int c = 0; c < chats; c++) {
    auto* conv = h.add_conversations();
    const std::string chat = "1555" + std::to_string(1'000'000 + c) + "@s.whatsapp.net";
    conv->set_id(chat);
    conv->set_name("Customer " + std::to_string(c));
    for (int i = c; i < n; i += chats) {
      auto* web = conv->add_messages()->mutable_message();
      web->mutable_key()->set_remotejid(chat);
      web->mutable_key()->set_fromme(i % 3 == 0);
      web->mutable_key()->set_id("H" + std::to_string(round) + "X" + std::to_string(i));
      web->mutable_message()->set_conversation(
          "Unit " + std::to_string(i % 97) +
          " fridge not cooling, customer called twice. SR: " + std::to_string(4'000'000 + i));
      web->set_messagetimestamp(static_cast<uint64_t>(base::NowMS() / 1000 - 3600 - i));
    }
  }
  return h.SerializeAsString();
}

// Filing a 20,000-message blob; "stall_ms" is how long one live message,
// handed over just after the filing began, waited for its acknowledgement.
void BM_FileHistoryBlob(benchmark::State& state) {
  Live live;
  const int n = static_cast<int>(state.range(0));
  auto& m = live.l->impl();
  int round = 0;
  double stall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string payload = blobOf(n, round++);
    int64_t raw = 0;
    (void)live.db->Write({}, [&](store::Tx& tx) -> base::Status {
      auto r = store::AppendRaw(tx, "md_history", "history_sync:FULL", payload);
      if (!r) return base::Fail(r.error());
      raw = *r;
      // Every chat kept in full, so every message is filed.
      for (int c = 0; c < 40; c++) {
        const std::string chat = "1555" + std::to_string(1'000'000 + c) + "@s.whatsapp.net";
        if (auto s = store::UpsertChat(tx, chat, "individual", "", "md_history"); !s) return s;
        if (auto s = store::SetChatKeep(tx, chat, "full", "you"); !s) return s;
      }
      return base::Ok();
    });
    state.ResumeTiming();
    auto filing =
        std::async(std::launch::async, [&] { return listener::normaliseHistory(m, raw, "md_history", payload, ""); });
    // Past the blob's decoding, into its write.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    wa::MessageEvent ev;
    ev.Info.Chat = *wa::ParseJID("15559990000@s.whatsapp.net");
    ev.Info.Sender = ev.Info.Chat;
    ev.Info.ID = "LIVE" + std::to_string(round);
    ev.Info.Timestamp = base::NowMS();
    ev.RawMessage.set_conversation("live while filing");
    wa::UnwrapRaw(ev);
    const auto t0 = std::chrono::steady_clock::now();
    (void)live.cli->Deliver(ev);
    stall = std::max(stall, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (auto st = filing.get(); !st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["stall_ms"] = stall;
}
BENCHMARK(BM_FileHistoryBlob)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Live messages acknowledged while a 20,000-message blob is filed: one every
// 20 ms from the start of the filing to its end. Counters: the acknowledgement
// time's p50, p99 and max in ms, over all live messages of all iterations.
void BM_LiveAckWhileFilingHistory(benchmark::State& state) {
  Live live;
  const int n = static_cast<int>(state.range(0));
  auto& m = live.l->impl();
  int round = 0, seq = 0;
  std::vector<double> acks;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string payload = blobOf(n, 100 + round++);
    int64_t raw = 0;
    (void)live.db->Write({}, [&](store::Tx& tx) -> base::Status {
      auto r = store::AppendRaw(tx, "md_history", "history_sync:FULL", payload);
      if (!r) return base::Fail(r.error());
      raw = *r;
      for (int c = 0; c < 40; c++) {
        const std::string chat = "1555" + std::to_string(1'000'000 + c) + "@s.whatsapp.net";
        if (auto s = store::UpsertChat(tx, chat, "individual", "", "md_history"); !s) return s;
        if (auto s = store::SetChatKeep(tx, chat, "full", "you"); !s) return s;
      }
      return base::Ok();
    });
    state.ResumeTiming();
    auto filing =
        std::async(std::launch::async, [&] { return listener::normaliseHistory(m, raw, "md_history", payload, ""); });
    while (filing.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      wa::MessageEvent ev;
      ev.Info.Chat = *wa::ParseJID("15559990000@s.whatsapp.net");
      ev.Info.Sender = ev.Info.Chat;
      ev.Info.ID = "LIVE" + std::to_string(seq++);
      ev.Info.Timestamp = base::NowMS();
      ev.RawMessage.set_conversation("live while filing");
      wa::UnwrapRaw(ev);
      const auto t0 = std::chrono::steady_clock::now();
      (void)live.cli->Deliver(ev);
      acks.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    if (auto st = filing.get(); !st) state.SkipWithError(st.error().Message().c_str());
  }
  std::sort(acks.begin(), acks.end());
  auto pct = [&](double p) {
    return acks.empty() ? 0.0
                        : acks[std::min(acks.size() - 1, static_cast<size_t>(p * static_cast<double>(acks.size())))];
  };
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["live_msgs"] = static_cast<double>(acks.size());
  state.counters["ack_p50_ms"] = pct(0.50);
  state.counters["ack_p99_ms"] = pct(0.99);
  state.counters["ack_max_ms"] = acks.empty() ? 0.0 : acks.back();
}
BENCHMARK(BM_LiveAckWhileFilingHistory)->Arg(20'000)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

int64_t messagesWanted() {
  const char* v = std::getenv("PEL_BENCH_MESSAGES");
  return v ? std::atoll(v) : 1'000'000;
}

// A large archive made in bulk: 2 raw rows per message, all but a few
// normalised; 2,000 chats, 40 kept in full; one message in four with a media
// row, nearly all stored; 5,000 gaps.
Live& bigArchive() {
  static Live* live = [] {
    auto* l = new Live();
    const int64_t n = messagesWanted();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = l->db->Write({}, [&](store::Tx& tx) {
      const std::string sql = fmt::format(R"(
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {raw})
INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256, normalized_at)
SELECT 'md_live', CASE WHEN i % 50 = 0 THEN 'history_notification' ELSE 'message' END, i, randomblob(200),
       randomblob(32), randomblob(32), CASE WHEN i % 100000 = 7 THEN NULL ELSE i END FROM k;
WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i < 1999)
INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source)
SELECT '1555' || (1000000 + i) || '@s.whatsapp.net', CASE WHEN i % 5 = 0 THEN 'group' ELSE 'individual' END,
       'Chat ' || i, 0, 'md_live' FROM k;
INSERT INTO chat_keep(chat_id, mode, set_at, set_by) SELECT chat_id, 'full', {now}, 'you' FROM chat
  WHERE rowid % 50 = 0;
WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < {n})
INSERT INTO message(chat_id, stanza_id, from_me, sender_addr, kind, ts_sent, ts_archived, body, source, raw_id)
SELECT '1555' || (1000000 + i % 2000) || '@s.whatsapp.net', 'S' || i, i % 3 = 0, '15551234567@s.whatsapp.net',
       'text', {now} - i * 60000, {now}, 'message ' || i, 'md_live', i * 2 FROM k;
INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES (zeroblob(32), 1, 'x', 0);
INSERT INTO message_media(message_id, media_type, media_key, direct_path, sha256, fetch_status, fetch_attempts,
                          next_attempt_at)
SELECT message_id, 'image', randomblob(32), '/m/' || message_id,
       CASE WHEN message_id % 1000 = 0 THEN NULL ELSE zeroblob(32) END,
       CASE WHEN message_id % 1000 = 0 THEN 'pending' WHEN message_id % 997 = 0 THEN 'expired' ELSE 'stored' END,
       0, NULL FROM message WHERE message_id % 4 = 0;
INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at)
SELECT chat_id, CASE WHEN message_id % 2 = 0 THEN 'undecryptable' ELSE 'missing_media' END, stanza_id, '{{}}',
       CASE WHEN message_id % 10 = 0 THEN 'recovering' ELSE 'filled' END, {now} - 3600000
FROM message WHERE message_id % 200 = 0;
ANALYZE;)",
                                          fmt::arg("raw", 2 * n), fmt::arg("n", n), fmt::arg("now", base::NowMS()));
      return tx.Conn().ExecScript(sql);
    });
    if (!st) {
      fprintf(stderr, "making the archive: %s\n", st.error().Message().c_str());
      std::abort();
    }
    fprintf(stderr, "archive of %lld messages and %lld raw rows made in %.1f s\n", static_cast<long long>(n),
            static_cast<long long>(2 * n),
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return l;
  }();
  return *live;
}

void BM_PeriodicQuery(benchmark::State& state) {
  auto& live = bigArchive();
  auto& m = live.l->impl();
  const int64_t now = base::NowMS();
  size_t rows = 0;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        rows = listener::historyJobs(m, listener::HistoryKind::Notifications, 5).size();
        break;
      case 1:
        rows = listener::historyJobs(m, listener::HistoryKind::Blobs, 2).size();
        break;
      case 2:
        rows = listener::nextMediaJobs(m, 8).size();
        break;
      case 3:
        rows = listener::dueUndecryptable(m, now, 20).size();
        break;
      case 4:
        rows = listener::nextHistoryChat(m, true, now).empty() ? 0 : 1;
        break;
      case 5:
        listener::bringInSwitchedChats(m);
        break;
    }
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_PeriodicQuery)
    ->ArgName("query")  // 0 notifications, 1 blobs, 2 media, 3 undecryptable, 4 next chat, 5 bring-in
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond);

}  // namespace
