#pragma once
// The listener's long-running tasks and their steps: the supervisor, the
// history, media, backfill and undecryptable workers. Each task is a loop that
// waits on "cancelled or timer" and runs one tick; the ticks take the time
// from base::NowMS, so tests run them with a fixed clock.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/listener/internal.h"

namespace pel::listener {

// Starts the five tasks; Start calls it once the client is made.
void startWorkers(Listener::Impl& m);

// The statements the workers run every few seconds, by name, for plan checks.
struct PeriodicQuery {
  std::string name;
  std::string sql;
};
std::vector<PeriodicQuery> periodicQueries();

// ---- Supervision and pausing (supervise.cc, pause.cc) ----

// Clears the hold and connects again; a client that is already connected
// shows "connected".
void resume(Listener::Impl& m, std::string_view reason);

inline constexpr uint64_t kPauseBelow = 524'288'000;    // 500 MiB free
inline constexpr uint64_t kResumeFrom = 1'073'741'824;  // 1 GiB free
inline constexpr int64_t kSuperviseTick = 30'000;

// What the supervisor keeps across ticks.
struct Supervision {
  int64_t lastRelease = 0;   // held media last let go
  int64_t backoff = 60'000;  // the write probe's, doubled before each use
  int64_t nextAttempt = 0;   // earliest next write probe or reconnect
};
void superviseTick(Listener::Impl& m, Supervision& sv);
void supervise(Listener::Impl& m);

// "499 MB" below 1 GiB, "1.5 GB" from there.
std::string sizeWords(uint64_t n);
// "3m0s", "1h0m0s", "45s".
std::string durationText(int64_t ms);
// "2025-01-31T22:05:09Z"
std::string rfc3339UTC(int64_t ms);

// ---- Phone-request policy and on-demand history (policy.cc, backfill.cc) ----

// The local hour (0-23) of a time, in the process's time zone.
int localHour(int64_t ms);
// t when its local hour is 1 to 5; else 01:00:00.000 local of t's day when
// that is later, otherwise of the next day.
int64_t nextNight(int64_t ms);
bool mayAskForHistory(const Listener::Impl& m, int64_t t);
bool mayAskPhone(const Listener::Impl& m, int64_t t);
int64_t nextAskAt(const Listener::Impl& m, int64_t t);
std::string phoneRequests(const Listener::Impl& m);

// The one rule for a message the phone can be asked about: a real WhatsApp
// stanza id, not a stub, not merged into another row. `alias` is the message
// table's alias in the query.
std::string anchorRule(std::string_view alias);

inline constexpr int kHistoryPage = 50;
// Answers in a row that bring nothing older before a chat counts as done.
inline constexpr int kFruitlessAnswers = 3;
// Silences in a row make the next request wait 10 min doubled per silence, at
// most this long.
inline constexpr int64_t kMaxSilenceWait = 6 * 3'600'000;

base::Status requestHistory(Listener::Impl& m, std::string_view chatID);
std::vector<std::string> bursting(Listener::Impl& m, int64_t now);
// The next tracked chat to ask for, "" when none.
std::string nextHistoryChat(Listener::Impl& m, bool recent, int64_t now);
const std::string& nextHistoryChatSQL();
// Whether a chat (?1) has a message to anchor a request on.
const std::string& historyAnchorSQL();
bool historyChat(Listener::Impl& m, std::string_view chatID, int64_t now);
struct Backfill {
  int64_t lastTracked = 0;  // the last attempt to ask for any tracked chat
};
void backfillTick(Listener::Impl& m, Backfill& bf);
void backfillWorker(Listener::Impl& m);
// After an on-demand answer was filed: for every pending chat in seen, ends
// its request; a chat with no messages, or kFruitlessAnswers answers in a row
// that did not move its oldest anchor back, is marked exhausted. moved holds
// the chats whose oldest anchor the answer moved back.
struct OnDemandAnswer {
  std::vector<std::string> seen, withMessages, moved;
};
void onDemandAnswered(Listener::Impl& m, const OnDemandAnswer& a);
// The oldest anchor's stanza id of a chat, "" when none.
std::string oldestAnchor(sqlite::Conn& c, std::string_view chatID);

// ---- Media download worker (media.cc) ----

struct MediaJob {
  int64_t messageID = 0;
  std::string mediaType, mime;
  std::string sha, enc, key;  // bytes
  std::string path;
  int64_t length = 0;
  std::string chat, stanza, sender;
  bool fromMe = false;
  int64_t attempts = 0;
  bool held = false;  // the chat is not kept "full"
};
std::vector<MediaJob> nextMediaJobs(Listener::Impl& m, int limit);
const std::string& mediaJobsSQL();
void fetch(Listener::Impl& m, const MediaJob& job);
void mediaFailed(Listener::Impl& m, const base::Error& err, const MediaJob& job);
void onMediaRetry(Listener::Impl& m, const wa::MediaRetryEvent& ev);
// One batch: up to 8 jobs, two at a time; returns when all are done.
void mediaTick(Listener::Impl& m);
void mediaWorker(Listener::Impl& m);
// The delay after the n-th failure other than 404/410 (n counted from 0).
int64_t mediaRetryDelay(int64_t attempts);
inline constexpr int64_t kMediaMaxAttempts = 12;
inline constexpr int64_t kReuploadWait = 21'600'000;  // 6 h

// ---- Undecryptable re-requests (rerequest.cc) ----

struct UndecryptableJob {
  int64_t gapID = 0;
  std::string chat, key, sender;
  bool fromMe = false;
  int64_t openedAt = 0;
  int64_t sent = 0;  // requests this worker sent for the gap
};
// Recovering gaps whose next request is due at now (or that are done asking),
// oldest first, at most limit.
std::vector<UndecryptableJob> dueUndecryptable(Listener::Impl& m, int64_t now, int limit);
void undecryptableTick(Listener::Impl& m);
void undecryptableWorker(Listener::Impl& m);
// When request n (from 0) of a gap opened at `opened` is due; 0 once n >= 3.
int64_t rerequestDue(int64_t opened, int64_t n);
const std::string& dueUndecryptableSQL();

// ---- History notifications and blobs (history.cc, history_file.cc) ----

enum class HistoryKind { Notifications, Blobs };
struct HistoryJob {
  int64_t rawID = 0;
  std::string source;
  std::string payload;
};
std::vector<HistoryJob> historyJobs(Listener::Impl& m, HistoryKind kind, int limit);
const std::string& historyJobsSQL(HistoryKind kind);
base::Status processHistory(Listener::Impl& m, int64_t rawID, std::string_view payload);
struct SavedBlob {
  int64_t rawID = 0;
  std::string payload;
};
base::Result<SavedBlob> saveHistoryBlob(Listener::Impl& m, const wa::proto::HistorySync& h, std::string_view source,
                                        int64_t notificationRawID, std::string_view dedupeKey);
void sendHistoryReceipt(Listener::Impl& m, std::string_view messageID);
void noteHistoryFailure(Listener::Impl& m, int64_t rawID, const base::Error& err, bool download);
void retryFailedHistoryOnce(Listener::Impl& m);
// The delay before the next try after n failures (n from 1).
int64_t historyRetryDelay(int64_t n);
inline constexpr int64_t kHistoryGiveUp = 8;
// Messages per write when a whole history blob is filed.
inline constexpr int64_t kHistoryChunk = 100;
// Runs fn; an exception becomes the error "panic: …".
base::Status safely(const std::function<base::Status()>& fn);
// The phone's answer to the re-upload request of a history blob, routed here
// by onMediaRetry; false when the message id names no such request.
bool onHistoryRetry(Listener::Impl& m, const wa::MediaRetryEvent& ev);
void historyTick(Listener::Impl& m);
void historyWorker(Listener::Impl& m);

// Files a blob: the whole of it, or one chat's part of it. A whole blob of the
// phone's goes in chunks of kHistoryChunk messages, each its own write.
base::Status normaliseHistory(Listener::Impl& m, int64_t rawID, std::string_view source, std::string_view payload,
                              std::string_view chatFilter);
void bringInFull(Listener::Impl& m, std::string_view chatID);
void bringInSwitchedChats(Listener::Impl& m);
const std::string& bringInSQL();

}  // namespace pel::listener
