#pragma once
// History notifications and blobs as the own phone sends them.

#include <string>
#include <vector>

#include "internal/listener/workers_testutil.h"
#include "internal/store/raw.h"

namespace pel::listener::testutil {

struct HistMsg {
  std::string id;
  int64_t ts;  // ms
  std::string text = "old";
  bool fromMe = false;
};

inline wa::proto::Conversation Conversation(std::string_view chat, const std::vector<HistMsg>& msgs,
                                            std::string_view name = "") {
  wa::proto::Conversation c;
  c.set_id(std::string(chat));
  if (!name.empty()) c.set_name(std::string(name));
  for (const auto& hm : msgs) {
    auto* web = c.add_messages()->mutable_message();
    web->mutable_key()->set_remotejid(std::string(chat));
    web->mutable_key()->set_fromme(hm.fromMe);
    web->mutable_key()->set_id(hm.id);
    web->mutable_message()->set_conversation(hm.text);
    web->set_messagetimestamp(static_cast<uint64_t>(hm.ts / 1000));
  }
  return c;
}

inline wa::proto::HistorySync Blob(std::vector<wa::proto::Conversation> convs,
                                   wa::proto::HistorySyncType type = wa::proto::RECENT) {
  wa::proto::HistorySync h;
  h.set_synctype(type);
  for (auto& c : convs) *h.add_conversations() = std::move(c);
  return h;
}

// A history-sync notification event from the own phone (device 0).
inline wa::MessageEvent Notification(std::string_view id, std::string_view path, std::string encHash,
                                     wa::proto::HistorySyncType type = wa::proto::RECENT) {
  wa::MessageEvent ev;
  ev.Info.Chat = kOwn.ToNonAD();
  ev.Info.Sender = kOwn.ToNonAD();
  ev.Info.IsFromMe = true;
  ev.Info.ID = std::string(id);
  ev.Info.Timestamp = kT0;
  auto* pm = ev.RawMessage.mutable_protocolmessage();
  pm->set_type(wa::proto::ProtocolMessage::HISTORY_SYNC_NOTIFICATION);
  auto* n = pm->mutable_historysyncnotification();
  n->set_directpath(std::string(path));
  if (!encHash.empty()) n->set_fileencsha256(std::move(encHash));
  n->set_synctype(type);
  n->set_mediakey(std::string(32, 'h'));
  wa::UnwrapRaw(ev);
  return ev;
}

}  // namespace pel::listener::testutil
