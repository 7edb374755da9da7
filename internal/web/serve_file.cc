#include "internal/web/serve_file.h"

#include <sys/stat.h>

#include <ctime>

namespace pel::web {

namespace fs = std::filesystem;
using base::Fail;

std::string httpDate(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
  std::string s(base::TrimSpace(text));
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return static_cast<int64_t>(::timegm(&tm));
}

namespace {

struct Range {
  uint64_t start = 0;
  uint64_t length = 0;
};
enum class RangeKind { kNone, kOne, kUnsatisfiable };

// One "bytes=" range of a file of `size` bytes. Several ranges, or a header
// that doesn't read, are treated as no range at all.
RangeKind parseRange(std::string_view h, uint64_t size, Range& out) {
  h = base::TrimSpace(h);
  if (!h.starts_with("bytes=")) return RangeKind::kNone;
  std::string_view spec = base::TrimSpace(h.substr(6));
  if (spec.find(',') != std::string_view::npos) return RangeKind::kNone;
  size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeKind::kNone;
  auto num = [](std::string_view v, uint64_t& n) {
    v = base::TrimSpace(v);
    if (v.empty() || v.size() > 19) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t a = 0, b = 0;
  std::string_view first = spec.substr(0, dash), second = spec.substr(dash + 1);
  if (base::TrimSpace(first).empty()) {
    // The last b bytes.
    if (!num(second, b)) return RangeKind::kNone;
    if (b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    b = std::min(b, size);
    out = {size - b, b};
    return RangeKind::kOne;
  }
  if (!num(first, a)) return RangeKind::kNone;
  if (base::TrimSpace(second).empty()) {
    b = size == 0 ? 0 : size - 1;
  } else if (!num(second, b) || b < a) {
    return RangeKind::kNone;
  }
  if (a >= size) return RangeKind::kUnsatisfiable;
  b = std::min(b, size - 1);
  out = {a, b - a + 1};
  return RangeKind::kOne;
}

}  // namespace

void serveFile(Response& w, const Request& r, const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    PlainText(w, 404, "404 page not found");
    return;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const int64_t modified = st.st_mtim.tv_sec;
  w.SetHeader("Last-Modified", httpDate(modified));
  w.SetHeader("Accept-Ranges", "bytes");

  if (auto ius = parseHTTPDate(r.Header("If-Unmodified-Since")); ius && modified > *ius) {
    w.status = 412;
    return;
  }
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (auto ims = parseHTTPDate(r.Header("If-Modified-Since"));
      ims && getOrHead && r.Header("If-None-Match").empty() && modified <= *ims) {
    w.DelHeader("Content-Type");
    w.DelHeader("Content-Length");
    w.status = 304;
    return;
  }

  FileBody body{path, 0, size};
  std::string rangeHeader = r.Header("Range");
  std::string ifRange = r.Header("If-Range");
  bool rangeApplies = !rangeHeader.empty() && getOrHead &&
                      (ifRange.empty() || parseHTTPDate(ifRange) == std::optional<int64_t>(modified));
  if (rangeApplies) {
    Range range;
    switch (parseRange(rangeHeader, size, range)) {
      case RangeKind::kNone:
        break;
      case RangeKind::kUnsatisfiable:
        w.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        PlainText(w, 416, "invalid range: failed to overlap");
        return;
      case RangeKind::kOne:
        w.status = 206;
        w.SetHeader("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size));
        body.offset = range.start;
        body.length = range.length;
        break;
    }
  }
  w.file = body;
}

}  // namespace pel::web
