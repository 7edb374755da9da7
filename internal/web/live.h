#pragma once
// What the pages use of live capture and of the complaint cases, each behind a
// small interface the Server holds, so that tests can put a fake in its place.
//
// Live: the link's status, the pairing actions, the phone-request mode and a
// chat's older history. liveOver gives the form over the real listener.
// Complaints: the cached case index (only the form values the unit page
// compares) and the call that drops it. Without one the server has no cases.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/listener/listener.h"
#include "internal/store/db.h"

namespace pel::web {

// How far asking the phone for a chat's older history has come.
struct HistoryProgress {
  std::string State;  // done, no_anchor, asking, off, waiting or night
  std::string Mode;   // the phone-request mode: any, night or off
  int64_t Got = 0;    // messages that came on request
  int64_t Oldest = 0; // the earliest of them, ms; 0 when none
  int64_t Requests = 0;
};
// Keys state, mode, got, oldest (left out when 0), requests.
base::OrderedJson toJSON(const HistoryProgress& p);

// Well-known refusals of AskNow; any other failure is shown as a fixed sentence.
inline constexpr base::Sentinel kNoAnchor{"no anchor message"};
inline constexpr base::Sentinel kAskNotBuilt{"asking the phone for one chat's history isn't available in this build"};

class Live {
 public:
  virtual ~Live() = default;
  // A copy of the link's status.
  virtual listener::Status Status() = 0;
  // "any", "night" or "off".
  virtual std::string PhoneRequests() = 0;
  // Stores the mode (anything but "any", "night" and "off" counts as "night").
  [[nodiscard]] virtual base::Status SetPhoneRequests(std::string_view mode) = 0;
  // listener::kStillLinked while the archive is still linked.
  [[nodiscard]] virtual base::Status Repair() = 0;
  virtual void RetryPairing() = 0;
  // The code to type on the phone for this number (digits only).
  [[nodiscard]] virtual base::Result<std::string> PairWithPhone(std::string_view phone) = 0;
  // Asks the phone now for the chat's older history (wa::kNotConnected,
  // kNoAnchor, kAskNotBuilt).
  [[nodiscard]] virtual base::Status AskNow(const base::Context& ctx, std::string_view chatID) = 0;
  virtual HistoryProgress Progress(const base::Context& ctx, std::string_view chatID) = 0;
};

// Live over the real listener. The pairing calls and the status go to the
// listener; the phone-request mode is the archive's meta phone_requests; the
// progress of a chat is read from the archive. Asking the phone for one chat's
// history answers kAskNotBuilt until live capture offers it.
std::shared_ptr<Live> liveOver(std::shared_ptr<listener::Listener> l, std::shared_ptr<store::DB> db);

// The phone-request mode as stored: meta phone_requests when it is any, night
// or off; otherwise night while backfill is on, else off.
std::string phoneRequestsOf(store::DB& db, bool backfillOn);

// The form values of one complaint case that the unit page compares.
struct CaseForm {
  std::string Barcode;
  std::string SR;
};

class Complaints {
 public:
  virtual ~Complaints() = default;
  // The cases of the (cached) case index.
  [[nodiscard]] virtual base::Result<std::vector<CaseForm>> caseIndex(const base::Context& ctx) = 0;
  // Drops the cached index.
  virtual void forgetCases() = 0;
};

}  // namespace pel::web
