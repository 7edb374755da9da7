// Pausing the link while saving can't go on: WhatsApp keeps what it could not
// hand over until the link is resumed.

#include "internal/listener/workers.h"

namespace pel::listener {

void pauseLink(Listener::Impl& m, std::string_view hold, const std::string& text) {
  bool same = false;
  {
    std::lock_guard lock(m.mu);
    same = m.hold == hold;
    m.hold = std::string(hold);
  }
  // The link is down before the status says "paused".
  if (!same) {
    m.log->Warnf("pausing the link: {}", text);
    if (auto cli = m.client()) cli->Disconnect();
  }
  m.update([&](listener::Status& s) {
    s.State = State::Paused;
    s.LastError = text;
  });
}

void writeTrouble(Listener::Impl& m, const base::Error& err) {
  std::string text = "The archive can't be written (" + err.Message() +
                     "). Saving is paused; WhatsApp keeps new messages until it can write again.";
  spawn(m, [&m, text] { pauseLink(m, "write", text); });
}

void resume(Listener::Impl& m, std::string_view reason) {
  {
    std::lock_guard lock(m.mu);
    m.hold.clear();
  }
  m.log->Infof("resuming the link: {}", reason);
  auto cli = m.client();
  // A client that is still (or already again) connected gets no connected
  // event to move the state on, so it is shown as it is.
  const bool up = cli && cli->IsConnected();
  m.update([&](listener::Status& s) {
    s.State = up ? State::Connected : State::Connecting;
    s.LastError.clear();
  });
  if (!cli || up) return;
  if (auto st = cli->Connect(m.context()); !st) {
    m.log->Warnf("couldn't connect to WhatsApp: {}", st.error().Message());
    m.update([&](listener::Status& s) {
      s.State = State::Disconnected;
      s.LastError = connectWords(st.error());
    });
  }
}

std::string Listener::HeldBack() const {
  std::lock_guard lock(m_->mu);
  return m_->hold;
}

}  // namespace pel::listener
