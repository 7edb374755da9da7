// On-demand history: asking the phone for the 50 messages before a tracked
// chat's oldest one, paced by the arrival of history blobs, and how far each
// chat has come.

#include <algorithm>
#include <charconv>

#include "internal/listener/workers.h"
#include "internal/store/hold.h"

namespace pel::listener {

namespace {

constexpr int64_t kBurst = 20 * 60'000;
constexpr int64_t kPendingFresh = 2 * 60'000;
constexpr int64_t kPendingExpiry = 10 * 60'000;
constexpr int64_t kSpacing = 20'000;
constexpr int64_t kSlowSpacing = 15 * 60'000;
constexpr int64_t kTrackedRecently = 7 * store::kDayMS;
constexpr int64_t kAfterBlobQuick = 20'000;
constexpr int64_t kAfterBlobSlow = 180'000;
constexpr int64_t kTrackedAttemptEvery = 60'000;
constexpr int64_t kSilenceWait = 10 * 60'000;
constexpr std::string_view kFruitlessKey = "backfill_fruitless:";

// Records a request the chat could not be asked with, so the chat goes to the
// back of the queue instead of being named again at once.
void noteRefusal(Listener::Impl& m, std::string_view chatID) {
  (void)m.db->Write(m.context(), [&](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO chat_sync_state(chat_id, last_request_at) SELECT chat_id, ?2 FROM chat WHERE chat_id = ?1 "
        "ON CONFLICT(chat_id) DO UPDATE SET last_request_at = excluded.last_request_at",
        chatID, tx.Now);
  });
}

// The chats a silence holds back at now.
bool silenced(Listener::Impl& m, const std::string& chat, int64_t now) {
  std::lock_guard lock(m.mu);
  auto it = m.silent.find(chat);
  return it != m.silent.end() && it->second.second > now;
}

}  // namespace

std::string anchorRule(std::string_view a) {
  const std::string p(a);
  return p + ".stanza_id NOT LIKE 'x-%' AND " + p + ".stanza_id NOT LIKE 'ios-%' AND " + p + ".is_stub = 0 AND " + p +
         ".merged_into IS NULL";
}

std::string oldestAnchor(sqlite::Conn& c, std::string_view chatID) {
  static const std::string sql = "SELECT m.stanza_id FROM message m WHERE m.chat_id = ?1 AND " + anchorRule("m") +
                                 " ORDER BY m.ts_sent, m.message_id LIMIT 1";
  auto r = c.QueryText(sql, chatID);
  return r ? *r : std::string();
}

base::Status requestHistory(Listener::Impl& m, std::string_view chatID) {
  auto cli = m.client();
  if (!cli || !cli->IsLoggedIn()) return base::Fail(wa::kNotConnected);
  static const std::string sql = "SELECT m.stanza_id, m.from_me, m.ts_sent FROM message m WHERE m.chat_id = ?1 AND " +
                                 anchorRule("m") + " ORDER BY m.ts_sent, m.message_id LIMIT 1";
  auto row = [&]() -> base::Result<sqlite::Row> {
    auto c = m.db->Read(m.context());
    if (!c) return base::Fail(c.error());
    return (*c)->QueryRow(sql, chatID);
  }();
  if (!row) {
    noteRefusal(m, chatID);
    return base::Fail("no anchor message", row.error());
  }
  auto chat = wa::ParseJID(chatID);
  if (!chat) return base::Fail(chat.error());
  wa::MessageInfo anchor;
  anchor.Chat = *chat;
  anchor.IsFromMe = row->Int(1) == 1;
  anchor.IsGroup = chat->server == wa::kGroupServer;
  anchor.ID = row->Text(0);
  anchor.Timestamp = row->Int(2);
  auto req = cli->BuildHistorySyncRequest(anchor, kHistoryPage);
  if (auto st = cli->SendPeerMessage(m.context(), req); !st) return st;
  {
    std::lock_guard lock(m.mu);
    m.pendingOnDemand[std::string(chatID)] = base::NowMS();
  }
  return m.db->Write(m.context(), [&](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO chat_sync_state(chat_id, last_request_at, requests_sent) VALUES (?1, ?2, 1) "
        "ON CONFLICT(chat_id) DO UPDATE SET last_request_at = excluded.last_request_at, "
        "requests_sent = requests_sent + 1",
        chatID, tx.Now);
  });
}

base::Status Listener::RequestHistory(std::string_view chatID) { return requestHistory(*m_, chatID); }

base::Status Listener::AskNow(std::string_view chatID) {
  Impl& m = *m_;
  const int64_t now = base::NowMS();
  bool underWay = false;
  {
    std::lock_guard lock(m.mu);
    const std::string chat(chatID);
    m.burst[chat] = now + kBurst;
    auto it = m.pendingOnDemand.find(chat);
    underWay = it != m.pendingOnDemand.end() && now - it->second < kPendingFresh;
  }
  if (underWay) return base::Ok();
  return requestHistory(m, chatID);
}

std::vector<std::string> bursting(Listener::Impl& m, int64_t now) {
  std::vector<std::string> out;
  std::lock_guard lock(m.mu);
  for (auto it = m.burst.begin(); it != m.burst.end();) {
    if (it->second < now) {
      it = m.burst.erase(it);
    } else {
      out.push_back(it->first);
      ++it;
    }
  }
  return out;
}

const std::string& nextHistoryChatSQL() {
  // Only the small tables: which of the ordered chats has a message to ask
  // from is looked up one chat at a time, so a tick visits the messages of
  // the few chats it names rather than of every chat kept in full.
  static const std::string sql =
      "SELECT c.chat_id FROM chat_keep k JOIN chat c ON c.chat_id = k.chat_id "
      "LEFT JOIN chat_sync_state s ON s.chat_id = k.chat_id "
      "WHERE k.mode = 'full' AND c.chat_id NOT LIKE 'export:%' AND c.chat_type IN ('group', 'individual') "
      "AND k.set_at >= ?1 AND COALESCE(s.history_exhausted, 0) = 0 AND COALESCE(s.requests_sent, 0) < ?2 "
      "AND (s.last_request_at IS NULL OR s.last_request_at < ?3) "
      "ORDER BY k.set_at DESC, COALESCE(s.last_request_at, 0) ASC";
  return sql;
}

const std::string& historyAnchorSQL() {
  static const std::string sql = "SELECT 1 FROM message m WHERE m.chat_id = ?1 AND " + anchorRule("m") + " LIMIT 1";
  return sql;
}

namespace {

// Whether the chat has a message a request can be anchored on.
bool hasAnchor(sqlite::Conn& c, std::string_view chatID) { return c.QueryInt(historyAnchorSQL(), chatID).has_value(); }

// How many of the first chats with an anchor a tick may choose from.
constexpr size_t kNextChatsLooked = 10;

}  // namespace

std::string nextHistoryChat(Listener::Impl& m, bool recent, int64_t now) {
  const std::string& sql = nextHistoryChatSQL();
  auto c = m.db->Read(m.context());
  if (!c) return "";
  std::vector<std::string> ids;
  const int64_t since = recent ? now - kTrackedRecently : 0;
  const int64_t limit = recent ? 2000 : 400;
  const int64_t before = now - (recent ? kSpacing : kSlowSpacing);
  if (!(*c)->Each(
          sql, [&](const sqlite::Stmt& s) { ids.push_back(s.Text(0)); }, since, limit, before))
    return "";
  // The first chats in order that have an anchor, then the first of those
  // no silence holds back.
  size_t anchored = 0;
  for (auto& id : ids) {
    if (anchored == kNextChatsLooked) break;
    if (!hasAnchor(**c, id)) continue;
    ++anchored;
    if (!silenced(m, id, now)) return id;
  }
  return "";
}

bool historyChat(Listener::Impl& m, std::string_view chatID, int64_t now) {
  static const std::string sql =
      "SELECT 1 FROM chat c JOIN chat_keep k ON k.chat_id = c.chat_id AND k.mode = 'full' "
      "LEFT JOIN chat_sync_state s ON s.chat_id = c.chat_id "
      "WHERE c.chat_id = ?1 AND COALESCE(s.history_exhausted, 0) = 0 "
      "AND (s.last_request_at IS NULL OR s.last_request_at < ?2) "
      "AND EXISTS (SELECT 1 FROM message m WHERE m.chat_id = c.chat_id AND " +
      anchorRule("m") + ")";
  auto c = m.db->Read(m.context());
  if (!c) return false;
  return (*c)->QueryInt(sql, chatID, now - kSpacing).has_value();
}

void backfillTick(Listener::Impl& m, Backfill& bf) {
  if (m.isStopped()) return;
  {
    std::lock_guard lock(m.mu);
    if (m.status.State != State::Connected) return;
  }
  const int64_t now = base::NowMS();
  const auto bursts = bursting(m, now);
  const bool may = mayAskForHistory(m, now);
  if (!may && bursts.empty()) return;
  int64_t sinceBlob = 0;
  size_t pending = 0;
  {
    std::lock_guard lock(m.mu);
    sinceBlob = m.lastHistoryAt == 0 ? INT64_MAX : now - m.lastHistoryAt;
    for (auto it = m.pendingOnDemand.begin(); it != m.pendingOnDemand.end();) {
      if (now - it->second > kPendingExpiry) {
        // An unanswered request: the chat waits longer with each silence in
        // a row, so a phone that never answers is not asked every few minutes.
        auto& [count, until] = m.silent[it->first];
        count++;
        until = now + std::min(kSilenceWait << std::min(count - 1, 10), kMaxSilenceWait);
        it = m.pendingOnDemand.erase(it);
      } else {
        ++it;
      }
    }
    pending = m.pendingOnDemand.size();
  }
  if (pending > 0) return;
  auto ask = [&](const std::string& chat) {
    if (auto st = requestHistory(m, chat); !st) m.log->Debugf("backfill {}: {}", chat, st.error().Message());
  };
  if (sinceBlob > kAfterBlobQuick && !bursts.empty()) {
    for (const auto& chat : bursts) {
      if (historyChat(m, chat, now)) return ask(chat);
    }
    if (!may) return;
  }
  if (!may) return;
  if (sinceBlob > kAfterBlobQuick) {
    if (auto chat = nextHistoryChat(m, true, now); !chat.empty()) return ask(chat);
  }
  if (sinceBlob >= kAfterBlobSlow && now - bf.lastTracked >= kTrackedAttemptEvery) {
    bf.lastTracked = now;
    if (auto chat = nextHistoryChat(m, false, now); !chat.empty()) ask(chat);
  }
}

void backfillWorker(Listener::Impl& m) {
  Backfill bf;
  const base::Context ctx = m.context();
  while (ctx.SleepFor(std::chrono::seconds(10))) backfillTick(m, bf);
}

void onDemandAnswered(Listener::Impl& m, const OnDemandAnswer& a) {
  auto has = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  std::vector<std::string> exhausted;
  {
    std::lock_guard lock(m.mu);
    for (const auto& chat : a.seen) {
      m.silent.erase(chat);
      auto it = m.pendingOnDemand.find(chat);
      if (it == m.pendingOnDemand.end()) continue;
      if (!has(a.withMessages, chat)) exhausted.push_back(chat);
      m.pendingOnDemand.erase(it);
    }
  }
  // Answers that hold messages but none older than the archive had: the
  // phone has nothing more to give, and asking on would never end.
  std::vector<std::pair<std::string, int64_t>> counts;
  for (const auto& chat : a.withMessages) {
    if (has(a.moved, chat)) {
      counts.emplace_back(chat, 0);
      continue;
    }
    int64_t n = 0;
    const std::string v = m.db->Meta(std::string(kFruitlessKey) + chat);
    std::from_chars(v.data(), v.data() + v.size(), n);
    counts.emplace_back(chat, n + 1);
    if (n + 1 >= kFruitlessAnswers && !has(exhausted, chat)) exhausted.push_back(chat);
  }
  if (exhausted.empty() && counts.empty()) return;
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    for (const auto& [chat, n] : counts) {
      if (auto st = tx.SetMeta(std::string(kFruitlessKey) + chat, std::to_string(n)); !st) return st;
    }
    for (const auto& chat : exhausted) {
      auto st = tx.Conn().Exec(
          "INSERT INTO chat_sync_state(chat_id, history_exhausted) VALUES (?1, 1) "
          "ON CONFLICT(chat_id) DO UPDATE SET history_exhausted = 1",
          chat);
      if (!st) return st;
    }
    return base::Ok();
  });
}

HistoryProgress Listener::Progress(std::string_view chatID) const {
  Impl& m = *m_;
  HistoryProgress p;
  int64_t exhausted = 0, anchors = 0;
  if (auto c = m.db->Read(m.context())) {
    if (auto r =
            (*c)->QueryRow("SELECT history_exhausted, requests_sent FROM chat_sync_state WHERE chat_id = ?1", chatID)) {
      exhausted = r->Int(0);
      p.requests = r->Int(1);
    }
    if (auto r = (*c)->QueryRow(
            "SELECT COUNT(DISTINCT m.message_id), COALESCE(MIN(m.ts_sent), 0) FROM message m "
            "JOIN message_source s ON s.message_id = m.message_id AND s.source = 'md_ondemand' WHERE m.chat_id = ?1",
            chatID)) {
      p.got = r->Int(0);
      p.oldest = r->Int(1);
    }
    static const std::string sql =
        "SELECT EXISTS (SELECT 1 FROM message m WHERE m.chat_id = ?1 AND " + anchorRule("m") + ")";
    if (auto r = (*c)->QueryInt(sql, chatID)) anchors = *r;
  }
  p.mode = phoneRequests(m);
  const int64_t now = base::NowMS();
  bool pending = false;
  int64_t burstEnd = 0;
  {
    std::lock_guard lock(m.mu);
    pending = m.pendingOnDemand.contains(std::string(chatID));
    if (auto it = m.burst.find(std::string(chatID)); it != m.burst.end()) burstEnd = it->second;
  }
  if (exhausted == 1) {
    p.state = "done";
  } else if (anchors == 0) {
    p.state = "no_anchor";
  } else if (pending || burstEnd > now) {
    p.state = "asking";
  } else if (p.mode == kAskOff) {
    p.state = "off";
  } else if (mayAskForHistory(m, now)) {
    p.state = "waiting";
  } else {
    p.state = "night";
  }
  return p;
}

std::string ToJSON(const HistoryProgress& p) {
  base::OrderedJson j = base::OrderedJson::object();
  j["state"] = p.state;
  j["mode"] = p.mode;
  j["got"] = p.got;
  if (p.oldest != 0) j["oldest"] = p.oldest;
  j["requests"] = p.requests;
  return base::DumpJSON(j);
}

}  // namespace pel::listener
