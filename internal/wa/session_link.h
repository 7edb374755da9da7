#pragma once
// The session store's side of the bridge: the linked-device library's
// credentials and keys, kept in the device's session database and read and
// written only by the bridge's client. Values are the library's own JSON
// texts, stored as they come.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/wa/wa.h"

namespace pel::wa::detail {

// The device's link credentials; nullopt when it has none yet (a device made
// by NewDevice has none until SaveLinkCreds, whatever an earlier one left).
[[nodiscard]] Result<std::optional<std::string>> LoadLinkCreds(const Device& d, const base::Context& ctx);
// Stores the credentials and takes the device's identity from them. A fresh
// device's first save also drops the keys an earlier device left.
[[nodiscard]] Status SaveLinkCreds(const Device& d, const base::Context& ctx, std::string_view creds);
// Sets the device's address, hidden id and push name from credentials: paired
// exactly when they hold "account" (a phone-code request fills "me" before
// anything is paired). Fails on text that is not the library's credentials.
[[nodiscard]] Status TakeLinkIdentity(const Device& d, std::string_view creds);

// The stored values of one key type, by id; ids not stored are left out.
[[nodiscard]] Result<base::Json> GetLinkKeys(const Device& d, const base::Context& ctx, std::string_view type,
                                             const std::vector<std::string>& ids);
// Applies {type: {id: text or null}} in one transaction: null deletes.
[[nodiscard]] Status SetLinkKeys(const Device& d, const base::Context& ctx, const base::Json& data);

// The library's text form of an address ("user_agent:device@server") in ours.
[[nodiscard]] Result<JID> ParseLibraryJID(std::string_view s);

}  // namespace pel::wa::detail
