#pragma once
// The clients that live capture can run over, one world each behind one face,
// so that every contract of the client is a table over the same worlds: the
// scripted fake, the simulator, and the real bridge linked to the fake
// WhatsApp program on loopback. A world plays the own phone, WhatsApp's
// server and its media server for its client. A contract uses it in one of
// two ways: the client alone, driven by the test (media, groups, messages and
// their acknowledgement, the ways a connection ends, QR codes), or live
// capture running over it (history). A row a world can't play is skipped for
// it. A client that is added gets every contract by adding its world here and
// its name to kClients.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/testutil.h"
#include "internal/listener/workers.h"
#include "internal/wa/fake.h"

namespace pel::listener::testutil {

// A history notification the own phone sends for a blob.
struct HistoryNote {
  std::string bytes;      // the blob's exact bytes
  bool inlined = false;   // carried in the notification, not on the media server
  int fail = 0;           // the media server's status for the blob; 0: it serves it
  int syncType = 0;       // the notification's sync type
  std::string sessionID;  // the on-demand request an answer belongs to
};

inline HistoryNote Note(std::string bytes, bool inlined = false, int fail = 0) {
  HistoryNote n;
  n.bytes = std::move(bytes);
  n.inlined = inlined;
  n.fail = fail;
  return n;
}

// An on-demand history request as the phone received it.
struct OnDemandAsk {
  std::string id;  // the request's message id
  std::string type;
  std::string chat;
  std::string oldestID;
  int count = 0;
};

// What the world's servers hold before its client links: a photo on the
// media server and the groups the account is in.
struct Holdings {
  std::string file;  // empty: none
  std::vector<wa::GroupInfo> groups;
};

// A client linked to the account, with the photo of its holdings as a
// message describes it: one the server serves, and ones it answers with a
// status (404, 410) where the world can play that.
struct LinkedClient {
  std::shared_ptr<wa::Client> client;
  wa::MediaDownload file;
  std::map<int, wa::MediaDownload> gone;
};

// A client of a device never paired, and how many QR codes its run shows
// before the time-out.
struct UnpairedClient {
  std::shared_ptr<wa::Client> client;
  size_t codes = 0;
};

class ClientWorld {
 public:
  virtual ~ClientWorld() = default;

  // The client alone. The account's own phone-number address.
  virtual wa::JID Account() = 0;
  // A paired client whose events go to handler, connected, its world's
  // servers holding what is given.
  virtual LinkedClient Linked(wa::EventHandler handler, const Holdings& holdings) = 0;
  // A contact sends the linked client a message; returns the message's raw
  // bytes as sent.
  virtual std::string Send(const std::string& id, const std::string& text) = 0;
  // After the linked client reset its connection: once it is linked again.
  virtual void AfterReset() = 0;
  // Waits until WhatsApp heard that the message was saved.
  virtual void Settled(const std::string& id) = 0;
  // WhatsApp ends the linked client's connection: the client's event for it,
  // and how the fake WhatsApp closes (for the bridge).
  virtual void End(const wa::Event& ending, const base::Json& close) = 0;
  // A client never paired whose QR codes nobody scans.
  virtual UnpairedClient Unpaired() = 0;
  // Lets the world's own driver finish what it has to do.
  virtual void Idle() = 0;

  // Live capture over the client. Links the device and starts the listener
  // on it, connected. older is the chat history the phone holds for
  // on-demand requests (the bytes of a history record).
  virtual void Start(const std::string& older) = 0;
  virtual Listener& listener() = 0;
  virtual store::DB& db() = 0;
  // The phone notifies a blob; returns the notification's id once the
  // notification is in the raw log.
  virtual std::string Notify(const HistoryNote& n) = 0;
  // The same blob notified again under a new id, once in the raw log.
  virtual std::string NotifyAgain(const std::string& id) = 0;
  // The device's receipts of a type ("hist_sync", "server-error") for an id.
  virtual int Receipts(const std::string& id, std::string_view type) = 0;
  // Waits until the device sent such a receipt.
  virtual void AwaitReceipt(const std::string& id, std::string_view type) = 0;
  // Blobs fetched from the media server so far.
  virtual size_t Downloads() = 0;
  // Whether the media server can answer with this status.
  virtual bool Answers(int status) = 0;
  // A live message of the chat, from the chat's contact or from the own
  // phone, once saved.
  virtual void Live(const std::string& chat, const std::string& id, const std::string& text, bool fromMe) = 0;
  // The newest on-demand history request the phone received.
  virtual OnDemandAsk LastOnDemandAsk() = 0;
  // The phone answers the request from the history it holds; returns once
  // the answer's notification is in the raw log.
  virtual void AnswerOnDemand(const OnDemandAsk& ask) = 0;
};

// A history record's parsed form; fails the test when the bytes don't parse.
inline wa::proto::HistorySync ParsedHistory(const std::string& bytes) {
  wa::proto::HistorySync h;
  EXPECT_TRUE(h.ParseFromString(bytes));
  return h;
}

// A photo as a message describes it, on the media server of the fake or the
// simulator at path.
inline wa::MediaDownload ScriptedFile(const std::string& file, const std::string& path) {
  return wa::MediaDownload{path, "", base::Sha256(file), std::string(32, 'k'), 0, "WhatsApp Image Keys", "image"};
}

// The fake and the simulator: both are a FakeClient the test drives, the
// simulator's in its own deferred mode with a driver thread.
class FakeClientWorld : public ClientWorld {
 public:
  wa::JID Account() override { return own().ToNonAD(); }
  std::string Send(const std::string& id, const std::string& text) override {
    wa::MessageEvent ev;
    ev.Info.Chat = *wa::ParseJID("4915150000090@s.whatsapp.net");
    ev.Info.Sender = *wa::ParseJID("4915150000090:2@s.whatsapp.net");
    ev.Info.ID = id;
    ev.Info.Timestamp = 1767225600000;
    ev.RawMessage.set_conversation(text);
    wa::UnwrapRaw(ev);
    // Saved or not is the handler's verdict, which the contract looks at.
    client()->Deliver(ev);
    return ev.RawMessage.SerializeAsString();
  }
  void Settled(const std::string&) override {}
  void End(const wa::Event& ending, const base::Json&) override { client()->Deliver(ending); }

  std::string Notify(const HistoryNote& n) override {
    const std::string id = "3EB0NOTE" + std::to_string(++seq_);
    wa::MessageEvent ev;
    ev.Info.Chat = own().ToNonAD();
    ev.Info.Sender = own().ToNonAD();
    ev.Info.IsFromMe = true;
    ev.Info.ID = id;
    ev.Info.Timestamp = base::NowMS();
    auto* pm = ev.RawMessage.mutable_protocolmessage();
    pm->set_type(wa::proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
    auto* hn = pm->mutable_historysyncnotification();
    hn->set_synctype(static_cast<wa::proto::HistorySyncType>(n.syncType));
    hn->set_mediakey(std::string(32, 'h'));
    if (!n.sessionID.empty()) hn->set_peerdatarequestsessionid(n.sessionID);
    if (n.inlined) {
      hn->set_initialhistbootstrapinlinepayload(n.bytes);
    } else {
      const std::string path = "/h/" + id;
      hn->set_directpath(path);
      hn->set_fileencsha256(base::Sha256("enc " + n.bytes));
      served_.insert(path);
      if (n.fail == 404) {
        client()->FailHistoryBlob(path, base::Error(wa::kMediaNotFound));
      } else if (n.fail == 410) {
        client()->FailHistoryBlob(path, base::Error(wa::kMediaGone));
      } else if (n.fail == 0) {
        client()->AddHistoryBlob(path, ParsedHistory(n.bytes));
      }
    }
    wa::UnwrapRaw(ev);
    sent_[id] = ev;
    deliver(ev);
    return id;
  }
  std::string NotifyAgain(const std::string& id) override {
    wa::MessageEvent ev = sent_.at(id);
    ev.Info.ID = id + "AGAIN";
    sent_[ev.Info.ID] = ev;
    deliver(ev);
    return ev.Info.ID;
  }
  int Receipts(const std::string& id, std::string_view type) override {
    const bool histSync = type == "hist_sync";
    const std::string method = histSync ? "SendProtocolMessageReceipt" : "SendServerErrorReceipt";
    const std::string arg = histSync ? id + " hist_sync" : id;
    int n = 0;
    for (const auto& c : client()->Calls()) n += c.Method == method && c.Arg == arg;
    return n;
  }
  // The fake sends on the caller's thread: a receipt is out once the call
  // that sends it has returned.
  void AwaitReceipt(const std::string& id, std::string_view type) override {
    EXPECT_GE(Receipts(id, type), 1) << id << " " << type;
  }
  size_t Downloads() override {
    size_t n = 0;
    for (const auto& c : client()->Calls()) n += c.Method == "DownloadHistorySync" && served_.contains(c.Arg);
    return n;
  }
  void Live(const std::string& chat, const std::string& id, const std::string& text, bool fromMe) override {
    wa::MessageEvent ev;
    ev.Info.Chat = Addr(chat);
    ev.Info.Sender = fromMe ? own().ToNonAD() : Addr(chat);
    ev.Info.IsFromMe = fromMe;
    ev.Info.ID = id;
    ev.Info.PushName = fromMe ? "" : "Hanna";
    ev.Info.Timestamp = base::NowMS() + static_cast<int64_t>(++seq_);  // later ones newer
    ev.RawMessage.set_conversation(text);
    wa::UnwrapRaw(ev);
    deliver(ev);
  }
  OnDemandAsk LastOnDemandAsk() override {
    auto sent = client()->PeerMessages();
    EXPECT_FALSE(sent.empty()) << "no request reached the phone";
    if (sent.empty()) return {};
    const auto& req = sent.back().protocolmessage().peerdataoperationrequestmessage();
    const auto& od = req.historysyncondemandrequest();
    return {"",
            wa::proto::PeerDataOperationRequestMessage::PeerDataOperationRequestType_Name(
                req.peerdataoperationrequesttype()),
            od.chatjid(), od.oldestmsgid(), od.ondemandmsgcount()};
  }

 protected:
  virtual std::shared_ptr<wa::FakeClient> client() = 0;
  virtual wa::JID own() = 0;
  void deliver(const wa::MessageEvent& ev) { EXPECT_TRUE(client()->Deliver(ev)) << ev.Info.ID << " was not saved"; }

 private:
  int seq_ = 0;
  std::map<std::string, wa::MessageEvent> sent_;
  std::set<std::string> served_;  // paths of the blobs on the media server
};

class FakeWorld : public FakeClientWorld {
 public:
  ~FakeWorld() override {
    if (bare_) bare_->Disconnect();
  }
  LinkedClient Linked(wa::EventHandler handler, const Holdings& h) override {
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    LinkedClient out;
    if (!s.dev) return out;
    EXPECT_TRUE(s.dev->SetPaired(base::Context::Background(), kOwn, kOwnLID, "Me"));
    bare_ = std::make_shared<wa::FakeClient>(s.dev, nullptr);
    bare_->SetHandler(std::move(handler));
    if (!h.file.empty()) {
      bare_->AddMedia("/m/good", wa::FakeMedia{h.file, 0, nullptr, ""});
      bare_->FailMedia("/m/404", base::Error(wa::kMediaNotFound));
      bare_->FailMedia("/m/410", base::Error(wa::kMediaGone));
      out.file = ScriptedFile(h.file, "/m/good");
      out.gone = {{404, ScriptedFile(h.file, "/m/404")}, {410, ScriptedFile(h.file, "/m/410")}};
    }
    bare_->SetGroups(h.groups);
    EXPECT_TRUE(bare_->Connect(base::Context::Background()));
    out.client = bare_;
    return out;
  }
  void AfterReset() override { EXPECT_TRUE(bare_->Reconnect()); }
  UnpairedClient Unpaired() override {
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    auto c = std::make_shared<wa::FakeClient>(s.dev, nullptr);
    c->ScriptQR({wa::QRItem{"code", "2@a", 20000, std::nullopt}, wa::QRItem{"code", "2@b", 20000, std::nullopt},
                 wa::QRItem{"code", "2@c", 20000, std::nullopt}, wa::QRItem{"timeout", "", 0, std::nullopt}});
    return {c, 3};
  }
  void Idle() override {}

  void Start(const std::string& older) override {
    live_.start();
    auto blob = ParsedHistory(older);
    live_.client()->SetHistoryPhone([blob](const auto&) { return std::optional(blob); });
  }
  Listener& listener() override { return *live_.l_; }
  store::DB& db() override { return *live_.db_; }
  bool Answers(int) override { return true; }
  void AnswerOnDemand(const OnDemandAsk&) override { EXPECT_EQ(live_.client()->AnswerPhone(), 1); }

 protected:
  std::shared_ptr<wa::FakeClient> client() override { return bare_ ? bare_ : live_.client(); }
  wa::JID own() override { return kOwn; }

 private:
  testutil::Live live_;
  // The client alone: its session, and the client once linked.
  store::testutil::TempDir dir_;
  std::shared_ptr<wa::SessionStore> session_;
  std::shared_ptr<wa::FakeClient> bare_;
};

// The simulator answers on-demand requests from the history of its script,
// and a path it holds no blob for is its only failure, a 404.
class SimulatorWorld : public FakeClientWorld {
 public:
  // The simulator pairs its client itself at once; its script holds the
  // photo and the groups, and a path it has no file for is its 404 (it has
  // no 410).
  LinkedClient Linked(wa::EventHandler handler, const Holdings& h) override {
    wa::SimScript script = account();
    script.pairAfterMS = 1;
    script.groups = h.groups;
    LinkedClient out;
    if (!h.file.empty()) {
      script.media.emplace_back("/m/good", h.file);
      out.file = ScriptedFile(h.file, "/m/good");
      out.gone = {{404, ScriptedFile(h.file, "/m/none")}};
    }
    sim_ = wa::Simulator::FromScript(std::move(script), true);
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    auto c = sim_->Factory()(s.dev, wa::ClientOptions{}, nullptr);
    c->SetHandler(std::move(handler));
    auto qr = c->GetQRChannel(base::Context::Background());
    EXPECT_TRUE(qr);
    if (!qr) return out;
    EXPECT_TRUE(c->Connect(base::Context::Background()));
    while ((*qr)->Next(base::Context::Background())) {
    }
    sim_->WaitIdle();
    EXPECT_TRUE(c->IsLoggedIn());
    linked_ = c;
    out.client = c;
    return out;
  }
  void AfterReset() override { sim_->WaitIdle(); }
  UnpairedClient Unpaired() override {
    wa::SimScript script = account();
    script.qrCodes = 4;
    sim_ = wa::Simulator::FromScript(std::move(script), true);
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    return {sim_->Factory()(s.dev, wa::ClientOptions{}, nullptr), 4};
  }
  void Idle() override { sim_->WaitIdle(); }

  void Start(const std::string& older) override {
    db_ = store::testutil::MustOpen(dir_.path());  // no paired device: the simulator pairs
    wa::SimScript script = account();
    script.pairAfterMS = 1;
    script.blobs.push_back({"/h/older", ParsedHistory(older)});
    sim_ = wa::Simulator::FromScript(std::move(script), true);
    Options o;
    o.workers = false;
    o.stopWait = std::chrono::minutes(1);
    o.factory = sim_->Factory();
    auto l = Listener::New(db_, o);
    ASSERT_TRUE(l) << l.error().Message();
    l_ = *l;
    ASSERT_TRUE(l_->Start(base::Context::Background()));
    ASSERT_TRUE(l_->WaitFor(base::Context::Background(), [](const Status& s) { return s.State == State::Connected; }));
    sim_->WaitIdle();
  }
  ~SimulatorWorld() override {
    if (l_) l_->Stop();
    if (linked_) linked_->Disconnect();
  }
  Listener& listener() override { return *l_; }
  store::DB& db() override { return *db_; }
  bool Answers(int status) override { return status != 410; }
  void AnswerOnDemand(const OnDemandAsk&) override { sim_->WaitIdle(); }

 protected:
  std::shared_ptr<wa::FakeClient> client() override { return sim_->Current(); }
  wa::JID own() override { return wa::JID{"15550004242", 0, 7, 0, "s.whatsapp.net"}; }

 private:
  // The account the simulator's script pairs.
  static wa::SimScript account() {
    wa::SimScript script;
    script.account = "15550004242";
    script.device = 7;
    script.lid = "8104242";
    return script;
  }

  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<wa::Simulator> sim_;
  std::shared_ptr<Listener> l_;
  // The client alone.
  std::shared_ptr<wa::SessionStore> session_;
  std::shared_ptr<wa::Client> linked_;
};

// The fake WhatsApp's own account.
inline constexpr std::string_view kBridgeAccount = "4915150000001";

class BridgeWorld : public ClientWorld {
 public:
  ~BridgeWorld() override {
    if (linked_) linked_->Disconnect();
  }
  wa::JID Account() override { return *wa::ParseJID(std::string(kBridgeAccount) + "@s.whatsapp.net"); }
  // Paired by the first QR code; the connection with the new identity is
  // the one the contract uses.
  LinkedClient Linked(wa::EventHandler handler, const Holdings& h) override {
    LinkedClient out;
    auto cfg = config();
    if (!cfg) return out;
    cfg->testMediaURL = wa_->mediaURL();
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    auto c = wa::NewBridgeClient(s.dev, wa::NoopLogger(), *cfg);
    c->SetHandler([this, handler = std::move(handler)](const wa::Event& ev) {
      const bool ok = handler(ev);
      if (std::holds_alternative<wa::ConnectedEvent>(ev)) {
        std::lock_guard lock(mu_);
        connected_ = true;
        cv_.notify_all();
      }
      return ok;
    });
    auto qr = c->GetQRChannel(base::Context::Background());
    EXPECT_TRUE(qr);
    if (!qr) return out;
    EXPECT_TRUE(c->Connect(base::Context::Background()));
    auto code = (*qr)->Next(base::Context::Background());
    EXPECT_TRUE(code && code->Event == "code");
    if (!code) return out;
    call({{"cmd", "scan"}, {"qr", code->Code}});
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return connected_; });
    }
    EXPECT_TRUE(c->IsLoggedIn());
    linked_ = c;
    out.client = c;
    if (!h.file.empty()) {
      auto upload = [&] {
        return call({{"cmd", "media_upload"}, {"bytes", base::Base64Encode(h.file)}, {"media_type", "image"}});
      };
      out.file = wa::testutil::DescribeUpload(upload(), "image");
      for (int status : {404, 410}) {
        Json u = upload();
        call({{"cmd", "media_gone"}, {"direct_path", u["direct_path"]}, {"status", status}});
        out.gone[status] = wa::testutil::DescribeUpload(u, "image");
      }
    }
    for (const auto& g : h.groups) {
      Json members = Json::array();
      for (const auto& p : g.Participants) members.push_back(Json{{"jid", p.Address.String()}});
      call({{"cmd", "group_create"}, {"jid", g.Group.String()}, {"subject", g.Name}, {"members", members}});
    }
    return out;
  }
  std::string Send(const std::string& id, const std::string& text) override {
    return wa::testutil::B64(call({{"cmd", "send"}, {"from", "4915150000090"}, {"msg_id", id}, {"text", text}}),
                             "plaintext");
  }
  void AfterReset() override {}
  void Settled(const std::string& id) override {
    call({{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}}}});
  }
  void End(const wa::Event&, const Json& close) override { call({{"cmd", "close_with"}, {"close", close}}); }
  // A device of the fake WhatsApp never scanned; its codes live a moment
  // each, so the run ends soon.
  UnpairedClient Unpaired() override {
    auto cfg = config();
    if (!cfg) return {};
    cfg->testQRTimeout = std::chrono::milliseconds(50);
    auto s = wa::testutil::OpenSession(dir_.path(), wa::NoopLogger());
    session_ = s.store;
    return {wa::NewBridgeClient(s.dev, wa::NoopLogger(), *cfg), 6};
  }
  void Idle() override {}

  void Start(const std::string& older) override {
    ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    older_ = older;
    live_ = std::make_unique<BridgeLive>();
    live_->Start();
  }
  Listener& listener() override { return live_->listener(); }
  store::DB& db() override { return live_->db(); }
  std::string Notify(const HistoryNote& n) override {
    Json cmd{{"cmd", "send_history"}, {"history", base::Base64Encode(n.bytes)}, {"inline", n.inlined}};
    if (n.fail) cmd["fail"] = n.fail;
    if (n.syncType) cmd["sync_type"] = n.syncType;
    if (!n.sessionID.empty()) cmd["session_id"] = n.sessionID;
    const std::string id = call(cmd).value("id", "");
    live_->saved(id);
    return id;
  }
  std::string NotifyAgain(const std::string& id) override {
    const std::string again = call({{"cmd", "notify_again"}, {"msg_id", id}}).value("id", "");
    live_->saved(again);
    return again;
  }
  int Receipts(const std::string& id, std::string_view type) override {
    int n = 0;
    for (const auto& r : call({{"cmd", "receipts"}})) n += r.value("id", "") == id && r.value("type", "") == type;
    return n;
  }
  void AwaitReceipt(const std::string& id, std::string_view type) override {
    call({{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}, {"type", type}}}});
  }
  size_t Downloads() override { return call({{"cmd", "downloads"}}).size(); }
  bool Answers(int) override { return true; }
  // A message from the own phone also gives the device a session with the
  // phone, as it has from the phone's first history.
  void Live(const std::string& chat, const std::string& id, const std::string& text, bool fromMe) override {
    Json sent = fromMe ? call({{"cmd", "send_as_me"}, {"chat", chat}, {"text", text}})
                       : call({{"cmd", "send"},
                               {"from", chat.substr(0, chat.find('@'))},
                               {"name", "Hanna"},
                               {"text", text},
                               {"msg_id", id}});
    live_->saved(sent.value("id", ""));
  }
  OnDemandAsk LastOnDemandAsk() override {
    Json req = call({{"cmd", "peer_request"}});
    const Json& od = req["request"]["historySyncOnDemandRequest"];
    return {req.value("id", ""), req["request"].value("peerDataOperationRequestType", ""), od.value("chatJid", ""),
            od.value("oldestMsgId", ""), od.value("onDemandMsgCount", 0)};
  }
  void AnswerOnDemand(const OnDemandAsk& ask) override {
    HistoryNote n = Note(older_);
    n.syncType = 6;
    n.sessionID = ask.id;
    Notify(n);
  }

 private:
  // The bridge against a fake WhatsApp of its own, for the client alone.
  std::optional<wa::BridgeConfig> config() {
    EXPECT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    wa_ = std::make_unique<wa::testutil::FakeWhatsAppProgram>(PEL_BRIDGE_NODE, PEL_FAKE_SERVE);
    EXPECT_FALSE(wa_->url().empty()) << "the fake WhatsApp did not start";
    auto cfg = wa::FindBridge({PEL_BRIDGE_DIR});
    EXPECT_TRUE(cfg) << cfg.error().Message();
    if (!cfg) return std::nullopt;
    cfg->url = wa_->url();
    cfg->testRoot = wa_->root();
    return *cfg;
  }
  Json call(Json cmd) { return wa_ ? wa::testutil::CallFake(*wa_, cmd) : live_->call(std::move(cmd)); }

  std::unique_ptr<BridgeLive> live_;
  std::string older_;
  // The client alone: the fake WhatsApp first, so that it outlives the client.
  std::unique_ptr<wa::testutil::FakeWhatsAppProgram> wa_;
  store::testutil::TempDir dir_;
  std::shared_ptr<wa::SessionStore> session_;
  std::shared_ptr<wa::Client> linked_;
  std::mutex mu_;  // guards connected_
  std::condition_variable cv_;
  bool connected_ = false;
};

// Every client, by the name its contracts' rows take.
inline constexpr const char* kClients[] = {"fake", "simulator", "bridge"};

inline std::unique_ptr<ClientWorld> MakeClientWorld(std::string_view name) {
  if (name == "fake") return std::make_unique<FakeWorld>();
  if (name == "simulator") return std::make_unique<SimulatorWorld>();
  if (name == "bridge") return std::make_unique<BridgeWorld>();
  ADD_FAILURE() << "no world for the client " << name;
  return nullptr;
}

}  // namespace pel::listener::testutil
