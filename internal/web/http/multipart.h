#pragma once
// Reading multipart/form-data bodies as a stream, the same way whether they
// arrive over the wire (the HTTP server's Request::ReadForm) or lie in memory
// (the body of a request made with NewRequest).

#include <functional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/web/http/http.h"

namespace pel::web {

// Reads a multipart/form-data body piece by piece, holding no more of it than
// one part's head and a delimiter's length: start is called at the head of
// each part, data with the part's bytes as they come; either answering false
// stops the read. The reader keeps its own copy of the boundary, so it never
// depends on where the body came from. One thread.
class FormStream {
 public:
  using Start = std::function<bool(const FormPartHead&)>;
  FormStream(std::string boundary, Start start, BodySink data);

  // The boundary of a multipart/form-data type; kInvalid (wrapped) for another
  // type, or one without a boundary of 1 to 70 characters.
  [[nodiscard]] static base::Result<std::string> Boundary(std::string_view contentType);

  // Takes the next piece of the body; false once the read has stopped (a
  // callback said so) or the body is malformed.
  bool Feed(std::string_view piece);
  // At the body's end: success when the closing delimiter came or a callback
  // stopped the read; kInvalid (wrapped) when the body was malformed or cut
  // short.
  [[nodiscard]] base::Status Finish() const;

 private:
  enum class State { preamble, head, data, done, stopped, malformed };
  void run();
  // After a delimiter at buf_'s start: the next part's head, or the end.
  // False when more bytes are needed first.
  bool afterDelimiter();

  std::string marker_;  // CR LF "--" boundary
  Start start_;
  BodySink data_;
  State state_ = State::preamble;
  std::string buf_;  // bytes not yet handed on
};

// Reads a multipart/form-data body of that type through a FormStream: read
// hands the body on piece by piece, start is called at each part's head and
// data with its bytes (as FormStream). The one way forms are read, from the
// wire and from memory alike. kInvalid (wrapped) for another type or a
// malformed body; read's own failure as it came.
[[nodiscard]] base::Status ReadFormBody(std::string_view contentType, const FormStream::Start& start,
                                        const BodySink& data, const std::function<base::Status(const BodySink&)>& read);

}  // namespace pel::web
