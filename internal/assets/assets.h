#pragma once
// The browser interface's built files (ui/dist), carried inside the program.
// Without an interface build, a placeholder page stands in.

#include <span>
#include <string>
#include <string_view>

namespace pel::assets {

struct File {
  std::string_view path;  // relative to the interface's root, "/" between parts
  std::string_view data;
  std::string_view mime;  // Content-Type
  std::string_view etag;  // a strong ETag, quotes included
  // Copies compressed at build time (Brotli, gzip); empty where not worth it.
  std::string_view br;
  std::string_view gzip;
};

// The form of a file to send to a browser that accepts encodings (the
// request's Accept-Encoding): Brotli before gzip before the bytes as they
// are. encoding is "" for the bytes themselves; etag differs per encoding.
struct Encoded {
  std::string_view data;
  std::string_view encoding;
  std::string etag;
};
Encoded Pick(const File& f, std::string_view acceptEncoding);

// Every file, sorted by path.
std::span<const File> Files();
// The file at path, or null.
const File* Find(std::string_view path);
// False when the placeholder stands in for the interface.
bool Built();

}  // namespace pel::assets
