// libFuzzer target for the readers of message text (built by hand with clang
// and -fsanitize=fuzzer; the module's build leaves *_fuzz.cc out).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/codes/codes.h"
#include "internal/store/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pel::codes::ReadSR(text);
  (void)pel::store::ExtractEntities(text);
  const auto norm = pel::store::NormText(text);
  if (pel::store::NormText(norm) != norm) __builtin_trap();  // the key of a key is itself
  return 0;
}
