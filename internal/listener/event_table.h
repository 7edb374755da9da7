#pragma once
// What the listener makes of each event, as one table for its clients: the
// scripted fake hands a row's events over as they stand, and the fake
// WhatsApp plays the rows it can (play) to the real bridge, from whose
// events the same rows and state must follow.

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/listener/testutil.h"

namespace pel::listener::testutil {

struct EventRow {
  std::string label;
  std::vector<wa::Event> events;
  std::string sql, want;
  std::optional<State> state = std::nullopt;
  std::optional<std::string> lastError = std::nullopt;
  // The fake WhatsApp's commands that give the bridge the same events; none
  // where it can't play them.
  std::vector<base::Json> play = {};
};

inline std::vector<EventRow> EventRows() {
  const wa::JID ann = Addr(kAnn), bob = Addr(kBob), grp = Addr(kGroup);
  wa::GroupInfoEvent change;
  change.Group = grp;
  change.Timestamp = kTs;
  change.Sender = ann;
  change.Name = "Shop";
  change.Join = {wa::JID{"15552220000", 0, 3, 0, "s.whatsapp.net"}, Addr("8177@lid")};
  wa::GroupInfo joined;
  joined.Group = grp;
  joined.Name = "Team";
  joined.Participants = {{ann, ann, Addr("8111@lid"), "Ann A."}, {Addr("8177@lid"), bob, {}, ""}};
  wa::UndecryptableEvent und;
  und.Info.Chat = ann;
  und.Info.Sender = ann;
  und.Info.ID = "U1";
  und.Info.Timestamp = kTs;
  wa::CallMeta call{ann, kTs, wa::JID{"15551110000", 0, 4, 0, "s.whatsapp.net"}, "C1"};
  const std::string segs = "SELECT disconnected_at IS NOT NULL, COALESCE(reason, '') FROM connectivity_log";
  const std::string segCounts =
      "SELECT COALESCE(offline_preview_count, -1), COALESCE(offline_received_count, -1) FROM connectivity_log";
  const std::string names =
      "SELECT n.name_type, n.name, a.addr_type FROM identity_name n JOIN identity_address a "
      "ON a.identity_id = n.identity_id WHERE a.addr_type <> 'export_name' AND n.name <> 'You'";
  const std::string events = "SELECT chat_id, event_type, COALESCE(detail, '') FROM chat_event";
  wa::TemporaryBanEvent ban{401, 3600};

  // What the fake WhatsApp plays for the same, from Ann's number.
  auto send = [](const char* id, bool corrupt) {
    base::Json j{{"cmd", "send"}, {"from", "15551110000"}, {"msg_id", id}, {"text", "hi"}};
    if (corrupt) j["corrupt"] = true;
    return j;
  };
  auto sendWith = [&](const char* id, const char* flag) {
    base::Json j = send(id, false);
    j[flag] = true;
    return j;
  };
  // Bytes that decrypt but are no message: a field of five bytes with one
  // byte there (Base64 "CgVh"); and "hi" whose padding doesn't come off.
  const std::string noMessage("\x0a\x05\x61", 3), badPadding("\x0a\x02hi\xff", 5);
  auto unreadable = [](std::string id, std::string bytes) {
    wa::MessageEvent ev = Event({.id = std::move(id)});
    ev.RawMessage.Clear();
    ev.Message.Clear();
    ev.RawBytes = std::move(bytes);
    ev.Unreadable = "its bytes are not a WhatsApp message";
    return ev;
  };
  const std::string rawRows =
      "SELECT event_type, COALESCE(json_extract(payload, '$.message'), ''), COALESCE((SELECT gap_type || ' ' || "
      "status FROM gap WHERE key = json_extract(payload, '$.info.ID')), '') FROM raw_event";
  wa::UndecryptableEvent absent;
  absent.Info = und.Info;
  absent.Info.ID = "A1";
  absent.IsUnavailable = true;
  const char* channel = "120363000000000777@newsletter";
  const std::string unlinked = "WhatsApp unlinked this archive (reason: ";
  auto closeWith = [](base::Json close) { return base::Json{{"cmd", "close_with"}, {"close", std::move(close)}}; };
  auto callStanza = [](const char* tag, base::Json attrs) {
    attrs["call-id"] = "C1";
    attrs["call-creator"] = "15551110000:4@s.whatsapp.net";
    return base::Json{{"cmd", "push"},
                      {"node",
                       {{"tag", "call"},
                        {"attrs", {{"from", std::string(kAnn)}, {"id", std::string("CALL-") + tag}, {"t", kTs / 1000}}},
                        {"content", base::Json::array({{{"tag", tag}, {"attrs", std::move(attrs)}}})}}}};
  };
  auto server = [](std::pair<const char*, base::Json> child) {
    return base::Json{{"cmd", "push"},
                      {"node",
                       {{"tag", "ib"},
                        {"attrs", {{"from", "s.whatsapp.net"}}},
                        {"content", base::Json::array({{{"tag", child.first}, {"attrs", std::move(child.second)}}})}}}};
  };
  return {
      {"message",
       {Event({})},
       "SELECT stanza_id, kind, COALESCE(body, '') FROM message",
       "M1|text|hi\n",
       State::Connected,
       std::nullopt,
       {send("M1", false)}},
      {"undecryptable message, twice",
       {und, und},
       "SELECT kind, (SELECT COUNT(*) FROM gap) FROM message",
       "undecryptable|1\n",
       std::nullopt,
       std::nullopt,
       {send("U1", true), send("U1", true)}},
      {"bytes that are no message, then three messages: kept as they came, a gap, and the link goes on",
       {unreadable("UX1", noMessage), Event({.id = "UX2"}), Event({.id = "UX3"}), Event({.id = "UX4"})},
       rawRows,
       "message|CgJoaQ==|\nmessage|CgJoaQ==|\nmessage|CgJoaQ==|\nunencodable|CgVh|unencodable open\n",
       State::Connected,
       std::nullopt,
       {{{"cmd", "send"}, {"from", "15551110000"}, {"msg_id", "UX1"}, {"bytes", "CgVh"}},
        send("UX2", false),
        send("UX3", false),
        send("UX4", false)}},
      {"a padding that doesn't come off: kept as it came",
       {unreadable("UP1", badPadding)},
       rawRows,
       "unencodable|CgJoaf8=|unencodable open\n",
       State::Connected,
       std::nullopt,
       {sendWith("UP1", "bad_padding")}},
      {"a channel's post",
       {Event({.chat = channel, .sender = channel, .id = "N1", .msg = "conversation: 'news'", .push = ""})},
       "SELECT c.chat_type, m.stanza_id, m.kind, COALESCE(m.body, ''), (SELECT COUNT(*) FROM raw_event WHERE "
       "event_type = 'message' AND normalized_at IS NOT NULL) FROM message m JOIN chat c USING(chat_id)",
       "newsletter|N1|text|news|1\n",
       State::Connected,
       std::nullopt,
       {{{"cmd", "post"}, {"newsletter", channel}, {"msg_id", "N1"}, {"text", "news"}}}},
      {"a stanza without any part",
       {absent},
       "SELECT stanza_id, kind, is_stub, (SELECT gap_type || ' ' || status FROM gap), (SELECT event_type || ' ' || "
       "json_extract(payload, '$.unavailable') FROM raw_event) FROM message",
       "A1|undecryptable|1|undecryptable recovering|undecryptable 1\n",
       State::Connected,
       std::nullopt,
       {sendWith("A1", "absent")}},
      {"connected again opens a new segment", {wa::ConnectedEvent{}}, segs, "0|\n0|\n", State::Connected, ""},
      {"disconnected", {wa::DisconnectedEvent{}}, segs, "1|disconnected\n", State::Disconnected},
      {"logged out",
       {wa::LoggedOutEvent{false, 401}},
       segs,
       "1|logged_out\n",
       State::LoggedOut,
       "WhatsApp unlinked this archive (reason: LOGGED_OUT). Link it again from the status page.",
       {closeWith({{"failure", 401}})}},
      {"stream replaced",
       {wa::StreamReplacedEvent{}},
       segs,
       "1|stream_replaced\n",
       State::StreamReplaced,
       "Another program connected with the same link. Close it; only one copy of Pellistan may run.",
       {closeWith({{"conflict", "replaced"}})}},
      {"client outdated",
       {wa::ClientOutdatedEvent{}},
       segs,
       "1|client_outdated\n",
       State::ClientOutdated,
       std::nullopt,
       {closeWith({{"failure", 405}})}},
      {"the main device gone",
       {wa::LoggedOutEvent{false, 403}},
       segs,
       "1|logged_out\n",
       State::LoggedOut,
       unlinked + "MAIN_DEVICE_GONE). Link it again from the status page.",
       {closeWith({{"failure", 403}})}},
      {"logged out for a reason not given",
       {wa::LoggedOutEvent{false, 406}},
       segs,
       "1|logged_out\n",
       State::LoggedOut,
       unlinked + "UNKNOWN_LOGOUT). Link it again from the status page.",
       {closeWith({{"failure", 406}})}},
      {"temporary ban",
       {ban},
       segs,
       "1|temporary_ban\n",
       State::TemporarilyBanned,
       ban.String(),
       {closeWith({{"failure", 402}, {"attrs", {{"code", "401"}, {"expire", "3600"}}}})}},
      {"connect failure",
       {wa::ConnectFailureEvent{405, ""}},
       segs,
       "1|connect_failure\n",
       State::Disconnected,
       "WhatsApp refused the connection (405: CLIENT_OUTDATED). It's tried again by itself."},
      {"sign-in token refresh error",
       {wa::CATRefreshErrorEvent{"x"}},
       segs,
       "1|cat_refresh\n",
       State::Disconnected,
       "WhatsApp's sign-in token couldn't be renewed. It's tried again by itself."},
      {"keep-alive time-out",
       {wa::KeepAliveTimeoutEvent{3, 0}},
       segs,
       "0|\n",
       State::Connected,
       "keepalive timeout (3)"},
      {"keep-alive restored",
       {wa::KeepAliveTimeoutEvent{3, 0}, wa::KeepAliveRestoredEvent{}},
       segs,
       "0|\n",
       State::Connected,
       ""},
      {"push names, an empty one ignored",
       {wa::PushNameEvent{Addr("8111:3@lid"), "", "Ann"}, wa::PushNameEvent{bob, "", ""}},
       names,
       "push_name|Ann|lid\n"},
      {"contact names: full, first, none",
       {wa::ContactEvent{ann, kTs, wa::ContactAction{" ", "Annie"}},
        wa::ContactEvent{bob, kTs, wa::ContactAction{"Bob Full", "Bob"}},
        wa::ContactEvent{Addr("15553330000@s.whatsapp.net"), kTs, wa::ContactAction{std::nullopt, ""}},
        wa::ContactEvent{Addr("15554440000@s.whatsapp.net"), kTs, std::nullopt}},
       names,
       "contact_name|Annie|pn\ncontact_name|Bob Full|pn\n"},
      {"a group change, delivered twice",
       {change, change},
       events + " UNION ALL SELECT chat_id, 'name', name FROM chat UNION ALL "
                "SELECT chat_id, 'subject', subject FROM chat_subject",
       std::string(kGroup) + "|join|15552220000:3@s.whatsapp.net\n" + std::string(kGroup) + "|join|8177@lid\n" +
           std::string(kGroup) + "|name|Shop\n" + std::string(kGroup) + "|subject|Shop\n" + std::string(kGroup) +
           "|subject|Shop\n"},
      {"joined group",
       {wa::JoinedGroupEvent{joined}},
       "SELECT name FROM chat UNION ALL SELECT name FROM identity_name WHERE name_type = 'group_member_name' "
       "UNION ALL SELECT COUNT(DISTINCT identity_id) FROM identity_address WHERE address IN ('8111@lid', '" +
           std::string(kAnn) + "')",
       "1\nAnn A.\nTeam\n"},
      {"call offer and end",
       {wa::CallOfferEvent{call}, wa::CallTerminateEvent{call, "timeout"}},
       events,
       std::string(kAnn) + "|call|end C1 timeout\n" + std::string(kAnn) + "|call|offer C1\n",
       std::nullopt,
       std::nullopt,
       {callStanza("offer", {}), callStanza("terminate", {{"reason", "timeout"}})}},
      {"call offer and end, turned down",
       {wa::CallOfferEvent{call}, wa::CallTerminateEvent{call, "reject"}},
       events,
       std::string(kAnn) + "|call|end C1 reject\n" + std::string(kAnn) + "|call|offer C1\n",
       std::nullopt,
       std::nullopt,
       {callStanza("offer", {}), callStanza("terminate", {{"reason", "reject"}})}},
      {"delete for me",
       {wa::DeleteForMeEvent{grp, ann, false, "M7", kTs}},
       events,
       std::string(kGroup) + "|delete_for_me|M7\n"},
      {"offline sync preview and completion",
       {wa::OfflineSyncPreviewEvent{12, 1, 10, 1, 0}, wa::OfflineSyncCompletedEvent{11}},
       segCounts,
       "12|11\n",
       std::nullopt,
       std::nullopt,
       {server({"offline_preview",
                {{"count", "12"}, {"appdata", "1"}, {"message", "10"}, {"notification", "1"}, {"receipt", "0"}}}),
        server({"offline", {{"count", "11"}}})}},
      {"media retry: nothing yet", {wa::MediaRetryEvent{}}, "SELECT COUNT(*) FROM raw_event", "0\n", State::Connected},
      {"any other event", {wa::OtherEvent{"Presence"}}, "SELECT COUNT(*) FROM raw_event", "0\n", State::Connected},
  };
}

}  // namespace pel::listener::testutil
