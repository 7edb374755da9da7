#pragma once
// The working state of one case index build, shared by its steps; not part of
// the module's face.

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {

namespace evidence {
struct Albums;
}  // namespace evidence

// One form as the builder's reading keeps it, from build to build: its
// texts side by side in one block with their places in front, rather than a
// record of sixteen strings (most of them empty) and two lists. The build
// reads a few texts in place and makes the record only for the case it goes to.
class PackedForm {
 public:
  explicit PackedForm(const Fields& f);
  Fields unpack() const;
  std::string_view SR() const { return text(kSR); }
  std::string_view Barcode() const { return text(kBarcode); }
  std::string_view ExpertID() const { return text(kExpertID); }
  std::string_view Problem() const { return text(kProblem); }
  std::string_view Details() const { return text(kDetails); }
  std::string_view SRText() const { return text(kSRText); }
  std::string_view SalesHow() const { return text(kSalesHow); }

 private:
  // The texts in the order they are packed: the sixteen single texts, then
  // the lines of Extra and of Unsure.
  enum : uint32_t {
    kCSM,
    kExpertID,
    kSR,
    kBarcode,
    kModel,
    kWarranty,
    kSalesText,
    kFDD,
    kCorporate,
    kProblem,
    kDetails,
    kSRText,
    kBarcodeText,
    kWarrantyText,
    kLeftover,
    kSalesHow,
    kSingle
  };
  // The block: the sale time (seconds; kNoSale for none), the counts of
  // Extra and Unsure, where each text starts and where the last one ends
  // (from the block's start), then the texts.
  struct head {
    int64_t sold;
    uint32_t extra, unsure;
  };
  static constexpr int64_t kNoSale = INT64_MIN;
  head top() const;
  uint32_t place(size_t i) const;  // where the i-th text starts, or the one before it ends
  std::string_view text(size_t i) const;
  std::unique_ptr<char[]> at_;
};

// One form read from one message.
struct BuildPost {
  int64_t id = 0;
  int n = 0;  // the form's place in its message, from 0
  // The texts are in the builder's reading, and the sender also in the
  // build's table of merged identities.
  std::string_view chat;
  std::string_view stanza;
  std::string_view sender;  // "me", a canonical identity id, or ""
  int64_t ts = 0;
  const PackedForm& f;  // in the builder's reading, which outlives the build
  bool isMedia = false;
  bool revoked = false;
};

// A candidate for the unread list.
struct UnreadPost {
  int64_t id = 0;
  std::string chat;
  std::vector<std::string> found;
  int fields = 0;  // recognised fields other than SR and barcode
  bool part = false;
};

// The classifier's readings of case texts, kept from build to build by the
// texts read (and the type a finding prefers), so that a build reads only the
// texts that are new to it. Only valid for one set of failure types and
// reading rules: the builder empties it when they change. Readings that the
// latest build did not ask for are dropped once they outnumber those it did.
class ReadMemo {
 public:
  Reading read(const Classifier& c, std::string_view problem, std::string_view details,
               std::string_view preferred = {});
  // Ends a round; drops the readings not asked for in it once they are as
  // many as those that were.
  void sweep();
  void clear() {
    m_.clear();
    names_.clear();
    placeOf_.clear();
    asked_ = 0;
  }
  size_t size() const { return m_.size(); }

 private:
  uint64_t round_ = 1;  // rounds end at each sweep
  size_t asked_ = 0;    // readings asked for in this round
  struct views {
    std::string_view problem, details, preferred;
  };
  // The type names and words the readings name, each once: a reading holds
  // their places, as there are few of them and many readings.
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> placeOf_;
  uint32_t place(const std::string& name);
  // The texts a reading was made of, held whole (never a digest of them, so
  // that no two texts can share a reading), and the reading, in one block:
  // problem, details and preferred one after the other, then the reading as
  // places of names_: its type, the counts of its words, strong and tied
  // types, and their places. Looked up by views of the texts, so that a
  // reading already made costs no copy of its texts.
  struct texts {
    texts(const views& v, const std::vector<uint32_t>& reading);
    views of() const {
      const char* p = at.get();
      return {{p, n[0]}, {p + n[0], n[1]}, {p + n[0] + n[1], n[2]}};
    }
    // The reading's places, from the block.
    uint32_t place(size_t i) const;
    std::unique_ptr<char[]> at;
    uint32_t n[3] = {};  // each text's length; a stored text never reaches 4 GB
  };
  struct hashTexts {
    using is_transparent = void;
    size_t operator()(const views& v) const {
      const std::hash<std::string_view> h;
      size_t x = h(v.problem);
      for (const std::string_view s : {v.details, v.preferred}) x = x * 1000003u ^ h(s);
      return x;
    }
    size_t operator()(const texts& t) const { return (*this)(t.of()); }
  };
  struct sameTexts {
    using is_transparent = void;
    static views of(const texts& t) { return t.of(); }
    static views of(const views& v) { return v; }
    bool operator()(const auto& a, const auto& b) const {
      const views x = of(a), y = of(b);
      return x.problem == y.problem && x.details == y.details && x.preferred == y.preferred;
    }
  };
  // Each reading with the last round that asked for it.
  std::unordered_map<texts, uint64_t, hashTexts, sameTexts> m_;
};

// What the evidence steps read of single messages, kept from build to build
// until the change log names the message again: a relation logs both of its
// messages, a file row its message.
struct MessageMemo {
  struct Rel {
    int64_t parent = 0;
    int64_t child = 0;
    std::string type, origin;
    double confidence = 1.0;
  };
  std::unordered_map<int64_t, std::vector<Rel>> rels;  // every relation the message is an end of
  std::unordered_map<int64_t, bool> media;             // whether the message is of a media kind
  // What the file of each message counts as (countMedia), by ascending id;
  // -1 for nothing, kUnreadFile while it must be read again.
  static constexpr int8_t kUnreadFile = -2;
  std::vector<std::pair<int64_t, int8_t>> files;

  // The media messages of a chat sent in [from, to] (no HD copies, no stubs),
  // by ascending id, their senders as stored; the span grows as the chat's
  // posts do.
  struct Sent {
    int64_t id = 0;
    int64_t ts = 0;
    uint32_t sender = 0;  // the identity as stored, its place in senders
    bool fromMe = false;
    bool album = false;  // an end of an album relation
  };
  struct ChatMedia {
    int64_t from = 0, to = -1;
    std::vector<Sent> byID;
  };
  std::map<std::string, ChatMedia, std::less<>> chatMedia;
  // The senders of chatMedia as stored ("" for none), each once; only ever
  // added to until cleared.
  std::deque<std::string> senders;
  std::unordered_map<std::string_view, uint32_t> senderIDs;  // of senders
  std::set<int64_t> changed;                                 // named by the log since chatMedia was brought up to date
  // The album relations of the media of chatMedia with one, as the last
  // build asked for them: (id, parent, child) by id, and the albums made of
  // them.
  struct AlbumRow {
    int64_t id = 0, parent = 0, child = 0;
    bool operator==(const AlbumRow&) const = default;
  };
  std::vector<AlbumRow> albumRows;
  std::shared_ptr<const evidence::Albums> albums;

  // The barcodes read from the files of the complaint chats' messages, by
  // message id, each message's by value. They stand while the inputs version
  // (which barcodes read and chat roles move) stays where it was read; the
  // messages the log names since are read again.
  struct Seen {
    int64_t ts = 0;
    std::string value;
  };
  std::map<int64_t, std::vector<Seen>> seen;
  int64_t seenInputs = -1;        // the inputs version seen was read at; -1 when it is not kept
  std::set<int64_t> seenChanged;  // named by the log since seen was brought up to date

  void forget(int64_t id) {
    rels.erase(id);
    media.erase(id);
    auto file = std::lower_bound(files.begin(), files.end(), std::make_pair(id, int8_t{-128}));
    if (file != files.end() && file->first == id) file->second = kUnreadFile;
    changed.insert(id);
    seenChanged.insert(id);
  }
  void clear() {
    rels.clear();
    media.clear();
    files.clear();
    chatMedia.clear();
    senders.clear();
    senderIDs.clear();
    changed.clear();
    albumRows.clear();
    albums.reset();
    seen.clear();
    seenInputs = -1;
    seenChanged.clear();
  }
};

// The cases of a build by their keys, which are the texts of the build's
// own placing and live as long as it does.
using CasesByKey = keyedList<std::shared_ptr<Case>>;

// The cases each post's forms went into, by the post's message id.
using PostCases = std::map<int64_t, std::vector<Case*>>;

// The posts of one case, before it is made.
struct placed {
  std::string key;
  // Its posts' places among the complaint posts, in post order: count of
  // them from first on in the build's one list of every group's posts.
  uint32_t first = 0, count = 0;
  std::vector<Join> clashes;  // "same" decisions left unapplied that lead to it
};

// What placing reads of a post's own form. The form of a post whose message
// the change log doesn't name since a build (and that build's reading was
// not made afresh) is the one that build read, so these stay right for it;
// the pairing of a post without an SR, which rests on other posts, is worked
// out again at every build.
struct postFacts {
  int64_t id = 0;
  int64_t ts = 0;
  int n = 0;
  bool sr = false;      // the form has an SR
  bool code = false;    // its barcode is 6 bytes or longer
  size_t codeHash = 0;  // the barcode's hash
  std::string key;      // "sr:" + the SR, when it has one, else the post's own "msg:" key
  // The type its problem and details read as (under the types and rules of
  // the builds that keep the facts), once a pairing asked for it.
  bool typed = false;
  std::string type;
};

class MarkTexts;

// What the marks of a build leave for the next build: the numbers of the
// texts they group cases by, and what each group gave, so that a case taken
// up from this build keeps the marks of the groups that no case joined or
// left.
struct MarkState {
  std::shared_ptr<MarkTexts> texts;   // shared from build to build; numbers are only ever added
  std::vector<uint32_t> onCode;       // by barcode number: how many cases have it
  std::vector<uint32_t> chosen;       // by centre's comparison form: the number of the written form chosen
  std::vector<uint32_t> onPair;       // by number of a chat with a sender: how many cases they have
  std::vector<int> firstBurst;        // by the same: how many bursts are numbered before theirs
  std::vector<int> burstsIn;          // by the same: how many bursts are theirs
  std::map<std::string, bool> pairs;  // the pair decisions the maybe-same marks were made with
};

// What a build leaves for the next one to take its cases up again: a case
// whose inputs are all as they were is copied as it stood before its
// evidence was linked, instead of being placed and worked out again.
struct carried {
  // The cases of the latest index (with the decisions applied in place).
  sharedMap<std::string, std::shared_ptr<const Case>> byKey;
  int64_t pos = 0;                          // the change-log position its reading covered
  std::set<std::pair<int64_t, int>> twoSR;  // posts (message id, form) whose pairing fitted two SRs
  std::set<std::string> monthFirst;         // the senders who wrote dates month first
  std::vector<postFacts> facts;             // of every complaint post, in post order
  // The cases of byKey in its order (which byKey keeps), and by post (in
  // the order of facts) the place of the post's case among them.
  std::vector<const Case*> inOrder;
  std::vector<uint32_t> placeOf;
  std::map<std::string, bool> noteCases;  // the key of every stored note: whether it named a case
  // The stored notes and old SR keys the cases of byKey were made with (the
  // builder's, which follow the decisions applied in place); null when unknown.
  const std::map<std::string, Note>* notes = nullptr;
  const std::map<std::string, std::string>* oldKeys = nullptr;
  std::unordered_set<int64_t> changed;  // of the next build: the messages logged since pos
  MarkState marks;                      // what its cases' marks were made of
};

struct BuildState {
  const base::Context& ctx;
  store::DB& db;
  sqlite::Conn& conn;  // every read of the build goes through it, in one read transaction
  Index& ix;
  std::vector<std::shared_ptr<Case>>& cases;  // in the order of their first posts until the marks
  CasesByKey& byKey;
  PostCases& byPost;
  const std::vector<BuildPost>& posts;
  const std::vector<UnreadPost>& unreads;
  const std::map<std::string, Note>& notes;
  const Classifier& classifier;
  const std::map<std::string, bool>& pairs;
  const std::map<std::string, std::string>& roles;
  const std::set<std::string>& full;
  ReadMemo& memo;                               // readings of the classifier above
  std::map<std::string, std::string>& oldKeys;  // made by details: an older reading's SR key -> the present case's
  MessageMemo& known;                           // read in this build's transaction or kept valid up to it
  // By case: whether it was made of its posts in this build (else it was
  // taken up from the last build, and details only checks its note and
  // its sender's dates).
  std::vector<char>& redo;
  const std::function<void(size_t)>& remake;  // makes the i-th case of its posts again
  const carried* from;                        // null when nothing was taken up
  std::set<std::string>& monthFirst;          // made by details
  std::map<std::string, bool>& noteCases;     // made by details: each stored note's key, whether it names a case
};

// The keys whose values differ between two tables, or that one has and the
// other lacks, into out.
template <typename M, typename K>
void differing(const M& a, const M& b, std::set<K>& out) {
  for (auto x = a.begin(), y = b.begin(); x != a.end() || y != b.end();) {
    if (y == b.end() || (x != a.end() && x->first < y->first)) {
      out.insert((x++)->first);
    } else if (x == a.end() || y->first < x->first) {
      out.insert((y++)->first);
    } else {
      if (!(x->second == y->second)) out.insert(x->first);
      ++x, ++y;
    }
  }
}

// Whether a message's text may hold a form: the coarse test that picks the
// messages the form reader reads.
bool mayHoldForm(std::string_view body, std::string_view caption);

// A send time as case notes show it: "7 Mar 09:05" in the complaint zone.
std::string noteTime(const Zone& zone, int64_t ms);
// A calendar day as notes show it: "7 Mar 2024", the day of t in the zone.
std::string saleDay(const Zone& zone, std::chrono::sys_seconds t);

// Each case's unit, stored values, types, finding, days and warnings; old SR
// keys; by-hand choices; orphans.
void details(BuildState& st);
// A case's stored note, the old keys folded in; null when it has none.
const Note* effectiveNote(const std::map<std::string, Note>& notes, const std::string& key);
// The stored notes with each note stored under an old SR key also under its
// present case's key, unless that case has a note of its own.
std::map<std::string, Note> withOldKeys(const std::map<std::string, Note>& stored,
                                        const std::map<std::string, std::string>& oldKeys);
// The case's type and what follows from it, from its note and its words;
// may be called again on a built case when its note changes.
void chooseType(Case& c, const Note* n, const Classifier& classifier, ReadMemo& memo);
// The index's orphans, from the stored notes and its ByHand.
void listOrphans(Index& ix, const std::map<std::string, Note>& stored,
                 const std::map<std::string, std::string>& oldKeys,
                 const std::function<bool(const std::string&)>& isCase);

// An entry of the unread list before the user's marks of posts and chats.
struct UnreadEntry {
  Unread u;
  std::string chat;
};
// The unread list's entries, after the evidence is known.
std::vector<UnreadEntry> unreadCandidates(BuildState& st);
// The unread list: the entries of posts and chats not marked as no complaint.
void listUnread(Index& ix, const std::vector<UnreadEntry>& candidates, const std::set<std::string>& reviewed);
// Whether the user acknowledged the case's present warnings.
bool checkedOf(const Case& c, const std::map<std::string, std::string>& acks);
// The marks of a build's cases, in the order of their first posts: bursts,
// repeats (which puts the cases in their final order, newest first),
// maybe-same cases and centre names. `now` takes what the next build needs.
// With what the last build left (`last`, whose cases were taken up as they
// stood with their marks), the marks of a taken-up case are kept while no
// case joined or left its groups (and, for a burst, while the bursts before
// it keep their number); byKey finds the cases a changed pair decision names.
void markCases(std::vector<std::shared_ptr<Case>>& cases, const CasesByKey& byKey,
               const std::map<std::string, bool>& pairs, MarkState& now, const MarkState* last);
// Each mark alone, as a build without a last one makes it.
void markBursts(std::vector<std::shared_ptr<Case>>& cases);
// OnUnit, and the final order of the cases: newest first.
void markRepeats(std::vector<std::shared_ptr<Case>>& cases);
void markMaybeSame(std::vector<std::shared_ptr<Case>>& cases, const std::map<std::string, bool>& pairs);
void nameCenters(std::vector<std::shared_ptr<Case>>& cases);
// Checked, from the stored acknowledgements.
void acknowledge(BuildState& st, const std::map<std::string, std::string>& acks);

}  // namespace pel::cases
