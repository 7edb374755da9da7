#include "internal/store/vault.h"

namespace pel::store {

base::Result<std::unique_ptr<Vault>> OpenVault(const std::filesystem::path& root) {
  if (auto s = base::MakeDirs(root / "tmp"); !s) return base::Fail("open vault", s.error());
  auto v = std::make_unique<Vault>();
  v->Root = root;
  return v;
}

}  // namespace pel::store
