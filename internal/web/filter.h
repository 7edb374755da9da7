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
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/http.h"
#include "internal/web/records.h"

namespace pel::web {

// How much of a request the filter takes: search terms beyond kMaxTerms and list
// entries beyond kMaxListItems are dropped.
inline constexpr size_t kMaxTerms = 12;
inline constexpr size_t kMaxListItems = 200;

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
  std::optional<int64_t> from;       // ms of local midnight of the first day
  std::optional<int64_t> to;         // ms of local midnight of the last day
  std::vector<std::string> kinds;    // names of kindSQL
  bool codes = false;                // only messages with a barcode or SR number
  std::string code;                  // one barcode or SR value, as typed

  // True when nothing is set.
  bool empty() const;
  // The clause; skip "people", "chats" or "kinds" leaves that condition out
  // (any other value leaves out nothing). Only messages of chats kept in full
  // and no stubs are ever found.
  Clause where(std::string_view skip = "") const;
};

// Reads the filter from the query keys q, people, chats, from, to, kinds, codes
// and code (the first value of each). Never fails: what can't be read is left
// out.
filter parseFilter(const Request& r);

// The page kind names and their conditions over m, in table order.
struct kindCond {
  std::string_view name;
  std::string_view sql;
};
extern const std::vector<kindCond> kindSQL;
// The condition of a kind name, "" when the table lacks it.
std::string_view kindCondition(std::string_view name);

// Splits at ",", trims each piece and drops empty ones (at most kMaxListItems).
std::vector<std::string> splitList(std::string_view text);
// The words and "quoted phrases" of a search text (at most kMaxTerms).
std::vector<std::string> searchTerms(std::string_view text);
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
// The counts of the messages of "FROM v_message m" + the clause; all zeros when
// the query fails.
kindCounts countKinds(sqlite::Conn& c, const Clause& where);

}  // namespace pel::web
