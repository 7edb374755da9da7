#pragma once
// Live capture: the archive's linked device. A Listener is one WhatsApp client
// bound to its own session store, with the link's status for the pages and
// the tray, pairing by QR code or phone code, its own log file and the
// protection of the folder that holds the device's keys.
//
// The shell makes one Listener with New, runs it with Start and ends it with
// Stop. Every method may be called from any thread; calls after Stop do
// nothing harmful (they fail or change nothing).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/base.h"
#include "internal/store/db.h"
#include "internal/wa/wa.h"

namespace pel::listener {

using base::Result;

// The link states, with their names as the pages show them.
enum class State {
  Starting,           // "starting": made, not yet started
  Connecting,         // "connecting"
  Connected,          // "connected"
  Disconnected,       // "disconnected": paired, reconnection is automatic
  NeedsPairing,       // "needs_pairing": a QR code waits to be scanned
  QRExpired,          // "qr_expired": the codes ran out; a new one must be asked for
  LoggedOut,          // "logged_out": WhatsApp removed the link
  StreamReplaced,     // "stream_replaced": another client took over the link
  ClientOutdated,     // "client_outdated"
  TemporarilyBanned,  // "temporarily_banned"
  Paused,             // "paused": saving is paused
  CannotConnect,      // "cannot_connect": this copy has no way to reach WhatsApp
};
std::string_view StateName(State s);

// A copy of the link's status. Times are ms since the epoch, 0 for never.
struct Status {
  listener::State State = State::Starting;
  std::string QR;        // the QR text to show while pairing
  std::string PairCode;  // the code from phone-number pairing
  std::string Account;   // the user part of the own phone-number address
  std::string PushName;
  int64_t ConnectedSince = 0;
  int64_t LastEvent = 0;
  int64_t LastPhoneSeen = 0;
  int64_t Messages = 0;
  int64_t HistoryBlobs = 0;
  int64_t MediaStored = 0;
  std::string LastError;  // a sentence for the user, empty when none
  bool BackfillOn = false;
  uint64_t DiskFree = 0;
  uint64_t DiskTotal = 0;
};

// How far the older history of one chat has come, for the chat page. JSON
// keys in this order: "state", "mode", "got", "oldest" (left out when 0),
// "requests".
struct HistoryProgress {
  // "done", "no_anchor", "asking", "off", "waiting" or "night"
  std::string state;
  std::string mode;      // the phone-request mode
  int64_t got = 0;       // messages of the chat that on-demand answers delivered
  int64_t oldest = 0;    // the earliest send time among them, ms; 0 when none
  int64_t requests = 0;  // on-demand requests sent for the chat
};
std::string ToJSON(const HistoryProgress& p);

// The phone-request modes: when the phone may be asked for older history;
// "off" still lets media re-uploads and undecryptable re-requests go out at
// night.
inline constexpr std::string_view kAskAny = "any";
inline constexpr std::string_view kAskNight = "night";
inline constexpr std::string_view kAskOff = "off";

// The account's own addresses, without agent and device.
struct Self {
  wa::JID PN;
  wa::JID LID;
  // Whether addr parses as an address whose user and server are those of PN
  // or of LID (each only when it has a server). Agent, device and integrator
  // are ignored; a text that does not parse gives false.
  bool isString(std::string_view addr) const;
};

// The points of the raw-first chain where Options::faultHook may inject a
// fault: encoding the payload, normalising (inside the message's write), the
// end of each of the four writes of a message event (a failure there rolls
// the write back as a failed commit would), and the end of the write of each
// chunk of a history blob but its last (called with the blob's raw id).
enum class Fault { Encode, Normalise, MessageWrite, RawOnlyWrite, UnencodableWrite, UndecryptableWrite, HistoryChunk };

inline constexpr base::Sentinel kStillLinked{
    "the archive is still linked to WhatsApp; it can only be re-linked after WhatsApp unlinks it"};
inline constexpr base::Sentinel kStopped{"live capture has stopped"};
inline constexpr base::Sentinel kNotStarted{"live capture has not started"};
inline constexpr base::Sentinel kCantConnect{"this copy of Pellistan can't connect to WhatsApp"};
// PairWithPhone on a link that is paired already.
inline constexpr base::Sentinel kAlreadyLinked{"already linked"};
// PairWithPhone after the connection for pairing ended (its codes ran out,
// or it dropped): a new code must be asked for first.
inline constexpr base::Sentinel kPairingEnded{"the connection for linking has ended"};

// The script the simulator plays when no client factory is given:
// <data folder>/simulator.jsonl (wa/fake.h describes it). With one that can't
// be read, or without it and without the bridge, the link stays off: the
// state is "cannot_connect" and nothing is paired, connected or attached to
// the owner.
inline constexpr std::string_view kSimulatorScript = "simulator.jsonl";

struct Options {
  std::string sessionPath;  // empty: <data folder>/session/whatsapp-session.db
  std::string logPath;      // empty: <data folder>/logs/listener.log
  bool backfill = false;    // whether the phone may be asked for older history
  // Makes the WhatsApp client. Empty: the simulator playing kSimulatorScript
  // in real time when that file exists (and none when it can't be read);
  // else the bridge to WhatsApp when its runtime and build are in bridgeDir
  // or in the folder "bridge" beside the program; else no client at all,
  // with a status text that says what is missing.
  wa::ClientFactory factory;
  std::string bridgeDir;
  // Debug lines in the log; empty: on exactly when PELLISTAN_DEBUG is set
  // to a non-empty value.
  std::optional<bool> debug;
  // How long Stop waits for the listener's own tasks to end.
  std::chrono::milliseconds stopWait{5000};
  // Test seam: called at each Fault point with the message id. A failure it
  // returns fails that step; it may also throw, or end the process, to stand
  // for a fault or a crash there.
  std::function<base::Status(Fault, std::string_view messageID)> faultHook;
  // Test seam: false leaves the periodic tasks (supervisor, history, media,
  // backfill, undecryptable re-requests) unstarted, so a test runs their
  // ticks itself with a fixed clock.
  bool workers = true;
  // The desktop's keyring, which keeps the key the session store's secrets
  // are encrypted with (the shell gives the Secret Service's). None: they
  // are kept unencrypted, as where no keyring answers.
  std::optional<wa::Keyring> keyring;
};

class FileLogger;

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  // Creates the session folder (0700) and protects it, opens the log and the
  // session store and upgrades it ("session store: …"), and settles with the
  // keyring how the store's secrets are kept (KeysAtRest), saying it once in
  // the program's log. Fails with the first of these failures only (a store
  // that couldn't be encrypted stays as it was, and is said so); a simulator
  // script that can't be read is logged and leaves the link off, and so do
  // sign-in keys whose key no keyring gives now ("cannot_connect", nothing
  // changed). Keys whose key is gone read as a link WhatsApp removed: Start
  // shows "logged_out" and Repair starts afresh.
  [[nodiscard]] static Result<std::shared_ptr<Listener>> New(std::shared_ptr<store::DB> db, Options opts);
  // The shell's form: two empty paths and the backfill setting.
  [[nodiscard]] static Result<std::shared_ptr<Listener>> New(std::shared_ptr<store::DB> db, std::string sessionPath,
                                                             std::string logPath, bool backfill);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Loads the first device and makes its client. A paired device connects
  // (a failed connect only shows in the status); an unpaired one starts QR
  // pairing on a task of its own. Without a client the state becomes
  // "cannot_connect" and no task starts. Fails only when the device can't be
  // loaded, or when started twice or after Stop.
  [[nodiscard]] base::Status Start(const base::Context& ctx);
  // Cancels the listener's context, disconnects the client, waits up to
  // stopWait for its tasks and closes the log. Safe before Start and twice.
  void Stop();

  // A copy of the status, taken at once (a state always with the error of the
  // same change).
  listener::Status Status() const;
  // Re-links after WhatsApp unlinked the archive: the old device is deleted
  // and QR pairing starts on a new one. kStillLinked while paired and not
  // logged out; kCantConnect without a client; kNotStarted, kStopped.
  [[nodiscard]] base::Status Repair();
  // Asks for new QR codes on the same unpaired device. Does nothing when
  // paired, not started or stopped. Items of an earlier pairing attempt that
  // arrive later are dropped.
  void RetryPairing();
  // A code to type on the phone for phone-number pairing; it is shown in the
  // status until pairing succeeds. kCantConnect when this copy has no client,
  // kAlreadyLinked when paired, kPairingEnded when the connection for
  // pairing has ended; the library's error otherwise.
  [[nodiscard]] Result<std::string> PairWithPhone(std::string_view phone);
  // The own addresses, as last loaded.
  Self currentSelf() const;

  // Waits until pred holds for the status, the context ends or Stop; answers
  // pred's last result. For tests and for callers that must not poll.
  bool WaitFor(const base::Context& ctx, const std::function<bool(const listener::Status&)>& pred) const;

  // Why saving is paused: "disk", "write", or empty while it runs.
  std::string HeldBack() const;

  // How the session store's secrets are kept on disk.
  wa::KeysAtRest KeysAtRest() const;

  // The phone-request mode: meta phone_requests when it is one of the three,
  // else "night" while the backfill setting is on and "off" otherwise.
  std::string PhoneRequests() const;
  // Stores the mode (anything but the three modes stores "night") and sets
  // BackfillOn to mode != "off". The write's error changes nothing.
  [[nodiscard]] base::Status SetPhoneRequests(std::string_view mode);
  // Asks the phone now for the 50 messages before the chat's oldest one and
  // starts a 20-minute burst for the chat, whatever the mode. A request sent
  // less than 2 minutes ago only extends the burst. The web server offers it
  // for chats kept "full" only. Errors as RequestHistory.
  [[nodiscard]] base::Status AskNow(std::string_view chatID);
  // One on-demand history request for the chat. Fails with "not connected",
  // "no anchor message: …" (also recorded against the chat), an address parse
  // error, the send's error, or the bookkeeping write's error (the request
  // went out then).
  [[nodiscard]] base::Status RequestHistory(std::string_view chatID);
  // How far the chat's older history has come. Read failures count 0.
  HistoryProgress Progress(std::string_view chatID) const;
  // Files the history blobs held back for the chat now that it is kept in
  // full; the history worker calls it by itself within a few seconds.
  void BringInFull(std::string_view chatID);

  struct Impl;
  // The listener's state, for the package's own files and tests.
  Impl& impl() const { return *m_; }

 private:
  Listener() = default;
  std::unique_ptr<Impl> m_;
};

// The whole process's device properties; New calls it.
void configureDeviceProps();

// ---- Raw message payloads -------------------------------------------------

// The raw log's JSON form of a message event, keys in this order: "info" (the
// message info's JSON form), "message" (the raw message's protobuf bytes in
// standard Base64), "retry" (left out when 0).
[[nodiscard]] Result<std::string> encodeMessage(const wa::MessageEvent& ev);
// Reads that form back into an unwrapped event. Fails on text that is not
// that form: bad JSON, a bad info, bytes that are not Base64 or not protobuf.
[[nodiscard]] Result<wa::MessageEvent> DecodeMessage(std::string_view payload);

// ---- Normalisation and replay ------------------------------------------------

// Files one message event into the archive inside the caller's write: the
// chat, the sender, the closing of an "undecryptable" gap for it, then an edit,
// revoke, timer change, reaction, meta update, or the message row with its
// quote, mentions, media, relations and gaps. Any store error is returned
// unchanged (the caller rolls back); its own error is "message <id> has no
// chat". Events without content write only the chat and the sender. Edits,
// revokes and reactions of a message the archive lacks make a stub, at most
// kMaxOpenStubs open ones per sender and chat; a revoke by anyone but the
// message's author is kept as an ingest conflict "revoke_by_other".
[[nodiscard]] base::Status NormaliseMessage(store::Tx& tx, const wa::MessageEvent& ev, std::string_view source,
                                            int64_t rawID, const Self& self);

// How many stubs of missing messages one sender may hold open in one chat;
// references beyond it are kept in the raw log only.
inline constexpr int kMaxOpenStubs = 100;

struct ReplayReport {
  int normalised = 0;                // raw events normalised in this call
  int failed = 0;                    // raw events that failed (each noted in meta "normalise_error:<raw id>")
  std::optional<base::Error> error;  // reading the owner's addresses or a batch query failed
};

// Normalises the message events saved raw-only, 500 at a time in raw id
// order, each in its own write; once per reader version it first re-reads the
// messages filed as "unknown". Needs no live link. An event whose
// normalisation once stopped the process is not tried again (its
// "normalise_error" says so) and counts as failed. One Replay runs at a time
// per process; any thread.
ReplayReport Replay(const base::Context& ctx, store::DB& db);

// ---- The live-capture log file ---------------------------------------------

// Lines of the live-capture log: "2026-03-02 09:05:03.007 [main/client INFO] text".
// The file (0600, in a folder made 0700) is moved aside to <name>.old.log once
// it has grown past kRotateBytes, between two whole lines. Never reports a
// failure after opening. Any thread.
inline constexpr int64_t kRotateBytes = 10 * 1024 * 1024;

class FileLogger final : public wa::Logger {
 public:
  // Opens (or creates) the file for appending, module "main".
  [[nodiscard]] static Result<std::shared_ptr<FileLogger>> New(const std::string& path,
                                                               std::optional<bool> debug = std::nullopt);
  void Write(wa::Level level, std::string_view msg) override;
  bool DebugOn() const override { return dbg_; }
  std::shared_ptr<wa::Logger> Sub(std::string_view name) override;
  // Closes the shared file; later lines are dropped.
  void Close();
  const std::string& Module() const { return mod_; }

  struct File;
  FileLogger(std::string mod, std::shared_ptr<File> lf, bool dbg)
      : mod_(std::move(mod)), lf_(std::move(lf)), dbg_(dbg) {}

 private:
  std::string mod_;
  std::shared_ptr<File> lf_;
  bool dbg_;
};

// listener.log -> listener.old.log; a path without ".log" gets ".old.log" added.
std::string OldLogPath(std::string_view path);

// Protects the folder of the device's keys once: folder 0700, its files 0600,
// then the marker protected.txt saying honestly that the folder is not
// encrypted. A folder whose protection failed gets no marker and is tried
// again at the next start. Reports to the program's log only.
void protectSession(const std::filesystem::path& dir);

}  // namespace pel::listener
