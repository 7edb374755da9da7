#pragma once
// Property lists as this reader holds them, decoded from the binary or XML form
// by libplist, and the small helpers that read values out of them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/iosbackup/iosbackup.h"

namespace pel::iosbackup {

struct Value;
// Dictionaries keep their keys sorted; property lists never repeat a key.
using Dict = std::map<std::string, Value, std::less<>>;
using Array = std::vector<Value>;
struct Data {
  std::string bytes;
};
// The object reference of a keyed archive: an index into its "$objects".
struct Uid {
  uint64_t index = 0;
};
struct Date {
  Time t{};
};

struct Value {
  // Integers arrive as 64 bits; libplist keeps no sign, so a value read from a
  // negative integer is negative here.
  std::variant<std::monostate, std::string, Data, bool, int64_t, double, Date, Uid, Array, Dict> v;

  const Dict* dict() const { return std::get_if<Dict>(&v); }
  const Array* array() const { return std::get_if<Array>(&v); }
};

// Decodes a property list in either form; the top level must be a dictionary.
// Errors: "decoding plist: <why>", "decoding plist: top level is not a dictionary".
[[nodiscard]] Result<Dict> decodePlist(std::string_view bytes);
// Decodes any value (the top level of a file's metadata may be anything).
[[nodiscard]] Result<Value> decodePlistValue(std::string_view bytes);

// The error of a failed open; ENOENT carries base::kNotFound.
base::Error openError(const std::filesystem::path& path, int err);

// At most max bytes from the start of a file (all of a shorter one). A missing
// file fails with base::kNotFound inside the error.
[[nodiscard]] Result<std::string> readHead(const std::filesystem::path& path, size_t max);

// One property-list file. A missing file fails with base::kNotFound inside the
// error, so that callers can tell it from a damaged one.
[[nodiscard]] Result<Dict> readPlistFile(const std::filesystem::path& path);

// The value under key, or null.
const Value* lookup(const Dict& d, std::string_view key);

std::string stringValue(const Value* v);
std::optional<std::string> bytesValue(const Value* v);
bool boolValue(const Value* v);
std::optional<int64_t> asInt64(const Value* v);
std::optional<Time> asUnixTime(const Value* v);
// base + seconds, kept to whole nanoseconds; nullopt for a non-finite real or
// an instant outside what Time can hold.
std::optional<Time> floatSecondsToTime(int64_t baseSeconds, double seconds);
// The path exists (links followed) and is a regular file.
bool isFile(const std::filesystem::path& path);

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the epoch of Apple's dates.
inline constexpr int64_t kAppleEpoch = 978307200;

}  // namespace pel::iosbackup
