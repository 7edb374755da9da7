// The link keeping itself up, through the real listener, the real bridge and
// the fake WhatsApp on loopback: a bridge that dies is started again by
// itself, and a device never linked that can't reach WhatsApp at its first
// start keeps trying until a code can be shown. ctest runs these with
// PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>

#include "internal/listener/e2e/bridge_live.h"
#include "internal/wa/testutil/bridge_process.h"
#include "internal/wa/testutil/loopback_gate.h"

namespace pel::listener {
namespace {

using base::Json;

// A generous guard against a hang, never a wait for time.
base::Context guard() { return base::Context::Background().WithTimeout(std::chrono::minutes(2)); }

// Killed twice while connected, the bridge is back each time without anyone's
// help, and what is sent meanwhile is saved.
TEST(BridgeLink, AKilledBridgeIsStartedAgainByItself) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  testutil::BridgeLive live;
  live.Start();
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    const int64_t since = live.listener().Status().ConnectedSince;
    ASSERT_TRUE(wa::testutil::KillBridgeProcess()) << "no bridge running";
    Json sent = live.call({{"cmd", "send"},
                           {"from", std::string(testutil::kContact)},
                           {"text", "while the bridge was down " + std::to_string(round)}});
    ASSERT_TRUE(live.listener().WaitFor(
        guard(), [&](const Status& s) { return s.State == State::Connected && s.ConnectedSince > since; }))
        << "still " << StateName(live.listener().Status().State) << ": " << live.listener().Status().LastError;
    live.saved(sent.value("id", ""));
    EXPECT_EQ(store::testutil::RowOf(live.db(),
                                     "SELECT count(*) FROM message WHERE stanza_id = '" + sent.value("id", "") + "'"),
              "1");
  }
}

// A device never linked, started while WhatsApp can't be reached: it says so
// in the program's words, keeps trying, and shows a code to scan once
// WhatsApp answers; the code scanned, it links.
TEST(BridgeLink, ANewDeviceThatCantReachWhatsAppKeepsTryingUntilItShowsACode) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  wa::testutil::FakeWhatsAppProgram fake{PEL_BRIDGE_NODE, PEL_FAKE_SERVE};
  ASSERT_FALSE(fake.url().empty()) << "the fake WhatsApp did not start";
  const std::string url = fake.url();
  const int fakePort = std::stoi(url.substr(url.rfind(':') + 1));
  wa::testutil::LoopbackGate down(fakePort);
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  auto cfg = wa::FindBridge({PEL_BRIDGE_DIR});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->url = "ws://127.0.0.1:" + std::to_string(down.port()) + "/ws/chat";
  cfg->testRoot = fake.root();
  cfg->testMediaURL = fake.mediaURL();
  Options o;
  o.sessionPath = (dir.path() / "session.db").string();
  o.workers = false;
  o.stopWait = std::chrono::minutes(1);
  o.factory = wa::BridgeFactory(*cfg);
  auto l = Listener::New(db, o);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_TRUE((*l)->Start(base::Context::Background()));

  const std::string unreachable =
      "WhatsApp can't be reached from this computer: it may be offline, or WhatsApp doesn't answer. It's tried "
      "again by itself.";
  ASSERT_TRUE((*l)->WaitFor(
      guard(), [&](const Status& s) { return s.State == State::Disconnected && s.LastError == unreachable; }))
      << StateName((*l)->Status().State) << ": " << (*l)->Status().LastError;
  EXPECT_EQ((*l)->Status().Account, "");

  ASSERT_TRUE(down.Open());
  ASSERT_TRUE((*l)->WaitFor(guard(), [](const Status& s) { return s.State == State::NeedsPairing && !s.QR.empty(); }))
      << StateName((*l)->Status().State) << ": " << (*l)->Status().LastError;
  EXPECT_EQ((*l)->Status().LastError, "") << "WhatsApp answered: the trouble before is over";
  wa::testutil::CallFake(fake, {{"cmd", "scan"}, {"qr", (*l)->Status().QR}});
  EXPECT_TRUE((*l)->WaitFor(guard(), [](const Status& s) { return s.State == State::Connected; }))
      << StateName((*l)->Status().State) << ": " << (*l)->Status().LastError;
  EXPECT_FALSE((*l)->Status().Account.empty());
  (*l)->Stop();
}

}  // namespace
}  // namespace pel::listener
