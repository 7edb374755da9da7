#pragma once
// The WhatsApp multi-device client as live capture sees it: addresses, the
// linked device's session store, the client with its events and its calls for
// pairing, history, groups, peer requests and media, the logger it writes to
// and the WhatsApp Web version it speaks as.
//
// Client is an interface with three implementations: a scripted fake for tests
// and a simulator that the serving program runs from a script in the data
// folder (fake.h), neither of which reaches WhatsApp, and the bridge
// (bridge.h), which runs the linked-device library in a child process.
//
// The acknowledgement contract every implementation keeps: a MessageEvent or an
// UndecryptableEvent is acknowledged only when the handler returned true. One
// left unacknowledged is delivered again after the next Connect or
// ResetConnection, in its original order, with the same id, info and raw bytes.
// Every other event is acknowledged whatever the handler answers. LoggedOut,
// StreamReplaced, ClientOutdated and TemporaryBan end the connection without a
// DisconnectedEvent after them, and Disconnect called by the program sends none.
// After an ordinary DisconnectedEvent the client connects again by itself;
// after one with Stopped set it waits for the next Connect.
//
// The layer never logs QR texts, pair codes, keys, media keys or message text.

#include <fmt/format.h>

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/base.h"
#include "internal/wa/jid.h"
#include "internal/wa/wa.pb.h"

namespace pel::wa {

using base::Result;
using base::Status;

// ---- Well-known errors ------------------------------------------------------

// The media server answered 404 or 410 for a download.
inline constexpr base::Sentinel kMediaNotFound{"download failed with status code 404"};
inline constexpr base::Sentinel kMediaGone{"download failed with status code 410"};
// A media-retry answer saying the phone no longer has the file.
inline constexpr base::Sentinel kNotAvailableOnPhone{"media not available on the phone"};
// The downloaded bytes do not match the hashes the message declared.
inline constexpr base::Sentinel kHashMismatch{"downloaded file does not match its declared hash"};
inline constexpr base::Sentinel kNotConnected{"not connected"};
inline constexpr base::Sentinel kNotLoggedIn{"not logged in"};
// GetQRChannel on a device that is already paired, or after Connect.
inline constexpr base::Sentinel kQRAfterConnect{
    "the QR channel must be asked for before connecting an unpaired device"};
inline constexpr base::Sentinel kAlreadyPaired{"already linked"};
// Connect: WhatsApp's servers could not be reached (no network, a name that
// doesn't resolve, a connection refused or dropped before it opened).
inline constexpr base::Sentinel kUnreachable{"WhatsApp can't be reached"};
// Connect: the client's own process ended before the connection opened.
inline constexpr base::Sentinel kClientStopped{"the WhatsApp client stopped"};
// Connect: WhatsApp ended the connection for a reason of its own (a logout,
// a ban, an outdated client, another client, a refusal); the event that says
// so comes as well.
inline constexpr base::Sentinel kRefused{"WhatsApp refused the connection"};

// ---- WhatsApp Web version ---------------------------------------------------

struct WAVersion {
  uint32_t major = 0, minor = 0, patch = 0;
  // "2.3000.10"
  std::string String() const;
  auto operator<=>(const WAVersion&) const = default;
};
// Exactly three point-separated decimal numbers, each fitting 32 bits.
[[nodiscard]] Result<WAVersion> ParseWAVersion(std::string_view s);
// The process-wide version in use; it starts at the built-in one. Any thread.
WAVersion GetWAVersion();
void SetWAVersion(WAVersion v);
// Sets the version in use to v when v is newer; true when it did. Any thread.
bool RaiseWAVersion(WAVersion v);
WAVersion BuiltinWAVersion();
// Looks up WhatsApp Web's current version. This build has no lookup of its
// own and fails with a plain error unless one was installed (the simulator's
// script or a test). Never waits past the context.
[[nodiscard]] Result<WAVersion> FetchLatestWAVersion(const base::Context& ctx);
using VersionLookup = std::function<Result<WAVersion>(const base::Context&)>;
// Installs the lookup FetchLatestWAVersion uses; an empty one restores the
// failing default. Any thread.
void SetVersionLookup(VersionLookup lookup);

// ---- Logging ----------------------------------------------------------------

enum class Level { Error, Warn, Info, Debug };

// What the client writes its lines to, with sub-loggers by module.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Write(Level level, std::string_view msg) = 0;
  virtual bool DebugOn() const = 0;
  // A logger whose module is this one's, a slash and name.
  virtual std::shared_ptr<Logger> Sub(std::string_view name) = 0;

  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Error, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Warn, fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) {
    Write(Level::Info, fmt::format(f, std::forward<A>(a)...));
  }
  // Formats nothing while debug lines are off.
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) {
    if (!DebugOn()) return;
    Write(Level::Debug, fmt::format(f, std::forward<A>(a)...));
  }
};
// A logger that drops every line.
std::shared_ptr<Logger> NoopLogger();

// ---- Device properties ------------------------------------------------------

// What a device announces when it is paired; process-wide, set once before
// pairing.
struct DeviceProps {
  std::string os = "Pellistan";
  WAVersion version{1, 0, 0};
  int platformType = 7;  // desktop
  bool requireFullSync = false;
  uint32_t fullSyncDaysLimit = 0;
  uint32_t fullSyncSizeMbLimit = 0;
  uint32_t storageQuotaMb = 0;
};
void SetDeviceProps(const DeviceProps& p);
DeviceProps GetDeviceProps();

// ---- Message info and events ------------------------------------------------

// The metadata of one message. Its JSON form (ToJSON/MessageInfoFromJSON) has
// the keys "Chat", "Sender", "SenderAlt", "IsFromMe", "IsGroup", "ID",
// "PushName", "Timestamp" (ms) in that order, then every other key that was
// read, as it was read, in its order: the form this program writes reads back
// to the same text.
struct MessageInfo {
  JID Chat;
  JID Sender;     // with its device
  JID SenderAlt;  // the other form of the sender (phone number or hidden id), when known
  bool IsFromMe = false;
  bool IsGroup = false;
  std::string ID;
  std::string PushName;
  int64_t Timestamp = 0;  // ms since the epoch
  base::OrderedJson Extra = base::OrderedJson::object();
  bool operator==(const MessageInfo&) const = default;
};
base::OrderedJson ToJSON(const MessageInfo& info);
// Fails on a key of the wrong type or an address that does not parse.
[[nodiscard]] Result<MessageInfo> MessageInfoFromJSON(const base::OrderedJson& j);

struct MessageEvent {
  MessageInfo Info;
  proto::Message Message;     // unwrapped by UnwrapRaw
  proto::Message RawMessage;  // as received
  // The exact bytes RawMessage was read from, when the client has them: a
  // sender's field order and fields this program doesn't know survive only
  // here. Empty: RawMessage's own encoding stands for them.
  std::string RawBytes;
  // Set when the bytes that came (RawBytes, as they came) are no WhatsApp
  // message: why. RawMessage and Message are then empty, and the event can't
  // be kept in a message's raw form.
  std::string Unreadable;
  bool IsDeviceSent = false;
  bool IsEphemeral = false;
  bool IsViewOnce = false;
  bool IsViewOnceV2 = false;
  bool IsViewOnceV2Extension = false;
  bool IsDocumentWithCaption = false;
  bool IsEdit = false;
  int RetryCount = 0;
};
// Sets Message and the flags from RawMessage: the device-sent wrapper first,
// then the ephemeral, view-once (three forms), document-with-caption and
// edited wrappers, each taken once at most, in that order. A wrapper without
// an inner message is left in place.
void UnwrapRaw(MessageEvent& ev);

struct UndecryptableEvent {
  MessageInfo Info;
  bool IsUnavailable = false;
  // Set by a handler that returns true because it holds this message
  // already: a stanza delivered again after it was saved and its keys were
  // used, whose receipt never reached WhatsApp. The client then receipts it
  // as delivered instead of asking the sender and the phone for it again.
  mutable bool Held = false;
  // Its keys were used already: a copy of a message that decrypted before
  // (saved, or key material the client kept to itself). The handler files
  // nothing for it and only says, through Held, whether it holds it.
  bool KeysUsed = false;
};
struct ConnectedEvent {};
struct DisconnectedEvent {
  // The client itself stopped (its process ended): unlike after an ordinary
  // drop, nothing reconnects until the next Connect.
  bool Stopped = false;
};
struct LoggedOutEvent {
  bool OnConnect = false;
  int Reason = 0;
};
struct StreamReplacedEvent {};
struct ClientOutdatedEvent {};
struct TemporaryBanEvent {
  int Code = 0;
  int64_t ExpireS = 0;  // how long the ban lasts from now
  // The library's own sentence for the ban.
  std::string String() const;
};
struct ConnectFailureEvent {
  int Reason = 0;
  std::string Message;
};
struct CATRefreshErrorEvent {
  std::string Error;
};
struct KeepAliveTimeoutEvent {
  int ErrorCount = 0;
  int64_t LastSuccess = 0;
};
struct KeepAliveRestoredEvent {};
struct PushNameEvent {
  JID Address;
  std::string OldPushName;
  std::string NewPushName;
};
struct ContactAction {
  std::optional<std::string> FullName;
  std::optional<std::string> FirstName;
};
struct ContactEvent {
  JID Address;
  int64_t Timestamp = 0;
  std::optional<ContactAction> Action;
};
struct GroupInfoEvent {
  JID Group;
  int64_t Timestamp = 0;
  std::optional<JID> Sender;
  std::optional<std::string> Name;
  std::vector<JID> Join;
  std::vector<JID> Leave;
};
struct GroupParticipant {
  JID Address;
  JID PhoneNumber;
  JID LID;
  std::string DisplayName;
};
struct GroupInfo {
  JID Group;
  std::string Name;
  int64_t Created = 0;  // ms; 0 when unknown
  std::vector<GroupParticipant> Participants;
};
struct JoinedGroupEvent {
  GroupInfo Group;
};
struct CallMeta {
  JID From;
  int64_t Timestamp = 0;
  JID CallCreator;
  std::string CallID;
};
struct CallOfferEvent {
  CallMeta Meta;
};
struct CallTerminateEvent {
  CallMeta Meta;
  std::string Reason;
};
struct DeleteForMeEvent {
  JID Chat;
  JID Sender;
  bool IsFromMe = false;
  std::string MessageID;
  int64_t Timestamp = 0;
};
struct OfflineSyncPreviewEvent {
  int Total = 0;
  int AppDataChanges = 0;
  int Messages = 0;
  int Notifications = 0;
  int Receipts = 0;
};
struct OfflineSyncCompletedEvent {
  int Count = 0;
};
// The phone's answer to a media-retry receipt, encrypted with the media key.
struct MediaRetryEvent {
  std::string Ciphertext;
  std::string IV;
  std::optional<int> ErrorCode;  // 2: the phone no longer has the file
  int64_t Timestamp = 0;
  JID ChatID;
  JID SenderID;
  std::string MessageID;
  bool FromMe = false;
};
// Any event live capture does not handle.
struct OtherEvent {
  std::string Name;
};

using Event =
    std::variant<MessageEvent, UndecryptableEvent, ConnectedEvent, DisconnectedEvent, LoggedOutEvent,
                 StreamReplacedEvent, ClientOutdatedEvent, TemporaryBanEvent, ConnectFailureEvent, CATRefreshErrorEvent,
                 KeepAliveTimeoutEvent, KeepAliveRestoredEvent, PushNameEvent, ContactEvent, GroupInfoEvent,
                 JoinedGroupEvent, CallOfferEvent, CallTerminateEvent, DeleteForMeEvent, OfflineSyncPreviewEvent,
                 OfflineSyncCompletedEvent, MediaRetryEvent, OtherEvent>;
// The event's type name, such as "MessageEvent".
std::string_view EventName(const Event& ev);
// True for the two kinds whose acknowledgement is the handler's answer.
bool NeedsAck(const Event& ev);
// The library's name of a logout or connect-failure reason ("LOGGED_OUT", …).
std::string ReasonName(int reason);

// An event from its JSON form: {"type": "message", …}, the form of the
// simulator's script (fake.h documents the keys of each type). Messages and
// history records inside are in protobuf's JSON form.
[[nodiscard]] Result<Event> EventFromJSON(const base::Json& j);

// Turns one stored message of a history blob into a message event of chat, as
// live messages arrive. own is the account's address (the sender of its own
// messages). Fails without a key or id, or when the sender does not parse.
[[nodiscard]] Result<MessageEvent> ParseWebMessage(const JID& own, const JID& chat, const proto::WebMessageInfo& web);

// ---- Session store ----------------------------------------------------------

class SessionStore;

// One linked device. Paired exactly when ID() is present. Any thread.
class Device {
 public:
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  std::optional<JID> ID() const;
  JID LID() const;
  std::string PushName() const;
  // Removes the device from its store; afterwards it is unpaired.
  [[nodiscard]] Status Delete(const base::Context& ctx);
  // Records the pairing: the device's address (with its device number), its
  // hidden id and the account's push name. Used by the client.
  [[nodiscard]] Status SetPaired(const base::Context& ctx, const JID& id, const JID& lid, std::string_view pushName);

  struct Private;
  explicit Device(std::shared_ptr<Private> p) : p_(std::move(p)) {}
  // For the module's own files.
  Private& priv() const { return *p_; }

 private:
  std::shared_ptr<Private> p_;
};

// Where the session store's key is kept: a keyring of the desktop's (the
// shell passes desktop::LoadSecret and its kin). Each call fails when no
// keyring answers; load answers nullopt when one answers without the id.
struct Keyring {
  std::function<Result<std::optional<std::string>>(std::string_view id)> load;
  std::function<Status(std::string_view id, std::string_view label, std::string_view secret)> save;
  std::function<Status(std::string_view id)> remove;
};

// How the session store keeps its secrets (the devices' keys, the link's
// credentials and keys) on disk.
enum class KeysAtRest {
  // No keyring was asked yet (Open, before UseKeyring).
  Unknown,
  // Each value sealed (AES-256-GCM, bound to its row) with a random key kept
  // in the keyring.
  Encrypted,
  // No keyring answers: the values as they are, in the folder only the user
  // can read.
  Unencrypted,
  // Sealed, but no keyring answers now (none on this bus, or locked):
  // nothing can be read, and nothing is changed.
  Locked,
  // Sealed, and the keyring answers without the key (another computer, a
  // wiped keyring): nothing can be read until Rekey starts afresh.
  KeyGone,
};
std::string_view KeysAtRestName(KeysAtRest k);

// The store's secrets can't be read: its key is not to be had (Locked,
// KeyGone), or a value doesn't open with it.
inline constexpr base::Sentinel kKeysUnreadable{"the sign-in keys can't be read without their key"};

// The client's own SQLite database of linked devices and their keys (0600).
class SessionStore : public std::enable_shared_from_this<SessionStore> {
 public:
  // Opens the database at path (made 0600 when new) with foreign keys, WAL,
  // a busy time-out of 15 s and synchronous FULL.
  [[nodiscard]] static Result<std::shared_ptr<SessionStore>> Open(const std::string& path, std::shared_ptr<Logger> log);
  ~SessionStore();
  // Brings the store's own schema up to date.
  [[nodiscard]] Status Upgrade(const base::Context& ctx);
  // Settles how the secrets are kept, after Upgrade and before any device
  // is used. A sealed store takes its key from the keyring (Encrypted,
  // Locked or KeyGone). A store not sealed yet (new, or plain from before)
  // is sealed when a keyring answers and keeps a new key: every stored
  // value in one transaction, the plain copies overwritten and the file
  // compacted, nothing lost (Encrypted); else it stays as it is
  // (Unencrypted). No keyring given: as if none answered. Fails only when
  // sealing a plain store failed, which leaves it plain and Unencrypted.
  // label names the key in the keyring. Not while devices are in use.
  [[nodiscard]] Result<KeysAtRest> UseKeyring(const base::Context& ctx, const Keyring* keyring, std::string_view label);
  // How the secrets are kept now.
  KeysAtRest KeysState() const;
  // Starts afresh when the key is gone: every stored device, credential and
  // key (unreadable without it) is removed in one transaction, and the
  // emptied store is settled again as UseKeyring does. Does nothing in any
  // other state. Not while devices are in use.
  [[nodiscard]] Result<KeysAtRest> Rekey(const base::Context& ctx);
  // The first paired device, or a new unpaired one when none is stored.
  [[nodiscard]] Result<std::shared_ptr<Device>> GetFirstDevice(const base::Context& ctx);
  // A new unpaired device with fresh keys; stored once it is paired.
  std::shared_ptr<Device> NewDevice();
  void Close();

  struct State;

 private:
  SessionStore() = default;
  std::shared_ptr<State> st_;
};

// ---- Pairing ----------------------------------------------------------------

// One item of the QR channel: Event is "code" (Code holds the text to show),
// "success", "timeout", or "error" (with Err).
struct QRItem {
  std::string Event;
  std::string Code;
  int64_t TimeoutMS = 0;
  std::optional<base::Error> Err;
};

// A closable queue of QR items. Any thread.
class QRChannel {
 public:
  // The next item; nullopt once closed and empty, or when ctx ends.
  std::optional<QRItem> Next(const base::Context& ctx);
  // Ignored once closed.
  void Push(QRItem item);
  void Close();
  bool Closed() const;
  // Items pushed and not yet taken.
  size_t Pending() const;
  // Called after each item Next hands out, outside the channel's lock.
  void OnTake(std::function<void()> f);

 private:
  mutable std::mutex mu_;  // guards items_, closed_ and onTake_
  std::condition_variable_any cv_;
  std::deque<QRItem> items_;
  bool closed_ = false;
  std::function<void()> onTake_;
};

// ---- The client -------------------------------------------------------------

// The six options live capture sets; all on.
struct ClientOptions {
  bool synchronousAck = true;
  bool enableDecryptedEventBuffer = true;
  bool automaticMessageRerequestFromPhone = true;
  bool manualHistorySyncDownload = true;
  bool noAutoReceiptForManualHistory = true;
  bool emitAppStateEventsOnFullSync = true;
  // A folder of the program's inside its data folder, readable by the user
  // alone, where the client makes the files it hands over (a downloaded
  // history blob, removed once read). Empty: it hands over none.
  std::string privateDir;
};

// The one event handler; its answer is the acknowledgement of a message.
using EventHandler = std::function<bool(const Event&)>;

// What a media download needs.
struct MediaDownload {
  std::string directPath;
  std::string fileEncSHA256;
  std::string fileSHA256;
  std::string mediaKey;
  uint64_t fileLength = 0;  // 0: not given
  std::string keyInfo;      // "WhatsApp Image Keys", …
  std::string mediaType;    // "image", "video", "audio", "document"
};

// Every method may be called from any thread; the handler is never called with
// a lock of the client held.
class Client {
 public:
  virtual ~Client() = default;

  virtual std::shared_ptr<Device> Store() = 0;
  virtual void SetHandler(EventHandler h) = 0;

  [[nodiscard]] virtual Status Connect(const base::Context& ctx) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsConnected() = 0;
  virtual bool IsLoggedIn() = 0;
  // Drops the connection and makes a new one; unacknowledged events come again.
  virtual void ResetConnection() = 0;

  // The channel of QR items for pairing an unpaired device; ask before Connect.
  // It closes when pairing is over. kQRAfterConnect when paired or connected.
  [[nodiscard]] virtual Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) = 0;
  // A code to type on the phone; its success arrives on the QR channel.
  [[nodiscard]] virtual Result<std::string> PairPhone(const base::Context& ctx, std::string_view phone,
                                                      bool showPushNotification, std::string_view clientType,
                                                      std::string_view clientDisplayName) = 0;

  // History blobs. Fails with kMediaNotFound or kMediaGone when the blob is gone.
  [[nodiscard]] virtual Result<proto::HistorySync> DownloadHistorySync(const base::Context& ctx,
                                                                       const proto::HistorySyncNotification& n,
                                                                       bool synchronousStorage) = 0;
  // Asks the phone to upload a history blob again.
  [[nodiscard]] virtual Status SendServerErrorReceipt(const base::Context& ctx, std::string_view messageID,
                                                      std::string_view mediaKey) = 0;
  // A receipt of the given type ("hist_sync") for a protocol message.
  [[nodiscard]] virtual Status SendProtocolMessageReceipt(const base::Context& ctx, std::string_view messageID,
                                                          std::string_view type) = 0;
  [[nodiscard]] virtual Status DeleteMedia(const base::Context& ctx, std::string_view mediaType,
                                           std::string_view directPath, std::string_view encHandle,
                                           std::string_view fileEncSHA256) = 0;

  [[nodiscard]] virtual Result<std::vector<GroupInfo>> GetJoinedGroups(const base::Context& ctx) = 0;

  // Requests to the own phone, sent with SendPeerMessage.
  virtual proto::Message BuildHistorySyncRequest(const MessageInfo& anchor, int count) = 0;
  virtual proto::Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender, std::string_view id) = 0;
  [[nodiscard]] virtual Status SendPeerMessage(const base::Context& ctx, const proto::Message& m) = 0;

  // Streams the file into fd and checks it against the declared hashes
  // (kHashMismatch). kMediaNotFound / kMediaGone when the server has it no more.
  [[nodiscard]] virtual Status DownloadMediaWithPathToFile(const base::Context& ctx, const MediaDownload& d,
                                                           int fd) = 0;
  [[nodiscard]] virtual Status SendMediaRetryReceipt(const base::Context& ctx, const MessageInfo& info,
                                                     std::string_view mediaKey) = 0;
  // kNotAvailableOnPhone when the phone no longer has the file.
  [[nodiscard]] virtual Result<proto::MediaRetryNotification> DecryptMediaRetryNotification(
      const MediaRetryEvent& ev, std::string_view mediaKey) = 0;

  // ParseWebMessage with the account's own address; "no client" style errors
  // are the caller's.
  [[nodiscard]] virtual Result<MessageEvent> ParseWebMessage(const JID& chat, const proto::WebMessageInfo& web) = 0;
};

// Makes the client of a device; the listener's seam for choosing the
// implementation.
using ClientFactory =
    std::function<std::shared_ptr<Client>(std::shared_ptr<Device>, const ClientOptions&, std::shared_ptr<Logger>)>;

}  // namespace pel::wa
