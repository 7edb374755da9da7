#include "internal/web/http/http.h"

#include <algorithm>

#include "internal/web/http/multipart.h"

namespace pel::web {
namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return lower(x) < lower(y); });
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

size_t Request::HeaderCount(std::string_view name) const { return headers.count(name); }

std::string Request::Query(std::string_view key) const {
  for (const auto& [k, v] : query)
    if (k == key) return v;
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  return std::any_of(query.begin(), query.end(), [&](const auto& kv) { return kv.first == key; });
}

std::string Request::PathValue(std::string_view name) const {
  auto it = pathValues.find(std::string(name));
  return it == pathValues.end() ? std::string() : it->second;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  auto [lo, hi] = headers.equal_range("Cookie");
  for (auto it = lo; it != hi; ++it) {
    std::string_view rest = it->second;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = base::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (base::TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view v = base::TrimSpace(part.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

void Request::SetBodyReaders(RawReader raw, FormReader form) {
  body_ = std::make_shared<BodyState>();
  body_->raw = std::move(raw);
  body_->form = std::move(form);
}

namespace {

base::Error alreadyRead() { return base::Error(base::kInvalid, "request body already read"); }

}  // namespace

base::Result<std::string> Request::Body(size_t limit) const {
  if (!body_) return std::string();
  if (!body_->got) {
    if (body_->read) return base::Fail(alreadyRead());
    body_->read = true;
    // At most limit + 1 bytes are kept, so that a longer body shows.
    const size_t keep = limit == SIZE_MAX ? limit : limit + 1;
    std::string got;
    base::Status s = body_->raw([&](std::string_view piece) {
      got.append(piece.substr(0, keep - got.size()));
      return got.size() < keep;
    });
    if (s) {
      body_->got = std::move(got);
    } else {
      body_->got = std::unexpected(s.error());
    }
  }
  const auto& got = *body_->got;
  if (!got) return std::unexpected(got.error());
  if (got->size() > limit) return base::Fail(kBodyTooLarge);
  return *got;
}

base::Status Request::ReadBody(uint64_t limit, const BodySink& sink) const {
  if (!body_) return base::Ok();
  if (body_->read) return base::Fail(alreadyRead());
  body_->read = true;
  uint64_t total = 0;
  bool tooLarge = false, stopped = false;
  base::Status s = body_->raw([&](std::string_view piece) {
    if (piece.size() > limit - total) {
      tooLarge = true;
      if (total < limit) sink(piece.substr(0, static_cast<size_t>(limit - total)));
      return false;
    }
    total += piece.size();
    if (!sink(piece)) {
      stopped = true;
      return false;
    }
    return true;
  });
  if (tooLarge) return base::Fail(kBodyTooLarge);
  if (stopped) return base::Fail(kBodyStopped);
  return s;
}

base::Result<std::vector<FormField>> Request::ReadForm(uint64_t limit, const FormFileSink& files) const {
  if (!body_) return base::Fail(base::Error(base::kInvalid, "read form: no body"));
  if (body_->read) return base::Fail(alreadyRead());
  body_->read = true;
  std::vector<FormField> fields;
  bool inField = false;
  BodySink file;
  uint64_t total = 0;
  const base::Sentinel* why = nullptr;
  auto start = [&](const FormPartHead& head) {
    inField = head.filename.empty();
    file = nullptr;
    if (inField) {
      fields.push_back(FormField{head.name, {}});
    } else if (files) {
      file = files(head);
    }
    return true;
  };
  auto data = [&](std::string_view piece) {
    if (piece.size() > limit - total) {
      why = &kBodyTooLarge;
      return false;
    }
    total += piece.size();
    if (inField) {
      std::string& v = fields.back().value;
      if (v.size() + piece.size() > kFormFieldLimit) {
        why = &kFieldTooLarge;
        return false;
      }
      v.append(piece);
      return true;
    }
    if (file && !file(piece)) {
      why = &kBodyStopped;
      return false;
    }
    return true;
  };
  base::Status s = body_->form(Header("Content-Type"), start, data);
  if (why != nullptr) return base::Fail(*why);
  if (!s) return base::Fail("read form", s.error());
  return fields;
}

bool ValidHeaderValue(std::string_view v) { return v.find_first_of(std::string_view("\r\n\0", 3)) == v.npos; }

bool Response::SetHeader(std::string_view name, std::string_view value) {
  DelHeader(name);
  return AddHeader(name, value);
}

bool Response::AddHeader(std::string_view name, std::string_view value) {
  if (!ValidHeaderValue(name) || !ValidHeaderValue(value)) {
    base::Logger()->warn("Header {} left out: its value would split the answer", base::Quote(name));
    return false;
  }
  headers.emplace(std::string(name), std::string(value));
  return true;
}

void Response::DelHeader(std::string_view name) {
  auto [lo, hi] = headers.equal_range(name);
  headers.erase(lo, hi);
}

void Response::CollectStream() {
  if (!stream) return;
  struct ToBody : BodyWriter {
    std::string& out;
    explicit ToBody(std::string& o) : out(o) {}
    bool Write(std::string_view piece) override {
      out.append(piece);
      return true;
    }
    bool Gone() const override { return false; }
  } w(body);
  BodyProducer p = std::move(stream);
  stream = nullptr;
  p(w);
}

std::string Response::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int h = hexValue(s[i + 1]), l = hexValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
  }
  return out;
}

std::string CleanPath(std::string_view p, bool keepTrailing) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t slash = p.find('/', i);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view seg = p.substr(i, slash - i);
    i = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  bool trailing = !p.empty() && (p.back() == '/' || p.ends_with("/.") || p.ends_with("/.."));
  if (keepTrailing && trailing) out.push_back('/');
  return out;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  r.path = PercentDecode(target.substr(0, q));
  if (q != std::string_view::npos) {
    r.rawQuery = std::string(target.substr(q + 1));
    r.query = ParseQuery(r.rawQuery);
  }
  if (!body.empty()) {
    auto b = std::make_shared<const std::string>(std::move(body));
    r.SetBodyReaders(
        [b](const BodySink& data) -> base::Status {
          data(*b);
          return base::Ok();
        },
        [b](std::string_view contentType, const std::function<bool(const FormPartHead&)>& start,
            const BodySink& data) -> base::Status {
          return ReadFormBody(contentType, start, data, [b](const BodySink& sink) {
            sink(*b);
            return base::Ok();
          });
        });
  }
  return r;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

void PlainText(Response& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

}  // namespace pel::web
