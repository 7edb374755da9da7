// The linked device's sign-in keys at rest, with a real Secret Service:
// ctest runs these through scripts/with-keyring.sh, which gives them a
// session bus and a GNOME Keyring of their own, unlocked, so that nothing
// here reaches the keyring of the desktop they are run from. "No keyring"
// is a Secret Service name nobody answers to on that bus.
//
// Each state of the store against each state of the keyring, through the
// listener: what it reads, what it leaves on the disk and what it tells; and
// pairing through the real bridge and the fake WhatsApp server, after which
// no key the server knows lies in the session folder.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "internal/desktop/keyring.h"
#include "internal/listener/internal.h"
#include "internal/listener/listener.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/bridge.h"
#include "internal/wa/fake.h"
#include "internal/wa/session_link.h"
#include "internal/wa/testutil/fake_whatsapp_call.h"
#include "internal/wa/testutil/secrets.h"

namespace pel::listener {
namespace {

namespace fs = std::filesystem;
using base::Json;
using TempDir = ::pel::store::testutil::TempDir;

const wa::JID kOwn{"15550000000", 0, 5, 0, "s.whatsapp.net"};

wa::Keyring desktopKeyring() { return {desktop::LoadSecret, desktop::SaveSecret, desktop::DeleteSecret}; }

// While it lives, the Secret Service is looked for under a name nobody on
// the bus answers to: the keyring of a computer that has none.
struct NoKeyring {
  NoKeyring() { ::setenv("SECRET_SERVICE_BUS_NAME", "org.pellistan.NoKeyringHere", 1); }
  ~NoKeyring() { ::unsetenv("SECRET_SERVICE_BUS_NAME"); }
};

// The program's log lines while it lives.
struct LogLines {
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  LogLines() { base::Logger()->sinks().push_back(sink); }
  ~LogLines() {
    auto& sinks = base::Logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
  }
  int Count(std::string_view part) {
    int n = 0;
    for (const auto& l : sink->last_formatted()) n += l.find(part) != std::string::npos;
    return n;
  }
};

class KeysAtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through scripts/with-keyring.sh, as ctest does";
  }
};

// A data folder whose session store holds a paired device, plain, as an
// earlier version left it; the device's keys as they were stored.
struct DataFolder {
  TempDir dir;
  std::shared_ptr<store::DB> db = store::testutil::MustOpen(dir.path());
  fs::path session = dir.path() / "session";
  std::map<std::string, std::string> secrets;

  DataFolder() {
    fs::create_directories(session);
    auto st = wa::SessionStore::Open((session / "whatsapp-session.db").string(), nullptr);
    EXPECT_TRUE(st);
    EXPECT_TRUE((*st)->Upgrade(base::Context::Background()));
    auto dev = (*st)->GetFirstDevice(base::Context::Background());
    EXPECT_TRUE(dev);
    EXPECT_TRUE((*dev)->SetPaired(base::Context::Background(), kOwn, wa::JID{}, "Me"));
    (*st)->Close();
    auto c = sqlite::Conn::Open(store::SQLiteURI(session / "whatsapp-session.db"));
    EXPECT_TRUE(c);
    auto row = (*c)->QueryRow("SELECT noise_key, identity_key, adv_secret FROM wa_device");
    EXPECT_TRUE(row);
    secrets = {{"noise key", row->Text(0)}, {"identity key", row->Text(1)}, {"adv secret", row->Text(2)}};
  }
  std::string keyID() {
    auto c = sqlite::Conn::Open(store::SQLiteURI(session / "whatsapp-session.db"));
    EXPECT_TRUE(c);
    auto id = (*c)->QueryText("SELECT key_id FROM sealing");
    return id ? *id : "";
  }
  // A listener on the folder with a fake client, started.
  std::shared_ptr<Listener> start() {
    Options o;
    o.workers = false;
    o.keyring = desktopKeyring();
    o.factory = [](std::shared_ptr<wa::Device> dev, const wa::ClientOptions&, std::shared_ptr<wa::Logger> log) {
      auto c = std::make_shared<wa::FakeClient>(std::move(dev), std::move(log));
      c->ScriptQR({wa::QRItem{"code", "2@keys-at-rest", 60000, std::nullopt}});
      return c;
    };
    auto l = Listener::New(db, o);
    EXPECT_TRUE(l) << l.error().Message();
    if (!l) return nullptr;
    EXPECT_TRUE((*l)->Start(base::Context::Background()));
    return *l;
  }
};

// What is read (the link's state), what is left on the disk (the device's
// keys in the folder's bytes or not) and what the person is told (the
// link's sentence and the program's log), for each store and keyring.
TEST_F(KeysAtRest, EachStoreAndKeyringState) {
  struct Row {
    const char* label;
    bool sealed;          // the store as the last start left it: encrypted, or plain
    const char* keyring;  // "answers", "gone" (answers, without the store's key), "none"
    State state;
    std::string_view lastError;
    wa::KeysAtRest keys;
    bool plainOnDisk;
    const char* said;  // the log's line, once
  };
  const Row rows[] = {
      {"plain store, a keyring", false, "answers", State::Connected, "", wa::KeysAtRest::Encrypted, false,
       "encrypted with a new key kept in this computer's keyring"},
      {"encrypted store, a keyring", true, "answers", State::Connected, "", wa::KeysAtRest::Encrypted, false,
       "encrypted with a key kept in this computer's keyring"},
      {"encrypted store, its key gone", true, "gone", State::LoggedOut, kKeyGoneText, wa::KeysAtRest::KeyGone, false,
       "their key is not in this computer's keyring"},
      {"plain store, no keyring", false, "none", State::Connected, "", wa::KeysAtRest::Unencrypted, true,
       "no keyring (Secret Service) answers on this computer, so they are kept unencrypted"},
      {"encrypted store, no keyring answers", true, "none", State::CannotConnect, kKeysLockedText,
       wa::KeysAtRest::Locked, false, "no keyring answers now"},
  };
  const auto settled = [](const Status& s) { return s.State != State::Starting && s.State != State::Connecting; };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    DataFolder f;
    if (r.sealed) {
      auto first = f.start();
      ASSERT_TRUE(first);
      ASSERT_EQ(first->KeysAtRest(), wa::KeysAtRest::Encrypted);
      first->Stop();
    }
    const std::string id = f.keyID();
    if (std::string_view(r.keyring) == "gone") {
      ASSERT_TRUE(desktop::DeleteSecret(id));
    }
    std::optional<NoKeyring> none;
    if (std::string_view(r.keyring) == "none") none.emplace();
    LogLines log;
    auto l = f.start();
    ASSERT_TRUE(l);
    // The start connects on its own task: the state that counts is the one
    // it settles in.
    ASSERT_TRUE(l->WaitFor(base::Context::Background(), settled));
    const Status st = l->Status();
    EXPECT_EQ(StateName(st.State), StateName(r.state));
    EXPECT_EQ(st.LastError, r.lastError);
    EXPECT_EQ(st.Account, r.state == State::Connected ? "15550000000" : "") << "the device read";
    EXPECT_EQ(wa::KeysAtRestName(l->KeysAtRest()), wa::KeysAtRestName(r.keys));
    EXPECT_EQ(log.Count(r.said), 1) << "said once";
    l->Stop();
    none.reset();
    const auto onDisk = wa::testutil::SecretsIn(f.session, f.secrets);
    EXPECT_EQ(onDisk.empty(), !r.plainOnDisk) << (onDisk.empty() ? "" : onDisk.front());

    if (r.keys == wa::KeysAtRest::Locked) {
      SCOPED_TRACE("nothing was changed: with the keyring back, the link is as it was");
      auto again = f.start();
      ASSERT_TRUE(again);
      EXPECT_TRUE(
          again->WaitFor(base::Context::Background(), [](const Status& s) { return s.State == State::Connected; }));
      EXPECT_EQ(again->KeysAtRest(), wa::KeysAtRest::Encrypted);
      again->Stop();
    }
    if (r.keys == wa::KeysAtRest::KeyGone) {
      SCOPED_TRACE("linked again, the new device's keys are encrypted with a new key");
      auto again = f.start();
      ASSERT_TRUE(again);
      ASSERT_TRUE(again->Repair());
      EXPECT_EQ(again->KeysAtRest(), wa::KeysAtRest::Encrypted);
      EXPECT_NE(f.keyID(), id);
      EXPECT_TRUE(
          again->WaitFor(base::Context::Background(), [](const Status& s) { return s.State == State::NeedsPairing; }));
      again->Stop();
    }
  }
}

// Linked through the real bridge and the fake WhatsApp server, with a
// message received: every key the server knows of the device (its noise,
// identity and pre-keys, and the secret the pairing shared) is nowhere in
// the session folder's bytes, while the store gives them back whole.
TEST_F(KeysAtRest, NoKeyTheServerKnowsLiesInTheSessionFolder) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  wa::testutil::FakeWhatsAppProgram wa{PEL_BRIDGE_NODE, PEL_FAKE_SERVE};
  ASSERT_FALSE(wa.url().empty()) << "the fake WhatsApp did not start";
  auto cfg = wa::FindBridge({PEL_BRIDGE_DIR});
  if (cfg) cfg = wa::CheckBridge(std::move(*cfg));
  ASSERT_TRUE(cfg) << cfg.error().Message();
  cfg->url = wa.url();
  cfg->testRoot = wa.root();
  cfg->testMediaURL = wa.mediaURL();
  TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  Options o;
  o.workers = false;
  o.stopWait = std::chrono::minutes(1);
  o.keyring = desktopKeyring();
  o.factory = wa::BridgeFactory(*cfg);
  auto l = Listener::New(db, o);
  ASSERT_TRUE(l) << l.error().Message();
  ASSERT_EQ((*l)->KeysAtRest(), wa::KeysAtRest::Encrypted);
  ASSERT_TRUE((*l)->Start(base::Context::Background()));
  std::string qr;
  ASSERT_TRUE((*l)->WaitFor(base::Context::Background(), [&](const Status& s) {
    qr = s.QR;
    return s.State == State::NeedsPairing && !qr.empty();
  }));
  wa::testutil::CallFake(wa, {{"cmd", "scan"}, {"qr", qr}});
  ASSERT_TRUE((*l)->WaitFor(base::Context::Background(), [](const Status& s) { return s.State == State::Connected; }));
  Json sent =
      wa::testutil::CallFake(wa, {{"cmd", "send"}, {"from", "4915150000077"}, {"text", "a session of its own"}});
  wa::testutil::CallFake(wa, {{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", sent.value("id", "")}}}});
  (*l)->Stop();

  std::map<std::string, std::string> known;
  for (const auto& d : wa::testutil::CallFake(wa, {{"cmd", "device_keys"}})) {
    for (const auto& [name, b64] : d["keys"].items()) {
      auto raw = base::Base64Decode(b64.get<std::string>());
      ASSERT_TRUE(raw) << name;
      known[name] = *raw;
    }
  }
  ASSERT_GE(known.size(), 5u) << "the server names the device's keys";
  EXPECT_EQ(wa::testutil::SecretsIn(dir.path() / "session", known), std::vector<std::string>{});

  SCOPED_TRACE("the scan would find them: the store gives the credentials back with the keys in them");
  auto store = wa::SessionStore::Open((dir.path() / "session" / "whatsapp-session.db").string(), nullptr);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Upgrade(base::Context::Background()));
  const wa::Keyring keyring = desktopKeyring();
  auto keys = (*store)->UseKeyring(base::Context::Background(), &keyring, "test");
  ASSERT_TRUE(keys && *keys == wa::KeysAtRest::Encrypted);
  auto dev = (*store)->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(dev) << dev.error().Message();
  auto creds = wa::detail::LoadLinkCreds(**dev, base::Context::Background());
  ASSERT_TRUE(creds && *creds);
  EXPECT_NE((*creds)->find(base::Base64Encode(known["noise"])), std::string::npos);
  EXPECT_NE((*creds)->find(base::Base64Encode(known["adv_secret"])), std::string::npos);
  (*store)->Close();
}

}  // namespace
}  // namespace pel::listener
