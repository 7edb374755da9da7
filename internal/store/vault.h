#pragma once
// The content-addressed media vault under <data folder>/vault.

#include <filesystem>
#include <memory>

#include "internal/base/base.h"

namespace pel::store {

struct Vault {
  std::filesystem::path Root;  // <data folder>/vault
};

// Opens (creating when needed) the vault folder and its tmp folder.
[[nodiscard]] base::Result<std::unique_ptr<Vault>> OpenVault(const std::filesystem::path& root);

}  // namespace pel::store
