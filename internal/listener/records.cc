// Facts written straight to their tables, without a raw row: connected
// stretches, names of people, and groups with their members and changes.
// None of these writes changes an acknowledgement; their failures are ignored.

#include <chrono>

#include "internal/listener/internal.h"
#include "internal/store/chats.h"
#include "internal/store/export_link.h"
#include "internal/store/message.h"
#include "internal/store/people.h"

namespace pel::listener {

namespace {

constexpr std::string_view kLive = "md_live";

std::string_view addrType(const wa::JID& addr) {
  return addr.server == wa::kHiddenUserServer ? store::kAddrLID : store::kAddrPN;
}

// The identity of an address, or "" when it can't be had; a failure leaves
// nothing of its own behind in the transaction.
std::string identityOrNone(store::Tx& tx, const wa::JID& addr, int64_t ts) {
  auto id = store::inSavepoint(
      tx, [&] { return store::ResolveIdentity(tx, addrType(addr), addr.ToNonAD().String(), kLive, ts); });
  return id ? *id : "";
}

}  // namespace

void onConnected(Listener::Impl& m) {
  // A reconnect that raced a pause (the library reconnects by itself after a
  // reset) must not resume saving behind the supervisor's back. The hold is
  // read under the same lock as the state is set, so a pause that lands just
  // after still has the last word.
  bool held = false;
  {
    std::lock_guard lock(m.mu);
    held = !m.hold.empty();
  }
  if (!held) loadSelf(m);
  m.update([&](listener::Status& s) {
    if (!m.hold.empty()) {
      held = true;
      return;
    }
    s.State = State::Connected;
    s.ConnectedSince = base::NowMS();
    s.LastError.clear();
  });
  if (held) {
    m.log->Infof("connected while saving is paused; disconnecting again");
    if (auto cli = m.client()) cli->Disconnect();
    return;
  }
  linkReached(m);
  int64_t seg = 0;
  auto st = m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto s = c.Exec("INSERT INTO connectivity_log(connected_at) VALUES(?)", tx.Now); !s) return s;
    seg = c.LastInsertId();
    return {};
  });
  if (st) {
    std::lock_guard lock(m.mu);
    m.segID = seg;
  }
  spawn(m, [&m] { refreshGroups(m); });
}

void closeSegment(Listener::Impl& m, std::string_view reason) {
  int64_t seg = 0;
  {
    std::lock_guard lock(m.mu);
    seg = m.segID;
    m.segID = 0;
  }
  if (seg == 0) return;
  // A context of its own: Stop has already cancelled the listener's.
  auto ctx = base::Context::Background().WithTimeout(std::chrono::seconds(30));
  (void)m.db->Write(ctx, [&](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE connectivity_log SET disconnected_at=?, reason=? WHERE seg_id=?", tx.Now, reason,
                          seg);
  });
}

void segmentSet(Listener::Impl& m, SegmentCount column, int64_t value) {
  int64_t seg = 0;
  {
    std::lock_guard lock(m.mu);
    seg = m.segID;
  }
  if (seg == 0) return;
  (void)m.db->Write(m.context(), [&](store::Tx& tx) {
    auto& c = tx.Conn();
    switch (column) {
      case SegmentCount::OfflinePreview:
        return c.Exec("UPDATE connectivity_log SET offline_preview_count=? WHERE seg_id=?", value, seg);
      case SegmentCount::OfflineReceived:
        return c.Exec("UPDATE connectivity_log SET offline_received_count=? WHERE seg_id=?", value, seg);
    }
    return base::Status{};
  });
}

void onName(Listener::Impl& m, const wa::JID& addr, std::string_view name, std::string_view nameType) {
  if (addr.server.empty() || name.empty()) return;
  const wa::JID a = addr.ToNonAD();
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto id = store::ResolveIdentity(tx, addrType(a), a.String(), "md_appstate", 0);
    if (!id) return base::Fail(id.error());
    if (auto s = store::AddName(tx, *id, nameType, name, "", 0); !s) return s;
    if (nameType == "contact_name") return store::MergeExportIdentityByName(tx, *id, name);
    return {};
  });
}

void refreshGroups(Listener::Impl& m) {
  auto cli = m.client();
  if (!cli) return;
  auto ctx = m.context().WithTimeout(std::chrono::seconds(120));
  auto groups = cli->GetJoinedGroups(ctx);
  if (!groups) {
    m.log->Warnf("joined groups: {}", groups.error().Message());
    return;
  }
  for (const auto& g : *groups) onGroup(m, g);
}

void onGroup(Listener::Impl& m, const wa::GroupInfo& g) {
  const std::string chat = g.Group.ToNonAD().String();
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    if (auto s = store::UpsertChat(tx, chat, "group", g.Name, kLive, g.Created); !s) return s;
    if (auto l = store::AutoLinkExportChat(tx, chat, g.Name); !l) return base::Fail(l.error());
    for (const auto& p : g.Participants) {
      auto id = store::ResolveIdentity(tx, addrType(p.Address), p.Address.ToNonAD().String(), kLive, 0);
      if (!id) return base::Fail(id.error());
      if (!p.PhoneNumber.Empty()) {
        if (auto s = store::AttachAddress(tx, *id, store::kAddrPN, p.PhoneNumber.ToNonAD().String(), "group_info", 0);
            !s) {
          return s;
        }
      }
      if (!p.LID.Empty()) {
        if (auto s = store::AttachAddress(tx, *id, store::kAddrLID, p.LID.ToNonAD().String(), "group_info", 0); !s) {
          return s;
        }
      }
      if (!p.DisplayName.empty()) {
        if (auto s = store::AddName(tx, *id, "group_member_name", p.DisplayName, chat, 0); !s) return s;
      }
    }
    return {};
  });
}

void onGroupInfo(Listener::Impl& m, const wa::GroupInfoEvent& ev) {
  const std::string chat = ev.Group.ToNonAD().String();
  const int64_t ts = ev.Timestamp;
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    if (auto s = store::UpsertChat(tx, chat, "group", "", kLive, ts); !s) return s;
    const std::string actor = ev.Sender ? identityOrNone(tx, *ev.Sender, ts) : "";
    auto& c = tx.Conn();
    if (ev.Name) {
      if (auto s = c.Exec(
              "INSERT INTO chat_subject(chat_id, subject, set_at, source) VALUES(?, ?, ?, ?) ON CONFLICT DO NOTHING",
              chat, *ev.Name, ts, kLive);
          !s) {
        return s;
      }
      if (auto s = c.Exec("UPDATE chat SET name=? WHERE chat_id=?", *ev.Name, chat); !s) return s;
      if (auto s = store::AddChatEvent(tx, chat, "subject", actor, "", ts, *ev.Name, 0); !s) return s;
    }
    for (const auto& [list, type] : {std::pair{&ev.Join, "join"}, std::pair{&ev.Leave, "leave"}}) {
      for (const auto& addr : *list) {
        const std::string subject = identityOrNone(tx, addr, ts);
        if (auto s = store::AddChatEvent(tx, chat, type, actor, subject, ts, addr.String(), 0); !s) return s;
      }
    }
    return {};
  });
}

}  // namespace pel::listener
