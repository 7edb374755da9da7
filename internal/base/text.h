#pragma once
// UTF-8 and hex helpers. Invalid UTF-8 is never an error here: each invalid byte
// decodes as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pel::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Decodes one code point at s[i], advancing i by its length (1 for an invalid byte,
// which yields U+FFFD). Requires i < s.size().
char32_t DecodeRune(std::string_view s, size_t& i);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
bool ValidUTF8(std::string_view s);
// s with every invalid byte replaced by U+FFFD.
std::string SanitizeUTF8(std::string_view s);

// Lower-case hex of the bytes.
std::string Hex(std::string_view bytes);
// Bytes of a hex text (either case); nullopt for odd length or a non-hex digit.
std::optional<std::string> Unhex(std::string_view hex);

// Standard Base64 with padding (the form raw payloads keep protobuf bytes in).
std::string Base64Encode(std::string_view bytes);
// nullopt for a text that is not standard padded Base64: no white space, no
// missing or misplaced padding.
std::optional<std::string> Base64Decode(std::string_view text);

std::string_view TrimSpace(std::string_view s);  // ASCII white space
bool HasPrefix(std::string_view s, std::string_view p);
bool HasSuffix(std::string_view s, std::string_view p);
std::string AsciiLower(std::string_view s);
// s without its leading blanks (the given bytes) and bullets: a run of hyphens,
// en and em dashes that a blank or the end follows. A dash before anything else
// stays, so a minus sign ("-18C", "-5") is kept.
std::string_view TrimLeadingBullets(std::string_view s, std::string_view blanks);

// %q of the one-shot commands: the text in double quotes with backslash escapes
// for quotes, backslashes and control characters; printable letters of any
// script stay as they are.
std::string Quote(std::string_view s);

}  // namespace pel::base
