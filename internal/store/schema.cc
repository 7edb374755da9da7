#include "internal/store/schema.h"

#include <string>

extern const std::string_view store_sql_schema;

namespace pel::store {

std::string_view SchemaSQL() { return store_sql_schema; }

namespace {

struct AddedColumn {
  const char* table;
  const char* column;
  const char* type;
};

// Columns that tables gained after archives with those tables already existed,
// in the order they are added. failure_type.deny is deliberately absent from the
// script, so every archive gets it here and it is always that table's last column.
constexpr AddedColumn kAddedColumns[] = {
    {"case_note", "status", "TEXT"},
    {"failure_type", "deny", "INTEGER"},
};

}  // namespace

base::Status UpgradeColumns(sqlite::Conn& c) {
  for (const auto& col : kAddedColumns) {
    auto n = c.QueryInt("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name=?", col.table, col.column);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) continue;
    // Names come from the constant list above, never from outside.
    std::string sql = std::string("ALTER TABLE ") + col.table + " ADD COLUMN " + col.column + " " + col.type;
    if (auto s = c.ExecScript(sql); !s) return s;
  }
  return {};
}

}  // namespace pel::store
