#include "internal/web/multipart.h"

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
    std::string out;
    if (!v.empty() && v[0] == '"') {
      for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        out += v[i];
      }
      return out;
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return "";
}

}  // namespace

base::Result<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body) {
  auto bad = [](std::string why) { return Fail(base::Error(base::kInvalid, "multipart body: " + why)); };
  std::string_view media = base::TrimSpace(contentType.substr(0, contentType.find(';')));
  if (base::AsciiLower(media) != "multipart/form-data") return bad("not multipart/form-data");
  std::string boundary = param(contentType, "boundary");
  if (boundary.empty() || boundary.size() > 70) return bad("no boundary");
  const std::string delim = "--" + boundary;
  std::vector<FormPart> parts;
  size_t pos = body.find(delim);
  if (pos == std::string_view::npos) return bad("no part");
  pos += delim.size();
  for (;;) {
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return bad("malformed delimiter");
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string_view::npos) return bad("part without a header end");
    FormPart part;
    std::string_view head = body.substr(pos, headEnd - pos);
    for (size_t lineStart = 0; lineStart <= head.size();) {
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
    size_t dataStart = headEnd + 4;
    // The delimiter ends the data only where a line break or the closing "--"
    // follows it; elsewhere it is part of the data.
    const std::string marker = "\r\n" + delim;
    size_t next = dataStart;
    for (;; next += marker.size()) {
      next = body.find(marker, next);
      if (next == std::string_view::npos) return bad("part without an end");
      std::string_view after = body.substr(next + marker.size(), 2);
      if (after == "\r\n" || after == "--") break;
    }
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    pos = next + 2 + delim.size();
  }
}

}  // namespace pel::web
