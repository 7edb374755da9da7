#pragma once
// Test helpers that seed an archive for the case build: chats with their role
// and keep mode, and senders.

#include <string>

#include "internal/store/testutil/message_archive.h"

namespace pel::cases::testutil {

// A chat with a role ("" for none), kept in full unless said otherwise.
inline void AddChat(store::DB& db, const std::string& id, const std::string& role = "complaints", bool full = true) {
  store::testutil::MustWrite(db, [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto s =
            c.Exec("INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES(?, 'group', 1, 'test')", id);
        !s)
      return s;
    if (full) {
      if (auto s = c.Exec("INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES(?, 'full', 1, 'you')", id); !s)
        return s;
    }
    if (role.empty()) return base::Ok();
    return c.Exec("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES(?, ?, 1, 'you')", id, role);
  });
}

// A new identity for the phone number.
inline std::string AddPerson(store::DB& db, const std::string& phone) {
  std::string id;
  store::testutil::MustWrite(db, [&](store::Tx& tx) -> base::Status {
    id = store::testutil::Person(tx, "pn", phone);
    return base::Ok();
  });
  return id;
}

}  // namespace pel::cases::testutil
