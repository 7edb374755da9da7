#pragma once
// What a chat is for, as the user or the case engine decided it. The store only
// keeps the roles; their effects belong to the complaint cases and posts views.

#include <map>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Every chat's role (complaints, tests, other or ignore) by chat id as stored;
// an empty map on a failed read. Any thread.
std::map<std::string, std::string> ChatRoles(DB& db, const base::Context& ctx);
// The same through a connection the caller already reads with.
std::map<std::string, std::string> ChatRoles(sqlite::Conn& c);

// The role of exactly this chat id; empty when none or on a failed read.
std::string ChatRole(DB& db, std::string_view chatID);
std::string ChatRole(sqlite::Conn& c, std::string_view chatID);

// Sets the role of the alias-resolved chat (setBy "you" or "upgrade"), or
// clears it for an empty role. Any other role fails with kInvalid ("unknown
// chat role …") and writes nothing. Inside a Write.
[[nodiscard]] Status SetChatRole(Tx& tx, std::string_view chatID, std::string_view role, std::string_view setBy);

}  // namespace pel::store
