#pragma once
// Tests only: SQLite's own count of the work statements do, for tests that
// show a query's work doesn't grow with the archive.

#include <cstdint>

namespace pel::sqlite {

// From CountSteps(true), CountedSteps is the sum of the virtual machine steps
// of every statement the calling thread ended since, on any connection;
// CountSteps(false) stops counting. Other threads' statements never count.
void CountSteps(bool on);
int64_t CountedSteps();

}  // namespace pel::sqlite
