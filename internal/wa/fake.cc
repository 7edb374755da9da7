// The scripted client behind the tests and the simulator.

#include "internal/wa/fake.h"

#include <unistd.h>

#include <cerrno>

#include "internal/wa/internal.h"

namespace pel::wa {

namespace {

// Events after which WhatsApp has ended the connection.
bool endsConnection(const Event& ev) {
  return std::holds_alternative<LoggedOutEvent>(ev) || std::holds_alternative<StreamReplacedEvent>(ev) ||
         std::holds_alternative<ClientOutdatedEvent>(ev) || std::holds_alternative<TemporaryBanEvent>(ev) ||
         std::holds_alternative<DisconnectedEvent>(ev) || std::holds_alternative<ConnectFailureEvent>(ev);
}

Status writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OSError("write", "download file", errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

// The phone's answer to a re-upload request, sealed with the media key.
MediaRetryEvent retryAnswer(const FakeRetryOutcome& outcome, const JID& chat, const JID& sender, std::string_view id,
                            bool fromMe, std::string_view mediaKey) {
  MediaRetryEvent ev;
  ev.ChatID = chat;
  ev.SenderID = sender;
  ev.MessageID = std::string(id);
  ev.FromMe = fromMe;
  ev.Timestamp = base::NowMS();
  ev.IV = base::RandomBytes(12);
  if (outcome.kind == FakeRetryOutcome::kNotOnPhone) {
    ev.ErrorCode = 2;
    return ev;
  }
  proto::MediaRetryNotification n;
  n.set_stanzaid(std::string(id));
  if (outcome.kind == FakeRetryOutcome::kReuploaded) {
    n.set_result(proto::MediaRetryNotification::SUCCESS);
    n.set_directpath(outcome.newDirectPath);
  } else {
    n.set_result(outcome.result);
  }
  ev.Ciphertext = detail::SealMediaRetry(n, mediaKey, ev.IV);
  return ev;
}

}  // namespace

FakeClient::FakeClient(std::shared_ptr<Device> dev, std::shared_ptr<Logger> log)
    : dev_(std::move(dev)), log_(log ? std::move(log) : NoopLogger()) {}

FakeClient::~FakeClient() {
  if (qr_) qr_->Close();
}

void FakeClient::record(std::string method, std::string arg) { calls_.push_back({std::move(method), std::move(arg)}); }

void FakeClient::schedule(std::function<void()> work) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (wake_) {
      deferred_.push_back(std::move(work));
      wake = wake_;
    }
  }
  if (wake) {
    wake();
  } else if (work) {
    work();
  }
}

void FakeClient::activity() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = activityHook_;
  }
  if (hook) hook();
}

void FakeClient::SetHandler(EventHandler h) {
  std::lock_guard lock(mu_);
  handler_ = std::move(h);
}

bool FakeClient::deliverNow(const Event& ev) {
  EventHandler h;
  {
    std::lock_guard lock(mu_);
    h = handler_;
  }
  return h ? h(ev) : false;
}

void FakeClient::endConnection() {
  std::lock_guard lock(mu_);
  connected_ = false;
}

bool FakeClient::Deliver(Event ev) {
  // A client that stopped has lost its connection before anyone hears of it.
  auto* d = std::get_if<DisconnectedEvent>(&ev);
  const bool stopped = d && d->Stopped;
  {
    std::lock_guard lock(mu_);
    if (!connected_) {
      waiting_.push_back(std::move(ev));
      return false;
    }
    if (stopped) connected_ = false;
  }
  bool ok = deliverNow(ev);
  if (NeedsAck(ev) && !ok) {
    std::lock_guard lock(mu_);
    waiting_.push_back(ev);
  }
  // A stopped client's connection ended before; one made since stays.
  if (endsConnection(ev) && !stopped) endConnection();
  return ok;
}

size_t FakeClient::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

void FakeClient::deliverBacklog() {
  {
    std::lock_guard lock(mu_);
    if (!connected_ || deliveringBacklog_) return;
    deliveringBacklog_ = true;
  }
  deliverNow(ConnectedEvent{});
  std::deque<Event> refused;
  for (;;) {
    Event ev;
    {
      std::lock_guard lock(mu_);
      if (!connected_ || waiting_.empty()) break;
      ev = std::move(waiting_.front());
      waiting_.pop_front();
    }
    bool ok = deliverNow(ev);
    if (NeedsAck(ev) && !ok) refused.push_back(std::move(ev));
    if (endsConnection(ev)) endConnection();
  }
  std::lock_guard lock(mu_);
  // Refused events are older than anything queued while this ran.
  waiting_.insert(waiting_.begin(), std::make_move_iterator(refused.begin()), std::make_move_iterator(refused.end()));
  deliveringBacklog_ = false;
}

Status FakeClient::Connect(const base::Context& ctx) {
  bool paired = dev_->ID().has_value();
  std::vector<QRItem> qrItems;
  std::shared_ptr<QRChannel> qr;
  {
    std::lock_guard lock(mu_);
    record("Connect", "");
    if (auto err = ctx.Err(); !err) return base::Fail(err.error());
    if (!connectFailures_.empty()) {
      base::Error e = connectFailures_.front();
      connectFailures_.erase(connectFailures_.begin());
      return base::Fail(e);
    }
    if (connected_) return base::Ok();
    connected_ = true;
    if (!paired && qr_) {
      qr = qr_;
      qrItems = qrScript_;
    }
  }
  log_->Infof("connected (paired: {})", paired);
  for (auto& item : qrItems) {
    // A time-out or an error ends the pairing, and with it the channel.
    const bool ends = item.Event == "timeout" || item.Event == "error";
    qr->Push(std::move(item));
    if (ends) {
      qr->Close();
      break;
    }
  }
  if (paired) schedule([this] { deliverBacklog(); });
  activity();
  return base::Ok();
}

Status FakeClient::Reconnect() { return Connect(base::Context::Background()); }

void FakeClient::Disconnect() {
  std::shared_ptr<QRChannel> qr;
  {
    std::lock_guard lock(mu_);
    record("Disconnect", "");
    connected_ = false;
    reconnectQueued_ = false;  // a link taken down on purpose stays down
    phonePairing_ = false;
    qr = std::move(qr_);
  }
  if (qr) qr->Close();
  activity();
}

bool FakeClient::IsConnected() {
  std::lock_guard lock(mu_);
  return connected_;
}

bool FakeClient::IsLoggedIn() {
  bool paired = dev_->ID().has_value();
  std::lock_guard lock(mu_);
  return connected_ && paired;
}

void FakeClient::ResetConnection() {
  bool deferred = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    record("ResetConnection", "");
    connected_ = false;
    deferred = static_cast<bool>(wake_);
    reconnectQueued_ = deferred;
    gen = ++resetGen_;
  }
  // The library reconnects by itself; here that waits for the driver, or for
  // the test's Reconnect, never inside the handler that asked for the reset.
  // A Disconnect meanwhile cancels it, and so does a newer reset.
  if (deferred) {
    schedule([this, gen] {
      {
        std::lock_guard lock(mu_);
        if (!reconnectQueued_ || resetGen_ != gen) return;
        reconnectQueued_ = false;
      }
      (void)Reconnect();
    });
  }
}

Result<std::shared_ptr<QRChannel>> FakeClient::GetQRChannel(const base::Context&) {
  bool paired = dev_->ID().has_value();
  std::shared_ptr<QRChannel> old, fresh;
  {
    std::lock_guard lock(mu_);
    record("GetQRChannel", "");
    if (paired || connected_) return base::Fail(kQRAfterConnect);
    old = std::move(qr_);
    fresh = std::make_shared<QRChannel>();
    qr_ = fresh;
  }
  if (old) old->Close();
  activity();
  return fresh;
}

bool FakeClient::PushQR(QRItem item) {
  std::shared_ptr<QRChannel> qr;
  {
    std::lock_guard lock(mu_);
    qr = qr_;
  }
  if (!qr || qr->Closed()) return false;
  qr->Push(std::move(item));
  return true;
}

Status FakeClient::CompletePairing(const JID& id, const JID& lid, std::string_view pushName) {
  if (auto st = dev_->SetPaired(base::Context::Background(), id, lid, pushName); !st) return st;
  std::shared_ptr<QRChannel> qr;
  {
    std::lock_guard lock(mu_);
    qr = std::move(qr_);
    phonePairing_ = false;
  }
  log_->Infof("paired as {}", id.String());
  if (qr) {
    qr->Push(QRItem{"success", "", 0, std::nullopt});
    qr->Close();
  }
  return base::Ok();
}

Result<std::string> FakeClient::PairPhone(const base::Context&, std::string_view phone, bool, std::string_view,
                                          std::string_view) {
  bool paired = dev_->ID().has_value();
  std::string code;
  {
    std::lock_guard lock(mu_);
    record("PairPhone", "");
    pairPhone_ = std::string(phone);
    if (paired) return base::Fail(kAlreadyPaired);
    if (pairFailure_) return base::Fail(*pairFailure_);
    if (!connected_) return base::Fail(kNotConnected);
    phonePairing_ = true;
    code = pairCode_;
  }
  activity();
  return code;
}

std::string FakeClient::PairPhoneNumber() const {
  std::lock_guard lock(mu_);
  return pairPhone_;
}

Result<proto::HistorySync> FakeClient::DownloadHistorySync(const base::Context& ctx,
                                                           const proto::HistorySyncNotification& n, bool) {
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  std::lock_guard lock(mu_);
  record("DownloadHistorySync", n.directpath());
  if (!n.initialhistbootstrapinlinepayload().empty()) {
    proto::HistorySync h;
    if (!h.ParseFromString(n.initialhistbootstrapinlinepayload())) return base::Fail("malformed inline history");
    return h;
  }
  if (auto it = blobFailures_.find(n.directpath()); it != blobFailures_.end()) return base::Fail(it->second);
  if (auto it = blobs_.find(n.directpath()); it != blobs_.end()) return it->second;
  return base::Fail(kMediaNotFound);
}

Status FakeClient::SendServerErrorReceipt(const base::Context&, std::string_view messageID, std::string_view mediaKey) {
  std::optional<FakeRetryOutcome> outcome;
  auto own = dev_->ID();
  {
    std::lock_guard lock(mu_);
    record("SendServerErrorReceipt", std::string(messageID));
    if (serverErrorReceiptFailure_) return base::Fail(*serverErrorReceiptFailure_);
    if (auto it = retryOutcomes_.find(std::string(messageID)); it != retryOutcomes_.end()) outcome = it->second;
  }
  if (!outcome || !own) return base::Ok();
  // The phone uploads the history blob again and answers as it does for media.
  queuePhoneAnswer(retryAnswer(*outcome, own->ToNonAD(), own->ToNonAD(), messageID, true, mediaKey));
  return base::Ok();
}

Status FakeClient::SendProtocolMessageReceipt(const base::Context&, std::string_view messageID, std::string_view type) {
  std::lock_guard lock(mu_);
  record("SendProtocolMessageReceipt", std::string(messageID) + " " + std::string(type));
  return base::Ok();
}

Status FakeClient::DeleteMedia(const base::Context&, std::string_view mediaType, std::string_view directPath,
                               std::string_view, std::string_view) {
  std::lock_guard lock(mu_);
  record("DeleteMedia", std::string(mediaType) + " " + std::string(directPath));
  blobs_.erase(std::string(directPath));
  return base::Ok();
}

Result<std::vector<GroupInfo>> FakeClient::GetJoinedGroups(const base::Context&) {
  std::lock_guard lock(mu_);
  record("GetJoinedGroups", "");
  if (groupsFailure_) return base::Fail(*groupsFailure_);
  return groups_;
}

proto::Message FakeClient::BuildHistorySyncRequest(const MessageInfo& anchor, int count) {
  return detail::HistorySyncRequest(anchor, count);
}

proto::Message FakeClient::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, std::string_view id) {
  return detail::UnavailableMessageRequest(dev_->ID(), chat, sender, id);
}

void FakeClient::queuePhoneAnswer(Event ev) {
  bool deferred = false;
  {
    std::lock_guard lock(mu_);
    phoneAnswers_.push_back(std::move(ev));
    deferred = static_cast<bool>(wake_);
  }
  if (deferred) schedule([this] { AnswerPhone(); });
}

int FakeClient::AnswerPhone() {
  std::deque<Event> answers;
  {
    std::lock_guard lock(mu_);
    answers.swap(phoneAnswers_);
  }
  for (auto& ev : answers) Deliver(std::move(ev));
  return static_cast<int>(answers.size());
}

Status FakeClient::SendPeerMessage(const base::Context& ctx, const proto::Message& m) {
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  bool loggedIn = IsLoggedIn();
  auto own = dev_->ID();
  HistoryPhone phone;
  int seq = 0;
  {
    std::lock_guard lock(mu_);
    const auto& req = m.protocolmessage().peerdataoperationrequestmessage();
    record("SendPeerMessage", proto::PeerDataOperationRequestMessage::PeerDataOperationRequestType_Name(
                                  req.peerdataoperationrequesttype()));
    if (!loggedIn) return base::Fail(kNotLoggedIn);
    if (peerFailure_) return base::Fail(*peerFailure_);
    peerMessages_.push_back(m);
    if (req.has_historysyncondemandrequest()) phone = historyPhone_;
    seq = ++answerSeq_;
  }
  if (!phone || !own) return base::Ok();
  auto answer = phone(m.protocolmessage().peerdataoperationrequestmessage().historysyncondemandrequest());
  if (!answer) return base::Ok();
  std::string path = "/fake/history/ondemand-" + std::to_string(seq);
  MessageEvent ev;
  ev.Info.Chat = own->ToNonAD();
  ev.Info.Sender = own->ToNonAD();
  ev.Info.IsFromMe = true;
  ev.Info.ID = "PHONEANSWER" + std::to_string(seq);
  ev.Info.Timestamp = base::NowMS();
  auto* pm = ev.RawMessage.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  auto* n = pm->mutable_historysyncnotification();
  std::string blob = answer->SerializeAsString();
  n->set_directpath(path);
  n->set_synctype(proto::ON_DEMAND);
  n->set_fileencsha256(base::Sha256(std::to_string(seq) + blob));  // encrypted afresh for each answer
  n->set_filesha256(base::Sha256(blob));
  n->set_filelength(blob.size());
  n->set_mediakey(base::RandomBytes(32));
  UnwrapRaw(ev);
  {
    std::lock_guard lock(mu_);
    blobs_[path] = std::move(*answer);
  }
  queuePhoneAnswer(std::move(ev));
  return base::Ok();
}

Status FakeClient::DownloadMediaWithPathToFile(const base::Context& ctx, const MediaDownload& d, int fd) {
  FakeMedia media;
  {
    std::lock_guard lock(mu_);
    record("DownloadMediaWithPathToFile", d.directPath);
    if (auto it = mediaFailures_.find(d.directPath); it != mediaFailures_.end()) return base::Fail(it->second);
    auto it = media_.find(d.directPath);
    if (it == media_.end()) return base::Fail(kMediaNotFound);
    media = it->second;
  }
  if (!media.fileEncSHA256.empty() && !d.fileEncSHA256.empty() && media.fileEncSHA256 != d.fileEncSHA256) {
    return base::Fail(kHashMismatch);
  }
  const uint64_t size = media.gen ? media.size : media.bytes.size();
  constexpr size_t kChunk = 64 * 1024;
  std::string buf(kChunk, '\0');
  base::Sha256Hasher hasher;
  for (uint64_t off = 0; off < size;) {
    if (auto err = ctx.Err(); !err) return base::Fail(err.error());
    size_t n = static_cast<size_t>(std::min<uint64_t>(kChunk, size - off));
    if (media.gen) {
      media.gen(off, buf.data(), n);
    } else {
      std::copy_n(media.bytes.data() + off, n, buf.data());
    }
    hasher.Update(std::string_view(buf.data(), n));
    if (auto st = writeAll(fd, buf.data(), n); !st) return st;
    off += n;
  }
  if (!d.fileSHA256.empty() && hasher.Final() != d.fileSHA256) return base::Fail(kHashMismatch);
  return base::Ok();
}

Status FakeClient::SendMediaRetryReceipt(const base::Context&, const MessageInfo& info, std::string_view mediaKey) {
  bool loggedIn = IsLoggedIn();
  std::optional<FakeRetryOutcome> outcome;
  {
    std::lock_guard lock(mu_);
    record("SendMediaRetryReceipt", info.ID);
    if (!loggedIn) return base::Fail(kNotLoggedIn);
    if (retryReceiptFailure_) return base::Fail(*retryReceiptFailure_);
    if (auto it = retryOutcomes_.find(info.ID); it != retryOutcomes_.end()) outcome = it->second;
  }
  if (!outcome) return base::Ok();
  queuePhoneAnswer(retryAnswer(*outcome, info.Chat, info.Sender, info.ID, info.IsFromMe, mediaKey));
  return base::Ok();
}

Result<proto::MediaRetryNotification> FakeClient::DecryptMediaRetryNotification(const MediaRetryEvent& ev,
                                                                                std::string_view mediaKey) {
  {
    std::lock_guard lock(mu_);
    record("DecryptMediaRetryNotification", ev.MessageID);
  }
  if (ev.ErrorCode) return base::Fail(detail::MediaRetryError(*ev.ErrorCode));
  return detail::OpenMediaRetry(ev.Ciphertext, mediaKey, ev.IV);
}

Result<MessageEvent> FakeClient::ParseWebMessage(const JID& chat, const proto::WebMessageInfo& web) {
  auto own = dev_->ID();
  if (!own) return base::Fail(kNotLoggedIn);
  return wa::ParseWebMessage(*own, chat, web);
}

// ---- Script controls ------------------------------------------------------------

void FakeClient::FailConnects(std::vector<base::Error> errs) {
  std::lock_guard lock(mu_);
  connectFailures_ = std::move(errs);
}
void FakeClient::ScriptQR(std::vector<QRItem> items) {
  std::lock_guard lock(mu_);
  qrScript_ = std::move(items);
}
void FakeClient::SetPairCode(std::string code) {
  std::lock_guard lock(mu_);
  pairCode_ = std::move(code);
}
void FakeClient::FailPairPhone(base::Error err) {
  std::lock_guard lock(mu_);
  pairFailure_ = std::move(err);
}
void FakeClient::AddHistoryBlob(std::string directPath, proto::HistorySync blob) {
  std::lock_guard lock(mu_);
  blobs_[std::move(directPath)] = std::move(blob);
}
void FakeClient::FailHistoryBlob(std::string directPath, base::Error err) {
  std::lock_guard lock(mu_);
  blobFailures_.insert_or_assign(std::move(directPath), std::move(err));
}
void FakeClient::FailServerErrorReceipt(base::Error err) {
  std::lock_guard lock(mu_);
  serverErrorReceiptFailure_ = std::move(err);
}
void FakeClient::AddMedia(std::string directPath, FakeMedia media) {
  std::lock_guard lock(mu_);
  media_[std::move(directPath)] = std::move(media);
}
void FakeClient::FailMedia(std::string directPath, base::Error err) {
  std::lock_guard lock(mu_);
  mediaFailures_.insert_or_assign(std::move(directPath), std::move(err));
}
void FakeClient::SetRetryOutcome(std::string messageID, FakeRetryOutcome outcome) {
  std::lock_guard lock(mu_);
  retryOutcomes_[std::move(messageID)] = std::move(outcome);
}
void FakeClient::FailMediaRetryReceipt(base::Error err) {
  std::lock_guard lock(mu_);
  retryReceiptFailure_ = std::move(err);
}
void FakeClient::SetGroups(std::vector<GroupInfo> groups) {
  std::lock_guard lock(mu_);
  groups_ = std::move(groups);
  groupsFailure_.reset();
}
void FakeClient::FailGroups(base::Error err) {
  std::lock_guard lock(mu_);
  groupsFailure_ = std::move(err);
}
void FakeClient::FailPeerMessages(std::optional<base::Error> err) {
  std::lock_guard lock(mu_);
  peerFailure_ = std::move(err);
}
void FakeClient::SetHistoryPhone(HistoryPhone fn) {
  std::lock_guard lock(mu_);
  historyPhone_ = std::move(fn);
}
std::vector<FakeCall> FakeClient::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
std::vector<proto::Message> FakeClient::PeerMessages() const {
  std::lock_guard lock(mu_);
  return peerMessages_;
}

void FakeClient::SetDeferred(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}
bool FakeClient::HasDeferred() const {
  std::lock_guard lock(mu_);
  return !deferred_.empty();
}
void FakeClient::RunDeferred() {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mu_);
      if (deferred_.empty()) return;
      work = std::move(deferred_.front());
      deferred_.pop_front();
    }
    work();
  }
}
void FakeClient::SetActivityHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  activityHook_ = std::move(hook);
}
std::shared_ptr<QRChannel> FakeClient::OpenQRChannel() const {
  std::lock_guard lock(mu_);
  return qr_;
}
bool FakeClient::PhonePairingRequested() const {
  std::lock_guard lock(mu_);
  return phonePairing_;
}

}  // namespace pel::wa
