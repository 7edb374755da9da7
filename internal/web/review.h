#pragma once
// The statements of the link review (named here so that tests can check how
// SQLite runs them).

#include <string_view>

namespace pel::web {

// The 20 best pairs waiting for the user, ties by the lower photo id.
inline constexpr std::string_view kReviewWaitingSQL =
    "SELECT candidate_id, anchor_id, score, features, decision, decided_at FROM link_candidate "
    "WHERE decision='probable' ORDER BY score DESC, candidate_id LIMIT 20";
// The 60 pairs the user answered last.
inline constexpr std::string_view kReviewAnsweredSQL =
    "SELECT candidate_id, anchor_id, score, features, decision, decided_at FROM link_candidate "
    "WHERE decision IN ('manual_accept','manual_reject') AND link_type='describes' "
    "ORDER BY decided_at DESC LIMIT 60";

}  // namespace pel::web
