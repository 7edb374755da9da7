#include "internal/web/http/serve_content.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>

namespace pel::web {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Whether an If-Match / If-None-Match list holds the ETag ("*" holds any);
// weak compares W/"x" as "x".
bool listHolds(std::string_view list, std::string_view etag, bool weak) {
  if (etag.empty()) return false;
  while (!list.empty()) {
    list = base::TrimSpace(list);
    if (list.starts_with("*")) return true;
    bool isWeak = list.starts_with("W/");
    if (isWeak) list.remove_prefix(2);
    if (list.empty() || list.front() != '"') return false;
    size_t end = list.find('"', 1);
    if (end == std::string_view::npos) return false;
    std::string_view tag = list.substr(0, end + 1);
    if (tag == etag && (weak || !isWeak)) return true;
    list.remove_prefix(end + 1);
    list = base::TrimSpace(list);
    if (!list.empty() && list.front() == ',') list.remove_prefix(1);
  }
  return false;
}

// The one range of a "bytes=" header over size bytes: start and length; nullopt
// for a header to ignore (not bytes, several ranges); length 0 for unsatisfiable.
struct Span {
  uint64_t start = 0, length = 0;
};
std::optional<Span> parseRange(std::string_view h, uint64_t size, bool& unsatisfiable) {
  unsatisfiable = false;
  if (!h.starts_with("bytes=")) return std::nullopt;
  std::string_view spec = base::TrimSpace(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view a = base::TrimSpace(spec.substr(0, dash)), b = base::TrimSpace(spec.substr(dash + 1));
  auto num = [](std::string_view s, uint64_t& out) {
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!num(b, y)) return std::nullopt;
    if (y == 0 || size == 0) {
      unsatisfiable = true;
      return Span{};
    }
    y = std::min(y, size);
    return Span{size - y, y};
  }
  if (!num(a, x)) return std::nullopt;
  if (x >= size) {
    unsatisfiable = true;
    return Span{};
  }
  if (b.empty()) return Span{x, size - x};
  if (!num(b, y) || y < x) return std::nullopt;
  y = std::min(y, size - 1);
  return Span{x, y - x + 1};
}

void notModified(Response& w) {
  w.status = 304;
  w.DelHeader("Content-Type");
  w.DelHeader("Content-Length");
  w.body.clear();
  w.file.reset();
}

}  // namespace

std::string HTTPDate(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  char day[4] = {}, mon[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  std::string text(s);
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &d, mon, &y, &hh, &mm, &ss) != 7)
    return std::nullopt;
  int m = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(mon) == kMonths[i]) m = i;
  if (m < 0) return std::nullopt;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m;
  tm.tm_mday = d;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

void ServeContent(Response& w, const Request& r, const Content& c) {
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  int64_t modSec = c.modifiedMS / 1000;
  if (!c.etag.empty()) w.SetHeader("ETag", c.etag);
  if (c.modifiedMS > 0) w.SetHeader("Last-Modified", HTTPDate(c.modifiedMS));

  // Preconditions, in the order browsers and caches rely on.
  std::string ifMatch = r.Header("If-Match");
  if (!ifMatch.empty()) {
    if (!listHolds(ifMatch, c.etag, false)) {
      PlainText(w, 412, "Precondition Failed");
      return;
    }
  } else if (auto since = ParseHTTPDate(r.Header("If-Unmodified-Since")); since && c.modifiedMS > 0) {
    if (modSec > *since / 1000) {
      PlainText(w, 412, "Precondition Failed");
      return;
    }
  }
  std::string ifNone = r.Header("If-None-Match");
  if (!ifNone.empty()) {
    if (listHolds(ifNone, c.etag, true)) {
      if (getOrHead) {
        notModified(w);
      } else {
        PlainText(w, 412, "Precondition Failed");
      }
      return;
    }
  } else if (auto since = ParseHTTPDate(r.Header("If-Modified-Since")); since && getOrHead && c.modifiedMS > 0) {
    if (modSec <= *since / 1000) {
      notModified(w);
      return;
    }
  }

  w.SetHeader("Content-Type", c.mime);
  w.SetHeader("Accept-Ranges", "bytes");
  Span span{0, c.size};
  std::string range = r.Header("Range");
  bool useRange = !range.empty() && getOrHead;
  if (useRange) {
    // If-Range: only when the browser's copy is the current one.
    std::string ifRange = r.Header("If-Range");
    if (!ifRange.empty()) {
      if (ifRange.starts_with("\"") || ifRange.starts_with("W/")) {
        useRange = ifRange == c.etag;
      } else {
        auto at = ParseHTTPDate(ifRange);
        useRange = at && c.modifiedMS > 0 && modSec == *at / 1000;
      }
    }
  }
  if (useRange) {
    bool bad = false;
    auto got = parseRange(range, c.size, bad);
    if (bad) {
      w.SetHeader("Content-Range", "bytes */" + std::to_string(c.size));
      PlainText(w, 416, "Range Not Satisfiable");
      return;
    }
    if (got) {
      span = *got;
      w.status = 206;
      w.SetHeader("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                       std::to_string(span.start + span.length - 1) + "/" + std::to_string(c.size));
    }
  }
  if (c.file) {
    w.file = FileBody{*c.file, span.start, span.length};
    w.body.clear();
  } else {
    w.body.assign(c.data.substr(span.start, span.length));
  }
}

void ServeFile(Response& w, const Request& r, const std::filesystem::path& path, std::string_view mime) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PlainText(w, 404, "404 page not found");
    return;
  }
  Content c;
  c.mime = std::string(mime);
  c.modifiedMS = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  c.size = static_cast<uint64_t>(st.st_size);
  c.file = path;
  ServeContent(w, r, c);
}

}  // namespace pel::web
