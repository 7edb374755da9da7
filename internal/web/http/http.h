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
// A sink answered false: the read stopped there (the sink's owner knows why).
inline constexpr base::Sentinel kBodyStopped{"request body read stopped"};
// A plain (non-file) field of a form is longer than kFormFieldLimit.
inline constexpr base::Sentinel kFieldTooLarge{"form field too large"};

// Takes the next piece of a body; false stops the read.
using BodySink = std::function<bool(std::string_view piece)>;

// The head of one part of a multipart/form-data body.
struct FormPartHead {
  std::string name;      // the form field's name
  std::string filename;  // as the browser sent it; empty for a plain field
  std::string contentType;
};
// A plain field of a form, in the order received.
struct FormField {
  std::string name;
  std::string value;
};
// Called at the start of each file part: answers the sink that takes its bytes,
// or an empty function to drop them.
using FormFileSink = std::function<BodySink(const FormPartHead&)>;
// The longest plain form field kept in memory.
inline constexpr size_t kFormFieldLimit = 64 * 1024;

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
  // that ends when the server is shut down or when the client goes away.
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

  // The body is read once, by one of the three calls below; a second read
  // fails (kInvalid), except that Body answers again from what it read.
  //
  // Body: the body (decoded from its transfer and content codings) up to limit
  // bytes, held in memory; kBodyTooLarge when it holds more. For JSON.
  [[nodiscard]] base::Result<std::string> Body(size_t limit) const;
  // Streams the decoded body into sink, piece by piece, never holding it
  // whole. kBodyTooLarge once more than limit bytes arrive (the sink has then
  // had the first limit of them), kBodyStopped when the sink answered false,
  // kInvalid for a multipart body (read it with ReadForm).
  [[nodiscard]] base::Status ReadBody(uint64_t limit, const BodySink& sink) const;
  // Reads a multipart/form-data body as a stream: each part with a file name
  // goes to the sink that files answers for it (straight to a file, say);
  // every other part is a plain field, kept in memory and answered in order.
  // limit caps the bytes of all parts together (kBodyTooLarge); a plain field
  // over kFormFieldLimit is kFieldTooLarge; a file sink that answers false
  // stops the read (kBodyStopped); a body that isn't multipart/form-data or is
  // malformed or cut short is kInvalid (wrapped).
  [[nodiscard]] base::Result<std::vector<FormField>> ReadForm(uint64_t limit, const FormFileSink& files) const;

  // Where the body comes from. RawReader streams the decoded body into the
  // sink (stopping when it answers false); FormReader streams a multipart body,
  // calling start at each part (false stops) and then data with its bytes.
  // Both fail only when the read itself failed or the body is malformed.
  using RawReader = std::function<base::Status(const BodySink& data)>;
  using FormReader = std::function<base::Status(
      std::string_view contentType, const std::function<bool(const FormPartHead&)>& start, const BodySink& data)>;
  void SetBodyReaders(RawReader raw, FormReader form);
  // Whether a body reader was set and has been used.
  bool BodyRead() const { return body_ && body_->read; }
  // True while only the header has arrived (the HTTP server's first pass).
  bool HeadersOnly() const { return headersOnly_; }
  void SetHeadersOnly(bool v) { headersOnly_ = v; }

 private:
  struct BodyState {
    RawReader raw;
    FormReader form;
    bool read = false;
    std::optional<base::Result<std::string>> got;  // what Body read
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

// Carries a streamed answer's body to the client as it is made.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // Sends the piece; false once the client has gone (or the server is
  // stopping): the producer should stop then.
  virtual bool Write(std::string_view piece) = 0;
  // True once a write failed or the client has gone.
  virtual bool Gone() const = 0;
};
// Makes a streamed answer's body: called once, after the handler has returned,
// on the same thread, and writes the whole body through the writer. It must
// own (capture by value) all it uses: the request is gone by then.
using BodyProducer = std::function<void(BodyWriter&)>;

class Response {
 public:
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<FileBody> file;  // sent instead of body when set
  // Sent instead of body when set, in chunks as the producer writes them (no
  // Content-Length; a HEAD request gets the header only).
  BodyProducer stream;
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
  // Runs the stream's producer into body (for callers that want the answer
  // whole: tests, mostly) and clears stream.
  void CollectStream();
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
