#pragma once
// Sending a file's bytes the way browsers expect: ETag and Last-Modified with
// their conditional requests (304, 412), and single byte ranges (206, 416).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/web/http/http.h"

namespace pel::web {

struct Content {
  std::string mime;        // Content-Type; must be a valid header value
  std::string etag;        // a strong ETag with its quotes, or ""
  int64_t modifiedMS = 0;  // last change in ms since the epoch; 0 when unknown
  uint64_t size = 0;
  std::string_view data;                      // the bytes, when in memory
  std::optional<std::filesystem::path> file;  // else the file holding them
};

// Answers r with the content: 200 with all of it, 206 with the one range asked
// for, 304 when the browser's copy is current, 412 when a precondition fails,
// 416 for a range past the end. Headers already set on w (Cache-Control,
// Content-Disposition) are kept.
void ServeContent(Response& w, const Request& r, const Content& c);

// An HTTP date (IMF-fixdate) of a time in ms since the epoch, and back (nullopt
// when the text isn't one).
std::string HTTPDate(int64_t ms);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

// Serves a file from disk with its modification time; 404 plain text when it
// can't be opened. mime must be a valid header value.
void ServeFile(Response& w, const Request& r, const std::filesystem::path& path, std::string_view mime);

}  // namespace pel::web
