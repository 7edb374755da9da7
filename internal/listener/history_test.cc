#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/listener/history_testutil.h"

namespace pel::listener {
namespace {

using testutil::Blob;
using testutil::Conversation;
using testutil::HistMsg;
using testutil::kDay;
using testutil::kHour;
using testutil::kMin;
using testutil::kT0;
using testutil::Notification;

class HistoryTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
  }
  // Saves a notification event in the raw log as the handler does.
  int64_t saveNotification(const wa::MessageEvent& ev) {
    auto payload = encodeMessage(ev);
    EXPECT_TRUE(payload.has_value());
    int64_t id = 0;
    store::testutil::MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
      auto r = store::AppendRaw(tx, "md_live", "history_notification", *payload);
      if (!r) return base::Fail(r.error());
      id = *r;
      return {};
    });
    return id;
  }
  std::string normalised(int64_t raw) {
    return text("SELECT normalized_at IS NOT NULL FROM raw_event WHERE raw_id = " + std::to_string(raw));
  }
  std::string blobs() { return text("SELECT COUNT(*) FROM raw_event WHERE event_type LIKE 'history_sync:%'"); }
  std::string meta(std::string_view key) {
    return text("SELECT COALESCE((SELECT value FROM meta WHERE key = '" + std::string(key) + "'), '')");
  }
  static std::vector<HistMsg> recent(std::string_view prefix, int n, int64_t from) {
    std::vector<HistMsg> out;
    for (int i = 0; i < n; i++) out.push_back({std::string(prefix) + std::to_string(i), from + i * kMin});
    return out;
  }
};

// The course of one notification, by what it is and what the server does.
TEST_F(HistoryTest, NotificationCourse) {
  struct Row {
    const char* label;
    std::function<wa::MessageEvent()> event;
    std::function<void()> script;
    // normalised|blobs saved|attempts|gap status|receipts|server-error receipts
    std::string want;
    bool warned;
  } rows[] = {
      {"not a notification", [] { return testutil::Event({}); }, [] {}, "1|0|||0|0", false},
      {"from another account",
       [] {
         auto ev = Notification("N1", "/h/1", "e1");
         ev.Info.Sender = testutil::Addr(testutil::kAnn);
         return ev;
       },
       [] {}, "1|0|||0|0", true},
      {"from another of the owner's devices",
       [] {
         auto ev = Notification("N2", "/h/2", "e2");
         ev.Info.Sender = testutil::kOwn;  // device 5
         return ev;
       },
       [] {}, "1|0|||0|0", true},
      {"saved", [] { return Notification("N3", "/h/3", "e3"); },
       [this] {
         client()->AddHistoryBlob("/h/3", Blob({Conversation(testutil::kAnn, {{"H1", kT0}})}));
       },
       "1|1|||1|0", false},
      {"gone, phone asked again", [] { return Notification("N4", "/h/4", "e4"); }, [] {}, "1|0||recovering|0|1", false},
      {"gone, asking fails", [] { return Notification("N5", "/h/5", "e5"); },
       [this] { client()->FailServerErrorReceipt(base::Error("offline")); }, "0|0|1||0|1", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    r.script();
    const std::string blobsBefore = blobs();
    const size_t receipts = calls("SendProtocolMessageReceipt"), sers = calls("SendServerErrorReceipt");
    const int64_t raw = saveNotification(r.event());
    const size_t warnsBefore = log().find("not sent by your own phone") == std::string::npos ? 0 : 1;
    historyTick(m());
    const std::string id = std::to_string(raw);
    const std::string got =
        normalised(raw) + "|" + std::to_string(std::stoi(blobs()) - std::stoi(blobsBefore)) + "|" +
        meta("history_attempts:" + id) + "|" +
        text("SELECT COALESCE((SELECT status FROM gap WHERE gap_type = 'history_download_failed' AND key = '" + id +
             "'), '')") +
        "|" + std::to_string(calls("SendProtocolMessageReceipt") - receipts) + "|" +
        std::to_string(calls("SendServerErrorReceipt") - sers);
    EXPECT_EQ(got, r.want);
    const size_t warnsAfter = log().find("not sent by your own phone") == std::string::npos ? 0 : 1;
    if (r.warned) {
      EXPECT_EQ(warnsAfter, 1u);
    } else {
      EXPECT_EQ(warnsAfter, warnsBefore);
    }
  }
  // The saved blob was filed and its notification acknowledged and deleted.
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE stanza_id = 'H1'"), "1");
  EXPECT_EQ(calls("DeleteMedia"), 1u);
}

TEST_F(HistoryTest, DedupeKeys) {
  const auto blob = Blob({Conversation(testutil::kAnn, {{"H1", kT0}})});
  client()->AddHistoryBlob("/h/a", blob);
  client()->AddHistoryBlob("/h/b", blob);
  client()->AddHistoryBlob("/h/c", blob);
  client()->AddHistoryBlob("/h/d", blob);
  saveNotification(Notification("N1", "/h/a", "same"));
  saveNotification(Notification("N2", "/h/b", "same"));  // the same blob notified again
  // Inline payloads: the same twice, then neither a hash nor a payload twice.
  auto inline1 = Notification("N3", "/h/x", "");
  inline1.RawMessage.mutable_protocolmessage()
      ->mutable_historysyncnotification()
      ->set_initialhistbootstrapinlinepayload(blob.SerializeAsString());
  wa::UnwrapRaw(inline1);
  auto inline2 = inline1;
  inline2.Info.ID = "N4";
  saveNotification(inline1);
  saveNotification(inline2);
  saveNotification(Notification("N5", "/h/c", ""));
  saveNotification(Notification("N6", "/h/d", ""));
  historyTick(m());
  historyTick(m());
  EXPECT_EQ(blobs(), "4");  // same hash: 1; same inline payload: 1; neither: 2
  EXPECT_EQ(text("SELECT COUNT(*) FROM raw_event WHERE event_type = 'history_notification' AND normalized_at IS NULL"),
            "0");
  EXPECT_EQ(calls("SendProtocolMessageReceipt"), 6u);
  EXPECT_EQ(text("SELECT COUNT(*) FROM meta WHERE key LIKE 'history_blob:%'"), "4");
}

// A notification whose download keeps failing: 1 min, 5 min, 30 min, 2 h,
// 6 h, 12 h, 24 h, then given up at the 8th failure.
TEST_F(HistoryTest, NotificationBackOff) {
  client()->FailHistoryBlob("/h/1", base::Error("timeout"));
  const int64_t raw = saveNotification(Notification("N1", "/h/1", "e1"));
  const std::string id = std::to_string(raw);
  const int64_t delays[] = {kMin, 5 * kMin, 30 * kMin, 2 * kHour, 6 * kHour, 12 * kHour, 24 * kHour};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(i);
    historyTick(m());
    EXPECT_EQ(meta("history_attempts:" + id), std::to_string(i + 1));
    EXPECT_EQ(meta("history_next:" + id), std::to_string(now() + delays[i]));
    advance(delays[i] - 1);
    const size_t downloads = calls("DownloadHistorySync");
    historyTick(m());
    EXPECT_EQ(calls("DownloadHistorySync"), downloads);  // not due yet
    advance(1);
  }
  historyTick(m());
  EXPECT_EQ(normalised(raw), "1");
  EXPECT_EQ(text("SELECT status || ' ' || evidence FROM gap WHERE gap_type = 'history_download_failed'"),
            R"(open {"attempts":8,"error":"timeout"})");
}

// A blob that can't be filed stays in the raw log and is tried again on the
// same first seven delays, then every 30 days with fresh gap evidence.
TEST_F(HistoryTest, BlobBackOff) {
  int64_t raw = 0;
  store::testutil::MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
    auto r = store::AppendRaw(tx, "md_history", "history_sync:FULL", "\xff\xff not a blob");
    if (!r) return base::Fail(r.error());
    raw = *r;
    return {};
  });
  const std::string id = std::to_string(raw);
  const int64_t delays[] = {kMin,       5 * kMin,   30 * kMin, 2 * kHour, 6 * kHour,
                            12 * kHour, 24 * kHour, 30 * kDay, 30 * kDay};
  for (int i = 0; i < 9; i++) {
    SCOPED_TRACE(i);
    historyTick(m());
    EXPECT_EQ(meta("history_next:" + id), std::to_string(now() + delays[i]));
    advance(delays[i]);
  }
  EXPECT_EQ(normalised(raw), "0");
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(evidence, '$.attempts') FROM gap WHERE gap_type = "
                 "'history_normalise_failed'"),
            "open 9");
}

TEST_F(HistoryTest, LatestChatsHoldOlderMessagesBack) {
  // One old message of Bob's chat is in the archive already.
  deliver(testutil::Event({.chat = std::string(testutil::kBob),
                           .sender = std::string(testutil::kBob),
                           .id = "OLD0",
                           .ts = kT0 - 10 * kDay}));
  std::vector<HistMsg> msgs = {{"OLD0", kT0 - 10 * kDay},
                               {"OLD1", kT0 - 9 * kDay},
                               {"OLD2", kT0 - 8 * kDay},
                               {"NEW1", kT0 - kDay},
                               {"NEW2", kT0 - kHour}};
  client()->AddHistoryBlob("/h/1", Blob({Conversation(testutil::kBob, msgs)}));
  saveNotification(Notification("N1", "/h/1", "e1"));
  historyTick(m());
  EXPECT_EQ(text("SELECT group_concat(stanza_id, ' ') FROM (SELECT stanza_id FROM message WHERE chat_id = '" +
                 std::string(testutil::kBob) + "' ORDER BY ts_sent)"),
            "OLD0 NEW1 NEW2");
  const std::string blobRaw = text("SELECT raw_id FROM raw_event WHERE event_type LIKE 'history_sync:%'");
  EXPECT_EQ(text("SELECT messages || ' ' || ref FROM chat_keep_held"), "2 " + blobRaw);
  const std::string normalisedAt = text("SELECT normalized_at FROM raw_event WHERE raw_id = " + blobRaw);

  keepFull(testutil::kBob);
  advance(kMin);
  historyTick(m());  // brings the held blob in for Bob's chat
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE chat_id = '" + std::string(testutil::kBob) + "'"), "5");
  EXPECT_EQ(text("SELECT COUNT(*) FROM chat_keep_held"), "0");
  EXPECT_EQ(text("SELECT normalized_at FROM raw_event WHERE raw_id = " + blobRaw), normalisedAt);
}

// One message that fails costs only itself; a later clean filing of the blob
// closes the gap it opened.
TEST_F(HistoryTest, MessageFailuresAreIsolated) {
  exec(
      "CREATE TRIGGER no_bad BEFORE INSERT ON message WHEN NEW.stanza_id = 'BAD' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  client()->AddHistoryBlob(
      "/h/1", Blob({Conversation(testutil::kAnn, {{"G1", kT0 - kHour}, {"BAD", kT0 - kHour}, {"G2", kT0 - kHour}})}));
  saveNotification(Notification("N1", "/h/1", "e1"));
  historyTick(m());
  EXPECT_EQ(text("SELECT group_concat(stanza_id) FROM (SELECT stanza_id FROM message ORDER BY stanza_id)"), "G1,G2");
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(evidence, '$.count') || ' ' || "
                 "json_extract(evidence, '$.first[0].id') FROM gap WHERE gap_type = 'history_message_failed'"),
            "open 1 BAD");
  EXPECT_EQ(text("SELECT COUNT(*) FROM raw_event WHERE event_type LIKE 'history_sync:%' AND normalized_at IS NULL"),
            "0");

  exec("DROP TRIGGER no_bad;");
  m().historyRetried = false;  // as at the next start
  retryFailedHistoryOnce(m());
  EXPECT_EQ(text("SELECT COUNT(*) FROM message"), "3");
  EXPECT_EQ(text("SELECT status FROM gap WHERE gap_type = 'history_message_failed'"), "filled");
}

// A big blob is filed in chunks, each its own write. A chunk that fails
// leaves the blob unfiled (not counted, not marked) with the chunks before it
// kept and the point to go on from; the next filing goes on from there and
// the archive ends as after one whole filing.
TEST_F(HistoryTest, ABigBlobIsFiledInChunksAndGoesOnWhereItStopped) {
  const int ann = static_cast<int>(kHistoryChunk) + 100, bob = static_cast<int>(kHistoryChunk) - 50;
  auto h = Blob({Conversation(testutil::kAnn, recent("A", ann, kT0 - 20 * kHour)),
                 Conversation(testutil::kBob, recent("B", bob, kT0 - 20 * kHour))});
  auto saved = saveHistoryBlob(m(), h, "md_history", 0, "");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  const std::string raw = std::to_string(saved->rawID);

  int chunks = 0;
  setHook([&](Fault f, std::string_view id) -> base::Status {
    if (f != Fault::HistoryChunk) return base::Ok();
    EXPECT_EQ(id, raw);
    return ++chunks == 2 ? base::Status(base::Fail("injected")) : base::Ok();
  });
  auto first = normaliseHistory(m(), saved->rawID, "md_history", saved->payload, "");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(text("SELECT COUNT(*) FROM message"), std::to_string(kHistoryChunk)) << "the first chunk stays";
  EXPECT_EQ(normalised(saved->rawID), "0");
  EXPECT_EQ(l_->Status().HistoryBlobs, 0);
  EXPECT_EQ(text("SELECT json_extract(value, '$.conv') || ' ' || json_extract(value, '$.msg') FROM meta "
                 "WHERE key = 'history_resume:" +
                 raw + "'"),
            "0 " + std::to_string(kHistoryChunk));

  chunks = 0;
  setHook(nullptr);
  auto again = normaliseHistory(m(), saved->rawID, "md_history", saved->payload, "");
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ(text("SELECT COUNT(*) || ' ' || COUNT(DISTINCT stanza_id) FROM message"),
            std::to_string(ann + bob) + " " + std::to_string(ann + bob));
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE chat_id = '" + std::string(testutil::kAnn) + "'"),
            std::to_string(ann));
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE chat_id = '" + std::string(testutil::kBob) + "'"),
            std::to_string(bob));
  EXPECT_EQ(normalised(saved->rawID), "1");
  EXPECT_EQ(l_->Status().HistoryBlobs, 1);
  EXPECT_EQ(meta("history_resume:" + raw), "");
  EXPECT_EQ(text("SELECT COUNT(*) FROM gap WHERE gap_type = 'history_message_failed'"), "0");
}

// A live message that comes while a chunk of a big blob is being written is
// acknowledged without waiting for the chunk: kept in the raw journal, then
// filed and normalised once the archive is free.
TEST_F(HistoryTest, LiveMessagesDoNotWaitForAChunk) {
  auto h = Blob({Conversation(testutil::kAnn, recent("A", static_cast<int>(kHistoryChunk) + 10, kT0 - 20 * kHour))});
  auto saved = saveHistoryBlob(m(), h, "md_history", 0, "");
  ASSERT_TRUE(saved.has_value()) << saved.error().Message();
  std::promise<bool> acknowledged;
  std::future<bool> answer = acknowledged.get_future();
  std::thread live;
  int chunks = 0;
  setHook([&](Fault f, std::string_view) -> base::Status {
    if (f != Fault::HistoryChunk || ++chunks > 1) return base::Ok();
    // Inside the first chunk's write: the message comes on another thread,
    // and this one waits for its answer (a generous guard ends a wait that
    // only the chunk's end would end).
    live = std::thread([&] { acknowledged.set_value(client()->Deliver(testutil::Event({.id = "LIVE1", .ts = kT0}))); });
    EXPECT_EQ(answer.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the message waited for the chunk";
    return base::Ok();
  });
  auto filed = normaliseHistory(m(), saved->rawID, "md_history", saved->payload, "");
  ASSERT_TRUE(filed.has_value()) << filed.error().Message();
  setHook(nullptr);
  live.join();
  EXPECT_TRUE(answer.get());
  EXPECT_EQ(client()->Waiting(), 0u);
  db_->SettleJournal();
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE stanza_id = 'LIVE1'"), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM raw_event WHERE event_type = 'message' AND normalized_at IS NULL"), "0");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE stanza_id LIKE 'A%'"), std::to_string(kHistoryChunk + 10));
}

// A blob gone from the server is asked of the phone again; its answer comes
// back to the history worker, which downloads from the new path.
TEST_F(HistoryTest, ReuploadedBlobIsTakenUpAgain) {
  client()->SetRetryOutcome("N1", {wa::FakeRetryOutcome::kReuploaded, "/h/again", {}});
  client()->AddHistoryBlob("/h/again", Blob({Conversation(testutil::kAnn, {{"H1", kT0}})}));
  const int64_t raw = saveNotification(Notification("N1", "/h/gone", "e1"));
  historyTick(m());
  EXPECT_EQ(text("SELECT status FROM gap WHERE gap_type = 'history_download_failed'"), "recovering");
  EXPECT_EQ(client()->AnswerPhone(), 1);  // through the event handler
  EXPECT_EQ(normalised(raw), "0");
  historyTick(m());
  EXPECT_EQ(normalised(raw), "1");
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE stanza_id = 'H1'"), "1");
  EXPECT_EQ(text("SELECT status FROM gap WHERE gap_type = 'history_download_failed'"), "filled");
}

TEST_F(HistoryTest, ReuploadRefusedLeavesTheGapOpen) {
  client()->SetRetryOutcome("N1", {wa::FakeRetryOutcome::kNotOnPhone, "", {}});
  const int64_t raw = saveNotification(Notification("N1", "/h/gone", "e1"));
  historyTick(m());
  EXPECT_EQ(client()->AnswerPhone(), 1);
  EXPECT_EQ(normalised(raw), "1");
  EXPECT_EQ(text("SELECT status || ' ' || json_extract(evidence, '$.error') FROM gap WHERE gap_type = "
                 "'history_download_failed'"),
            std::string("open ") + wa::kNotAvailableOnPhone.text);
}

TEST_F(HistoryTest, NothingDownloadedUnlessLoggedIn) {
  client()->AddHistoryBlob("/h/1", Blob({Conversation(testutil::kAnn, {{"H1", kT0}})}));
  const int64_t raw = saveNotification(Notification("N1", "/h/1", "e1"));
  client()->Disconnect();
  historyTick(m());
  EXPECT_EQ(normalised(raw), "0");
  // Saved blobs are filed while paired, logged in or not.
  store::testutil::MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
    auto r = store::AppendRaw(tx, "md_history", "history_sync:RECENT",
                              Blob({Conversation(testutil::kAnn, {{"H2", kT0}})}).SerializeAsString());
    return r ? base::Ok() : base::Fail(r.error());
  });
  historyTick(m());
  EXPECT_EQ(text("SELECT COUNT(*) FROM message WHERE stanza_id = 'H2'"), "1");
  EXPECT_EQ(l_->Status().HistoryBlobs, 1);
}

}  // namespace
}  // namespace pel::listener
