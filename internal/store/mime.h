#pragma once
// File extensions for MIME types, from a table of our own: the operating
// system's tables differ between machines and give poor answers for common types
// (".mp1" for audio/mpeg, say), and vault file names must not depend on them.

#include <string>
#include <string_view>

namespace pel::store {

// The extension (with its dot) for a MIME type, or empty when the type is empty
// or unknown. Parameters after ';' are ignored; case and surrounding spaces do not
// matter. The answer may lie outside the vault's known extensions (".zip"); the
// web server uses it as it is to name downloads. Any thread.
std::string ExtForMime(std::string_view mime);
inline std::string extFor(std::string_view mime) { return ExtForMime(mime); }

}  // namespace pel::store
