#pragma once
// The work of one case index build over the builder's reading, shared by its
// files: the reading of the candidate messages (read.cc), the keys and the
// barcode pairing (pairing.cc), the placing of the posts into cases
// (place.cc), and the build's order with what it keeps (apply.cc). Not part of
// the module's face.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/cases/build.h"
#include "internal/cases/evidence.h"

namespace pel::cases {

using caseRoom = blockRoom<Case>;
using caseBlock = block<Case>;

// Cases are made by as many workers as read the texts once there are this
// many, each taking runs of a quarter as many in turn.
inline constexpr size_t kPlaceRun = 4096;

// How many workers read the messages' texts: as many as the machine has
// cores to spare, from 2 up to 8.
size_t readWorkers();
// Does work(0), ..., work(parts - 1) on the calling thread and on up to
// helpers more, each taking the next part none has taken; the first failure
// of a part is thrown once every part taken is done.
void shareOut(size_t parts, size_t helpers, const std::function<void(size_t)>& work);
// Adds a join to a case's list unless one of its pair is there.
void addJoin(std::vector<Join>& joined, Join j);

// One candidate message as the reading keeps it: what its text gave the form
// reader, and what the build needs of the message itself. Its chat and sender
// are the reading's own texts, kept once however many messages name them.
struct ReadMessage {
  std::string_view chat;
  std::string stanza;
  std::string_view senderID;  // the sender's identity as stored; "" when none
  bool fromMe = false;
  bool isMedia = false;
  bool revoked = false;
  std::vector<PackedForm> forms;
  std::vector<UnreadPost> unreads;  // in the order the build notes them
};

struct Builder::Reading {
  bool valid = false;  // false from the first change until the reading is whole again
  bool lastFresh = false;
  int64_t pos = 0;          // the last change-log seq the reading covers
  int64_t high = 0;         // the last seq the log had given out when the reading was brought up
  std::string fingerprint;  // of the rules and types it was read with
  std::map<std::pair<int64_t, int64_t>, ReadMessage> byTime;  // by (send time, message id)
  std::unordered_map<int64_t, int64_t> timeOf;                // send time by message id
  MentionRows mentions;                                       // every message of the archive that may name a case
  // The chats, senders and barcodes the messages name, and the identities
  // senders were merged into, each once. Only ever added to: a text no
  // message names any more costs its bytes until a fresh reading.
  struct hashName {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  std::unordered_set<std::string, hashName, std::equal_to<>> names;
  MessageMemo known;  // what the evidence steps read of single messages
  ReadMemo memo;      // the classifier's readings under the fingerprint
  std::string memoFingerprint;
  // The last build's cases by post, handed from build to build so that its
  // entries and lists are filled again in place rather than made and freed
  // for every post. What it points to is only valid during a build.
  PostCases byPost;
  // The last build's complaint posts and unread candidates, handed on so
  // that the next build only takes out and puts in the messages logged
  // since, with what they were made under. Its posts' texts are the
  // reading's (their senders among the names); the posts of a message
  // logged since point to a form the reading no longer holds, so only their
  // ids may be read.
  struct Lists {
    bool kept = false;  // false while a build has them, and after one failed
    int64_t pos = 0;    // the position of the reading they were made at
    std::vector<BuildPost> posts;
    std::vector<UnreadPost> unreads;
    std::vector<std::pair<int64_t, int64_t>> unreadAt;
    std::map<std::string, std::string> roles;
    std::set<std::string> full;
    std::unordered_map<std::string, std::string> merged;
  } lists;
  // The messages holding a form, by chat (its text among the names); a chat
  // none holds any more is taken out.
  std::unordered_map<const char*, std::pair<std::string_view, int>> formsByChat;
  // Where the builds make their cases, handed from block to block.
  std::shared_ptr<caseRoom> room = std::make_shared<caseRoom>();

  std::string_view name(std::string_view s) {
    if (s.empty()) return {};
    auto it = names.find(s);
    if (it == names.end()) it = names.emplace(s).first;
    return *it;
  }

  void add(int64_t ts, int64_t id, ReadMessage m) {
    erase(id);
    if (!m.forms.empty()) ++formsByChat.try_emplace(m.chat.data(), m.chat, 0).first->second.second;
    timeOf[id] = ts;
    byTime.emplace(std::make_pair(ts, id), std::move(m));
  }

  void erase(int64_t id) {
    auto t = timeOf.find(id);
    if (t == timeOf.end()) return;
    auto m = byTime.find({t->second, id});
    if (m != byTime.end() && !m->second.forms.empty()) {
      if (auto c = formsByChat.find(m->second.chat.data()); c != formsByChat.end() && --c->second.second == 0)
        formsByChat.erase(c);
    }
    if (m != byTime.end()) byTime.erase(m);
    timeOf.erase(t);
  }

  void clear() {
    byTime.clear();
    timeOf.clear();
    formsByChat.clear();
    lists = Lists{};
    names.clear();
    mentions.clear();
    known.clear();
  }
};

// What the case index reads besides the messages, as one edit read it.
struct Inputs {
  std::vector<Type> types;
  Rules rules;
  std::string fingerprint;  // of the types and rules: what the forms are read with
  std::map<std::string, Note> notes;
  std::map<std::string, std::string> acks;
  std::set<std::string> reviewed;  // the keys marked as no complaint
  std::map<std::string, bool> pairs;
  std::map<int64_t, std::string> media;  // the placements by hand
  std::map<std::string, std::string> roles;
  std::set<std::string> full;                           // the chats kept in full
  std::unordered_map<std::string, std::string> merged;  // identity -> the one it was merged into
  int64_t version = -1;                                 // case_input_version
};
// Of the failure types and reading rules: what the forms were read with.
std::string inputsFingerprint(const std::vector<Type>& types, const Rules& rules);

// One change of what a case index is worked out of, naming what it touches,
// with every input as it stands after it. Apply brings an index up to it.
struct Edit {
  // Every input: the failure types or reading rules changed, the change log
  // lost the position the kept reading covers, or there is nothing kept.
  bool all = false;
  // The change log: its ends, the last seq it has given out (which stays
  // when its rows are deleted), and the messages it names since the kept
  // position (ascending, each once); only when logRead.
  bool logRead = false;
  int64_t logFirst = 0, logLast = 0, logHigh = 0;
  std::vector<int64_t> messages;
  // The decisions stored, changed or taken back: case keys of notes (type,
  // status, note) and of acknowledgements, pair texts, keys marked as no
  // complaint, media messages placed by hand.
  std::set<std::string> notes, acks, pairs, reviewed;
  std::set<int64_t> placed;
  std::set<std::string> chats;  // whose role or keep mode changed
  bool identities = false;      // identities merged or parted
  // Another input moved that the edit can't name (a barcode read from a
  // file, a chat's alias): the evidence is linked again.
  bool codes = false;
  Inputs now;

  // Whether it reaches past the notes, acknowledgements and marks of posts
  // and chats, which touch only the cases, orphans and unread posts they
  // name: then every case is placed and its evidence linked again, each made
  // anew only where its own inputs moved.
  bool reachesCases() const {
    return all || !messages.empty() || !pairs.empty() || !placed.empty() || !chats.empty() || identities || codes;
  }
};

// The edit that brings an index made of was (null: none) and the reading r up
// to the archive as the read transaction of conn sees it; withLog: with the
// messages the change log names since the reading's position (else only the
// other inputs, the reading's position left as it is).
[[nodiscard]] Result<Edit> readEdit(sqlite::Conn& conn, const Builder::Reading& r, const Inputs* was, bool withLog);

struct Pass {
  Pass(const base::Context& c, store::DB& d, sqlite::Conn& cn, ReadMemo& m) : ctx(c), db(d), conn(cn), memo(m) {}
  const base::Context& ctx;
  store::DB& db;
  sqlite::Conn& conn;  // inside the build's read transaction
  ReadMemo& memo;

  std::vector<Type> types;
  std::map<std::string, Note> notes;
  Rules rules;
  Classifier classifier;
  Parser parser;

  std::vector<UnreadPost> unreads;
  std::vector<std::pair<int64_t, int64_t>> unreadAt;  // of each unread candidate: (send time, message id)
  std::vector<BuildPost> posts;                       // complaint posts
  std::map<std::string, std::string> roles;
  std::set<std::string> full;

  std::shared_ptr<Index> ix = std::make_shared<Index>();
  std::vector<std::shared_ptr<Case>> cases;
  CasesByKey byKey;  // keyed by the texts of groups
  PostCases byPost;
  std::map<std::string, bool> pairs;
  std::map<std::string, std::string> oldKeys;
  std::vector<char> redo;  // by case: made of its posts in this build
  std::set<std::string> monthFirst;
  std::map<std::string, bool> noteCases;

  // Reads the messages that the extra condition (with its ids) selects into
  // the reading: the forms of those that may hold one, parsed, and the tokens
  // of those that may name a case. The rows are stepped here, their columns
  // copied into batches as they stand, and the batches are tested and read by
  // workers; what they give is taken into the reading in the order read.
  Status readInto(Builder::Reading& r, std::string_view extra, const std::vector<int64_t>& ids);

  // Rows as stepped: the texts of each row side by side in one buffer.
  struct RawBatch {
    // The text columns of a row, in this order.
    enum { chat, stanza, sender, body, caption, kind, texts };
    struct Row {
      int64_t id = 0, ts = 0;
      bool fromMe = false, revoked = false;
      std::array<uint32_t, texts + 1> at{};  // where each text starts in bytes; the last entry ends the row
    };
    std::string bytes;
    std::vector<Row> rows;

    void clear() {
      bytes.clear();
      rows.clear();
    }

    void add(const sqlite::Stmt& st) {
      static constexpr std::array<int, texts> kColumns = {1, 2, 4, 6, 7, 8};
      Row row{st.Int(0), st.Int(5), st.Int(3) == 1, st.Int(9) != 0, {}};
      for (size_t k = 0; k < kColumns.size(); ++k) {
        row.at[k] = static_cast<uint32_t>(bytes.size());
        bytes.append(st.TextView(kColumns[k]));
      }
      row.at[texts] = static_cast<uint32_t>(bytes.size());
      rows.push_back(row);
    }
    std::string_view text(const Row& row, int k) const {
      return std::string_view(bytes).substr(row.at[k], row.at[k + 1] - row.at[k]);
    }
  };

  // What a row gives the reading: its mention tokens and its forms.
  struct ReadRow {
    int64_t id = 0;
    int64_t ts = 0;
    std::optional<MentionRow> mention;
    std::optional<ReadMessage> msg;
  };

  // The rows of a batch that give the reading something, read; the tests that
  // choose them (mayHoldForm, mayMention) look at the bytes only.
  std::vector<ReadRow> readBatch(const RawBatch& b) const;

  // The messages the edit names after the reading's position before the
  // build (set by refresh).
  int64_t loggedFrom = -1;      // the position logged was read from; -1 when it wasn't
  std::vector<int64_t> logged;  // each message once, by id

  // Brings the reading up to the edit: all of it afresh, or only the
  // messages it names.
  Status refresh(Builder::Reading& r, const Edit& e);

  // The forms of the complaint chats (kept in full) and every unread answer
  // of the reading, in send order, with each sender followed to its canonical
  // identity as the identities stand now. After chats.
  std::unordered_map<std::string, std::string> merged;  // identity -> the one it was merged into

  // Room for the posts of a list and some more, which the next builds' new
  // posts take without moving the list.
  static size_t withRoom(size_t n) { return n + n / 8 + 1024; }

  Status fromReading(Builder::Reading& r);

  // Hands this build's lists to the next one, with what they were made under.
  void handOn(Builder::Reading& r);

  // The first-run marking of complaint chats, and the chats with forms that
  // aren't marked, under the roles and keep modes set.
  Status chats(const Builder::Reading& reading);

  // The type a post's problem and details read as, kept with its facts;
  // asked for by the workers that work out the posts' keys.
  std::mutex typing;  // guards the types of facts, and memo while the keys are worked out
  const std::string& formType(const BuildPost& p);

  std::map<std::string, std::string> alias;   // key b -> key a
  std::map<std::string, std::string> joinOf;  // key b -> "pair:" key
  std::vector<std::string> refused;
  std::unordered_set<std::string_view> decided;  // the keys that pair decisions name, in pairs
  // The posts with an SR under the barcodes that posts without one carry
  // (no other barcode is ever looked up), by the barcode's hash and then in
  // post order; posts of another barcode of the same hash are passed over.
  struct candidate {
    size_t hash = 0;
    const BuildPost* post = nullptr;
    auto operator<=>(const candidate&) const = default;
  };
  std::vector<candidate> pairing;

  std::string follow(std::string k) const;

  // What placing reads of each post's own form: kept from the last build
  // for the posts whose messages the log doesn't name since, read for the
  // others. Both lists are in post order.
  std::vector<postFacts> facts;
  // By post: its place among the last build's posts when its facts were
  // kept from there, else kNoPlace.
  static constexpr uint32_t kNoPlace = UINT32_MAX;
  std::vector<uint32_t> lastPost;
  void readFacts(const carried* from);

  void decisions(const std::map<std::string, bool>& stored);

  // Where each post goes, worked out for every post before any case is made:
  // its case (by its place in groups) and what placing it adds to that case
  // besides its form.
  struct placing {
    uint32_t group = 0;
    std::string join;      // the pair key of the alias followed; "" for none
    std::string autoPair;  // the barcode pairing's pair key; "" for none
    bool twoSR = false;    // another SR case of the fridge fitted as well
  };
  std::vector<placing> placings;  // by post
  std::vector<placed> groups;     // in the order of their first posts
  std::vector<uint32_t> grouped;  // the posts' places, group after group (placed::first, count)

  std::span<const uint32_t> postsOf(const placed& g) const { return {grouped.data() + g.first, g.count}; }

  // The pairing of a post without an SR: the post key it reaches.
  std::string pairKey(const BuildPost& p, const std::string& own, placing& out);

  // Gives every post its case key and gathers the posts by case.
  void assign();

  // Makes a case of its posts, as placing them one after another does.
  void make(const placed& g, Case& c) const;

  // Whether the case the last build made under the group's key came of the
  // same placing: the same posts, none of them changed since, the same
  // first poster, the same joins and notes of the pairing.
  bool samePlacing(const placed& g, const Case& was, const carried& from) const;

  // The groups in key order, as byKey wants them, and in was the last
  // build's case of each group's key. A group whose first post the last
  // build placed too, unchanged since, looks at the case that post went to:
  // when it has the group's key, the group takes that case's place in the
  // last build's order. The others (new keys, and groups whose first post is
  // new or changed) are sorted by key and looked up in the last order, so a
  // build compares the keys of few groups.
  std::vector<uint32_t> byName;
  void keyOrder(const carried* from, std::vector<const Case*>& was);

  // Puts every complaint post into its case: a case of the last build whose
  // placing is the same is taken up again as it was before its evidence was
  // linked; any other is made of its posts.
  void place(const carried* from, const std::shared_ptr<caseRoom>& room);

  // Makes the i-th case again of its posts.
  void remake(size_t i);
};

}  // namespace pel::cases
