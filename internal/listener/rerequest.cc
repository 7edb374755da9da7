// Asking the phone again for messages that could not be decrypted: three
// requests at 1 h, 6 h and 24 h after the gap was opened, then the gap is
// left open.

#include <charconv>

#include "internal/listener/workers.h"

namespace pel::listener {

namespace {

constexpr std::string_view kCountKey = "undecryptable_requests:";
constexpr int kMaxRequests = 3;
constexpr int kPassLimit = 20;

int64_t parseCount(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < 0) return 0;
  return n;
}

}  // namespace

int64_t rerequestDue(int64_t opened, int64_t n) {
  switch (n) {
    case 0:
      return opened + 3'600'000;
    case 1:
      return opened + 6 * 3'600'000;
    case 2:
      return opened + 24 * 3'600'000;
    default:
      return 0;
  }
}

const std::string& dueUndecryptableSQL() {
  // Only the gaps whose next step is due are selected, so one waiting gap
  // never holds back the ones after it.
  static const std::string sql =
      "SELECT g.gap_id, COALESCE(g.chat_id, ''), g.key, g.opened_at, COALESCE(m.sender_addr, ''), "
      "COALESCE(m.from_me, 0), mt.value FROM gap g "
      "LEFT JOIN meta mt ON mt.key = '" +
      std::string(kCountKey) +
      "' || g.gap_id "
      "LEFT JOIN message m ON m.message_id = "
      "(SELECT x.message_id FROM message x WHERE x.chat_id = g.chat_id AND x.stanza_id = g.key LIMIT 1) "
      "WHERE g.status = 'recovering' AND g.gap_type = 'undecryptable' AND ("
      "COALESCE(CAST(mt.value AS INTEGER), 0) NOT BETWEEN 0 AND 2 OR ?1 >= g.opened_at + "
      "CASE COALESCE(CAST(mt.value AS INTEGER), 0) WHEN 0 THEN 3600000 WHEN 1 THEN 21600000 ELSE 86400000 END) "
      "ORDER BY g.gap_id LIMIT ?2";
  return sql;
}

std::vector<UndecryptableJob> dueUndecryptable(Listener::Impl& m, int64_t now, int limit) {
  const std::string& sql = dueUndecryptableSQL();
  std::vector<UndecryptableJob> out;
  auto c = m.db->Read(base::Context::Background());
  if (!c) return out;
  (void)(*c)->Each(
      sql,
      [&](const sqlite::Stmt& s) {
        UndecryptableJob j;
        j.gapID = s.Int(0);
        j.chat = s.Text(1);
        j.key = s.Text(2);
        j.openedAt = s.Int(3);
        j.sender = s.Text(4);
        j.fromMe = s.Int(5) == 1;
        j.sent = s.IsNull(6) ? 0 : parseCount(s.TextView(6));
        out.push_back(std::move(j));
      },
      now, limit);
  return out;
}

void undecryptableTick(Listener::Impl& m) {
  auto cli = m.client();
  const int64_t now = base::NowMS();
  if (!cli || !cli->IsLoggedIn() || !mayAskPhone(m, now)) return;
  const Self self = [&] {
    std::lock_guard lock(m.mu);
    return m.self;
  }();
  for (const auto& j : dueUndecryptable(m, now, kPassLimit)) {
    if (j.sent >= kMaxRequests) {
      (void)m.db->Write(m.context(), [&](store::Tx& tx) {
        return tx.Conn().Exec("UPDATE gap SET status = 'open' WHERE gap_id = ?1", j.gapID);
      });
      continue;
    }
    if (now < rerequestDue(j.openedAt, j.sent)) continue;
    auto sender = wa::ParseJID(j.sender);
    const wa::JID from = (j.fromMe || !sender || sender->server.empty()) ? self.PN : *sender;
    auto chat = wa::ParseJID(j.chat);
    if (!chat) continue;
    auto req = cli->BuildUnavailableMessageRequest(*chat, from, j.key);
    if (auto st = cli->SendPeerMessage(m.context(), req); !st) {
      m.log->Debugf("re-request {}: {}", j.key, st.error().Message());
      continue;
    }
    (void)m.db->Write(m.context(), [&](store::Tx& tx) {
      return tx.SetMeta(std::string(kCountKey) + std::to_string(j.gapID), std::to_string(j.sent + 1));
    });
  }
}

void undecryptableWorker(Listener::Impl& m) {
  const base::Context ctx = m.context();
  while (ctx.SleepFor(std::chrono::minutes(30))) undecryptableTick(m);
}

}  // namespace pel::listener
