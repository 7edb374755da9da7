#include "internal/wa/internal.h"
#include "internal/wa/wa.h"

namespace pel::wa {

// ---- QR channel -------------------------------------------------------------------

std::optional<QRItem> QRChannel::Next(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !items_.empty() || closed_; };
  auto token = ctx.Token();
  if (auto dl = ctx.Deadline()) {
    cv_.wait_until(lock, token, *dl, ready);
  } else {
    cv_.wait(lock, token, ready);
  }
  if (items_.empty()) return std::nullopt;
  QRItem item = std::move(items_.front());
  items_.pop_front();
  auto taken = onTake_;
  lock.unlock();
  if (taken) taken();
  return item;
}

size_t QRChannel::Pending() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

void QRChannel::OnTake(std::function<void()> f) {
  std::lock_guard lock(mu_);
  onTake_ = std::move(f);
}

void QRChannel::Push(QRItem item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    items_.push_back(std::move(item));
  }
  cv_.notify_all();
}

void QRChannel::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool QRChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// ---- Media-retry sealing ------------------------------------------------------------

namespace detail {

namespace {
std::string keystream(std::string_view mediaKey, std::string_view iv, size_t n) {
  std::string out;
  for (uint32_t block = 0; out.size() < n; block++) {
    std::string seed = "media retry";
    seed += mediaKey;
    seed += iv;
    seed.append(reinterpret_cast<const char*>(&block), sizeof block);
    out += base::Sha256(seed);
  }
  out.resize(n);
  return out;
}
std::string tagOf(std::string_view mediaKey, std::string_view plain) {
  std::string seed = "media retry tag";
  seed += mediaKey;
  seed += plain;
  return base::Sha256(seed).substr(0, 16);
}
}  // namespace

std::string SealMediaRetry(const proto::MediaRetryNotification& n, std::string_view mediaKey, std::string_view iv) {
  std::string plain = n.SerializeAsString();
  std::string ks = keystream(mediaKey, iv, plain.size());
  std::string out = tagOf(mediaKey, plain);
  for (size_t i = 0; i < plain.size(); i++) out += char(plain[i] ^ ks[i]);
  return out;
}

Result<proto::MediaRetryNotification> OpenMediaRetry(std::string_view sealed, std::string_view mediaKey,
                                                     std::string_view iv) {
  if (mediaKey.empty()) return base::Fail("decrypt media retry: no media key");
  if (sealed.size() < 16) return base::Fail("decrypt media retry: notification too short");
  std::string_view body = sealed.substr(16);
  std::string ks = keystream(mediaKey, iv, body.size());
  std::string plain(body.size(), '\0');
  for (size_t i = 0; i < body.size(); i++) plain[i] = char(body[i] ^ ks[i]);
  if (tagOf(mediaKey, plain) != sealed.substr(0, 16)) return base::Fail("decrypt media retry: authentication failed");
  proto::MediaRetryNotification n;
  if (!n.ParseFromString(plain)) return base::Fail("decrypt media retry: malformed notification");
  return n;
}

base::Error MediaRetryError(int code) {
  if (code == 2) return base::Error(kNotAvailableOnPhone);
  return base::Error(fmt::format("media retry failed with error code {}", code));
}

proto::Message HistorySyncRequest(const MessageInfo& anchor, int count) {
  proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(proto::PeerDataOperationRequestMessage::HISTORY_SYNC_ON_DEMAND);
  auto* h = req->mutable_historysyncondemandrequest();
  h->set_chatjid(anchor.Chat.String());
  h->set_oldestmsgid(anchor.ID);
  h->set_oldestmsgfromme(anchor.IsFromMe);
  h->set_ondemandmsgcount(count);
  h->set_oldestmsgtimestampms(anchor.Timestamp);
  return m;
}

proto::Message UnavailableMessageRequest(const std::optional<JID>& own, const JID& chat, const JID& sender,
                                         std::string_view id) {
  proto::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(proto::ProtocolMessage::PEER_DATA_OPERATION_REQUEST_MESSAGE);
  auto* req = pm->mutable_peerdataoperationrequestmessage();
  req->set_peerdataoperationrequesttype(proto::PeerDataOperationRequestMessage::PLACEHOLDER_MESSAGE_RESEND);
  auto* key = req->add_placeholdermessageresendrequest()->mutable_messagekey();
  key->set_remotejid(chat.String());
  key->set_id(std::string(id));
  key->set_fromme(own && sender.user == own->user && sender.server == own->server);
  if (chat.server == kGroupServer) key->set_participant(sender.ToNonAD().String());
  return m;
}

}  // namespace detail

}  // namespace pel::wa
