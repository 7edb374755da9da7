#pragma once
// Texts as the archive compares and indexes them: the comparison key of a
// text, and the barcodes, service-request numbers and mentions found in a
// message.

#include <string>
#include <string_view>
#include <vector>

namespace pel::store {

// The comparison key of a text: direction marks (U+200E, U+200F, U+202A,
// U+202C, U+2068, U+2069) and byte-order marks (U+FEFF) dropped, every run of
// white space one blank, no leading or trailing white space, simple lower
// case. Invalid UTF-8 counts as U+FFFD. Two texts or names are the same to the
// archive when their keys are equal. Pure; any thread.
std::string NormText(std::string_view text);

}  // namespace pel::store
