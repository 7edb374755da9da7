#pragma once
// Private to this module: the SQL function every archive connection offers
// (sqlite.h, Conn::Open).

#include "internal/base/error.h"

struct sqlite3;

namespace pel::sqlite {

// Makes text_holds(phrases, text, …) on the connection.
[[nodiscard]] base::Status registerTextHolds(sqlite3* db);

}  // namespace pel::sqlite
