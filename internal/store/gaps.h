#pragma once
// Gaps: known holes and doubts in the archive, opened, refreshed, reopened and
// closed by the code that finds them. Inside a Write only.
//
// Statuses: open, recovering, filled, unrecoverable, dismissed. A chat's gap
// that is filled, unrecoverable or dismissed is never reopened here; an
// archive-wide gap that was filled is reopened by the next OpenGap.

#include <string_view>

#include "internal/base/json.h"
#include "internal/store/db.h"

namespace pel::store {

// Opens a gap, or refreshes the evidence of one that is still open or
// recovering. chatID "" makes an archive-wide gap; status "" means open. The
// evidence is stored as its JSON text.
[[nodiscard]] Status OpenGap(Tx& tx, std::string_view chatID, std::string_view gapType, std::string_view key,
                             const base::Json& evidence, std::string_view status = {});

// Marks an open or recovering gap filled (resolved_at = tx.Now). chatID ""
// closes only the archive-wide gap, never a chat's. A gap in another state, or
// none at all, is left without error.
[[nodiscard]] Status CloseGap(Tx& tx, std::string_view chatID, std::string_view gapType, std::string_view key);

}  // namespace pel::store
