#pragma once
// What the files of live capture share: the listener's state, the event
// handler's parts and the steps of normalisation and replay, declared here so
// that their tests can reach them.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/listener/listener.h"
#include "internal/store/db.h"
#include "internal/store/media_rows.h"
#include "internal/wa/fake.h"

namespace pel::listener {

// A small file naming the work in progress: an entry is added before the
// work and removed after it, and the whole file is rewritten at each change
// without a sync, since it only has to outlive the process. An entry an
// earlier process left behind is work during which that process died; the
// file counts such deaths per entry, so that work that was merely in flight
// when the process was killed is tried again, and work that was in flight at
// kCrashesToGiveUp deaths is not. Left entries (at most kMaxLeft) stay until
// the work is tried again or Forget. Any thread.
class InFlightFile {
 public:
  static constexpr size_t kMaxLeft = 100;
  static constexpr int kCrashesToGiveUp = 2;
  explicit InFlightFile(std::filesystem::path path);
  ~InFlightFile();
  InFlightFile(const InFlightFile&) = delete;
  InFlightFile& operator=(const InFlightFile&) = delete;

  // How many earlier processes died during this work.
  int Crashes(const std::string& entry) const;
  // True when the work stopped the process too often to be tried again.
  bool GiveUp(const std::string& entry) const { return Crashes(entry) >= kCrashesToGiveUp; }
  void Forget(const std::string& entry);
  void Begin(const std::string& entry);
  // The work ended, well or not: its entry and any deaths noted for it go.
  void End(const std::string& entry);

 private:
  void writeLocked();
  mutable std::mutex mu_;  // guards the fields below and the file's content
  std::filesystem::path path_;
  int fd_ = -1;
  std::map<std::string, int> left_;  // entry → deaths during it
  std::map<std::string, int> now_;   // entry → deaths if the process died now
};

// The marker files, in the folder of the linked device's keys.
std::filesystem::path liveMarkerPath(const std::filesystem::path& dataDir);
std::filesystem::path replayMarkerPath(const std::filesystem::path& dataDir);

// Once per archive, before any marker file is read: earlier versions set the
// marker while a message still waited for the archive's write lock, so a kill
// during someone else's long write could mark an innocent message as having
// stopped the process. Their verdicts ("normalise_crashed:<raw id>" and its
// error note) and both marker files are dropped, so replay files those
// messages again. Meta "crash_marks" records that it ran; a failed write is
// tried again next time.
[[nodiscard]] base::Status forgetOldCrashMarks(store::DB& db);

// Records which message a message event of the raw log is (its chat,
// direction, sender without the device, and id), in the same write that
// filed it, so that a copy delivered again is known as held whatever the
// event became. A message row of that key says so already: then, and when
// it is recorded already, nothing is written.
[[nodiscard]] base::Status recordRawKey(store::Tx& tx, const wa::MessageInfo& info, int64_t rawID);

// The link's words when the sign-in keys can't be read: their key is gone
// from the keyring (a link WhatsApp removed, in its words), or no keyring
// answers now.
inline constexpr std::string_view kKeyGoneText =
    "WhatsApp unlinked this archive (reason: the key to its sign-in keys isn't in this computer's keyring). Link "
    "it again from the status page.";
inline constexpr std::string_view kKeysLockedText =
    "This copy of Pellistan can't connect to WhatsApp now: its sign-in keys are encrypted with a key kept in this "
    "computer's keyring, and no keyring answers. Start Pellistan from your desktop session, with the keyring "
    "unlocked, and the link is back as it was.";

// Settles with the keyring how the session store's secrets are kept
// (SessionStore::UseKeyring, the key named after dir) and says it once in
// the program's log.
wa::KeysAtRest settleKeys(wa::SessionStore& store, const std::optional<wa::Keyring>& keyring,
                          const std::filesystem::path& dir);

struct Listener::Impl {
  std::shared_ptr<store::DB> db;
  std::shared_ptr<wa::SessionStore> container;
  std::shared_ptr<FileLogger> log;
  wa::ClientFactory factory;
  std::shared_ptr<wa::Simulator> sim;  // when the default factory is in use
  std::string offReason;               // why there is no client, for the status; set by New
  std::chrono::milliseconds stopWait{5000};
  std::function<base::Status(Fault, std::string_view)> faultHook;
  std::weak_ptr<Listener> owner;           // for the tasks this listener starts
  bool workers = true;                     // whether Start starts the periodic tasks
  std::unique_ptr<InFlightFile> inflight;  // message events being normalised

  // The client is replaced by Repair while the handler and tasks read it.
  mutable std::mutex cliMu;  // guards cli
  std::shared_ptr<wa::Client> cli;

  // Guards status, self, hold, banUntil, downSince, versionChecked, pairGen,
  // segID, the reconnect's fields and the small maps of the history and
  // backfill workers; held only
  // for copies and assignments, never across an archive write, a client call
  // or a log write.
  mutable std::mutex mu;
  mutable std::condition_variable_any statusCv;  // notified on every status change
  listener::Status status;
  Self self;
  std::string hold;  // why saving is paused: "disk", "write" or empty
  int64_t banUntil = 0;
  uint64_t pairGen = 0;        // the pairing attempt whose items count; earlier ones are dropped
  int64_t segID = 0;           // the open connectivity_log row, 0 when none
  int64_t downSince = 0;       // when the supervisor first found the link down; 0 while up
  int64_t versionChecked = 0;  // the last re-check of WhatsApp Web's version
  int64_t lastHistoryAt = 0;   // the last whole blob filed, or held blob taken up for a chat
  int relinkAttempts = 0;      // reconnects since the link was last up for a while
  bool relinkPending = false;  // a reconnect waits on its task
  int64_t linkUpAt = 0;        // when the link last reached WhatsApp (connected, or a code); 0: not since
  std::map<std::string, int64_t> pendingOnDemand;  // chat -> when its on-demand request went out
  std::map<std::string, int64_t> burst;            // chat -> end of its burst
  std::map<std::string, int64_t> bringFailed;      // chat "|" blob raw id -> when its bring-in failed
  // Chats whose on-demand requests went unanswered: how many in a row, and
  // the earliest time the backfill worker asks for them again.
  std::map<std::string, std::pair<int, int64_t>> silent;

  bool historyRetried = false;  // the history task's own: failed blobs refiled once

  // Test seam: the free space of the data folder's drive; empty: store::DiskFree.
  std::function<base::Result<store::DiskSpace>(const std::filesystem::path&)> diskFree;

  // Guards the lifecycle fields and the task count.
  mutable std::mutex lifeMu;
  std::condition_variable taskCv;
  bool started = false;
  bool stopped = false;
  int tasks = 0;
  base::Context ctx;
  std::function<void()> cancel;

  std::shared_ptr<wa::Client> client() const {
    std::lock_guard lock(cliMu);
    return cli;
  }
  bool isStopped() const {
    std::lock_guard lock(lifeMu);
    return stopped;
  }
  base::Context context() const {
    std::lock_guard lock(lifeMu);
    return ctx;
  }
  void update(const std::function<void(listener::Status&)>& fn) {
    {
      std::lock_guard lock(mu);
      fn(status);
    }
    statusCv.notify_all();
  }
  // As update, but only while gen is still the current pairing attempt.
  void updatePairing(uint64_t gen, const std::function<void(listener::Status&)>& fn) {
    {
      std::lock_guard lock(mu);
      if (gen != pairGen) return;
      fn(status);
    }
    statusCv.notify_all();
  }
  // The fault the test seam injects at point, if any.
  base::Status fault(Fault point, std::string_view messageID) const {
    return faultHook ? faultHook(point, messageID) : base::Ok();
  }
};

// Runs fn on a task of its own that shares ownership of the listener, so the
// listener outlives every task. Nothing starts after Stop.
void spawn(Listener::Impl& m, std::function<void()> fn);
// Reads the account's own addresses from the client's device into the status
// and attaches them to the owner's identity.
void loadSelf(Listener::Impl& m);
// Chooses the newest WhatsApp Web version known (stored, looked up, built in);
// true when it set a newer one than was in use.
bool useNewestWAVersion(Listener::Impl& m, const base::Context& ctx);

// Starts a pairing attempt on a task of its own; the attempts before it are
// dropped. A reconnect's attempt (versionLookup false) skips the WhatsApp Web
// version lookup that a first or asked-for attempt makes.
void startPairing(Listener::Impl& m, bool versionLookup = true);

// ---- Reconnecting (relink.cc) ----

// The wait before reconnect number n (from 0) since the link was last up for
// a while: none for the first, then 1 s, doubling, at most 60 s.
int64_t relinkWait(int attempt);
// What a failed connect says to the user, in the program's words.
std::string connectWords(const base::Error& err);
// A connect failed (at the start, while pairing, or a reconnect's): logged
// with its cause; unless saving is paused or WhatsApp stopped the link for a
// reason of its own, the state is "disconnected" with the words for it and a
// reconnect waits its turn. A pairing attempt's failure counts only while it
// is the current attempt (its number given). WhatsApp's refusal of a linked
// device's connect (wa::kRefused) is left to the event that came with it.
void linkDown(Listener::Impl& m, const base::Error& err, std::optional<uint64_t> pairing = std::nullopt);
// Connects again after the growing wait, once: a reconnect already waiting
// stands for this one.
void relinkSoon(Listener::Impl& m);
// The link reached WhatsApp (connected, or a code to scan came).
void linkReached(Listener::Impl& m);
// The user asked for the link: the waits start afresh.
void relinkAfresh(Listener::Impl& m);
// The paired link's client stopped by itself: connected again at once.
void clientStopped(Listener::Impl& m);

// ---- The event handler (dispatch.cc) ----

// The one event handler: its answer is the event's acknowledgement.
bool handle(Listener::Impl& m, const wa::Client* from, const wa::Event& ev);
// "history_notification" for a history-sync notification the account sent
// itself, else "message".
std::string eventTypeOf(const wa::MessageEvent& ev);
// The chat type of an address: individual, group, status, broadcast,
// newsletter or unknown.
std::string chatType(const wa::JID& addr);

// ---- Pausing (pause.cc) ----

// Pauses saving for hold ("disk" or "write"): State "paused" with text; the
// client is disconnected when the hold is new.
void pauseLink(Listener::Impl& m, std::string_view hold, const std::string& text);
// Starts the "write" pause on a task of its own.
void writeTrouble(Listener::Impl& m, const base::Error& err);

// ---- Connection records, names and groups (records.cc) ----

void onConnected(Listener::Impl& m);
void closeSegment(Listener::Impl& m, std::string_view reason);
enum class SegmentCount { OfflinePreview, OfflineReceived };
void segmentSet(Listener::Impl& m, SegmentCount column, int64_t value);
void onName(Listener::Impl& m, const wa::JID& addr, std::string_view name, std::string_view nameType);
void refreshGroups(Listener::Impl& m);
void onGroup(Listener::Impl& m, const wa::GroupInfo& g);
void onGroupInfo(Listener::Impl& m, const wa::GroupInfoEvent& ev);

// ---- Normalisation (normalise.cc, content.cc) ----

// The sender's identity and printed address; empty for an event without a
// sender address.
[[nodiscard]] base::Result<std::pair<std::string, std::string>> resolveSender(store::Tx& tx, std::string_view source,
                                                                              int64_t ts, const wa::MessageInfo& info);
// Whether the message a protocol or reaction key names was sent by the owner.
bool targetFromMe(const wa::proto::MessageKey& key, const wa::MessageInfo& info, const Self& self);
// Unwraps up to 6 future-proof wrappers; m's messageContextInfo is carried
// onto a wrapped message without one (on a copy kept in scratch). Absent in,
// absent out.
const wa::proto::Message* unwrapFutureProof(const wa::proto::Message* m, wa::proto::Message& scratch);

// What the archive keeps of one message.
struct Content {
  std::string kind;  // empty: nothing to keep
  std::string body;
  std::string caption;
  std::optional<store::Media> media;
  std::optional<wa::proto::ContextInfo> context;
};
Content extractContent(const wa::proto::Message* m);
// The schema names of m's populated fields, leaving out messageContextInfo
// and the two key-distribution fields.
std::vector<std::string> contentFields(const wa::proto::Message& m);

// ---- Replay (replay.cc) ----

[[nodiscard]] base::Result<Self> selfFromDB(store::DB& db);
// Re-reads the raw events of messages filed as "unknown" once per reader
// version; returns (normalised, failed).
std::pair<int, int> rereadUnknown(const base::Context& ctx, store::DB& db, const Self& self);
// Replay, telling onBatch how many rows each batch query read.
ReplayReport replayBatches(const base::Context& ctx, store::DB& db, const std::function<void(size_t)>& onBatch);

}  // namespace pel::listener
