#pragma once
// The message record that every message list of the pages shows (apiMsg), the
// person references in it (apiPerson) and the per-request people cache, the
// shared message query every list starts from, and the two steps that turn its
// rows into records: scanAPI (what the row holds) and enrichAPI (quotes,
// mentions, codes, links, reactions and sources for the whole list at once).
//
// A handler makes one reader (the request's deadline and one pooled
// connection) and one people cache at its start and passes them to every step.
// Nothing here takes a lock; everything reads through the archive's pool.
//
// Typical use:
//   reader rd(DB, r.ctx);
//   people pp(rd);
//   auto msgs = queryMsgs(rd, pp, " WHERE m.chat_id=? ORDER BY m.ts_sent LIMIT 10", {chat});
//   if (msgs) enrichAPI(rd, *msgs, pp);

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/web/wording.h"

namespace pel::web {

// WhatsApp's address forms: a phone number on the user server, a hidden id.
inline constexpr std::string_view kUserServer = "@s.whatsapp.net";
inline constexpr std::string_view kLIDServer = "@lid";

// How long one request may read the archive; statements still running then are
// interrupted (through SQLite's progress handler).
inline constexpr std::chrono::seconds kRequestDeadline{15};
// A child of the request's context that ends at that deadline, for a
// handler's reads through functions that take a connection of their own.
inline base::Context readingCtx(const base::Context& request) { return request.WithTimeout(kRequestDeadline); }

// One request's reads: a child of the request's context that also ends at the
// deadline, and one pooled connection bound to it, taken on first use and held
// until the reader dies. One request's task only.
class reader {
 public:
  reader(std::shared_ptr<store::DB> db, const base::Context& parent,
         std::chrono::steady_clock::duration deadline = kRequestDeadline);
  reader(const reader&) = delete;
  reader& operator=(const reader&) = delete;
  // Ends the snapshot, if one was taken, and gives the connection back.
  ~reader();
  // The same before the reader dies, so that the request may call what reads
  // with a connection of its own; a later read takes a connection again.
  void release();

  // The connection, or why none could be had (the archive closed, the deadline).
  [[nodiscard]] base::Result<sqlite::Conn*> conn();
  // A meta value read on this reader's connection (a handler that holds one
  // never asks the pool for another); empty when absent or unreadable.
  std::string meta(std::string_view key);
  // From here on every statement of this reader sees the archive as of its
  // first read: one read transaction until the reader dies, so that writes
  // committed meanwhile are never half seen. Call before the first read;
  // later calls do nothing. The request must not write while it holds one.
  [[nodiscard]] base::Status snapshot();
  const std::shared_ptr<store::DB>& db() const { return db_; }
  const base::Context& ctx() const { return ctx_; }

 private:
  std::shared_ptr<store::DB> db_;
  base::Context ctx_;
  std::optional<sqlite::Pool::Lease> lease_;
  bool snapshot_ = false;
};

// A statement's bound values, in the order of its "?" marks.
using Arg = std::variant<int64_t, std::string>;
using Args = std::vector<Arg>;
// Binds args to the statement's parameters 1, 2, ….
void bindArgs(sqlite::Stmt& st, const Args& args);
// Message ids as one JSON array text, for "IN (SELECT value FROM json_each(?))".
std::string idList(const std::vector<int64_t>& ids);

// A person reference.
struct apiPerson {
  std::string ID;  // identity id, "me" for the owner, "" for a sender known only by address
  std::string Name;
  int Color = 0;  // 0..11; -1 for the owner
  std::string Phone;
};
// The owner's reference: id "me", name "You", colour -1.
apiPerson ownerPerson();

struct apiMedia {
  std::string Status;  // fetch status as stored, or "not_kept"
  std::string Error;   // only for "unreadable"
  std::string Mime;
  std::string Name;
  int64_t Size = 0;
  std::string URL;    // "/media/<sha hex>"
  std::string Thumb;  // "/thumb/<sha hex>"
  int64_t W = 0;
  int64_t H = 0;
  double Dur = 0;
  bool Voice = false;
};

struct apiQuote {
  std::string Text;
  std::string Who;
  int64_t ID = 0;
  bool Guess = false;
};

struct apiRel {
  int64_t ID = 0;
  bool Sure = false;
};

struct apiReaction {
  std::string Emoji;
  int N = 0;
  std::vector<std::string> Who;
};

// One message as the pages get it.
struct apiMsg {
  int64_t ID = 0;
  std::string Chat;
  std::string ChatName;
  int64_t TS = 0;
  std::string Approx;
  bool Me = false;
  apiPerson Who;
  std::string Kind;
  std::string Text;
  std::string Caption;
  std::optional<apiQuote> Quote;
  bool Forwarded = false;
  bool ViewOnce = false;
  int64_t Deleted = 0;
  bool Gone = false;
  int64_t Edits = 0;
  std::optional<apiMedia> Media;
  std::vector<std::string> Codes;
  int64_t ReplyTo = 0;
  std::vector<int64_t> Replies;
  std::vector<apiRel> About;
  std::vector<apiRel> Described;
  std::vector<int64_t> Album;
  int64_t InAlbum = 0;
  std::vector<apiReaction> Reactions;
  std::vector<std::string> Sources;
  std::map<std::string, apiPerson> Mentions;  // by the mentioned digits
  // The sender's address as stored, with Who.ID the sender's identity: what
  // Who is made from. Not in the JSON.
  std::string FromAddr;
};

// The JSON records, keys in the record's order; empty optional fields left out.
base::OrderedJson toJSON(const apiPerson& p);
base::OrderedJson toJSON(const apiMsg& m);
base::OrderedJson toJSON(const std::vector<apiMsg>& list);

// The per-request cache of person references. One request's task only.
class people {
 public:
  explicit people(reader& rd) : rd_(rd), names_(rd.db()) {}
  people(const people&) = delete;
  people& operator=(const people&) = delete;

  // The reference for an identity (may be empty) and address (may be empty):
  // best name, colour of the identity (else of the address) and phone.
  const apiPerson& get(std::string_view identityID, std::string_view address);
  // The name of whoever holds the address now ("You" for the owner); "" for "".
  std::string byAddr(std::string_view address);
  // A chat's title: its stored name when it has one without "@", else the name
  // of the person (or the display form of the group) behind its id.
  std::string chatTitle(std::string_view chatID, std::string_view storedName);
  // Reads every identity's names, merges and addresses in three statements,
  // for a request that names most people (the chat list, the people list):
  // the lookups after it answer from what was read, exactly as they would
  // have from the archive. A failed read leaves the lookups to the archive.
  // With kept, what an earlier request read at the same people version is
  // taken instead, and what this one reads is left there for the next; the
  // answer is then the people version the lookups stand for (-1 when none).
  int64_t preload(struct peopleKept* kept = nullptr);

  reader& rd() { return rd_; }

  // The first read of a name, an address's holder or a phone that failed (a
  // missing row is no failure), or one a caller noted: the references given
  // since may hold the fallbacks ("Unknown", a chat's id) instead of the
  // stored names, so a page that names people answers this failure instead.
  const std::optional<base::Error>& failure() const;
  void noteFailure(const base::Error& e);

  // Everything the lookups read, in sorted lists of views into one text.
  struct everyone {
    std::string text;  // every text below lies in it
    struct identity {
      std::string_view id, kind, mergedInto;  // mergedInto "" when not merged
    };
    struct name {
      std::string_view identity;
      int rank;  // contact, export, push, other
      int64_t last_seen;
      std::string_view text, chat;
    };
    struct phone {
      std::string_view identity, address;
      int64_t valid_from;
    };
    struct holder {
      std::string_view address, identity;
    };
    std::vector<identity> identities;                                       // by id
    std::vector<std::pair<std::string_view, std::string_view>> mergedFrom;  // (into, id), by into
    std::vector<name> names;                                                // by identity
    std::vector<phone> phones;    // the current phone addresses, by identity, address, valid_from
    std::vector<holder> holders;  // who holds each address now, before merges, by address
    const identity* find(std::string_view id) const;
  };
  // What preload read; null before it, or when it failed.
  const everyone* everyoneRead() const { return all_.get(); }

 private:
  // The identity that holds the address now (after one merge step), "" when none.
  std::string ownerOf(std::string_view address);
  std::string nameOf(std::string_view identityID, std::string_view address);
  std::string phoneOf(std::string_view identityID);
  reader& rd_;
  names names_;
  std::map<std::string, apiPerson, std::less<>> cache_;
  std::shared_ptr<const everyone> all_;
  int64_t allAt_ = -1;  // the people version all_ stands for, -1 when unknown
  std::optional<base::Error> failure_;
};

// Everyone as a request read them, for the requests after it while the
// archive's people version stands (the table people_version). Any thread.
struct peopleKept {
  std::mutex mu;
  int64_t version = -1;
  std::shared_ptr<const people::everyone> all;
};

// Colour index 0..11: 32-bit FNV-1a of the bytes, modulo 12.
int colorOf(std::string_view text);

// CR LF made LF, blanks before a line end dropped, three or more line ends made
// two, white space trimmed at both ends.
std::string tidyText(std::string_view text);

// The shared message query: SELECT of the 31 columns scanAPI reads over
// v_message m with its chat, media row and stored object. Callers append their
// own " WHERE …", order and limit, built from fixed text only.
extern const std::string_view kMsgHead;

// Turns the rows of a kMsgHead statement into records, in the rows' order. A
// row that can't be read ends the reading: an empty list and that error.
[[nodiscard]] base::Result<std::vector<apiMsg>> scanAPI(sqlite::Stmt& rows, people& pp);

// Runs kMsgHead + tail with args and scans the rows (no enriching).
[[nodiscard]] base::Result<std::vector<apiMsg>> queryMsgs(reader& rd, people& pp, std::string_view tail,
                                                          const Args& args);

// Fills quotes, mentions, codes, links, reactions and sources into the records
// in place, one statement per step for the whole list (and one look-up per
// distinct mentioned number). A failing step leaves its piece out.
void enrichAPI(reader& rd, std::vector<apiMsg>& list, people& pp);

// The person behind a mentioned number, when known by a stored name that is not
// a number; the owner's reference for the owner's number.
std::optional<apiPerson> personByNumber(reader& rd, people& pp, std::string_view digitsOf);

// The shown messages of these ids, enriched, in time order (send time, id).
// Ids of merged-away copies find nothing. A failed query gives an empty list.
std::vector<apiMsg> loadMsgs(reader& rd, people& pp, const std::vector<int64_t>& ids);

// The id of the copy that is shown: merged_into followed at most 4 steps.
int64_t visibleID(reader& rd, int64_t id);

// The text with "@<digits>" of known mentions replaced by "@" and the name.
std::string withNames(std::string_view text, const std::map<std::string, apiPerson>& mentions);

// The local zone's present offset from UTC in milliseconds.
int64_t localOffsetMS();

// The word for a raw message source: "live", "history", "export", "backup";
// "" for any other.
std::string_view sourceWord(std::string_view source);

}  // namespace pel::web
