#include "internal/store/db.h"
#include "internal/store/schema.h"

namespace pel::store {

base::Status RunDataUpgrades(DB&) { return {}; }

}  // namespace pel::store
