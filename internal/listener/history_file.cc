// Filing a history blob into the archive: number mappings, push names, chats
// and messages, each message in its own savepoint; chats kept "latest" hold
// their older messages back until they are switched to "full".

#include <limits>

#include "internal/base/unicode.h"
#include "internal/listener/workers.h"
#include "internal/store/chats.h"
#include "internal/store/export_link.h"
#include "internal/store/gaps.h"
#include "internal/store/keep.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"

namespace pel::listener {

namespace {

constexpr int64_t kBringRetry = 10 * 60'000;
constexpr size_t kFailuresKept = 20;

base::Result<wa::MessageEvent> parseWebMessage(Listener::Impl& m, const wa::JID& chat,
                                               const wa::proto::WebMessageInfo& web) {
  auto cli = m.client();
  if (!cli) return base::Fail("no client");
  return cli->ParseWebMessage(chat, web);
}

std::string title(const wa::proto::Conversation& c) {
  if (!base::TrimUnicodeSpace(c.name()).empty()) return c.name();
  if (!base::TrimUnicodeSpace(c.displayname()).empty()) return c.displayname();
  return "";
}

}  // namespace

namespace {

// Where the filing of a whole blob stands between two of its writes, kept in
// meta "history_resume:<raw id>" by the write that ends a chunk.
struct ResumePoint {
  bool head = false;  // the mappings and push names are filed
  int conv = 0;       // the conversation being filed
  int msg = 0;        // its next message
  int64_t held = 0;   // its messages held back so far
  int64_t failed = 0;
  base::Json failures = base::Json::array();
};

std::string resumeKey(int64_t rawID) { return "history_resume:" + std::to_string(rawID); }

ResumePoint loadResume(store::DB& db, int64_t rawID) {
  ResumePoint p;
  auto j = base::Json::parse(db.Meta(resumeKey(rawID)), nullptr, false);
  if (!j.is_object()) return p;
  p.head = j.value("head", false);
  p.conv = j.value("conv", 0);
  p.msg = j.value("msg", 0);
  p.held = j.value("held", int64_t{0});
  p.failed = j.value("failed", int64_t{0});
  if (auto it = j.find("failures"); it != j.end() && it->is_array()) p.failures = *it;
  if (p.conv < 0 || p.msg < 0) return ResumePoint{};
  return p;
}

std::string dumpResume(const ResumePoint& p) {
  return base::DumpJSON(base::Json{{"head", p.head},
                                   {"conv", p.conv},
                                   {"msg", p.msg},
                                   {"held", p.held},
                                   {"failed", p.failed},
                                   {"failures", p.failures}});
}

}  // namespace

base::Status normaliseHistory(Listener::Impl& m, int64_t rawID, std::string_view source, std::string_view payload,
                              std::string_view chatFilter) {
  wa::proto::HistorySync h;
  if (!h.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) return base::Fail("decode blob: malformed");
  const bool onDemand = source == "md_ondemand";
  const Self self = [&] {
    std::lock_guard lock(m.mu);
    return m.self;
  }();
  const int64_t cutoff = store::LatestCutoff(store::NowMS());
  // A whole blob of the phone's is filed in chunks, each its own write, so
  // that live messages are not held up behind it; the blob counts as filed
  // only with its last chunk, and a chunk's write also keeps where the next
  // one starts. On-demand answers and bring-ins are small and go in one write.
  const bool chunked = chatFilter.empty() && !onDemand;
  const int64_t budget = chunked ? kHistoryChunk : std::numeric_limits<int64_t>::max();
  ResumePoint at = chunked ? loadResume(*m.db, rawID) : ResumePoint{};
  OnDemandAnswer answer;
  ResumePoint next;
  bool done = false;

  base::Status st;
  while (!done) {
    st = m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
      // Live messages meanwhile are kept in the raw journal rather than
      // wait for each chunk in turn.
      if (chunked) tx.MarkLong();
      next = at;
      answer = {};
      done = false;
      auto& c = tx.Conn();
      auto fail = [&](const std::string& chat, const std::string& id, const std::string& text) {
        next.failed++;
        if (next.failures.size() < kFailuresKept)
          next.failures.push_back({{"chat", chat}, {"id", id}, {"error", text}});
      };
      if (!next.head) {
        for (const auto& map : h.phonenumbertolidmappings()) {
          auto pn = wa::ParseJID(map.pnjid());
          auto lid = wa::ParseJID(map.lidjid());
          if (!pn || !lid || pn->server.empty() || lid->server.empty()) continue;
          auto id = store::ResolveIdentity(tx, store::kAddrPN, pn->ToNonAD().String(), source, 0);
          if (!id) return base::Fail(id.error());
          if (auto s = store::AttachAddress(tx, *id, store::kAddrLID, lid->ToNonAD().String(), source, 0); !s) return s;
        }
        for (const auto& p : h.pushnames()) {
          auto addr = wa::ParseJID(p.id());
          if (!addr || p.pushname().empty()) continue;
          const auto kind = addr->server == wa::kHiddenUserServer ? store::kAddrLID : store::kAddrPN;
          auto id = store::ResolveIdentity(tx, kind, addr->ToNonAD().String(), source, 0);
          if (!id) return base::Fail(id.error());
          if (auto s = store::AddName(tx, *id, "push_name", p.pushname(), "", 0); !s) return s;
        }
        next.head = true;
      }
      const std::string filter = chatFilter.empty() ? "" : store::ResolveChat(tx, chatFilter);
      int64_t spent = 0;
      bool paused = false;
      for (; next.conv < h.conversations_size() && !paused; ++next.conv, next.msg = 0, next.held = 0) {
        const auto& conv = h.conversations(next.conv);
        auto jid = wa::ParseJID(conv.id());
        if (!jid) continue;
        const std::string a = jid->ToNonAD().String();
        if (!chatFilter.empty() && store::ResolveChat(tx, a) != filter) continue;
        answer.seen.push_back(a);
        if (!conv.messages().empty()) answer.withMessages.push_back(a);
        const std::string name = title(conv);
        const std::string kind = chatType(*jid);
        if (auto s = store::UpsertChat(tx, a, kind, name, source, 0); !s) return s;
        const bool latest = !onDemand && chatFilter.empty() && store::ChatKeep(tx, a) == store::kKeepLatest;
        if (kind == "group" && !name.empty()) {
          if (auto r = store::AutoLinkExportChat(tx, a, name); !r) return base::Fail(r.error());
        }
        const std::string before = onDemand ? oldestAnchor(c, a) : "";
        for (; next.msg < conv.messages_size(); ++next.msg) {
          if (spent >= budget) {
            paused = true;
            break;
          }
          spent++;
          const auto& web = conv.messages(next.msg).message();
          const std::string stanza = web.key().id();
          if (latest && static_cast<int64_t>(web.messagetimestamp()) * 1000 < cutoff) {
            auto found = store::FindMessage(tx, a, stanza, -1);
            if (!found) return base::Fail(found.error());
            if (*found == 0) next.held++;
            continue;
          }
          auto ev = parseWebMessage(m, *jid, web);
          if (!ev) {
            fail(a, stanza, "parse: " + ev.error().Message());
            continue;
          }
          if (auto s = c.Exec("SAVEPOINT hm"); !s) return s;
          auto one = safely([&] { return NormaliseMessage(tx, *ev, source, rawID, self); });
          if (!one) {
            if (auto s = c.Exec("ROLLBACK TO hm"); !s) return s;
            fail(a, stanza, one.error().Message());
          }
          if (auto s = c.Exec("RELEASE hm"); !s) return s;
        }
        if (paused) break;
        if (onDemand) {
          const std::string after = oldestAnchor(c, a);
          if (!after.empty() && after != before) answer.moved.push_back(a);
        }
        if (chatFilter.empty()) {
          if (auto s = store::NoteHeldBack(tx, a, next.held, "history", std::to_string(rawID)); !s) return s;
        }
      }
      if (paused) {
        if (auto s = tx.SetMeta(resumeKey(rawID), dumpResume(next)); !s) return s;
        return m.fault(Fault::HistoryChunk, std::to_string(rawID));
      }
      done = true;
      const std::string key = std::to_string(rawID);
      if (chunked) {
        if (auto s = c.Exec("DELETE FROM meta WHERE key = ?", resumeKey(rawID)); !s) return s;
      }
      if (next.failed > 0) {
        base::Json evidence = {{"count", next.failed}, {"first", next.failures}};
        if (auto s = store::OpenGap(tx, "", "history_message_failed", key, evidence, "open"); !s) return s;
      } else if (!chatFilter.empty()) {
        return base::Ok();
      } else if (auto s = store::CloseGap(tx, "", "history_message_failed", key); !s) {
        return s;
      }
      return store::MarkNormalized(tx, rawID);
    });
    if (!st) break;
    at = next;
  }
  if (done && next.failed > 0) {
    m.log->Warnf("history blob {}: {} messages could not be saved (kept in the raw log, retried at next start)", rawID,
                 next.failed);
  }
  if (!st) return st;
  if (!chatFilter.empty()) return base::Ok();
  {
    std::lock_guard lock(m.mu);
    m.lastHistoryAt = base::NowMS();
    m.status.HistoryBlobs++;
  }
  m.statusCv.notify_all();
  if (onDemand) onDemandAnswered(m, answer);
  return base::Ok();
}

const std::string& bringInSQL() {
  static const std::string sql =
      "SELECT DISTINCT h.chat_id FROM chat_keep_held h JOIN chat_keep k ON k.chat_id = h.chat_id AND k.mode = 'full' "
      "WHERE h.source = 'history' LIMIT 5";
  return sql;
}

void bringInSwitchedChats(Listener::Impl& m) {
  auto cli = m.client();
  if (!cli || !cli->Store()->ID()) return;
  std::vector<std::string> chats;
  if (auto c = m.db->Read(m.context())) {
    (void)(*c)->Each(bringInSQL(), [&](const sqlite::Stmt& s) { chats.push_back(s.Text(0)); });
  }
  for (const auto& chat : chats) bringInFull(m, chat);
}

void bringInFull(Listener::Impl& m, std::string_view chatID) {
  auto cli = m.client();
  if (!cli || !cli->Store()->ID()) return;
  std::vector<std::string> refs;
  {
    auto c = m.db->Read(m.context());
    if (!c) return;
    if (!(*c)->Each(
            "SELECT ref FROM chat_keep_held WHERE chat_id = ?1 AND source = 'history' "
            "ORDER BY CAST(ref AS INTEGER)",
            [&](const sqlite::Stmt& s) { refs.push_back(s.Text(0)); }, chatID)) {
      return;
    }
  }
  const std::string chat(chatID);
  for (const auto& ref : refs) {
    if (store::ChatKeep(*m.db, chat) != store::kKeepFull) return;
    const std::string failKey = chat + "|" + ref;
    const int64_t now = base::NowMS();
    {
      std::lock_guard lock(m.mu);
      auto it = m.bringFailed.find(failKey);
      if (it != m.bringFailed.end() && now - it->second < kBringRetry) continue;
      m.lastHistoryAt = now;
    }
    HistoryJob job;
    auto row = [&]() -> base::Result<sqlite::Row> {
      auto c = m.db->Read(m.context());
      if (!c) return base::Fail(c.error());
      return (*c)->QueryRow("SELECT raw_id, source, payload FROM raw_event WHERE raw_id = CAST(?1 AS INTEGER)", ref);
    }();
    if (!row) {
      m.log->Warnf("history blob {} for {}: {}", ref, chat, row.error().Message());
      continue;
    }
    job = {row->Int(0), row->Text(1), row->Text(2)};
    if (auto st = safely([&] { return normaliseHistory(m, job.rawID, job.source, job.payload, chat); }); !st) {
      m.log->Warnf("history blob {} for {}: {} (still noted as waiting; tried again in a while)", job.rawID, chat,
                   st.error().Message());
      std::lock_guard lock(m.mu);
      m.bringFailed[failKey] = base::NowMS();
      continue;
    }
    (void)m.db->Write(m.context(), [&](store::Tx& tx) {
      return tx.Conn().Exec("DELETE FROM chat_keep_held WHERE chat_id = ?1 AND source = 'history' AND ref = ?2", chat,
                            ref);
    });
  }
}

void Listener::BringInFull(std::string_view chatID) { bringInFull(*m_, chatID); }

}  // namespace pel::listener
