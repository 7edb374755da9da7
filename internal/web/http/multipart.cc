#include "internal/web/http/multipart.h"

namespace pel::web {

using base::Fail;

namespace {

// The value of a parameter of a header value (boundary, name, filename).
std::string param(std::string_view value, std::string_view key) {
  size_t pos = 0;
  while ((pos = value.find(';', pos)) != std::string_view::npos) {
    ++pos;
    std::string_view rest = base::TrimSpace(value.substr(pos));
    size_t eq = rest.find('=');
    if (eq == std::string_view::npos) continue;
    if (base::AsciiLower(base::TrimSpace(rest.substr(0, eq))) != key) continue;
    std::string_view v = base::TrimSpace(rest.substr(eq + 1));
    // Browsers write a quote inside a value as %22 and leave backslashes as
    // they are (a Windows path stays whole), so a quoted value runs to the
    // next quote.
    if (!v.empty() && v[0] == '"') return std::string(v.substr(1, v.find('"', 1) - 1));
    return std::string(v.substr(0, v.find(';')));
  }
  return "";
}

// A part's head: its lines up to the empty one.
FormPartHead parseHead(std::string_view head) {
  FormPartHead part;
  for (size_t lineStart = 0; lineStart < head.size();) {
    size_t lineEnd = head.find("\r\n", lineStart);
    if (lineEnd == std::string_view::npos) lineEnd = head.size();
    std::string_view line = head.substr(lineStart, lineEnd - lineStart);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string key = base::AsciiLower(base::TrimSpace(line.substr(0, colon)));
      std::string_view value = base::TrimSpace(line.substr(colon + 1));
      if (key == "content-disposition") {
        part.name = param(value, "name");
        part.filename = param(value, "filename");
      } else if (key == "content-type") {
        part.contentType = std::string(value);
      }
    }
    lineStart = lineEnd + 2;
  }
  return part;
}

// The longest head of one part.
constexpr size_t kHeadLimit = 64 * 1024;

}  // namespace

// The body is read as if a line break came before it, so that its first
// delimiter needs none.
FormStream::FormStream(std::string boundary, Start start, BodySink data)
    : marker_("\r\n--" + boundary), start_(std::move(start)), data_(std::move(data)), buf_("\r\n") {}

base::Result<std::string> FormStream::Boundary(std::string_view contentType) {
  auto bad = [](std::string why) { return Fail(base::Error(base::kInvalid, "multipart body: " + why)); };
  std::string_view media = base::TrimSpace(contentType.substr(0, contentType.find(';')));
  if (base::AsciiLower(media) != "multipart/form-data") return bad("not multipart/form-data");
  std::string boundary = param(contentType, "boundary");
  if (boundary.empty() || boundary.size() > 70) return bad("no boundary");
  return boundary;
}

bool FormStream::Feed(std::string_view piece) {
  // What follows the closing delimiter is no part of the form.
  if (state_ == State::done) return true;
  if (state_ == State::stopped || state_ == State::malformed) return false;
  buf_.append(piece);
  run();
  return state_ != State::stopped && state_ != State::malformed;
}

base::Status FormStream::Finish() const {
  if (state_ == State::done || state_ == State::stopped) return {};
  return Fail(base::Error(base::kInvalid, "multipart body: malformed or cut short"));
}

bool FormStream::afterDelimiter() {
  if (buf_.size() < marker_.size() + 2) return false;
  std::string_view next(buf_.data() + marker_.size(), 2);
  if (next == "--") {
    state_ = State::done;
    buf_.clear();
  } else if (next == "\r\n") {
    buf_.erase(0, marker_.size() + 2);
    state_ = State::head;
  } else {
    // The boundary's text inside the data, not a delimiter: its first byte
    // is data (or preamble), and the search goes on after it.
    if (state_ == State::data && !data_(std::string_view(buf_).substr(0, 1))) {
      state_ = State::stopped;
      return false;
    }
    buf_.erase(0, 1);
  }
  return true;
}

void FormStream::run() {
  for (;;) {
    switch (state_) {
      case State::preamble:
      case State::data: {
        size_t at = buf_.find(marker_);
        // Bytes that can't be the start of a delimiter go on (data) or are
        // dropped (preamble).
        size_t safe = at != std::string::npos         ? at
                      : buf_.size() >= marker_.size() ? buf_.size() - (marker_.size() - 1)
                                                      : 0;
        if (safe > 0) {
          if (state_ == State::data && !data_(std::string_view(buf_).substr(0, safe))) {
            state_ = State::stopped;
            return;
          }
          buf_.erase(0, safe);
        }
        if (at == std::string::npos || !afterDelimiter()) return;
        break;
      }
      case State::head: {
        size_t end = 0;
        if (!buf_.starts_with("\r\n")) {
          size_t at = buf_.find("\r\n\r\n");
          if (at == std::string::npos) {
            if (buf_.size() > kHeadLimit) state_ = State::malformed;
            return;
          }
          end = at + 2;
        }
        FormPartHead head = parseHead(std::string_view(buf_).substr(0, end));
        buf_.erase(0, end + 2);
        if (!start_(head)) {
          state_ = State::stopped;
          return;
        }
        state_ = State::data;
        break;
      }
      case State::done:
      case State::stopped:
      case State::malformed:
        return;
    }
  }
}

base::Status ReadFormBody(std::string_view contentType, const FormStream::Start& start, const BodySink& data,
                          const std::function<base::Status(const BodySink&)>& read) {
  auto boundary = FormStream::Boundary(contentType);
  if (!boundary) return std::unexpected(boundary.error());
  FormStream form(*boundary, start, data);
  if (base::Status s = read([&](std::string_view piece) { return form.Feed(piece); }); !s) return s;
  return form.Finish();
}

}  // namespace pel::web
