#pragma once
// JSON through nlohmann-json. Dumping never throws on invalid UTF-8 in stored text:
// such bytes become U+FFFD.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pel::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::string DumpJSON(const Json& j);
std::string DumpJSON(const OrderedJson& j);
// Parses a JSON text; the error names the position of the fault.
Result<Json> ParseJSON(std::string_view text);

}  // namespace pel::base
