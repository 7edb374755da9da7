#pragma once
// Pieces of the .txt reader that other parts of the package share.

#include <optional>
#include <string>
#include <string_view>

#include "internal/importexport/dates.h"

namespace pel::importexport {

// The message heads of a .txt export, bracket form and dash form: date, clock
// time, am/pm mark and the rest of the line. The reader scans for exactly
// these without running them (see txt.cc); the tests hold it to them.
inline constexpr std::string_view kHeadBracket =
    R"re(^[\x{200e}\x{200f}]?\[(\d{1,4}[./-]\d{1,2}[./-]\d{1,4}),?\s+(\d{1,2}[:.]\d{2}(?:[:.]\d{2})?))re"
    R"re((?:[\s\x{202f}\x{00a0}]?([AaPp]\.?\s?[Mm]\.?))?\]\s?(.*)$)re";
inline constexpr std::string_view kHeadDash =
    R"re(^[\x{200e}\x{200f}]?(\d{1,4}[./-]\d{1,2}[./-]\d{1,4}),?\s+(\d{1,2}:\d{2}(?::\d{2})?))re"
    R"re((?:[\s\x{202f}\x{00a0}]?([AaPp]\.?\s?[Mm]\.?))?\s-\s(.*)$)re";

// The groups of a head: date, clock time, am/pm mark (empty when none) and
// the rest of the line.
struct HeadParts {
  std::string_view date, clock, ampm, rest;
  bool bracket = false;  // the bracket form
  StampNumbers numbers;  // what readStamp reads of date, clock and mark
  std::string sig;       // the head's signature()
};
// The parts of a line that is a message head, or none.
std::optional<HeadParts> scanHead(std::string_view line);

// The line is a message head of a .txt export, bracket or dash form.
bool isTxtHead(std::string_view line);

// How a head writes its time: the head's kind ("[" or "-"), the date
// separator, the year form ("4first" or the digits of the last part), whether
// it has seconds and whether it has an am/pm mark.
std::string signature(std::string_view kind, std::string_view date, std::string_view clock, std::string_view ampm);

}  // namespace pel::importexport
