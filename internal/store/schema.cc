#include "internal/store/schema.h"

extern const std::string_view store_sql_schema;

namespace pel::store {

std::string_view SchemaSQL() { return store_sql_schema; }

base::Status UpgradeColumns(sqlite::Conn&) { return {}; }

}  // namespace pel::store
