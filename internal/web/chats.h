#pragma once
// One row of the chat list, also the home page's recent chats and the chats
// the search box suggests.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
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
  int64_t Version = 0;  // the chat's number in chat_version; not in the JSON
};
// Keys id, name, group, export, count, media, from, to, last, keep, held,
// pinned, role; export, last, held, pinned and role only when set.
base::OrderedJson toJSON(const apiChat& c);

// The chat list's rows between requests: each chat's newest message while
// the chat's number in chat_version stands (the archive raises it in every
// write that changes how one of the chat's messages shows) and the identity
// merges are the ones it was read under, its sender named anew each time; and
// each row's encoded JSON while nothing of the row changed. Any thread.
class chatRows {
 public:
  // The message kept for the chat at this version and these merges.
  std::optional<apiMsg> newest(const std::string& chat, int64_t version, const std::string& merges) const;
  // Keeps it, unless one of a later version is kept.
  void keepNewest(const std::string& chat, int64_t version, const std::string& merges, const apiMsg& m);
  using text = std::shared_ptr<const std::string>;
  // toJSON(c) encoded as Memos::json encodes it, c's newest message being the
  // one of its version and these merges.
  text encoded(const apiChat& c, const std::string& merges);
  // For each row of listed (rows as the tables hold them, before they are
  // named and given their newest message), its JSON as kept for it at this
  // people version and these merges; null where none is kept for them, and
  // everywhere when peopleVersion < 0. One look at the rows for the list.
  std::vector<text> encodedFor(const std::vector<apiChat>& listed, int64_t peopleVersion,
                               const std::string& merges) const;
  // Keeps json as what listed comes to at this people version and merges.
  void keepEncoded(const apiChat& listed, int64_t peopleVersion, const std::string& merges, const text& json);

  // What the list's statement reads of one chat, kept in the order it reads
  // them (the chat's row number).
  struct listedRow {
    int64_t rowid = 0;
    int64_t pinnedAt = 0;  // when pinned, else 0
    int64_t activity = 0;  // the newest message's time, or when first seen
    apiChat chat;          // as the tables hold it: stored name, no newest message
  };
  // The listed rows as of c's read transaction (which the caller holds),
  // before they are named and given their newest message: those of the chats
  // the chat list's change log (chat_change) names since the rows last kept
  // are read again, the rest are the kept ones; every chat is read when none
  // are kept or the log no longer reaches back to them.
  [[nodiscard]] base::Result<std::vector<listedRow>> listedAt(sqlite::Conn& c);

 private:
  // What a listed row is encoded from, with the people version it was named at.
  struct fields {
    std::string name, keep, role;
    bool group = false, pinned = false;
    int64_t count = 0, media = 0, from = 0, to = 0, held = 0, people = -1;
    bool of(const apiChat& listed, int64_t peopleVersion) const;
  };
  static fields fieldsOf(const apiChat& listed, int64_t peopleVersion);
  struct entry {
    int64_t version = -1;
    std::string merges;
    std::optional<apiMsg> msg;
    std::string key;               // every field of the row as encoded, but its newest message's own
    text json;                     // null until encoded
    std::optional<fields> listed;  // what json was made from, when made by a whole list
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, entry> byChat_;  // guarded by mu_
  // listMu_ guards list_: the listed rows as of the log's entry seq, shared
  // with the requests that read them. A leaf, held only to take or replace
  // them, never across a read.
  std::mutex listMu_;
  struct {
    int64_t seq = -1;  // -1: none kept
    std::shared_ptr<const std::vector<listedRow>> rows;
  } list_;
};

// The chat list: every chat but aliases (broadcast, status and other kinds
// only with messages), newest activity first, then pinned chats first by pin
// time and chats kept in full before those kept "latest"; chats kept in full
// carry their newest message, taken from rows where it holds it. limit 0 or
// less: no limit. Fails only when the list itself can't be read.
// merges: identityMerges as read in the same moment, for rows.
[[nodiscard]] base::Result<std::vector<apiChat>> chatList(reader& rd, people& pp, int64_t limit,
                                                          chatRows* rows = nullptr, const std::string& merges = "");
// The whole chat list as the memo "chats" keeps it: chatList's rows encoded,
// each row that nothing of changed since the last list taken from rows.
// peopleVersion: the people version pp's names stand for, or -1.
[[nodiscard]] base::Result<std::string> chatListJSON(reader& rd, people& pp, chatRows& rows, const std::string& merges,
                                                     int64_t peopleVersion);
// Every identity merge, as one text that differs whenever one does.
[[nodiscard]] base::Result<std::string> identityMerges(sqlite::Conn& c);

}  // namespace pel::web
