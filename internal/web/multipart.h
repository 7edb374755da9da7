#pragma once
// Reading a multipart/form-data body held in memory: the body of a request
// made with NewRequest. The HTTP server reads forms off the wire as a stream
// through its library's own parser (Request::ReadForm).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

namespace pel::web {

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
