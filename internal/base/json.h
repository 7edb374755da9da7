#pragma once
// JSON through nlohmann-json. Dumping never throws on invalid UTF-8 in stored text:
// such bytes become U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace pel::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string DumpJSON(const Json& j);
std::string DumpJSON(const OrderedJson& j);
// Parses a JSON text; the error names the position of the fault.
Result<Json> ParseJSON(std::string_view text);

// An empty object with room for n keys. The keys of an ordered object are
// kept in a vector of pairs whose keys can't be moved, so each time it grows
// every value is copied, nested objects whole; records built key by key start
// from one of these.
inline OrderedJson ObjectWithRoom(size_t n) {
  OrderedJson j = OrderedJson::object();
  j.get_ref<OrderedJson::object_t&>().reserve(n);
  return j;
}

// Sets j[key] only when v says something: true, a number other than 0, or a
// text or list that isn't empty. For either kind of JSON object.
template <typename J, typename T>
void PutIf(J& j, const char* key, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    if (v) j[key] = v;
  } else if constexpr (std::is_integral_v<T>) {
    if (v != 0) j[key] = v;
  } else {
    if (!v.empty()) j[key] = v;
  }
}

}  // namespace pel::base
