#pragma once
// The backups command, and the way the commands write a backup's times.

#include <ostream>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/iosbackup/iosbackup.h"

namespace pel::cmd {

// A time in the computer's zone as "5 Mar 2024 14:22", or "5 Mar 2024"
// without the clock.
std::string localDate(iosbackup::Time t, bool withClock);

// backups: every backup under each default backup folder (unreadable folders
// passed over), in that order, as
//   "<device> · <model> · iOS <version> · <5 Mar 2024 14:22> · encrypted|not encrypted\n  <folder>\n",
// or "No iPhone backups found on this computer.\n". Opens no archive; always
// succeeds.
[[nodiscard]] base::Status cmdBackups(std::ostream& out);
// The same over the given folders.
void printBackups(const std::vector<std::string>& roots, std::ostream& out);

}  // namespace pel::cmd
