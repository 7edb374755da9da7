#pragma once
// The program's own HTTP request and answer, and the handler type that every
// page handler, the guard and the gate share. Nothing here touches a socket, so
// the whole chain runs in unit tests; HttpServer (http_server.h) carries them
// over the wire.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::web {

// Header names compare without regard to case.
struct HeaderLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

// A request body that is longer than the reader's limit.
inline constexpr base::Sentinel kBodyTooLarge{"request body too large"};

class Request {
 public:
  std::string method;  // "GET", "HEAD", "POST" …, as received
  std::string target;  // path and query as received
  std::string path;    // the URL path, percent-decoded
  std::string rawQuery;
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  Headers headers;
  std::map<std::string, std::string> pathValues;  // wildcard segments, by name ("sha")
  std::string remoteAddr;
  // Request handlers read the archive with it. The HTTP server gives a context
  // that ends when the server is shut down.
  base::Context ctx;

  // The first value of a header, "" when absent.
  std::string Header(std::string_view name) const;
  size_t HeaderCount(std::string_view name) const;
  // The first value of a query key, "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::string PathValue(std::string_view name) const;
  // The value of the first cookie of that name, nullopt when there is none.
  std::optional<std::string> Cookie(std::string_view name) const;

  // Reads the body (decoded from its transfer and content codings) up to limit
  // bytes; kBodyTooLarge when it holds more. Reads once; later calls answer from
  // what was read (a later call with a larger limit still sees the cut).
  [[nodiscard]] base::Result<std::string> Body(size_t limit) const;

  // Where the body comes from: called at most once with the limit; answers the
  // bytes (at most limit + 1 of them, so that a longer body shows).
  using BodySource = std::function<base::Result<std::string>(size_t limit)>;
  void SetBodySource(BodySource src) { body_ = std::make_shared<BodyState>(BodyState{std::move(src)}); }
  // True while only the header has arrived (the HTTP server's first pass).
  bool HeadersOnly() const { return headersOnly_; }
  void SetHeadersOnly(bool v) { headersOnly_ = v; }

 private:
  struct BodyState {
    BodySource src;
    bool read = false;
    base::Result<std::string> got{};
  };
  std::shared_ptr<BodyState> body_;
  bool headersOnly_ = false;
};

// A file to send as the answer's body (or a part of it), read while sending.
struct FileBody {
  std::filesystem::path path;
  uint64_t offset = 0;
  uint64_t length = 0;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // sent instead of body when set
  // Set by refusals made before the body was read: the connection is closed
  // after this answer.
  bool closeConnection = false;
  // Set by the router on the HTTP server's header-only pass: the request must
  // be read whole and handled again.
  bool deferred = false;

  // Replaces the header's values. A value holding CR, LF or NUL is refused (it
  // would split the header); the answer then goes without it and false is
  // returned.
  bool SetHeader(std::string_view name, std::string_view value);
  bool AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string Header(std::string_view name) const;
  void Write(std::string_view text) { body.append(text); }
};

using HandlerFunc = std::function<void(Response&, const Request&)>;

// True when the text can stand as a header value: no CR, LF or NUL.
bool ValidHeaderValue(std::string_view v);

// Decodes %XX escapes ('+' stays itself unless plusIsSpace). Invalid escapes stay
// as they are.
std::string PercentDecode(std::string_view s, bool plusIsSpace = false);
// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ for a query value.
std::string QueryEscape(std::string_view s);
// The query's key=value pairs, decoded (+ as space), in order.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

// The path with "." and ".." segments resolved, repeated slashes collapsed and a
// leading "/" ensured; a trailing slash is kept when keepTrailing and the path
// had one. Never climbs above "/".
std::string CleanPath(std::string_view p, bool keepTrailing = false);

// A request as a handler sees it, made from a method, a target ("/api/chat?id=x")
// and a body; for tests and for the HTTP server alike.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// The standard reason phrase of a status code.
std::string_view StatusText(int status);

// Writes a plain-text answer: the text and a line feed, with Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff".
void PlainText(Response& w, int status, std::string_view text);

}  // namespace pel::web
