#include "internal/base/json.h"

namespace pel::base {

std::string DumpJSON(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string DumpJSON(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

Result<Json> ParseJSON(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    // Parse again with exceptions only to get the position for the message.
    try {
      Json ignored = Json::parse(text);
      (void)ignored;
    } catch (const Json::parse_error& e) {
      return Fail(std::string("invalid JSON: ") + e.what());
    }
    return Fail("invalid JSON");
  }
  return j;
}

}  // namespace pel::base
