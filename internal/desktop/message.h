#pragma once
// The error box over its seams.

#include <string_view>

#include "internal/base/base.h"
#include "internal/desktop/process.h"

namespace pel::desktop {

// ShowError: display says whether a box can be shown at all; zenity runs
// through run and its end is waited for.
[[nodiscard]] base::Status showErrorWith(std::string_view title, std::string_view text, const base::Status& display,
                                         const Runner& run);

}  // namespace pel::desktop
