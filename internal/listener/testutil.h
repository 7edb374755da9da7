#pragma once
// Test helpers of live capture: message events written as protobuf text, and
// a paired listener on a fresh archive whose client is a fake the test drives.

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/listener/listener.h"
#include "internal/store/testutil/message_archive.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/fake.h"

namespace pel::listener::testutil {

inline const wa::JID kOwn{"15550000000", 0, 5, 0, "s.whatsapp.net"};  // a companion device of the owner
inline const wa::JID kOwnLID{"8100000000", 0, 0, 0, "lid"};
inline constexpr std::string_view kAnn = "15551110000@s.whatsapp.net";
inline constexpr std::string_view kBob = "15552220000@s.whatsapp.net";
inline constexpr std::string_view kGroup = "120363000000000001@g.us";
inline constexpr int64_t kTs = 1'700'000'000'000;

// A message from protobuf text ("conversation: 'hi'"); fails the test when it
// does not parse.
inline wa::proto::Message Msg(std::string_view text) {
  wa::proto::Message m;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(std::string(text), &m)) << text;
  return m;
}

inline wa::JID Addr(std::string_view s) {
  auto j = wa::ParseJID(s);
  EXPECT_TRUE(j.has_value()) << s;
  return j ? *j : wa::JID{};
}

struct EventSpec {
  std::string chat = std::string(kAnn);
  std::string sender = std::string(kAnn);
  std::string id = "M1";
  std::string msg = "conversation: 'hi'";
  bool fromMe = false;
  std::string push = "Ann";
  int64_t ts = kTs;
  std::string senderAlt = "";
};

// A live message event as the client hands it over (unwrapped).
inline wa::MessageEvent Event(const EventSpec& s) {
  wa::MessageEvent ev;
  ev.Info.Chat = Addr(s.chat);
  ev.Info.Sender = Addr(s.sender);
  if (!s.senderAlt.empty()) ev.Info.SenderAlt = Addr(s.senderAlt);
  ev.Info.IsFromMe = s.fromMe;
  ev.Info.IsGroup = ev.Info.Chat.server == wa::kGroupServer;
  ev.Info.ID = s.id;
  ev.Info.PushName = s.push;
  ev.Info.Timestamp = s.ts;
  ev.RawMessage = Msg(s.msg);
  wa::UnwrapRaw(ev);
  return ev;
}

// A fresh archive, a paired device in its session folder and a listener whose
// client is a fake, started and connected.
class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.path());
    ASSERT_TRUE(db_);
    pairStore();
  }
  void TearDown() override {
    if (l_) l_->Stop();
  }

  void pairStore() {
    std::filesystem::create_directories(dir_.path() / "session");
    auto st = wa::SessionStore::Open((dir_.path() / "session" / "whatsapp-session.db").string(), nullptr);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->Upgrade(base::Context::Background()).has_value());
    auto dev = (*st)->GetFirstDevice(base::Context::Background());
    ASSERT_TRUE(dev.has_value());
    if (!(*dev)->ID()) {
      ASSERT_TRUE((*dev)->SetPaired(base::Context::Background(), kOwn, kOwnLID, "Me").has_value());
    }
    (*st)->Close();
  }

  virtual Options options() {
    Options o;
    o.stopWait = std::chrono::minutes(1);
    o.workers = false;
    o.factory = [this](std::shared_ptr<wa::Device> dev, const wa::ClientOptions&, std::shared_ptr<wa::Logger> log) {
      auto c = std::make_shared<wa::FakeClient>(std::move(dev), std::move(log));
      c->SetGroups(groups_);
      std::lock_guard lock(mu_);
      clients_.push_back(c);
      return c;
    };
    o.faultHook = [this](Fault f, std::string_view id) -> base::Status {
      std::function<base::Status(Fault, std::string_view)> h;
      {
        std::lock_guard lock(mu_);
        h = hook_;
      }
      return h ? h(f, id) : base::Ok();
    };
    return o;
  }

  // Makes and starts the listener; the fake connects at once.
  void start() {
    auto l = Listener::New(db_, options());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    l_ = *l;
    ASSERT_TRUE(l_->Start(base::Context::Background()).has_value());
    ASSERT_EQ(l_->Status().State, State::Connected);
  }

  void setHook(std::function<base::Status(Fault, std::string_view)> h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }

  std::shared_ptr<wa::FakeClient> client() {
    std::lock_guard lock(mu_);
    return clients_.empty() ? nullptr : clients_.back();
  }

  // Rows of a query as sorted text (store::testutil::Rows).
  std::string rows(std::string_view sql) {
    std::string out;
    store::testutil::MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
      out = store::testutil::Rows(tx.Conn(), sql);
      return {};
    });
    return out;
  }
  int64_t count(std::string_view sql) {
    int64_t n = -1;
    store::testutil::MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
      auto r = tx.Conn().QueryInt(sql);
      if (!r) return base::Fail(r.error());
      n = *r;
      return {};
    });
    return n;
  }

  base::Context deadline() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Listener> l_;
  std::vector<wa::GroupInfo> groups_;
  std::mutex mu_;  // guards clients_ and hook_
  std::vector<std::shared_ptr<wa::FakeClient>> clients_;
  std::function<base::Status(Fault, std::string_view)> hook_;
};

}  // namespace pel::listener::testutil
