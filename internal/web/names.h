#pragma once
// Display names and addresses for the pages: a person's best name, an address in
// readable form, the digits of a text and one-line previews. The name cache
// belongs to one request.

#include <map>
#include <string>
#include <string_view>

#include "internal/sqlite/sqlite.h"

namespace pel::web {

class reader;

// WhatsApp's address forms: a phone number on the user server, a hidden id.
inline constexpr std::string_view kUserServer = "@s.whatsapp.net";
inline constexpr std::string_view kLIDServer = "@lid";

// The per-request cache of display names, keyed by identity id, "|" and address.
// Reads through the request's reader; one request's task only.
class names {
 public:
  explicit names(reader& rd) : rd_(rd) {}
  // The identity's best stored name (of itself, the identity it was merged into,
  // or identities merged into it: a contact name before an export name before a
  // push name before any other, the most recently seen first), else
  // prettyAddr(address). A failed read counts as no name.
  std::string get(std::string_view identityID, std::string_view address);

 private:
  reader& rd_;
  std::map<std::string, std::string, std::less<>> cache_;
};

// An address as the pages show it: "Unknown" when empty; a phone number as
// "+880 1712-345678" (Bangladesh) or "+<digits>"; "Someone in a group" for a
// hidden id; the part before "@" of any other address; a text without "@" (or
// starting with it) unchanged.
std::string prettyAddr(std::string_view addr);

// The ASCII digits 0-9 of the text, in order.
std::string digits(std::string_view text);

// The words of the text joined by single blanks; longer than n code points: its
// first n followed by "…".
std::string oneLine(std::string_view text, size_t n);

}  // namespace pel::web
