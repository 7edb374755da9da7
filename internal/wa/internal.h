#pragma once
// Helpers shared by the files of this module only.

#include <optional>
#include <string>
#include <string_view>

#include "internal/wa/wa.h"

namespace pel::wa {
struct BridgeConfig;
}

namespace pel::wa::detail {

// The phone's media-retry answer as it travels: the notification sealed with a
// key derived from the media key and the IV, with a tag, so that only the
// holder of the media key opens it.
std::string SealMediaRetry(const proto::MediaRetryNotification& n, std::string_view mediaKey, std::string_view iv);
Result<proto::MediaRetryNotification> OpenMediaRetry(std::string_view sealed, std::string_view mediaKey,
                                                     std::string_view iv);
// What an error node in the phone's media-retry answer means: code 2 is
// kNotAvailableOnPhone, any other a plain failure.
base::Error MediaRetryError(int code);

// A group record from the script's JSON form: {"jid", "name", "created",
// "participants": [{"jid", "phone_number", "lid", "display_name"}]}.
Result<GroupInfo> GroupFromJSON(const base::Json& j);

// A protobuf message from its JSON form (keys are the schema's names).
Status FromProtoJSON(const base::Json& j, google::protobuf::Message& out);

// The two requests to the own phone: older history of a chat before anchor,
// and a message the phone should send again. own is the account's address,
// when paired.
proto::Message HistorySyncRequest(const MessageInfo& anchor, int count);
proto::Message UnavailableMessageRequest(const std::optional<JID>& own, const JID& chat, const JID& sender,
                                         std::string_view id);

// A value sealed with AES-256-GCM under a 32-byte key, aad bound to it: a
// version byte, the random 12-byte nonce, the ciphertext, the 16-byte tag.
[[nodiscard]] Result<std::string> Seal(std::string_view key, std::string_view aad, std::string_view plain);
// The plain value; kKeysUnreadable when it doesn't open with key and aad.
[[nodiscard]] Result<std::string> Unseal(std::string_view key, std::string_view aad, std::string_view sealed);

// The SHA-256 of a regular file (not through a link), in lower-case hex.
[[nodiscard]] Result<std::string> FileSHA256(const std::string& path);
// Whether the bridge's runtime and script still have the hashes the config
// carries (none carried: nothing to check); kBridgeChanged otherwise.
[[nodiscard]] Status CheckBridgeFiles(const BridgeConfig& cfg);

}  // namespace pel::wa::detail
