#pragma once
// How every JSON handler answers: success as JSON that the browser never caches,
// failure as a status and one sentence under "error", the cause to the log only.
//
// Lists are std::vector (or arrays) in the values handed here, so an absent
// list always encodes as []; records and maps that may be absent are
// std::optional and encode as null.

#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http/http.h"

namespace pel::web {

// The body limit of JSON requests: 1 MiB of decoded bytes.
inline constexpr size_t kJSONBodyLimit = size_t{1} << 20;

// The sentence most read handlers answer with status 500.
inline constexpr std::string_view kReadFailed =
    "Something went wrong reading the archive. Try again; if it keeps happening, restart Pellistan.";

// Status 200 (unless already set), Content-Type JSON with no-store, the value and
// a line feed; <, > and & are written as they are. Invalid UTF-8 in any text
// becomes U+FFFD.
void writeJSON(Response& w, const base::OrderedJson& value);
void writeJSON(Response& w, const base::Json& value);
// The same around JSON bytes already encoded (a memo).
void writeRawJSON(Response& w, std::string_view json);

// The failure answer: the status and {"error": message}, then the members of
// more, with <, > and & escaped as \u003c, \u003e and \u0026, and no cache
// header.
void apiError(Response& w, int status, std::string_view message, const base::OrderedJson& more = {});

// Logs "<method> <path>: <cause>" and answers apiError(status, message). The
// cause never reaches the page.
void failed(Response& w, const Request& r, int status, std::string_view message, const base::Error& cause);

// Decodes the first JSON value of the body, read up to kJSONBodyLimit bytes (a
// longer body is cut there, so a value that needs more fails as incomplete).
// Anything after the first value is not looked at.
[[nodiscard]] base::Result<base::Json> readJSON(const Request& r);

// The member of a decoded object under key, or, when no member has exactly that
// key, the first whose key equals it without regard to case; null when none.
const base::Json* jsonField(const base::Json& obj, std::string_view key);

// JSON text with <, > and & written as \u003c, \u003e and \u0026 (they only ever
// stand inside strings in JSON text).
std::string escapeHTMLInJSON(std::string_view json);

// Text for an HTML page or attribute: &, <, >, " and ' written as entities.
std::string htmlText(std::string_view s);

}  // namespace pel::web
