#include <gtest/gtest.h>

#include "internal/listener/workers_testutil.h"

namespace pel::listener {
namespace {

using testutil::kDay;
using testutil::kHour;
using testutil::kMin;
using testutil::kT0;

constexpr int64_t kMidnight = kT0 - 10 * kHour;

class RerequestTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
  }
  // An undecryptable message, filed by the handler with its gap.
  void undecryptable(std::string_view id, std::string_view chat = testutil::kAnn,
                     std::string_view sender = testutil::kAnn, bool fromMe = false) {
    wa::UndecryptableEvent ev;
    ev.Info.Chat = testutil::Addr(chat);
    ev.Info.Sender = testutil::Addr(sender);
    ev.Info.IsFromMe = fromMe;
    ev.Info.IsGroup = ev.Info.Chat.server == wa::kGroupServer;
    ev.Info.ID = std::string(id);
    ev.Info.Timestamp = now();
    ASSERT_TRUE(client()->Deliver(ev));
  }
  std::string status(std::string_view id) {
    return text("SELECT status FROM gap WHERE gap_type = 'undecryptable' AND key = '" + std::string(id) + "'");
  }
  // Runs a pass every 30 minutes until `until`; returns the times (from
  // midnight, as hours:minutes) of passes that sent a request, and of the
  // pass that gave up.
  std::pair<std::vector<std::string>, std::string> passes(int64_t until, std::string_view id) {
    std::vector<std::string> sent;
    std::string gaveUp;
    auto hm = [](int64_t t) {
      const int64_t x = t - kMidnight;
      return fmt::format("+{}d {:02}:{:02}", x / kDay, x % kDay / kHour, x % kHour / kMin);
    };
    while (now() < until) {
      advance(30 * kMin);
      const size_t n = calls("SendPeerMessage");
      undecryptableTick(m());
      if (calls("SendPeerMessage") > n) sent.push_back(hm(now()));
      if (gaveUp.empty() && status(id) == "open") gaveUp = hm(now());
    }
    return {sent, gaveUp};
  }
};

TEST_F(RerequestTest, ScheduleAtAnyHour) {
  setMode("any");
  undecryptable("U1");  // 10:00
  auto [sent, gaveUp] = passes(kT0 + 2 * kDay, "U1");
  EXPECT_EQ(sent, (std::vector<std::string>{"+0d 11:00", "+0d 16:00", "+1d 10:00"}));
  EXPECT_EQ(gaveUp, "+1d 10:30");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key LIKE 'undecryptable_requests:%'"), "3");
}

TEST_F(RerequestTest, ScheduleAtNight) {
  setMode("night");
  at(kMidnight + 8 * kHour);
  undecryptable("U1");
  auto [sent, gaveUp] = passes(kMidnight + 4 * kDay, "U1");
  EXPECT_EQ(sent, (std::vector<std::string>{"+1d 01:00", "+1d 01:30", "+2d 01:00"}));
  EXPECT_EQ(gaveUp, "+2d 01:30");
}

TEST_F(RerequestTest, OnlyDueGapsAreSelected) {
  setMode("any");
  for (int i = 0; i < 20; i++) undecryptable("NEW" + std::to_string(i));
  // Opened two hours earlier but filed after them: its first request is due.
  at(kT0 - 2 * kHour);
  undecryptable("OLD");
  at(kT0 + 30 * kMin);
  undecryptableTick(m());
  const auto msgs = client()->PeerMessages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& req = msgs[0].protocolmessage().peerdataoperationrequestmessage();
  EXPECT_EQ(req.placeholdermessageresendrequest(0).messagekey().id(), "OLD");
  EXPECT_EQ(dueUndecryptable(m(), now(), 20).size(), 0u);
}

TEST_F(RerequestTest, SenderOfTheRequest) {
  setMode("any");
  undecryptable("MINE", testutil::kAnn, testutil::kOwn.ToNonAD().String(), true);
  undecryptable("G1", testutil::kGroup, testutil::kBob);
  advance(kHour);
  undecryptableTick(m());
  auto msgs = client()->PeerMessages();
  ASSERT_EQ(msgs.size(), 2u);
  std::map<std::string, wa::proto::MessageKey> keys;
  for (const auto& p : msgs) {
    const auto& k =
        p.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
    keys[k.id()] = k;
  }
  EXPECT_TRUE(keys["MINE"].fromme());  // asked as the owner's own message
  EXPECT_EQ(keys["G1"].participant(), testutil::kBob);
  EXPECT_FALSE(keys["G1"].fromme());
}

TEST_F(RerequestTest, NothingAskedWithoutLoginOrOutsideThePolicy) {
  setMode("off");
  undecryptable("U1");
  advance(2 * kHour);  // 12:00, outside the night
  undecryptableTick(m());
  setMode("any");
  client()->Disconnect();
  undecryptableTick(m());
  EXPECT_EQ(calls("SendPeerMessage"), 0u);
  (void)client()->Reconnect();
  client()->FailPeerMessages(base::Error("offline"));
  undecryptableTick(m());
  EXPECT_EQ(calls("SendPeerMessage"), 1u);
  EXPECT_EQ(text("SELECT COUNT(*) FROM meta WHERE key LIKE 'undecryptable_requests:%'"), "0");  // not counted
  client()->FailPeerMessages(std::nullopt);
  undecryptableTick(m());
  EXPECT_EQ(text("SELECT value FROM meta WHERE key LIKE 'undecryptable_requests:%'"), "1");
}

}  // namespace
}  // namespace pel::listener
