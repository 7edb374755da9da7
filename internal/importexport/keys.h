#pragma once
// Keys that let the same exported message be recognised in another export of
// the chat (.txt or .md), reply quotes carried over from the Markdown copy,
// and @-mentions. All pure.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/importexport/importexport.h"
#include "internal/store/text.h"

namespace pel::importexport {

// One key per entry, in order: the minute in UTC ("yyyymmddhhmm"), the
// sender's comparison form, the class of its kind and its number among the
// entries of that minute, sender and class, joined by "|". Notices get "".
std::vector<std::string> syntheticKeys(const Entries& entries);

// Copies the reply quotes of the Markdown entries onto the .txt entries of the
// same export: by synthetic key first, then, for quotes left over, by minute,
// sender and body. Fails only when txt's space runs out (kTooLarge), quotes
// given before then kept.
Status attachQuotes(Entries& txt, const Entries& md);
void attachQuotes(std::vector<Entry>& txt, const Entries& md);

// The names mentioned with "@" in a text: each piece after an "@" up to the
// next "@" or line end, cleaned, without a trailing honorific ("bhai", "apu",
// "sir", …) and trailing punctuation; 2 to 48 characters. The identity of
// each is left empty: an export names people, not their addresses.
std::vector<store::Mention> mentions(std::string_view text);

}  // namespace pel::importexport
