#pragma once
// Where an export's messages go: an export chat that already holds them
// (recognised by content), the chat the caller named, or a new chat named
// after the caller's name, the Markdown title, the file's name or its senders.
// The reads here go through the connection pool outside any transaction, and
// every failed read counts as a no.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/importexport/internal.h"
#include "internal/importexport/keys.h"
#include "internal/store/db.h"

namespace pel::importexport {

// The id part of an export chat: the comparison form of the name with a-z,
// 0-9 and every non-ASCII character kept, other runs made one "-", and "-"
// trimmed from both ends.
std::string slug(std::string_view name);
// 6 hex digits from the first three keys that are not empty.
std::string shortKey(const Keys& keys);
// The first text that is not blank, trimmed; empty when none is.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// A chat or an alias with this id exists.
bool chatExists(const base::Context& ctx, store::DB& db, std::string_view id);
// The chat's name was made up from its senders.
bool isMadeUp(const base::Context& ctx, store::DB& db, std::string_view chatID);
// The name of the chat with this id, or of the chat it is an alias of.
std::string chatName(const base::Context& ctx, store::DB& db, std::string_view id);

// The export is of a group: a notice of members added, removed or leaving, or
// of the group made; or two senders other than "You".
bool isGroup(const Entries& entries);
// A name made from the senders: "Chat with A", "A and B", "A, B and 3 others",
// or "Imported chat".
std::string peopleName(const Entries& entries);

// The entries' messages are already in that export chat: of at most 79
// samples within its span, at least 9 in 10 (and at least min(3, samples))
// are found by their stanza id with the same text (media by id alone).
bool contentMatches(const base::Context& ctx, store::DB& db, std::string_view chatID, const Entries& entries,
                    const Keys& keys);

struct FoundChat {
  std::string id;  // empty when none
  std::string name;
};
// The first export chat (or export alias) of a fitting type that holds these
// messages.
FoundChat sameChat(const base::Context& ctx, store::DB& db, const Entries& entries, const Keys& keys, bool group);
// sameChat, else the chat named by the import when it exists and holds them.
FoundChat findChat(const base::Context& ctx, store::DB& db, const Entries& entries, const Keys& keys,
                   std::string_view idFromName, std::string_view name);

// Why a chat of the same name was kept apart.
std::string sameNameWhy(const base::Context& ctx, store::DB& db, std::string_view chatID, const Entries& entries);

// The span of send times of an export chat's messages; zeros when none or on a
// failed read.
struct Span {
  int64_t first = 0, last = 0;
};
Span chatSpan(const base::Context& ctx, store::DB& db, std::string_view exportChatID);

// An entry's time in milliseconds.
inline int64_t entryMS(const Entry& e) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(e.Time.time_since_epoch()).count();
}

// The kinds that carry a file.
bool isMediaKind(std::string_view kind);

}  // namespace pel::importexport
