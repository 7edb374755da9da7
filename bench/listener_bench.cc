// Live capture: message events through the handler on disk (write latency per
// event and events per second), a backlog handed over at connect, and the
// decoding, unwrapping and extraction of raw payloads.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "internal/listener/internal.h"
#include "internal/listener/listener.h"
#include "internal/store/store.h"
#include "internal/wa/fake.h"

namespace {

using namespace pel;
using Clock = std::chrono::steady_clock;

const wa::JID kOwn{"15550000000", 0, 5, 0, "s.whatsapp.net"};
const wa::JID kGroup = wa::NewJID("120363000000000001", wa::kGroupServer);

// A data folder on disk with a paired device and a started listener whose
// client is a fake.
struct Link {
  std::filesystem::path dir;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<listener::Listener> l;
  std::shared_ptr<wa::FakeClient> client;

  Link() {
    dir = std::filesystem::temp_directory_path() / ("pel-bench-" + base::Hex(base::RandomBytes(6)));
    db = *store::Open(dir);
    std::filesystem::create_directories(dir / "session");
    auto st = *wa::SessionStore::Open((dir / "session" / "whatsapp-session.db").string(), nullptr);
    (void)st->Upgrade(base::Context());
    auto dev = *st->GetFirstDevice(base::Context());
    (void)dev->SetPaired(base::Context(), kOwn, wa::NewJID("81", wa::kHiddenUserServer), "Me");
    st->Close();
    listener::Options o;
    o.factory = [this](std::shared_ptr<wa::Device> d, const wa::ClientOptions&, std::shared_ptr<wa::Logger> log) {
      client = std::make_shared<wa::FakeClient>(std::move(d), std::move(log));
      return client;
    };
    l = *listener::Listener::New(db, o);
    (void)l->Start(base::Context());
    // The connect runs on the listener's own task.
    (void)l->WaitFor(base::Context(), [](const listener::Status& s) { return s.State == listener::State::Connected; });
  }
  ~Link() {
    l->Stop();
    l.reset();
    db->Close();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// Event i of a mix: 70 % text, 20 % photos, 10 % replies and reactions.
wa::MessageEvent mixed(int i) {
  wa::MessageEvent ev;
  ev.Info.Chat = kGroup;
  ev.Info.IsGroup = true;
  ev.Info.Sender = wa::JID{"1555000" + std::to_string(1000 + i % 40), 0, 0, 0, "s.whatsapp.net"};
  ev.Info.ID = "3EB0" + std::to_string(i);
  ev.Info.PushName = "Person " + std::to_string(i % 40);
  ev.Info.Timestamp = 1'700'000'000'000 + i * 1000LL;
  auto& m = ev.RawMessage;
  const int kind = i % 10;
  if (kind < 7) {
    m.set_conversation("message number " + std::to_string(i) + " with SR 1234567 and some words");
  } else if (kind < 9) {
    auto* img = m.mutable_imagemessage();
    img->set_caption(kind == 7 ? "photo " + std::to_string(i) : "");
    img->set_mimetype("image/jpeg");
    img->set_mediakey(std::string(32, 'k'));
    img->set_directpath("/v/t62/" + std::to_string(i));
    img->set_filesha256(std::string(32, static_cast<char>(i)));
    img->set_fileencsha256(std::string(32, 'e'));
    img->set_filelength(200000);
  } else if (i % 20 == 9) {
    auto* x = m.mutable_extendedtextmessage();
    x->set_text("reply " + std::to_string(i));
    x->mutable_contextinfo()->set_stanzaid("3EB0" + std::to_string(i - 3));
    x->mutable_contextinfo()->set_participant(ev.Info.Sender.String());
    x->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("earlier");
  } else {
    auto* r = m.mutable_reactionmessage();
    r->mutable_key()->set_id("3EB0" + std::to_string(i - 5));
    r->set_text("\xf0\x9f\x91\x8d");
  }
  wa::UnwrapRaw(ev);
  return ev;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

// 10,000 mixed events, one write each (aims: p50 ≤ 5 ms, p99 ≤ 25 ms, ≥ 150/s).
void BM_MixedEventsOnDisk(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<wa::MessageEvent> events;
  for (int i = 0; i < n; ++i) events.push_back(mixed(i));
  Link link;  // one iteration only: the archive grows as it would
  for (auto _ : state) {
    std::vector<double> ms;
    ms.reserve(events.size());
    auto start = Clock::now();
    for (const auto& ev : events) {
      auto t0 = Clock::now();
      if (!link.client->Deliver(ev)) state.SkipWithError("an event was not acknowledged");
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["p50_ms"] = percentile(ms, 0.50);
    state.counters["p99_ms"] = percentile(ms, 0.99);
    state.counters["events_per_s"] = static_cast<double>(n) / secs;
  }
}
BENCHMARK(BM_MixedEventsOnDisk)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond);

// 5,000 events waiting on WhatsApp's side, handed over at connect (aim: all
// acknowledged within 60 s).
void BM_BacklogAtConnect(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Link link;  // one iteration only
  link.client->Disconnect();
  for (int i = 0; i < n; ++i) link.client->Deliver(mixed(i));
  for (auto _ : state) {
    auto start = Clock::now();
    (void)link.client->Reconnect();
    state.counters["seconds_to_ack_all"] = std::chrono::duration<double>(Clock::now() - start).count();
    if (link.client->Waiting() != 0) state.SkipWithError("events left unacknowledged");
  }
}
BENCHMARK(BM_BacklogAtConnect)->Arg(5000)->Iterations(1)->Unit(benchmark::kSecond);

// Raw payload → event → unwrapped message → content, as replay does it.
void BM_DecodeUnwrapExtract(benchmark::State& state) {
  std::vector<std::string> payloads;
  for (int i = 0; i < 1000; ++i) {
    auto ev = mixed(i);
    if (i % 4 == 0) {
      wa::proto::Message wrapped;
      *wrapped.mutable_ephemeralmessage()->mutable_message() = ev.RawMessage;
      ev.RawMessage = wrapped;
    }
    payloads.push_back(*listener::encodeMessage(ev));
  }
  size_t kinds = 0;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      auto ev = listener::DecodeMessage(payloads[static_cast<size_t>(i) % payloads.size()]);
      wa::proto::Message scratch;
      auto c = listener::extractContent(listener::unwrapFutureProof(&ev->Message, scratch));
      kinds += c.kind.size();
    }
  }
  benchmark::DoNotOptimize(kinds);
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DecodeUnwrapExtract)->Unit(benchmark::kMillisecond);

}  // namespace
