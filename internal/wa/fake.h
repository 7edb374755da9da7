#pragma once
// Two clients that need no WhatsApp: FakeClient, a deterministic scripted
// client for tests, and the simulator, which drives the same client from a
// JSON-lines script in the data folder so that the serving program runs end to
// end. Both keep the acknowledgement contract of wa.h.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/wa/wa.h"

namespace pel::wa {

// A media file the fake serves: bytes, or a generator of size bytes.
struct FakeMedia {
  std::string bytes;
  uint64_t size = 0;  // with gen
  std::function<void(uint64_t offset, char* out, size_t n)> gen;
  std::string fileEncSHA256;  // when set, a download must declare the same
};

// What the phone answers to a media-retry receipt.
struct FakeRetryOutcome {
  enum Kind { kReuploaded, kNotOnPhone, kFailed } kind = kReuploaded;
  std::string newDirectPath;                                                                        // kReuploaded
  proto::MediaRetryNotification::ResultType result = proto::MediaRetryNotification::GENERAL_ERROR;  // kFailed
};

// One outgoing call, as recorded: the method and its main argument (a message
// id, a direct path, a chat). Keys and codes are never recorded.
struct FakeCall {
  std::string Method;
  std::string Arg;
  bool operator==(const FakeCall&) const = default;
};

// The scripted client. Events reach the handler on the thread that causes them
// (Deliver, Connect, Reconnect), unless deferred mode is on (the simulator),
// where that work waits for RunDeferred. Any thread.
class FakeClient : public Client, public std::enable_shared_from_this<FakeClient> {
 public:
  FakeClient(std::shared_ptr<Device> dev, std::shared_ptr<Logger> log);
  ~FakeClient() override;

  // ---- Client ----
  std::shared_ptr<Device> Store() override { return dev_; }
  void SetHandler(EventHandler h) override;
  Status Connect(const base::Context& ctx) override;
  void Disconnect() override;
  bool IsConnected() override;
  bool IsLoggedIn() override;
  void ResetConnection() override;
  Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context& ctx) override;
  Result<std::string> PairPhone(const base::Context& ctx, std::string_view phone, bool showPushNotification,
                                std::string_view clientType, std::string_view clientDisplayName) override;
  Result<proto::HistorySync> DownloadHistorySync(const base::Context& ctx, const proto::HistorySyncNotification& n,
                                                 bool synchronousStorage) override;
  Status SendServerErrorReceipt(const base::Context& ctx, std::string_view messageID,
                                std::string_view mediaKey) override;
  Status SendProtocolMessageReceipt(const base::Context& ctx, std::string_view messageID,
                                    std::string_view type) override;
  Status DeleteMedia(const base::Context& ctx, std::string_view mediaType, std::string_view directPath,
                     std::string_view encHandle, std::string_view fileEncSHA256) override;
  Result<std::vector<GroupInfo>> GetJoinedGroups(const base::Context& ctx) override;
  proto::Message BuildHistorySyncRequest(const MessageInfo& anchor, int count) override;
  proto::Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender, std::string_view id) override;
  Status SendPeerMessage(const base::Context& ctx, const proto::Message& m) override;
  Status DownloadMediaWithPathToFile(const base::Context& ctx, const MediaDownload& d, int fd) override;
  Status SendMediaRetryReceipt(const base::Context& ctx, const MessageInfo& info, std::string_view mediaKey) override;
  Result<proto::MediaRetryNotification> DecryptMediaRetryNotification(const MediaRetryEvent& ev,
                                                                      std::string_view mediaKey) override;
  Result<MessageEvent> ParseWebMessage(const JID& chat, const proto::WebMessageInfo& web) override;

  // ---- Script ----
  // Hands the event over as WhatsApp would and returns the handler's answer.
  // While connected the handler runs now; a message or undecryptable event it
  // refuses is kept and comes again after the next connect. While not
  // connected the event waits for the next connect, and the answer is false.
  // LoggedOut, StreamReplaced, ClientOutdated and TemporaryBan end the
  // connection after the handler ran (no DisconnectedEvent); Disconnected and
  // ConnectFailure end it too, and a Disconnected with Stopped set (the
  // client's process ended) before the handler runs.
  bool Deliver(Event ev);
  // Unacknowledged and waiting events, in the order they will come.
  size_t Waiting() const;
  // Connects again after ResetConnection, as the library does by itself. In
  // deferred mode the reset queues this; a Disconnect before it runs cancels it.
  Status Reconnect();

  // The next connects fail with these errors, one each.
  void FailConnects(std::vector<base::Error> errs);
  // Items put on the QR channel when an unpaired device connects; a
  // "timeout" or "error" item is the last, and the channel closes after it.
  void ScriptQR(std::vector<QRItem> items);
  // Pushes an item on the open QR channel now (false when none is open).
  bool PushQR(QRItem item);
  // The phone accepted the link: stores the identity, puts "success" on the
  // QR channel and closes it. The connected event is the script's to send.
  Status CompletePairing(const JID& id, const JID& lid, std::string_view pushName);
  // The code PairPhone answers, or its failure.
  void SetPairCode(std::string code);
  void FailPairPhone(base::Error err);
  // The last phone number PairPhone was asked for.
  std::string PairPhoneNumber() const;

  void AddHistoryBlob(std::string directPath, proto::HistorySync blob);
  void FailHistoryBlob(std::string directPath, base::Error err);
  void FailServerErrorReceipt(base::Error err);
  void AddMedia(std::string directPath, FakeMedia media);
  void FailMedia(std::string directPath, base::Error err);
  // What the phone answers to a media-retry receipt, or to the re-upload
  // request (server-error receipt) of a history blob, for the message id.
  void SetRetryOutcome(std::string messageID, FakeRetryOutcome outcome);
  void FailMediaRetryReceipt(base::Error err);
  void SetGroups(std::vector<GroupInfo> groups);
  void FailGroups(base::Error err);
  void FailPeerMessages(std::optional<base::Error> err);

  // The phone's answer to an on-demand history request: a blob, or none (the
  // phone stays silent).
  using HistoryPhone = std::function<std::optional<proto::HistorySync>(
      const proto::PeerDataOperationRequestMessage::HistorySyncOnDemandRequest&)>;
  void SetHistoryPhone(HistoryPhone fn);
  // The phone's answers (history notifications, media-retry answers) wait here
  // until AnswerPhone delivers them (deferred mode delivers them by itself).
  // Returns how many were delivered.
  int AnswerPhone();

  std::vector<FakeCall> Calls() const;
  std::vector<proto::Message> PeerMessages() const;

  // ---- Deferred mode (the simulator) ----
  // While on, connect work, redelivery after a reset and the phone's answers
  // are queued for RunDeferred; wake is called whenever work is queued.
  void SetDeferred(std::function<void()> wake);
  bool HasDeferred() const;
  void RunDeferred();
  // Called on GetQRChannel, Connect and PairPhone, so a driver can react.
  void SetActivityHook(std::function<void()> hook);
  std::shared_ptr<QRChannel> OpenQRChannel() const;
  bool PhonePairingRequested() const;

 private:
  void record(std::string method, std::string arg);
  void schedule(std::function<void()> work);
  void deliverBacklog();
  bool deliverNow(const Event& ev);
  void queuePhoneAnswer(Event ev);
  void endConnection();
  void activity();

  std::shared_ptr<Device> dev_;
  std::shared_ptr<Logger> log_;

  mutable std::mutex mu_;  // guards every field below
  EventHandler handler_;
  bool connected_ = false;
  std::deque<Event> waiting_;  // unacknowledged or held while offline, in order
  std::vector<base::Error> connectFailures_;
  std::vector<QRItem> qrScript_;
  std::shared_ptr<QRChannel> qr_;
  std::string pairCode_ = "SIMU-LATE";
  std::optional<base::Error> pairFailure_;
  std::string pairPhone_;
  bool phonePairing_ = false;
  std::map<std::string, proto::HistorySync> blobs_;
  std::map<std::string, base::Error> blobFailures_;
  std::optional<base::Error> serverErrorReceiptFailure_;
  std::map<std::string, FakeMedia> media_;
  std::map<std::string, base::Error> mediaFailures_;
  std::map<std::string, FakeRetryOutcome> retryOutcomes_;
  std::optional<base::Error> retryReceiptFailure_;
  std::vector<GroupInfo> groups_;
  std::optional<base::Error> groupsFailure_;
  std::optional<base::Error> peerFailure_;
  HistoryPhone historyPhone_;
  std::deque<Event> phoneAnswers_;
  int answerSeq_ = 0;
  std::vector<FakeCall> calls_;
  std::vector<proto::Message> peerMessages_;
  std::function<void()> wake_;  // set in deferred mode
  std::deque<std::function<void()>> deferred_;
  std::function<void()> activityHook_;
  bool deliveringBacklog_ = false;
  bool reconnectQueued_ = false;  // a reset's reconnect waits in deferred_
  uint64_t resetGen_ = 0;         // the reset whose reconnect counts
};

// ---- The simulator ------------------------------------------------------------

// The script, one JSON object per line (blank lines are skipped):
//   {"pairing": {"account": "15550001111", "device": 3, "lid": "81234567", "push_name": "Me",
//                "qr_codes": 6, "qr_every_ms": 20000, "pair_after_ms": 30000,
//                "phone_code_after_ms": 5000, "unreachable_connects": 0}}
//       how the phone behaves; pair_after_ms 0 means no QR code is ever scanned;
//       the first unreachable_connects connects fail as though WhatsApp
//       couldn't be reached (wa::kUnreachable).
//   {"version": "2.3000.1030000000"}  WhatsApp Web's current version, for the lookup
//   {"groups": [group, …]}           the joined groups (wa/internal.h gives the form)
//   {"history_blob": {"direct_path": "/h/1", "history": {HistorySync in protobuf JSON}}}
//   {"media": {"direct_path": "/m/1", "base64": "…"}}  or "text": "…"
//   {"after_ms": 1000, "event": {"type": "message", …}}  traffic, played once paired
//       and connected, each line after_ms after the one before (EventFromJSON).
// The simulated phone answers on-demand history requests from the scripted
// history blobs: the newest messages of the chat older than the request's
// anchor. A missing script file is an empty script: QR codes rotate and run
// out, and phone-code pairing succeeds.
struct SimScript {
  std::string account = "15550000000";
  int device = 3;
  std::string lid = "80000000000001";
  std::string pushName = "You";
  int qrCodes = 6;
  int64_t qrEveryMS = 20000;
  int64_t pairAfterMS = 0;
  int64_t phoneCodeAfterMS = 5000;
  int unreachableConnects = 0;
  std::optional<WAVersion> version;
  std::vector<GroupInfo> groups;
  std::vector<std::pair<std::string, proto::HistorySync>> blobs;
  std::vector<std::pair<std::string, std::string>> media;
  std::vector<std::pair<int64_t, Event>> traffic;
};
// Reads a script; the error names the line.
[[nodiscard]] Result<SimScript> ParseSimScript(std::string_view text);

class Simulator : public std::enable_shared_from_this<Simulator> {
 public:
  // Loads the script at path (missing: empty). With virtualTime the waits of the
  // script take no time (tests); otherwise they are real.
  [[nodiscard]] static Result<std::shared_ptr<Simulator>> Load(const std::filesystem::path& path, bool virtualTime);
  static std::shared_ptr<Simulator> FromScript(SimScript script, bool virtualTime);
  ~Simulator();

  // Makes clients driven by this simulator. The traffic is played once, by the
  // first client that is paired and connected.
  ClientFactory Factory();
  // Blocks until the newest client's driver has nothing left to do: its
  // traffic played (or pairing waiting for the user) and no work queued.
  void WaitIdle();
  // The newest client made by the factory.
  std::shared_ptr<FakeClient> Current();

  struct Shared;

 private:
  Simulator() = default;
  std::shared_ptr<Shared> sh_;
};

}  // namespace pel::wa
