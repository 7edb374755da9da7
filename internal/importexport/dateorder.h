#pragma once
// The date order remembered for each export chat (meta "date_order:<chat>"),
// so that a later export of the chat is read the same way or refused.

#include <string>
#include <string_view>

#include "internal/importexport/importexport.h"
#include "internal/store/db.h"

namespace pel::importexport {

// The order one export chat's .txt was read in; an empty order is nothing
// remembered.
struct DateRecord {
  std::string order;  // "dmy", "mdy" or "ymd"
  bool guessed = false;
  std::string why;
  std::string file;  // the file it was read from, or "an earlier import"
};

// The record of an export chat, read through the pool; empty for an empty id,
// no row, a failed read or a value that isn't a record.
DateRecord storedOrder(const base::Context& ctx, store::DB& db, std::string_view chatID);
// The record as JSON text, its four keys always in this order.
std::string recordJSON(const DateRecord& r);
// Writes the record of a chat (insert or replace). Inside a Write.
[[nodiscard]] Status putOrder(store::Tx& tx, std::string_view chatID, const DateRecord& r);

// Inside the import's write, for a .txt import: remembers this import's order
// when none is stored, or when the stored one is a guess and this one isn't;
// then closes the chat's date_order_guessed gap when the order is settled, or
// opens (refreshes) it when it is a guess.
[[nodiscard]] Status keepOrder(store::Tx& tx, std::string_view exportChatID, std::string_view gapChat,
                               std::string_view fileName, const ImportResult& r);

}  // namespace pel::importexport
