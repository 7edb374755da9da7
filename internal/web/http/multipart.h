#pragma once
// Reading multipart/form-data bodies: as a stream while they arrive (the HTTP
// server's Request::ReadForm), or whole from memory (the body of a request
// made with NewRequest).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;      // the form field's name
  std::string filename;  // empty for a plain field
  std::string contentType;
  std::string data;
};
// The parts of a multipart/form-data body under the Content-Type's boundary;
// kInvalid (wrapped) when the type has no boundary or the body is malformed.
[[nodiscard]] base::Result<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body);

}  // namespace pel::web
