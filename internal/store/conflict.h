#pragma once
// Ingest conflicts: two copies of one message that disagree. The stored value
// stays; the disagreement is kept for later inspection instead of overwriting.

#include <cstdint>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Records that field ("body", "caption", "media_sha256", "edit_by_other", …) of
// message id held existing when incoming arrived from raw event rawID (0 when
// unknown), at tx.Now. Best effort: a failure to record is ignored so that it
// never costs the copy that revealed it.
void conflict(Tx& tx, int64_t id, std::string_view field, std::string_view existing, std::string_view incoming,
              int64_t rawID);

}  // namespace pel::store
