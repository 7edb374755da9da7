#include "internal/web/answers.h"

#include <sstream>

namespace pel::web {
namespace {

void jsonHeaders(Response& w) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
}

}  // namespace

void writeJSON(Response& w, const base::OrderedJson& value) { writeRawJSON(w, base::DumpJSON(value)); }
void writeJSON(Response& w, const base::Json& value) { writeRawJSON(w, base::DumpJSON(value)); }

void writeRawJSON(Response& w, std::string_view json) {
  jsonHeaders(w);
  // Room for the line feed too: a large answer is copied once.
  w.body.clear();
  w.body.reserve(json.size() + 1);
  w.body.append(json);
  w.body.push_back('\n');
}

std::string htmlText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string escapeHTMLInJSON(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void apiError(Response& w, int status, std::string_view message, const base::OrderedJson& more) {
  w.DelHeader("Cache-Control");
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  base::OrderedJson j;
  j["error"] = std::string(message);
  if (more.is_object()) {
    for (const auto& [k, v] : more.items()) j[k] = v;
  }
  w.body = escapeHTMLInJSON(base::DumpJSON(j));
  w.body.push_back('\n');
}

void failed(Response& w, const Request& r, int status, std::string_view message, const base::Error& cause) {
  base::Logger()->warn("{} {}: {}", r.method, r.path, cause.Message());
  apiError(w, status, message);
}

base::Result<base::Json> readJSON(const Request& r) {
  auto body = r.Body(kJSONBodyLimit);
  std::string text;
  if (body) {
    text = std::move(*body);
  } else if (body.error().Is(kBodyTooLarge)) {
    // Decode what the limit let through; a value that needs more is incomplete.
    auto cut = r.Body(SIZE_MAX - 1);
    text = cut ? cut->substr(0, kJSONBodyLimit) : std::string();
  } else {
    return base::Fail("read body", body.error());
  }
  std::istringstream in(text);
  base::Json j;
  try {
    in >> j;  // one value; what follows it is not read
  } catch (const base::Json::exception& e) {
    return base::Fail(std::string("invalid JSON: ") + e.what());
  }
  return j;
}

const base::Json* jsonField(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &*exact;
  std::string want = base::AsciiLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::AsciiLower(it.key()) == want) return &*it;
  return nullptr;
}

}  // namespace pel::web
