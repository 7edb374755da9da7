// The listener's life: making it, starting and stopping the link, its status,
// pairing, re-linking, the account's own addresses and the Web version.

#include "internal/listener/listener.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/hash.h"
#include "internal/base/release.h"
#include "internal/listener/workers.h"
#include "internal/store/people.h"
#include "internal/wa/bridge.h"
#include "internal/wa/fake.h"

namespace pel::listener {

namespace {

#ifdef _WIN32
constexpr std::string_view kOSName = "Pellistan (Windows)";
constexpr std::string_view kPairDisplayName = "Chrome (Windows)";
#else
constexpr std::string_view kOSName = "Pellistan (Linux)";
constexpr std::string_view kPairDisplayName = "Chrome (Linux)";
#endif

constexpr std::string_view kVersionKey = "wa_web_version";

}  // namespace

std::string_view StateName(State s) {
  switch (s) {
    case State::Starting:
      return "starting";
    case State::Connecting:
      return "connecting";
    case State::Connected:
      return "connected";
    case State::Disconnected:
      return "disconnected";
    case State::NeedsPairing:
      return "needs_pairing";
    case State::QRExpired:
      return "qr_expired";
    case State::LoggedOut:
      return "logged_out";
    case State::StreamReplaced:
      return "stream_replaced";
    case State::ClientOutdated:
      return "client_outdated";
    case State::TemporarilyBanned:
      return "temporarily_banned";
    case State::Paused:
      return "paused";
    case State::CannotConnect:
      return "cannot_connect";
  }
  return "starting";
}

void configureDeviceProps() {
  wa::DeviceProps p;
  p.os = std::string(kOSName);
  p.version = wa::WAVersion{1, 0, 0};
  p.platformType = 7;
  p.requireFullSync = true;
  p.fullSyncDaysLimit = 3650;
  p.fullSyncSizeMbLimit = 102400;
  p.storageQuotaMb = 102400;
  wa::SetDeviceProps(p);
}

void spawn(Listener::Impl& m, std::function<void()> fn) {
  auto self = m.owner.lock();
  if (!self) return;
  {
    std::lock_guard lock(m.lifeMu);
    if (m.stopped) return;
    m.tasks++;
  }
  std::thread([self, &m, fn = std::move(fn)] {
    {
      // The task's end is waited for by the count below, so what it hashed
      // goes before the count does.
      const base::ThreadHashState hashing;
      try {
        fn();
      } catch (...) {
        m.log->Errorf("task failed: {}", base::FromCurrentException("listener task").Message());
      }
    }
    {
      std::lock_guard lock(m.lifeMu);
      m.tasks--;
    }
    m.taskCv.notify_all();
  }).detach();
}

namespace {

std::string errText(const base::Error& e) { return e.Message(); }

}  // namespace

// ---- Web version ----------------------------------------------------------------

bool useNewestWAVersion(Listener::Impl& m, const base::Context& ctx) {
  const wa::WAVersion former = wa::GetWAVersion();
  wa::WAVersion candidate = former;
  if (auto stored = wa::ParseWAVersion(m.db->Meta(kVersionKey)); stored && *stored > candidate) candidate = *stored;
  auto fetched = wa::FetchLatestWAVersion(ctx.WithTimeout(std::chrono::seconds(15)));
  if (!fetched) {
    m.log->Infof("couldn't read WhatsApp Web's current version ({}); using {}", fetched.error().Message(),
                 candidate.String());
  } else if (*fetched > candidate) {
    candidate = *fetched;
    auto w = m.db->Write(ctx, [&](store::Tx& tx) { return tx.SetMeta(kVersionKey, candidate.String()); });
    if (!w) m.log->Warnf("keeping WhatsApp Web's version: {}", w.error().Message());
  }
  // The client may have raised the version meanwhile (the bridge's library
  // speaks as one of its own at least): never lower it.
  const wa::WAVersion now = wa::GetWAVersion();
  if (!wa::RaiseWAVersion(candidate)) return false;
  m.log->Infof("speaking as WhatsApp Web {} (was {})", candidate.String(), now.String());
  return true;
}

// ---- Own addresses ------------------------------------------------------------------

void loadSelf(Listener::Impl& m) {
  auto cli = m.client();
  if (!cli) return;
  auto dev = cli->Store();
  auto id = dev->ID();
  if (!id) return;
  Self s{id->ToNonAD(), dev->LID().ToNonAD()};
  std::string push = dev->PushName();
  {
    std::lock_guard lock(m.mu);
    m.self = s;
    m.status.Account = s.PN.user;
    m.status.PushName = push;
  }
  m.statusCv.notify_all();
  // Failure is left to the next connected event, which runs this again.
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto me = store::SelfIdentity(tx);
    if (!me) return base::Fail(me.error());
    if (auto st = store::AttachAddress(tx, *me, store::kAddrPN, s.PN.String(), "device", 0); !st) return st;
    if (!s.LID.Empty()) {
      if (auto st = store::AttachAddress(tx, *me, store::kAddrLID, s.LID.String(), "device", 0); !st) return st;
    }
    return store::AttachAddress(tx, *me, store::kAddrExportName, "You", "device", 0);
  });
}

// ---- Events ---------------------------------------------------------------------------

namespace {

std::shared_ptr<wa::Client> newClient(const std::shared_ptr<Listener>& self, Listener::Impl& m,
                                      std::shared_ptr<wa::Device> dev) {
  wa::ClientOptions opts;
  // The data folder's own temporary folder: the archive's files are kept
  // there already, and it is cleared of what a crash left behind.
  opts.privateDir = (m.db->Dir / "tmp").string();
  auto cli = m.factory(std::move(dev), opts, m.log->Sub("client"));
  std::weak_ptr<Listener> weak = self;
  const wa::Client* raw = cli.get();
  Listener::Impl* impl = &m;  // lives as long as the listener
  cli->SetHandler([weak, raw, impl](const wa::Event& ev) {
    auto l = weak.lock();
    if (!l) return !wa::NeedsAck(ev);
    bool ok = handle(*impl, raw, ev);
    // The listener's owners may have let go meanwhile; its destructor stops
    // the client, which can't be done from the client's own thread.
    if (l.use_count() == 1) base::ReleaseElsewhere(std::move(l));
    return ok;
  });
  return cli;
}

}  // namespace

// ---- Pairing ---------------------------------------------------------------------------

namespace {

// One pairing attempt. A connect that fails, and a channel that ends in an
// error before pairing ended as WhatsApp ends it (success or the codes'
// time-out), leave the link to reconnect by itself.
void pair(Listener::Impl& m, uint64_t gen, bool versionLookup) {
  auto cli = m.client();
  if (!cli) return;
  base::Context ctx = m.context();
  auto ch = cli->GetQRChannel(ctx);
  if (!ch) return linkDown(m, ch.error(), gen);
  if (versionLookup) useNewestWAVersion(m, ctx);
  if (auto st = cli->Connect(ctx); !st) return linkDown(m, st.error(), gen);
  bool ended = false;
  std::optional<base::Error> lastErr;
  while (auto item = (*ch)->Next(ctx)) {
    if (item->Event == "code") {
      linkReached(m);
      // A code still queued when the link connected is stale: never shown.
      m.updatePairing(gen, [&](listener::Status& s) {
        if (s.State == State::Connected) return;
        // WhatsApp answered: why the attempts before failed is no news.
        if (s.State == State::Disconnected) s.LastError.clear();
        s.State = State::NeedsPairing;
        s.QR = item->Code;
      });
    } else if (item->Event == "success") {
      ended = true;
      // The connected event may already have been handled; it is not undone.
      m.updatePairing(gen, [](listener::Status& s) {
        if (s.State != State::Connected) s.State = State::Connecting;
        s.QR.clear();
        s.PairCode.clear();
      });
      loadSelf(m);
    } else if (item->Event == "timeout") {
      ended = true;
      m.updatePairing(gen, [](listener::Status& s) {
        s.State = State::QRExpired;
        s.QR.clear();
      });
    } else if (item->Err) {
      lastErr = *item->Err;
      m.updatePairing(gen, [&](listener::Status& s) { s.LastError = errText(*item->Err); });
    }
  }
  // A channel closed after an error, before pairing ended, went with its
  // client (a bridge that stopped, a connection WhatsApp ended); one closed
  // without is the program's own doing.
  if (ended || ctx.Done() || !lastErr) return;
  linkDown(m, *lastErr, gen);
}

// Tags a new pairing attempt: items of earlier ones are dropped from now on.
uint64_t newPairing(Listener::Impl& m) {
  std::lock_guard lock(m.mu);
  return ++m.pairGen;
}

void runPairing(Listener::Impl& m, uint64_t gen, bool versionLookup) {
  spawn(m, [&m, gen, versionLookup] { pair(m, gen, versionLookup); });
}

}  // namespace

void startPairing(Listener::Impl& m, bool versionLookup) { runPairing(m, newPairing(m), versionLookup); }

// ---- Choosing the client ----------------------------------------------------------------------

namespace {

// The simulator when its script is in the data folder; else the bridge when
// its runtime and build are found (in the folder the settings name, then
// beside the program); else no client, with the reason for the user.
void chooseClient(Listener::Impl& m, const std::string& bridgeDir) {
  const auto script = m.db->Dir / kSimulatorScript;
  std::error_code ec;
  if (std::filesystem::exists(script, ec)) {
    if (auto sim = wa::Simulator::Load(script, false); !sim) {
      m.log->Errorf("the simulator script can't be used ({}); the link stays off", sim.error().Message());
      m.offReason = "The simulator script " + script.string() + " can't be used: " + sim.error().Message();
    } else {
      m.sim = std::move(*sim);
      m.factory = m.sim->Factory();
    }
    return;
  }
  std::vector<std::filesystem::path> dirs;
  if (!bridgeDir.empty()) dirs.emplace_back(bridgeDir);
  if (auto exe = std::filesystem::read_symlink("/proc/self/exe", ec); !ec) dirs.push_back(exe.parent_path() / "bridge");
  auto found = wa::FindBridge(dirs);
  if (found) found = wa::CheckBridge(std::move(*found));
  if (!found) {
    m.log->Infof("{}", found.error().Message());
    m.offReason = found.error().Message();
    return;
  }
  m.log->Infof("the WhatsApp link runs {} on {}", found->script, found->runtime);
  wa::SetVersionLookup(wa::BridgeVersionLookup(*found));
  m.factory = wa::BridgeFactory(std::move(*found));
}

}  // namespace

// ---- Lifecycle -----------------------------------------------------------------------------

Result<std::shared_ptr<Listener>> Listener::New(std::shared_ptr<store::DB> db, std::string sessionPath,
                                                std::string logPath, bool backfill) {
  Options o;
  o.sessionPath = std::move(sessionPath);
  o.logPath = std::move(logPath);
  o.backfill = backfill;
  return New(std::move(db), std::move(o));
}

Result<std::shared_ptr<Listener>> Listener::New(std::shared_ptr<store::DB> db, Options opts) {
  if (opts.sessionPath.empty()) opts.sessionPath = (db->Dir / "session" / "whatsapp-session.db").string();
  const auto sessionDir = std::filesystem::path(opts.sessionPath).parent_path();
  if (auto st = base::MakeDirs(sessionDir); !st) return base::Fail(st.error());
  protectSession(sessionDir);
  if (opts.logPath.empty()) opts.logPath = (db->Dir / "logs" / "listener.log").string();
  auto log = FileLogger::New(opts.logPath, opts.debug);
  if (!log) return base::Fail(log.error());
  auto container = wa::SessionStore::Open(opts.sessionPath, (*log)->Sub("store"));
  if (!container) return base::Fail(container.error());
  if (auto st = (*container)->Upgrade(base::Context::Background()); !st) return base::Fail("session store", st.error());
  const wa::KeysAtRest keys = settleKeys(**container, opts.keyring, sessionDir);

  auto l = std::shared_ptr<Listener>(new Listener());
  l->m_ = std::make_unique<Impl>();
  Impl& m = *l->m_;
  m.db = std::move(db);
  m.container = std::move(*container);
  m.log = std::move(*log);
  m.stopWait = opts.stopWait;
  m.workers = opts.workers;
  m.faultHook = std::move(opts.faultHook);
  m.owner = l;
  if (auto st = forgetOldCrashMarks(*m.db); !st) m.log->Warnf("dropping old crash marks: {}", st.error().Message());
  m.inflight = std::make_unique<InFlightFile>(liveMarkerPath(m.db->Dir));
  m.status.State = State::Starting;
  m.status.BackfillOn = opts.backfill;
  if (opts.factory) {
    m.factory = std::move(opts.factory);
  } else {
    chooseClient(m, opts.bridgeDir);
  }
  if (keys == wa::KeysAtRest::Locked) {
    // Nothing is read or written until the keyring answers again.
    m.factory = nullptr;
    m.sim = nullptr;
    m.offReason = std::string(kKeysLockedText);
  }
  configureDeviceProps();
  return l;
}

Listener::~Listener() {
  if (m_) Stop();
}

base::Status Listener::Start(const base::Context& parent) {
  Impl& m = *m_;
  {
    std::lock_guard lock(m.lifeMu);
    if (m.stopped) return base::Fail(kStopped);
    if (m.started) return base::Fail("live capture was started already");
    m.started = true;
    std::tie(m.ctx, m.cancel) = parent.WithCancel();
  }
  // Messages kept in the raw journal while an import held the archive are
  // filed raw-only; replay normalises them once they are all in.
  m.db->OnJournalFiled([&m] { (void)Replay(m.context(), *m.db); });
  if (!m.factory) {
    m.update([&](listener::Status& s) {
      s.State = State::CannotConnect;
      s.LastError = m.offReason;
    });
    return base::Ok();
  }
  base::Context ctx = m.context();
  if (m.container->KeysState() == wa::KeysAtRest::KeyGone) {
    // The link can't be used without its keys: as WhatsApp removing it, it
    // is linked again from the status page.
    m.update([](listener::Status& s) {
      s.State = State::LoggedOut;
      s.LastError = std::string(kKeyGoneText);
    });
    if (m.workers) startWorkers(m);
    return base::Ok();
  }
  auto dev = m.container->GetFirstDevice(ctx);
  if (!dev) return base::Fail(dev.error());
  auto self = shared_from_this();
  auto cli = newClient(self, m, *dev);
  {
    std::lock_guard lock(m.cliMu);
    m.cli = cli;
  }
  loadSelf(m);
  if ((*dev)->ID()) {
    m.update([](listener::Status& s) { s.State = State::Connecting; });
    // On a task of its own: the version lookup and the connect may take
    // their time, and whoever started the link goes on meanwhile.
    spawn(m, [&m, cli] {
      const base::Context c = m.context();
      useNewestWAVersion(m, c);
      if (auto st = cli->Connect(c); !st) linkDown(m, st.error());
    });
  } else {
    startPairing(m);
  }
  if (m.workers) startWorkers(m);
  return base::Ok();
}

void Listener::Stop() {
  Impl& m = *m_;
  std::function<void()> cancel;
  {
    std::lock_guard lock(m.lifeMu);
    if (m.stopped) return;
    m.stopped = true;
    cancel = m.cancel;
  }
  if (cancel) cancel();
  m.db->OnJournalFiled(nullptr);
  { std::lock_guard lock(m.mu); }  // so that a WaitFor between its test and its wait sees the stop
  m.statusCv.notify_all();
  if (auto cli = m.client()) cli->Disconnect();
  closeSegment(m, "stopped");
  {
    std::unique_lock lock(m.lifeMu);
    m.taskCv.wait_for(lock, m.stopWait, [&] { return m.tasks == 0; });
  }
  m.log->Close();
}

wa::KeysAtRest Listener::KeysAtRest() const { return m_->container->KeysState(); }

listener::Status Listener::Status() const {
  std::lock_guard lock(m_->mu);
  return m_->status;
}

Self Listener::currentSelf() const {
  std::lock_guard lock(m_->mu);
  return m_->self;
}

bool Listener::WaitFor(const base::Context& ctx, const std::function<bool(const listener::Status&)>& pred) const {
  Impl& m = *m_;
  std::unique_lock lock(m.mu);
  auto done = [&] { return pred(m.status) || m.isStopped(); };
  auto token = ctx.Token();
  if (auto dl = ctx.Deadline()) {
    m.statusCv.wait_until(lock, token, *dl, done);
  } else {
    m.statusCv.wait(lock, token, done);
  }
  return pred(m.status);
}

base::Status Listener::Repair() {
  Impl& m = *m_;
  {
    std::lock_guard lock(m.lifeMu);
    if (m.stopped) return base::Fail(kStopped);
    if (!m.started) return base::Fail(kNotStarted);
  }
  if (!m.factory) return base::Fail(kCantConnect);
  listener::Status s = Status();
  auto old = m.client();
  if (old && old->Store()->ID() && s.State != State::LoggedOut) return base::Fail(kStillLinked);
  // The old attempt's channel closes with its client: not a failure to
  // reconnect from.
  const uint64_t gen = newPairing(m);
  relinkAfresh(m);
  if (old) {
    old->Disconnect();
    if (old->Store()->ID()) (void)old->Store()->Delete(m.context());
  }
  // Keys that can't be read without their key are dropped, and the new
  // device's are encrypted with a new one.
  if (auto keys = m.container->Rekey(m.context()); !keys) return base::Fail("start the link afresh", keys.error());
  auto self = shared_from_this();
  auto cli = newClient(self, m, m.container->NewDevice());
  {
    std::lock_guard lock(m.cliMu);
    m.cli = cli;
  }
  runPairing(m, gen, true);
  return base::Ok();
}

void Listener::RetryPairing() {
  Impl& m = *m_;
  {
    std::lock_guard lock(m.lifeMu);
    if (m.stopped || !m.started) return;
  }
  auto cli = m.client();
  if (!cli || cli->Store()->ID()) return;
  const uint64_t gen = newPairing(m);
  relinkAfresh(m);
  cli->Disconnect();
  runPairing(m, gen, true);
}

Result<std::string> Listener::PairWithPhone(std::string_view phone) {
  Impl& m = *m_;
  if (m.isStopped()) return base::Fail(kStopped);
  if (!m.factory) return base::Fail(kCantConnect);
  auto cli = m.client();
  if (!cli || cli->Store()->ID()) return base::Fail(kAlreadyLinked);
  // The codes ran out: the connection a phone code would come on has ended.
  if (Status().State == State::QRExpired) return base::Fail(kPairingEnded);
  auto code = cli->PairPhone(m.context(), phone, true, "1", kPairDisplayName);
  if (!code) {
    if (code.error().Is(wa::kAlreadyPaired)) return base::Fail(kAlreadyLinked);
    if (code.error().Is(wa::kNotConnected)) return base::Fail(kPairingEnded);
    return base::Fail(code.error());
  }
  m.update([&](listener::Status& s) { s.PairCode = *code; });
  return *code;
}

}  // namespace pel::listener
