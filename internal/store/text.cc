#include "internal/store/text.h"

#include "internal/base/text.h"
#include "internal/base/unicode.h"

namespace pel::store {
namespace {

// Invisible marks that neither break nor join words; the other direction
// controls (embeddings and overrides) change how a text reads and are kept.
bool droppedInNorm(char32_t r) {
  switch (r) {
    case 0x200E: case 0x200F: case 0x202A: case 0x202C:
    case 0x2068: case 0x2069: case 0xFEFF:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string NormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = base::DecodeRune(text, i);
    if (droppedInNorm(r)) continue;
    if (base::IsSpace(r)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    base::AppendRune(out, base::ToLower(r));
  }
  return out;
}

}  // namespace pel::store
