#pragma once
// Inside the store: the schema script, its column upgrades and the one-time data
// upgrades that Open runs.

#include <string_view>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"

namespace pel::store {

class DB;

// The whole schema script (every statement idempotent).
std::string_view SchemaSQL();

// Adds the columns that archives made by older versions lack.
[[nodiscard]] base::Status UpgradeColumns(sqlite::Conn& c);
// The triggers made once every table has its columns (every statement
// idempotent).
std::string_view LateTriggersSQL();

// The one-time data upgrades, each skipped once its meta marker is set.
[[nodiscard]] base::Status RunDataUpgrades(DB& db);

}  // namespace pel::store
