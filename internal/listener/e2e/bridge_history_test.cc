// Live capture's history and its requests to the phone: blobs inline and
// downloaded, filed once and receipted only once filed, blobs gone from the
// server and an on-demand request answered, each over the scripted fake, the
// simulator and the real bridge with the fake WhatsApp on loopback; and,
// through the bridge, a message that did not decrypt recovered from the
// phone. ctest runs these with PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "internal/base/clock.h"
#include "internal/base/fs.h"
#include "internal/base/text.h"
#include "internal/listener/e2e/bridge_live.h"
#include "internal/listener/e2e/client_world.h"
#include "internal/listener/workers.h"

namespace pel::listener {
namespace {

using base::Json;
using testutil::HistoryBytes;
using testutil::kContact;

class BridgeHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    live_.Start();
    l_ = &live_.listener();
  }

  Json call(Json cmd) { return live_.call(std::move(cmd)); }
  void saved(const std::string& id) { live_.saved(id); }
  std::string text(std::string_view sql) { return store::testutil::RowOf(live_.db(), sql); }
  // The phone writes to a chat from the account: the device then has a
  // session with the phone, as it has from the phone's first history.
  void phoneWrites(std::string_view chat) {
    Json sent = call({{"cmd", "send_as_me"}, {"chat", chat}, {"text", "from my phone"}});
    saved(sent.value("id", ""));
  }

  testutil::BridgeLive live_;
  Listener* l_ = nullptr;
};

// What the history worker relies on, the same from every world of
// client_world.h (the scripted fake, the simulator and the bridge with the
// fake WhatsApp), one fixture per client.
class HistoryContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    w_ = testutil::MakeClientWorld(GetParam());
    ASSERT_TRUE(w_);
    w_->Start(HistoryBytes("od-", 2, wa::proto::ON_DEMAND));
  }
  std::string text(std::string_view sql) { return store::testutil::RowOf(w_->db(), sql); }
  void exec(std::string_view sql) { store::testutil::MustExec(w_->db(), sql); }
  void tick() { historyTick(w_->listener().impl()); }

  std::unique_ptr<testutil::ClientWorld> w_;
};

// Inline and downloaded, a blob arrives with its exact bytes and is filed
// once: the "hist_sync" receipt goes out only after the blob is in the raw
// log, and the same blob notified again is neither downloaded nor filed twice.
TEST_P(HistoryContract, BlobsArriveExactAndAreFiledOnce) {
  struct Row {
    const char* name;
    bool inlined;
  };
  for (const Row& row : {Row{"inline", true}, Row{"downloaded", false}}) {
    SCOPED_TRACE(row.name);
    const std::string prefix = std::string(row.name).substr(0, 3) + "-";
    const std::string bytes = HistoryBytes(prefix, 3);
    const std::string id = w_->Notify(testutil::Note(bytes, row.inlined));
    EXPECT_EQ(w_->Receipts(id, "hist_sync"), 0) << "the library receipted the notification on arrival";
    const size_t downloads = w_->Downloads();
    tick();
    EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type = 'history_sync:INITIAL_BOOTSTRAP' AND "
                   "lower(hex(payload)) = '" +
                   base::Hex(bytes) + "'"),
              "1")
        << "the blob's exact bytes, once";
    EXPECT_EQ(text("SELECT count(*) FROM message WHERE stanza_id LIKE '" + prefix + "%'"), "3");
    EXPECT_EQ(w_->Downloads(), downloads + (row.inlined ? 0 : 1));
    w_->AwaitReceipt(id, "hist_sync");
    EXPECT_EQ(w_->Receipts(id, "hist_sync"), 1);

    const std::string again = w_->NotifyAgain(id);
    tick();
    w_->AwaitReceipt(again, "hist_sync");
    EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type LIKE 'history_sync:%' AND lower(hex(payload)) = '" +
                   base::Hex(bytes) + "'"),
              "1");
    EXPECT_EQ(text("SELECT count(*) FROM message WHERE stanza_id LIKE '" + prefix + "%'"), "3");
    EXPECT_EQ(w_->Downloads(), downloads + (row.inlined ? 0 : 1)) << "downloaded again";
    EXPECT_EQ(
        text("SELECT count(*) FROM raw_event WHERE event_type = 'history_notification' AND normalized_at IS NULL"),
        "0");
  }
}

// A blob the archive could not keep is not receipted; the next try that
// keeps it is.
TEST_P(HistoryContract, NoReceiptWhenTheBlobWasNotSaved) {
  exec(
      "CREATE TRIGGER no_blobs BEFORE INSERT ON raw_event WHEN NEW.event_type LIKE 'history_sync:%' "
      "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;");
  const std::string id = w_->Notify(testutil::Note(HistoryBytes("fail-", 2)));
  tick();
  EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type LIKE 'history_sync:%'"), "0");
  EXPECT_EQ(text("SELECT value FROM meta WHERE key LIKE 'history_attempts:%'"), "1");
  exec("DROP TRIGGER no_blobs; DELETE FROM meta WHERE key LIKE 'history_next:%';");
  // A receipt already on its way would come before the one of the next try.
  tick();
  w_->AwaitReceipt(id, "hist_sync");
  EXPECT_EQ(w_->Receipts(id, "hist_sync"), 1) << "receipted while the blob was not saved";
  EXPECT_EQ(text("SELECT count(*) FROM message WHERE stanza_id LIKE 'fail-%'"), "2");
}

// A blob gone from the media server: the phone is asked to upload it again
// and the notification waits in a "recovering" gap with the status's text.
TEST_P(HistoryContract, GoneBlobsAskThePhoneAgain) {
  for (int status : {404, 410}) {
    if (!w_->Answers(status)) continue;
    SCOPED_TRACE(status);
    const std::string id = w_->Notify(testutil::Note(HistoryBytes("gone-", 1), false, status));
    tick();
    w_->AwaitReceipt(id, "server-error");
    EXPECT_EQ(text("SELECT status || ' ' || json_extract(evidence, '$.error') FROM gap WHERE gap_type = "
                   "'history_download_failed' ORDER BY gap_id DESC LIMIT 1"),
              "recovering download failed with status code " + std::to_string(status));
    EXPECT_EQ(w_->Receipts(id, "hist_sync"), 0);
    EXPECT_EQ(
        text("SELECT count(*) FROM raw_event WHERE event_type = 'history_notification' AND normalized_at IS NULL"),
        "0");
  }
  EXPECT_EQ(text("SELECT count(*) FROM raw_event WHERE event_type LIKE 'history_sync:%'"), "0");
}

// Older history of a chat: the request reaches the phone with the chat's
// oldest message as anchor, and the answer is filed as on-demand history.
TEST_P(HistoryContract, OnDemandRequestAndItsAnswer) {
  const std::string chat = std::string(kContact) + "@s.whatsapp.net";
  w_->Live(chat, "3EB0ANCHOR", "the newest", false);
  w_->Live(chat, "3EB0MINE", "from my phone", true);
  auto asked = w_->listener().RequestHistory(chat);
  ASSERT_TRUE(asked) << asked.error().Message();
  const testutil::OnDemandAsk ask = w_->LastOnDemandAsk();
  EXPECT_EQ(ask.type, "HISTORY_SYNC_ON_DEMAND");
  EXPECT_EQ(ask.chat, chat);
  EXPECT_EQ(ask.oldestID, "3EB0ANCHOR");
  EXPECT_EQ(ask.count, 50);

  w_->AnswerOnDemand(ask);
  tick();
  EXPECT_EQ(
      text("SELECT count(*) FROM raw_event WHERE event_type = 'history_sync:ON_DEMAND' AND source = 'md_ondemand'"),
      "1");
  EXPECT_EQ(text("SELECT count(*) FROM message WHERE stanza_id LIKE 'od-%'"), "2");
  EXPECT_EQ(w_->listener().Progress(chat).got, 2);
}

INSTANTIATE_TEST_SUITE_P(EveryClient, HistoryContract, ::testing::ValuesIn(testutil::kClients),
                         [](const auto& p) { return std::string(p.param); });

// A message that did not decrypt is asked of the phone, whose answer wraps
// the message's stored record; it ends in the archive as the message itself
// and fills the gap.
TEST_F(BridgeHistory, UndecryptableMessageRecoveredFromThePhone) {
  const std::string chat = std::string(kContact) + "@s.whatsapp.net";
  phoneWrites(chat);
  Json spoilt = call({{"cmd", "send"}, {"from", kContact}, {"text", "x"}, {"msg_id", "3EB0LOST"}, {"corrupt", true}});
  call({{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", "3EB0LOST"}, {"type", "retry"}}}});
  EXPECT_EQ(text("SELECT status FROM gap WHERE gap_type = 'undecryptable' AND key = '3EB0LOST'"), "recovering");
  ASSERT_TRUE(l_->SetPhoneRequests("any"));
  {
    // The worker asks once the gap is an hour old.
    const int64_t later = base::NowMS() + 2 * 3'600'000;
    base::ScopedClock clock([later] { return later; });
    undecryptableTick(l_->impl());
  }
  // The library may ask the phone by itself as well; the worker's request
  // is the one that names the message.
  Json req;
  for (int skip = 0;; skip++) {
    req = call({{"cmd", "peer_request"}, {"skip", skip}});
    const Json& asks = req["request"]["placeholderMessageResendRequest"];
    if (asks.is_array() && !asks.empty() && asks[0]["messageKey"].value("id", "") == "3EB0LOST") break;
  }
  Json answer = call({{"cmd", "resend_answer"},
                      {"request_id", req.value("id", "")},
                      {"chat", chat},
                      {"msg_id", "3EB0LOST"},
                      {"text", "the message that did not decrypt"},
                      {"t", 1'700'000'500}});
  saved(answer.value("id", ""));
  EXPECT_EQ(text("SELECT body || '|' || chat_id FROM message WHERE stanza_id = '3EB0LOST' AND is_stub = 0"),
            "the message that did not decrypt|" + chat);
  EXPECT_EQ(text("SELECT status FROM gap WHERE gap_type = 'undecryptable' AND key = '3EB0LOST'"), "filled");
}

// The downloaded blob's plaintext is written inside the data folder's own
// temporary folder, never in the system's, and is gone once it is filed.
TEST_F(BridgeHistory, TheBlobsPlaintextStaysInTheDataFolder) {
  store::testutil::TempDir system;
  const std::filesystem::path own = live_.db().Dir / "tmp";
  ASSERT_TRUE(base::MakeDirs(own));
  const char* before = ::getenv("TMPDIR");
  const std::string formerTmp = before ? before : "";
  ::setenv("TMPDIR", system.path().c_str(), 1);
  struct Watch {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ~Watch() { ::close(fd); }
    // The names created and removed so far, from the events queued.
    std::pair<std::set<std::string>, std::set<std::string>> drain() const {
      std::set<std::string> made, gone;
      alignas(inotify_event) char buf[64 * 1024];
      for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
          auto* e = reinterpret_cast<inotify_event*>(p);
          if (e->len > 0) (e->mask & (IN_CREATE | IN_MOVED_TO) ? made : gone).insert(e->name);
          p += sizeof(inotify_event) + e->len;
        }
      }
      return {made, gone};
    }
  } sysWatch, ownWatch;
  const uint32_t events = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM;
  ASSERT_GE(::inotify_add_watch(sysWatch.fd, system.path().c_str(), events), 0);
  ASSERT_GE(::inotify_add_watch(ownWatch.fd, own.c_str(), events), 0);

  const std::string bytes = testutil::HistoryBytes("tmp-", 2);
  Json sent = call({{"cmd", "send_history"}, {"history", base::Base64Encode(bytes)}, {"inline", false}});
  const std::string id = sent.value("id", "");
  saved(id);
  historyTick(l_->impl());
  call({{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", id}, {"type", "hist_sync"}}}});
  if (before) {
    ::setenv("TMPDIR", formerTmp.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(text("SELECT count(*) FROM message WHERE stanza_id LIKE 'tmp-%'"), "2") << "filed";
  auto [sysMade, sysGone] = sysWatch.drain();
  EXPECT_TRUE(sysMade.empty()) << "a file in the system's temporary folder: " << *sysMade.begin();
  auto [made, gone] = ownWatch.drain();
  EXPECT_FALSE(made.empty()) << "the blob went through no file of the data folder";
  EXPECT_EQ(made, gone) << "every file made for the blob is removed";
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(own, ec)) << own;
}

// What the device announces when it is linked carries the history it asks
// the phone for.
TEST(BridgeDeviceProps, TheLinkedDeviceAsksForTheHistoryLimitsSet) {
  ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
  const wa::DeviceProps before = wa::GetDeviceProps();
  wa::DeviceProps p = before;
  p.requireFullSync = true;
  p.fullSyncDaysLimit = 3650;
  p.fullSyncSizeMbLimit = 102400;
  p.storageQuotaMb = 102400;
  wa::SetDeviceProps(p);
  testutil::BridgeLive live;
  live.Start();
  wa::SetDeviceProps(before);
  Json reg = live.call({{"cmd", "until"}, {"kind", "registration"}});
  const Json& h = reg["deviceProps"]["historySyncConfig"];
  EXPECT_EQ(h.value("fullSyncDaysLimit", 0), 3650) << reg.dump();
  EXPECT_EQ(h.value("fullSyncSizeMbLimit", 0), 102400);
  EXPECT_EQ(h.value("storageQuotaMb", 0), 102400);
  EXPECT_TRUE(reg["deviceProps"].value("requireFullSync", false));
}

}  // namespace
}  // namespace pel::listener
