#pragma once
// Tests only: SQLite's own count of the work statements do, for tests that
// show a query's work doesn't grow with the archive.

#include <cstdint>

namespace pel::sqlite {

// From CountSteps(true), CountedSteps is the sum of the virtual machine steps
// of every statement that ended since, on any connection of the process;
// CountSteps(false) stops counting.
void CountSteps(bool on);
int64_t CountedSteps();

}  // namespace pel::sqlite
