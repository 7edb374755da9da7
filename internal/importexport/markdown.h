#pragma once
// Pieces of the Markdown reader that other parts of the package share.

#include <chrono>
#include <optional>
#include <string_view>

#include "internal/importexport/internal.h"

namespace pel::importexport {

// The line is a message line or the title line of a Markdown export.
bool isMdHead(std::string_view line);

// A date written out in words ("March 5, 2024", "Tuesday, 5 March 2024",
// "2024-03-05", …); none when no form reads the whole text or the day does
// not exist in its month.
std::optional<std::chrono::year_month_day> mdDay(std::string_view text);

struct Clock {
  int hour = 0, minute = 0, second = 0;
  std::string_view prec;  // "s" or "min"
};
// A Markdown clock time ("." already turned into ":") with its am/pm mark.
std::optional<Clock> clockOf(std::string_view clock, std::string_view ampm);

// Fills Kind, Body, Forwarded, FileTitle and, for a system notification,
// System of a Markdown message from its text.
void classifyMD(Entry& e, std::string_view text);

}  // namespace pel::importexport
