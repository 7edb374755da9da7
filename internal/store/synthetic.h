#pragma once
// Stable identifiers derived from text.

#include <string>
#include <string_view>

namespace pel::store {

// 20 lower-case hex digits: the first 10 bytes of the SHA-1 of the text.
std::string shortHash(std::string_view text);

// The stanza id of an export row that has none: "x-" + shortHash(chat + "|" + key).
// The chat id is the one the caller gave, before alias resolution.
std::string SyntheticID(std::string_view chat, std::string_view key);

}  // namespace pel::store
