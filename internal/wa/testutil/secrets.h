#pragma once
// Test helper: which secrets lie anywhere in a folder's files, in any of the
// forms a store may keep bytes in: as they are, in Base64 and in hex.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/wa/wa.h"

namespace pel::wa::testutil {

// The names of the secrets (name -> bytes) found in a file under dir, each
// with the file it was found in.
inline std::vector<std::string> SecretsIn(const std::filesystem::path& dir,
                                          const std::map<std::string, std::string>& secrets) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto bytes = base::ReadFile(it->path());
    if (!bytes) continue;
    for (const auto& [name, secret] : secrets) {
      for (const std::string& form : {secret, base::Base64Encode(secret), base::Hex(secret)}) {
        if (bytes->find(form) != std::string::npos) {
          found.push_back(name + " in " + it->path().filename().string());
          break;
        }
      }
    }
  }
  return found;
}

}  // namespace pel::wa::testutil
