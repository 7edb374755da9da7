// A saved message whose receipt never reached WhatsApp, through the real
// listener, the real bridge and the fake WhatsApp on loopback: the stanza
// comes again after the reconnect, when its keys were used already. ctest
// runs these with PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/internal.h"
#include "internal/store/raw.h"
#include "internal/wa/testutil/bridge_process.h"

namespace pel::listener {
namespace {

using base::Json;

// Saved, its Signal state committed, then the connection ended or the bridge
// died before the receipt got to WhatsApp: the copy delivered again can't be
// decrypted, yet it is the message the archive holds. It is receipted once,
// asked for neither of the sender nor of the phone, filed neither again nor
// as undecryptable, and not delivered after the next reconnect.
TEST(BridgeRedelivery, ASavedMessageDeliveredAgainIsReceiptedAndNotUndecryptable) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  testutil::BridgeLive live;
  live.Start();
  auto text = [&](const std::string& sql) { return store::testutil::RowOf(live.db(), sql); };
  auto receipts = [&](const std::string& id) {
    std::map<std::string, int> n;
    for (const auto& r : live.call({{"cmd", "receipts"}})) {
      for (const auto& i : r.value("ids", Json::array())) n[r.value("type", "")] += i == id;
    }
    return n;
  };
  auto count = [&](const char* what, const std::string& id, bool offline) {
    int n = 0;
    for (const auto& d : live.call({{"cmd", what}}))
      n += d.value("id", "") == id && (!offline || d.value("offline", false));
    return n;
  };
  // A later message goes on a session the contact heard back on: a plain
  // msg, whose copy fails for want of a session that matches. A first
  // message is a pre-key message, whose copy finds its keys used already.
  struct Row {
    const char* name;
    bool kill;
    bool first;
  };
  const Row rows[] = {
      {"later message, connection ended after the save, before the receipt", false, false},
      {"later message, bridge killed after the save, before the receipt", true, false},
      {"first message, connection ended after the save, before the receipt", false, true},
      {"first message, bridge killed after the save, before the receipt", true, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++n;
    const std::string from = "49151500003" + std::to_string(10 + n);
    const std::string id = "3EB0AGAIN" + std::to_string(n);
    const std::string body = "held already " + std::to_string(n);
    if (!row.first) {
      Json warm = live.call({{"cmd", "send"}, {"from", from}, {"text", "warm up"}});
      live.saved(warm.value("id", ""));
      live.call({{"cmd", "heard_back"}, {"from", from}});
    }
    live.call({{"cmd", "lose_receipt"}, {"msg_id", id}});
    live.call({{"cmd", "send"}, {"from", from}, {"text", body}, {"msg_id", id}});
    // The listener saved it and the Signal state committed: the receipt was on its way.
    live.call({{"cmd", "until"}, {"kind", "lost"}, {"match", {{"id", id}}}});
    if (row.kill) {
      EXPECT_TRUE(wa::testutil::KillBridgeProcess()) << "no bridge running";
      // The listener starts the bridge again by itself, and the stanza
      // comes on the new connection.
    } else {
      live.call({{"cmd", "close_with"}, {"close", {{"drop", true}}}});
    }
    live.saved(id);
    EXPECT_EQ(count("deliveries", id, true), 1) << "delivered again after the reconnect";
    for (const auto& d : live.call({{"cmd", "deliveries"}})) {
      if (d.value("id", "") != id) continue;
      for (const auto& e : d.value("enc", Json::array())) EXPECT_EQ(e.value("type", ""), row.first ? "pkmsg" : "msg");
    }
    auto r = receipts(id);
    EXPECT_EQ(r["retry"], 0) << "the sender was asked for it again";
    int total = 0;
    for (const auto& [_, k] : r) total += k;
    EXPECT_EQ(total, 1) << "receipted once";
    EXPECT_EQ(count("nacks", id, false), 0);
    EXPECT_EQ(text("SELECT count(*) || '|' || group_concat(kind) || '|' || group_concat(body) FROM message WHERE "
                   "stanza_id = '" +
                   id + "'"),
              "1|text|" + body);
    EXPECT_EQ(text("SELECT count(*) FROM gap WHERE gap_type = 'undecryptable' AND key = '" + id + "'"), "0")
        << "the phone would be asked for it";
    EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type = 'undecryptable'"), "0");
    EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type = 'message' AND instr(payload, '" + id + "') > 0"),
              "1")
        << "in the raw log once";
    auto chain = store::VerifyChain(live.db(), base::Context::Background());
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(chain->bad, 0);
    // The next connection: a message sent on it is saved, and the one held
    // already does not come with it.
    live.call({{"cmd", "close_with"}, {"close", {{"drop", true}}}});
    Json after = live.call({{"cmd", "send"}, {"from", from}, {"text", "after"}});
    live.saved(after.value("id", ""));
    EXPECT_EQ(count("deliveries", id, true), 1) << "delivered once more after the next reconnect";
  }
}

}  // namespace
}  // namespace pel::listener
