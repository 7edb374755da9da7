// One message event turned into archive rows, inside the caller's write.

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include "internal/listener/internal.h"
#include "internal/store/chats.h"
#include "internal/store/conflict.h"
#include "internal/store/gaps.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/relations.h"

namespace pel::listener {

namespace pb = google::protobuf;
using wa::proto::Message;
using wa::proto::MessageAssociation;
using wa::proto::ProtocolMessage;

bool Self::isString(std::string_view addr) const {
  auto j = wa::ParseJID(addr);
  if (!j) return false;
  auto same = [&](const wa::JID& own) { return !own.server.empty() && own.user == j->user && own.server == j->server; };
  return same(PN) || same(LID);
}

namespace {

// The full name of the future-proof wrapper type, taken once from its descriptor.
const std::string& wrapperTypeName() {
  static const std::string name = wa::proto::FutureProofMessage::descriptor()->full_name();
  return name;
}

bool leftOutField(const std::string& name) {
  return name == "messageContextInfo" || name == "senderKeyDistributionMessage" ||
         name == "fastRatchetKeySenderKeyDistributionMessage";
}

std::string_view addrType(const wa::JID& addr) {
  return addr.server == wa::kHiddenUserServer ? store::kAddrLID : store::kAddrPN;
}

std::string printed(const wa::JID& addr) { return addr.ToNonAD().String(); }

// Where a reference to a message the archive may lack comes from.
struct Referrer {
  std::string chat;
  std::string senderID;  // the identity of the event's sender, "" when unknown
  bool fromOwner = false;
};

// Whether a reference to stanza may make a stub: the target is held, the
// owner refers to it, or the sender holds fewer than kMaxOpenStubs open
// references of their own in the chat. Sets missing when the target is not
// held.
Result<bool> mayRefer(store::Tx& tx, const Referrer& r, std::string_view stanza, bool& missing) {
  auto found = store::FindMessage(tx, r.chat, stanza, -1);
  if (!found) return base::Fail(found.error());
  missing = *found == 0;
  if (!missing || r.fromOwner) return true;
  auto open = tx.Conn().QueryInt(
      "SELECT COUNT(*) FROM gap WHERE status='open' AND chat_id=? AND gap_type='dangling_ref' "
      "AND json_extract(evidence,'$.sender')=?",
      r.chat, r.senderID);
  if (!open) return base::Fail(open.error());
  return *open < kMaxOpenStubs;
}

// Names the sender in the evidence of the gap a new stub opened, so that
// their open references can be counted.
base::Status tagStubGap(store::Tx& tx, const Referrer& r, std::string_view stanza) {
  return tx.Conn().Exec(
      "UPDATE gap SET evidence=json_set(evidence,'$.sender',?) WHERE chat_id=? AND gap_type='dangling_ref' "
      "AND key=? AND status='open' AND json_extract(evidence,'$.sender') IS NULL",
      r.senderID, r.chat, stanza);
}

// Runs record (an edit, revoke or reaction of stanza) within the bound of
// stubs; beyond it the event stays in the raw log only.
template <typename F>
base::Status referTo(store::Tx& tx, const Referrer& r, std::string_view stanza, F&& record) {
  bool missing = false;
  auto ok = mayRefer(tx, r, stanza, missing);
  if (!ok) return base::Fail(ok.error());
  if (!*ok) return {};
  if (auto s = record(); !s) return s;
  return missing ? tagStubGap(tx, r, stanza) : base::Status{};
}

// A revoke by the message's author deletes it for everyone; by anyone else it
// is kept as a conflict and the message stays.
base::Status revoke(store::Tx& tx, const Referrer& r, const wa::proto::MessageKey& key, bool targetMine, int64_t ts,
                    std::string_view source, int64_t rawID) {
  const std::string& stanza = key.id();
  auto found = store::FindMessage(tx, r.chat, stanza, -1);
  if (!found) return base::Fail(found.error());
  std::string author;
  if (*found != 0) {
    auto a = tx.Conn().QueryText("SELECT COALESCE(sender_identity_id,'') FROM message WHERE message_id=?", *found);
    if (!a) return base::Fail(a.error());
    author = *a;
  }
  // A key's fromMe is seen from the revoker's side: true names their own
  // message. It decides where the archive does not know the author yet.
  const bool byAuthor = author.empty() ? key.fromme() : store::isAuthor(tx, author, r.senderID);
  if (byAuthor) {
    return referTo(tx, r, stanza,
                   [&] { return store::RecordRevoke(tx, r.chat, stanza, targetMine, ts, source, rawID); });
  }
  return referTo(tx, r, stanza, [&]() -> base::Status {
    auto target =
        store::inSavepoint(tx, [&] { return store::stubFor(tx, r.chat, stanza, targetMine, ts, source, rawID); });
    if (!target) return base::Fail(target.error());
    store::conflict(tx, *target, "revoke_by_other", author, r.senderID, rawID);
    return {};
  });
}

}  // namespace

const Message* unwrapFutureProof(const Message* m, Message& scratch) {
  for (int level = 0; m != nullptr && level < 6; ++level) {
    const pb::Reflection* refl = m->GetReflection();
    std::vector<const pb::FieldDescriptor*> fields;
    refl->ListFields(*m, &fields);
    int counted = 0;
    const Message* inner = nullptr;
    for (const auto* f : fields) {
      if (leftOutField(f->name())) continue;
      ++counted;
      if (f->is_repeated() || f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      if (f->message_type()->full_name() != wrapperTypeName()) continue;
      const auto& wrapper = static_cast<const wa::proto::FutureProofMessage&>(refl->GetMessage(*m, f));
      if (wrapper.has_message()) inner = &wrapper.message();
    }
    if (counted != 1 || inner == nullptr) break;
    if (!inner->has_messagecontextinfo() && m->has_messagecontextinfo()) {
      // Both may live in scratch: copy before replacing it.
      Message copy = *inner;
      *copy.mutable_messagecontextinfo() = m->messagecontextinfo();
      scratch = std::move(copy);
      m = &scratch;
    } else {
      m = inner;
    }
  }
  return m;
}

Result<std::pair<std::string, std::string>> resolveSender(store::Tx& tx, std::string_view source, int64_t ts,
                                                          const wa::MessageInfo& info) {
  const std::string addr = printed(info.Sender);
  if (info.IsFromMe) {
    auto me = store::SelfIdentity(tx);
    if (!me) return base::Fail(me.error());
    return std::pair{*me, addr};
  }
  if (info.Sender.server.empty()) return std::pair{std::string(), std::string()};
  auto id = store::ResolveIdentity(tx, addrType(info.Sender), addr, source, ts);
  if (!id) return base::Fail(id.error());
  if (!info.SenderAlt.server.empty()) {
    if (auto s = store::AttachAddress(tx, *id, addrType(info.SenderAlt), printed(info.SenderAlt), source, ts); !s) {
      return base::Fail(s.error());
    }
  }
  if (!info.PushName.empty() && info.PushName != "-") {
    if (auto s = store::AddName(tx, *id, "push_name", info.PushName, "", ts); !s) return base::Fail(s.error());
  }
  return std::pair{*id, addr};
}

bool targetFromMe(const wa::proto::MessageKey& key, const wa::MessageInfo& info, const Self& self) {
  if (info.IsFromMe) return key.fromme();
  if (key.fromme()) return false;
  if (!key.participant().empty()) return self.isString(key.participant());
  return !info.IsGroup;
}

namespace {

// The own phone's answer to a request for a message this device could not
// decrypt: a peer-data response that carries the message's stored record.
const wa::proto::PeerDataOperationRequestResponseMessage* resendAnswer(const wa::MessageEvent& ev) {
  if (!ev.Info.IsFromMe || !ev.Message.has_protocolmessage()) return nullptr;
  const ProtocolMessage& pm = ev.Message.protocolmessage();
  if (pm.type() != ProtocolMessage::PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE ||
      !pm.has_peerdataoperationrequestresponsemessage()) {
    return nullptr;
  }
  return &pm.peerdataoperationrequestresponsemessage();
}

}  // namespace

base::Status NormaliseMessage(store::Tx& tx, const wa::MessageEvent& ev, std::string_view source, int64_t rawID,
                              const Self& self) {
  // Each message the answer carries is filed as though it had arrived
  // itself; the answer is no message of the own chat.
  if (const auto* answer = resendAnswer(ev)) {
    for (const auto& result : answer->peerdataoperationresult()) {
      const std::string& bytes = result.placeholdermessageresendresponse().webmessageinfobytes();
      if (bytes.empty()) continue;
      wa::proto::WebMessageInfo web;
      if (!web.ParseFromString(bytes))
        return base::Fail(fmt::format("message {}: a resent message can't be read", ev.Info.ID));
      auto chat = wa::ParseJID(web.key().remotejid());
      if (!chat || chat->server.empty())
        return base::Fail(fmt::format("message {}: a resent message has no chat", ev.Info.ID));
      auto inner = wa::ParseWebMessage(self.PN, *chat, web);
      if (!inner) return base::Fail(fmt::format("message {}", ev.Info.ID), inner.error());
      if (auto s = NormaliseMessage(tx, *inner, source, rawID, self); !s) return s;
    }
    return {};
  }
  const wa::MessageInfo& info = ev.Info;
  if (info.Chat.server.empty()) return base::Fail(fmt::format("message {} has no chat", info.ID));
  const std::string chat = printed(info.Chat);
  const int64_t ts = info.Timestamp;
  const std::string kind = chatType(info.Chat);
  const std::string name = kind == "individual" && !info.IsFromMe ? info.PushName : "";
  if (auto s = store::UpsertChat(tx, chat, kind, name, source, ts); !s) return s;
  auto sender = resolveSender(tx, source, ts, info);
  if (!sender) return base::Fail(sender.error());
  const std::string& senderID = sender->first;
  if (auto s = store::CloseGap(tx, chat, "undecryptable", info.ID); !s) return s;

  Message scratch;
  const Message* m = unwrapFutureProof(&ev.Message, scratch);
  if (m == nullptr) return {};
  const Referrer ref{chat, senderID, info.IsFromMe};

  if (m->has_protocolmessage()) {
    const ProtocolMessage& pm = m->protocolmessage();
    const auto& key = pm.key();
    switch (pm.type()) {
      case ProtocolMessage::REVOKE:
        // Without a key it names no message.
        if (!pm.has_key() || key.id().empty()) return {};
        return revoke(tx, ref, key, targetFromMe(key, info, self), ts, source, rawID);
      case ProtocolMessage::EPHEMERAL_SETTING:
        return store::AddChatEvent(tx, chat, "ephemeral", senderID, "", ts,
                                   fmt::format("timer={}s", pm.ephemeralexpiration()), rawID);
      case ProtocolMessage::MESSAGE_EDIT: {
        if (!pm.has_key() || key.id().empty()) return {};
        Content edited = extractContent(pm.has_editedmessage() ? &pm.editedmessage() : nullptr);
        return referTo(tx, ref, key.id(), [&] {
          return store::RecordEdit(tx, chat, key.id(), targetFromMe(key, info, self), senderID, ts, edited.body,
                                   edited.caption, info.ID, source, rawID);
        });
      }
      default:
        return {};
    }
  }
  if (m->has_reactionmessage()) {
    const auto& r = m->reactionmessage();
    if (r.key().id().empty() || senderID.empty()) return {};
    return referTo(tx, ref, r.key().id(), [&] {
      return store::RecordReaction(tx, chat, r.key().id(), targetFromMe(r.key(), info, self), senderID, ts, r.text(),
                                   source, rawID);
    });
  }
  if (m->has_encreactionmessage() || m->has_pollupdatemessage() || m->has_keepinchatmessage() ||
      m->has_pininchatmessage() || m->has_enceventresponsemessage()) {
    return store::AddChatEvent(tx, chat, "meta_update", senderID, "", ts, info.ID, rawID);
  }

  Content content = extractContent(m);
  if (content.kind.empty()) return {};

  store::Message msg;
  msg.ChatID = chat;
  msg.StanzaID = info.ID;
  msg.FromMe = info.IsFromMe;
  msg.SenderIdentityID = senderID;
  msg.SenderAddr = sender->second;
  msg.Kind = content.kind;
  msg.Body = content.body;
  msg.Caption = content.caption;
  msg.Media = content.media;
  msg.TsSent = ts;
  msg.IsViewOnce = ev.IsViewOnce;
  msg.IsEphemeral = ev.IsEphemeral;
  msg.Source = std::string(source);
  msg.RawID = rawID;
  msg.Reconcile = true;
  if (content.context) {
    const auto& ci = *content.context;
    msg.IsForwarded = ci.isforwarded();
    if (!ci.stanzaid().empty()) {
      msg.QuotedStanzaID = ci.stanzaid();
      msg.QuotedSenderAddr = ci.participant();
      if (ci.has_quotedmessage()) {
        Content q = extractContent(&ci.quotedmessage());
        for (const std::string& t : {q.body, q.caption, "[" + q.kind + "]"}) {
          std::string_view trimmed = base::TrimUnicodeSpace(t);
          if (!trimmed.empty()) {
            msg.QuotedPreview = std::string(trimmed);
            break;
          }
        }
      }
    }
    for (const auto& mentioned : ci.mentionedjid()) {
      auto addr = wa::ParseJID(mentioned);
      if (!addr || addr->server.empty()) continue;
      auto id = store::ResolveIdentity(tx, addrType(*addr), printed(*addr), source, ts);
      if (!id) return base::Fail(id.error());
      msg.Mentions.push_back(store::Mention{*id, ""});
    }
  }
  std::string hdParent;
  if (m->has_messagecontextinfo() && m->messagecontextinfo().has_messageassociation()) {
    const auto& assoc = m->messagecontextinfo().messageassociation();
    const std::string parent = assoc.has_parentmessagekey() ? assoc.parentmessagekey().id() : "";
    switch (assoc.associationtype()) {
      case MessageAssociation::MEDIA_ALBUM:
        msg.AlbumParentID = parent;
        break;
      case MessageAssociation::HD_VIDEO_DUAL_UPLOAD:
      case MessageAssociation::HD_IMAGE_DUAL_UPLOAD:
      case MessageAssociation::MOTION_PHOTO:
      case MessageAssociation::HEVC_VIDEO_DUAL_UPLOAD:
      case MessageAssociation::STREAMED_HD_VIDEO_DUAL_UPLOAD:
        hdParent = parent;
        break;
      default:
        break;
    }
  }

  const std::string quoted = msg.QuotedStanzaID;
  const std::string preview = msg.QuotedPreview;
  const std::string quotedSender = msg.QuotedSenderAddr;
  const std::string album = msg.AlbumParentID;
  auto up = store::UpsertMessage(tx, msg);
  if (!up) return base::Fail(up.error());
  const int64_t id = up->id;

  if (!hdParent.empty()) {
    auto p = store::FindMessage(tx, chat, hdParent, -1);
    if (p && *p != 0) {
      if (auto s = store::AddRelation(tx, *p, id, "hd_copy", store::kOriginExplicit, 0, 1.0); !s) return s;
    }
  }
  if (!quoted.empty()) {
    bool missing = false;
    auto ok = mayRefer(tx, ref, quoted, missing);
    if (!ok) return base::Fail(ok.error());
    int64_t parent = 0;
    if (!missing) {
      auto q = store::FindMessage(tx, chat, quoted, -1);
      if (!q) return base::Fail(q.error());
      parent = *q;
    } else if (*ok) {
      store::Message stub;
      stub.ChatID = chat;
      stub.StanzaID = quoted;
      if (auto qs = wa::ParseJID(quotedSender); qs && !qs->server.empty()) stub.SenderAddr = printed(*qs);
      stub.FromMe = !stub.SenderAddr.empty() && self.isString(stub.SenderAddr);
      stub.Kind = "unknown";
      stub.TsSent = ts - 1;
      stub.Body = preview;
      stub.IsStub = true;
      stub.Source = std::string(source);
      stub.RawID = rawID;
      auto s = store::UpsertMessage(tx, stub);
      if (!s) return base::Fail(s.error());
      parent = s->id;
      base::Json evidence = {{"quoted_by", info.ID}, {"sender", senderID}};
      if (auto g = store::OpenGap(tx, chat, "dangling_ref", quoted, evidence, "open"); !g) return g;
    }
    if (parent != 0) {
      if (auto s = store::AddRelation(tx, parent, id, "reply", store::kOriginExplicit, 0, 1.0); !s) return s;
    }
  }
  if (!album.empty()) {
    auto a = store::FindMessage(tx, chat, album, -1);
    if (a && *a != 0) {
      if (auto s = store::AddRelation(tx, *a, id, "album_member", store::kOriginExplicit, 0, 1.0); !s) return s;
    }
  }
  return store::CloseGap(tx, chat, "dangling_ref", info.ID);
}

}  // namespace pel::listener
