#pragma once
// The message filter of the search page, its suggestions, the media grid, the
// find box of a chat, the posts view and chat copies: read from a request's
// query keys and turned into a WHERE clause over the message view v_message
// (alias m). The clause's SQL is made only of this file's fixed text; every
// value the user typed travels as a bound argument, and lists go in as one
// JSON array argument read with json_each. Pure: reads nothing, keeps nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/http/http.h"
#include "internal/web/records.h"

namespace pel::web {

// How much of a request the filter takes. A search text of more than kMaxTerms
// terms is refused (kTooManyTerms), never cut; list entries beyond
// kMaxListItems are dropped and the filter says so (listsCut).
inline constexpr size_t kMaxTerms = 12;
inline constexpr size_t kMaxListItems = 200;
inline constexpr std::string_view kTooManyTerms =
    "A search can hold at most 12 words or \"phrases\". Leave some out and search again.";

// A WHERE clause (" WHERE …", fixed text only) and its arguments in order.
struct Clause {
  std::string sql;
  Args args;
};

// The message filter.
struct filter {
  std::string q;                     // search text, trimmed
  std::vector<std::string> senders;  // canonical identity ids, or "me"
  std::vector<std::string> chats;
  std::optional<int64_t> from;     // ms of local midnight of the first day
  std::optional<int64_t> to;       // ms of local midnight of the last day
  std::vector<std::string> kinds;  // names of kindSQL
  bool codes = false;              // only messages with a barcode or SR number
  std::string code;                // one barcode or SR value, as typed
  bool listsCut = false;           // a list held more than kMaxListItems entries
  // Only messages with ids from first to second; the search text's reads of
  // the full-text index and the texts stay within them too.
  std::optional<std::pair<int64_t, int64_t>> ids;
  // Only messages with a file row are sought (the media grid): the words are
  // then read from the index of those messages' texts alone, which finds the
  // same among them and reads a fraction of the matches.
  bool withFiles = false;

  // True when nothing is set.
  bool empty() const;
  // The clause; skip "people", "chats", "kinds" or "fullText" leaves that
  // condition out (any other value leaves out nothing). Only messages of chats
  // kept in full and no stubs are ever found.
  Clause where(std::string_view skip = "") const;
  // The full-text table the clause reads: "message_fts_tri", or
  // "message_fts_media" for a filter withFiles.
  std::string_view ftsTable() const;
  // The one full-text query (for "<ftsTable()> MATCH ?") that the clause
  // holds for the search terms only the trigram table answers; "" when there
  // are none. For a statement that reads the table itself in a join, with
  // where("fullText").
  std::string fullText() const;
  // Whether there are search words and the one full-text query holds them
  // all: none is shorter than three characters or may be a code value.
  bool wordsOnlyInIndex() const;
  // The same clause, written so that SQLite reads the messages in time order
  // and tests each against the search terms, instead of reading the matches
  // first and sorting them: faster for a page of many matches. Same rows.
  Clause whereByTime() const;
  // The same clause with every search term tested on each message's own
  // texts (text_holds, LIKE, its own codes), never through the full-text
  // index: the cost follows the messages the other conditions and the order
  // let through (one chat's, or a page of a common word read newest first),
  // not the word's matches in the whole archive. Same rows.
  Clause whereEachRow() const;

 private:
  // How a clause reads the search terms: gathering their matches from the
  // full-text index and the texts first (byTime keeps SQLite from driving the
  // query by them), or testing them on each message.
  enum class reading { matches, byTime, eachRow };
  Clause clause(std::string_view skip, reading how) const;
};

// Reads the filter from the query keys q, people, chats, from, to, kinds, codes
// and code (the first value of each). Never fails: what can't be read is left
// out. Callers refuse a text for which tooManyTerms holds.
filter parseFilter(const Request& r);
// Whether the search text holds more than kMaxTerms terms.
bool tooManyTerms(std::string_view text);

// The page kind names and their conditions over m, in table order; kinds:
// the message kinds the condition names, when it names nothing else.
struct kindCond {
  std::string_view name;
  std::string_view sql;
  std::vector<std::string_view> kinds;
};
extern const std::vector<kindCond> kindSQL;
// The condition of a kind name, "" when the table lacks it.
std::string_view kindCondition(std::string_view name);

// A JSON array of texts, for "IN (SELECT value FROM json_each(?))".
std::string textList(const std::vector<std::string>& items);
// Splits at ",", trims each piece and drops empty ones (at most max).
std::vector<std::string> splitList(std::string_view text, size_t max = kMaxListItems);
// The words and "quoted phrases" of a search text (at most max).
std::vector<std::string> searchTerms(std::string_view text, size_t max = kMaxTerms);
// The term as typed, in ASCII digits and in Bengali digits, each form once.
std::vector<std::string> digitForms(std::string_view term);
// Bengali digits U+09E6..U+09EF as ASCII digits; everything else unchanged.
std::string asciiDigits(std::string_view text);
// "%" + the text with "\", "%" and "_" escaped by "\" + "%", for LIKE … ESCAPE '\'.
std::string likePattern(std::string_view text);
// Whether an upper-case text in ASCII digits is a barcode or SR value form:
// 6-16 digits; 7 digits, 2 letters, 4 digits; or 1-5 letters, an optional "-"
// or "/", a digit and two or more of digits, letters, "-" and "/".
bool codeValue(std::string_view s);
// Milliseconds of local midnight of a "YYYY-MM-DD" date; nullopt when the text
// isn't such a date (2026-02-30 included).
std::optional<int64_t> localDay(std::string_view text);

// Message counts by kind; deleted and deletedKept also count under their kind.
struct kindCounts {
  int64_t text = 0, photo = 0, video = 0, voice = 0, file = 0, deleted = 0, deletedKept = 0, other = 0;
};
base::OrderedJson toJSON(const kindCounts& k);
// The eight counts of a kindCounts as select-list text over m: their sums over
// the rows, or (summed false) each row's 0 or 1; and the counts read back from
// a row from column `first` on.
std::string kindSums(bool summed = true);
// Per row over m: 1 for a deleted message whose text, caption or a stored file
// is still kept, else 0 (the last of the eight counts).
std::string deletedKeptSQL();
// The same as a condition over m, for the live messages shown: deleted, not
// merged into another copy, no stub, and its text, caption or a stored file
// still kept.
std::string deletedKeptCondition();
kindCounts readKindCounts(const sqlite::Stmt& row, int first);
// Adds b's counts to a's.
void addKindCounts(kindCounts& a, const kindCounts& b);
// The counts of the messages of "FROM v_message m" + the clause; all zeros when
// the query fails.
kindCounts countKinds(sqlite::Conn& c, const Clause& where);

}  // namespace pel::web
