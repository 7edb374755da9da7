// The event handler: every message event is written to the raw log before
// anything is derived from it, and acknowledged only once it is stored.

#include <cstdint>
#include <string>

#include "internal/listener/workers.h"
#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/message.h"
#include "internal/store/raw.h"

namespace pel::listener {

namespace {

constexpr std::string_view kLive = "md_live";
constexpr std::string_view kCrashedReason =
    "normalising this message stopped Pellistan more than once, so it is kept as received and not tried again";

// A message row of the chat, id, direction and sender ?1 to ?4 that decrypted.
constexpr std::string_view kFiledAsMessage =
    "EXISTS (SELECT 1 FROM message WHERE chat_id=?1 AND stanza_id=?2 AND from_me=?3 AND sender_addr=?4 "
    "AND kind <> 'undecryptable')";

std::string normaliseErrorKey(int64_t rawID) { return "normalise_error:" + std::to_string(rawID); }

// The payload of a message event, unless the test seam fails its encoding.
Result<std::string> encode(const Listener::Impl& m, const wa::MessageEvent& ev) {
  if (auto f = m.fault(Fault::Encode, ev.Info.ID); !f) return base::Fail(f.error());
  return encodeMessage(ev);
}

// The raw form of an event whose payload could not be made: the encoder's
// error and the message info, keys in that order, then the bytes that came,
// when the client had them, as they came (Base64).
std::string unencodablePayload(const base::Error& err, const wa::MessageEvent& ev) {
  base::OrderedJson j = base::OrderedJson::object();
  j["error"] = err.Message();
  j["info"] = wa::ToJSON(ev.Info);
  if (!ev.RawBytes.empty()) j["message"] = base::Base64Encode(ev.RawBytes);
  return base::DumpJSON(j);
}

// A message that couldn't be kept as one: its chat, and a gap saying so,
// keyed by its id.
base::Status fileUnencodable(store::Tx& tx, const wa::MessageEvent& ev, std::string_view source, int64_t raw,
                             const base::Error& err) {
  const std::string chat = ev.Info.Chat.ToNonAD().String();
  if (ev.Info.Chat.server.empty()) return base::Ok();
  if (auto s = store::UpsertChat(tx, chat, chatType(ev.Info.Chat), "", source, ev.Info.Timestamp); !s) return s;
  return store::OpenGap(tx, chat, "unencodable", ev.Info.ID, {{"error", err.Message()}, {"raw_id", raw}}, "open");
}

// The raw form of an undecryptable message: one line, keys in this order.
std::string undecryptablePayload(const wa::UndecryptableEvent& ev) {
  base::OrderedJson j = base::OrderedJson::object();
  j["id"] = ev.Info.ID;
  j["chat"] = ev.Info.Chat.String();
  j["sender"] = ev.Info.Sender.String();
  j["ts"] = ev.Info.Timestamp;
  j["unavailable"] = ev.IsUnavailable;
  return base::DumpJSON(j);
}

// The name a message event has in the in-flight marker.
std::string markerEntry(const wa::MessageEvent& ev) { return ev.Info.Chat.String() + " " + ev.Info.ID; }

Self currentSelf(const Listener::Impl& m) {
  std::lock_guard lock(m.mu);
  return m.self;
}

// Nothing of the event could be written: it stays unacknowledged, the
// connection is dropped so that WhatsApp hands it over again, and saving
// pauses until the archive can be written.
void rawWriteFailed(Listener::Impl& m, const wa::MessageEvent& ev, const base::Error& err) {
  m.log->Errorf("RAW LOG WRITE FAILED for {}: {} \u2014 withholding ack", ev.Info.ID, err.Message());
  m.update([&](listener::Status& s) { s.LastError = "Cannot write to the archive: " + err.Message(); });
  if (auto cli = m.client()) {
    cli->ResetConnection();
    writeTrouble(m, err);
  }
}

// Saves a message event raw-first: in the raw log with what derive files
// from it, or, while a long write (an import) holds the archive, kept in the
// raw journal at once and filed raw-only when the archive is free, for replay
// to normalise then. Durable when it succeeds.
base::Status saveFirst(Listener::Impl& m, std::string_view source, std::string_view eventType, std::string_view payload,
                       const std::function<base::Status(store::Tx&, int64_t)>& derive) {
  auto saved = m.db->SaveRawFirst(m.context(), source, eventType, payload, derive);
  if (!saved) return base::Fail(saved.error());
  return {};
}

// Saves the event alone, to be normalised later by replay. crashed marks an
// event whose normalisation stopped the process: replay leaves it alone.
bool saveRawOnly(Listener::Impl& m, const wa::MessageEvent& ev, std::string_view source, std::string_view eventType,
                 std::string_view reason, bool crashed = false) {
  auto payload = encode(m, ev);
  base::Status st = payload ? base::Ok() : base::Status(base::Fail(payload.error()));
  if (payload) {
    st = saveFirst(m, source, eventType, *payload, [&](store::Tx& tx, int64_t raw) -> base::Status {
      if (auto s = recordRawKey(tx, ev.Info, raw); !s) return s;
      if (auto s = tx.SetMeta(normaliseErrorKey(raw), reason); !s) return s;
      if (crashed) {
        if (auto s = tx.SetMeta("normalise_crashed:" + std::to_string(raw), "1"); !s) return s;
      }
      return m.fault(Fault::RawOnlyWrite, ev.Info.ID);
    });
  }
  if (st) return true;
  rawWriteFailed(m, ev, st.error());
  return false;
}

void countMessage(Listener::Impl& m, const wa::MessageEvent& ev) {
  const int64_t now = base::NowMS();
  const bool fromPhone = ev.Info.IsFromMe && ev.Info.Sender.device == 0;
  m.update([&](listener::Status& s) {
    s.LastEvent = now;
    s.Messages++;
    if (fromPhone) s.LastPhoneSeen = now;
  });
}

// Removes the event from the in-flight marker however its write ends.
struct InFlightGuard {
  InFlightFile& file;
  std::string entry;
  InFlightGuard(InFlightFile& f, std::string e) : file(f), entry(std::move(e)) { file.Begin(entry); }
  ~InFlightGuard() { file.End(entry); }
  InFlightGuard(const InFlightGuard&) = delete;
  InFlightGuard& operator=(const InFlightGuard&) = delete;
};

bool onMessage(Listener::Impl& m, const wa::MessageEvent& ev, std::string_view source) {
  const std::string& id = ev.Info.ID;
  auto payload = encode(m, ev);
  if (!payload) {
    m.log->Errorf("encode {}: {}", id, payload.error().Message());
    const std::string p = unencodablePayload(payload.error(), ev);
    auto st = saveFirst(m, source, "unencodable", p, [&](store::Tx& tx, int64_t raw) -> base::Status {
      if (auto s = fileUnencodable(tx, ev, source, raw, payload.error()); !s) return s;
      return m.fault(Fault::UnencodableWrite, id);
    });
    if (st) return true;
    rawWriteFailed(m, ev, st.error());
    return false;
  }
  const std::string type = eventTypeOf(ev);
  const Self self = currentSelf(m);
  const std::string entry = markerEntry(ev);

  if (m.inflight->GiveUp(entry)) {
    m.log->Errorf("message {} stopped the program each time it was being filed; keeping it as received", id);
    if (!saveRawOnly(m, ev, source, type, kCrashedReason, true)) return false;
    m.inflight->Forget(entry);
    countMessage(m, ev);
    return true;
  }

  base::Status st = saveFirst(m, source, type, *payload, [&](store::Tx& tx, int64_t raw) -> base::Status {
    base::Status n;
    {
      // Only the message's own normalisation counts as its fault: waiting
      // for the write lock behind a long write, or a commit, does not.
      InFlightGuard guard(*m.inflight, entry);
      n = m.fault(Fault::Normalise, id);
      if (n) n = NormaliseMessage(tx, ev, source, raw, self);
    }
    if (!n) return base::Fail("normalise", n.error());
    if (auto s = recordRawKey(tx, ev.Info, raw); !s) return s;
    if (type == "message") {
      if (auto s = store::MarkNormalized(tx, raw); !s) return s;
    }
    return m.fault(Fault::MessageWrite, id);
  });
  if (!st) {
    m.log->Errorf("archive {}: {}", id, st.error().Message());
    if (!saveRawOnly(m, ev, source, type, st.error().Message())) return false;
  }
  countMessage(m, ev);
  return true;
}

// True when the archive holds the message already, filed from a copy that
// decrypted: the same chat, direction, sender and id, among the messages or
// among the message events of the raw log (one filed raw-only, a revoke, an
// edit, a reaction). WhatsApp delivers such a stanza again when the
// connection ended after the message was saved and its keys were used but
// before the receipt went out; it can't decrypt a second time, and it is no
// message lost.
base::Result<bool> heldAlready(store::Tx& tx, const wa::UndecryptableEvent& ev) {
  const std::string chat = ev.Info.Chat.ToNonAD().String(), sender = ev.Info.Sender.ToNonAD().String();
  auto n = tx.Conn().QueryInt(
      "SELECT EXISTS (SELECT 1 FROM raw_message_key WHERE chat_id=?1 AND stanza_id=?2 AND from_me=?3 AND "
      "sender_addr=?4) "
      "OR " +
          std::string(kFiledAsMessage),
      chat, ev.Info.ID, ev.Info.IsFromMe, sender);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

bool onUndecryptable(Listener::Impl& m, const wa::UndecryptableEvent& ev) {
  const std::string payload = undecryptablePayload(ev);
  bool held = false;
  auto st = m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto h = heldAlready(tx, ev);
    if (!h) return base::Fail(h.error());
    if ((held = *h) || ev.KeysUsed) return base::Ok();
    const int64_t ts = ev.Info.Timestamp;
    auto raw = store::AppendRaw(tx, kLive, "undecryptable", payload);
    if (!raw) return base::Fail(raw.error());
    const std::string chat = ev.Info.Chat.ToNonAD().String();
    if (auto s = store::UpsertChat(tx, chat, chatType(ev.Info.Chat), "", kLive, ts); !s) return s;
    auto sender = resolveSender(tx, kLive, ts, ev.Info);
    if (!sender) return base::Fail(sender.error());
    store::Message msg;
    msg.ChatID = chat;
    msg.StanzaID = ev.Info.ID;
    msg.FromMe = ev.Info.IsFromMe;
    msg.SenderIdentityID = sender->first;
    msg.SenderAddr = sender->second;
    msg.Kind = "undecryptable";
    msg.TsSent = ts;
    msg.IsStub = true;
    msg.Source = std::string(kLive);
    msg.RawID = *raw;
    if (auto up = store::UpsertMessage(tx, msg); !up) return base::Fail(up.error());
    if (auto s = store::OpenGap(tx, chat, "undecryptable", ev.Info.ID, {{"requested_from_phone", true}}, "recovering");
        !s) {
      return s;
    }
    if (auto s = store::MarkNormalized(tx, *raw); !s) return s;
    return m.fault(Fault::UndecryptableWrite, ev.Info.ID);
  });
  if (st && held) ev.Held = true;
  return st.has_value();
}

// Records a call or a delete-for-me in its chat; failures are ignored.
void writeEvent(Listener::Impl& m, const std::string& chat, std::string_view eventType, int64_t ts,
                const std::string& detail) {
  if (chat.empty()) return;
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto addr = wa::ParseJID(chat);
    const std::string type = addr ? chatType(*addr) : "unknown";
    if (auto s = store::UpsertChat(tx, chat, type, "", kLive, ts); !s) return s;
    return store::AddChatEvent(tx, chat, eventType, "", "", ts, detail, 0);
  });
}

// WhatsApp stopped the link from its side.
void onLinkStopped(Listener::Impl& m, const wa::Event& ev) {
  if (std::holds_alternative<wa::ClientOutdatedEvent>(ev)) {
    closeSegment(m, "client_outdated");
    m.update([](listener::Status& s) {
      s.State = State::ClientOutdated;
      s.LastError =
          "WhatsApp asks for a newer version of Pellistan. Nothing is lost: messages wait on WhatsApp's side. Get "
          "the new version and start it.";
    });
  } else if (std::holds_alternative<wa::CATRefreshErrorEvent>(ev)) {
    closeSegment(m, "cat_refresh");
    m.update([](listener::Status& s) {
      s.State = State::Disconnected;
      s.LastError = "WhatsApp's sign-in token couldn't be renewed. It's tried again by itself.";
    });
  } else if (auto* cf = std::get_if<wa::ConnectFailureEvent>(&ev)) {
    closeSegment(m, "connect_failure");
    std::string text = fmt::format("WhatsApp refused the connection ({}: {}). It's tried again by itself.", cf->Reason,
                                   wa::ReasonName(cf->Reason));
    m.update([&](listener::Status& s) {
      s.State = State::Disconnected;
      s.LastError = text;
    });
  } else if (auto* ban = std::get_if<wa::TemporaryBanEvent>(&ev)) {
    closeSegment(m, "temporary_ban");
    std::string text = ban->String();
    {
      std::lock_guard lock(m.mu);
      m.banUntil = base::NowMS() + ban->ExpireS * 1000;
      m.status.State = State::TemporarilyBanned;
      m.status.LastError = text;
    }
    m.statusCv.notify_all();
  }
}

std::string firstNonBlank(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a && !base::TrimUnicodeSpace(*a).empty()) return *a;
  if (b && !base::TrimUnicodeSpace(*b).empty()) return *b;
  return "";
}

// Every event but the two message kinds; their writes never change the
// acknowledgement.
void onOther(Listener::Impl& m, const wa::Event& ev) {
  if (std::holds_alternative<wa::ConnectedEvent>(ev)) {
    onConnected(m);
  } else if (auto* d = std::get_if<wa::DisconnectedEvent>(&ev)) {
    closeSegment(m, "disconnected");
    if (d->Stopped) {
      clientStopped(m);
    } else {
      {
        std::lock_guard lock(m.mu);
        if (m.hold.empty()) m.status.State = State::Disconnected;
      }
      m.statusCv.notify_all();
    }
  } else if (auto* lo = std::get_if<wa::LoggedOutEvent>(&ev)) {
    closeSegment(m, "logged_out");
    std::string text = "WhatsApp unlinked this archive (reason: " + wa::ReasonName(lo->Reason) +
                       "). Link it again from the status page.";
    m.update([&](listener::Status& s) {
      s.State = State::LoggedOut;
      s.LastError = text;
    });
  } else if (std::holds_alternative<wa::StreamReplacedEvent>(ev)) {
    closeSegment(m, "stream_replaced");
    m.update([](listener::Status& s) {
      s.State = State::StreamReplaced;
      s.LastError = "Another program connected with the same link. Close it; only one copy of Pellistan may run.";
    });
  } else if (std::holds_alternative<wa::ClientOutdatedEvent>(ev) ||
             std::holds_alternative<wa::CATRefreshErrorEvent>(ev) ||
             std::holds_alternative<wa::ConnectFailureEvent>(ev) || std::holds_alternative<wa::TemporaryBanEvent>(ev)) {
    onLinkStopped(m, ev);
  } else if (auto* ka = std::get_if<wa::KeepAliveTimeoutEvent>(&ev)) {
    std::string text = fmt::format("keepalive timeout ({})", ka->ErrorCount);
    m.update([&](listener::Status& s) { s.LastError = text; });
  } else if (std::holds_alternative<wa::KeepAliveRestoredEvent>(ev)) {
    m.update([](listener::Status& s) { s.LastError.clear(); });
  } else if (auto* pn = std::get_if<wa::PushNameEvent>(&ev)) {
    onName(m, pn->Address, pn->NewPushName, "push_name");
  } else if (auto* c = std::get_if<wa::ContactEvent>(&ev)) {
    if (c->Action) onName(m, c->Address, firstNonBlank(c->Action->FullName, c->Action->FirstName), "contact_name");
  } else if (auto* gi = std::get_if<wa::GroupInfoEvent>(&ev)) {
    onGroupInfo(m, *gi);
  } else if (auto* jg = std::get_if<wa::JoinedGroupEvent>(&ev)) {
    onGroup(m, jg->Group);
  } else if (auto* co = std::get_if<wa::CallOfferEvent>(&ev)) {
    // A call belongs to the creator's chat, whichever of their devices called.
    writeEvent(m, co->Meta.CallCreator.ToNonAD().String(), "call", co->Meta.Timestamp, "offer " + co->Meta.CallID);
  } else if (auto* ct = std::get_if<wa::CallTerminateEvent>(&ev)) {
    writeEvent(m, ct->Meta.CallCreator.ToNonAD().String(), "call", ct->Meta.Timestamp,
               "end " + ct->Meta.CallID + " " + ct->Reason);
  } else if (auto* del = std::get_if<wa::DeleteForMeEvent>(&ev)) {
    writeEvent(m, del->Chat.String(), "delete_for_me", del->Timestamp, del->MessageID);
  } else if (auto* prev = std::get_if<wa::OfflineSyncPreviewEvent>(&ev)) {
    segmentSet(m, SegmentCount::OfflinePreview, prev->Total);
  } else if (auto* done = std::get_if<wa::OfflineSyncCompletedEvent>(&ev)) {
    segmentSet(m, SegmentCount::OfflineReceived, done->Count);
  } else if (auto* retry = std::get_if<wa::MediaRetryEvent>(&ev)) {
    onMediaRetry(m, *retry);
  }
  // Other events change nothing.
}

}  // namespace

base::Status recordRawKey(store::Tx& tx, const wa::MessageInfo& info, int64_t rawID) {
  return tx.Conn().Exec(
      "INSERT INTO raw_message_key(chat_id, stanza_id, from_me, sender_addr, raw_id) SELECT ?1, ?2, ?3, ?4, ?5 "
      "WHERE NOT " +
          std::string(kFiledAsMessage) + " ON CONFLICT DO NOTHING",
      info.Chat.ToNonAD().String(), info.ID, info.IsFromMe, info.Sender.ToNonAD().String(), rawID);
}

std::string eventTypeOf(const wa::MessageEvent& ev) {
  const auto& msg = ev.Message;
  if (ev.Info.IsFromMe && msg.has_protocolmessage() && msg.protocolmessage().has_historysyncnotification()) {
    return "history_notification";
  }
  return "message";
}

std::string chatType(const wa::JID& addr) {
  if (addr.server == wa::kUserServer || addr.server == wa::kHiddenUserServer) return "individual";
  if (addr.server == wa::kGroupServer) return "group";
  if (addr.server == wa::kBroadcastServer) return addr.user == wa::kStatusBroadcastUser ? "status" : "broadcast";
  if (addr.server == wa::kNewsletterServer) return "newsletter";
  return "unknown";
}

bool handle(Listener::Impl& m, const wa::Client* from, const wa::Event& ev) {
  if (m.isStopped()) return !wa::NeedsAck(ev);
  if (m.client().get() != from) return !wa::NeedsAck(ev);  // a replaced client
  try {
    if (auto* msg = std::get_if<wa::MessageEvent>(&ev)) return onMessage(m, *msg, kLive);
    if (auto* und = std::get_if<wa::UndecryptableEvent>(&ev)) return onUndecryptable(m, *und);
    onOther(m, ev);
    return true;
  } catch (...) {
    const std::string what = base::CurrentExceptionText();
    m.log->Errorf("handler panic on {}: {}", wa::EventName(ev), what);
    if (auto* msg = std::get_if<wa::MessageEvent>(&ev)) {
      try {
        return saveRawOnly(m, *msg, kLive, eventTypeOf(*msg), "panic: " + what);
      } catch (...) {
        m.log->Errorf("handler panic on {}: {}", wa::EventName(ev), base::CurrentExceptionText());
        return false;
      }
    }
    return !wa::NeedsAck(ev);
  }
}

}  // namespace pel::listener
