#pragma once
// SHA-256 over OpenSSL, whole or streamed.

#include <array>
#include <memory>
#include <string>
#include <string_view>

namespace pel::base {

// The 32-byte digest as a byte string.
std::string Sha256(std::string_view data);
std::string Sha256Hex(std::string_view data);
// The 20-byte SHA-1 digest (for identifiers only, never for integrity).
std::string Sha1(std::string_view data);

class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::string_view data);
  // The 32-byte digest; the hasher is spent afterwards.
  std::string Final();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pel::base
