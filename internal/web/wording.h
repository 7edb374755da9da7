#pragma once
// Archive values in words for the pages: counts with their noun, display names
// and addresses, gap sentences, media counts, one-line previews, the reasons
// behind a photo-and-text link, spans of seconds and the local zone's name.
// None of them fails; a failed query reads as nothing found.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace pel::web {

// "1 file", "0 files", "3 files".
std::string plural(int64_t n, std::string_view singular, std::string_view pluralForm);

// "Unknown" for "", the address itself without a server, a readable phone
// number for a user address (+880 1712-345678 for Bangladesh), "Someone in a
// group" for a hidden id, else the part before "@".
std::string prettyAddr(std::string_view addr);

// The ASCII digits of the text, in order.
std::string digits(std::string_view s);

// " (a, b, c)": up to 5 distinct kinds of a comma list, brackets trimmed; "" when
// none.
std::string unknownKinds(std::string_view list);

// The sentence for count gaps of a kind; evidence is the gap's JSON text.
std::string gapText(std::string_view kind, int64_t n, std::string_view evidence);
// Archive care's sentences of import gaps: (sentence, known).
std::pair<std::string, bool> importGapText(std::string_view kind, int64_t n, std::string_view evidence);

// Media files by saved state.
struct mediaTotals {
  int64_t Stored = 0, Pending = 0, NotYet = 0, NotOnPhone = 0, Unreadable = 0, Skipped = 0, NotKept = 0, Lost = 0,
          Other = 0;
  int64_t Bytes = 0;
};
[[nodiscard]] base::Result<mediaTotals> mediaSummary(sqlite::Conn& c);

// The words joined by single blanks, cut to n code points and "…" when longer.
std::string oneLine(std::string_view text, size_t n);

// The reasons of a link's features, in order.
std::vector<std::string> describeFeatures(const base::Json& features);

// "1 second", "12 seconds", "4 min", "1.5 hours".
std::string humanSeconds(double x);

// The local zone: "UTC+6", "IST (UTC+5:30)".
std::string zoneName();
// The same for a zone of the given abbreviation and offset in seconds.
std::string zoneNameOf(std::string_view abbreviation, int64_t offsetSeconds);

// The per-request name cache: display names by identity id and address. One
// request, one thread.
class names {
 public:
  explicit names(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  // The identity's best stored name (contact, export, push, then any other,
  // each the most recently seen; its merges included), else prettyAddr.
  std::string get(const base::Context& ctx, std::string_view identityID, std::string_view addr);
  // The same through a connection the caller already holds.
  std::string get(sqlite::Conn& c, std::string_view identityID, std::string_view addr);
  size_t cached() const { return cache_.size(); }
  // The first read that failed (a missing name is no failure): the names
  // given since may be fallbacks standing in for stored ones.
  const std::optional<base::Error>& failure() const { return failure_; }

 private:
  std::shared_ptr<store::DB> db_;
  std::map<std::string, std::string, std::less<>> cache_;
  std::optional<base::Error> failure_;
};

}  // namespace pel::web
