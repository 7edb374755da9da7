// The real bridge against the fake WhatsApp server on loopback: pairing by QR
// code, messages gated by the handler's verdict, and the close codes, each
// seen through BridgeClient. ctest runs these with PELLISTAN_FAKE_WHATSAPP=1,
// the switch without which the bridge refuses the fake's root key.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <map>

#include "internal/listener/listener.h"
#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/bridge.h"
#include "internal/wa/session_link.h"
#include "internal/wa/testutil/bridge_process.h"
#include "internal/wa/testutil/fake_whatsapp_call.h"
#include "internal/wa/testutil/logger.h"
#include "internal/wa/testutil/session.h"

namespace pel::wa {
namespace {

namespace fs = std::filesystem;
using base::Json;

using TempDir = ::pel::store::testutil::TempDir;

// The fake WhatsApp for these tests: a failed command fails the test.
class FakeWhatsApp : public testutil::FakeWhatsAppProgram {
 public:
  FakeWhatsApp() : FakeWhatsAppProgram(PEL_BRIDGE_NODE, PEL_FAKE_SERVE) {}

  Json Call(Json cmd) { return testutil::CallFake(*this, cmd); }
};

// WA_E2E_DEBUG=1 shows the client's and the bridge's log lines.
class StderrLogger final : public Logger, public std::enable_shared_from_this<StderrLogger> {
 public:
  void Write(Level, std::string_view msg) override {
    std::fprintf(stderr, "log: %.*s\n", static_cast<int>(msg.size()), msg.data());
  }
  bool DebugOn() const override { return true; }
  std::shared_ptr<Logger> Sub(std::string_view) override { return shared_from_this(); }
};

std::shared_ptr<Logger> TestLogger() {
  if (::getenv("WA_E2E_DEBUG")) return std::make_shared<StderrLogger>();
  return NoopLogger();
}

// What the handler does with a message: saves it in the archive's raw log
// and confirms, doesn't, confirms only past the bridge's deadline, or has the
// bridge killed before or after the save.
enum class Verdict { Saved, NotSaved, Late, KilledBeforeSave, KilledAfterSave };

// The handler: records what arrives, saves messages in an archive's raw log
// as the listener does, and answers each message by plan.
class Inbox {
 public:
  explicit Inbox(FakeWhatsApp& wa) : wa_(wa) {}

  // From now on saved messages go to this archive's raw log.
  void SaveTo(std::shared_ptr<store::DB> db) {
    std::lock_guard lock(mu_);
    db_ = std::move(db);
  }

  EventHandler handler() {
    return [this](const Event& ev) {
      Verdict v = Verdict::Saved;
      int64_t closesBefore = 0;
      std::string id;
      if (auto* m = std::get_if<MessageEvent>(&ev)) {
        id = m->Info.ID;
        std::lock_guard lock(mu_);
        messages_.push_back(*m);
        if (auto it = plan_.find(id); it != plan_.end() && !it->second.empty()) {
          v = it->second.front();
          it->second.pop_front();
          closesBefore = closesBefore_[id];
        }
        if (onMessage_) onMessage_(*m);
      }
      if (auto* m = std::get_if<MessageEvent>(&ev)) {
        if (v == Verdict::KilledBeforeSave) {
          EXPECT_TRUE(testutil::KillBridgeProcess()) << "no bridge running";
        }
        if (v != Verdict::NotSaved) save(*m);
        if (v == Verdict::KilledAfterSave) {
          EXPECT_TRUE(testutil::KillBridgeProcess()) << "no bridge running";
        }
      } else if (auto* u = std::get_if<UndecryptableEvent>(&ev)) {
        id = u->Info.ID;
        std::lock_guard lock(mu_);
        undecryptable_.push_back(*u);
        if (auto it = plan_.find(id); it != plan_.end() && !it->second.empty()) {
          v = it->second.front();
          it->second.pop_front();
        }
      }
      {
        std::lock_guard lock(mu_);
        names_.emplace_back(EventName(ev));
        events_.push_back(ev);
      }
      cv_.notify_all();
      if (v == Verdict::Late) {
        // Answers only once the bridge gave up on the answer and ended the
        // connection it came on.
        wa_.Call(Json{{"cmd", "until"}, {"kind", "closed"}, {"skip", closesBefore}});
      }
      return v != Verdict::NotSaved;
    };
  }

  // The verdicts for a message's first copies; a late one waits for the
  // close after the closes the fake had recorded before it was sent.
  void Plan(const std::string& id, std::deque<Verdict> vs) {
    int64_t closes = wa_.Call(Json{{"cmd", "count"}, {"kind", "closed"}}).get<int64_t>();
    std::lock_guard lock(mu_);
    plan_[id] = std::move(vs);
    closesBefore_[id] = closes;
  }
  void OnMessage(std::function<void(const MessageEvent&)> f) {
    std::lock_guard lock(mu_);
    onMessage_ = std::move(f);
  }
  // Waits until the handler has seen n copies of the message.
  std::vector<MessageEvent> WaitMessages(const std::string& id, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<MessageEvent> out;
    cv_.wait(lock, [&] {
      out.clear();
      for (const auto& m : messages_) {
        if (m.Info.ID == id) out.push_back(m);
      }
      return out.size() >= n;
    });
    return out;
  }
  std::vector<UndecryptableEvent> WaitUndecryptable(const std::string& id, size_t n) {
    std::unique_lock lock(mu_);
    std::vector<UndecryptableEvent> out;
    cv_.wait(lock, [&] {
      out.clear();
      for (const auto& u : undecryptable_) {
        if (u.Info.ID == id) out.push_back(u);
      }
      return out.size() >= n;
    });
    return out;
  }
  void WaitEvent(std::string_view name, size_t n = 1) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return static_cast<size_t>(std::count(names_.begin(), names_.end(), name)) >= n; });
  }
  size_t Count(std::string_view name) {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count(names_.begin(), names_.end(), name));
  }
  // The events from the n-th on, once there are at least that many and one more.
  std::vector<Event> EventsSince(size_t n, std::string_view until) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return std::find(names_.begin() + static_cast<std::ptrdiff_t>(std::min(n, names_.size())), names_.end(), until) !=
             names_.end();
    });
    return {events_.begin() + static_cast<std::ptrdiff_t>(n), events_.end()};
  }
  size_t Seen() {
    std::lock_guard lock(mu_);
    return names_.size();
  }

 private:
  void save(const MessageEvent& m) {
    std::shared_ptr<store::DB> db;
    {
      std::lock_guard lock(mu_);
      db = db_;
    }
    if (!db) return;
    auto payload = listener::encodeMessage(m);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto st = db->Write(base::Context::Background(), [&](store::Tx& tx) -> Status {
      auto raw = store::AppendRaw(tx, "md_live", "message", *payload);
      if (!raw) return base::Fail(raw.error());
      return base::Ok();
    });
    ASSERT_TRUE(st) << st.error().Message();
  }

  FakeWhatsApp& wa_;
  std::mutex mu_;  // guards every field below
  std::condition_variable cv_;
  std::vector<MessageEvent> messages_;
  std::vector<UndecryptableEvent> undecryptable_;
  std::vector<std::string> names_;
  std::vector<Event> events_;
  std::map<std::string, std::deque<Verdict>> plan_;
  std::map<std::string, int64_t> closesBefore_;
  std::function<void(const MessageEvent&)> onMessage_;
  std::shared_ptr<store::DB> db_;
};

// The phone's bytes of each message in the raw log, by message id.
std::map<std::string, std::vector<std::string>> RawBytesByID(store::DB& db) {
  std::map<std::string, std::vector<std::string>> out;
  auto c = db.Read(base::Context::Background());
  EXPECT_TRUE(c);
  if (!c) return out;
  auto st = (*c)->Each("SELECT payload FROM raw_event WHERE event_type = 'message' ORDER BY raw_id",
                       [&](const sqlite::Stmt& r) -> Status {
                         auto ev = listener::DecodeMessage(r.Text(0));
                         if (!ev) return base::Fail(ev.error());
                         out[ev->Info.ID].push_back(ev->RawBytes);
                         return base::Ok();
                       });
  EXPECT_TRUE(st) << st.error().Message();
  return out;
}

std::string Bytes(const Json& sent) {
  auto b = base::Base64Decode(sent.value("plaintext", ""));
  return b ? *b : std::string();
}

// Receipts of one message of each type ("" is the delivery receipt).
std::map<std::string, int> ReceiptsOf(FakeWhatsApp& wa, const std::string& id) {
  std::map<std::string, int> n;
  for (const auto& r : wa.Call(Json{{"cmd", "receipts"}})) {
    for (const auto& i : r.value("ids", Json::array())) {
      if (i == id) n[r.value("type", "")]++;
    }
  }
  return n;
}

int Total(const std::map<std::string, int>& n) {
  int t = 0;
  for (const auto& [_, c] : n) t += c;
  return t;
}

int NacksOf(FakeWhatsApp& wa, const std::string& id) {
  int n = 0;
  for (const auto& a : wa.Call(Json{{"cmd", "nacks"}})) n += a.value("id", "") == id;
  return n;
}

class BridgeFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    ASSERT_FALSE(wa.url().empty()) << "the fake WhatsApp did not start";
    auto s = testutil::OpenSession(dir.path(), NoopLogger());
    ASSERT_TRUE(s.dev);
    store = s.store;
    dev = s.dev;
  }

  BridgeConfig config() {
    auto cfg = FindBridge({PEL_BRIDGE_DIR});
    EXPECT_TRUE(cfg) << cfg.error().Message();
    cfg->url = wa.url();
    cfg->testRoot = wa.root();
    cfg->confirmDeadline = confirmDeadline;
    return *cfg;
  }

  // Pairs the device by its first QR code and waits for the connection
  // made with the new identity.
  std::shared_ptr<Client> pair() {
    auto c = NewBridgeClient(dev, TestLogger(), config());
    c->SetHandler(inbox.handler());
    auto qr = c->GetQRChannel(base::Context::Background());
    EXPECT_TRUE(qr);
    auto st = c->Connect(base::Context::Background());
    EXPECT_TRUE(st) << st.error().Message();
    auto code = (*qr)->Next(base::Context::Background());
    EXPECT_TRUE(code && code->Event == "code");
    if (!code) return c;
    wa.Call(Json{{"cmd", "scan"}, {"qr", code->Code}});
    auto ok = (*qr)->Next(base::Context::Background());
    EXPECT_TRUE(ok && ok->Event == "success");
    inbox.WaitEvent("ConnectedEvent");
    EXPECT_TRUE(dev->ID());
    return c;
  }

  FakeWhatsApp wa;
  Inbox inbox{wa};
  TempDir dir;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<Device> dev;
  std::chrono::milliseconds confirmDeadline{3000};
};

TEST_F(BridgeFake, PairsByQRAndAMessageArrivesWithThePhonesBytesBeforeItsReceipt) {
  auto c = pair();
  ASSERT_TRUE(c->IsLoggedIn());
  // The handler looks at the fake's receipts while it holds the message.
  std::map<std::string, int> beforeConfirm;
  inbox.OnMessage([&](const MessageEvent& m) { beforeConfirm = ReceiptsOf(wa, m.Info.ID); });
  Json sent = wa.Call(Json{{"cmd", "send"}, {"from", "4915150000010"}, {"name", "Frank"}, {"text", "over the bridge"}});
  const std::string id = sent.value("id", "");
  auto got = inbox.WaitMessages(id, 1);
  wa.Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(beforeConfirm.empty()) << "receipted before the handler saved it";
  EXPECT_EQ(got[0].RawMessage.SerializeAsString(), Bytes(sent));
  EXPECT_EQ(got[0].Message.conversation(), "over the bridge");
  const MessageInfo& info = got[0].Info;
  EXPECT_EQ(info.Chat.String(), "4915150000010@s.whatsapp.net");
  EXPECT_EQ(info.Sender.user, "4915150000010");
  EXPECT_FALSE(info.IsFromMe);
  EXPECT_FALSE(info.IsGroup);
  EXPECT_EQ(info.PushName, "Frank");
  EXPECT_GT(info.Timestamp, 0);
  EXPECT_EQ(Total(ReceiptsOf(wa, id)), 1);
  c->Disconnect();
}

// Each verdict of the handler for each kind of message: a saved message is
// receipted once; one not saved, saved past the bridge's deadline, or whose
// bridge was killed before or after the save, is never receipted, retried or
// NACKed on that connection, comes again with the same bytes after the
// reconnect and is receipted once saved. Nothing is lost, and the raw log's
// chain holds after each row.
TEST_F(BridgeFake, MessagesAreReceiptedOnlyOnceSaved) {
  auto c = pair();
  ASSERT_TRUE(c->IsLoggedIn());
  TempDir archive;
  auto db = store::testutil::MustOpen(archive.path());
  ASSERT_TRUE(db);
  inbox.SaveTo(db);
  struct Row {
    const char* name;
    Verdict first;
  };
  const Row verdicts[] = {{"saved", Verdict::Saved},
                          {"not saved", Verdict::NotSaved},
                          {"past the deadline", Verdict::Late},
                          {"bridge killed before the save", Verdict::KilledBeforeSave},
                          {"bridge killed after the save", Verdict::KilledAfterSave}};
  const auto killed = [](Verdict v) { return v == Verdict::KilledBeforeSave || v == Verdict::KilledAfterSave; };
  const char* kinds[] = {"1:1 first", "1:1 later", "group with sender key", "own device"};
  int n = 0;
  for (const auto& v : verdicts) {
    for (const char* kind : kinds) {
      SCOPED_TRACE(std::string(v.name) + ", " + kind);
      ++n;
      if (!c->IsConnected()) {
        ASSERT_TRUE(c->Connect(base::Context::Background()));
      }
      const std::string from = "49151500001" + std::to_string(10 + n);
      const std::string id = "3EB0ROW" + std::to_string(n);
      const std::string text = std::string("row ") + std::to_string(n);
      inbox.Plan(id, {v.first});
      Json cmd;
      const std::string k = kind;
      if (k == "1:1 later") {
        // A session the contact has heard back on: a plain msg, not a pkmsg.
        Json warm = wa.Call(Json{{"cmd", "send"}, {"from", from}, {"text", "warm up"}});
        inbox.WaitMessages(warm.value("id", ""), 1);
        wa.Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", warm.value("id", "")}}}});
        wa.Call(Json{{"cmd", "heard_back"}, {"from", from}});
      }
      if (k == "group with sender key") {
        cmd = Json{{"cmd", "send"}, {"from", from}, {"group", "1203630000000000" + std::to_string(10 + n) + "@g.us"}};
      } else if (k == "own device") {
        cmd = Json{{"cmd", "send_as_me"}, {"chat", from + "@s.whatsapp.net"}};
      } else {
        cmd = Json{{"cmd", "send"}, {"from", from}};
      }
      cmd["text"] = text;
      cmd["msg_id"] = id;
      const size_t drops = inbox.Count("DisconnectedEvent");
      Json sent = wa.Call(cmd);
      const size_t copies = v.first == Verdict::Saved ? 1 : 2;
      if (killed(v.first)) {
        // Connecting again after a crash of the bridge is the program's to do.
        inbox.WaitEvent("DisconnectedEvent", drops + 1);
        ASSERT_TRUE(c->Connect(base::Context::Background()));
      }
      auto got = inbox.WaitMessages(id, copies);
      wa.Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}}}});
      ASSERT_GE(got.size(), copies);
      for (const auto& m : got) {
        EXPECT_EQ(m.RawMessage.SerializeAsString(), Bytes(sent)) << "the phone's exact bytes, every time";
        EXPECT_EQ(m.Message.conversation(), text);
        EXPECT_EQ(m.Info.IsFromMe, k == "own device");
        EXPECT_EQ(m.Info.IsGroup, k == "group with sender key");
        EXPECT_EQ(m.IsDeviceSent, k == "own device");
      }
      auto receipts = ReceiptsOf(wa, id);
      EXPECT_EQ(Total(receipts), 1);
      EXPECT_EQ(receipts["retry"], 0);
      if (k == "own device") {
        EXPECT_EQ(receipts["sender"], 1);
      }
      EXPECT_EQ(NacksOf(wa, id), 0);
      if (v.first != Verdict::Saved) {
        bool redelivered = false;
        for (const auto& d : wa.Call(Json{{"cmd", "deliveries"}}))
          redelivered = redelivered || (d.value("id", "") == id && d.value("offline", false));
        EXPECT_TRUE(redelivered) << "delivered again after the reconnect";
      }
      auto chain = store::VerifyChain(*db, base::Context::Background());
      ASSERT_TRUE(chain) << chain.error().Message();
      EXPECT_EQ(chain->bad, 0);
      auto logged = RawBytesByID(*db)[id];
      EXPECT_FALSE(logged.empty()) << "in the raw log";
      for (const auto& b : logged) EXPECT_EQ(b, Bytes(sent)) << "the raw log holds the phone's bytes";
    }
  }
  c->Disconnect();
}

// Protobuf by hand, so that field order and unknown fields are the test's.
std::string Varint(uint64_t n) {
  std::string out;
  for (; n > 0x7f; n >>= 7) out += static_cast<char>((n & 0x7f) | 0x80);
  return out + static_cast<char>(n);
}
std::string Field(int n, std::string_view bytes) {
  return Varint(static_cast<uint64_t>(n) << 3 | 2) + Varint(bytes.size()) + std::string(bytes);
}
std::string UnknownVarint(int n, uint64_t v) { return Varint(static_cast<uint64_t>(n) << 3) + Varint(v); }

// A message whose fields are out of order and include ones this program
// doesn't know, as a contact and, wrapped, as the own phone sends it: the
// handler gets the phone's exact bytes, and so does the raw log, through a
// read and a write of the log again.
TEST_F(BridgeFake, AMessageIsStoredWithThePhonesExactBytes) {
  auto c = pair();
  ASSERT_TRUE(c->IsLoggedIn());
  // extendedTextMessage (6) before conversation (1), then field 9999.
  const std::string inner = Field(6, Field(1, "x")) + Field(1, "hi") + UnknownVarint(9999, 7);
  const std::string chat = "4915150000008@s.whatsapp.net";
  // deviceSentMessage (31): message (2) before destinationJid (1), and an unknown field.
  const std::string wrapped = Field(31, Field(2, inner) + Field(1, chat) + UnknownVarint(77, 1));
  struct Row {
    const char* name;
    Json cmd;
    bool fromMe;
  };
  const Row rows[] = {
      {"from a contact", {{"cmd", "send"}, {"from", "4915150000009"}, {"bytes", base::Base64Encode(inner)}}, false},
      {"from the own phone", {{"cmd", "send_as_me"}, {"chat", chat}, {"bytes", base::Base64Encode(wrapped)}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json sent = wa.Call(row.cmd);
    const std::string phone = Bytes(sent);
    ASSERT_EQ(phone, row.fromMe ? wrapped : inner);
    auto got = inbox.WaitMessages(sent.value("id", ""), 1);
    ASSERT_EQ(got.size(), 1u);
    const MessageEvent& m = got[0];
    EXPECT_EQ(m.RawBytes, phone);
    EXPECT_NE(m.RawMessage.SerializeAsString(), phone) << "the fixture must be one that re-encoding changes";
    EXPECT_EQ(m.IsDeviceSent, row.fromMe);
    EXPECT_EQ(m.Message.conversation(), "hi");
    auto payload = listener::encodeMessage(m);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto back = listener::DecodeMessage(*payload);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->RawBytes, phone);
    EXPECT_EQ(back->Message.conversation(), "hi");
    auto again = listener::encodeMessage(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *payload) << "written again, the same line";
  }
  c->Disconnect();
}

// The real bridge, pointed at a loopback port where nothing listens: it
// starts, passes the library check, makes real credentials that the store
// keeps, and fails the connect without reaching anything else.
TEST(RealBridge, StartsAndFailsToConnectToAClosedLoopbackPort) {
  TempDir dir;
  auto [store, dev] = testutil::OpenSession(dir.path(), NoopLogger());
  ASSERT_TRUE(dev);
  auto cfg = FindBridge({PEL_BRIDGE_DIR});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  // A port that was free a moment ago: bound, then closed.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  cfg->url = "ws://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/ws/chat";
  auto log = std::make_shared<testutil::CaptureLogger>();
  auto c = NewBridgeClient(dev, log, *cfg);
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("connect: "), std::string::npos) << st.error().Message();
  EXPECT_FALSE(c->IsConnected());
  EXPECT_FALSE(dev->ID());
  auto creds = detail::LoadLinkCreds(*dev, base::Context::Background());
  ASSERT_TRUE(creds && *creds);
  EXPECT_NE((*creds)->find("\"noiseKey\""), std::string::npos);
  c->Disconnect();
  log->WaitFor("the WhatsApp link's bridge has exited");
  // The device's private keys, in Base64 and hex, appear in no log line.
  std::vector<std::string> secrets;
  auto cj = Json::parse(**creds);
  for (const char* k : {"noiseKey", "signedIdentityKey", "pairingEphemeralKeyPair"}) {
    std::string b64 = cj[k]["private"]["data"].get<std::string>();
    auto raw = base::Base64Decode(b64);
    ASSERT_TRUE(raw);
    secrets.push_back(b64.substr(0, 16));
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char ch : *raw) h += std::string{hex[ch >> 4], hex[ch & 15]};
    secrets.push_back(h.substr(0, 16));
  }
  secrets.push_back(cj["advSecretKey"].get<std::string>().substr(0, 16));
  for (const auto& l : log->Lines()) {
    EXPECT_EQ(l.find("whatsapp.net"), std::string::npos) << l;
    for (const auto& sec : secrets) EXPECT_EQ(l.find(sec), std::string::npos) << l;
  }
}

// A message that does not decrypt is the handler's too, gated like a message:
// saved, the library asks the sender again (a retry receipt); not saved, the
// connection ends first and the stanza comes again.
TEST_F(BridgeFake, UndecryptableMessagesAreGatedLikeMessages) {
  auto c = pair();
  ASSERT_TRUE(c->IsLoggedIn());
  struct Row {
    const char* name;
    std::deque<Verdict> verdicts;
  };
  const Row rows[] = {{"saved", {Verdict::Saved}}, {"not saved, then saved", {Verdict::NotSaved, Verdict::Saved}}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "3EB0BAD" + std::to_string(++n);
    const std::string from = "49151500009" + std::to_string(10 + n);
    inbox.Plan(id, row.verdicts);
    wa.Call(Json{{"cmd", "send"}, {"from", from}, {"text", "spoilt"}, {"msg_id", id}, {"corrupt", true}});
    auto got = inbox.WaitUndecryptable(id, row.verdicts.size());
    wa.Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}, {"type", "retry"}}}});
    for (const auto& u : got) {
      EXPECT_EQ(u.Info.Chat.String(), from + "@s.whatsapp.net");
      EXPECT_EQ(u.Info.Sender.user, from);
      EXPECT_FALSE(u.IsUnavailable);
    }
    auto receipts = ReceiptsOf(wa, id);
    EXPECT_EQ(receipts["retry"], 1) << "asked again only once saved";
    EXPECT_EQ(Total(receipts), 1);
  }
  c->Disconnect();
}

std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char ch : bytes) h += std::string{digits[ch >> 4], digits[ch & 15]};
  return h;
}

// Everything the program and the bridge log at debug level, the bridge's
// stdout and stderr included, over a pairing by QR code, one by pair code and
// a message: no QR text or part of one, no pair code, and none of the
// device's private keys in Base64 or hex.
TEST_F(BridgeFake, NoSecretReachesTheLog) {
  auto log = std::make_shared<testutil::CaptureLogger>();
  std::vector<std::string> secrets;
  std::shared_ptr<Client> first, second;  // kept until both bridges have exited
  // A device's private keys and its ADV secret, in Base64 and in hex.
  auto addKeys = [&](const Device& d) {
    auto creds = detail::LoadLinkCreds(d, base::Context::Background());
    ASSERT_TRUE(creds && *creds);
    auto cj = Json::parse(**creds);
    std::vector<std::string> b64s{cj["advSecretKey"].get<std::string>()};
    for (const char* k : {"noiseKey", "signedIdentityKey", "pairingEphemeralKeyPair"}) {
      b64s.push_back(cj[k]["private"]["data"].get<std::string>());
    }
    for (const auto& b64 : b64s) {
      secrets.push_back(b64);
      secrets.push_back(Hex(base::Base64Decode(b64).value_or("")));
    }
  };
  {
    auto c = first = NewBridgeClient(dev, log, config());
    c->SetHandler(inbox.handler());
    auto qr = c->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(qr);
    ASSERT_TRUE(c->Connect(base::Context::Background()));
    auto code = (*qr)->Next(base::Context::Background());
    ASSERT_TRUE(code && code->Event == "code");
    secrets.push_back(code->Code);
    for (size_t at = 0, comma; at < code->Code.size(); at = comma + 1) {
      comma = std::min(code->Code.find(',', at), code->Code.size());
      std::string part = code->Code.substr(at, comma - at);
      if (part.size() >= 8) {
        secrets.push_back(part);
        secrets.push_back(Hex(part));
      }
    }
    wa.Call(Json{{"cmd", "scan"}, {"qr", code->Code}});
    inbox.WaitEvent("ConnectedEvent");
    Json sent = wa.Call(Json{{"cmd", "send"}, {"from", "4915150000077"}, {"text", "a secret test"}});
    inbox.WaitMessages(sent.value("id", ""), 1);
    wa.Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", sent.value("id", "")}}}});
    c->Disconnect();
  }
  {
    // A second device, linked by the code the user types on the phone.
    TempDir other;
    auto s = testutil::OpenSession(other.path(), NoopLogger());
    ASSERT_TRUE(s.dev);
    auto c = second = NewBridgeClient(s.dev, log, config());
    c->SetHandler(inbox.handler());
    auto qr = c->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(qr);
    ASSERT_TRUE(c->Connect(base::Context::Background()));
    auto pairCode = c->PairPhone(base::Context::Background(), "4915150000001", true, "1", "Chrome (Linux)");
    ASSERT_TRUE(pairCode) << pairCode.error().Message();
    secrets.push_back(*pairCode);
    wa.Call(Json{{"cmd", "enter_code"}, {"code", *pairCode}});
    inbox.WaitEvent("ConnectedEvent", 2);
    c->Disconnect();
    addKeys(*s.dev);
  }
  addKeys(*dev);
  log->WaitFor("the WhatsApp link's bridge has exited", 2);
  const auto lines = log->Lines();
  EXPECT_GT(lines.size(), 100u) << "the debug lines were written";
  for (const auto& sec : secrets) {
    ASSERT_GE(sec.size(), 8u);
    // Any 12 characters of it in a row would do.
    const size_t len = std::min<size_t>(12, sec.size());
    for (size_t at = 0; at + len <= sec.size(); at += 4) {
      const std::string piece = sec.substr(at, len);
      for (const auto& l : lines) {
        ASSERT_EQ(l.find(piece), std::string::npos) << "secret piece " << piece << " in: " << l;
      }
    }
  }
}

// Each way WhatsApp ends a connection gives exactly one event and leaves the
// client in one state: the refusals end the link until the program connects
// again; ordinary drops are made good by the bridge itself.
TEST_F(BridgeFake, EachCloseGivesOneEventAndState) {
  auto c = pair();
  ASSERT_TRUE(c->IsLoggedIn());
  struct Row {
    const char* name;
    Json close;
    const char* event;
    bool reconnects;  // by the bridge, without a Connect
    int reason = 0;   // of a logout or a connect failure
  };
  const Row rows[] = {
      {"logged out", {{"failure", 401}}, "LoggedOutEvent", false, 401},
      {"device removed", {{"conflict", "device_removed"}}, "LoggedOutEvent", false, 401},
      {"the main device gone", {{"failure", 403}}, "LoggedOutEvent", false, 403},
      {"logged out for a reason not given", {{"failure", 406}}, "LoggedOutEvent", false, 406},
      {"replaced", {{"conflict", "replaced"}}, "StreamReplacedEvent", false},
      {"temporary ban",
       {{"failure", 402}, {"attrs", {{"code", "101"}, {"expire", "3600"}}}},
       "TemporaryBanEvent",
       false},
      {"client outdated", {{"failure", 405}}, "ClientOutdatedEvent", false},
      {"other failure", {{"failure", 409}}, "ConnectFailureEvent", false, 409},
      {"stream error 503", {{"streamError", 503}}, "DisconnectedEvent", true},
      {"stream end", {{"streamEnd", true}}, "DisconnectedEvent", true},
      {"dropped", {{"drop", true}}, "DisconnectedEvent", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!c->IsConnected()) {
      ASSERT_TRUE(c->Connect(base::Context::Background()));
    }
    const size_t before = inbox.Seen();
    wa.Call(Json{{"cmd", "close_with"}, {"close", row.close}});
    if (!row.reconnects) {
      inbox.EventsSince(before, row.event);
      EXPECT_FALSE(c->IsConnected());
      // Connecting again is the program's to do.
      ASSERT_TRUE(c->Connect(base::Context::Background()));
    }
    auto evs = inbox.EventsSince(before, "ConnectedEvent");
    std::vector<std::string> names;
    for (const auto& e : evs) names.emplace_back(EventName(e));
    EXPECT_EQ(names, (std::vector<std::string>{row.event, "ConnectedEvent"}));
    if (evs.empty()) continue;
    if (auto* lo = std::get_if<LoggedOutEvent>(&evs[0])) {
      EXPECT_EQ(lo->Reason, row.reason);
    }
    if (auto* ban = std::get_if<TemporaryBanEvent>(&evs[0])) {
      EXPECT_EQ(ban->Code, 101);
      EXPECT_EQ(ban->ExpireS, 3600);
    }
    if (auto* cf = std::get_if<ConnectFailureEvent>(&evs[0])) {
      EXPECT_EQ(cf->Reason, row.reason);
    }
    EXPECT_TRUE(c->IsConnected());
  }
  c->Disconnect();
}

// The fake's root key is taken only on a loopback address and only with the
// test switch on; refused, the bridge connects nowhere.
TEST_F(BridgeFake, RootKeyNeedsLoopbackAndTheTestSwitch) {
  struct Row {
    const char* name;
    std::string url;
    bool testSwitch;
    const char* error;
  };
  const Row rows[] = {
      {"an outside address", "ws://192.0.2.1/ws/chat", true, "a root key needs a loopback address"},
      {"a host name", "ws://localhost.example/ws/chat", true, "a root key needs a loopback address"},
      {"no test switch", wa.url(), false, "a root key is for tests only"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.testSwitch) ::unsetenv("PELLISTAN_FAKE_WHATSAPP");
    BridgeConfig cfg = config();
    cfg.url = row.url;
    auto c = NewBridgeClient(dev, TestLogger(), cfg);
    auto st = c->Connect(base::Context::Background());
    ::setenv("PELLISTAN_FAKE_WHATSAPP", "1", 1);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find(row.error), std::string::npos) << st.error().Message();
    EXPECT_FALSE(c->IsConnected());
    c->Disconnect();
  }
  EXPECT_EQ(wa.Call(Json{{"cmd", "count"}, {"kind", "registration"}}), 0);
  EXPECT_EQ(wa.Call(Json{{"cmd", "count"}, {"kind", "login"}}), 0);
}

// The link speaks as the newer of the version in use and its library's own:
// the bridge's hello raises the one in use, which is never lowered.
TEST_F(BridgeFake, TheLinkSpeaksAsNoOlderVersionThanItsLibrarysOwn) {
  const WAVersion library{2, 3000, 1043857760};
  struct Row {
    const char* name;
    WAVersion inUse;
    WAVersion spoken;
  };
  const Row rows[] = {
      {"the program's own is older", BuiltinWAVersion(), library},
      {"the one in use is newer", WAVersion{2, 3000, 1099999999}, WAVersion{2, 3000, 1099999999}},
  };
  std::shared_ptr<Client> c;
  int logins = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SetWAVersion(row.inUse);
    if (!c) {
      c = pair();
    } else {
      c->Disconnect();
      c = NewBridgeClient(dev, TestLogger(), config());
      c->SetHandler(inbox.handler());
      ASSERT_TRUE(c->Connect(base::Context::Background()));
    }
    Json login = wa.Call(Json{{"cmd", "until"}, {"kind", "login"}, {"skip", logins++}});
    EXPECT_EQ(login.value("version", ""), row.spoken.String());
    EXPECT_EQ(GetWAVersion().String(), row.spoken.String());
  }
  c->Disconnect();
  SetWAVersion(BuiltinWAVersion());
}

// A pairing code's request names the device to the phone as the program
// asks, with the client type that goes with that name.
TEST_F(BridgeFake, APairingCodeRequestNamesTheDeviceAsTheProgramAsks) {
  auto c = NewBridgeClient(dev, TestLogger(), config());
  c->SetHandler(inbox.handler());
  auto qr = c->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(c->Connect(base::Context::Background()));
  auto code = c->PairPhone(base::Context::Background(), "4915150000001", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code) << code.error().Message();
  Json asked = wa.Call(Json{{"cmd", "until"}, {"kind", "codeRequest"}});
  EXPECT_EQ(asked.value("display", ""), "Chrome (Linux)");
  EXPECT_EQ(asked.value("clientType", ""), "1");
  c->Disconnect();
}

}  // namespace
}  // namespace pel::wa
