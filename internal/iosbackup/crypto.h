#pragma once
// The cryptography of password-protected backups: key bytes that wipe
// themselves, the RFC 3394 key unwrap, the backup keybag with its password key,
// and the AES-CBC reader of encrypted files. All of it over OpenSSL.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/iosbackup/iosbackup.h"

namespace pel::iosbackup {

// An error made from one of the reader's values, its text that value's text,
// ": " and the detail.
base::Error wrapped(const base::Sentinel& s, std::string_view detail);
inline base::Error corrupt(std::string_view detail) { return wrapped(kCorruptBackup, detail); }

// Key material: overwritten with zeros (OPENSSL_cleanse) when it dies, when it
// is moved from, and by Wipe. Never printed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t n) : b_(n, '\0') {}
  explicit Secret(std::string_view bytes) : b_(bytes) {}
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  void Wipe();
  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }
  std::string_view view() const { return b_; }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(b_.data()); }
  const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(b_.data()); }
  // Cuts the bytes to n, wiping what is cut off.
  void resize_down(size_t n);

 private:
  std::string b_;
};

// RFC 3394 key unwrap with the default initial value A6A6A6A6A6A6A6A6, through
// OpenSSL's AES wrap cipher. Errors: kCorruptBackup ("wrapped key length %d")
// for data shorter than 24 bytes or not a multiple of 8, the cipher's error for
// a key-encryption key that is not 16, 24 or 32 bytes, kUnwrapIntegrity (bare)
// when the check value differs.
[[nodiscard]] Result<Secret> aesKeyUnwrap(std::string_view kek, std::string_view wrapped);
// RFC 3394 key wrap: the inverse, for building backups in tests and benchmarks.
[[nodiscard]] Result<std::string> aesKeyWrap(std::string_view kek, std::string_view key);

// PBKDF2 with HMAC-SHA-1 or HMAC-SHA-256.
enum class Digest { kSha1, kSha256 };
[[nodiscard]] Result<Secret> pbkdf2(Digest d, std::string_view password, std::string_view salt, uint32_t iterations,
                                    size_t length);

// One protection class's key record.
struct classKey {
  std::string uuid;
  uint32_t cls = 0;
  uint32_t wrap = 0;  // bit 2: wrapped with the password key
  uint32_t ktyp = 0;
  std::string wpky;  // the wrapped class key
  std::string pbky;
  Secret key;  // the unwrapped class key once unlocked
};

// The parsed backup keybag.
struct keybag {
  std::string uuid;
  uint32_t wrap = 0;
  std::map<std::string, std::string, std::less<>> attrs;  // SALT, ITER, DPSL, DPIC and the rest
  std::map<uint32_t, classKey> classKeys;

  // The attribute as a big-endian unsigned number of 1 to 8 bytes.
  std::optional<uint64_t> intAttr(std::string_view tag) const;
  // What the password key is derived with, checked: SALT non-empty, ITER 1 to
  // 10,000,000, and with a non-empty DPSL a DPIC of 1 to 100,000,000.
  struct kdfParams {
    std::string salt;
    uint32_t iter = 0;
    std::string dpsl;  // empty: no first round
    uint32_t dpic = 0;
  };
  [[nodiscard]] Result<kdfParams> kdf() const;
  // The 32-byte password key. Errors: kCorruptBackup for a bad SALT/ITER or
  // DPSL/DPIC, the derivation's error.
  [[nodiscard]] Result<Secret> passcodeKey(std::string_view password) const;
  // Derives the password key and unwraps every password-wrapped class key. A
  // failed integrity check is kWrongPassword, with every class key wiped.
  [[nodiscard]] Status unlock(std::string_view password);
  // Unwraps a key with the unlocked key of that class. Errors: "iosbackup: no
  // unlocked key for protection class %d", the unwrap's error.
  [[nodiscard]] Result<Secret> unwrapForClass(uint32_t cls, std::string_view wrapped) const;
  // Overwrites every unwrapped class key with zeros and drops it.
  void wipe();
};

// Parses the keybag's records. Errors: kCorruptBackup with "truncated keybag
// record at offset %d", "keybag record %q overruns data", "keybag has no class keys".
[[nodiscard]] Result<keybag> parseKeybag(std::string_view data);

// A stream of plain bytes over an AES-CBC encrypted source (zero IV, PKCS#7
// padding), decrypted piece by piece in one buffer of 65,552 bytes. The last
// block is held back until the source ends; then the padding is removed, or,
// when it is not valid (or stripOK refuses the stripped length), the output is
// cut to the recorded size when that lies within the last piece.
class cbcReader final : public Stream {
 public:
  static constexpr size_t kChunk = 65536;

  // Fails only for a key that is not 16, 24 or 32 bytes (the source is then
  // released with it). The reader owns the source. fallbackSize <= 0: none.
  [[nodiscard]] static Result<std::unique_ptr<cbcReader>> make(std::unique_ptr<Stream> src, std::string_view key,
                                                               int64_t fallbackSize);
  ~cbcReader() override;

  // A test on the stripped length; set before the first Read.
  std::function<bool(int64_t)> stripOK;

  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;

 private:
  cbcReader() = default;
  void fill();

  std::unique_ptr<Stream> src_;
  void* mode_ = nullptr;  // EVP_CIPHER_CTX, keeping the chaining state
  std::unique_ptr<char[]> buf_;
  size_t heldOff_ = 0;
  size_t held_ = 0;
  size_t outOff_ = 0;
  size_t outLen_ = 0;
  int64_t emitted_ = 0;
  bool done_ = false;               // the end or a failure was reached
  std::optional<base::Error> err_;  // the failure, when there was one
  int64_t fallbackSize_ = 0;
  bool closed_ = false;
};

// A Stream over an open file descriptor, which it closes.
class fdStream final : public Stream {
 public:
  explicit fdStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~fdStream() override { (void)Close(); }
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n) override;
  Status Close() override;

 private:
  int fd_;
  std::string name_;
};

// A Stream with nothing in it.
class emptyStream final : public Stream {
 public:
  Result<size_t> Read(char*, size_t) override { return size_t{0}; }
  Status Close() override { return {}; }
};

}  // namespace pel::iosbackup
