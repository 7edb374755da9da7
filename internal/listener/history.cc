// History notifications from the own phone: the blob each one names is
// downloaded, kept in the raw log, acknowledged, deleted on the server and
// filed; every step that fails is retried with a growing delay and ends in a
// gap.

#include <charconv>

#include "internal/listener/workers.h"
#include "internal/store/gaps.h"
#include "internal/store/raw.h"

namespace pel::listener {

namespace {

constexpr auto kDownloadDeadline = std::chrono::minutes(10);
constexpr int64_t kBlobRetryLater = 2'592'000'000;  // 30 days
constexpr std::string_view kNextKey = "history_next:";
constexpr std::string_view kAttemptsKey = "history_attempts:";
// The message id of a notification whose blob the phone was asked to upload
// again -> the notification's raw id.
constexpr std::string_view kReuploadKey = "history_reupload:";
// The notification's raw id -> the direct path the phone's re-upload gave.
constexpr std::string_view kPathKey = "history_path:";

int64_t parseInt(std::string_view v) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// A notification counts only when the owner's own phone (device 0 of the
// account's phone number or hidden id) sent it to itself.
bool fromOwnPhone(Listener::Impl& m, const wa::MessageInfo& info) {
  if (!info.IsFromMe || info.Sender.device != 0) return false;
  auto cli = m.client();
  if (!cli) return false;
  auto dev = cli->Store();
  auto id = dev->ID();
  if (!id) return false;
  const Self own{id->ToNonAD(), dev->LID().ToNonAD()};
  return own.isString(info.Sender.ToNonAD().String());
}

std::string dedupeKey(const wa::proto::HistorySyncNotification& n, std::string_view messageID) {
  if (!n.fileencsha256().empty()) return "history_blob:" + base::Hex(n.fileencsha256());
  if (!n.initialhistbootstrapinlinepayload().empty()) {
    return "history_blob:inline:" + base::Sha256Hex(n.initialhistbootstrapinlinepayload());
  }
  // Neither a hash nor a payload: only the notification itself tells one
  // such blob from another.
  return "history_blob:id:" + std::string(messageID);
}

base::Status markDone(Listener::Impl& m, int64_t rawID) {
  return m.db->Write(m.context(), [&](store::Tx& tx) { return store::MarkNormalized(tx, rawID); });
}

}  // namespace

int64_t historyRetryDelay(int64_t n) {
  static constexpr int64_t kDelays[] = {60'000,        5 * 60'000,     30 * 60'000,   2 * 3'600'000,
                                        6 * 3'600'000, 12 * 3'600'000, 24 * 3'600'000};
  if (n < 1) n = 1;
  return kDelays[std::min<int64_t>(n, 7) - 1];
}

base::Status safely(const std::function<base::Status()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::Fail(std::string("panic: ") + e.what());
  } catch (...) {
    return base::Fail("panic: unknown exception");
  }
}

const std::string& historyJobsSQL(HistoryKind kind) {
  // Fixed statements per kind; the partial index of unnormalised raw rows
  // keeps them off the rest of the raw log.
  static const std::string head =
      "SELECT r.raw_id, r.source, r.payload FROM raw_event r "
      "LEFT JOIN meta m ON m.key = 'history_next:' || r.raw_id WHERE r.normalized_at IS NULL AND ";
  static const std::string tail = " AND COALESCE(CAST(m.value AS INTEGER), 0) <= ?1 ORDER BY r.raw_id LIMIT ?2";
  static const std::string notifications = head + "r.event_type = 'history_notification'" + tail;
  static const std::string blobs = head + "r.event_type >= 'history_sync:' AND r.event_type < 'history_sync;'" + tail;
  return kind == HistoryKind::Notifications ? notifications : blobs;
}

std::vector<HistoryJob> historyJobs(Listener::Impl& m, HistoryKind kind, int limit) {
  std::vector<HistoryJob> out;
  auto cli = m.client();
  if (!cli) return out;
  if (kind == HistoryKind::Notifications && !cli->IsLoggedIn()) return out;
  if (!cli->Store()->ID()) return out;
  auto c = m.db->Read(m.context());
  if (!c) return out;
  (void)(*c)->Each(
      historyJobsSQL(kind),
      [&](const sqlite::Stmt& s) {
        out.push_back({s.Int(0), s.Text(1), std::string(s.BlobView(2))});
      },
      store::NowMS(), limit);
  return out;
}

base::Result<SavedBlob> saveHistoryBlob(Listener::Impl& m, const wa::proto::HistorySync& h, std::string_view source,
                                        int64_t notificationRawID, std::string_view key) {
  SavedBlob b;
  if (!h.SerializeToString(&b.payload)) return base::Fail("encode history blob");
  const std::string type = "history_sync:" + wa::proto::HistorySyncType_Name(h.synctype());
  auto st = m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    // A big blob's bytes take a while to write: live messages meanwhile are
    // kept in the raw journal rather than wait.
    tx.MarkLong();
    auto id = store::AppendRaw(tx, source, type, b.payload);
    if (!id) return base::Fail(id.error());
    b.rawID = *id;
    if (!key.empty()) {
      if (auto s = tx.SetMeta(key, std::to_string(b.rawID)); !s) return s;
    }
    if (notificationRawID != 0) {
      if (auto s = store::MarkNormalized(tx, notificationRawID); !s) return s;
      // A blob the phone uploaded again ends the gap its loss opened.
      if (auto s = store::CloseGap(tx, "", "history_download_failed", std::to_string(notificationRawID)); !s) return s;
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return b;
}

void sendHistoryReceipt(Listener::Impl& m, std::string_view messageID) {
  auto cli = m.client();
  if (!cli) return;
  if (auto st = cli->SendProtocolMessageReceipt(m.context(), messageID, "hist_sync"); !st) {
    m.log->Warnf("history receipt {}: {}", messageID, st.error().Message());
  }
}

base::Status processHistory(Listener::Impl& m, int64_t rawID, std::string_view payload) {
  auto ev = DecodeMessage(payload);
  if (!ev) return base::Fail(ev.error());
  const wa::proto::HistorySyncNotification* n = nullptr;
  if (ev->Message.has_protocolmessage() && ev->Message.protocolmessage().has_historysyncnotification()) {
    n = &ev->Message.protocolmessage().historysyncnotification();
  }
  if (n == nullptr || !fromOwnPhone(m, ev->Info)) {
    if (n != nullptr) {
      m.log->Warnf("ignoring a history notification not sent by your own phone ({} from {})", ev->Info.ID,
                   ev->Info.Sender.String());
    }
    return markDone(m, rawID);
  }
  const std::string key = dedupeKey(*n, ev->Info.ID);
  if (!m.db->Meta(key).empty()) {
    sendHistoryReceipt(m, ev->Info.ID);
    return markDone(m, rawID);
  }
  auto cli = m.client();
  if (!cli) return base::Fail(wa::kNotConnected);
  const base::Context ctx = m.context().WithTimeout(kDownloadDeadline);
  wa::proto::HistorySyncNotification note = *n;
  const std::string reuploaded = m.db->Meta(std::string(kPathKey) + std::to_string(rawID));
  if (!reuploaded.empty()) note.set_directpath(reuploaded);
  auto blob = cli->DownloadHistorySync(ctx, note, false);
  if (!blob) {
    const base::Error& err = blob.error();
    // A blob already uploaded again once and gone again follows the
    // ordinary back-off.
    if (!(err.Is(wa::kMediaNotFound) || err.Is(wa::kMediaGone)) || !reuploaded.empty()) return base::Fail(err);
    if (auto st = cli->SendServerErrorReceipt(ctx, ev->Info.ID, note.mediakey()); !st) {
      return base::Fail(err.Message() + "; re-upload request failed: " + st.error().Message());
    }
    return m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
      base::Json evidence = {{"error", err.Message()}, {"reupload_requested", true}};
      if (auto s = store::OpenGap(tx, "", "history_download_failed", std::to_string(rawID), evidence, "recovering");
          !s) {
        return s;
      }
      // The phone answers with a media-retry event for this message id;
      // onHistoryRetry takes it up.
      if (auto s = tx.SetMeta(std::string(kReuploadKey) + ev->Info.ID, std::to_string(rawID)); !s) return s;
      return store::MarkNormalized(tx, rawID);
    });
  }
  const std::string source = note.synctype() == wa::proto::ON_DEMAND ? "md_ondemand" : "md_history";
  auto saved = saveHistoryBlob(m, *blob, source, rawID, key);
  if (!saved) return base::Fail(saved.error());
  sendHistoryReceipt(m, ev->Info.ID);
  if (auto st =
          cli->DeleteMedia(ctx, "WhatsApp History Keys", note.directpath(), note.enchandle(), note.fileencsha256());
      !st) {
    m.log->Debugf("delete history blob: {}", st.error().Message());
  }
  if (auto st = safely([&] { return normaliseHistory(m, saved->rawID, source, saved->payload, ""); }); !st) {
    m.log->Warnf("history blob {} saved; normalising failed, will retry: {}", saved->rawID, st.error().Message());
    noteHistoryFailure(m, saved->rawID, st.error(), false);
  }
  return base::Ok();
}

bool onHistoryRetry(Listener::Impl& m, const wa::MediaRetryEvent& ev) {
  const std::string mapKey = std::string(kReuploadKey) + ev.MessageID;
  const int64_t rawID = parseInt(m.db->Meta(mapKey));
  if (rawID == 0) return false;
  // Only the own phone answers for its own notifications.
  auto cli = m.client();
  if (!cli || !ev.FromMe) return true;
  std::string payload;
  if (auto c = m.db->Read(m.context())) {
    if (auto r = (*c)->QueryText("SELECT payload FROM raw_event WHERE raw_id = ?1", rawID)) payload = *r;
  }
  auto note = DecodeMessage(payload);
  if (!note || !note->Message.protocolmessage().has_historysyncnotification()) {
    m.log->Warnf("history re-upload answer for {}: the notification can't be read", ev.MessageID);
    return true;
  }
  const auto& n = note->Message.protocolmessage().historysyncnotification();
  auto answer = cli->DecryptMediaRetryNotification(ev, n.mediakey());
  const bool success =
      answer && answer->result() == wa::proto::MediaRetryNotification::SUCCESS && !answer->directpath().empty();
  const std::string id = std::to_string(rawID);
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    if (auto s = tx.Conn().Exec("DELETE FROM meta WHERE key = ?1", mapKey); !s) return s;
    if (success) {
      // The notification is taken up again with the new path, due at once.
      if (auto s = tx.SetMeta(std::string(kPathKey) + id, answer->directpath()); !s) return s;
      if (auto s = tx.Conn().Exec("DELETE FROM meta WHERE key = ?1", std::string(kNextKey) + id); !s) return s;
      return tx.Conn().Exec("UPDATE raw_event SET normalized_at = NULL WHERE raw_id = ?1", rawID);
    }
    const std::string text =
        !answer ? answer.error().Message()
                : "re-upload failed: " + wa::proto::MediaRetryNotification::ResultType_Name(answer->result());
    if (auto s = store::OpenGap(tx, "", "history_download_failed", id, base::Json{{"error", text}}); !s) return s;
    return tx.Conn().Exec(
        "UPDATE gap SET status = 'open' WHERE chat_id IS NULL AND gap_type = 'history_download_failed' AND key = ?1",
        id);
  });
  return true;
}

void noteHistoryFailure(Listener::Impl& m, int64_t rawID, const base::Error& err, bool download) {
  const std::string id = std::to_string(rawID);
  const int64_t n = parseInt(m.db->Meta(std::string(kAttemptsKey) + id)) + 1;
  (void)m.db->Write(m.context(), [&](store::Tx& tx) -> base::Status {
    if (auto s = tx.SetMeta(std::string(kAttemptsKey) + id, std::to_string(n)); !s) return s;
    int64_t next = tx.Now + historyRetryDelay(n);
    if (n >= kHistoryGiveUp) {
      base::Json evidence = {{"error", err.Message()}, {"attempts", n}};
      const std::string_view type = download ? "history_download_failed" : "history_normalise_failed";
      if (auto s = store::OpenGap(tx, "", type, id, evidence, "open"); !s) return s;
      if (download) {
        if (auto s = tx.Conn().Exec("UPDATE gap SET status = 'open' WHERE chat_id IS NULL AND gap_type = ?1 AND "
                                    "key = ?2 AND status = 'recovering'",
                                    type, id);
            !s) {
          return s;
        }
        if (auto s = store::MarkNormalized(tx, rawID); !s) return s;
      } else {
        next = tx.Now + kBlobRetryLater;
      }
    }
    return tx.SetMeta(std::string(kNextKey) + id, std::to_string(next));
  });
}

void retryFailedHistoryOnce(Listener::Impl& m) {
  if (m.historyRetried) return;
  auto cli = m.client();
  if (!cli || !cli->Store()->ID()) return;
  m.historyRetried = true;
  std::vector<HistoryJob> jobs;
  if (auto c = m.db->Read(m.context())) {
    (void)(*c)->Each(
        "SELECT raw_id, source, payload FROM raw_event WHERE raw_id IN (SELECT DISTINCT CAST(key AS INTEGER) FROM gap "
        "WHERE gap_type = 'history_message_failed' AND status = 'open')",
        [&](const sqlite::Stmt& s) {
          jobs.push_back({s.Int(0), s.Text(1), std::string(s.BlobView(2))});
        });
  }
  for (const auto& j : jobs) {
    if (auto st = safely([&] { return normaliseHistory(m, j.rawID, j.source, j.payload, ""); }); !st) {
      m.log->Warnf("history blob {} retry: {}", j.rawID, st.error().Message());
    }
  }
}

void historyTick(Listener::Impl& m) {
  for (const auto& j : historyJobs(m, HistoryKind::Notifications, 5)) {
    if (auto st = safely([&] { return processHistory(m, j.rawID, j.payload); }); !st) {
      m.log->Warnf("history notification {}: {}", j.rawID, st.error().Message());
      noteHistoryFailure(m, j.rawID, st.error(), true);
    }
  }
  for (const auto& j : historyJobs(m, HistoryKind::Blobs, 2)) {
    if (auto st = safely([&] { return normaliseHistory(m, j.rawID, j.source, j.payload, ""); }); !st) {
      m.log->Warnf("history blob {}: {}", j.rawID, st.error().Message());
      noteHistoryFailure(m, j.rawID, st.error(), false);
    }
  }
  retryFailedHistoryOnce(m);
  bringInSwitchedChats(m);
}

void historyWorker(Listener::Impl& m) {
  const base::Context ctx = m.context();
  while (ctx.SleepFor(std::chrono::seconds(3))) historyTick(m);
}

}  // namespace pel::listener
