// The supervisor: lets go of held media once an hour, pauses saving when the
// drive is almost full, probes the archive while a failed write holds saving,
// and reconnects a link that has been down for long enough.

#include <ctime>

#include "internal/listener/workers.h"
#include "internal/store/hold.h"

namespace pel::listener {

namespace {

constexpr int64_t kReleaseEvery = 3'600'000;
constexpr int64_t kProbeCap = 600'000;
constexpr int64_t kProbeStart = 60'000;
constexpr int64_t kWaitOrdinary = 3 * 60'000;
constexpr int64_t kWaitReplaced = 15 * 60'000;
constexpr int64_t kWaitOutdated = 30 * 60'000;
constexpr int64_t kVersionRecheck = 10 * 60'000;

void releaseHeld(Listener::Impl& m, Supervision& sv, int64_t now) {
  if (sv.lastRelease != 0 && now - sv.lastRelease <= kReleaseEvery) return;
  sv.lastRelease = now;
  auto r = store::ReleaseHeldMedia(*m.db, m.context(), store::NowMS());
  if (!r) {
    m.log->Warnf("letting go of held files: {}", r.error().Message());
  } else if (r->files > 0) {
    m.log->Infof("let go of {} files ({} bytes) held for chats not tracked within {} days", r->files, r->bytes,
                 store::HoldDays(*m.db));
  }
}

void writeProbe(Listener::Impl& m, Supervision& sv, int64_t now) {
  if (now < sv.nextAttempt) return;
  const std::string stamp = rfc3339UTC(now);
  auto st = m.db->Write(m.context(), [&](store::Tx& tx) { return tx.SetMeta("last_write_probe", stamp); });
  if (!st) {
    sv.backoff = std::min(sv.backoff * 2, kProbeCap);
    sv.nextAttempt = now + sv.backoff;
    m.log->Warnf("archive still not writable ({}); next try in {}", st.error().Message(), durationText(sv.backoff));
    return;
  }
  resume(m, "the archive can be written again");
  sv.backoff = kProbeStart;
}

// Re-checks WhatsApp Web's version at most every 10 minutes; true when a
// newer one was set.
bool recheckVersion(Listener::Impl& m, int64_t now) {
  {
    std::lock_guard lock(m.mu);
    if (now - m.versionChecked <= kVersionRecheck) return false;
    m.versionChecked = now;
  }
  return useNewestWAVersion(m, m.context());
}

void linkCheck(Listener::Impl& m, Supervision& sv, int64_t now) {
  const listener::Status s = [&] {
    std::lock_guard lock(m.mu);
    return m.status;
  }();
  auto cli = m.client();
  if (!cli || !cli->Store()->ID() || cli->IsConnected()) {
    std::lock_guard lock(m.mu);
    m.downSince = 0;
    return;
  }
  switch (s.State) {
    case State::Starting:
    case State::LoggedOut:
    case State::QRExpired:
    case State::NeedsPairing:
      return;  // these wait for the user
    default:
      break;
  }
  int64_t down = 0, banUntil = 0;
  {
    std::lock_guard lock(m.mu);
    if (m.downSince == 0) m.downSince = now;
    down = now - m.downSince;
    banUntil = m.banUntil;
  }
  int64_t wait = kWaitOrdinary;
  switch (s.State) {
    case State::ClientOutdated:
      wait = recheckVersion(m, now) ? 0 : kWaitOutdated;
      break;
    case State::StreamReplaced:
      wait = kWaitReplaced;
      break;
    case State::TemporarilyBanned:
      if (now < banUntil) return;
      break;
    default:
      break;
  }
  if (down < wait || now < sv.nextAttempt) return;
  m.log->Infof("link down for {} ({}); connecting again", durationText(down / 1000 * 1000), StateName(s.State));
  m.update([](listener::Status& st) { st.State = State::Connecting; });
  if (auto st = cli->Connect(m.context()); !st) {
    m.log->Warnf("couldn't connect to WhatsApp: {}", st.error().Message());
    m.update([&](listener::Status& x) {
      x.State = State::Disconnected;
      x.LastError = connectWords(st.error());
    });
  }
  sv.nextAttempt = now + wait;
}

}  // namespace

std::string sizeWords(uint64_t n) {
  if (n < kResumeFrom) return fmt::format("{} MB", n / 1'048'576);
  return fmt::format("{:.1f} GB", static_cast<double>(n) / 1'073'741'824.0);
}

std::string durationText(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t h = ms / 3'600'000, mnt = ms / 60'000 % 60;
  const double sec = static_cast<double>(ms % 60'000) / 1000.0;
  std::string s = fmt::format("{:g}s", sec);
  if (h > 0) return fmt::format("{}h{}m{}", h, mnt, s);
  if (mnt > 0) return fmt::format("{}m{}", mnt, s);
  return s;
}

std::string rfc3339UTC(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void superviseTick(Listener::Impl& m, Supervision& sv) {
  const int64_t now = base::NowMS();
  releaseHeld(m, sv, now);
  auto disk = m.diskFree ? m.diskFree(m.db->Dir) : store::DiskFree(m.db->Dir);
  if (disk) {
    m.update([&](listener::Status& s) {
      s.DiskFree = disk->free;
      s.DiskTotal = disk->total;
    });
  }
  const std::string hold = [&] {
    std::lock_guard lock(m.mu);
    return m.hold;
  }();
  if (disk && disk->free < kPauseBelow) {
    pauseLink(m, "disk",
              "The drive is almost full (" + sizeWords(disk->free) +
                  " left). Saving is paused so nothing is lost: WhatsApp keeps new messages until there's room. "
                  "Free some space and it carries on by itself.");
  } else if (hold == "disk" && (!disk || disk->free >= kResumeFrom)) {
    resume(m, "there's room on the drive again");
  } else if (hold == "write") {
    writeProbe(m, sv, now);
  } else if (hold.empty()) {
    // While any hold is set the link stays down: reconnecting would take in
    // messages that can't be saved safely.
    linkCheck(m, sv, now);
  }
}

void supervise(Listener::Impl& m) {
  Supervision sv;
  const base::Context ctx = m.context();
  while (ctx.SleepFor(std::chrono::milliseconds(kSuperviseTick))) superviseTick(m, sv);
}

}  // namespace pel::listener
