#include "internal/wa/fake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/wa/internal.h"

namespace pel::wa {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/wa-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

MessageEvent textMessage(std::string id, std::string text) {
  MessageEvent ev;
  ev.Info.Chat = NewJID("15550001111", kUserServer);
  ev.Info.Sender = JID{"15550001111", 0, 2, 0, std::string(kUserServer)};
  ev.Info.ID = std::move(id);
  ev.Info.Timestamp = 1767225600000;
  ev.Info.Extra["Category"] = "peer";
  ev.RawMessage.mutable_ephemeralmessage()->mutable_message()->set_conversation(std::move(text));
  UnwrapRaw(ev);
  return ev;
}

// Records what the handler saw and answers from a script per message id.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;  // event names, or message ids
  std::vector<MessageEvent> messages;
  std::map<std::string, bool> answers;  // message id -> answer; default true
  bool otherAnswer = false;

  EventHandler handler() {
    return [this](const Event& ev) {
      std::lock_guard lock(mu);
      if (auto* m = std::get_if<MessageEvent>(&ev)) {
        seen.push_back(m->Info.ID);
        messages.push_back(*m);
        auto it = answers.find(m->Info.ID);
        return it == answers.end() ? true : it->second;
      }
      seen.push_back(std::string(EventName(ev)));
      return otherAnswer;
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

struct Paired {
  TempDir dir;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<Device> dev;
  std::shared_ptr<FakeClient> client;
  Recorder rec;

  explicit Paired(bool paired = true) {
    store = *SessionStore::Open((dir.path() / "s.db").string(), nullptr);
    EXPECT_TRUE(store->Upgrade(base::Context::Background()).has_value());
    dev = *store->GetFirstDevice(base::Context::Background());
    if (paired) {
      EXPECT_TRUE(dev->SetPaired(base::Context::Background(), JID{"15550000000", 0, 5, 0, "s.whatsapp.net"},
                                 NewJID("8100000000", kHiddenUserServer), "Me")
                      .has_value());
    }
    client = std::make_shared<FakeClient>(dev, nullptr);
    client->SetHandler(rec.handler());
  }
};

TEST(FakeAck, RefusedMessagesComeAgainInOrderAfterReconnect) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  EXPECT_EQ(p.rec.take(), (std::vector<std::string>{"ConnectedEvent"}));

  p.rec.answers = {{"m1", false}, {"m3", false}};
  EXPECT_FALSE(p.client->Deliver(textMessage("m1", "one")));
  EXPECT_TRUE(p.client->Deliver(textMessage("m2", "two")));
  EXPECT_FALSE(p.client->Deliver(textMessage("m3", "three")));
  EXPECT_FALSE(p.client->Deliver(PushNameEvent{NewJID("1", kUserServer), "", "x"}));  // acknowledged anyway
  EXPECT_EQ(p.client->Waiting(), 2u);
  p.rec.take();

  // Still refused after one reconnect: kept, order unchanged.
  p.client->ResetConnection();
  EXPECT_FALSE(p.client->IsConnected());
  ASSERT_TRUE(p.client->Reconnect().has_value());
  EXPECT_EQ(p.rec.take(), (std::vector<std::string>{"ConnectedEvent", "m1", "m3"}));
  EXPECT_EQ(p.client->Waiting(), 2u);

  p.rec.answers.clear();
  p.client->ResetConnection();
  ASSERT_TRUE(p.client->Reconnect().has_value());
  EXPECT_EQ(p.rec.take(), (std::vector<std::string>{"ConnectedEvent", "m1", "m3"}));
  EXPECT_EQ(p.client->Waiting(), 0u);

  // Same id, info and raw bytes every time.
  std::vector<MessageEvent> ones;
  for (auto& m : p.rec.messages) {
    if (m.Info.ID == "m1") ones.push_back(m);
  }
  ASSERT_EQ(ones.size(), 3u);
  for (const auto& m : ones) {
    EXPECT_EQ(m.Info, ones[0].Info);
    EXPECT_EQ(m.RawMessage.SerializeAsString(), ones[0].RawMessage.SerializeAsString());
    EXPECT_TRUE(m.IsEphemeral);
  }

  // Acknowledged ones do not come again.
  p.client->ResetConnection();
  ASSERT_TRUE(p.client->Reconnect().has_value());
  EXPECT_EQ(p.rec.take(), (std::vector<std::string>{"ConnectedEvent"}));
}

TEST(FakeAck, UndecryptableFollowsTheSameRule) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  int calls = 0;
  p.client->SetHandler([&](const Event& ev) {
    if (std::holds_alternative<UndecryptableEvent>(ev)) return ++calls > 1;
    return true;
  });
  UndecryptableEvent u;
  u.Info.ID = "u1";
  EXPECT_FALSE(p.client->Deliver(u));
  EXPECT_EQ(p.client->Waiting(), 1u);
  p.client->ResetConnection();
  ASSERT_TRUE(p.client->Reconnect().has_value());
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(p.client->Waiting(), 0u);
}

TEST(FakeAck, EventsWhileOfflineWaitForTheConnection) {
  Paired p;
  EXPECT_FALSE(p.client->Deliver(textMessage("early", "x")));
  EXPECT_FALSE(p.client->Deliver(OfflineSyncCompletedEvent{1}));
  EXPECT_TRUE(p.rec.take().empty());
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  EXPECT_EQ(p.rec.take(), (std::vector<std::string>{"ConnectedEvent", "early", "OfflineSyncCompletedEvent"}));
  EXPECT_EQ(p.client->Waiting(), 0u);
}

TEST(FakeAck, ResetInsideTheHandlerDoesNotReenterIt) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  int depth = 0, maxDepth = 0;
  p.client->SetHandler([&](const Event& ev) {
    depth++;
    maxDepth = std::max(maxDepth, depth);
    bool ok = true;
    if (std::holds_alternative<MessageEvent>(ev)) {
      p.client->ResetConnection();
      ok = false;
    }
    depth--;
    return ok;
  });
  EXPECT_FALSE(p.client->Deliver(textMessage("m", "x")));
  EXPECT_EQ(maxDepth, 1);
  EXPECT_FALSE(p.client->IsConnected());
  EXPECT_EQ(p.client->Waiting(), 1u);
}

TEST(FakeLink, StoppingEventsEndTheLinkWithoutADisconnectedEvent) {
  const Event stoppers[] = {LoggedOutEvent{false, 401}, StreamReplacedEvent{}, ClientOutdatedEvent{},
                            TemporaryBanEvent{101, 60}};
  for (const auto& stop : stoppers) {
    SCOPED_TRACE(EventName(stop));
    Paired p;
    ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
    p.rec.take();
    p.client->Deliver(stop);
    EXPECT_FALSE(p.client->IsConnected());
    EXPECT_FALSE(p.client->IsLoggedIn());
    EXPECT_EQ(p.rec.take(), (std::vector<std::string>{std::string(EventName(stop))}));
  }
}

TEST(FakeLink, ConnectFailuresAndStates) {
  Paired p;
  p.client->FailConnects({base::Error("dial failed"), base::Error("again")});
  EXPECT_EQ(p.client->Connect(base::Context::Background()).error().Message(), "dial failed");
  EXPECT_EQ(p.client->Connect(base::Context::Background()).error().Message(), "again");
  EXPECT_FALSE(p.client->IsConnected());
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  EXPECT_TRUE(p.client->IsConnected());
  EXPECT_TRUE(p.client->IsLoggedIn());
  p.client->Disconnect();
  EXPECT_FALSE(p.client->IsConnected());
  auto calls = p.client->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FakeCall{"Connect", ""}), 3);
}

// In deferred mode a reset's reconnect waits for the driver; taking the link
// down on purpose before it runs (saving paused) keeps it down.
TEST(FakeLink, DisconnectCancelsTheReconnectOfAReset) {
  struct Row {
    std::string label;
    bool disconnect;      // Disconnect between the reset and the driver's turn
    bool resetAgain;      // a second reset after the Disconnect
    bool connectedAfter;  // once the driver ran
  };
  const Row rows[] = {
      {"reset alone reconnects", false, false, true},
      {"disconnect cancels it", true, false, false},
      {"a later reset reconnects again", true, true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Paired p;
    p.client->SetDeferred([] {});
    ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
    p.client->RunDeferred();
    p.rec.take();
    p.client->ResetConnection();
    if (r.disconnect) p.client->Disconnect();
    if (r.resetAgain) p.client->ResetConnection();
    p.client->RunDeferred();
    EXPECT_EQ(p.client->IsConnected(), r.connectedAfter);
    EXPECT_EQ(p.rec.take().size(), r.connectedAfter ? 1u : 0u) << "a ConnectedEvent only when it came back";
  }
}

TEST(FakePairing, QRCodesThenSuccess) {
  Paired p(false);
  ASSERT_FALSE(p.dev->ID().has_value());
  auto ch = p.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(ch.has_value());
  p.client->ScriptQR({{"code", "2@first", 20000, {}}, {"code", "2@second", 20000, {}}});
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  EXPECT_FALSE(p.client->IsLoggedIn());
  EXPECT_EQ((*ch)->Next(base::Context::Background())->Code, "2@first");
  EXPECT_EQ((*ch)->Next(base::Context::Background())->Code, "2@second");

  auto code = p.client->PairPhone(base::Context::Background(), "+1 555 000 0000", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, "SIMU-LATE");
  EXPECT_TRUE(p.client->PhonePairingRequested());

  ASSERT_TRUE(p.client
                  ->CompletePairing(JID{"15550000000", 0, 9, 0, "s.whatsapp.net"},
                                    NewJID("8100000000", kHiddenUserServer), "Me")
                  .has_value());
  auto success = (*ch)->Next(base::Context::Background());
  ASSERT_TRUE(success.has_value());
  EXPECT_EQ(success->Event, "success");
  EXPECT_FALSE((*ch)->Next(base::Context::Background()).has_value());  // closed
  EXPECT_TRUE(p.client->IsLoggedIn());
  EXPECT_EQ(p.dev->ID()->String(), "15550000000:9@s.whatsapp.net");

  EXPECT_TRUE(p.client->GetQRChannel(base::Context::Background()).error().Is(kQRAfterConnect));
  EXPECT_TRUE(p.client->PairPhone(base::Context::Background(), "1", true, "1", "x").error().Is(kAlreadyPaired));
  for (const auto& c : p.client->Calls()) EXPECT_EQ(c.Arg.find("555"), std::string::npos) << c.Method;
}

TEST(FakePairing, DisconnectClosesTheChannelAndANewOneReplacesIt) {
  Paired p(false);
  auto first = *p.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  EXPECT_TRUE(p.client->GetQRChannel(base::Context::Background()).error().Is(kQRAfterConnect));
  EXPECT_TRUE(p.client->PushQR({"code", "old", 0, {}}));
  p.client->Disconnect();
  EXPECT_TRUE(first->Closed());
  auto second = *p.client->GetQRChannel(base::Context::Background());
  EXPECT_NE(first, second);
  EXPECT_EQ(first->Next(base::Context::Background())->Code, "old");  // drained, then closed
  EXPECT_FALSE(first->Next(base::Context::Background()).has_value());
  // A cancelled wait returns nothing.
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(second->Next(ctx).has_value());
}

TEST(FakeMedia, StreamsAndChecksHashes) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  const std::string bytes = "compressor photo bytes";
  p.client->AddMedia("/m/1", FakeMedia{bytes, 0, nullptr, "ENC"});
  const uint64_t big = 3 * 1024 * 1024 + 17;
  auto gen = [](uint64_t off, char* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = char((off + i) * 31 % 251);
  };
  p.client->AddMedia("/m/big", FakeMedia{"", big, gen, ""});
  std::string bigBytes(big, '\0');
  gen(0, bigBytes.data(), big);
  p.client->FailMedia("/m/404", base::Error(kMediaNotFound));
  p.client->FailMedia("/m/410", base::Error(kMediaGone));

  TempDir d;
  struct Case {
    const char* name;
    MediaDownload dl;
    const base::Sentinel* err;
    std::string want;
  };
  const Case cases[] = {
      {"match", {"/m/1", "ENC", base::Sha256(bytes), "key", 0, "WhatsApp Image Keys", "image"}, nullptr, bytes},
      {"no declared hash", {"/m/1", "", "", "key", 0, "WhatsApp Image Keys", "image"}, nullptr, bytes},
      {"wrong file hash", {"/m/1", "ENC", base::Sha256("other"), "key", 0, "", "image"}, &kHashMismatch, ""},
      {"wrong enc hash", {"/m/1", "OTHER", base::Sha256(bytes), "key", 0, "", "image"}, &kHashMismatch, ""},
      {"big", {"/m/big", "", base::Sha256(bigBytes), "key", 0, "", "video"}, nullptr, bigBytes},
      {"404", {"/m/404", "", "", "key", 0, "", "image"}, &kMediaNotFound, ""},
      {"410", {"/m/410", "", "", "key", 0, "", "image"}, &kMediaGone, ""},
      {"unknown path", {"/m/none", "", "", "key", 0, "", "image"}, &kMediaNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = d.path() / c.name;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    auto st = p.client->DownloadMediaWithPathToFile(base::Context::Background(), c.dl, fd);
    ::close(fd);
    if (c.err) {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Is(*c.err)) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    EXPECT_EQ(*base::ReadFile(path), c.want);
  }
}

TEST(FakeMedia, RetryOutcomesComeBackAsEvents) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  p.rec.take();
  const std::string key(32, 'k');
  p.client->SetRetryOutcome("up", {FakeRetryOutcome::kReuploaded, "/m/new", {}});
  p.client->SetRetryOutcome("gone", {FakeRetryOutcome::kNotOnPhone, "", {}});
  p.client->SetRetryOutcome("bad", {FakeRetryOutcome::kFailed, "", proto::MediaRetryNotification::NOT_FOUND});
  std::vector<MediaRetryEvent> answers;
  p.client->SetHandler([&](const Event& ev) {
    if (auto* m = std::get_if<MediaRetryEvent>(&ev)) answers.push_back(*m);
    return true;
  });
  for (const char* id : {"up", "gone", "bad", "silent"}) {
    MessageInfo info;
    info.ID = id;
    info.Chat = NewJID("15550001111", kUserServer);
    ASSERT_TRUE(p.client->SendMediaRetryReceipt(base::Context::Background(), info, key).has_value());
  }
  EXPECT_TRUE(answers.empty());  // the phone answers when told to
  EXPECT_EQ(p.client->AnswerPhone(), 3);
  ASSERT_EQ(answers.size(), 3u);

  auto up = p.client->DecryptMediaRetryNotification(answers[0], key);
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->result(), proto::MediaRetryNotification::SUCCESS);
  EXPECT_EQ(up->directpath(), "/m/new");
  EXPECT_EQ(up->stanzaid(), "up");
  EXPECT_FALSE(p.client->DecryptMediaRetryNotification(answers[0], std::string(32, 'z')).has_value());
  EXPECT_TRUE(p.client->DecryptMediaRetryNotification(answers[1], key).error().Is(kNotAvailableOnPhone));
  EXPECT_EQ(p.client->DecryptMediaRetryNotification(answers[2], key)->result(),
            proto::MediaRetryNotification::NOT_FOUND);

  p.client->FailMediaRetryReceipt(base::Error("offline"));
  EXPECT_FALSE(p.client->SendMediaRetryReceipt(base::Context::Background(), MessageInfo{}, key).has_value());
  for (const auto& c : p.client->Calls()) EXPECT_EQ(c.Arg.find(key), std::string::npos);
}

TEST(FakeHistory, BlobsAndThePhoneAnsweringOnDemand) {
  Paired p;
  ASSERT_TRUE(p.client->Connect(base::Context::Background()).has_value());
  proto::HistorySync blob;
  blob.set_synctype(proto::FULL);
  blob.add_conversations()->set_id("15550001111@s.whatsapp.net");
  p.client->AddHistoryBlob("/h/1", blob);
  p.client->FailHistoryBlob("/h/gone", base::Error(kMediaGone));

  proto::HistorySyncNotification n;
  n.set_directpath("/h/1");
  auto got = p.client->DownloadHistorySync(base::Context::Background(), n, false);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->conversations(0).id(), "15550001111@s.whatsapp.net");
  n.set_directpath("/h/gone");
  EXPECT_TRUE(p.client->DownloadHistorySync(base::Context::Background(), n, false).error().Is(kMediaGone));
  n.set_directpath("/h/none");
  EXPECT_TRUE(p.client->DownloadHistorySync(base::Context::Background(), n, false).error().Is(kMediaNotFound));
  n.set_initialhistbootstrapinlinepayload(blob.SerializeAsString());
  EXPECT_EQ(p.client->DownloadHistorySync(base::Context::Background(), n, false)->synctype(), proto::FULL);

  // The phone answers a history request with a notification from the account.
  std::string askedFor;
  p.client->SetHistoryPhone([&](const auto& req) -> std::optional<proto::HistorySync> {
    askedFor = req.oldestmsgid();
    proto::HistorySync answer;
    answer.set_synctype(proto::ON_DEMAND);
    answer.add_conversations()->set_id(req.chatjid());
    return answer;
  });
  MessageInfo anchor;
  anchor.Chat = NewJID("15550001111", kUserServer);
  anchor.ID = "ANCHOR";
  anchor.Timestamp = 1767225600000;
  auto req = p.client->BuildHistorySyncRequest(anchor, 50);
  EXPECT_EQ(req.protocolmessage().peerdataoperationrequestmessage().historysyncondemandrequest().ondemandmsgcount(),
            50);
  ASSERT_TRUE(p.client->SendPeerMessage(base::Context::Background(), req).has_value());
  EXPECT_EQ(askedFor, "ANCHOR");
  p.rec.take();
  EXPECT_EQ(p.client->AnswerPhone(), 1);
  ASSERT_EQ(p.rec.messages.size(), 1u);
  const auto& note = p.rec.messages[0];
  EXPECT_TRUE(note.Info.IsFromMe);
  EXPECT_EQ(note.Info.Sender.device, 0);
  const auto& hn = note.Message.protocolmessage().historysyncnotification();
  EXPECT_EQ(hn.synctype(), proto::ON_DEMAND);
  auto answer = p.client->DownloadHistorySync(base::Context::Background(), hn, false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->conversations(0).id(), "15550001111@s.whatsapp.net");

  // Unavailable-message requests and refusals.
  auto un = p.client->BuildUnavailableMessageRequest(NewJID("120363000000000001", kGroupServer),
                                                     JID{"15550002222", 0, 3, 0, "s.whatsapp.net"}, "LOST");
  const auto& key =
      un.protocolmessage().peerdataoperationrequestmessage().placeholdermessageresendrequest(0).messagekey();
  EXPECT_EQ(key.id(), "LOST");
  EXPECT_EQ(key.participant(), "15550002222@s.whatsapp.net");
  EXPECT_FALSE(key.fromme());
  p.client->FailPeerMessages(base::Error("no route"));
  EXPECT_FALSE(p.client->SendPeerMessage(base::Context::Background(), un).has_value());
  p.client->Disconnect();
  p.client->FailPeerMessages(std::nullopt);
  EXPECT_TRUE(p.client->SendPeerMessage(base::Context::Background(), un).error().Is(kNotLoggedIn));
}

TEST(SessionStore, DevicesPersistPrivately) {
  TempDir d;
  const auto path = (d.path() / "whatsapp-session.db").string();
  {
    auto store = SessionStore::Open(path, nullptr);
    ASSERT_TRUE(store.has_value());
    ASSERT_TRUE((*store)->Upgrade(base::Context::Background()).has_value());
    ASSERT_TRUE((*store)->Upgrade(base::Context::Background()).has_value());  // again: nothing to do
    auto dev = (*store)->GetFirstDevice(base::Context::Background());
    ASSERT_TRUE(dev.has_value());
    EXPECT_FALSE((*dev)->ID().has_value());
    ASSERT_TRUE((*dev)
                    ->SetPaired(base::Context::Background(), JID{"15550000000", 0, 4, 0, "s.whatsapp.net"},
                                NewJID("8100000000", kHiddenUserServer), "Me")
                    .has_value());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (::stat((path + "-wal").c_str(), &st) == 0) {
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }

  auto store = SessionStore::Open(path, nullptr);
  ASSERT_TRUE(store.has_value());
  auto dev = (*store)->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(dev.has_value());
  ASSERT_TRUE((*dev)->ID().has_value());
  EXPECT_EQ((*dev)->ID()->String(), "15550000000:4@s.whatsapp.net");
  EXPECT_EQ((*dev)->LID().String(), "8100000000@lid");
  EXPECT_EQ((*dev)->PushName(), "Me");
  ASSERT_TRUE((*dev)->Delete(base::Context::Background()).has_value());
  EXPECT_FALSE((*dev)->ID().has_value());
  EXPECT_FALSE((*(*store)->GetFirstDevice(base::Context::Background()))->ID().has_value());
  EXPECT_FALSE((*store)->NewDevice()->ID().has_value());
}

TEST(Simulator, ScriptLinesAreCheckedWithTheirNumbers) {
  struct Case {
    std::string text;
    std::string err;  // empty: parses
  };
  const Case cases[] = {
      {"", ""},
      {"\n\n{\"pairing\":{\"pair_after_ms\":1000}}\n", ""},
      {"{\"version\":\"2.3000.5\"}\n{\"after_ms\":5,\"event\":{\"type\":\"connected\"}}", ""},
      {"{\"pairing\":{\"qr_codes\":\"six\"}}", "line 1"},
      {"{\"pairing\":{\"account\":\"a@b\"}}", "line 1"},
      {"{\"pairing\":{\"device\":70000}}", "line 1"},
      {"\n{\"version\":\"2.x.1\"}", "line 2"},
      {"{\"after_ms\":-1,\"event\":{\"type\":\"connected\"}}", "line 1"},
      {"{\"event\":{\"type\":\"message\",\"info\":{\"Chat\":\"x@y@z\"}}}", "line 1"},
      {"{\"media\":{\"direct_path\":\"/m\",\"base64\":\"!!\"}}", "line 1"},
      {"{\"history_blob\":{\"history\":{\"conversations\":7}}}", "line 1"},
      {"{\"nothing\":1}", "line 1"},
      {"not json", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = ParseSimScript(c.text);
    if (c.err.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().Message().find(c.err), std::string::npos) << s.error().Message();
    }
  }
}

TEST(Simulator, PairsByQRThenPlaysTraffic) {
  auto script = ParseSimScript(
      "{\"pairing\":{\"qr_codes\":5,\"qr_every_ms\":20000,\"pair_after_ms\":50000,\"account\":\"15550009999\"}}\n"
      "{\"after_ms\":1000,\"event\":{\"type\":\"message\",\"info\":{\"Chat\":\"15550001111@s.whatsapp.net\","
      "\"ID\":\"S1\"},\"message\":{\"conversation\":\"hi\"}}}\n"
      "{\"after_ms\":1000,\"event\":{\"type\":\"push_name\",\"jid\":\"15550001111@s.whatsapp.net\",\"new\":\"A\"}}\n");
  ASSERT_TRUE(script.has_value()) << script.error().Message();
  auto sim = Simulator::FromScript(std::move(*script), true);
  TempDir d;
  auto store = *SessionStore::Open((d.path() / "s.db").string(), nullptr);
  ASSERT_TRUE(store->Upgrade(base::Context::Background()).has_value());
  auto client = sim->Factory()(*store->GetFirstDevice(base::Context::Background()), ClientOptions{}, nullptr);
  Recorder rec;
  client->SetHandler(rec.handler());
  auto ch = client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE(client->Connect(base::Context::Background()).has_value());
  std::vector<std::string> items;
  while (auto item = (*ch)->Next(base::Context::Background())) items.push_back(item->Event);
  EXPECT_EQ(items, (std::vector<std::string>{"code", "code", "code", "success"}));
  sim->WaitIdle();
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"ConnectedEvent", "S1", "PushNameEvent"}));
  EXPECT_EQ(client->Store()->ID()->user, "15550009999");
  EXPECT_TRUE(client->IsLoggedIn());
}

TEST(Simulator, QRCodesRunOutThenPhoneCodePairs) {
  auto script = ParseSimScript("{\"pairing\":{\"qr_codes\":2,\"phone_code_after_ms\":100}}");
  auto sim = Simulator::FromScript(std::move(*script), true);
  TempDir d;
  auto store = *SessionStore::Open((d.path() / "s.db").string(), nullptr);
  ASSERT_TRUE(store->Upgrade(base::Context::Background()).has_value());
  auto client = sim->Factory()(store->NewDevice(), ClientOptions{}, nullptr);
  Recorder rec;
  client->SetHandler(rec.handler());
  auto ch = *client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(client->Connect(base::Context::Background()).has_value());
  std::vector<std::string> items;
  while (auto item = ch->Next(base::Context::Background())) items.push_back(item->Event);
  EXPECT_EQ(items, (std::vector<std::string>{"code", "code", "timeout"}));
  sim->WaitIdle();
  EXPECT_FALSE(client->IsConnected());

  // A new attempt: connect again and ask for a phone code.
  auto again = *client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(client->Connect(base::Context::Background()).has_value());
  auto code = client->PairPhone(base::Context::Background(), "15550000000", true, "1", "Chrome (Linux)");
  ASSERT_TRUE(code.has_value());
  std::string last;
  while (auto item = again->Next(base::Context::Background())) last = item->Event;
  EXPECT_EQ(last, "success");
  sim->WaitIdle();
  EXPECT_TRUE(client->IsLoggedIn());
  EXPECT_EQ(rec.take(), (std::vector<std::string>{"ConnectedEvent"}));
}

}  // namespace
}  // namespace pel::wa
