// The small ids an index keeps for its cases' values, shared by the case
// list's figures and the rising panel. Private to the module.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/cases/cases.h"

namespace pel::cases {

inline constexpr uint32_t kNoId = std::numeric_limits<uint32_t>::max();

// Distinct values and their ids, in the order first met; ids are compared,
// never the names, until a tally is written out by name. Values that differ
// in any byte (case, Unicode form) have ids of their own.
class dictionary {
 public:
  dictionary() = default;
  dictionary(const dictionary& o) : names(o.names) {
    for (size_t i = 0; i < names.size(); ++i) ids_.emplace(names[i], static_cast<uint32_t>(i));
  }
  dictionary& operator=(const dictionary&) = delete;
  uint32_t id(std::string_view v) {
    auto it = ids_.find(v);
    if (it != ids_.end()) return it->second;
    const auto n = static_cast<uint32_t>(names.size());
    ids_.emplace(names.emplace_back(v), n);
    return n;
  }
  std::deque<std::string> names;  // a deque, so the views the ids are found by stay put

 private:
  std::unordered_map<std::string_view, uint32_t> ids_;
};

// The windows of the rising panel, which only the index's newest and oldest
// cases and the time zone decide.
struct risingGround {
  int windows = 0;
  std::string from, to;         // YYYY-MM-DD
  std::vector<uint8_t> window;  // by place: 0 the latest, at most 255
};
risingGround risingGroundOf(const std::vector<const Case*>& cases);

// The ids of every case of one index, place by place.
struct caseKeys {
  struct ids {
    uint32_t type = 0;     // Type, among the labels
    uint32_t found = 0;    // the type name by what was found, among the labels
    uint32_t finding = 0;  // findingName, among the labels
    uint32_t model = 0, center = 0, month = 0, chat = 0;
    uint32_t version = kNoId, letters = kNoId;                               // kNoId without a decoded barcode
    uint32_t sale = kNoId, expert = kNoId, barcode = kNoId, sender = kNoId;  // kNoId when empty
    int64_t reported = 0;                                                    // Reported
    uint16_t checks = 0;    // bit n: the case has caseChecks()[n]'s doubt
    uint8_t status = 0xff;  // the place of Status among Statuses(); 0xff for none
    bool hasModel = false;  // Unit.Model not empty
  };
  // What no decision changes: the ids of every value but the types, and the
  // figures of the whole index. Shared by an index and those that decisions
  // made from it.
  struct ground {
    std::string zone;  // the time zone the months were named in
    dictionary models, versions, letters, centers, months, sales, experts, barcodes, chats, senders;
    std::vector<std::vector<uint32_t>> onBarcode;  // places by barcode id, oldest first
    int64_t spanFrom = 0, spanTo = 0;
    tally allModels, allCenters, byChat;
    std::vector<std::pair<std::string, int64_t>> chatList;  // byChat, most cases first
    std::map<std::string, std::vector<std::pair<std::string, int64_t>>> posters;
    risingGround rising;
  };
  std::vector<const Case*> cases;  // what the ids were made for
  std::vector<ids> at;
  dictionary labels;
  std::shared_ptr<const ground> g;

  // The ids of ix's cases; from: those of the index ix was made from, whose
  // ground and ids of the cases the two share serve ix when none of the cases
  // it changed moved what the ground reads.
  explicit caseKeys(const Index& ix, const caseKeys* from = nullptr);
  // The ids of what a decision can change: the types, the checks, the status.
  void choicesOf(const Case& c, ids& k);
  bool fits(const Index& ix) const;
};

// The rising panel over the cases at places (in the index's order), those
// that pass the filter without its dates and are leads when once is on; by
// "found" when found.
std::optional<rising> risingOf(const caseKeys& keys, const std::vector<uint32_t>& places, bool found);

}  // namespace pel::cases
