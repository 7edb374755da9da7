// Decrypting a backed-up file and deriving a backup's password key.
//
//   build/release/bench/iosbackup_bench
//   PEL_BENCH_DECRYPT_MIB=1024 build/release/bench/iosbackup_bench   (the full 1 GiB)
//
// The derivation runs at the counts phones use (10,000,000 rounds of
// HMAC-SHA-256, then 10,000 of HMAC-SHA-1); compare with
//   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:x -kdfopt salt:s -kdfopt iter:10000000 PBKDF2

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "internal/iosbackup/crypto.h"

namespace pel::iosbackup {
namespace {

// Hands out one buffer of ciphertext over and over, size bytes in all, so that
// the AES work is measured and not the disk.
class repeatStream final : public Stream {
 public:
  repeatStream(const std::string& block, int64_t size) : block_(block), left_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min<int64_t>(static_cast<int64_t>(std::min(n, block_.size() - off_)), left_);
    std::memcpy(buf, block_.data() + off_, k);
    off_ = (off_ + k) % block_.size();
    left_ -= static_cast<int64_t>(k);
    return k;
  }
  Status Close() override { return {}; }

 private:
  const std::string& block_;
  size_t off_ = 0;
  int64_t left_;
};

int64_t decryptBytes() {
  const char* mib = std::getenv("PEL_BENCH_DECRYPT_MIB");
  int64_t n = mib ? std::atoll(mib) : 256;
  return (n > 0 ? n : 256) << 20;
}

void BM_DecryptFile(benchmark::State& state) {
  std::string block(1 << 20, '\0');
  std::mt19937 rng(1);
  for (auto& c : block) c = static_cast<char>(rng());
  const std::string key(32, 'k');
  const int64_t size = decryptBytes();
  std::string out(cbcReader::kChunk, '\0');
  for (auto _ : state) {
    auto r = cbcReader::make(std::make_unique<repeatStream>(block, size), key, size);
    int64_t got = 0;
    for (;;) {
      auto n = (*r)->Read(out.data(), out.size());
      if (!n || *n == 0) break;
      got += static_cast<int64_t>(*n);
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_DecryptFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PasswordKey(benchmark::State& state) {
  keybag kb;
  kb.attrs["SALT"] = std::string(20, 's');
  kb.attrs["ITER"] = std::string("\x00\x00\x27\x10", 4);  // 10,000
  kb.attrs["DPSL"] = std::string(20, 'd');
  kb.attrs["DPIC"] = std::string("\x00\x98\x96\x80", 4);  // 10,000,000
  for (auto _ : state) {
    auto k = kb.passcodeKey("correct horse battery staple");
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_PasswordKey)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace pel::iosbackup
