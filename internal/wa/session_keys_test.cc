// The session store's secrets sealed with a key a keyring keeps, over a
// keyring of the test's own: each state of the store and of the keyring,
// the sealing of a plain store all or nothing, values bound to their rows,
// and a fresh start once the key is gone.

#include <gtest/gtest.h>

#include <map>

#include "internal/base/clock.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/session_link.h"
#include "internal/wa/testutil/secrets.h"

namespace pel::wa {
namespace {

namespace fs = std::filesystem;
using TempDir = ::pel::store::testutil::TempDir;

// A keyring that keeps what it is given, while it answers.
struct TestKeyring {
  std::map<std::string, std::string> kept;
  bool answers = true;
  bool givesBack = true;  // false: it takes keys but gives none back

  Keyring seam() {
    Keyring k;
    k.load = [this](std::string_view id) -> Result<std::optional<std::string>> {
      if (!answers) return base::Fail("no keyring answers");
      auto it = kept.find(std::string(id));
      if (it == kept.end() || !givesBack) return std::optional<std::string>();
      return std::optional<std::string>(it->second);
    };
    k.save = [this](std::string_view id, std::string_view, std::string_view secret) -> Status {
      if (!answers) return base::Fail("no keyring answers");
      kept[std::string(id)] = std::string(secret);
      return base::Ok();
    };
    k.remove = [this](std::string_view id) -> Status {
      if (!answers) return base::Fail("no keyring answers");
      kept.erase(std::string(id));
      return base::Ok();
    };
    return k;
  }
};

const std::string kPrivate = "PRIVATE-KEY-" + std::string(20, 'k');
const std::string kSessionKey = "SESSION-KEY-" + std::string(20, 's');
const std::string kCreds = R"({"noiseKey":{"private":")" + kPrivate +
                           R"("},"me":{"id":"15550001111:7@s.whatsapp.net","name":"Me"},"account":{"details":"x"}})";
const std::string kSessionID = "15550002222.0";
const std::string kSession = R"({"root":")" + kSessionKey + R"("})";

// One store in a folder, opened and settled as the listener does.
struct Store {
  fs::path dir;
  std::shared_ptr<SessionStore> store;
  KeysAtRest keys = KeysAtRest::Unknown;
  std::optional<base::Error> failed;

  Store(const fs::path& d, TestKeyring* keyring) : dir(d) {
    auto s = SessionStore::Open((dir / "session.db").string(), nullptr);
    EXPECT_TRUE(s) << s.error().Message();
    store = *s;
    EXPECT_TRUE(store->Upgrade(base::Context::Background()));
    Keyring seam;
    if (keyring) seam = keyring->seam();
    auto k = store->UseKeyring(base::Context::Background(), keyring ? &seam : nullptr, "test");
    if (k) {
      keys = *k;
    } else {
      failed = k.error();
      keys = store->KeysState();
    }
  }
  ~Store() { store->Close(); }

  // A linked device with its credentials and one key of the link's.
  void Fill() {
    auto dev = store->NewDevice();
    ASSERT_TRUE(detail::SaveLinkCreds(*dev, base::Context::Background(), kCreds));
    ASSERT_TRUE(
        detail::SetLinkKeys(*dev, base::Context::Background(), base::Json{{"session", {{kSessionID, kSession}}}}));
    auto id = ParseJID("15550001111:7@s.whatsapp.net");
    ASSERT_TRUE(id);
    ASSERT_TRUE(dev->SetPaired(base::Context::Background(), *id, JID{}, "Me"));
  }
  // What the store gives back of it; the first failure otherwise.
  Status Reads() {
    auto dev = store->GetFirstDevice(base::Context::Background());
    if (!dev) return base::Fail(dev.error());
    if (!(*dev)->ID() || (*dev)->ID()->user != "15550001111") return base::Fail("the device is not the linked one");
    auto creds = detail::LoadLinkCreds(**dev, base::Context::Background());
    if (!creds) return base::Fail(creds.error());
    if (*creds != std::optional<std::string>(kCreds)) return base::Fail("other credentials");
    auto keys = detail::GetLinkKeys(**dev, base::Context::Background(), "session", {kSessionID});
    if (!keys) return base::Fail(keys.error());
    if ((*keys)[kSessionID] != kSession) return base::Fail("another key");
    return base::Ok();
  }
  Status Writes() {
    auto dev = store->NewDevice();
    return detail::SetLinkKeys(*dev, base::Context::Background(), base::Json{{"session", {{"x.0", "{}"}}}});
  }
  std::vector<std::string> SecretsOnDisk() {
    return testutil::SecretsIn(dir, {{"the credentials' key", kPrivate}, {"the session's key", kSessionKey}});
  }
};

// Each state of a store against each state of the keyring: what is read,
// what may be written and what stays on the disk.
TEST(SessionKeys, EachStoreAndKeyringState) {
  struct Row {
    const char* label;
    bool sealedBefore;  // the store was sealed at an earlier start
    // The keyring at this start: answers, still holds the key, gives back.
    bool answers, holdsKey, givesBack;
    KeysAtRest want;
    bool readable;
  };
  const Row rows[] = {
      {"plain store, a keyring answers", false, true, true, true, KeysAtRest::Encrypted, true},
      {"plain store, no keyring answers", false, false, true, true, KeysAtRest::Unencrypted, true},
      {"plain store, a keyring that gives back nothing", false, true, true, false, KeysAtRest::Unencrypted, true},
      {"sealed store, its key in the keyring", true, true, true, true, KeysAtRest::Encrypted, true},
      {"sealed store, its key gone from the keyring", true, true, false, true, KeysAtRest::KeyGone, false},
      {"sealed store, no keyring answers", true, false, true, true, KeysAtRest::Locked, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    TempDir d;
    TestKeyring keyring;
    {
      Store first(d.path(), r.sealedBefore ? &keyring : nullptr);
      ASSERT_EQ(first.keys, r.sealedBefore ? KeysAtRest::Encrypted : KeysAtRest::Unencrypted);
      first.Fill();
    }
    const auto keptBefore = keyring.kept;
    if (!r.holdsKey) keyring.kept.clear();
    keyring.answers = r.answers;
    keyring.givesBack = r.givesBack;
    Store s(d.path(), &keyring);
    EXPECT_FALSE(s.failed) << s.failed->Message();
    EXPECT_EQ(s.keys, r.want) << KeysAtRestName(s.keys);
    EXPECT_EQ(s.store->KeysState(), r.want);
    if (r.readable) {
      EXPECT_TRUE(s.Reads()) << s.Reads().error().Message();
      EXPECT_TRUE(s.Writes());
    } else {
      auto read = s.Reads();
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().Is(kKeysUnreadable)) << read.error().Message();
      auto wrote = s.Writes();
      ASSERT_FALSE(wrote) << "a plain value joined sealed ones";
      EXPECT_TRUE(wrote.error().Is(kKeysUnreadable)) << wrote.error().Message();
    }
    if (r.want == KeysAtRest::Unencrypted) {
      EXPECT_FALSE(s.SecretsOnDisk().empty()) << "the plain store's values are where they were";
      EXPECT_TRUE(keyring.kept.empty()) << "a key was left in the keyring";
    } else {
      EXPECT_EQ(s.SecretsOnDisk(), std::vector<std::string>{});
    }
    if (!r.readable) {
      SCOPED_TRACE("nothing is lost: with the key back, everything reads");
      s.store->Close();
      keyring.kept = keptBefore;
      keyring.answers = keyring.givesBack = true;
      Store again(d.path(), &keyring);
      EXPECT_EQ(again.keys, KeysAtRest::Encrypted);
      EXPECT_TRUE(again.Reads()) << again.Reads().error().Message();
    }
  }
}

// A plain store is sealed in one transaction: a failure part way leaves it
// plain with every value as it was, and no key behind in the keyring; the
// next start seals it whole.
TEST(SessionKeys, SealingAPlainStoreIsAllOrNothing) {
  TempDir d;
  {
    Store plain(d.path(), nullptr);
    plain.Fill();
  }
  {
    auto c = sqlite::Conn::Open(store::SQLiteURI(d.path() / "session.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        (*c)->ExecScript("CREATE TRIGGER no_seal BEFORE UPDATE ON keys BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
  }
  TestKeyring keyring;
  {
    Store s(d.path(), &keyring);
    ASSERT_TRUE(s.failed);
    EXPECT_NE(s.failed->Message().find("injected"), std::string::npos) << s.failed->Message();
    EXPECT_EQ(s.keys, KeysAtRest::Unencrypted);
    EXPECT_TRUE(s.Reads()) << s.Reads().error().Message();
    EXPECT_TRUE(keyring.kept.empty());
  }
  {
    auto c = sqlite::Conn::Open(store::SQLiteURI(d.path() / "session.db"));
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->ExecScript("DROP TRIGGER no_seal;"));
  }
  Store s(d.path(), &keyring);
  EXPECT_FALSE(s.failed);
  EXPECT_EQ(s.keys, KeysAtRest::Encrypted);
  EXPECT_TRUE(s.Reads()) << s.Reads().error().Message();
  EXPECT_EQ(s.SecretsOnDisk(), std::vector<std::string>{});
}

// A sealed value is bound to its row: copied to another it doesn't open.
TEST(SessionKeys, AValueOpensOnlyInItsOwnRow) {
  TempDir d;
  TestKeyring keyring;
  Store s(d.path(), &keyring);
  s.Fill();
  auto c = sqlite::Conn::Open(store::SQLiteURI(d.path() / "session.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Exec(
      "INSERT INTO keys (type, id, value) SELECT type, '15550003333.0', value FROM keys WHERE id = ?", kSessionID));
  auto dev = s.store->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(dev) << dev.error().Message();
  auto moved = detail::GetLinkKeys(**dev, base::Context::Background(), "session", {"15550003333.0"});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().Is(kKeysUnreadable)) << moved.error().Message();
  EXPECT_TRUE(s.Reads());
}

// Once the key is gone, a fresh start drops what can't be read and seals
// the emptied store with a new key; nothing of the old device is left.
TEST(SessionKeys, RekeyStartsAfreshWhenTheKeyIsGone) {
  TempDir d;
  TestKeyring keyring;
  {
    Store first(d.path(), &keyring);
    first.Fill();
  }
  const auto oldKeys = keyring.kept;
  keyring.kept.clear();
  Store s(d.path(), &keyring);
  ASSERT_EQ(s.keys, KeysAtRest::KeyGone);
  auto k = s.store->Rekey(base::Context::Background());
  ASSERT_TRUE(k) << k.error().Message();
  EXPECT_EQ(*k, KeysAtRest::Encrypted);
  ASSERT_EQ(keyring.kept.size(), 1u);
  EXPECT_NE(keyring.kept.begin()->first, oldKeys.begin()->first) << "a new key";
  auto dev = s.store->GetFirstDevice(base::Context::Background());
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_FALSE((*dev)->ID()) << "the old device is gone";
  EXPECT_TRUE(s.Writes());
  SCOPED_TRACE("a store whose key is there is left alone");
  auto again = s.store->Rekey(base::Context::Background());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, KeysAtRest::Encrypted);
  EXPECT_EQ(keyring.kept.size(), 1u);
}

}  // namespace
}  // namespace pel::wa
