// AES-256-GCM for the session store's values: a fresh random nonce each
// time, the value's place in the store as associated data, so that a sealed
// value moved to another row does not open there.

#include <openssl/evp.h>

#include <memory>

#include "internal/base/clock.h"
#include "internal/wa/internal.h"

namespace pel::wa::detail {

namespace {

constexpr char kVersion = 1;
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

Result<std::string> Seal(std::string_view key, std::string_view aad, std::string_view plain) {
  if (key.size() != 32) return base::Fail("seal: the key is not 32 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  const std::string nonce = base::RandomBytes(kNonce);
  std::string out(1 + kNonce + plain.size() + kTag, '\0');
  out[0] = kVersion;
  out.replace(1, kNonce, nonce);
  int n = 0, tail = 0;
  if (!c || EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(c.get(), nullptr, nullptr, u(key), u(nonce)) != 1 ||
      EVP_EncryptUpdate(c.get(), nullptr, &n, u(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(c.get(), u(out) + 1 + kNonce, &n, u(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.get(), u(out) + 1 + kNonce + n, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kTag, u(out) + 1 + kNonce + plain.size()) != 1) {
    return base::Fail("seal: the cipher failed");
  }
  return out;
}

Result<std::string> Unseal(std::string_view key, std::string_view aad, std::string_view sealed) {
  if (key.size() != 32) return base::Fail("open a sealed value: the key is not 32 bytes");
  if (sealed.size() < 1 + kNonce + kTag || sealed[0] != kVersion) {
    return base::Fail(base::Error(kKeysUnreadable, "open a sealed value: not a sealed value"));
  }
  const std::string_view nonce = sealed.substr(1, kNonce);
  const std::string_view body = sealed.substr(1 + kNonce, sealed.size() - 1 - kNonce - kTag);
  std::string tag(sealed.substr(sealed.size() - kTag));
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  std::string out(body.size(), '\0');
  int n = 0, tail = 0;
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) == 1 &&
            EVP_DecryptInit_ex(c.get(), nullptr, nullptr, u(key), u(nonce)) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &n, u(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), u(out), &n, u(body), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.get(), u(out) + n, &tail) == 1;
  if (!ok) return base::Fail(base::Error(kKeysUnreadable, "open a sealed value: it doesn't open with this key"));
  return out;
}

}  // namespace pel::wa::detail
