// The simulator: a FakeClient driven by a script, for running the program
// without WhatsApp.

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "internal/base/release.h"
#include "internal/wa/fake.h"
#include "internal/wa/internal.h"

namespace pel::wa {

struct Simulator::Shared {
  SimScript script;
  bool virtualTime = false;
  std::mutex mu;  // guards trafficClaimed, unreachable and current
  bool trafficClaimed = false;
  int unreachable = 0;                  // connects still to fail as though WhatsApp couldn't be reached
  std::shared_ptr<FakeClient> current;  // kept alive by the simulator until replaced
  std::condition_variable_any idleCv;   // notified when a driver's idle flag changes
};

namespace {

// The simulated phone's answer to an on-demand history request: the newest
// messages of the chat in the scripted history that are older than the
// request's anchor, as many as asked for; an empty conversation once there
// are none.
std::optional<proto::HistorySync> onDemandAnswer(
    const SimScript& script, const proto::PeerDataOperationRequestMessage::HistorySyncOnDemandRequest& req) {
  std::vector<const proto::HistorySyncMsg*> older;
  for (const auto& [path, blob] : script.blobs) {
    for (const auto& c : blob.conversations()) {
      if (c.id() != req.chatjid()) continue;
      for (const auto& m : c.messages()) {
        if (static_cast<int64_t>(m.message().messagetimestamp()) * 1000 < req.oldestmsgtimestampms()) {
          older.push_back(&m);
        }
      }
    }
  }
  std::sort(older.begin(), older.end(),
            [](auto* a, auto* b) { return a->message().messagetimestamp() < b->message().messagetimestamp(); });
  const size_t want = req.ondemandmsgcount() > 0 ? static_cast<size_t>(req.ondemandmsgcount()) : 50;
  if (older.size() > want) older.erase(older.begin(), older.end() - static_cast<std::ptrdiff_t>(want));
  proto::HistorySync out;
  out.set_synctype(proto::ON_DEMAND);
  auto* conv = out.add_conversations();
  conv->set_id(req.chatjid());
  for (const auto* m : older) *conv->add_messages() = *m;
  return out;
}

// A FakeClient with a driver thread that plays the simulator's script.
class SimClient final : public FakeClient {
 public:
  SimClient(std::shared_ptr<Device> dev, std::shared_ptr<Logger> log, std::shared_ptr<Simulator::Shared> sh)
      : FakeClient(std::move(dev), std::move(log)), sh_(std::move(sh)) {}

  ~SimClient() override {
    {
      std::lock_guard lock(waker_->mu);
      waker_->self = nullptr;
    }
    thread_.request_stop();
    poke();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
  }

  void start() {
    for (const auto& [path, blob] : sh_->script.blobs) AddHistoryBlob(path, blob);
    for (const auto& [path, bytes] : sh_->script.media) AddMedia(path, FakeMedia{bytes, 0, nullptr, ""});
    SetGroups(sh_->script.groups);
    SetHistoryPhone([sh = sh_](const proto::PeerDataOperationRequestMessage::HistorySyncOnDemandRequest& req) {
      return onDemandAnswer(sh->script, req);
    });
    SetDeferred([this] { poke(); });
    SetActivityHook([this] { poke(); });
    thread_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  bool idle() {
    std::lock_guard lock(mu_);
    return idle_ && !HasDeferred();
  }

  bool onOwnThread() const { return thread_.get_id() == std::this_thread::get_id(); }

  Status Connect(const base::Context& ctx) override {
    {
      std::lock_guard lock(sh_->mu);
      if (sh_->unreachable > 0) {
        sh_->unreachable--;
        return base::Fail(
            base::Error(kUnreachable, "connect: WebSocket Error (getaddrinfo EAI_AGAIN web.whatsapp.com)"));
      }
    }
    return FakeClient::Connect(ctx);
  }

 private:
  void poke() {
    {
      std::lock_guard lock(mu_);
      poked_ = true;
    }
    cv_.notify_all();
  }

  // Taking the simulator's lock before notifying keeps WaitIdle from missing
  // the change between its test and its wait.
  void notifyIdle() {
    { std::lock_guard lock(sh_->mu); }
    sh_->idleCv.notify_all();
  }

  void setIdle(bool v) {
    {
      std::lock_guard lock(mu_);
      idle_ = v;
    }
    notifyIdle();
  }

  // Waits ms of script time, doing queued work meanwhile; false when stopped.
  bool wait(std::stop_token st, int64_t ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      RunDeferred();
      if (st.stop_requested()) return false;
      if (sh_->virtualTime || std::chrono::steady_clock::now() >= until) return true;
      std::unique_lock lock(mu_);
      cv_.wait_until(lock, st, until, [&] { return poked_; });
      poked_ = false;
    }
  }

  // Waits until pred holds, doing queued work meanwhile; false when stopped.
  template <typename P>
  bool waitUntil(std::stop_token st, P pred) {
    for (;;) {
      RunDeferred();
      if (st.stop_requested()) return false;
      if (pred()) return true;
      std::unique_lock lock(mu_);
      if (!poked_) {
        idle_ = true;
        lock.unlock();
        notifyIdle();
        lock.lock();
        cv_.wait(lock, st, [&] { return poked_; });
        idle_ = false;
      }
      poked_ = false;
    }
  }

  static std::string qrText() {
    return "2@" + base::Base64Encode(base::RandomBytes(24)) + "," + base::Base64Encode(base::RandomBytes(32)) + "," +
           base::Base64Encode(base::RandomBytes(32));
  }

  bool pairNow(std::stop_token st) {
    const auto& s = sh_->script;
    JID id{s.account, 0, static_cast<uint16_t>(s.device), 0, std::string(kUserServer)};
    JID lid = s.lid.empty() ? JID{} : NewJID(s.lid, kHiddenUserServer);
    if (!CompletePairing(id, lid, s.pushName)) return false;
    if (!wait(st, 0)) return false;
    Deliver(ConnectedEvent{});
    return true;
  }

  // One pairing attempt on the open QR channel or by phone code; false when
  // stopped.
  bool pairing(std::stop_token st) {
    const auto& s = sh_->script;
    if (!waitUntil(st, [&] { return (OpenQRChannel() && IsConnected()) || PhonePairingRequested(); })) return false;
    if (PhonePairingRequested()) return wait(st, s.phoneCodeAfterMS) && pairNow(st);
    auto ch = OpenQRChannel();
    int64_t elapsed = 0;
    for (int i = 0; i < s.qrCodes; i++) {
      if (ch != OpenQRChannel() || ch->Closed()) return true;  // a new attempt replaced this one
      ch->Push(QRItem{"code", qrText(), s.qrEveryMS, std::nullopt});
      // In script time a code lasts until the reader has taken it (or a phone
      // code is asked for), so a reader is never overtaken by codes it hasn't seen.
      if (sh_->virtualTime) {
        ch->OnTake([w = waker_] {
          std::lock_guard lock(w->mu);
          if (w->self) w->self->poke();
        });
      }
      if (sh_->virtualTime && !waitUntil(st, [&] {
            return ch->Pending() == 0 || ch->Closed() || ch != OpenQRChannel() || PhonePairingRequested();
          }))
        return false;
      int64_t step = s.qrEveryMS;
      if (s.pairAfterMS > 0 && elapsed + step >= s.pairAfterMS) {
        return wait(st, s.pairAfterMS - elapsed) && pairNow(st);
      }
      if (!wait(st, step)) return false;
      elapsed += step;
      if (PhonePairingRequested()) return wait(st, s.phoneCodeAfterMS) && pairNow(st);
    }
    if (ch == OpenQRChannel() && !ch->Closed()) {
      ch->Push(QRItem{"timeout", "", 0, std::nullopt});
      Disconnect();
    }
    return true;
  }

  void run(std::stop_token st) {
    while (!Store()->ID()) {
      if (!pairing(st)) return;
    }
    if (!waitUntil(st, [&] { return IsConnected(); })) return;
    bool mine = false;
    {
      std::lock_guard lock(sh_->mu);
      mine = !sh_->trafficClaimed;
      sh_->trafficClaimed = true;
    }
    if (mine) {
      for (const auto& [after, ev] : sh_->script.traffic) {
        if (!wait(st, after)) return;
        Deliver(ev);
      }
    }
    waitUntil(st, [] { return false; });
    setIdle(false);
  }

  // Lets a QR channel, which may outlive this client, wake the driver.
  struct Waker {
    explicit Waker(SimClient* s) : self(s) {}
    std::mutex mu;  // guards self
    SimClient* self;
  };
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>(this);
  std::shared_ptr<Simulator::Shared> sh_;
  std::mutex mu_;  // guards poked_ and idle_
  std::condition_variable_any cv_;
  bool poked_ = false;
  bool idle_ = false;
  std::jthread thread_;
};

template <typename T>
Status readOpt(const base::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return base::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::Fail(std::string("\"") + key + "\" is not a text");
  } else {
    if (!it->is_number_integer()) return base::Fail(std::string("\"") + key + "\" is not a whole number");
  }
  out = it->get<T>();
  return base::Ok();
}

Status scriptLine(const base::Json& j, SimScript& s) {
  if (!j.is_object()) return base::Fail("not a JSON object");
  if (auto it = j.find("pairing"); it != j.end()) {
    Status st = readOpt(*it, "account", s.account);
    if (st) st = readOpt(*it, "device", s.device);
    if (st) st = readOpt(*it, "lid", s.lid);
    if (st) st = readOpt(*it, "push_name", s.pushName);
    if (st) st = readOpt(*it, "qr_codes", s.qrCodes);
    if (st) st = readOpt(*it, "qr_every_ms", s.qrEveryMS);
    if (st) st = readOpt(*it, "pair_after_ms", s.pairAfterMS);
    if (st) st = readOpt(*it, "phone_code_after_ms", s.phoneCodeAfterMS);
    if (st) st = readOpt(*it, "unreachable_connects", s.unreachableConnects);
    if (!st) return base::Fail("pairing", st.error());
    if (s.device < 0 || s.device > 65535 || s.qrCodes < 0 || s.qrEveryMS < 0 || s.pairAfterMS < 0 ||
        s.phoneCodeAfterMS < 0 || s.unreachableConnects < 0) {
      return base::Fail("pairing: a number is out of range");
    }
    if (auto p = ParseJID(s.account + "@" + std::string(kUserServer)); !p)
      return base::Fail("pairing account", p.error());
    return base::Ok();
  }
  if (auto it = j.find("version"); it != j.end()) {
    if (!it->is_string()) return base::Fail("\"version\" is not a text");
    auto v = ParseWAVersion(it->get<std::string>());
    if (!v) return base::Fail(v.error());
    s.version = *v;
    return base::Ok();
  }
  if (auto it = j.find("groups"); it != j.end()) {
    if (!it->is_array()) return base::Fail("\"groups\" is not a list");
    for (const auto& g : *it) {
      auto parsed = detail::GroupFromJSON(g);
      if (!parsed) return base::Fail(parsed.error());
      s.groups.push_back(std::move(*parsed));
    }
    return base::Ok();
  }
  if (auto it = j.find("history_blob"); it != j.end()) {
    std::string path;
    if (auto st = readOpt(*it, "direct_path", path); !st) return base::Fail("history_blob", st.error());
    proto::HistorySync h;
    if (auto hj = it->find("history"); hj != it->end()) {
      if (auto st = detail::FromProtoJSON(*hj, h); !st) return base::Fail("history_blob", st.error());
    }
    s.blobs.emplace_back(path, std::move(h));
    return base::Ok();
  }
  if (auto it = j.find("media"); it != j.end()) {
    std::string path, text, b64;
    Status st = readOpt(*it, "direct_path", path);
    if (st) st = readOpt(*it, "text", text);
    if (st) st = readOpt(*it, "base64", b64);
    if (!st) return base::Fail("media", st.error());
    if (!b64.empty()) {
      auto bytes = base::Base64Decode(b64);
      if (!bytes) return base::Fail("media: \"base64\" is not Base64");
      text = std::move(*bytes);
    }
    s.media.emplace_back(path, std::move(text));
    return base::Ok();
  }
  if (auto it = j.find("event"); it != j.end()) {
    int64_t after = 0;
    if (auto st = readOpt(j, "after_ms", after); !st) return st;
    if (after < 0) return base::Fail("\"after_ms\" is negative");
    auto ev = EventFromJSON(*it);
    if (!ev) return base::Fail(ev.error());
    s.traffic.emplace_back(after, std::move(*ev));
    return base::Ok();
  }
  return base::Fail("no pairing, version, groups, history_blob, media or event");
}

}  // namespace

Result<SimScript> ParseSimScript(std::string_view text) {
  SimScript s;
  size_t lineNo = 0;
  while (!text.empty()) {
    lineNo++;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (base::TrimSpace(line).empty()) continue;
    auto j = base::ParseJSON(line);
    Status st = j ? scriptLine(*j, s) : Status(base::Fail(j.error()));
    if (!st) return base::Fail("simulator script line " + std::to_string(lineNo), st.error());
  }
  return s;
}

Result<std::shared_ptr<Simulator>> Simulator::Load(const std::filesystem::path& path, bool virtualTime) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return FromScript(SimScript{}, virtualTime);
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  auto s = ParseSimScript(*text);
  if (!s) return base::Fail(s.error());
  return FromScript(std::move(*s), virtualTime);
}

std::shared_ptr<Simulator> Simulator::FromScript(SimScript script, bool virtualTime) {
  auto sim = std::shared_ptr<Simulator>(new Simulator());
  sim->sh_ = std::make_shared<Shared>();
  sim->sh_->script = std::move(script);
  sim->sh_->virtualTime = virtualTime;
  sim->sh_->unreachable = sim->sh_->script.unreachableConnects;
  if (sim->sh_->script.version) {
    WAVersion v = *sim->sh_->script.version;
    SetVersionLookup([v](const base::Context&) -> Result<WAVersion> { return v; });
  }
  return sim;
}

namespace {

// Lets go of a client. The driver thread can be the one letting go (an event
// it delivered dropped the last owner of whoever holds the simulator); a client
// can't join its own thread, and the thread goes on using the client after the
// delivery returns, so the last reference is then dropped elsewhere.
void release(std::shared_ptr<FakeClient> c) {
  auto* s = static_cast<SimClient*>(c.get());
  if (s && s->onOwnThread()) base::ReleaseElsewhere(std::move(c));
}

}  // namespace

Simulator::~Simulator() {
  std::shared_ptr<FakeClient> last;
  {
    std::lock_guard lock(sh_->mu);
    last = std::move(sh_->current);
  }
  release(std::move(last));
}

ClientFactory Simulator::Factory() {
  std::shared_ptr<Shared> sh = sh_;
  return [sh](std::shared_ptr<Device> dev, const ClientOptions&, std::shared_ptr<Logger> log) {
    auto c = std::make_shared<SimClient>(std::move(dev), std::move(log), sh);
    c->start();
    std::shared_ptr<FakeClient> old;
    {
      std::lock_guard lock(sh->mu);
      old = std::exchange(sh->current, c);
    }
    sh->idleCv.notify_all();
    release(std::move(old));
    return std::shared_ptr<Client>(c);
  };
}

std::shared_ptr<FakeClient> Simulator::Current() {
  std::lock_guard lock(sh_->mu);
  return sh_->current;
}

void Simulator::WaitIdle() {
  std::unique_lock lock(sh_->mu);
  sh_->idleCv.wait(lock, [&] {
    auto* c = static_cast<SimClient*>(sh_->current.get());
    return !c || c->idle();
  });
}

}  // namespace pel::wa
