#include "internal/web/downloads.h"

#include "internal/base/text.h"

namespace pel::web {
namespace {

bool printableASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

}  // namespace

void csvField(std::string& out, std::string_view v) {
  bool quote =
      v.find_first_of(",\"\r\n") != std::string_view::npos || (!v.empty() && (v.front() == ' ' || v.front() == '\t'));
  if (!quote) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string attachment(std::string_view name) {
  if (printableASCII(name)) {
    bool token = !name.empty();
    for (unsigned char c : name) token = token && tokenChar(c);
    if (token) return "attachment; filename=" + std::string(name);
    std::string q = "attachment; filename=\"";
    for (char c : name) {
      if (c == '"' || c == '\\') q.push_back('\\');
      q.push_back(c);
    }
    return q + "\"";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string plain, encoded;
  for (size_t i = 0; i < name.size();) {
    char32_t r = base::DecodeRune(name, i);
    plain.push_back(r < 0x20 || r > 0x7e || r == '"' || r == '\\' ? '_' : static_cast<char>(r));
  }
  for (unsigned char c : name) {
    bool attrChar = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (attrChar) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 15]);
    }
  }
  return "attachment; filename=\"" + plain + "\"; filename*=utf-8''" + encoded;
}

}  // namespace pel::web
