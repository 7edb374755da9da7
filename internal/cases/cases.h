#pragma once
// The case engine's API, what the web pages and the benchmarks use: the
// form fields, units and the complaint zone; the person's reading rules and
// failure types with their savers; the case index (Build once, or a Builder
// that keeps it up edit by edit) and the cases, orphans and unread posts it
// holds; the person's decisions (SetNote, SetPair, SetChecked, SetMediaCase,
// Review) with the limits of a save; and the case list's checks, filter,
// selection, rising types and figures. The readers and the figures are pure
// and may be called from any thread; the loaders, savers and builds touch the
// archive and say so below. The form reader, the classifier and what the
// module's files share besides live in internal.h, text.h, build.h, apply.h
// and evidence.h; the containers in containers.h.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/base/json.h"
#include "internal/cases/containers.h"
#include "internal/store/db.h"

namespace date {
class time_zone;
}

namespace pel::cases {

using base::Result;
using base::Status;

// The form fields, by their fixed numbers; 0 is none.
enum Field : int {
  kNoField = 0,
  kCSM = 1,
  kExpert = 2,
  kSR = 3,
  kBarcode = 4,
  kModel = 5,
  kWarranty = 6,
  kSales = 7,
  kFDD = 8,
  kCorporate = 9,
  kProblem = 10,
  kDetails = 11,
};

// One form field and the label names that introduce it. field is never sent
// as JSON.
struct FormField {
  std::string Key;
  std::string Title;
  std::vector<std::string> Names;
  int field = kNoField;

  bool operator==(const FormField&) const = default;
};
// from_json of the module's records throws the JSON library's type error for a
// member of another JSON type; RulesFromJSON and TypesFromJSON catch it.
void to_json(base::Json& j, const FormField& f);
void from_json(const base::Json& j, FormField& f);

// The 11 built-in form fields, in the order labels are tried and titles listed.
const std::vector<FormField>& BuiltinFields();

// One read form. Empty text means not given.
struct Fields {
  std::string CSM;
  std::string ExpertID;
  std::string SR;
  std::string Barcode;  // upper case
  std::string Model;
  std::string Warranty;  // "yes", "no" or empty
  std::string SalesText;
  std::optional<std::chrono::sys_seconds> Sold;  // midnight in the complaint zone
  std::string FDD;
  std::string Corporate;
  std::string Problem;  // several problem lines joined with " / "
  std::string Details;
  std::string SRText;
  std::string BarcodeText;
  std::string WarrantyText;
  std::vector<std::string> Extra;
  std::vector<std::string> Unsure;  // notes for the person, one sentence each
  std::string Leftover;
  std::string SalesHow;  // "", "either" or "month-first"
};

// The complaint zone: Asia/Dhaka, or a fixed zone "BST" at +6 h when the zone
// database lacks it.
struct Zone {
  const date::time_zone* tz = nullptr;  // null for the fixed zone
  std::string name;
  // Midnight of a calendar day in this zone.
  std::chrono::sys_seconds Midnight(std::chrono::year_month_day day) const;
  // The wall-clock time in this zone at t, written as if it were UTC.
  std::chrono::sys_seconds Local(std::chrono::sys_seconds t) const;
};
const Zone& ComplaintZone();

// What a unit barcode says.
struct Unit {
  std::string Model;    // litres and "L", such as 185L
  std::string Version;  // four digits
  std::string Letters;  // two upper-case letters
  std::string Serial;   // four digits
  bool operator==(const Unit&) const = default;
};
void to_json(base::Json& j, const Unit& u);

// The reading rules: field names, part words and negation words.
struct Rules {
  std::vector<FormField> Fields;
  std::vector<std::string> PartWords;
  std::vector<std::string> DenyAfter;
  std::vector<std::string> DenyBefore;
};
void to_json(base::Json& j, const Rules& r);
void from_json(const base::Json& j, Rules& r);
// The rules of a save, or nullopt when the JSON isn't such an object: a member
// or a field's member of another JSON type refuses the whole. Any thread.
std::optional<Rules> RulesFromJSON(const base::Json& j);

// A fresh copy of the built-in rules.
Rules DefaultRules();
// The stored rules over the built-in ones; the built-in rules when the read
// fails. Any thread.
Rules LoadRules(const base::Context& ctx, store::DB& db);
// Stores every field's names and the three word lists in one write.
[[nodiscard]] Status SaveRules(const base::Context& ctx, store::DB& db, const Rules& rules);

// One failure type.
struct Type {
  int64_t ID = 0;  // 0 for a type not yet stored
  std::string Name;
  std::vector<std::string> Words;
  bool Deny = false;  // negation words cancel its words
  bool operator==(const Type&) const = default;
};
void to_json(base::Json& j, const Type& t);
void from_json(const base::Json& j, Type& t);
// The types of a save, or nullopt when the JSON isn't a list of such objects:
// a member of another JSON type ("id" a whole number, "name" text, "words" a
// list of texts, "deny" true or false) refuses the whole. Any thread.
std::optional<std::vector<Type>> TypesFromJSON(const base::Json& j);

inline constexpr std::string_view kNotSorted = "Not sorted yet";

// The 15 built-in failure types, in their order.
const std::vector<Type>& BuiltinTypes();
// The person's failure types in their order. An empty list is first filled
// with the built-in types; a list from an older version gets the built-in
// additions once. Returns the first database error. Called under the
// web server's case-index lock (two first fills must not race).
[[nodiscard]] Result<std::vector<Type>> LoadTypes(const base::Context& ctx, store::DB& db);
// Replaces the whole list in one write; hand-chosen types of the case notes
// follow renames and are cleared when their type is gone.
[[nodiscard]] Status SaveTypes(const base::Context& ctx, store::DB& db, const std::vector<Type>& types);

// ---- Cases and the user's decisions ----

struct Index;

// One evidence message of a case and how it came to the case ("post",
// "repost", and the kinds of the evidence linking).
struct Link {
  int64_t ID = 0;
  std::string How;
  bool operator==(const Link&) const = default;
};
void to_json(base::Json& j, const Link& l);

// Another key that came into a case.
struct Join {
  std::string Pair;    // the "pair:" key
  bool Auto = false;   // made by the barcode pairing, not a decision
  bool Clash = false;  // a stored "same" decision left unapplied
  int64_t When = 0;    // send time of the post that came in; 0 for a clash
  bool operator==(const Join&) const = default;
};
void to_json(base::Json& j, const Join& jn);

// One complaint about one unit, put together from its form posts.
struct Case {
  std::string Key;
  std::vector<int64_t> Posts;
  std::string Chat;
  std::string Sender;  // "me", a canonical identity id, or ""
  int64_t Reported = 0;
  cases::Fields Fields;  // never written as JSON
  cases::Unit Unit;
  bool UnitOK = false;
  std::string Type;
  std::vector<std::string> TypeWords;
  bool TypeByHand = false;
  std::string Finding;
  std::vector<std::string> FindWords;
  std::string Note;
  std::string Status;
  int Burst = 0;
  int BurstSize = 0;
  int OnUnit = 1;
  int Days = -1;
  std::vector<Link> Evidence;  // never written as JSON
  int Photos = 0;
  int Videos = 0;
  int Files = 0;
  int Unsaved = 0;
  std::vector<std::string> Conflicts;
  int Doubts = 0;
  std::vector<std::string> Notes;
  std::vector<std::string> AlsoTypes;
  std::vector<std::string> MaybeSame;
  std::vector<std::string> SRs;
  std::string Model;
  std::string Center;
  std::vector<Join> Joined;
  std::vector<std::string> Different;
  bool Checked = false;
  // Where the note of equal types stands among Notes, so that a changed note
  // can be applied to a built case; never written as JSON.
  static constexpr size_t kNoTypeNote = static_cast<size_t>(-1);
  size_t typeNoteAt = kNoTypeNote;
  // How many of Notes the case had before its evidence was linked, so that a
  // later build can take the case up again as it was then; never written.
  size_t linkNotesAt = 0;
  // The numbers the marks gave the texts the case is grouped by (its chat
  // and sender, barcode and centre line), and which set of numbers they
  // belong to (0: none yet), so that a later build taking the case up needn't
  // look at its texts again; never written.
  uint32_t marksOf = 0;
  uint32_t markPair = 0, markCode = 0, markCentre = 0;
};
void to_json(base::Json& j, const Case& c);

// A stored decision whose case is gone.
struct Orphan {
  std::string Key;
  std::string Type;
  std::string Status;
  std::string Note;
  int64_t Photo = 0;  // a media message moved to that case; 0 for a case note
  bool operator==(const Orphan&) const = default;
};
void to_json(base::Json& j, const Orphan& o);

// A post that looks like a form but was not read as one, or a form's unread rest.
struct Unread {
  int64_t ID = 0;
  std::vector<std::string> Found;
  std::vector<std::string> Cases;
  bool Part = false;
  bool operator==(const Unread&) const = default;
};
void to_json(base::Json& j, const Unread& u);

struct Index;
struct caseKeys;
// Where an index keeps the small ids its figures count by, made on first use
// and shared by every filter; a copy of an index starts without them, as its
// cases may differ.
class keysSlot {
 public:
  keysSlot() = default;
  keysSlot(const keysSlot&) noexcept {}
  keysSlot& operator=(const keysSlot&) noexcept;
  // The ids of ix's cases: the kept ones while they still fit ix, else made
  // (from those of from, the index ix was made from, where they serve).
  std::shared_ptr<const caseKeys> of(const Index& ix, const Index* from = nullptr) const;

 private:
  mutable std::mutex mu_;  // guards keys_
  mutable std::shared_ptr<const caseKeys> keys_;
};

// The result of one build; never changed once built, so any number of
// readers share it without a lock.
struct Index {
  std::vector<Orphan> Orphans;
  std::vector<std::shared_ptr<const Case>> Cases;  // newest Reported first
  sharedMap<std::string, std::shared_ptr<const Case>> ByKey;
  std::vector<Type> Types;
  int64_t Built = 0;  // ms
  std::vector<cases::Unread> Unread;
  sharedMap<int64_t, std::string> Owner;
  sharedMap<int64_t, std::string> ByHand;
  sharedMap<int64_t, std::string> Doubt;
  std::map<std::string, int> Elsewhere;
  std::map<std::string, int> Marked;
  // The archive's case_input_version as the build read it; -1 when unknown.
  int64_t Inputs = -1;
  keysSlot Keys;
};

// A QA status a case can carry.
struct QAStatus {
  std::string Key;
  std::string Label;
};
void to_json(base::Json& j, const QAStatus& s);
// The QA statuses, in their order.
const std::vector<QAStatus>& Statuses();
// The label of a status key; "" for a key not in Statuses.
std::string statusLabel(std::string_view key);

// What a decision's write saw, read inside it: the archive's
// case_input_version before and after the change, and the change generation
// before its commit. -1 when not read.
struct Versions {
  int64_t before = -1;
  int64_t after = -1;
  int64_t gen = -1;
};

// Writes run in one archive Write each. Any thread.
[[nodiscard]] Status SetNote(const base::Context& ctx, store::DB& db, std::string_view caseKey, std::string_view type,
                             std::string_view status, std::string_view note, Versions* seen = nullptr);
// Stores a decision under the key, or deletes the key's row for "".
[[nodiscard]] Status SetPair(const base::Context& ctx, store::DB& db, std::string_view key, std::string_view decision,
                             Versions* seen = nullptr);
// The signature of a case's warnings, order-free; "" when it has none.
std::string CheckSig(const Case& c);
[[nodiscard]] Status SetChecked(const base::Context& ctx, store::DB& db, std::string_view caseKey, std::string_view sig,
                                bool undo, Versions* seen = nullptr);
[[nodiscard]] Status SetMediaCase(const base::Context& ctx, store::DB& db, int64_t messageID, std::string_view caseKey,
                                  bool clear);

// ---- What the pages save ----

// "" when the list is within the most one save may hold (a larger ask is
// refused whole, never cut), else the sentence for the user naming the first
// limit it passes.
std::string typesOverLimit(const std::vector<Type>& types);
std::string rulesOverLimit(const Rules& rules);
// The same for a decision's key (every route that takes one), and for a case
// decision's key, hand-chosen type and note.
std::string keyOverLimit(std::string_view key);
std::string noteOverLimit(std::string_view key, std::string_view type, std::string_view note);

// Refusals of Review, each answered with its own sentence by the pages.
inline constexpr base::Sentinel kNothingToChange{"nothing to change"};
inline constexpr base::Sentinel kCaseGone{"no such case"};
inline constexpr base::Sentinel kWarningsChanged{"the warnings of the case changed"};
inline constexpr base::Sentinel kCaseBack{"the case is back"};
inline constexpr base::Sentinel kKeyTooLong{"key too long"};

// One answer of the unread-posts and case pages.
struct ReviewAsk {
  std::string key{};       // "pair:a|b", "ack:" + case, "orphan:" + case, "msg:" + id, "chat:" + id
  std::string decision{};  // "same" or "different" for a pair
  bool undo = false;
  int64_t photo = 0;                 // orphans: the media message, 0 for a case note
  std::optional<std::string> sig{};  // ack: the warnings' signature the page showed
};
// Whether the ask is read against the present case index (acknowledgements
// and forgetting lost decisions).
bool reviewNeedsIndex(std::string_view key);
// Records the answer in one write. ix is the present index, needed only when
// reviewNeedsIndex (null: it couldn't be had). Refusals, nothing written:
// kKeyTooLong; kNothingToChange for a key of no known form or a pair decision
// other than "same" or "different" without undo; kCaseGone for an
// acknowledgement of a case not in ix; kWarningsChanged when the page's sig
// differs from the case's present one; kCaseBack when ix doesn't list the
// key (and photo) among its orphans. Any other error is the write's.
[[nodiscard]] Status Review(const base::Context& ctx, store::DB& db, const Index* ix, const ReviewAsk& ask,
                            Versions* seen = nullptr);

// Works the case index out of the archive. Its only write is the first-run
// marking of complaint chats. Returns the error of loading the failure types,
// of the candidate query or of that write. Called by the case-index cache
// only, under its lock.
[[nodiscard]] Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db);

struct Edit;

// Keeps one case index up from the archive: each change of what cases are
// worked out of (messages named by the change log, the person's decisions, a
// chat's role or keep mode, the failure types or reading rules) is read as one
// edit and applied to the index it keeps, every step of the work done again
// only where the edit reaches; a full build is the edit of everything applied
// to nothing. It keeps the reading of every candidate message and the position
// in the change log (message_change) that the reading covers; everything is
// read again on the first build, when the reading rules or failure types
// changed, when the log was pruned past its position, and after a build that
// failed while the reading changed. Every read of one edit runs in one read
// transaction. The results equal Build's. One at a time: the case-index cache
// calls it under its lock.
class Builder {
 public:
  Builder();
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  // The kept index brought up to the archive as it stands.
  [[nodiscard]] Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db);
  // The kept index brought up to the decisions, roles and keep modes stored
  // now, the messages logged since left for the next Build. kept must be this
  // builder's latest result, and nothing else it reads may have changed since
  // (the caller knows by case_input_version). Null when kept is another index,
  // or the failure types or rules changed: the caller builds.
  [[nodiscard]] Result<std::shared_ptr<const Index>> Decide(const base::Context& ctx, store::DB& db,
                                                            const std::shared_ptr<const Index>& kept);
  // Whether the last edit read every candidate afresh.
  bool LastFresh() const;
  struct Reading;
  struct Kept;

 private:
  [[nodiscard]] Result<std::shared_ptr<const Index>> Apply(const base::Context& ctx, store::DB& db, sqlite::Conn& conn,
                                                           Edit e);
  std::unique_ptr<Reading> r_;
  std::unique_ptr<Kept> k_;
};

// ---- Checks, time-in-use buckets, the case filter and rising types ----
// Pure functions of an index and a filter; any thread. Days and months are
// those of the process's local zone (TZ, else the system's), sales months
// those of the complaint zone.

// A doubt about a case's figures: its filter key, the rest of the sentence
// that follows a count of cases, a short title for the spreadsheet, and its
// test (true: the case has this doubt).
struct caseCheck {
  std::string_view key;
  std::string_view text;
  std::string_view label;
  bool (*test)(const Case&);
};
// The fourteen checks, in the order the pages list them.
const std::vector<caseCheck>& caseChecks();
// The tests by check key.
using checkTests = std::map<std::string_view, bool (*)(const Case&), std::less<>>;
checkTests checkFuncs();

// The time-in-use buckets: a label and the last day each holds.
struct serviceBucket {
  std::string_view label;
  int upto = 0;
};
const std::vector<serviceBucket>& serviceBuckets();

inline constexpr std::string_view kNoCause = "Details don't name a cause";

// The query keys and values of a request, decoded, in order.
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Which cases the case list, its counts, the rising panel and the
// spreadsheet look at.
struct caseFilter {
  std::optional<int64_t> from;  // ms: local midnight of the first day
  std::optional<int64_t> to;    // ms: local midnight of the day after the last
  std::optional<std::set<std::string, std::less<>>> model, type, chat, csm, reported;
  std::string finding, expert, q, check, month, sold, status, ver, letters, by;
  int bucket = -1;
  bool once = false, repeat = false;

  // Whether the case passes every test of the filter.
  bool match(const Case& c, const checkTests& checks) const {
    return matchStatus(c) && matchCheck(c, checks) && matchRest(c);
  }
  // The parts of match: the status test, the check test, and every other.
  bool matchStatus(const Case& c) const;
  bool matchCheck(const Case& c, const checkTests& checks) const;
  bool matchRest(const Case& c) const;
};
// Never fails: a value that can't be read is left out.
caseFilter parseCaseFilter(const QueryPairs& query);

// The grouping names of a case.
std::string_view modelName(const Case& c);
std::string centerOf(const Case& c);
// "YYYY-MM" of a time in the local zone.
std::string monthOf(int64_t ms);
// The cases that count when batches count once: every case in no batch, and
// the oldest case of each type and model within a batch. Only the batched
// leads are held, so it is asked only about cases of the index it was made
// from.
class caseSet {
 public:
  bool contains(const Case* c) const { return c->Burst == 0 || batched_.contains(c); }
  size_t size() const { return loose_ + batched_.size(); }
  void insert(const Case* c) {
    if (c->Burst == 0) {
      ++loose_;
    } else {
      batched_.insert(c);
    }
  }

 private:
  size_t loose_ = 0;  // leads in no batch
  std::unordered_set<const Case*> batched_;
};
caseSet leadsOf(const Index& ix, const caseFilter& f);

struct caseSelection {
  std::vector<const Case*> matched;  // in the index's order, newest first
  std::vector<const Case*> counted;  // the matched leads with once on, else matched
  std::optional<caseSet> leads;      // only with once on
};
caseSelection selectCases(const Index& ix, const checkTests& checks, const caseFilter& f);

// Failure types and models with clearly more cases in the latest 30 days than
// in the 30-day windows before.
struct risingItem {
  std::string kind;  // "type" or "model"
  std::string name;
  int recent = 0;
  double usual = 0;
  std::vector<int> series;  // the earlier windows oldest first, then the latest
};
struct rising {
  std::string from, to;  // YYYY-MM-DD
  int windows = 0;
  std::vector<risingItem> items;
  int more = 0;  // items left out past the first six
};
// None for an index without cases. The filter's dates and month play no part.
std::optional<rising> risingOf(const Index& ix, const checkTests& checks, const std::optional<caseSet>& leads,
                               const caseFilter& f);
// null for none; "more" only when items were left out.
base::OrderedJson toJSON(const std::optional<rising>& r);

// ---- The case list's figures ----
// What the case list counts for one index and filter, as plain values: the
// pages name the chats, posters and experts and write the JSON. Pointers are
// into the index the figures were made from, which must outlive them.

using tally = std::map<std::string, int64_t, std::less<>>;

// A model and version with two or more versions of its model.
struct versionRow {
  std::string model, version;
  int64_t n = 0;
  int64_t modelTotal = 0;  // the model's cases with a decoded barcode
  std::string top;         // the type with most cases of the pair (equal: smaller name)
  int64_t topN = 0;
};
// Every case of the index on one barcode, oldest first.
struct repeatGroup {
  std::string barcode;
  std::vector<const Case*> cases;
  int64_t last = 0;  // Reported of the newest
};
// The time in use of one type's cases: the seven bucket counters and the
// days, lowest first, of the cases with a usable sales date.
struct serviceTally {
  std::array<int64_t, 7> buckets{};
  std::vector<int> days;
  int median() const { return days.empty() ? -1 : days[days.size() / 2]; }
};

// The repeat groups of a list, each shared with the figures made from these
// until a decision changes one of its cases. Reads as a list of groups.
using repeatList = sharedList<repeatGroup>;

// The figures apart from the selection they count.
struct caseFigures {
  // Over the counted cases; t is a case's type name by the filter's by.
  tally types, reported;
  // What no decision changes for a case that stays counted, shared by the
  // figures carried over.
  shared<tally> models, centers, experts, letters, soldMonths;
  std::map<std::string, tally, std::less<>> modelTypes, monthTypes, findings;  // by m, by month, by Type
  std::map<std::string, serviceTally, std::less<>> service;                    // by t
  bool anyCounted = false;
  int64_t earliest = 0, latest = 0;  // Reported of the counted cases
  std::string firstSale, lastSale;   // "YYYY-MM"; empty without a sales date
  std::vector<versionRow> versions;  // all rows, in their order
  repeatList repeats;                // most cases first, then newest last
  int64_t burstGroups = 0, burstCases = 0;
  std::vector<int64_t> checks;    // by caseChecks(), under the filter without its check
  std::vector<int64_t> statuses;  // by Statuses(), under the filter without its status
  std::optional<cases::rising> rising;
  // Over the whole index.
  int64_t spanFrom = 0, spanTo = 0;
  shared<tally> allModels, allCenters, byChat;
  shared<std::vector<std::pair<std::string, int64_t>>> chats;                           // byChat, most cases first
  shared<std::map<std::string, std::vector<std::pair<std::string, int64_t>>>> posters;  // as expertPosters
};
struct figureSums;
struct caseStats : caseFigures {
  caseSelection sel;
  // What the figures are counted from, case by case, for figures made from
  // these.
  std::shared_ptr<const figureSums> sums;
};
// The figures of ix under f: each case adds its share. With prev, the
// figures of was (the index ix was made from) under the same filter, the
// cases that differ between the two (by identity, place by place) take their
// shares out and put them back instead, where ix's ids are made from was's
// and few cases differ; the result is the same either way.
caseStats statsOf(const Index& ix, const checkTests& checks, const caseFilter& f, const Index* was = nullptr,
                  const caseStats* prev = nullptr);
// statsOf made from prev; never none.
std::optional<caseStats> statsAfter(const Index& ix, const checkTests& checks, const caseFilter& f, const Index& was,
                                    const caseStats& prev);
// Makes what statsOf keeps of an index for every filter (the small ids of
// its cases' values and the figures of the whole index), as its first call
// would; from: the index ix was made from, whose ids serve where they can.
void prepareFigures(const Index& ix, const Index* from = nullptr);

// The complaints box of the home page, over the whole index: the cases
// reported in this month and in last month (names as monthOf gives them),
// this month's cases by Type, those not sorted yet, and the doubtful ones (a
// possible twin, or warnings not looked at: notes, conflicts, other types).
struct caseSummary {
  int64_t thisMonth = 0, lastMonth = 0, unsorted = 0, doubtful = 0;
  tally top;  // this month's cases by Type
};
caseSummary summaryOf(const Index& ix, std::string_view thisMonth, std::string_view lastMonth);

// The group of every case with exactly this barcode; none when no case has it.
std::optional<repeatGroup> repeatOf(const Index& ix, std::string_view barcode);

// For each Expert ID on cases with a poster: its posters with their numbers
// of cases, most first, equal counts by the smaller sender id.
std::map<std::string, std::vector<std::pair<std::string, int64_t>>> expertPosters(const Index& ix);

}  // namespace pel::cases
