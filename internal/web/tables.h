#pragma once
// The web package's fixed tables, made once and shared by every handler without
// locks: text patterns, the LIKE escaper, the gap actions, the address mask, the
// "when" of chat copies and the thumbnail gate.

#include <re2/re2.h>

#include <cstdint>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>

namespace pel::web {

struct Patterns {
  RE2 trailingBlanks{R"([ \t\x{00A0}]+\n)"};  // blanks at a line's end
  RE2 manyLineFeeds{R"(\n{3,})"};             // three or more line feeds
  RE2 numberMention{R"(@(\d{6,20}))"};        // @ and a number
  RE2 exportFilePrefix{R"(^\d{8}-)"};         // an export's file-name prefix
  RE2 codeLike{R"(^(?:\d{6,16}|\d{7}[A-Z]{2}\d{4}|[A-Z]{1,5}[\-/]?\d[\dA-Z\-/]{2,})$)"};
  // A label, a colon and a value. The label's length (a letter and at most 38
  // more) is checked by its reader: a counted repeat over these classes would
  // make RE2's program too large for its fast matcher.
  RE2 labelledLine{R"(^\s*(?:\d{1,2}\s*[.)]\s*)?(\pL[\pL\pM\p{Nd} ./&()#'%-]*?)\s*[:：]\s*(\S.*?)\s*$)"};
  RE2 addressMask{R"((\d{3,})(\d{4})(@s\.whatsapp\.net|@lid|@c\.us))"};
  RE2 plainNumber{R"(^[+-]?[0-9]+(\.[0-9]+)?$)"};
};
// The patterns, compiled at first use.
const Patterns& patterns();

// A backslash before every backslash, "%" and "_": the text as a LIKE term for
// "LIKE ? ESCAPE '\'".
std::string likeEscape(std::string_view s);

// Telephone numbers in WhatsApp addresses cut to "…" and their last four digits.
std::string maskAddresses(std::string_view s);

// The actions the user may take on an open gap of the kind, in order; none for
// kinds without actions.
std::span<const std::string_view> gapActions(std::string_view kind);
bool gapActionAllowed(std::string_view kind, std::string_view action);

// A moment in the computer's local zone: "5 Mar 2024, 09:07".
std::string when(int64_t ms);

// The thumbnail gate: at most 4 thumbnails are made at once.
std::counting_semaphore<4>& thumbGate();

}  // namespace pel::web
