// The raw log's form of a message event, written before anything is derived
// from it and read back by replay and the history worker.

#include "internal/listener/listener.h"

namespace pel::listener {

Result<std::string> encodeMessage(const wa::MessageEvent& ev) {
  // Bytes that are no message would not read back as one.
  if (!ev.Unreadable.empty()) return base::Fail("encode message: " + ev.Unreadable);
  // The phone's own bytes when the client kept them; re-encoding would
  // reorder fields.
  std::string bytes = ev.RawBytes;
  if (bytes.empty() && !ev.RawMessage.SerializeToString(&bytes)) {
    return base::Fail("encode message: protobuf serialisation failed");
  }
  base::OrderedJson j = base::OrderedJson::object();
  j["info"] = wa::ToJSON(ev.Info);
  j["message"] = base::Base64Encode(bytes);
  if (ev.RetryCount != 0) j["retry"] = ev.RetryCount;
  return base::DumpJSON(j);
}

Result<wa::MessageEvent> DecodeMessage(std::string_view payload) {
  base::OrderedJson j = base::OrderedJson::parse(payload, nullptr, false);
  if (j.is_discarded()) return base::Fail("decode raw message: not valid JSON");
  if (!j.is_object()) return base::Fail("decode raw message: not a JSON object");
  wa::MessageEvent ev;
  if (auto it = j.find("info"); it != j.end()) {
    auto info = wa::MessageInfoFromJSON(*it);
    if (!info) return base::Fail("decode raw message", info.error());
    ev.Info = std::move(*info);
  }
  if (auto it = j.find("message"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("decode raw message: \"message\" is not a text");
    auto bytes = base::Base64Decode(it->get<std::string>());
    if (!bytes) return base::Fail("decode raw message: \"message\" is not Base64");
    if (!ev.RawMessage.ParseFromString(*bytes)) return base::Fail("decode raw message: malformed protobuf");
    ev.RawBytes = std::move(*bytes);
  }
  if (auto it = j.find("retry"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return base::Fail("decode raw message: \"retry\" is not a whole number");
    ev.RetryCount = it->get<int>();
  }
  wa::UnwrapRaw(ev);
  return ev;
}

}  // namespace pel::listener
