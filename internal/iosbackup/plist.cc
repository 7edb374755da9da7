#include "internal/iosbackup/plist.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace pel::iosbackup {
using base::Fail;

namespace {

// Property lists of a backup are small (a keybag and a few facts); a larger file
// is damaged or hostile and is not read into memory.
constexpr size_t kMaxPlistBytes = 64 << 20;
// Nesting deeper than this is refused instead of recursed into.
constexpr int kMaxDepth = 64;

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

Result<Value> convert(plist_t node, int depth) {
  if (depth > kMaxDepth) return Fail("nested too deeply");
  Value out;
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      out.v = b != 0;
      break;
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      out.v = static_cast<int64_t>(u);
      break;
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      out.v = d;
      break;
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t n = 0;
      const char* p = plist_get_string_ptr(node, &n);
      out.v = std::string(p ? p : "", p ? n : 0);
      break;
    }
    case PLIST_DATA: {
      uint64_t n = 0;
      const char* p = plist_get_data_ptr(node, &n);
      out.v = Data{std::string(p ? p : "", p ? n : 0)};
      break;
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      out.v = Date{Time(std::chrono::seconds(kAppleEpoch + sec) + std::chrono::microseconds(usec))};
      break;
    }
    case PLIST_UID: {
      uint64_t u = 0;
      plist_get_uid_val(node, &u);
      out.v = Uid{u};
      break;
    }
    case PLIST_ARRAY: {
      Array a;
      uint32_t n = plist_array_get_size(node);
      a.reserve(n);
      for (uint32_t i = 0; i < n; ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return item;
        a.push_back(std::move(*item));
      }
      out.v = std::move(a);
      break;
    }
    case PLIST_DICT: {
      Dict d;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (val == nullptr) {
          std::free(key);
          break;
        }
        std::string k = key ? key : "";
        std::free(key);
        auto item = convert(val, depth + 1);
        if (!item) {
          std::free(it);
          return item;
        }
        d.insert_or_assign(std::move(k), std::move(*item));
      }
      std::free(it);
      out.v = std::move(d);
      break;
    }
    default:
      break;
  }
  return out;
}

Result<Value> decode(std::string_view bytes) {
  if (bytes.size() > kMaxPlistBytes) return Fail("decoding plist: larger than a property list can be");
  plist_t raw = nullptr;
  if (!bytes.empty()) plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return Fail("decoding plist: not a binary or XML property list");
  auto v = convert(root.get(), 0);
  if (!v) return Fail("decoding plist", v.error());
  return v;
}

std::optional<int64_t> parseInt(std::string_view s) {
  s = base::TrimSpace(s);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

Result<Value> decodePlistValue(std::string_view bytes) { return decode(bytes); }

Result<Dict> decodePlist(std::string_view bytes) {
  auto v = decode(bytes);
  if (!v) return std::unexpected(v.error());
  auto* d = std::get_if<Dict>(&v->v);
  if (d == nullptr) return Fail("decoding plist: top level is not a dictionary");
  return std::move(*d);
}

base::Error openError(const std::filesystem::path& path, int err) {
  base::Error e = base::OSError("open", path, err);
  if (err == ENOENT) return base::Error(base::kNotFound, e.Message());
  return e;
}

Result<std::string> readHead(const std::filesystem::path& path, size_t max) {
  // Non-blocking, so that a pipe put in a backup's place can't stall the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(openError(path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(base::OSError("read", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  std::string data;
  char buf[65536];
  while (data.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(base::OSError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<Dict> readPlistFile(const std::filesystem::path& path) {
  auto data = readHead(path, kMaxPlistBytes + 1);  // one byte more than decode takes
  if (!data) return std::unexpected(data.error());
  return decodePlist(*data);
}

const Value* lookup(const Dict& d, std::string_view key) {
  auto it = d.find(key);
  return it == d.end() ? nullptr : &it->second;
}

std::string stringValue(const Value* v) {
  if (v == nullptr) return {};
  if (auto s = std::get_if<std::string>(&v->v)) return *s;
  if (auto b = std::get_if<Data>(&v->v)) return b->bytes;
  return {};
}

std::optional<std::string> bytesValue(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto b = std::get_if<Data>(&v->v)) return b->bytes;
  if (auto s = std::get_if<std::string>(&v->v)) return *s;
  return std::nullopt;
}

bool boolValue(const Value* v) {
  if (v == nullptr) return false;
  if (auto b = std::get_if<bool>(&v->v)) return *b;
  if (auto s = std::get_if<std::string>(&v->v)) {
    std::string_view t = base::TrimSpace(*s);
    return t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True";
  }
  auto i = asInt64(v);
  return i && *i != 0;
}

std::optional<int64_t> asInt64(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto b = std::get_if<bool>(&v->v)) return *b ? 1 : 0;
  if (auto i = std::get_if<int64_t>(&v->v)) return *i;
  if (auto d = std::get_if<double>(&v->v)) {
    if (!std::isfinite(*d)) return std::nullopt;
    double t = std::trunc(*d);
    // Outside the 64-bit range the conversion would be undefined; saturate.
    if (t >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (t <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  if (auto s = std::get_if<std::string>(&v->v)) return parseInt(*s);
  return std::nullopt;
}

std::optional<Time> floatSecondsToTime(int64_t baseSeconds, double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double whole = std::trunc(seconds);
  // Time holds about ±292 years around 1970 in nanoseconds.
  constexpr double kLimit = 9.2e9;
  double total = static_cast<double>(baseSeconds) + whole;
  if (total > kLimit || total < -kLimit) return std::nullopt;
  auto ns = static_cast<int64_t>(std::trunc((seconds - whole) * 1e9));
  return Time(std::chrono::seconds(baseSeconds + static_cast<int64_t>(whole)) + std::chrono::nanoseconds(ns));
}

std::optional<Time> asUnixTime(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto d = std::get_if<double>(&v->v)) return floatSecondsToTime(0, *d);
  if (auto t = std::get_if<Date>(&v->v)) return t->t;
  if (auto d = v->dict()) {
    const Value* ns = lookup(*d, "NS.time");
    if (ns == nullptr) return std::nullopt;
    if (auto r = std::get_if<double>(&ns->v)) return floatSecondsToTime(kAppleEpoch, *r);
    auto i = asInt64(ns);
    if (!i) return std::nullopt;
    return floatSecondsToTime(kAppleEpoch, static_cast<double>(*i));
  }
  auto i = asInt64(v);
  if (!i) return std::nullopt;
  if (*i > 9'000'000'000 || *i < -9'000'000'000) return std::nullopt;
  return Time(std::chrono::seconds(*i));
}

bool isFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace pel::iosbackup
