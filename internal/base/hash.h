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

// Gives back, when it goes, what the hashing library keeps for the calling
// thread. A thread that may end beside the program's own end (one left to
// run on its own, or one whose end is waited for by a signal it sends before
// it returns) holds one, so that nothing of the library's outlives the
// library's own end, which no longer frees a thread's state.
class ThreadHashState {
 public:
  ThreadHashState() = default;
  ~ThreadHashState();
  ThreadHashState(const ThreadHashState&) = delete;
  ThreadHashState& operator=(const ThreadHashState&) = delete;
};

}  // namespace pel::base
