#include "internal/store/conflict.h"

namespace pel::store {

void conflict(Tx& tx, int64_t id, std::string_view field, std::string_view existing, std::string_view incoming,
              int64_t rawID) {
  (void)tx.Conn().Exec(
      "INSERT INTO ingest_conflict(message_id, field, existing_value, incoming_value, incoming_raw, detected_at) "
      "VALUES(?, ?, ?, ?, ?, ?)",
      id, sqlite::NullIfEmpty(field), sqlite::NullIfEmpty(existing), sqlite::NullIfEmpty(incoming),
      sqlite::NullIfZero(rawID), tx.Now);
}

}  // namespace pel::store
