#pragma once
// Test and benchmark helper: a listener whose client is the real bridge,
// linked to the fake WhatsApp program on loopback, with the worker ticks left
// to the caller. Needs PELLISTAN_FAKE_WHATSAPP=1 and the bridge built.

#include <gtest/gtest.h>

#include <functional>

#include "internal/listener/listener.h"
#include "internal/store/testutil/message_archive.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/bridge.h"
#include "internal/wa/testutil/fake_whatsapp_call.h"
#include "internal/wa/testutil/session.h"

namespace pel::listener::testutil {

using base::Json;
inline constexpr std::string_view kContact = "4915150000020";

// A client that passes everything on to another and tells the test of each
// event once the listener's handler has finished with it.
class ObservedClient final : public wa::Client {
 public:
  using Observer = std::function<void(const wa::Event&)>;
  ObservedClient(std::shared_ptr<wa::Client> c, Observer seen) : c_(std::move(c)), seen_(std::move(seen)) {}

  std::shared_ptr<wa::Device> Store() override { return c_->Store(); }
  void SetHandler(wa::EventHandler h) override {
    c_->SetHandler([h = std::move(h), seen = seen_](const wa::Event& ev) {
      const bool ok = h(ev);
      seen(ev);
      return ok;
    });
  }
  base::Status Connect(const base::Context& ctx) override { return c_->Connect(ctx); }
  void Disconnect() override { c_->Disconnect(); }
  bool IsConnected() override { return c_->IsConnected(); }
  bool IsLoggedIn() override { return c_->IsLoggedIn(); }
  void ResetConnection() override { c_->ResetConnection(); }
  base::Result<std::shared_ptr<wa::QRChannel>> GetQRChannel(const base::Context& ctx) override {
    return c_->GetQRChannel(ctx);
  }
  base::Result<std::string> PairPhone(const base::Context& ctx, std::string_view phone, bool push,
                                      std::string_view type, std::string_view name) override {
    return c_->PairPhone(ctx, phone, push, type, name);
  }
  base::Result<wa::proto::HistorySync> DownloadHistorySync(const base::Context& ctx,
                                                           const wa::proto::HistorySyncNotification& n,
                                                           bool synchronousStorage) override {
    return c_->DownloadHistorySync(ctx, n, synchronousStorage);
  }
  base::Status SendServerErrorReceipt(const base::Context& ctx, std::string_view id, std::string_view key) override {
    return c_->SendServerErrorReceipt(ctx, id, key);
  }
  base::Status SendProtocolMessageReceipt(const base::Context& ctx, std::string_view id,
                                          std::string_view type) override {
    return c_->SendProtocolMessageReceipt(ctx, id, type);
  }
  base::Status DeleteMedia(const base::Context& ctx, std::string_view type, std::string_view path,
                           std::string_view handle, std::string_view encSHA256) override {
    return c_->DeleteMedia(ctx, type, path, handle, encSHA256);
  }
  base::Result<std::vector<wa::GroupInfo>> GetJoinedGroups(const base::Context& ctx) override {
    return c_->GetJoinedGroups(ctx);
  }
  wa::proto::Message BuildHistorySyncRequest(const wa::MessageInfo& anchor, int count) override {
    return c_->BuildHistorySyncRequest(anchor, count);
  }
  wa::proto::Message BuildUnavailableMessageRequest(const wa::JID& chat, const wa::JID& sender,
                                                    std::string_view id) override {
    return c_->BuildUnavailableMessageRequest(chat, sender, id);
  }
  base::Status SendPeerMessage(const base::Context& ctx, const wa::proto::Message& m) override {
    return c_->SendPeerMessage(ctx, m);
  }
  base::Status DownloadMediaWithPathToFile(const base::Context& ctx, const wa::MediaDownload& d, int fd) override {
    return c_->DownloadMediaWithPathToFile(ctx, d, fd);
  }
  base::Status SendMediaRetryReceipt(const base::Context& ctx, const wa::MessageInfo& info,
                                     std::string_view key) override {
    return c_->SendMediaRetryReceipt(ctx, info, key);
  }
  base::Result<wa::proto::MediaRetryNotification> DecryptMediaRetryNotification(const wa::MediaRetryEvent& ev,
                                                                                std::string_view key) override {
    return c_->DecryptMediaRetryNotification(ev, key);
  }
  base::Result<wa::MessageEvent> ParseWebMessage(const wa::JID& chat, const wa::proto::WebMessageInfo& web) override {
    return c_->ParseWebMessage(chat, web);
  }

 private:
  std::shared_ptr<wa::Client> c_;
  Observer seen_;
};

class BridgeLive {
 public:
  // Tells of each event the listener has handled; before Start.
  void Observe(ObservedClient::Observer seen) { seen_ = std::move(seen); }

  // Pairs a device on the fake and starts the listener on it, connected.
  void Start() {
    ASSERT_FALSE(wa_.url().empty()) << "the fake WhatsApp did not start";
    db_ = store::testutil::MustOpen(dir_.path());
    // As the program runs it: only as built.
    auto cfg = wa::FindBridge({PEL_BRIDGE_DIR});
    if (cfg) cfg = wa::CheckBridge(std::move(*cfg));
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->url = wa_.url();
    cfg->testRoot = wa_.root();
    cfg->testMediaURL = wa_.mediaURL();
    cfg_ = *cfg;
    pair();
    Options o;
    o.sessionPath = (dir_.path() / "session.db").string();
    o.workers = false;
    o.stopWait = std::chrono::minutes(1);
    o.factory = wa::BridgeFactory(cfg_);
    if (seen_) {
      o.factory = [inner = o.factory, seen = seen_](std::shared_ptr<wa::Device> dev, const wa::ClientOptions& co,
                                                    std::shared_ptr<wa::Logger> log) -> std::shared_ptr<wa::Client> {
        return std::make_shared<ObservedClient>(inner(std::move(dev), co, std::move(log)), seen);
      };
    }
    auto l = Listener::New(db_, o);
    ASSERT_TRUE(l) << l.error().Message();
    l_ = *l;
    ASSERT_TRUE(l_->Start(base::Context::Background()));
    ASSERT_TRUE(l_->WaitFor(base::Context::Background(), [](const Status& s) { return s.State == State::Connected; }));
  }
  ~BridgeLive() {
    if (l_) l_->Stop();
  }

  Json call(Json cmd) { return wa::testutil::CallFake(wa_, cmd); }
  // Waits for the device's receipt of a message: it is saved by then.
  void saved(const std::string& id) { call({{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}}}}); }

  Listener& listener() { return *l_; }
  store::DB& db() { return *db_; }

 private:
  // Links the session's device by its first QR code, then lets it go: the
  // listener connects with the stored credentials.
  void pair() {
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    ASSERT_TRUE(s.dev);
    auto c = wa::NewBridgeClient(s.dev, wa::NoopLogger(), cfg_);
    auto qr = c->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(qr);
    ASSERT_TRUE(c->Connect(base::Context::Background()));
    auto code = (*qr)->Next(base::Context::Background());
    ASSERT_TRUE(code && code->Event == "code");
    call({{"cmd", "scan"}, {"qr", code->Code}});
    auto ok = (*qr)->Next(base::Context::Background());
    ASSERT_TRUE(ok && ok->Event == "success");
    call({{"cmd", "until"}, {"kind", "login"}});
    c->Disconnect();
    s.store->Close();
  }

  wa::testutil::FakeWhatsAppProgram wa_{PEL_BRIDGE_NODE, PEL_FAKE_SERVE};
  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
  wa::BridgeConfig cfg_;
  std::shared_ptr<Listener> l_;
  ObservedClient::Observer seen_;
};

// A history record of one chat with n messages, in its exact bytes.
inline std::string HistoryBytes(std::string_view prefix, int n,
                                wa::proto::HistorySyncType type = wa::proto::INITIAL_BOOTSTRAP) {
  wa::proto::HistorySync h;
  h.set_synctype(type);
  auto* c = h.add_conversations();
  c->set_id(std::string(kContact) + "@s.whatsapp.net");
  c->set_name("Hanna");
  for (int i = 0; i < n; i++) {
    auto* web = c->add_messages()->mutable_message();
    web->mutable_key()->set_remotejid(c->id());
    web->mutable_key()->set_id(std::string(prefix) + std::to_string(i));
    // Recent: a chat kept "latest" files them too.
    web->set_messagetimestamp(static_cast<uint64_t>(base::NowMS() / 1000 - 3600 + i));
    web->mutable_message()->set_conversation("old message " + std::to_string(i));
  }
  auto* map = h.add_phonenumbertolidmappings();
  map->set_pnjid(std::string(kContact) + "@s.whatsapp.net");
  map->set_lidjid("200000000000020@lid");
  return h.SerializeAsString();
}

}  // namespace pel::listener::testutil
