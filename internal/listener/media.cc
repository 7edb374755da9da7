// The media download worker: files described by messages are downloaded into
// the vault, two at a time, tracked chats first; expired ones are asked of the
// phone again within the phone-request policy.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <semaphore>
#include <thread>

#include "internal/listener/workers.h"
#include "internal/store/hold.h"
#include "internal/store/vault.h"

namespace pel::listener {

namespace {

constexpr auto kDownloadDeadline = std::chrono::minutes(30);
// The media-retry receipt is one small send; it must not hold the worker.
constexpr auto kReceiptDeadline = std::chrono::seconds(30);
constexpr int kBatch = 8;

struct MediaNames {
  std::string_view keyInfo, type;
};
MediaNames namesOf(std::string_view mediaType) {
  if (mediaType == "image") return {"WhatsApp Image Keys", "image"};
  if (mediaType == "video") return {"WhatsApp Video Keys", "video"};
  if (mediaType == "audio") return {"WhatsApp Audio Keys", "audio"};
  return {"WhatsApp Document Keys", "document"};
}

base::Status bookStatus(Listener::Impl& m, const MediaJob& job, std::string_view sql) {
  return m.db->Write(m.context(), [&](store::Tx& tx) { return tx.Conn().Exec(sql, job.messageID); });
}

// The message info a media-retry receipt names; the sender is the owner's
// phone-number address for an own message or one without a sender.
base::Result<wa::MessageInfo> retryInfo(Listener::Impl& m, const MediaJob& job) {
  auto chat = wa::ParseJID(job.chat);
  if (!chat) return base::Fail(chat.error());
  wa::MessageInfo info;
  info.Chat = *chat;
  info.ID = job.stanza;
  info.IsFromMe = job.fromMe;
  info.IsGroup = chat->server == wa::kGroupServer;
  auto sender = wa::ParseJID(job.sender);
  if (job.fromMe || !sender || sender->server.empty()) {
    std::lock_guard lock(m.mu);
    info.Sender = m.self.PN;
  } else {
    info.Sender = *sender;
  }
  return info;
}

bool sameUser(const wa::JID& a, const wa::JID& b) { return a.user == b.user && a.server == b.server; }

}  // namespace

int64_t mediaRetryDelay(int64_t attempts) {
  static constexpr int64_t kDelays[] = {60'000, 5 * 60'000, 30 * 60'000, 2 * 3'600'000, 12 * 3'600'000, 24 * 3'600'000};
  if (attempts < 0) attempts = 0;
  return kDelays[std::min<int64_t>(attempts, 5)];
}

const std::string& mediaJobsSQL() {
  static const std::string sql =
      "SELECT mm.message_id, COALESCE(mm.media_type, ''), COALESCE(mm.mime_type, ''), mm.wa_file_sha256, "
      "mm.wa_enc_sha256, mm.media_key, mm.direct_path, COALESCE(mm.file_length, 0), m.chat_id, m.stanza_id, "
      "COALESCE(m.sender_addr, ''), m.from_me, mm.fetch_attempts, "
      "NOT EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id = m.chat_id AND k.mode = 'full') AS held "
      "FROM message_media mm JOIN message m ON m.message_id = mm.message_id "
      "WHERE mm.fetch_status IN ('pending', 'retry_requested') "
      "AND mm.media_key IS NOT NULL AND mm.direct_path IS NOT NULL "
      "AND (mm.next_attempt_at IS NULL OR mm.next_attempt_at <= ?1) "
      "AND (EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id = m.chat_id AND k.mode = 'full') "
      "OR (mm.fetch_status = 'pending' AND m.ts_sent > ?2)) "
      "ORDER BY held, m.ts_sent DESC LIMIT ?3";
  return sql;
}

std::vector<MediaJob> nextMediaJobs(Listener::Impl& m, int limit) {
  const std::string& sql = mediaJobsSQL();
  std::vector<MediaJob> jobs;
  const int64_t now = store::NowMS();
  const int64_t windowStart = now - store::FetchWindow(*m.db);
  auto c = m.db->Read(m.context());
  if (!c) return jobs;
  (void)(*c)->Each(
      sql,
      [&](const sqlite::Stmt& s) {
        MediaJob j;
        j.messageID = s.Int(0);
        j.mediaType = s.Text(1);
        j.mime = s.Text(2);
        j.sha = std::string(s.BlobView(3));
        j.enc = std::string(s.BlobView(4));
        j.key = std::string(s.BlobView(5));
        j.path = s.Text(6);
        j.length = s.Int(7);
        j.chat = s.Text(8);
        j.stanza = s.Text(9);
        j.sender = s.Text(10);
        j.fromMe = s.Int(11) == 1;
        j.attempts = s.Int(12);
        j.held = s.Int(13) == 1;
        jobs.push_back(std::move(j));
      },
      now, windowStart, limit);
  return jobs;
}

void fetch(Listener::Impl& m, const MediaJob& job) {
  auto cli = m.client();
  if (!cli) return;
  const base::Context ctx = m.context().WithTimeout(kDownloadDeadline);
  // The download's temporary file, in the vault's tmp folder.
  auto made = base::TempFile::Create(m.db->TheVault().Root / "tmp", "dl-");
  if (!made) return;  // picked again at the next tick
  base::TempFile tmp = std::move(*made);
  auto run = [&]() -> base::Status {
    const MediaNames names = namesOf(job.mediaType);
    wa::MediaDownload d{job.path, job.enc, job.sha, job.key, 0, std::string(names.keyInfo), std::string(names.type)};
    if (auto st = cli->DownloadMediaWithPathToFile(ctx, d, tmp.Fd()); !st) return st;
    if (::lseek(tmp.Fd(), 0, SEEK_SET) < 0) return base::Fail(base::OSError("seek", tmp.Path(), errno));
    const int fd = tmp.Fd();
    store::ReadFn src = [&](char* buf, size_t n) -> base::Result<size_t> {
      for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return static_cast<size_t>(r);
        if (errno != EINTR) return base::Fail(base::OSError("read", tmp.Path(), errno));
      }
    };
    auto stored = m.db->TheVault().Put(src, job.sha, job.mime);
    if (!stored) return base::Fail(stored.error());
    return m.db->Write(ctx, [&](store::Tx& tx) -> base::Status {
      if (auto st = store::RegisterObject(tx, stored->sha256, stored->size_bytes, job.mime, stored->rel_path); !st) {
        return st;
      }
      if (auto st = store::AttachStored(tx, job.messageID, stored->sha256, job.sha); !st) return st;
      if (job.held) return store::HoldMedia(tx, job.messageID);
      return base::Ok();
    });
  };
  if (auto st = run(); !st) return mediaFailed(m, st.error(), job);
  m.update([](listener::Status& s) { s.MediaStored++; });
}

void mediaFailed(Listener::Impl& m, const base::Error& err, const MediaJob& job) {
  const bool gone = err.Is(wa::kMediaNotFound) || err.Is(wa::kMediaGone);
  if (!gone) {
    const int64_t delay = mediaRetryDelay(job.attempts);
    (void)m.db->Write(m.context(), [&](store::Tx& tx) {
      const bool last = job.attempts + 1 >= kMediaMaxAttempts;
      return tx.Conn().Exec(
          "UPDATE message_media SET fetch_status = CASE WHEN ?2 = 0 THEN 'pending' "
          "WHEN sha256 IS NOT NULL THEN 'stored' ELSE 'unrecoverable' END, "
          "fetch_attempts = fetch_attempts + 1, next_attempt_at = ?3, last_error = ?4 WHERE message_id = ?1",
          job.messageID, last, tx.Now + delay, err.Message());
    });
    return;
  }
  const int64_t now = base::NowMS();
  if (!job.held && job.attempts <= 2) {
    if (!mayAskPhone(m, now)) {
      // Read before the write: a write never asks the read pool.
      const int64_t askAt = nextAskAt(m, now);
      (void)m.db->Write(m.context(), [&](store::Tx& tx) {
        return tx.Conn().Exec(
            "UPDATE message_media SET fetch_status = 'pending', next_attempt_at = ?2, "
            "last_error = 'expired on server; the phone is asked to send it again at night' WHERE message_id = ?1",
            job.messageID, askAt);
      });
      return;
    }
    // Sent before the write and with a short deadline, so the archive's
    // write lock is never held across a network call.
    auto info = retryInfo(m, job);
    auto cli = m.client();
    base::Status sent = base::Fail(wa::kNotConnected);
    if (!info) {
      sent = base::Fail(info.error());
    } else if (cli) {
      sent = cli->SendMediaRetryReceipt(m.context().WithTimeout(kReceiptDeadline), *info, job.key);
    }
    if (sent) {
      (void)m.db->Write(m.context(), [&](store::Tx& tx) {
        return tx.Conn().Exec(
            "UPDATE message_media SET fetch_status = 'retry_requested', fetch_attempts = fetch_attempts + 1, "
            "next_attempt_at = ?2, last_error = 'expired on server; re-upload requested' WHERE message_id = ?1",
            job.messageID, tx.Now + kReuploadWait);
      });
      return;
    }
    m.log->Debugf("media retry receipt {}: {}", job.stanza, sent.error().Message());
  }
  (void)bookStatus(m, job,
                   "UPDATE message_media SET fetch_status = CASE WHEN sha256 IS NOT NULL THEN 'stored' "
                   "ELSE 'expired' END, last_error = 'expired on WhatsApp''s servers; the phone backup may still "
                   "have it' WHERE message_id = ?1");
}

void onMediaRetry(Listener::Impl& m, const wa::MediaRetryEvent& ev) {
  if (onHistoryRetry(m, ev)) return;
  const std::string chat = ev.ChatID.ToNonAD().String();
  struct Found {
    int64_t id = 0;
    std::string key;
    bool crossChat = false;
  };
  std::optional<Found> found;
  if (auto c = m.db->Read(m.context())) {
    auto r = (*c)->QueryRow(
        "SELECT mm.message_id, mm.media_key, COALESCE(m.sender_addr, '') FROM message_media mm "
        "JOIN message m ON m.message_id = mm.message_id "
        "WHERE m.chat_id = ?1 AND m.stanza_id = ?2 AND m.from_me = ?3",
        chat, ev.MessageID, ev.FromMe);
    if (r) {
      // The sender must be the message's own, when both are known in the
      // same form.
      auto stored = wa::ParseJID(r->Text(2));
      const bool clash = !ev.FromMe && stored && !ev.SenderID.Empty() && stored->server == ev.SenderID.server &&
                         !sameUser(*stored, ev.SenderID);
      if (!clash) found = Found{r->Int(0), r->Text(1), false};
    }
    if (!found) {
      auto x = (*c)->QueryRow(
          "SELECT mm.message_id, mm.media_key FROM message_media mm JOIN message m ON m.message_id = mm.message_id "
          "WHERE m.stanza_id = ?1 AND mm.fetch_status = 'retry_requested' LIMIT 1",
          ev.MessageID);
      if (x) found = Found{x->Int(0), x->Text(1), true};
    }
  }
  if (!found) {
    m.log->Warnf("media retry for unknown message {} in {}; it will be asked for again", ev.MessageID, chat);
    return;
  }
  auto cli = m.client();
  if (!cli) return;
  auto n = cli->DecryptMediaRetryNotification(ev, found->key);
  const bool success = n && n->result() == wa::proto::MediaRetryNotification::SUCCESS;
  if (found->crossChat && !success) {
    // Only an answer that opens with the row's key proves it is meant for
    // that row; anything else from another chat must not end its file.
    m.log->Warnf("media retry for {} from another chat could not be used; nothing changed", ev.MessageID);
    return;
  }
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    constexpr std::string_view kEnd = "fetch_status = CASE WHEN sha256 IS NOT NULL THEN 'stored' ELSE ";
    if (success) {
      return c.Exec(
          "UPDATE message_media SET direct_path = ?2, fetch_status = 'pending', next_attempt_at = NULL "
          "WHERE message_id = ?1",
          found->id, n->directpath());
    }
    if (!n && n.error().Is(wa::kNotAvailableOnPhone)) {
      return c.Exec("UPDATE message_media SET " + std::string(kEnd) +
                        "'not_on_phone' END, last_error = 'the sender no longer has this file' WHERE message_id = ?1",
                    found->id);
    }
    const std::string text =
        !n ? n.error().Message()
           : "re-upload failed: " + wa::proto::MediaRetryNotification::ResultType_Name(n->result());
    return c.Exec(
        "UPDATE message_media SET " + std::string(kEnd) + "'expired' END, last_error = ?2 WHERE message_id = ?1",
        found->id, text);
  });
}

void mediaTick(Listener::Impl& m) {
  auto cli = m.client();
  if (!cli || !cli->IsLoggedIn()) return;
  auto jobs = nextMediaJobs(m, kBatch);
  if (jobs.empty()) return;
  std::counting_semaphore<2> slots(2);
  std::vector<std::jthread> running;
  for (const auto& job : jobs) {
    slots.acquire();
    running.emplace_back([&m, &slots, &job] {
      try {
        fetch(m, job);
      } catch (...) {
        m.log->Errorf("media {}: {}", job.messageID, base::FromCurrentException("media download").Message());
      }
      slots.release();
    });
  }
}  // the batch is waited for as a whole

void mediaWorker(Listener::Impl& m) {
  const base::Context ctx = m.context();
  while (ctx.SleepFor(std::chrono::seconds(5))) mediaTick(m);
}

}  // namespace pel::listener
