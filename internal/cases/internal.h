#pragma once
// What the files of the case engine share and no other module uses: the
// label reader's pieces, the loaders of the person's decisions that a build
// reads inside its one read transaction, the limits behind the savers' checks,
// and the small steps of a build and of the case list's figures. The module's
// tests reach them here; the text helpers are in text.h, a build's working
// state in build.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/cases/cases.h"

namespace pel::cases {

// ---- Reading forms ----

// What unread found in a text that is not a complete form.
struct UnreadResult {
  bool looks = false;              // it looks like a form
  std::vector<std::string> found;  // titles of the fields labelled in it
  int others = 0;                  // fields named other than SR and barcode
};

// A post's forms and, when it holds none, whether it still looks like one.
struct PostReading {
  std::vector<Fields> forms;
  UnreadResult unread;
};

// A reader over a list of form fields. Immutable once made; any thread.
class Parser {
 public:
  // The forms of a post in the order they stand; empty when it holds no
  // complete form, when the text is empty or longer than kMaxPost bytes.
  std::vector<Fields> ParseAll(std::string_view text) const;
  // Whether a text that gave no complete form still looks like one, and which
  // fields it seems to carry.
  UnreadResult unread(std::string_view text) const;
  // ParseAll of the text and, when that finds no form, unread of it, the
  // text cleaned and its lines read once for both.
  PostReading readPost(std::string_view text) const;
  // The fields whose names stand inside the running text followed by ":", "="
  // or "：", in the parser's field order, each once.
  std::vector<int> inlineFields(std::string_view text) const;

  // The fields read, their names in label form.
  const std::vector<FormField>& fields() const { return fields_; }

 private:
  friend Parser NewParser(const std::vector<FormField>& fields);
  std::vector<FormField> fields_;
};

// Keeps the given fields whose keys are built in (their numbers from the
// built-in table), names put in label form, empty ones dropped.
Parser NewParser(const std::vector<FormField>& fields);

inline constexpr size_t kMaxPost = 200000;

// A sales date as written: the date read (midnight in the complaint zone) and
// how: "" (day first), "either" (day and month could be swapped), or
// "month-first".
struct Sale {
  std::optional<std::chrono::sys_seconds> when;
  std::string how;
};
Sale parseSale(std::string_view text);

// What the classifier makes of one case.
struct Reading {
  std::string type;                 // kNotSorted when no type fits
  std::vector<std::string> words;   // the chosen type's words that fitted, as it spells them
  std::vector<std::string> strong;  // other types the problem line fits strongly
  std::vector<std::string> tied;    // other types with the chosen type's points
};

// Sorts problems into failure types. Built for one case index build;
// immutable, any thread.
class Classifier {
 public:
  struct Matcher {
    std::string w;
    bool inside = false;
    bool code = false;
  };
  struct Ref {
    size_t type, word;
  };
  struct Hit {
    size_t type, word, start, end;  // end exclusive, bytes of the normalised text
  };
  struct Score {
    size_t type = 0;
    int points = 0;
    bool strong = false;
    std::vector<std::string> words;
  };

  // preferred: the type to choose among the best when it is one of them.
  Reading read(std::string_view problem, std::string_view details, std::string_view preferred = {}) const;
  Reading classify(std::string_view problem, std::string_view details) const { return read(problem, details); }

  // The (type, word) pairs found in a normalised text.
  std::set<std::pair<size_t, size_t>> find(std::string_view norm) const;
  // The types that take part, best first (equal points in list order).
  std::vector<Score> score(std::string_view problem, std::string_view details) const;
  const std::vector<Type>& types() const { return types_; }

 private:
  friend Classifier newClassifier(const std::vector<Type>& types, const Rules& rules);
  std::vector<Type> types_;
  std::vector<std::vector<Matcher>> matchers_;
  // Whole-word matchers by their first word, and the matchers found inside
  // words (never in an all-ASCII text) by their first code point.
  std::map<std::string, std::vector<Ref>, std::less<>> byFirst_;
  std::map<std::string, std::vector<Ref>, std::less<>> inside_;
  std::set<std::string> parts_;
  std::vector<std::string> denyAfter_, denyBefore_;
};
Classifier newClassifier(const std::vector<Type>& types, const Rules& rules);

// monthOf of many times, each month worked out once: a time well inside the
// month last worked out (over a day and a half from either end, more than any
// shift of the clock) is of that month. Names stay valid while it lives.
class monthNames {
 public:
  std::string_view of(int64_t ms);

 private:
  int64_t lo_ = 1, hi_ = 0;  // the times taken as the last month's, exclusive
  std::string_view last_;
  std::unordered_set<std::string> names_;
};

inline constexpr size_t kMaxLabelRunes = 40;

// What label recognition makes of a label: a field it names fully, else the
// field it only begins like and whether the words after say it is other
// information about that field.
struct LabelRead {
  int field = kNoField;
  int near = kNoField;
  bool other = false;
};
LabelRead labelOf(const Parser& p, std::string_view label);

// The zone of that name from the system's zone database, else the fixed
// "BST" zone.
Zone LoadComplaintZone(std::string_view name);
// parseSale in the given zone.
Sale parseSaleIn(std::string_view text, const Zone& zone);
// The unit a 13-character barcode describes; false for any other text.
std::pair<Unit, bool> DecodeBarcode(std::string_view text);

// ---- Rules, failure types and statuses ----

// LoadRules over a connection the caller holds (inside its read transaction).
Rules LoadRules(sqlite::Conn& c);
// LoadTypes in two halves: the first fill or upgrade (a write, when one is
// due), then the read of the list over a connection the caller holds.
[[nodiscard]] Status ensureTypes(const base::Context& ctx, store::DB& db);
[[nodiscard]] Result<std::vector<Type>> readTypes(sqlite::Conn& c);
// Brings a stored list up to the built-in types of this version, once.
[[nodiscard]] Status upgradeDefaults(const base::Context& ctx, store::DB& db);

bool validStatus(std::string_view key);

// Folds a later post's form into the case's: the first post wins, a differing
// later value becomes a conflict, details and leftovers grow by joining.
void mergeFields(Case& c, const Fields& later);

// ---- The person's decisions ----

// The read form of a case_note row; NULL columns read "".
struct Note {
  std::string typ;
  std::string note;
  std::string status;
  bool operator==(const Note&) const = default;
};

// Loads never fail: a failed query gives an empty table. Any thread. Each
// load also reads over a connection the caller holds, so that a build reads
// everything in one read transaction.
std::map<std::string, Note> loadNotes(const base::Context& ctx, store::DB& db);
std::map<std::string, Note> loadNotes(sqlite::Conn& c);
// Pair decisions by "a|b": whether the decision is "same".
std::map<std::string, bool> loadPairs(const base::Context& ctx, store::DB& db);
std::map<std::string, bool> loadPairs(sqlite::Conn& c);
// Acknowledged signatures by case key.
std::map<std::string, std::string> loadAcks(const base::Context& ctx, store::DB& db);
std::map<std::string, std::string> loadAcks(sqlite::Conn& c);
// key: "msg:" + message id, or "chat:" + chat id.
[[nodiscard]] Status MarkNotComplaint(const base::Context& ctx, store::DB& db, std::string_view key, bool undo,
                                      Versions* seen = nullptr);
// Forgets a case note (photo 0) or the media choices of one message for that case.
[[nodiscard]] Status ForgetOrphan(const base::Context& ctx, store::DB& db, std::string_view caseKey, int64_t photo,
                                  Versions* seen = nullptr);
// The user's media choices: case key (or "not:" + case key) by message id.
std::map<int64_t, std::string> loadMediaChoices(const base::Context& ctx, store::DB& db);
std::map<int64_t, std::string> loadMediaChoices(sqlite::Conn& c);
// The keys the user marked as not a complaint.
std::set<std::string> loadReviewed(const base::Context& ctx, store::DB& db);
std::set<std::string> loadReviewed(sqlite::Conn& c);

// The most one save may hold; a larger ask is refused whole, never cut.
inline constexpr size_t kMaxTypes = 200;        // failure types in a list
inline constexpr size_t kMaxTypeWords = 200;    // words of one type
inline constexpr size_t kMaxFieldNames = 50;    // names of one form field
inline constexpr size_t kMaxRuleWords = 200;    // part words, or negation words of one side
inline constexpr size_t kMaxWordRunes = 100;    // characters of a word, a name or a type's name
inline constexpr size_t kMaxKeyRunes = 1000;    // characters of a decision key
inline constexpr size_t kMaxNoteRunes = 10000;  // characters of a case's note

// ---- Building the index ----

// Calls fn for the ids in chunks of at most 400, in order, with a placeholder
// list ("?,?,…") of the chunk's length; stops at the first error.
[[nodiscard]] Status eachChunk(
    const std::vector<int64_t>& ids,
    const std::function<Status(const std::vector<int64_t>& chunk, const std::string& marks)>& fn);

// The SR as older versions read it: gaps inside numbers closed, the first run
// of six or more digits.
std::string legacySR(std::string_view text);
// The litres a model line names ("250" of "RT 250 Ltr"), "" when none.
std::string modelLitres(std::string_view model);
// A numeric date with its first two numbers swapped ("05/06/24" → "06-05-24");
// any other text unchanged.
std::string swapDayMonth(std::string_view text);

// ---- The case list's figures ----

// The bucket of a number of days from sale to complaint, 0 to 5; 6 (no
// bucket) for a negative number.
int bucketOf(int days);

inline constexpr std::string_view kUnknownModel = "Unknown model";
inline constexpr std::string_view kNotGiven = "Not given";
// The finding when grouping by what was found (by "found") and the type was
// not chosen by hand, else the type.
std::string_view typeName(const Case& c, std::string_view by);
std::string_view findingName(const Case& c);
// "YYYY-MM" of a sales date in its own (the complaint) zone.
std::string saleMonth(std::chrono::sys_seconds sold);
// prepareFigures of to, made from from.
void carryFigures(const Index& from, const Index& to);

}  // namespace pel::cases
