#pragma once
// What the text of one exported message holds, in the English and Bengali
// wording of WhatsApp's exports. Bengali letters with a nukta are matched only
// in their decomposed form (base letter + U+09BC), as the exports write them;
// texts are compared without normalisation. All pure.

#include <string>
#include <string_view>

#include "internal/importexport/importexport.h"

namespace pel::importexport {

// Fills Kind, Body, Forwarded, Attachment, FileTitle and LegacyKey of a
// message from its text.
void classify(Entry& e, std::string_view text);
// An attachment or omitted-media line (the old bare "image omitted" is not).
bool isAttachment(std::string_view text);
// The first line holds a group-notice word.
bool isNotice(std::string_view text);
// The text holds the words of the end-to-end encryption notice.
bool knownNotice(std::string_view text);
// The media kind of a file name.
std::string kindFromFile(std::string_view name);
// The name without "~" and direction marks, trimmed.
std::string cleanName(std::string_view text);
// The whole text is a tag in angle brackets, such as "<Media omitted>".
bool isMarker(std::string_view text);

}  // namespace pel::importexport
