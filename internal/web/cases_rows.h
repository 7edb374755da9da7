#pragma once
// A case as the pages show it (the case list, the case page and the case
// spreadsheet), the ranked counts of the case list, and the names of chats,
// posters and experts that they share. One request's task only: the people
// cache and the table of chat titles belong to one request.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/cases/cases.h"
#include "internal/web/records.h"

namespace pel::web {

// A request's chat titles by chat id.
using chatTitles = std::map<std::string, std::string, std::less<>>;

// The chat's title: from the table, else its stored name made a title by the
// people cache, and remembered. A failed read is noted in the people cache.
std::string chatTitleOf(people& pp, chatTitles& titles, std::string_view chat);
// "You" for "me", else the name the people cache gives the identity.
std::string posterName(people& pp, std::string_view sender);

// The case's row; details adds what only the case page and the spreadsheet
// show. notCounted marks a case the list shows but doesn't count.
base::OrderedJson rowOf(const cases::Case& c, people& pp, chatTitles& titles, bool details, bool notCounted = false);
// The row's JSON text appended to out, with the chat's title and the
// poster's name given.
void appendRow(std::string& out, const cases::Case& c, std::string_view chatName, std::string_view who, bool details,
               bool notCounted = false);
// The same as a JSON object.
base::OrderedJson rowOf(const cases::Case& c, std::string_view chatName, std::string_view who, bool details,
                        bool notCounted = false);

using counts = std::map<std::string, int64_t, std::less<>>;
// [{name, n, share, cum}], n from highest, equal n by name.
base::OrderedJson ranked(const counts& byName, int64_t total);

// For each Expert ID of the cases with a poster: the name of the poster with
// the most of its cases (equal counts: the smaller sender id).
std::map<std::string, std::string> expertNames(const cases::Index& ix, people& pp);

}  // namespace pel::web
