// Bringing the link back by itself: a client that stopped (its bridge ended)
// is connected again at once, and a connect that fails, paired or still to be
// paired, is tried again after a wait that grows with each failure in a row,
// so that a link that can't get through never spins.

#include "internal/listener/workers.h"

namespace pel::listener {

namespace {

constexpr int64_t kFirstWait = 1'000;
constexpr int64_t kLongestWait = 60'000;
// A link up this long has come back for good: the next trouble starts the
// waits afresh.
constexpr int64_t kSteadyAfter = 60'000;

// Whether the state is one in which the link is meant to be up and nothing
// but a connect is missing. The others wait for the user, for WhatsApp or for
// room to save, and keep their own words.
bool meantUp(State s) {
  switch (s) {
    case State::Starting:
    case State::Connecting:
    case State::Connected:
    case State::Disconnected:
    case State::NeedsPairing:
      return true;
    default:
      return false;
  }
}

void relinkNow(Listener::Impl& m) {
  auto cli = m.client();
  if (!cli || m.isStopped()) return;
  State st;
  bool held = false;
  {
    std::lock_guard lock(m.mu);
    st = m.status.State;
    held = !m.hold.empty();
  }
  // Up again, paused, or waiting for the user meanwhile.
  if (held || st != State::Disconnected) return;
  if (!cli->Store()->ID()) {
    startPairing(m, false);
    return;
  }
  if (cli->IsConnected()) return;
  if (auto s = cli->Connect(m.context()); !s) linkDown(m, s.error());
}

}  // namespace

int64_t relinkWait(int attempt) {
  if (attempt <= 0) return 0;
  int64_t w = kFirstWait;
  for (int i = 1; i < attempt && w < kLongestWait; i++) w *= 2;
  return std::min(w, kLongestWait);
}

std::string connectWords(const base::Error& err) {
  if (err.Is(wa::kUnreachable)) {
    return "WhatsApp can't be reached from this computer: it may be offline, or WhatsApp doesn't answer. It's tried "
           "again by itself.";
  }
  if (err.Is(wa::kClientStopped)) return "The WhatsApp link stopped unexpectedly. It's started again by itself.";
  return "Pellistan couldn't connect to WhatsApp. It's tried again by itself; the listener log says what went wrong.";
}

void linkReached(Listener::Impl& m) {
  std::lock_guard lock(m.mu);
  if (m.linkUpAt == 0) m.linkUpAt = base::NowMS();
}

void relinkSoon(Listener::Impl& m) {
  int64_t wait = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.relinkPending) return;
    const int64_t now = base::NowMS();
    if (m.linkUpAt != 0 && now - m.linkUpAt >= kSteadyAfter) m.relinkAttempts = 0;
    m.linkUpAt = 0;
    m.relinkPending = true;
    wait = relinkWait(m.relinkAttempts++);
  }
  m.log->Infof("connecting to WhatsApp again {}", wait == 0 ? std::string("at once") : "in " + durationText(wait));
  spawn(m, [&m, wait] {
    const bool due = m.context().SleepFor(std::chrono::milliseconds(wait));
    {
      std::lock_guard lock(m.mu);
      m.relinkPending = false;
    }
    if (due) relinkNow(m);
  });
}

void relinkAfresh(Listener::Impl& m) {
  std::lock_guard lock(m.mu);
  m.relinkAttempts = 0;
}

void linkDown(Listener::Impl& m, const base::Error& err, std::optional<uint64_t> pairing) {
  m.log->Warnf("couldn't connect to WhatsApp: {}", err.Message());
  // WhatsApp's own refusal comes with its event, which says what it means
  // for the link; a linked device is then reconnected in the supervisor's
  // time, never sooner.
  const bool refused = err.Is(wa::kRefused);
  if (refused && !pairing) return;
  const std::string text = connectWords(err);
  bool down = false;
  {
    std::lock_guard lock(m.mu);
    if (pairing && *pairing != m.pairGen) return;  // a later attempt took over
    // A pairing attempt that is still the current one was wanted, whatever
    // the state before it said.
    down = m.hold.empty() && (pairing || meantUp(m.status.State));
    if (down) {
      m.status.State = State::Disconnected;
      if (!refused) m.status.LastError = text;
    }
  }
  m.statusCv.notify_all();
  if (down) relinkSoon(m);
}

void clientStopped(Listener::Impl& m) {
  auto cli = m.client();
  // Pairing follows its own channel, which closed with the client.
  if (!cli || !cli->Store()->ID()) return;
  bool down = false;
  {
    std::lock_guard lock(m.mu);
    down = m.hold.empty() && meantUp(m.status.State);
    if (down) {
      m.status.State = State::Disconnected;
      m.status.LastError = connectWords(base::Error(wa::kClientStopped));
    }
  }
  m.statusCv.notify_all();
  if (!down) return;
  m.log->Warnf("the WhatsApp link stopped while connected");
  relinkSoon(m);
}

}  // namespace pel::listener
