#pragma once
// The web server behind its face: the services that own the server's state,
// each with its lock, for the handler files that use them.
//
// What the services keep between requests, and the key that says it is still
// current. Every write that reaches its commit moves the archive's change
// generation (DB::Generation, which also moves when another process is seen
// to have written). The other keys are the archive's logs, which its triggers
// (internal/store/schema.sql and schema.cc) write inside the write itself:
//   message_change      a message inserted, deleted or changed in what the pages
//                       read, or its file row, a value it names, a relation
//   chat_change         anything of a chat's row of the chat list
//   chat_version        a number per chat: a message of it, their file rows and
//                       stored files, the chat's name
//   people_version      any identity, address or name
//   case_input_version  roles, keep modes, aliases, codes read from media,
//                       failure types, reading rules, decisions, merges
//
//  kept structure          what it keeps                   current while             writes that move the key
//  ----------------------  ------------------------------  ------------------------  -------------------------
//  Memos                   the home page's and the chat    the generation, and less  every write; the chat
//  (memos.h)               list's answers, encoded         than 120 s old            list's is also dropped by
//                                                                                    a keep, pin, role or track
//
//  CaseIndex               the case index, and the case    the generation (after a   every write; a change of
//  (case_index.h)          list's figures of a few         60 s grace) and           case_input_version; forget
//                          filters over it                 case_input_version        after decisions, codes, jobs
//
//  its cases::Builder      the candidate messages, read    message_change's last     a message, its file row,
//                          between builds                  entry                     values or relations
//
//  MediaGrid's keys and    every message with a file row   message_change's last     the same
//  deleted keys            (time, chat, kind, status);     entry (log_kept.h)
//  (media_keys.h,          the deleted messages whose
//  deleted_keys.h)         text or file stayed
//
//  Units' keys             every message that names a      message_change's last     the same
//  (units.h, unit_keys.h)  value, and its namings          entry (log_kept.h)
//
//  Posts' readings         the posts of a role's chats     message_change's last     the same; the summary also
//  (posts/kept.h)          kept in full, and the summary   entry and those chats;    a merge, a delete for me,
//                          of the last walk over them      the summary's merges,     read at every request
//                                                          deletes for me and chats
//
//  Posts' answers          recent answers by role and      the generation, and less  every write
//  (posts/posts.h)         query; the labelled lines of    than 120 s old; a text's
//                          recent texts                    lines stand for the text
//
//  Browsing's chat rows    the chat list's rows            chat_change's last entry  a chat's row, alias, keep,
//  (chats.h)                                                                         held files, pin, role, totals
//                          each chat's newest message      its number in             a message of the chat, its
//                                                          chat_version, and the     file row or stored file, the
//                                                          identity merges           chat's name; a merge
//                          each row's encoded answer       the people version and    a name, address or identity
//                                                          the row's fields
//
//  Browsing's people       every identity's names,         people_version            an identity, address or name
//  (records.h)             addresses and merges
//
//  Browsing's last-saved   the newest ts_archived          the generation, and the   every write
//  mark (browsing.h)                                       greatest message id
//
//  Browsing's review       the links waiting for review    the generation            every write
//  count (browsing.h)
//
//  Searches' memos         each recent filter's total,     the generation; a tally:  every write; a message
//  (searches.h)            facets and months, its tally    message_change's last     written, a keep mode
//                          and its order of matches        entry, the greatest id,
//                                                          the chats kept in full
//
//  Searches' senders'      messages by sender              how many chats            a message (sender_total
//  sums (searches.h)                                       chat_version numbers,     moves with chat_version)
//                                                          and their sum
//
//  Searches' suggestion    every chat with a message,      each chat's number in     a message of the chat, its
//  chats (searches.h)      titled                          chat_version, and the     name; a name, address or
//                                                          people version            identity
//
//  PhotoScans' idle mark   that a pass found no photo      message_change's last     a message or its file row;
//  (photo_scans.h)         left to scan                    entry and                 a keep mode, a code
//                                                          case_input_version
//
//  MediaGrid's thumbnails  JPEG thumbnails in thumbs/      the file's hash and the   none: a hash names its bytes
//  (media_grid.h)                                          size
//
// kept_test.cc follows every table that the readings kept by a log read,
// through the archive's triggers, to that log. A page that comes to read a
// table its structure's log is not told of shows what was there before until
// something else moves the key: give the table a trigger that writes the log
// (with an upgrade for the archives made before it), or read it anew at every
// request.
//
// The lock order of the whole program is written at the archive's write mutex
// (internal/store/db.h); each service's header says what its locks guard.

#include <memory>

#include "internal/web/guard.h"
#include "internal/web/live.h"
#include "internal/web/server.h"

namespace pel::web {

class Memos;
class CaseIndex;
class Browsing;
class MediaGrid;
class Units;
class Searches;
class Posts;
class PhotoScans;
class Backups;
class Jobs;

// The services read the face's fields through face when they need them,
// since the shell sets those after the server is made. Each service is held
// by pointer, so that this header names none of theirs: a file includes the
// headers of the services it uses (impl.cc makes them all).
struct Server::Impl {
  explicit Impl(const Server& f);
  // Ends the jobs first: their bodies use the other services.
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Live capture as the pages use it: the face's LiveLink, else its
  // Listener; null without live capture.
  std::shared_ptr<web::Live> live() const;
  // The link record for the pages (link.cc), with the QR code when asked.
  base::OrderedJson link(bool withQR) const;

  const Server& face;

 private:
  // Made in this order and ended in the reverse one; Jobs last, so that it
  // goes first.
  std::unique_ptr<Memos> memos_;
  std::unique_ptr<CaseIndex> cases_;
  std::unique_ptr<Browsing> browsing_;
  std::unique_ptr<MediaGrid> media_;
  std::unique_ptr<Units> units_;
  std::unique_ptr<Searches> searches_;
  std::unique_ptr<Posts> posts_;
  std::unique_ptr<PhotoScans> scans_;
  std::unique_ptr<Backups> backups_;
  std::unique_ptr<Jobs> jobs_;

 public:
  // The services, bound once in the constructor.
  Memos& memos;
  CaseIndex& cases;
  Browsing& browsing;
  MediaGrid& media;
  Units& units;
  Searches& searches;
  Posts& posts;
  PhotoScans& scans;
  Backups& backups;
  Jobs& jobs;
};

}  // namespace pel::web
