#pragma once
// Sending a file from disk as an answer, as browsers and media players expect:
// its modification time for conditional requests, and one byte range at a time
// for players that seek.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http.h"

namespace pel::web {

// Answers with the file: Last-Modified and Accept-Ranges; 304 when
// If-Modified-Since is not older than the file (GET and HEAD); 412 when
// If-Unmodified-Since is older; 206 with Content-Range for one satisfiable byte
// range (unless If-Range names another time), 416 for an unsatisfiable one; any
// other Range is ignored and the whole file sent. Headers already set (the
// Content-Type among them) are kept. A file that can't be read answers 404
// "404 page not found". Any thread.
void serveFile(Response& w, const Request& r, const std::filesystem::path& path);

// An HTTP date (IMF-fixdate) of seconds since the epoch, and back; nullopt for
// a text that isn't one.
std::string httpDate(int64_t unixSeconds);
std::optional<int64_t> parseHTTPDate(std::string_view text);

}  // namespace pel::web
