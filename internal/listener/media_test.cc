#include <gtest/gtest.h>

#include <fstream>

#include "internal/listener/workers_testutil.h"
#include "internal/store/hold.h"

namespace pel::listener {
namespace {

using testutil::kDay;
using testutil::kHour;
using testutil::kMin;
using testutil::kT0;

wa::FakeMedia served(std::string bytes) {
  wa::FakeMedia f;
  f.bytes = std::move(bytes);
  return f;
}

constexpr int64_t kMidnight = kT0 - 10 * kHour;

class MediaTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
    keepFull(testutil::kAnn);
    setMode("any");
  }
  // An image message whose file the fake serves at /m/<id> (unless bytes is
  // empty); returns its message id.
  int64_t image(std::string_view chat, std::string_view id, const std::string& bytes, int64_t ts,
                std::string_view sender = "") {
    wa::MessageEvent ev;
    ev.Info.Chat = testutil::Addr(chat);
    ev.Info.Sender = testutil::Addr(sender.empty() ? chat : sender);
    ev.Info.IsGroup = ev.Info.Chat.server == wa::kGroupServer;
    ev.Info.ID = std::string(id);
    ev.Info.Timestamp = ts;
    auto* img = ev.RawMessage.mutable_imagemessage();
    img->set_mimetype("image/jpeg");
    img->set_filesha256(base::Sha256(bytes.empty() ? std::string(id) : bytes));
    img->set_fileencsha256(base::Sha256("enc" + std::string(id)));
    img->set_mediakey(std::string(32, 'k'));
    img->set_directpath("/m/" + std::string(id));
    wa::UnwrapRaw(ev);
    deliver(ev);
    if (!bytes.empty()) client()->AddMedia("/m/" + std::string(id), served(bytes));
    return std::stoll(text("SELECT message_id FROM message WHERE stanza_id = '" + std::string(id) + "'"));
  }
  std::string row(int64_t id) {
    return text("SELECT fetch_status, fetch_attempts, COALESCE(next_attempt_at - " + std::to_string(now()) +
                ", 'null'), COALESCE(last_error, '') FROM message_media WHERE message_id = " + std::to_string(id));
  }
  MediaJob job(int64_t id) {
    for (auto& j : nextMediaJobs(m(), 100)) {
      if (j.messageID == id) return j;
    }
    ADD_FAILURE() << "no job for " << id;
    return {};
  }
};

TEST_F(MediaTest, StoresTrackedAndHoldsOthers) {
  const int64_t a = image(testutil::kAnn, "A1", "ann's photo", kT0 - kHour);
  const int64_t b = image(testutil::kBob, "B1", "bob's photo", kT0 - kHour);
  auto jobs = nextMediaJobs(m(), 8);
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].messageID, a);  // tracked chats first
  EXPECT_FALSE(jobs[0].held);
  EXPECT_TRUE(jobs[1].held);
  mediaTick(m());
  EXPECT_EQ(text("SELECT group_concat(fetch_status) FROM message_media"), "stored,stored");
  EXPECT_EQ(text("SELECT group_concat(message_id) FROM media_hold"), std::to_string(b));
  EXPECT_EQ(l_->Status().MediaStored, 2);
  auto rel = text(
      "SELECT rel_path FROM media_object WHERE sha256 = (SELECT sha256 FROM message_media WHERE "
      "message_id = " +
      std::to_string(a) + ")");
  EXPECT_EQ(*base::ReadFile(dir_.path() / "vault" / rel), "ann's photo");
  EXPECT_TRUE(nextMediaJobs(m(), 8).empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "vault" / "tmp"));
}

TEST_F(MediaTest, HashMismatchIsRefused) {
  const int64_t a = image(testutil::kAnn, "A1", "the bytes", kT0);
  client()->AddMedia("/m/A1", served("other bytes"));  // not what the message declared
  fetch(m(), job(a));
  EXPECT_EQ(row(a), "pending|1|60000|" + std::string(wa::kHashMismatch.text));
  EXPECT_EQ(text("SELECT COUNT(*) FROM media_object"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "vault" / "tmp"));
}

// Failures other than 404/410: the delay grows with the attempts, and the
// 12th failure ends the file.
TEST_F(MediaTest, OtherFailuresBackOff) {
  const int64_t a = image(testutil::kAnn, "A1", "", kT0);
  client()->FailMedia("/m/A1", base::Error("connection reset"));
  const int64_t delays[] = {kMin,       5 * kMin,   30 * kMin,  2 * kHour,  12 * kHour, 24 * kHour,
                            24 * kHour, 24 * kHour, 24 * kHour, 24 * kHour, 24 * kHour};
  for (int i = 0; i < 11; i++) {
    SCOPED_TRACE(i);
    auto jobs = nextMediaJobs(m(), 8);
    ASSERT_EQ(jobs.size(), 1u);
    fetch(m(), jobs[0]);
    EXPECT_EQ(row(a), fmt::format("pending|{}|{}|connection reset", i + 1, delays[i]));
    advance(delays[i] - 1);
    EXPECT_TRUE(nextMediaJobs(m(), 8).empty());  // not before its time
    advance(1);
  }
  fetch(m(), job(a));
  EXPECT_EQ(row(a), "unrecoverable|12|86400000|connection reset");
  EXPECT_TRUE(nextMediaJobs(m(), 8).empty());

  // A row that already has its file from another copy ends "stored".
  const int64_t b = image(testutil::kAnn, "A2", "", kT0);
  client()->FailMedia("/m/A2", base::Error("connection reset"));
  exec(
      "INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) "
      "VALUES (zeroblob(32), 1, 'x', 0);"
      "UPDATE message_media SET sha256 = zeroblob(32), fetch_attempts = 11 WHERE message_id = " +
      std::to_string(b) + ";");
  mediaFailed(m(), base::Error("connection reset"), job(b));
  EXPECT_EQ(row(b), "stored|12|86400000|connection reset");
}

// 404/410 by tracked chat, attempts and whether the phone may be asked now.
TEST_F(MediaTest, GoneFromTheServer) {
  struct Row {
    const char* label;
    bool tracked;
    int attempts;
    const char* mode;
    int64_t at;
    bool receiptFails;
    std::string want;
    size_t receipts;
  } rows[] = {
      {"untracked", false, 0, "any", kT0, false,
       "expired|0|null|expired on WhatsApp's servers; the phone backup may still have it", 0},
      {"tracked, phone allowed", true, 0, "any", kT0, false,
       "retry_requested|1|21600000|expired on server; re-upload requested", 1},
      {"tracked at 14:00 in night mode", true, 0, "night", kMidnight + 14 * kHour, false,
       fmt::format("pending|0|{}|expired on server; the phone is asked to send it again at night", 11 * kHour), 0},
      {"tracked, asked thrice already", true, 3, "any", kT0, false,
       "expired|3|null|expired on WhatsApp's servers; the phone backup may still have it", 0},
      {"tracked, receipt fails", true, 0, "any", kT0, true,
       "expired|0|null|expired on WhatsApp's servers; the phone backup may still have it", 1},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    at(r.at);
    setMode(r.mode);
    const std::string id = "G" + std::to_string(n++);
    const int64_t msg = image(r.tracked ? testutil::kAnn : testutil::kBob, id, "", r.at);
    exec("UPDATE message_media SET fetch_attempts = " + std::to_string(r.attempts) +
         " WHERE message_id = " + std::to_string(msg) + ";");
    if (r.receiptFails) client()->FailMediaRetryReceipt(base::Error("offline"));  // the last row
    const size_t before = calls("SendMediaRetryReceipt");
    mediaFailed(m(), base::Error(wa::kMediaNotFound), job(msg));
    EXPECT_EQ(row(msg), r.want);
    EXPECT_EQ(calls("SendMediaRetryReceipt") - before, r.receipts);
  }
}

TEST_F(MediaTest, NightWaitThenReuploadRequest) {
  setMode("night");
  at(kMidnight + 14 * kHour);
  const int64_t a = image(testutil::kAnn, "A1", "", now());
  fetch(m(), job(a));  // the fake has no such file: 404
  EXPECT_EQ(row(a).substr(0, 10), "pending|0|");
  at(kMidnight + kDay + kHour - 1);
  EXPECT_TRUE(nextMediaJobs(m(), 8).empty());
  at(kMidnight + kDay + kHour);
  fetch(m(), job(a));
  EXPECT_EQ(row(a), "retry_requested|1|21600000|expired on server; re-upload requested");
  EXPECT_EQ(calls("SendMediaRetryReceipt"), 1u);
}

// The phone's answers to a re-upload request.
TEST_F(MediaTest, MediaRetryAnswers) {
  struct Row {
    const char* label;
    wa::FakeRetryOutcome outcome;
    std::string want;  // status|attempts|path|error
  } rows[] = {
      {"uploaded again", {wa::FakeRetryOutcome::kReuploaded, "/m/new", {}}, "pending|1|/m/new|null"},
      {"not on the phone",
       {wa::FakeRetryOutcome::kNotOnPhone, "", {}},
       "not_on_phone|1|/m/R1|the sender no longer has this file"},
      {"failed",
       {wa::FakeRetryOutcome::kFailed, "", wa::proto::MediaRetryNotification::NOT_FOUND},
       "expired|1|/m/R2|re-upload failed: NOT_FOUND"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string id = "R" + std::to_string(n++);
    const int64_t msg = image(testutil::kAnn, id, "", now());
    client()->SetRetryOutcome(id, r.outcome);
    mediaFailed(m(), base::Error(wa::kMediaGone), job(msg));
    ASSERT_EQ(client()->AnswerPhone(), 1);
    EXPECT_EQ(text("SELECT fetch_status || '|' || fetch_attempts || '|' || direct_path || '|' || "
                   "COALESCE(CASE WHEN fetch_status = 'pending' THEN next_attempt_at ELSE last_error END, 'null') "
                   "FROM message_media WHERE message_id = " +
                   std::to_string(msg)),
              r.want);
  }
}

// An answer is matched by chat, direction and sender; one that names another
// chat is used only when it opens with the waiting row's key and says the
// file was uploaded again.
TEST_F(MediaTest, MediaRetryFromAnotherChat) {
  const int64_t msg = image(testutil::kGroup, "X1", "", now(), testutil::kBob);
  keepFull(testutil::kGroup);
  mediaFailed(m(), base::Error(wa::kMediaGone), job(msg));
  ASSERT_EQ(row(msg).substr(0, 16), "retry_requested|");
  const std::string key(32, 'k');
  auto answer = [&](std::string_view chat, std::string_view sender, wa::FakeRetryOutcome o) {
    client()->SetRetryOutcome("X1", o);
    wa::MessageInfo info;
    info.Chat = testutil::Addr(chat);
    info.Sender = testutil::Addr(sender);
    info.ID = "X1";
    ASSERT_TRUE(client()->SendMediaRetryReceipt(base::Context::Background(), info, key).has_value());
    ASSERT_EQ(client()->AnswerPhone(), 1);
  };
  struct Row {
    const char* label;
    std::string_view chat, sender;
    wa::FakeRetryOutcome outcome;
    const char* want;
  } rows[] = {
      {"other chat, not on phone",
       testutil::kAnn,
       testutil::kAnn,
       {wa::FakeRetryOutcome::kNotOnPhone, "", {}},
       "retry_requested|/m/X1"},
      {"same chat, another sender",
       testutil::kGroup,
       testutil::kAnn,
       {wa::FakeRetryOutcome::kNotOnPhone, "", {}},
       "retry_requested|/m/X1"},
      {"other chat, failed",
       testutil::kAnn,
       testutil::kAnn,
       {wa::FakeRetryOutcome::kFailed, "", wa::proto::MediaRetryNotification::GENERAL_ERROR},
       "retry_requested|/m/X1"},
      {"other chat, uploaded again",
       testutil::kAnn,
       testutil::kAnn,
       {wa::FakeRetryOutcome::kReuploaded, "/m/X1b", {}},
       "pending|/m/X1b"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    answer(r.chat, r.sender, r.outcome);
    EXPECT_EQ(
        text("SELECT fetch_status || '|' || direct_path FROM message_media WHERE message_id = " + std::to_string(msg)),
        r.want);
  }
}

TEST_F(MediaTest, DownloadWindowOfUntrackedChats) {
  image(testutil::kAnn, "T100", "", kT0 - 100 * kDay);
  image(testutil::kBob, "U8", "", kT0 - 8 * kDay);
  image(testutil::kBob, "U61", "", kT0 - 61 * kDay);
  exec(
      "UPDATE message_media SET media_key = NULL WHERE message_id = (SELECT message_id FROM message WHERE "
      "stanza_id = 'U61');");
  image(testutil::kBob, "U59", "", kT0 - 59 * kDay);
  auto ids = [&] {
    std::string out;
    for (const auto& j : nextMediaJobs(m(), 8)) out += j.stanza + " ";
    return out;
  };
  struct Row {
    int days;
    const char* want;
  } rows[] = {{7, "T100 "}, {30, "T100 U8 "}, {0, "T100 U8 U59 "}, {60, "T100 U8 U59 "}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.days);
    ASSERT_TRUE(store::SetHoldDays(*db_, base::Context::Background(), r.days).has_value());
    EXPECT_EQ(ids(), r.want);
  }
}

// Peak resident memory of the process, in bytes.
int64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

TEST_F(MediaTest, LargeDownloadStreams) {
  constexpr uint64_t kSize = uint64_t{1} << 30;
  auto space = store::DiskFree(dir_.path());
  if (!space || space->free < 3 * kSize) GTEST_SKIP() << "needs 3 GiB free";
  auto gen = [](uint64_t off, char* out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((off + i) * 2654435761u >> 24);
  };
  base::Sha256Hasher h;
  std::string buf(1 << 20, '\0');
  for (uint64_t off = 0; off < kSize; off += buf.size()) {
    gen(off, buf.data(), buf.size());
    h.Update(buf);
  }
  const std::string sha = h.Final();
  const int64_t msg = image(testutil::kAnn, "BIG", "", now());
  exec("UPDATE message_media SET wa_file_sha256 = X'" + base::Hex(sha) + "' WHERE message_id = " + std::to_string(msg) +
       ";");
  wa::FakeMedia big;
  big.size = kSize;
  big.gen = gen;
  client()->AddMedia("/m/BIG", big);
  const int64_t before = peakRSS();
  fetch(m(), job(msg));
  EXPECT_EQ(row(msg).substr(0, 7), "stored|");
  EXPECT_LT(peakRSS() - before, int64_t{64} << 20);
  EXPECT_EQ(text("SELECT size_bytes FROM media_object"), std::to_string(kSize));
}

}  // namespace
}  // namespace pel::listener
