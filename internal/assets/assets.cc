#include "internal/assets/assets.h"

#include <algorithm>

namespace pel::assets {

// The generated table (ui_files.cc): kFileCount files and an empty row after
// them.
extern const bool kBuilt;
extern const File kFiles[];
extern const size_t kFileCount;

std::span<const File> Files() { return {kFiles, kFileCount}; }

const File* Find(std::string_view path) {
  auto files = Files();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool Built() { return kBuilt; }

}  // namespace pel::assets
