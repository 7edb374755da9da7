#pragma once
// What the units list reads of every message that names a barcode or an SR
// number, kept between requests (log_kept.h): the values it names, its time
// and chat, and whether it is live (not merged into another copy) and shown
// (live and not a stub). With it the list, and the values the search box
// suggests, count every unit without reading the messages from the archive.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/sqlite/sqlite.h"
#include "internal/web/log_kept.h"
#include "internal/web/media_keys.h"

namespace pel::web {

struct unitKeySet {
  struct message {
    int64_t id = 0;
    int64_t ts = 0;
    int32_t chat = 0;    // into chats
    bool live = false;   // not merged into another copy
    bool shown = false;  // live and not a stub
    bool operator==(const message&) const = default;
  };
  struct naming {
    int64_t id = 0;     // the message
    int32_t value = 0;  // into values
    int16_t kind = 0;   // into kinds
    bool operator==(const naming&) const = default;
  };
  std::vector<message> messages;  // by id
  std::vector<naming> namings;    // by message id, each message's as read
  numbered chats, kinds, values;
  // Raised by every refresh that changed a message or naming.
  uint64_t changes = 0;

  [[nodiscard]] base::Status refresh(sqlite::Conn& c, const std::vector<int64_t>* ids);

  // What tallyUnits works in, kept from call to call (it and hintUnits run
  // under the keys' lock, one at a time) so that a large archive's tallies
  // are neither allocated nor cleared at every request: a slot counts only
  // when its stamp is the call's.
  struct slot {
    int64_t n = 0, first = 0, last = 0;
    int32_t chat = 0;  // the first chat met; the others go to a list apart
    int32_t kind = -1;
    uint32_t stamp = 0;
  };
  mutable std::vector<slot> slots;
  mutable uint32_t stamp = 0;
  // Every value's name with ASCII letters in lower case, each followed by a
  // NUL, and where each begins.
  mutable std::string lowered;
  mutable std::vector<size_t> loweredAt;
  // What hintUnits tells of each value, as of the changes count hintsAt.
  struct hint {
    int64_t n = 0, last = 0;
    int32_t kind = -1;
  };
  mutable std::vector<hint> hints;
  mutable uint64_t hintsAt = UINT64_MAX;
};

struct unitKeys : logKept<unitKeySet> {
  unitKeys() : logKept("the units' keys") {}
};

// One unit of the list: a kind and value (numbers into the keys' kinds and
// values) with the number of shown messages that name it, the first and last
// of their times and their chats.
struct unitTally {
  int32_t kind = 0, value = 0;
  int64_t n = 0, first = 0, last = 0, chats = 0;
};

// Every unit the shown messages name, as the list counts them: the namings
// whose value holds q (when given; ASCII letters of either case alike, as LIKE
// takes them), of the kind (when given), by messages of the chat (when given).
// In no order.
std::vector<unitTally> tallyUnits(const unitKeySet& keys, std::string_view q, std::string_view kind,
                                  std::string_view chat);

// A value the search box suggests: its kind (the greatest of its kinds, when
// it is named as both), how many namings live messages make of it, and the
// newest of their times.
struct unitHint {
  std::string value, kind;
  int64_t n = 0, last = 0;
};
// The values that hold q (ASCII letters of either case alike, as LIKE takes
// them) named by live messages, the most recently named first, then by value;
// at most max.
std::vector<unitHint> hintUnits(const unitKeySet& keys, std::string_view q, size_t max);

}  // namespace pel::web
