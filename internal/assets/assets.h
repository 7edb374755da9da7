#pragma once
// The browser interface's built files (ui/dist), carried inside the program.
// Without an interface build, a placeholder page stands in.

#include <span>
#include <string_view>

namespace pel::assets {

struct File {
  std::string_view path;  // relative to the interface's root, "/" between parts
  std::string_view data;
  std::string_view mime;  // Content-Type
  std::string_view etag;  // a strong ETag, quotes included
};

// Every file, sorted by path.
std::span<const File> Files();
// The file at path, or null.
const File* Find(std::string_view path);
// False when the placeholder stands in for the interface.
bool Built();

}  // namespace pel::assets
