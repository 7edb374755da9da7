#pragma once
// Files of chats kept "latest" are held for a number of days after their
// message was sent and then let go: the media row is marked released and the
// file leaves the vault unless another message still uses it. A chat kept
// "full" by then keeps its files.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/store/db.h"

namespace pel::store {

// The hold-day choices in the order the pages list them; 0 holds for good.
inline constexpr std::array<int, 5> HoldChoices{7, 14, 30, 60, 0};
inline constexpr int kDefaultHoldDays = 30;
// The end of a hold that never comes (setting 0): 2^62 ms.
inline constexpr int64_t kHoldForever = int64_t{1} << 62;
inline constexpr int64_t kDayMS = 86'400'000;

// The first choice whose decimal form is exactly text, else 30. Pure.
int parseHold(std::string_view text);

// When a file sent at ts (ms) is let go under a setting of days. Pure.
constexpr int64_t holdUntil(int64_t ts, int days) { return days == 0 ? kHoldForever : ts + int64_t{days} * kDayMS; }

// The hold setting (meta hold_days) as last committed; never fails (30).
int HoldDays(DB& db);
// The same through a connection the caller already reads with.
int HoldDays(sqlite::Conn& c);
// The hold setting as this transaction sees it.
int holdDays(Tx& tx);

// How far back (ms) files of chats not kept "full" are still downloaded: the
// hold days, with 0 and anything above 60 counting as 60.
int64_t FetchWindow(DB& db);

// Holds the message's file until holdUntil(its send time, holdDays). A message
// already held keeps its hold. A message that does not exist fails with kNoRows.
[[nodiscard]] Status HoldMedia(Tx& tx, int64_t messageID);

// Stores a new setting and moves every hold's end to follow it, in one Write.
// Days that are not one of HoldChoices fail with kInvalid ("45 days isn't one
// of the choices") and change nothing.
[[nodiscard]] Status SetHoldDays(DB& db, const base::Context& ctx, int64_t days);

struct Released {
  int64_t files = 0;  // files taken out of the vault (their last reference went)
  int64_t bytes = 0;
};

// Lets go of every held file whose hold ended at or before now: in one Write,
// holds of chats kept "full" are dropped, each due media row becomes
// 'released' (its file reference cleared) and a file no media row names any
// longer loses its media_object row. After that commit the files are removed
// from the vault in a second Write, each only when, under the write lock, no
// row names its hash again (a Put and registration of the same bytes in
// between keeps the file). A failed first write removes nothing. Never inside
// a Write; any thread.
[[nodiscard]] Result<Released> ReleaseHeldMedia(DB& db, const base::Context& ctx, int64_t now);

struct HeldSummary {
  int64_t files = 0;  // holds of messages in the chat
  int64_t next = 0;   // the earliest hold end, 0 when none
};
// The holds of one chat (the id as given, no alias step); (0, 0) on a failed read.
HeldSummary HeldMedia(DB& db, const base::Context& ctx, std::string_view chatID);
HeldSummary HeldMedia(sqlite::Conn& c, std::string_view chatID);

// A file whose last reference a release took away.
struct LetGo {
  std::string sha256, rel_path;
};
// The second step of a release: under the write lock, removes each file from
// the vault unless a row names its hash again. Failures leave files behind.
void removeLetGo(DB& db, const base::Context& ctx, const std::vector<LetGo>& files);

// What keeping a chat "full" does to its files: its holds are dropped and its
// released files go back to the download queue ('pending'). Inside a Write.
[[nodiscard]] Status keepFilesOf(Tx& tx, std::string_view chatID);

}  // namespace pel::store
