#pragma once
// One row of the chat list, also the home page's recent chats and the chats
// the search box suggests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/web/records.h"

namespace pel::web {

struct apiChat {
  std::string ID;
  std::string Name;
  bool Group = false;
  bool Export = false;  // an export chat not yet joined to its real chat
  int64_t Count = 0;    // messages, stubs not counted
  int64_t Media = 0;    // of them, photos, videos, GIFs, stickers, voice, audio and files
  int64_t From = 0, To = 0;
  std::optional<apiMsg> Last;  // the newest message, for chats kept in full
  std::string Keep;            // "full" or "latest"
  int64_t Held = 0;            // older messages held back
  bool Pinned = false;
  std::string Role;
};
// Keys id, name, group, export, count, media, from, to, last, keep, held,
// pinned, role; export, last, held, pinned and role only when set.
base::OrderedJson toJSON(const apiChat& c);

// The chat list: every chat but aliases (broadcast, status and other kinds
// only with messages), newest activity first, then pinned chats first by pin
// time and chats kept in full before those kept "latest"; chats kept in full
// carry their newest message. limit 0 or less: no limit. Fails only when the
// list itself can't be read.
[[nodiscard]] base::Result<std::vector<apiChat>> chatList(reader& rd, people& pp, int64_t limit);

}  // namespace pel::web
