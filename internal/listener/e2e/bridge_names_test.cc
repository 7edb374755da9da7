// The phone's address book through the real bridge and the fake WhatsApp on
// loopback: a contact the phone names in its app state lands in the archive
// as that person's contact name. ctest runs this with
// PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/listener/e2e/bridge_live.h"

namespace pel::listener {
namespace {

using base::Json;

TEST(BridgeNames, ContactsOfThePhoneReachTheArchive) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  std::mutex mu;  // guards handled
  std::condition_variable cv;
  std::vector<std::string> handled;  // full names of the contact events the listener is done with
  testutil::BridgeLive live;
  live.Observe([&](const wa::Event& ev) {
    auto* c = std::get_if<wa::ContactEvent>(&ev);
    if (!c || !c->Action || !c->Action->FullName) return;
    {
      std::lock_guard lock(mu);
      handled.push_back(*c->Action->FullName);
    }
    cv.notify_all();
  });
  live.Start();
  Json key = live.call({{"cmd", "share_app_state_key"}});
  live.saved(key.value("id", ""));
  const std::string jid = "4915150000090@s.whatsapp.net";
  // Every name the person was given, in name order.
  const std::string named =
      "SELECT group_concat(name, '|') FROM (SELECT n.name FROM identity_name n JOIN "
      "identity_address a ON a.identity_id = n.identity_id WHERE n.name_type = 'contact_name' "
      "AND a.address = '" +
      jid + "' ORDER BY n.name)";
  const std::pair<const char*, const char*> rows[] = {{"Dora Contact", "Dora Contact"},
                                                      {"Dora C.", "Dora C.|Dora Contact"}};
  for (const auto& [name, want] : rows) {
    SCOPED_TRACE(name);
    live.call({{"cmd", "app_state_contact"}, {"jid", jid}, {"full_name", name}});
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return std::ranges::find(handled, name) != handled.end(); });
    }
    EXPECT_EQ(store::testutil::RowOf(live.db(), named), want);
  }
}

}  // namespace
}  // namespace pel::listener
