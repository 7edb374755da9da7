#include "internal/iosbackup/crypto.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pel::iosbackup {
using base::Fail;

base::Error wrapped(const base::Sentinel& s, std::string_view detail) {
  return base::Error(s, std::string(s.text) + ": " + std::string(detail));
}

// ---- Secret

Secret::Secret(Secret&& o) noexcept : b_(o.b_) { o.Wipe(); }

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    Wipe();
    b_ = o.b_;
    o.Wipe();
  }
  return *this;
}

void Secret::Wipe() {
  if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  b_.clear();
  b_.shrink_to_fit();
}

void Secret::resize_down(size_t n) {
  if (n >= b_.size()) return;
  OPENSSL_cleanse(b_.data() + n, b_.size() - n);
  b_.resize(n);
}

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The error of a key that AES can't take, worded like the cipher's own.
base::Error keySizeError(size_t n) { return base::Error(fmt::format("aes: invalid key size {}", n)); }

const EVP_CIPHER* wrapCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_wrap();
    case 24:
      return EVP_aes_192_wrap();
    case 32:
      return EVP_aes_256_wrap();
    default:
      return nullptr;
  }
}

const EVP_CIPHER* cbcCipher(size_t keyLen) {
  switch (keyLen) {
    case 16:
      return EVP_aes_128_cbc();
    case 24:
      return EVP_aes_192_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The last at most 8 bytes as a big-endian number, kept to its low 32 bits.
uint32_t beUint32(std::string_view v) {
  if (v.size() > 8) v = v.substr(v.size() - 8);
  uint64_t n = 0;
  for (unsigned char c : v) n = (n << 8) | c;
  return static_cast<uint32_t>(n);
}

}  // namespace

// ---- Key unwrap and wrap

Result<Secret> aesKeyUnwrap(std::string_view kek, std::string_view wrappedKey) {
  if (wrappedKey.size() < 24 || wrappedKey.size() % 8 != 0)
    return Fail(corrupt(fmt::format("wrapped key length {}", wrappedKey.size())));
  const EVP_CIPHER* cipher = wrapCipher(kek.size());
  if (cipher == nullptr) return Fail(keySizeError(kek.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail("iosbackup: out of memory");
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // A null IV is RFC 3394's default initial value; OpenSSL compares the check
  // value in constant time.
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, bytes(kek), nullptr) != 1) {
    ERR_clear_error();
    return Fail("iosbackup: AES key unwrap could not start");
  }
  Secret out(wrappedKey.size());
  int n = 0;
  int ok = EVP_DecryptUpdate(ctx.get(), out.data(), &n, bytes(wrappedKey), static_cast<int>(wrappedKey.size()));
  if (ok != 1 || n != static_cast<int>(wrappedKey.size() - 8)) {
    ERR_clear_error();
    return Fail(kUnwrapIntegrity);
  }
  out.resize_down(static_cast<size_t>(n));
  return out;
}

Result<std::string> aesKeyWrap(std::string_view kek, std::string_view key) {
  if (key.size() < 16 || key.size() % 8 != 0) return Fail(fmt::format("key wrap: key length {}", key.size()));
  const EVP_CIPHER* cipher = wrapCipher(kek.size());
  if (cipher == nullptr) return Fail(keySizeError(kek.size()));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  std::string out(key.size() + 8, '\0');
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, bytes(kek), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, bytes(key),
                        static_cast<int>(key.size())) != 1) {
    ERR_clear_error();
    return Fail("key wrap failed");
  }
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<Secret> pbkdf2(Digest d, std::string_view password, std::string_view salt, uint32_t iterations, size_t length) {
  Secret out(length);
  const EVP_MD* md = d == Digest::kSha1 ? EVP_sha1() : EVP_sha256();
  if (PKCS5_PBKDF2_HMAC(password.data() ? password.data() : "", static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), md, static_cast<int>(length),
                        out.data()) != 1) {
    ERR_clear_error();
    return Fail("iosbackup: password key derivation failed");
  }
  return out;
}

// ---- Keybag

Result<keybag> parseKeybag(std::string_view data) {
  keybag kb;
  bool uuidSeen = false, wrapTaken = false;
  std::optional<classKey> cur;
  auto store = [&] {
    if (cur) {
      uint32_t cls = cur->cls;
      kb.classKeys.insert_or_assign(cls, std::move(*cur));
      cur.reset();
    }
  };
  size_t off = 0;
  while (off < data.size()) {
    if (data.size() - off < 8) return Fail(corrupt(fmt::format("truncated keybag record at offset {}", off)));
    std::string tag(data.substr(off, 4));
    uint32_t len = beUint32(data.substr(off + 4, 4));
    if (len > data.size() - off - 8)
      return Fail(corrupt(fmt::format("keybag record {} overruns data", base::Quote(tag))));
    std::string_view value = data.substr(off + 8, len);
    off += 8 + static_cast<size_t>(len);
    if (tag == "UUID" && !uuidSeen) {
      kb.uuid = value;
      uuidSeen = true;
    } else if (tag == "WRAP" && !wrapTaken && !cur) {
      kb.wrap = beUint32(value);
      wrapTaken = true;
    } else if (tag == "UUID") {
      store();
      cur.emplace();
      cur->uuid = value;
    } else if (cur && tag == "CLAS") {
      cur->cls = beUint32(value);
    } else if (cur && tag == "WRAP") {
      cur->wrap = beUint32(value);
    } else if (cur && tag == "WPKY") {
      cur->wpky = value;
    } else if (cur && tag == "KTYP") {
      cur->ktyp = beUint32(value);
    } else if (cur && tag == "PBKY") {
      cur->pbky = value;
    } else {
      kb.attrs.insert_or_assign(tag, std::string(value));
    }
  }
  store();
  if (kb.classKeys.empty()) return Fail(corrupt("keybag has no class keys"));
  return kb;
}

std::optional<uint64_t> keybag::intAttr(std::string_view tag) const {
  auto it = attrs.find(tag);
  if (it == attrs.end() || it->second.empty() || it->second.size() > 8) return std::nullopt;
  uint64_t n = 0;
  for (unsigned char c : it->second) n = (n << 8) | c;
  return n;
}

Result<keybag::kdfParams> keybag::kdf() const {
  kdfParams p;
  auto salt = attrs.find("SALT");
  auto iter = intAttr("ITER");
  if (salt == attrs.end() || salt->second.empty() || !iter || *iter < 1 || *iter > 10'000'000)
    return Fail(corrupt("keybag lacks a valid SALT/ITER"));
  p.salt = salt->second;
  p.iter = static_cast<uint32_t>(*iter);
  auto dpsl = attrs.find("DPSL");
  if (dpsl != attrs.end() && !dpsl->second.empty()) {
    auto dpic = intAttr("DPIC");
    if (!dpic || *dpic < 1 || *dpic > 100'000'000) return Fail(corrupt("keybag has DPSL but no valid DPIC"));
    p.dpsl = dpsl->second;
    p.dpic = static_cast<uint32_t>(*dpic);
  }
  return p;
}

Result<Secret> keybag::passcodeKey(std::string_view password) const {
  auto p = kdf();
  if (!p) return std::unexpected(p.error());
  Secret stretched;
  if (!p->dpsl.empty()) {
    auto k = pbkdf2(Digest::kSha256, password, p->dpsl, p->dpic, 32);
    if (!k) return std::unexpected(k.error());
    stretched = std::move(*k);
    password = stretched.view();
  }
  return pbkdf2(Digest::kSha1, password, p->salt, p->iter, 32);
}

Status keybag::unlock(std::string_view password) {
  auto pk = passcodeKey(password);
  if (!pk) return std::unexpected(pk.error());
  int unwrapped = 0;
  for (auto& [cls, ck] : classKeys) {
    if (ck.wpky.empty() || (ck.wrap & 2) == 0) continue;
    auto key = aesKeyUnwrap(pk->view(), ck.wpky);
    if (!key) {
      wipe();
      if (key.error().Is(kUnwrapIntegrity)) return Fail(kWrongPassword);
      return std::unexpected(key.error());
    }
    ck.key = std::move(*key);
    ++unwrapped;
  }
  if (unwrapped == 0) return Fail(corrupt("keybag has no passcode-wrapped class keys"));
  return {};
}

Result<Secret> keybag::unwrapForClass(uint32_t cls, std::string_view wrappedKey) const {
  auto it = classKeys.find(cls);
  if (it == classKeys.end() || it->second.key.empty())
    return Fail(fmt::format("iosbackup: no unlocked key for protection class {}", cls));
  return aesKeyUnwrap(it->second.key.view(), wrappedKey);
}

void keybag::wipe() {
  for (auto& [cls, ck] : classKeys) ck.key.Wipe();
}

// ---- Streams

Result<size_t> fdStream::Read(char* buf, size_t n) {
  if (fd_ < 0) return Fail("read " + name_ + ": file already closed");
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(base::OSError("read", name_, errno));
  }
}

Status fdStream::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return std::unexpected(base::OSError("close", name_, errno));
  return {};
}

// ---- cbcReader

Result<std::unique_ptr<cbcReader>> cbcReader::make(std::unique_ptr<Stream> src, std::string_view key,
                                                   int64_t fallbackSize) {
  const EVP_CIPHER* cipher = cbcCipher(key.size());
  if (cipher == nullptr) return Fail(keySizeError(key.size()));
  std::unique_ptr<cbcReader> r(new cbcReader());
  auto* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return Fail("iosbackup: out of memory");
  r->mode_ = ctx;
  const unsigned char iv[16] = {};
  if (EVP_DecryptInit_ex(ctx, cipher, nullptr, bytes(key), iv) != 1) {
    ERR_clear_error();
    return Fail("iosbackup: AES-CBC could not start");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);  // the padding is ours to judge
  r->buf_ = std::make_unique<char[]>(kChunk + 16);
  r->src_ = std::move(src);
  r->fallbackSize_ = fallbackSize;
  return r;
}

cbcReader::~cbcReader() {
  (void)Close();
  // The buffer held plain bytes; the cipher context holds the key schedule.
  if (buf_) OPENSSL_cleanse(buf_.get(), kChunk + 16);
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(mode_));
}

Status cbcReader::Close() {
  if (closed_ || !src_) return {};
  closed_ = true;
  return src_->Close();
}

void cbcReader::fill() {
  char* buf = buf_.get();
  if (held_ > 0 && heldOff_ != 0) std::memmove(buf, buf + heldOff_, held_);
  heldOff_ = 0;
  outOff_ = outLen_ = 0;
  size_t got = 0;
  while (got < kChunk) {
    auto n = src_->Read(buf + held_ + got, kChunk - got);
    if (!n) {
      err_ = n.error();
      done_ = true;
      return;
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got % 16 != 0) {
    err_ = corrupt("ciphertext length is not a multiple of 16");
    done_ = true;
    return;
  }
  auto* p = reinterpret_cast<unsigned char*>(buf + held_);
  int outl = 0;
  if (got > 0 && EVP_DecryptUpdate(static_cast<EVP_CIPHER_CTX*>(mode_), p, &outl, p, static_cast<int>(got)) != 1) {
    ERR_clear_error();
    err_ = base::Error("iosbackup: AES-CBC decryption failed");
    done_ = true;
    return;
  }
  size_t total = held_ + got;
  if (got == kChunk) {
    outLen_ = total - 16;
    heldOff_ = total - 16;
    held_ = 16;
    emitted_ += static_cast<int64_t>(outLen_);
    return;
  }
  // The source has ended: the tail is the held block and the new bytes.
  size_t pad = 0;
  if (total > 0) {
    auto last = static_cast<unsigned char>(buf[total - 1]);
    if (last >= 1 && last <= 16 && last <= total) {
      pad = last;
      for (size_t i = total - last; i < total; ++i) {
        if (static_cast<unsigned char>(buf[i]) != last) pad = 0;
      }
    }
  }
  size_t release = total;
  auto tail = static_cast<int64_t>(total);
  if (pad > 0 && (!stripOK || stripOK(emitted_ + tail - static_cast<int64_t>(pad)))) {
    release = total - pad;
  } else if (fallbackSize_ > 0 && fallbackSize_ < emitted_ + tail && fallbackSize_ >= emitted_) {
    release = static_cast<size_t>(fallbackSize_ - emitted_);
  }
  outLen_ = release;
  held_ = 0;
  emitted_ += static_cast<int64_t>(release);
  done_ = true;
  // A copy that ends before its recorded size was cut short: its bytes are
  // released, but the stream ends in a failure so that nobody keeps it as whole.
  if (fallbackSize_ > 0 && emitted_ < fallbackSize_) {
    err_ = corrupt(fmt::format("the file decrypts to {} bytes, short of its recorded {}", emitted_, fallbackSize_));
  }
}

Result<size_t> cbcReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (outLen_ == 0) {
    if (done_) {
      if (err_) return std::unexpected(*err_);
      return size_t{0};
    }
    fill();
  }
  size_t k = std::min(n, outLen_);
  std::memcpy(buf, buf_.get() + outOff_, k);
  outOff_ += k;
  outLen_ -= k;
  return k;
}

}  // namespace pel::iosbackup
