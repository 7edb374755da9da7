#include <string>

#include "internal/store/internal.h"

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

namespace {
// What moves case_input_version: made after the columns above, on tables that
// have them all. The build's own first-run marking of complaint chats (set_by
// 'upgrade') is already in the index it makes, so it moves nothing.
constexpr std::string_view kCaseInputTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS cr_cases_ai AFTER INSERT ON chat_role WHEN NEW.set_by IS NOT 'upgrade' BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cr_cases_au AFTER UPDATE ON chat_role WHEN NEW.set_by IS NOT 'upgrade' BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cr_cases_ad AFTER DELETE ON chat_role BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ck_cases_ai AFTER INSERT ON chat_keep BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ck_cases_au AFTER UPDATE ON chat_keep BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ck_cases_ad AFTER DELETE ON chat_keep BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ca_cases_ai AFTER INSERT ON chat_alias BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ca_cases_au AFTER UPDATE ON chat_alias BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ca_cases_ad AFTER DELETE ON chat_alias BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS mc_cases_ai AFTER INSERT ON media_code BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS mc_cases_au AFTER UPDATE ON media_code BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS mc_cases_ad AFTER DELETE ON media_code BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ft_cases_ai AFTER INSERT ON failure_type BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ft_cases_au AFTER UPDATE ON failure_type BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ft_cases_ad AFTER DELETE ON failure_type BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS rr_cases_ai AFTER INSERT ON reading_rule BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS rr_cases_au AFTER UPDATE ON reading_rule BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS rr_cases_ad AFTER DELETE ON reading_rule BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS crv_cases_ai AFTER INSERT ON case_review BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS crv_cases_au AFTER UPDATE ON case_review BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS crv_cases_ad AFTER DELETE ON case_review BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cm_cases_ai AFTER INSERT ON case_media BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cm_cases_au AFTER UPDATE ON case_media BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cm_cases_ad AFTER DELETE ON case_media BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cn_cases_ai AFTER INSERT ON case_note BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cn_cases_au AFTER UPDATE ON case_note BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS cn_cases_ad AFTER DELETE ON case_note BEGIN
  UPDATE case_input_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS i_cases_merge AFTER UPDATE OF merged_into ON identity
WHEN NEW.merged_into IS NOT OLD.merged_into BEGIN
  UPDATE case_input_version SET v=v+1;
END;
)sql";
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

std::string_view LateTriggersSQL() { return kCaseInputTriggers; }

}  // namespace pel::store
