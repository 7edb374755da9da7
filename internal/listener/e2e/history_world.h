#pragma once
// The three clients that live capture's history can run over, behind one
// face for a table of tests: the scripted fake, the simulator, and the real
// bridge linked to the fake WhatsApp program on loopback. Each plays the own
// phone's history notifications, its media server and its answers to
// on-demand requests; a row one of them can't play is skipped for it.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/hash.h"
#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/testutil.h"
#include "internal/listener/workers.h"

namespace pel::listener::testutil {

// A history notification the own phone sends for a blob.
struct HistoryNote {
  std::string bytes;        // the blob's exact bytes
  bool inlined = false;     // carried in the notification, not on the media server
  int fail = 0;             // the media server's status for the blob; 0: it serves it
  int syncType = 0;         // the notification's sync type
  std::string sessionID;    // the on-demand request an answer belongs to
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

class HistoryWorld {
 public:
  virtual ~HistoryWorld() = default;
  // Links the device and starts the listener on it, connected. older is the
  // chat history the phone holds for on-demand requests (the bytes of a
  // history record).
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

// The fake and the simulator: both are a FakeClient the test drives, the
// simulator's in its own deferred mode with a driver thread.
class FakeClientWorld : public HistoryWorld {
 public:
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
    return {"", wa::proto::PeerDataOperationRequestMessage::PeerDataOperationRequestType_Name(req.peerdataoperationrequesttype()),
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
  std::shared_ptr<wa::FakeClient> client() override { return live_.client(); }
  wa::JID own() override { return kOwn; }

 private:
  testutil::Live live_;
};

// The simulator answers on-demand requests from the history of its script,
// and a path it holds no blob for is its only failure, a 404.
class SimulatorWorld : public FakeClientWorld {
 public:
  void Start(const std::string& older) override {
    db_ = store::testutil::MustOpen(dir_.path());  // no paired device: the simulator pairs
    wa::SimScript script;
    script.account = "15550004242";
    script.device = 7;
    script.lid = "8104242";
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
  }
  Listener& listener() override { return *l_; }
  store::DB& db() override { return *db_; }
  bool Answers(int status) override { return status != 410; }
  void AnswerOnDemand(const OnDemandAsk&) override { sim_->WaitIdle(); }

 protected:
  std::shared_ptr<wa::FakeClient> client() override { return sim_->Current(); }
  wa::JID own() override { return wa::JID{"15550004242", 0, 7, 0, "s.whatsapp.net"}; }

 private:
  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<wa::Simulator> sim_;
  std::shared_ptr<Listener> l_;
};

class BridgeWorld : public HistoryWorld {
 public:
  void Start(const std::string& older) override {
    ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    older_ = older;
    live_ = std::make_unique<BridgeLive>();
    live_->Start();
  }
  Listener& listener() override { return live_->listener(); }
  store::DB& db() override { return live_->db(); }
  std::string Notify(const HistoryNote& n) override {
    Json cmd{{"cmd", "send_history"}, {"history", wa::Base64Encode(n.bytes)}, {"inline", n.inlined}};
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
                       : call({{"cmd", "send"}, {"from", chat.substr(0, chat.find('@'))}, {"name", "Hanna"},
                               {"text", text}, {"msg_id", id}});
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
  Json call(Json cmd) { return live_->call(std::move(cmd)); }
  std::unique_ptr<BridgeLive> live_;
  std::string older_;
};

inline std::unique_ptr<HistoryWorld> MakeHistoryWorld(std::string_view name) {
  if (name == "fake") return std::make_unique<FakeWorld>();
  if (name == "simulator") return std::make_unique<SimulatorWorld>();
  return std::make_unique<BridgeWorld>();
}

}  // namespace pel::listener::testutil
