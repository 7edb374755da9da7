#pragma once
// Pieces of the import's report shared inside the package.

#include <chrono>
#include <string>

#include "internal/importexport/importexport.h"

namespace pel::importexport {

// "this computer's time zone (<abbreviation>, UTC±hh:mm)" for a zone at a
// moment; a null zone is UTC.
std::string localZoneText(Location zone, std::chrono::sys_seconds at);

// A time in RFC 3339 with the offset of `loc` at that moment ("Z" for an
// offset of zero); null is this computer's zone.
std::string rfc3339(std::chrono::sys_seconds t, Location loc);

}  // namespace pel::importexport
