// gen_archive DIR [MESSAGES [SEED]]: writes a generated archive of MESSAGES
// messages (1,000,000 unless given) into the new data folder DIR.

#include <chrono>
#include <iostream>

#include "bench/archive_gen.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: gen_archive DIR [MESSAGES [SEED]]\n";
    return 2;
  }
  pel::bench::GenOptions o;
  if (argc > 2) o.messages = std::stoll(argv[2]);
  if (argc > 3) o.seed = std::stoull(argv[3]);
  const auto t0 = std::chrono::steady_clock::now();
  o.progress = [&](int64_t done, int64_t total) {
    if (done % 50'000 == 0 || done == total) {
      double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::cerr << done << " / " << total << " messages, " << static_cast<int64_t>(done / s) << " a second\n";
    }
  };
  if (std::filesystem::exists(argv[1]) && !std::filesystem::is_empty(argv[1])) {
    std::cerr << "gen_archive: " << argv[1] << " is not empty\n";
    return 1;
  }
  if (auto s = pel::bench::Generate(argv[1], o); !s) {
    std::cerr << "gen_archive: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}
