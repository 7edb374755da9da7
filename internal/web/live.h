#pragma once
// What the pages use of live capture and of the complaint cases, each behind a
// small interface the Server holds, so that tests can put a fake in its place.
//
// Live: the link's status, the pairing actions, the phone-request mode and a
// chat's older history. liveOver gives the form over the real listener.
// Complaints: the case-index build behind the server's cache. Without one the
// server builds with cases::Build.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/cases/cases.h"
#include "internal/listener/listener.h"
#include "internal/store/db.h"

namespace pel::web {

// How far asking the phone for a chat's older history has come.
using HistoryProgress = listener::HistoryProgress;
// Keys state, mode, got, oldest (left out when 0), requests.
base::OrderedJson toJSON(const HistoryProgress& p);

// AskNow's refusal for a chat without a message to ask from; the other
// well-known one is wa::kNotConnected. Any other failure is shown as a fixed
// sentence.
inline constexpr base::Sentinel kNoAnchor{"no anchor message"};

// Live capture reads the archive's settings and progress through connections
// of its own: a caller that holds a read connection calls none of these.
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
  // kNoAnchor).
  [[nodiscard]] virtual base::Status AskNow(const base::Context& ctx, std::string_view chatID) = 0;
  virtual HistoryProgress Progress(const base::Context& ctx, std::string_view chatID) = 0;
  // How the link's sign-in keys are kept on disk; Unknown when not said.
  virtual wa::KeysAtRest KeysAtRest() { return wa::KeysAtRest::Unknown; }
};

// Live over the real listener: every call goes to it.
std::shared_ptr<Live> liveOver(std::shared_ptr<listener::Listener> l);

// The case-index build the server's cache runs: cases::Build, or a stand-in
// in tests.
class Complaints {
 public:
  virtual ~Complaints() = default;
  [[nodiscard]] virtual base::Result<std::shared_ptr<const cases::Index>> build(const base::Context& ctx,
                                                                                store::DB& db) = 0;
  // Told each time the kept index is dropped.
  virtual void dropped() {}
};

}  // namespace pel::web
