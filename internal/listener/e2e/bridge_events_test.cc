// What the listener makes of each event the fake WhatsApp can play, through
// the real bridge: the same rows and state as from the scripted fake (the
// table in event_table.h). ctest runs these with PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/event_table.h"

namespace pel::listener {
namespace {

using base::Json;

TEST(EventTable, EffectOfEachEventThroughTheBridge) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  int played = 0;
  for (const auto& c : testutil::EventRows()) {
    if (c.play.empty()) continue;
    SCOPED_TRACE(c.label);
    ++played;
    testutil::BridgeLive live;
    live.Start();
    std::map<std::string, int> sent;
    for (const auto& cmd : c.play) {
      live.call(cmd);
      // The device's answer to each copy: a receipt, of whatever type, or
      // for a stanza without any part, which has no receipt, its ack.
      if (cmd.value("cmd", "") == "send") {
        const std::string id = cmd.value("msg_id", "");
        const char* answer = cmd.value("absent", false) ? "ack" : "receipt";
        live.call({{"cmd", "until"}, {"kind", answer}, {"match", {{"id", id}}}, {"skip", sent[id]++}});
      }
    }
    if (c.state) {
      EXPECT_TRUE(live.listener().WaitFor(base::Context::Background().WithTimeout(std::chrono::minutes(1)),
                                          [&](const Status& s) { return s.State == *c.state; }))
          << "still " << StateName(live.listener().Status().State);
    }
    // The rows follow the bridge's events on the listener's thread: wait for
    // them (a generous guard against a hang, never a wait for time).
    auto rows = [&] {
      auto lease = live.db().Read(base::Context::Background());
      return lease ? store::testutil::Rows(**lease, c.sql) : std::string("(no reader)");
    };
    auto guard = base::Context::Background().WithTimeout(std::chrono::minutes(1));
    while (rows() != c.want && !guard.Done()) std::this_thread::yield();
    EXPECT_EQ(rows(), c.want);
    if (c.lastError) {
      EXPECT_EQ(live.listener().Status().LastError, *c.lastError);
    }
  }
  EXPECT_GT(played, 0);
}

// The library warns at every connect that the history it is told not to
// sync leaves it without number mappings; the bridge hands it those itself,
// so the line is no trouble worth a warning in the listener's log.
TEST(ListenerLog, TheLibrarysWarningOfNoHistorySyncIsNoWarningAtConnect) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  testutil::BridgeLive live;
  live.Start();
  auto text = base::ReadFile(live.db().Dir / "logs" / "listener.log");
  ASSERT_TRUE(text) << text.error().Message();
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("DISABLING ALL SYNC") != std::string::npos) {
      EXPECT_EQ(line.find(" WARN] "), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace pel::listener
