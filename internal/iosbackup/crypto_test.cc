#include "internal/iosbackup/crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>

#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::iosbackup {
namespace {

using testutil::AesCbcEncrypt;
using testutil::BigEndian32;
using testutil::KeybagRecord;

std::string unhex(std::string_view h) {
  std::string clean;
  for (char c : h) {
    if (c != ' ') clean.push_back(c);
  }
  return base::Unhex(clean).value();
}

// RFC 3394 section 4.
TEST(KeyUnwrap, PublishedVectors) {
  const std::string kek128 = unhex("000102030405060708090A0B0C0D0E0F");
  const std::string kek192 = unhex("000102030405060708090A0B0C0D0E0F1011121314151617");
  const std::string kek256 = unhex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
  const std::string key128 = unhex("00112233445566778899AABBCCDDEEFF");
  const std::string key192 = unhex("00112233445566778899AABBCCDDEEFF0001020304050607");
  const std::string key256 = unhex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
  struct Case {
    const char* label;
    std::string kek, key, wrapped;
  };
  const Case cases[] = {
      {"4.1", kek128, key128, unhex("1FA68B0A8112B447 AEF34BD8FB5A7B82 9D3E862371D2CFE5")},
      {"4.2", kek192, key128, unhex("96778B25AE6CA435 F92B5B97C050AED2 468AB8A17AD84E5D")},
      {"4.3", kek256, key128, unhex("64E8C3F9CE0F5BA2 63E9777905818A2A 93C8191E7D6E8AE7")},
      {"4.4", kek192, key192, unhex("031D33264E15D332 68F24EC260743EDC E1C6C7DDEE725A93 6BA814915C6762D2")},
      {"4.5", kek256, key192, unhex("A8F9BC1612C68B3F F6E6F4FBE30E71E4 769C8B80A32CB895 8CD5D17D6B254DA1")},
      {"4.6", kek256, key256,
       unhex("28C9F404C4B810F4 CBCCB35CFB87F826 3F5786E2D80ED326 CBC7F0E71A99F43B FB988B9B7A02DD21")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = aesKeyUnwrap(c.kek, c.wrapped);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->view(), c.key);
    EXPECT_EQ(aesKeyWrap(c.kek, c.key).value_or(""), c.wrapped);
    for (size_t i : {size_t{0}, c.wrapped.size() / 2, c.wrapped.size() - 1}) {
      std::string bent = c.wrapped;
      bent[i] = static_cast<char>(bent[i] ^ 0x01);
      auto bad = aesKeyUnwrap(c.kek, bent);
      ASSERT_FALSE(bad) << "byte " << i;
      EXPECT_TRUE(bad.error().Is(kUnwrapIntegrity));
      EXPECT_EQ(bad.error().Message(), "iosbackup: AES key unwrap integrity check failed");
    }
  }
}

TEST(KeyUnwrap, BadLengths) {
  const std::string kek(16, 'k');
  for (size_t n : {size_t{0}, size_t{16}, size_t{25}, size_t{31}}) {
    SCOPED_TRACE(n);
    auto r = aesKeyUnwrap(kek, std::string(n, 'w'));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kCorruptBackup));
    EXPECT_EQ(r.error().Message(), "iosbackup: corrupt backup data: wrapped key length " + std::to_string(n));
  }
  auto r = aesKeyUnwrap(std::string(20, 'k'), std::string(24, 'w'));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kUnwrapIntegrity));
  EXPECT_EQ(r.error().Message(), "aes: invalid key size 20");
}

// RFC 6070 for HMAC-SHA-1; RFC 7914 section 11 for HMAC-SHA-256.
TEST(Pbkdf2, PublishedVectors) {
  using namespace std::string_literals;
  struct Case {
    Digest d;
    std::string password, salt;
    uint32_t iter;
    std::string want;
  };
  const Case cases[] = {
      {Digest::kSha1, "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6"},
      {Digest::kSha1, "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"},
      {Digest::kSha1, "password", "salt", 4096, "4b007901b765489abead49d926f721d065a429c1"},
      {Digest::kSha1, "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
       "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"},
      {Digest::kSha1, "pass\0word"s, "sa\0lt"s, 4096, "56fa6aa75548099dcc37d7f03425e0c3"},
      {Digest::kSha256, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d77ef317c71b845b1e30bd"
       "509112041d3a19783"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto k = pbkdf2(c.d, c.password, c.salt, c.iter, c.want.size() / 2);
    ASSERT_TRUE(k);
    EXPECT_EQ(base::Hex(k->view()), c.want);
  }
}

// A source handing out its bytes in the given pieces, then failing when told to.
class pieceStream final : public Stream {
 public:
  explicit pieceStream(std::deque<std::string> pieces, std::optional<base::Error> fail = std::nullopt,
                       int* closes = nullptr)
      : pieces_(std::move(pieces)), fail_(std::move(fail)), closes_(closes) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pieces_.empty()) {
      if (fail_) return std::unexpected(*fail_);
      return size_t{0};
    }
    std::string& p = pieces_.front();
    size_t k = std::min(n, p.size());
    std::copy_n(p.data(), k, buf);
    p.erase(0, k);
    if (p.empty()) pieces_.pop_front();
    return k;
  }
  Status Close() override {
    if (closes_) ++*closes_;
    return {};
  }

 private:
  std::deque<std::string> pieces_;
  std::optional<base::Error> fail_;
  int* closes_;
};

std::string readAll(Stream& s, size_t chunk, base::Error* err = nullptr) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = s.Read(buf.data(), chunk);
    if (!n) {
      if (err) *err = n.error();
      return out;
    }
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::unique_ptr<cbcReader> reader(std::string cipher, std::string_view key, int64_t size, size_t piece = 0) {
  std::deque<std::string> pieces;
  if (piece == 0) piece = cipher.size() + 1;
  for (size_t i = 0; i < cipher.size(); i += piece) pieces.push_back(cipher.substr(i, piece));
  auto r = cbcReader::make(std::make_unique<pieceStream>(std::move(pieces)), key, size);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

// NIST SP 800-38A F.2.1 and F.2.5. The reader's IV is zero, so the published IV
// goes in front as one more ciphertext block: the block after it then decrypts
// exactly as under that IV.
TEST(CbcReader, PublishedVectors) {
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17"
      "ad2b417be66c3710");
  struct Case {
    const char* label;
    std::string key, cipher;
  };
  const Case cases[] = {
      {"F.2.1 AES-128", unhex("2b7e151628aed2a6abf7158809cf4f3c"),
       unhex(
           "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa168"
           "1fac09120eca307586e1a7")},
      {"F.2.5 AES-256", unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4"),
       unhex(
           "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05e2c3"
           "9be9fcda6c19078c6a9d1b")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = reader(iv + c.cipher, c.key, 0);
    ASSERT_TRUE(r);
    std::string out = readAll(*r, 7);
    ASSERT_EQ(out.size(), 80u) << "no valid padding: every byte is released";
    EXPECT_EQ(base::Hex(out.substr(16)), base::Hex(plain));
  }
}

TEST(CbcReader, EdgeCases) {
  const std::string key(32, 'K');
  std::mt19937 rng(7);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  {
    SCOPED_TRACE("empty source");
    auto r = reader("", key, 0);
    EXPECT_EQ(readAll(*r, 16), "");
  }
  {
    SCOPED_TRACE("exactly one chunk of ciphertext: the padding lies in the held block alone");
    std::string plain = random(65536 - 16 + 3);  // pads with 13 bytes to 65536
    std::string cipher = AesCbcEncrypt(key, plain);
    ASSERT_EQ(cipher.size(), 65536u);
    auto r = reader(cipher, key, 0);
    std::string buf(70000, '\0');
    auto n = r->Read(buf.data(), buf.size());
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 65520u);
    EXPECT_EQ(buf.substr(0, 65520) + readAll(*r, 100000), plain);
  }
  const std::string plain = random(1000);
  const std::string padded = AesCbcEncrypt(key, plain);  // 1008 bytes, 8 of padding
  const std::string badPad = AesCbcEncrypt(key, plain + std::string(8, '\x09')).substr(0, 1008 + 8 - 8);
  // A ciphertext whose plain text ends in 0x00: never a valid padding.
  const std::string noPad = AesCbcEncrypt(key, random(1007) + std::string(1, '\0')).substr(0, 1008);
  struct Case {
    const char* label;
    std::string cipher;
    int64_t size;
    size_t want;
    bool cut;  // shorter than its recorded size: the stream ends in a failure
  };
  const Case cases[] = {
      {"valid padding stripped even against the recorded size", padded, 1008, 1000, true},
      {"valid padding, recorded size smaller", padded, 10, 1000, false},
      {"valid padding, recorded size equal", padded, 1000, 1000, false},
      {"invalid padding cut to a smaller recorded size", noPad, 1001, 1001, false},
      {"invalid padding, recorded size larger: everything", noPad, 5000, 1008, true},
      {"invalid padding, no recorded size: everything", noPad, 0, 1008, false},
      {"bad padding bytes", badPad, 0, 1008, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = reader(c.cipher, key, c.size, 100);
    base::Error err;
    EXPECT_EQ(readAll(*r, 1, &err).size(), c.want);
    char b;
    if (c.cut) {
      EXPECT_TRUE(err.Is(kCorruptBackup)) << err.Message();
      EXPECT_FALSE(r->Read(&b, 1).has_value()) << "the failure stays";
      continue;
    }
    EXPECT_EQ(err.Message(), "") << "no failure";
    EXPECT_EQ(r->Read(&b, 1).value_or(99), 0u) << "the end stays the end";
    EXPECT_EQ(r->Read(&b, 0).value_or(99), 0u);
  }
  {
    SCOPED_TRACE("stripOK refuses: the last block is released whole");
    std::string db(1024 + 5, 'd');
    auto r = reader(AesCbcEncrypt(key, db), key, 0);
    r->stripOK = [](int64_t n) { return n % 512 == 0; };
    EXPECT_EQ(readAll(*r, 4096).size(), 1024u + 16u);
  }
  {
    SCOPED_TRACE("not a multiple of 16");
    auto r = reader(padded.substr(0, 1000), key, 0);
    base::Error err;
    readAll(*r, 64, &err);
    EXPECT_TRUE(err.Is(kCorruptBackup));
    EXPECT_EQ(err.Message(), "iosbackup: corrupt backup data: ciphertext length is not a multiple of 16");
  }
  {
    SCOPED_TRACE("a source failure passes through and stays");
    int closes = 0;
    std::deque<std::string> pieces{padded.substr(0, 512)};
    auto r = cbcReader::make(std::make_unique<pieceStream>(pieces, base::Error("disk gone"), &closes), key, 0);
    ASSERT_TRUE(r);
    base::Error err;
    EXPECT_EQ(readAll(**r, 64, &err), "");
    EXPECT_EQ(err.Message(), "disk gone");
    char b;
    EXPECT_FALSE((*r)->Read(&b, 1));
    EXPECT_TRUE((*r)->Close());
    EXPECT_TRUE((*r)->Close());
    EXPECT_EQ(closes, 1);
  }
  auto bad = cbcReader::make(std::make_unique<pieceStream>(std::deque<std::string>{}), std::string(20, 'k'), 0);
  EXPECT_FALSE(bad);
}

// The reader gives what `openssl enc -d` gives, at every buffer boundary, for
// valid and invalid paddings; where OpenSSL refuses a padding, the reader
// gives the whole decryption (`-nopad`).
TEST(CbcReader, AgreesWithOpenSSLCommand) {
  if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
  store::testutil::TempDir tmp;
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  std::mt19937 rng(42);
  auto random = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  auto run = [&](const std::string& cipher, bool nopad) -> std::optional<std::string> {
    auto in = tmp.path() / "in", out = tmp.path() / "out";
    std::ofstream(in, std::ios::binary) << cipher;
    std::string cmd = "openssl enc -d -aes-256-cbc -K " + base::Hex(key) + " -iv 00000000000000000000000000000000" +
                      (nopad ? " -nopad" : "") + " -in " + in.string() + " -out " + out.string() + " 2>/dev/null";
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    return base::ReadFile(out).value_or("<unreadable>");
  };
  std::vector<std::string> ciphers;
  for (size_t n :
       {0, 1, 15, 16, 17, 511, 512, 65519, 65520, 65521, 65535, 65536, 65537, 131055, 131056, 131072, 200000}) {
    ciphers.push_back(AesCbcEncrypt(key, random(n)));
  }
  for (size_t n : {16, 65536, 65552, 131072}) ciphers.push_back(random(n));  // paddings that are almost never valid
  for (const auto& cipher : ciphers) {
    SCOPED_TRACE(cipher.size());
    auto want = run(cipher, false);
    if (!want) want = run(cipher, true);
    ASSERT_TRUE(want);
    for (size_t chunk : {size_t{1}, size_t{13}, size_t{4096}, size_t{65536}, size_t{70001}}) {
      if (chunk == 1 && cipher.size() > 70000) continue;
      SCOPED_TRACE(chunk);
      for (size_t piece : {size_t{0}, size_t{4000}}) {
        auto r = reader(cipher, key, 0, piece);
        EXPECT_EQ(readAll(*r, chunk), *want);
      }
    }
  }
}

// ---- Keybag

std::string classRecords(uint32_t cls, uint32_t wrap, std::string_view wpky) {
  return KeybagRecord("UUID", std::string(16, static_cast<char>('a' + cls))) + KeybagRecord("CLAS", BigEndian32(cls)) +
         KeybagRecord("WRAP", BigEndian32(wrap)) + KeybagRecord("KTYP", BigEndian32(0)) + KeybagRecord("WPKY", wpky);
}

TEST(Keybag, ParseErrors) {
  const std::string head =
      KeybagRecord("UUID", std::string(16, 'u')) + KeybagRecord("SALT", "salt") + KeybagRecord("ITER", BigEndian32(1));
  struct Case {
    const char* label;
    std::string data;
    std::string error;
  };
  const Case cases[] = {
      {"last record cut short", head + classRecords(1, 3, std::string(40, 'w')) + "WPK",
       "iosbackup: corrupt backup data: truncated keybag record at offset " +
           std::to_string(head.size() + classRecords(1, 3, std::string(40, 'w')).size())},
      {"length past the end", head + "WPKY" + BigEndian32(100) + "short",
       "iosbackup: corrupt backup data: keybag record \"WPKY\" overruns data"},
      {"salt and count but no class keys", KeybagRecord("SALT", "s") + KeybagRecord("ITER", BigEndian32(1)),
       "iosbackup: corrupt backup data: keybag has no class keys"},
      {"only the keybag's own UUID", head, "iosbackup: corrupt backup data: keybag has no class keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto kb = parseKeybag(c.data);
    ASSERT_FALSE(kb);
    EXPECT_TRUE(kb.error().Is(kCorruptBackup));
    EXPECT_EQ(kb.error().Message(), c.error);
  }
}

TEST(Keybag, IterationCounts) {
  auto bag = [](std::string iter, std::string extra = "") {
    return KeybagRecord("UUID", std::string(16, 'u')) + KeybagRecord("SALT", "salt") + KeybagRecord("ITER", iter) +
           extra + classRecords(1, 3, std::string(40, 'w'));
  };
  std::string nine(9, '\0');
  nine[8] = 1;
  struct Case {
    const char* label;
    std::string data;
    std::string error;  // empty: valid
  };
  const std::string badIter = "iosbackup: corrupt backup data: keybag lacks a valid SALT/ITER";
  const std::string badDpic = "iosbackup: corrupt backup data: keybag has DPSL but no valid DPIC";
  const Case cases[] = {
      {"ITER 0", bag(BigEndian32(0)), badIter},
      {"ITER 10,000,001", bag(BigEndian32(10'000'001)), badIter},
      {"ITER of 9 bytes", bag(nine), badIter},
      {"ITER empty", bag(""), badIter},
      {"ITER 10,000,000 in 4 bytes", bag(BigEndian32(10'000'000)), ""},
      {"ITER 1 in 1 byte", bag(std::string(1, '\x01')), ""},
      {"DPSL without DPIC", bag(BigEndian32(1), KeybagRecord("DPSL", "dpsl")), badDpic},
      {"DPIC 100,000,001",
       bag(BigEndian32(1), KeybagRecord("DPSL", "d") + KeybagRecord("DPIC", BigEndian32(100'000'001))), badDpic},
      {"empty DPSL needs no DPIC", bag(BigEndian32(1), KeybagRecord("DPSL", "")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto kb = parseKeybag(c.data);
    ASSERT_TRUE(kb) << kb.error().Message();
    auto p = kb->kdf();
    if (c.error.empty()) {
      EXPECT_TRUE(p) << p.error().Message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), c.error);
      // The derivation checks the same before any work, whatever the password.
      auto k = kb->passcodeKey("right or wrong");
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().Message(), c.error);
    }
  }
  auto kb = parseKeybag(bag(BigEndian32(10'000'000)));
  EXPECT_EQ(kb->kdf()->iter, 10'000'000u);
}

TEST(Keybag, UnlockAndWipe) {
  std::map<uint32_t, std::string> keys{{1, testutil::ClassKey(1)}, {3, testutil::ClassKey(3)}};
  const std::string good = testutil::MakeKeybag("hunter2", 2, 3, keys);
  {
    SCOPED_TRACE("right password");
    auto kb = parseKeybag(good);
    ASSERT_TRUE(kb);
    ASSERT_TRUE(kb->unlock("hunter2"));
    EXPECT_EQ(kb->classKeys.at(3).key.view(), testutil::ClassKey(3));
    auto fileKey = std::string(32, 'f');
    auto wrapped = aesKeyWrap(testutil::ClassKey(3), fileKey);
    EXPECT_EQ(kb->unwrapForClass(3, *wrapped)->view(), fileKey);
    auto none = kb->unwrapForClass(2, *wrapped);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "iosbackup: no unlocked key for protection class 2");
    kb->wipe();
    for (const auto& [cls, ck] : kb->classKeys) EXPECT_TRUE(ck.key.empty());
    EXPECT_FALSE(kb->unwrapForClass(3, *wrapped));
  }
  {
    SCOPED_TRACE("wrong password");
    auto kb = parseKeybag(good);
    auto s = kb->unlock("hunter3");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kWrongPassword));
    EXPECT_EQ(s.error().Message(), "iosbackup: wrong backup password");
    for (const auto& [cls, ck] : kb->classKeys) EXPECT_TRUE(ck.key.empty());
  }
  {
    SCOPED_TRACE("a later key of the same class replaces the earlier");
    std::string data = good + classRecords(3, 1, "later");
    auto kb = parseKeybag(data);
    EXPECT_EQ(kb->classKeys.at(3).wpky, "later");
    EXPECT_EQ(kb->classKeys.size(), 2u);
  }
  {
    SCOPED_TRACE("no class key wrapped with the password");
    std::string data = KeybagRecord("UUID", std::string(16, 'u')) + KeybagRecord("SALT", "s") +
                       KeybagRecord("ITER", BigEndian32(1)) + classRecords(1, 1, std::string(40, 'w')) +
                       classRecords(2, 3, "");
    auto kb = parseKeybag(data);
    auto s = kb->unlock("x");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), "iosbackup: corrupt backup data: keybag has no passcode-wrapped class keys");
  }
}

// The example hashes a password-recovery tool publishes for its two iPhone
// backup modes carry a keybag's WPKY, ITER, SALT and, from iOS 10.2 on, DPIC
// and DPSL; their password is "hashcat". A keybag made of them unlocks with
// that password and with no other: our derivation agrees with theirs, beside
// the fixtures built with our own.
TEST(Keybag, PublishedExampleHashes) {
  struct Case {
    const char* label;
    std::string wpky;
    uint32_t iter;
    std::string salt;
    uint32_t dpic;  // 0: no first round
    std::string dpsl;
    bool tryWrong;  // the wrong password too (the second case costs seconds per try)
  };
  const Case cases[] = {
      {"before iOS 10.2", "b8e3f3a970239b22ac199b622293fe4237b9d16e74bad2c3c3568cd1bd3c471615a6c4f867265642", 10000,
       "4542263740587424862267232255853830404566", 0, "", true},
      {"iOS 10.2 and later", "8b715f516ff8e64442c478c2d9abb046fc6979ab079007d3dbcef3ddd84217f4c3db01362d88fa68", 10000,
       "2353363784073608264337337723324886300850", 10'000'000, "425b4bb4e200b5fd4c66979c9caca31716052063", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string data = KeybagRecord("UUID", std::string(16, 'u')) + KeybagRecord("SALT", unhex(c.salt)) +
                       KeybagRecord("ITER", BigEndian32(c.iter));
    if (c.dpic != 0) data += KeybagRecord("DPSL", unhex(c.dpsl)) + KeybagRecord("DPIC", BigEndian32(c.dpic));
    data += classRecords(1, 3, unhex(c.wpky));
    auto kb = parseKeybag(data);
    ASSERT_TRUE(kb) << kb.error().Message();
    auto s = kb->unlock("hashcat");
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(kb->classKeys.at(1).key.size(), 32u);
    if (!c.tryWrong) continue;
    auto again = parseKeybag(data);
    auto wrong = again->unlock("hashcaT");
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().Is(kWrongPassword));
  }
}

TEST(Secret, WipesOnMoveAndCut) {
  Secret a(std::string_view("0123456789"));
  a.resize_down(4);
  EXPECT_EQ(a.view(), "0123");
  Secret b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is defined here: wiped
  EXPECT_EQ(b.view(), "0123");
}

}  // namespace
}  // namespace pel::iosbackup
