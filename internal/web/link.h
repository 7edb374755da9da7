#pragma once
// The link record the pages show, and the statements of the status answer
// (named here so that tests can check how SQLite runs them).

#include <string_view>

#include "internal/base/base.h"
#include "internal/listener/listener.h"

namespace pel::web {

// The link record of a live capture status whose state is named state, with
// the phone-request mode; the QR code drawn only when withQR.
base::OrderedJson linkJSON(const listener::Status& st, std::string_view state, std::string_view mode, bool withQR);
// The record of a copy without live capture.
base::OrderedJson linkOffJSON();

// Photo-and-text pairs waiting for the user.
inline constexpr std::string_view kToCheckSQL = "SELECT COUNT(*) FROM link_candidate WHERE decision='probable'";
// The newest message row id (the end of the rowid tree).
inline constexpr std::string_view kTopMessageSQL = "SELECT COALESCE(MAX(message_id),0) FROM message";
// The newest save time among the rows after one id, up to another.
inline constexpr std::string_view kSavedSinceSQL =
    "SELECT COALESCE(MAX(ts_archived),0) FROM message WHERE message_id>? AND message_id<=?";

}  // namespace pel::web
