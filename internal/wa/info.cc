// Message info, events and their JSON forms, unwrapping and history messages.

#include <google/protobuf/util/json_util.h>

#include "internal/wa/internal.h"
#include "internal/wa/wa.h"

namespace pel::wa {

namespace {

using base::Json;
using base::OrderedJson;

constexpr const char* kInfoKeys[] = {"Chat",    "Sender", "SenderAlt", "IsFromMe",
                                     "IsGroup", "ID",     "PushName",  "Timestamp"};

Result<JID> jidField(std::string_view text, const char* what) {
  auto j = ParseJID(text);
  if (!j) return base::Fail(what, j.error());
  return *j;
}

// Type-checked readers of one JSON key; absent keys leave out unchanged.
template <typename J>
Status readString(const J& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(std::string("\"") + key + "\" is not a text");
  out = it->template get<std::string>();
  return base::Ok();
}
template <typename J>
Status readBool(const J& j, const char* key, bool& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(std::string("\"") + key + "\" is not true or false");
  out = it->template get<bool>();
  return base::Ok();
}
template <typename J, typename T>
Status readInt(const J& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return base::Ok();
  if (!it->is_number_integer()) return base::Fail(std::string("\"") + key + "\" is not a whole number");
  out = static_cast<T>(it->template get<int64_t>());
  return base::Ok();
}
template <typename J>
Status readJID(const J& j, const char* key, JID& out) {
  std::string s;
  if (auto st = readString(j, key, s); !st) return st;
  auto p = jidField(s, key);
  if (!p) return base::Fail(p.error());
  out = *p;
  return base::Ok();
}

}  // namespace

// ---- Message info -------------------------------------------------------------

OrderedJson ToJSON(const MessageInfo& info) {
  OrderedJson j = OrderedJson::object();
  j["Chat"] = info.Chat.String();
  j["Sender"] = info.Sender.String();
  j["SenderAlt"] = info.SenderAlt.String();
  j["IsFromMe"] = info.IsFromMe;
  j["IsGroup"] = info.IsGroup;
  j["ID"] = info.ID;
  j["PushName"] = info.PushName;
  j["Timestamp"] = info.Timestamp;
  if (info.Extra.is_object()) {
    for (const auto& [k, v] : info.Extra.items()) {
      bool known = false;
      for (const char* name : kInfoKeys) known = known || k == name;
      if (!known) j[k] = v;
    }
  }
  return j;
}

Result<MessageInfo> MessageInfoFromJSON(const OrderedJson& j) {
  if (!j.is_object()) return base::Fail("message info is not a JSON object");
  MessageInfo info;
  Status st = base::Ok();
  for (const auto& [k, v] : j.items()) {
    if (k == "Chat") {
      st = readJID(j, "Chat", info.Chat);
    } else if (k == "Sender") {
      st = readJID(j, "Sender", info.Sender);
    } else if (k == "SenderAlt") {
      st = readJID(j, "SenderAlt", info.SenderAlt);
    } else if (k == "IsFromMe") {
      st = readBool(j, "IsFromMe", info.IsFromMe);
    } else if (k == "IsGroup") {
      st = readBool(j, "IsGroup", info.IsGroup);
    } else if (k == "ID") {
      st = readString(j, "ID", info.ID);
    } else if (k == "PushName") {
      st = readString(j, "PushName", info.PushName);
    } else if (k == "Timestamp") {
      st = readInt(j, "Timestamp", info.Timestamp);
    } else {
      info.Extra[k] = v;
    }
    if (!st) return base::Fail("message info", st.error());
  }
  return info;
}

// ---- Unwrapping -----------------------------------------------------------------

void UnwrapRaw(MessageEvent& ev) {
  const proto::Message* m = &ev.RawMessage;
  if (m->has_devicesentmessage() && m->devicesentmessage().has_message()) {
    m = &m->devicesentmessage().message();
    ev.IsDeviceSent = true;
  }
  if (m->has_ephemeralmessage() && m->ephemeralmessage().has_message()) {
    m = &m->ephemeralmessage().message();
    ev.IsEphemeral = true;
  }
  if (m->has_viewoncemessage() && m->viewoncemessage().has_message()) {
    m = &m->viewoncemessage().message();
    ev.IsViewOnce = true;
  } else if (m->has_viewoncemessagev2() && m->viewoncemessagev2().has_message()) {
    m = &m->viewoncemessagev2().message();
    ev.IsViewOnce = ev.IsViewOnceV2 = true;
  } else if (m->has_viewoncemessagev2extension() && m->viewoncemessagev2extension().has_message()) {
    m = &m->viewoncemessagev2extension().message();
    ev.IsViewOnce = ev.IsViewOnceV2Extension = true;
  }
  if (m->has_documentwithcaptionmessage() && m->documentwithcaptionmessage().has_message()) {
    m = &m->documentwithcaptionmessage().message();
    ev.IsDocumentWithCaption = true;
  }
  if (m->has_editedmessage() && m->editedmessage().has_message()) {
    m = &m->editedmessage().message();
    ev.IsEdit = true;
  }
  proto::Message out = *m;  // copy first: m may point into ev.Message's storage
  ev.Message = std::move(out);
}

Result<MessageEvent> ParseWebMessage(const JID& own, const JID& chat, const proto::WebMessageInfo& web) {
  if (!web.has_key() || web.key().id().empty()) return base::Fail("history message without a key");
  const auto& key = web.key();
  MessageEvent ev;
  ev.Info.Chat = chat;
  ev.Info.ID = key.id();
  ev.Info.IsFromMe = key.fromme();
  ev.Info.IsGroup = chat.server == kGroupServer;
  ev.Info.PushName = web.pushname();
  ev.Info.Timestamp = static_cast<int64_t>(web.messagetimestamp()) * 1000;
  if (ev.Info.IsFromMe) {
    ev.Info.Sender = own.ToNonAD();
  } else if (ev.Info.IsGroup) {
    std::string participant = key.participant().empty() ? web.participant() : key.participant();
    if (participant.empty()) return base::Fail("group message " + key.id() + " without a sender");
    auto p = ParseJID(participant);
    if (!p) return base::Fail("sender of " + key.id(), p.error());
    ev.Info.Sender = *p;
  } else {
    ev.Info.Sender = chat;
  }
  ev.RawMessage = web.message();
  UnwrapRaw(ev);
  return ev;
}

// ---- Events -------------------------------------------------------------------------

std::string_view EventName(const Event& ev) {
  static constexpr std::string_view names[] = {"MessageEvent",
                                               "UndecryptableEvent",
                                               "ConnectedEvent",
                                               "DisconnectedEvent",
                                               "LoggedOutEvent",
                                               "StreamReplacedEvent",
                                               "ClientOutdatedEvent",
                                               "TemporaryBanEvent",
                                               "ConnectFailureEvent",
                                               "CATRefreshErrorEvent",
                                               "KeepAliveTimeoutEvent",
                                               "KeepAliveRestoredEvent",
                                               "PushNameEvent",
                                               "ContactEvent",
                                               "GroupInfoEvent",
                                               "JoinedGroupEvent",
                                               "CallOfferEvent",
                                               "CallTerminateEvent",
                                               "DeleteForMeEvent",
                                               "OfflineSyncPreviewEvent",
                                               "OfflineSyncCompletedEvent",
                                               "MediaRetryEvent",
                                               "OtherEvent"};
  static_assert(std::size(names) == std::variant_size_v<Event>);
  return names[ev.index()];
}

bool NeedsAck(const Event& ev) {
  return std::holds_alternative<MessageEvent>(ev) || std::holds_alternative<UndecryptableEvent>(ev);
}

std::string ReasonName(int reason) {
  switch (reason) {
    case 401:
      return "LOGGED_OUT";
    case 402:
      return "TEMP_BANNED";
    case 403:
      return "MAIN_DEVICE_GONE";
    case 405:
      return "CLIENT_OUTDATED";
    case 406:
      return "UNKNOWN_LOGOUT";
    case 409:
      return "BAD_USER_AGENT";
    case 500:
      return "INTERNAL_SERVER_ERROR";
    case 503:
      return "SERVICE_UNAVAILABLE";
    default:
      return fmt::format("UNKNOWN_{}", reason);
  }
}

std::string TemporaryBanEvent::String() const {
  int64_t s = ExpireS < 0 ? 0 : ExpireS;
  return fmt::format("WhatsApp banned this link for a while (code {}); the ban ends in {}h{}m{}s.", Code, s / 3600,
                     s % 3600 / 60, s % 60);
}

namespace detail {

Status FromProtoJSON(const Json& j, google::protobuf::Message& out) {
  if (!j.is_object()) return base::Fail("protobuf JSON is not an object");
  auto st = google::protobuf::util::JsonStringToMessage(j.dump(), &out);
  if (!st.ok()) return base::Fail(std::string(out.GetTypeName()) + ": " + std::string(st.message()));
  return base::Ok();
}

}  // namespace detail

namespace {

Result<CallMeta> callMeta(const Json& j) {
  CallMeta m;
  Status st = readJID(j, "from", m.From);
  if (st) st = readInt(j, "timestamp", m.Timestamp);
  if (st) st = readJID(j, "creator", m.CallCreator);
  if (st) st = readString(j, "call_id", m.CallID);
  if (!st) return base::Fail(st.error());
  return m;
}

Result<std::vector<JID>> jidList(const Json& j, const char* key) {
  std::vector<JID> out;
  auto it = j.find(key);
  if (it == j.end()) return out;
  if (!it->is_array()) return base::Fail(std::string("\"") + key + "\" is not a list");
  for (const auto& e : *it) {
    if (!e.is_string()) return base::Fail(std::string("\"") + key + "\" holds a non-text");
    auto p = jidField(e.get<std::string>(), key);
    if (!p) return base::Fail(p.error());
    out.push_back(*p);
  }
  return out;
}

}  // namespace

namespace detail {

Result<GroupInfo> GroupFromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail("group is not an object");
  GroupInfo g;
  Status st = readJID(j, "jid", g.Group);
  if (st) st = readString(j, "name", g.Name);
  if (st) st = readInt(j, "created", g.Created);
  if (!st) return base::Fail("group", st.error());
  if (auto it = j.find("participants"); it != j.end()) {
    if (!it->is_array()) return base::Fail("group participants are not a list");
    for (const auto& pj : *it) {
      if (!pj.is_object()) return base::Fail("group participant is not an object");
      GroupParticipant p;
      st = readJID(pj, "jid", p.Address);
      if (st) st = readJID(pj, "phone_number", p.PhoneNumber);
      if (st) st = readJID(pj, "lid", p.LID);
      if (st) st = readString(pj, "display_name", p.DisplayName);
      if (!st) return base::Fail("group participant", st.error());
      g.Participants.push_back(std::move(p));
    }
  }
  return g;
}

}  // namespace detail

Result<Event> EventFromJSON(const Json& j) {
  if (!j.is_object()) return base::Fail("event is not a JSON object");
  std::string type;
  if (auto st = readString(j, "type", type); !st) return base::Fail("event", st.error());
  auto fail = [&](const base::Error& e) { return base::Fail("event " + type, e); };
  Status st = base::Ok();
  auto info = [&](MessageInfo& out) -> Status {
    auto it = j.find("info");
    if (it == j.end()) return base::Fail("no \"info\"");
    auto parsed = MessageInfoFromJSON(OrderedJson::parse(it->dump()));
    if (!parsed) return base::Fail(parsed.error());
    out = std::move(*parsed);
    return base::Ok();
  };
  if (type == "message") {
    MessageEvent ev;
    st = info(ev.Info);
    if (st && j.contains("message")) st = detail::FromProtoJSON(j["message"], ev.RawMessage);
    if (st) st = readInt(j, "retry", ev.RetryCount);
    if (!st) return fail(st.error());
    UnwrapRaw(ev);
    return ev;
  }
  if (type == "undecryptable") {
    UndecryptableEvent ev;
    st = info(ev.Info);
    if (st) st = readBool(j, "unavailable", ev.IsUnavailable);
    if (st) st = readBool(j, "keys_used", ev.KeysUsed);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "connected") return ConnectedEvent{};
  if (type == "disconnected") return DisconnectedEvent{};
  if (type == "stream_replaced") return StreamReplacedEvent{};
  if (type == "client_outdated") return ClientOutdatedEvent{};
  if (type == "keepalive_restored") return KeepAliveRestoredEvent{};
  if (type == "logged_out") {
    LoggedOutEvent ev;
    st = readInt(j, "reason", ev.Reason);
    if (st) st = readBool(j, "on_connect", ev.OnConnect);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "temporary_ban") {
    TemporaryBanEvent ev;
    st = readInt(j, "code", ev.Code);
    if (st) st = readInt(j, "expire_s", ev.ExpireS);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "connect_failure") {
    ConnectFailureEvent ev;
    st = readInt(j, "reason", ev.Reason);
    if (st) st = readString(j, "message", ev.Message);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "cat_refresh_error") {
    CATRefreshErrorEvent ev;
    if (st = readString(j, "error", ev.Error); !st) return fail(st.error());
    return ev;
  }
  if (type == "keepalive_timeout") {
    KeepAliveTimeoutEvent ev;
    st = readInt(j, "error_count", ev.ErrorCount);
    if (st) st = readInt(j, "last_success", ev.LastSuccess);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "push_name") {
    PushNameEvent ev;
    st = readJID(j, "jid", ev.Address);
    if (st) st = readString(j, "old", ev.OldPushName);
    if (st) st = readString(j, "new", ev.NewPushName);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "contact") {
    ContactEvent ev;
    st = readJID(j, "jid", ev.Address);
    if (st) st = readInt(j, "timestamp", ev.Timestamp);
    if (st && (j.contains("full_name") || j.contains("first_name"))) {
      ContactAction a;
      std::string full, first;
      st = readString(j, "full_name", full);
      if (st) st = readString(j, "first_name", first);
      if (j.contains("full_name")) a.FullName = full;
      if (j.contains("first_name")) a.FirstName = first;
      ev.Action = a;
    }
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "group_info") {
    GroupInfoEvent ev;
    st = readJID(j, "jid", ev.Group);
    if (st) st = readInt(j, "timestamp", ev.Timestamp);
    if (st && j.contains("sender")) {
      JID s;
      st = readJID(j, "sender", s);
      ev.Sender = s;
    }
    if (st && j.contains("name")) {
      std::string n;
      st = readString(j, "name", n);
      ev.Name = n;
    }
    if (!st) return fail(st.error());
    auto join = jidList(j, "join");
    if (!join) return fail(join.error());
    auto leave = jidList(j, "leave");
    if (!leave) return fail(leave.error());
    ev.Join = std::move(*join);
    ev.Leave = std::move(*leave);
    return ev;
  }
  if (type == "joined_group") {
    auto it = j.find("group");
    if (it == j.end()) return fail(base::Error("no \"group\""));
    auto g = detail::GroupFromJSON(*it);
    if (!g) return fail(g.error());
    return JoinedGroupEvent{std::move(*g)};
  }
  if (type == "call_offer" || type == "call_terminate") {
    auto m = callMeta(j);
    if (!m) return fail(m.error());
    if (type == "call_offer") return CallOfferEvent{*m};
    CallTerminateEvent ev{*m, ""};
    if (st = readString(j, "reason", ev.Reason); !st) return fail(st.error());
    return ev;
  }
  if (type == "delete_for_me") {
    DeleteForMeEvent ev;
    st = readJID(j, "chat", ev.Chat);
    if (st) st = readJID(j, "sender", ev.Sender);
    if (st) st = readBool(j, "from_me", ev.IsFromMe);
    if (st) st = readString(j, "message_id", ev.MessageID);
    if (st) st = readInt(j, "timestamp", ev.Timestamp);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "offline_sync_preview") {
    OfflineSyncPreviewEvent ev;
    st = readInt(j, "total", ev.Total);
    if (st) st = readInt(j, "app_data_changes", ev.AppDataChanges);
    if (st) st = readInt(j, "messages", ev.Messages);
    if (st) st = readInt(j, "notifications", ev.Notifications);
    if (st) st = readInt(j, "receipts", ev.Receipts);
    if (!st) return fail(st.error());
    return ev;
  }
  if (type == "offline_sync_completed") {
    OfflineSyncCompletedEvent ev;
    if (st = readInt(j, "count", ev.Count); !st) return fail(st.error());
    return ev;
  }
  if (type == "media_retry") {
    MediaRetryEvent ev;
    st = readJID(j, "chat", ev.ChatID);
    if (st) st = readJID(j, "sender", ev.SenderID);
    if (st) st = readString(j, "message_id", ev.MessageID);
    if (st) st = readBool(j, "from_me", ev.FromMe);
    if (st) st = readInt(j, "timestamp", ev.Timestamp);
    if (st && j.contains("error_code")) {
      int code = 0;
      st = readInt(j, "error_code", code);
      ev.ErrorCode = code;
    }
    if (!st) return fail(st.error());
    // The bridge's form: the phone's answer as it came, sealed with the
    // media key only the program holds.
    if (j.contains("ciphertext") || (ev.ErrorCode && !j.contains("media_key"))) {
      std::string ct, iv;
      st = readString(j, "ciphertext", ct);
      if (st) st = readString(j, "iv", iv);
      if (!st) return fail(st.error());
      auto ctBytes = base::Base64Decode(ct);
      auto ivBytes = base::Base64Decode(iv);
      if (!ctBytes || !ivBytes) return fail(base::Error("\"ciphertext\" or \"iv\" is not Base64"));
      ev.Ciphertext = std::move(*ctBytes);
      ev.IV = std::move(*ivBytes);
      return ev;
    }
    std::string keyB64, result = "SUCCESS", path;
    if (st) st = readString(j, "media_key", keyB64);
    if (st) st = readString(j, "result", result);
    if (st) st = readString(j, "direct_path", path);
    if (!st) return fail(st.error());
    auto key = base::Base64Decode(keyB64);
    if (!key) return fail(base::Error("\"media_key\" is not Base64"));
    proto::MediaRetryNotification n;
    proto::MediaRetryNotification::ResultType r;
    if (!proto::MediaRetryNotification::ResultType_Parse(result, &r)) {
      return fail(base::Error("unknown media-retry result " + base::Quote(result)));
    }
    n.set_stanzaid(ev.MessageID);
    n.set_result(r);
    if (!path.empty()) n.set_directpath(path);
    ev.IV = base::Sha256(ev.MessageID).substr(0, 12);
    ev.Ciphertext = detail::SealMediaRetry(n, *key, ev.IV);
    return ev;
  }
  if (type.empty()) return base::Fail("event without a \"type\"");
  return OtherEvent{type};
}

}  // namespace pel::wa
