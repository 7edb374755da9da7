#pragma once
// Pieces of the import's report shared inside the package.

#include <chrono>
#include <string>
#include <vector>

#include "internal/importexport/importexport.h"

namespace pel::importexport {

// The stored form of a report: its fields in order as JSON, times in RFC 3339
// with the offset of `loc` (null = this computer's zone), lists never filled
// as null. Pure.
std::string ResultJSON(const ImportResult& r, Location loc);

// The sentences that tell the user what the import could not settle, in a
// fixed order; none when all went well. Pure.
std::vector<std::string> warnings(const ImportResult& r);

// A zone as the report words it: its IANA name, or for null (this computer's
// zone) "this computer's time zone (<abbreviation>, UTC±hh:mm)".
std::string tzName(Location loc);

// "this computer's time zone (<abbreviation>, UTC±hh:mm)" for a zone at a
// moment; a null zone is UTC.
std::string localZoneText(Location zone, std::chrono::sys_seconds at);

// A time in RFC 3339 with the offset of `loc` at that moment ("Z" for an
// offset of zero); null is this computer's zone.
std::string rfc3339(std::chrono::sys_seconds t, Location loc);

}  // namespace pel::importexport
