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

#include "internal/listener/internal.h"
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

struct EventFields {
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
inline wa::MessageEvent Event(const EventFields& s) {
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
// client is a fake, started and connected by start().
class Live {
 public:
  // A data folder of its own, or the given one (kept when the test ends).
  // openNow false leaves the archive to open(), for a fixture that sets a
  // clock first.
  explicit Live(std::filesystem::path root = {}, bool openNow = true)
      : root_(root.empty() ? dir_.path() : std::move(root)) {
    if (openNow) open();
  }
  void open() {
    db_ = store::testutil::MustOpen(root_);
    pairStore();
  }
  ~Live() {
    if (l_) l_->Stop();
  }
  Live(const Live&) = delete;
  Live& operator=(const Live&) = delete;

  void pairStore() {
    std::filesystem::create_directories(root_ / "session");
    auto st = wa::SessionStore::Open((root_ / "session" / "whatsapp-session.db").string(), nullptr);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->Upgrade(base::Context::Background()).has_value());
    auto dev = (*st)->GetFirstDevice(base::Context::Background());
    ASSERT_TRUE(dev.has_value());
    if (!(*dev)->ID()) {
      ASSERT_TRUE((*dev)->SetPaired(base::Context::Background(), kOwn, kOwnLID, "Me").has_value());
    }
    (*st)->Close();
  }

  Options options() {
    Options o;
    o.stopWait = std::chrono::minutes(1);
    o.workers = false;
    o.factory = [this](std::shared_ptr<wa::Device> dev, const wa::ClientOptions&, std::shared_ptr<wa::Logger> log) {
      auto c = std::make_shared<wa::FakeClient>(std::move(dev), std::move(log));
      std::lock_guard lock(mu_);
      c->SetGroups(groups_);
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

  // Makes and starts the listener, and waits until the fake has connected
  // it (on the listener's own task).
  void start() {
    auto l = Listener::New(db_, options());
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    l_ = *l;
    ASSERT_TRUE(l_->Start(base::Context::Background()).has_value());
    ASSERT_TRUE(waitFor([](const listener::Status& s) { return s.State == State::Connected; }))
        << StateName(l_->Status().State);
    ASSERT_TRUE(quiet()) << "the connect's tasks did not end";
  }

  // Waits until none of the listener's own tasks runs (the connect at the
  // start and what its connected event started among them).
  bool quiet() {
    auto& m = l_->impl();
    std::unique_lock lock(m.lifeMu);
    return m.taskCv.wait_for(lock, std::chrono::minutes(1), [&] { return m.tasks == 0; });
  }

  void setHook(std::function<base::Status(Fault, std::string_view)> h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  void setGroups(std::vector<wa::GroupInfo> g) {
    std::lock_guard lock(mu_);
    groups_ = std::move(g);
  }

  std::shared_ptr<wa::FakeClient> client() {
    std::lock_guard lock(mu_);
    return clients_.empty() ? nullptr : clients_.back();
  }

  // Rows of a query as sorted text (store::testutil::Rows).
  std::string rows(std::string_view sql) {
    std::string out;
    auto s = db_->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      out = store::testutil::Rows(tx.Conn(), sql);
      return {};
    });
    EXPECT_TRUE(s.has_value());
    return out;
  }

  // A generous guard against a hang, never a wait for time.
  base::Context deadline() { return base::Context::Background().WithTimeout(std::chrono::minutes(1)); }

  // Waits until pred holds for the status (or a generous guard runs out).
  bool waitFor(const std::function<bool(const listener::Status&)>& pred) {
    return l_->WaitFor(base::Context::Background().WithTimeout(std::chrono::minutes(1)), pred);
  }

  std::string logText() {
    auto t = base::ReadFile(root_ / "logs" / "listener.log");
    return t ? *t : "";
  }

  store::testutil::TempDir dir_;
  std::filesystem::path root_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<Listener> l_;

 private:
  std::mutex mu_;  // guards the fields below
  std::vector<wa::GroupInfo> groups_;
  std::vector<std::shared_ptr<wa::FakeClient>> clients_;
  std::function<base::Status(Fault, std::string_view)> hook_;
};

// Live as a test fixture, opened by SetUp.
class LiveTest : public ::testing::Test, public Live {
 protected:
  LiveTest() : Live({}, false) {}
  void SetUp() override { open(); }
};

}  // namespace pel::listener::testutil
