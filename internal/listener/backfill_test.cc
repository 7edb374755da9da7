#include <gtest/gtest.h>

#include "internal/listener/history_testutil.h"
#include "internal/sqlite/steps.h"

namespace pel::listener {
namespace {

using testutil::Blob;
using testutil::Conversation;
using testutil::HistMsg;
using testutil::kMin;
using testutil::kT0;

class BackfillTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    start();
    setMode("any");
    // Ann's chat holds 10 live messages; the phone holds 130 older ones.
    for (int i = 0; i < 10; i++) {
      deliver(testutil::Event({.id = fmt::format("L{:03}", i), .ts = kT0 - (10 - i) * kMin}));
    }
    for (int i = 0; i < 130; i++) phone_.push_back({fmt::format("P{:03}", i), kT0 - (1000 - i) * kMin});
    keepFull(testutil::kAnn);
    client()->SetHistoryPhone([this](const auto& req) -> std::optional<wa::proto::HistorySync> {
      asked_.push_back(req.oldestmsgid());
      if (silent_) return std::nullopt;
      std::vector<HistMsg> page;
      for (const auto& hm : phone_) {
        if (hm.ts < req.oldestmsgtimestampms()) page.push_back(hm);
      }
      if (page.size() > 50) page.erase(page.begin(), page.end() - 50);
      if (repeat_) page = {phone_.back()};
      auto blob = Blob({Conversation(req.chatjid(), page)}, wa::proto::ON_DEMAND);
      blob.set_chunkorder(static_cast<uint32_t>(asked_.size()));  // each answer its own file
      return blob;
    });
  }
  // One round: a backfill tick, the phone's answer through the event handler,
  // and the history worker filing it.
  void round() {
    advance(30'000);
    backfillTick(m(), bf_);
    client()->AnswerPhone();
    historyTick(m());
  }
  std::string oldest() {
    return text("SELECT stanza_id FROM message WHERE chat_id = '" + std::string(testutil::kAnn) +
                "' ORDER BY ts_sent LIMIT 1");
  }

  std::vector<HistMsg> phone_;
  std::vector<std::string> asked_;
  bool silent_ = false, repeat_ = false;
  Backfill bf_;
};

// The anchor moves back page by page until the phone answers with nothing.
TEST_F(BackfillTest, WalksBackUntilTheStart) {
  EXPECT_EQ(l_->Progress(testutil::kAnn).state, "waiting");
  std::vector<std::string> oldestAfter;
  for (int i = 0; i < 6 && asked_.size() < 4; i++) {
    const size_t before = asked_.size();
    round();
    if (asked_.size() > before) oldestAfter.push_back(oldest());
  }
  EXPECT_EQ(asked_, (std::vector<std::string>{"L000", "P080", "P030", "P000"}));
  EXPECT_EQ(oldestAfter, (std::vector<std::string>{"P080", "P030", "P000", "P000"}));
  const auto p = l_->Progress(testutil::kAnn);
  EXPECT_EQ(p.state, "done");
  EXPECT_EQ(p.got, 130);
  EXPECT_EQ(p.requests, 4);
  EXPECT_EQ(ToJSON(p),
            fmt::format(R"({{"state":"done","mode":"any","got":130,"oldest":{},"requests":4}})", kT0 - 1000 * kMin));
  // A chat that is done is not asked again.
  for (int i = 0; i < 5; i++) round();
  EXPECT_EQ(asked_.size(), 4u);
  EXPECT_EQ(text("SELECT COUNT(*) FROM raw_event WHERE source = 'md_ondemand'"), "4");
}

TEST_F(BackfillTest, AnswersThatBringNothingOlderEndIt) {
  repeat_ = true;  // the phone keeps sending the same newest message
  for (int i = 0; i < 10; i++) round();
  EXPECT_EQ(asked_.size(), 4u);  // the first answer moved the anchor; three more brought nothing
  EXPECT_EQ(l_->Progress(testutil::kAnn).state, "done");
}

TEST_F(BackfillTest, SilentPhoneIsAskedLessAndLess) {
  silent_ = true;
  std::vector<int64_t> at;
  const int64_t start = now();
  for (int i = 0; i < 6 * 60 * 6; i++) {  // six hours of 10-second ticks
    advance(10'000);
    const size_t n = asked_.size();
    backfillTick(m(), bf_);
    if (asked_.size() > n) at.push_back((now() - start) / 10'000);
  }
  // In ticks: asked first at once, then 10 min after each unanswered
  // request's expiry, the wait doubling: 10, 20, 40, 80 min.
  EXPECT_EQ(at, (std::vector<int64_t>{1, 122, 303, 604, 1145}));
  EXPECT_EQ(l_->Progress(testutil::kAnn).state, "waiting");
}

TEST_F(BackfillTest, AskNowTwiceSendsOneRequest) {
  setMode("off");
  EXPECT_EQ(l_->Progress(testutil::kAnn).state, "off");
  silent_ = true;
  ASSERT_TRUE(l_->AskNow(testutil::kAnn).has_value());
  advance(kMin);
  ASSERT_TRUE(l_->AskNow(testutil::kAnn).has_value());
  EXPECT_EQ(asked_.size(), 1u);
  EXPECT_EQ(m().burst[std::string(testutil::kAnn)], now() + 20 * kMin);
  EXPECT_EQ(l_->Progress(testutil::kAnn).state, "asking");
  // In mode "off" the burst still asks once nothing is pending.
  advance(10 * kMin);  // the request went unanswered
  backfillTick(m(), bf_);
  EXPECT_EQ(asked_.size(), 2u);
}

TEST_F(BackfillTest, ProgressStates) {
  struct Row {
    const char* label;
    std::function<void()> setup;
    const char* want;
  } rows[] = {
      {"waiting", [] {}, "waiting"},
      {"night mode by day", [this] { setMode("night"); }, "night"},
      {"off", [this] { setMode("off"); }, "off"},
      {"asking", [this] { ASSERT_TRUE(l_->AskNow(testutil::kAnn).has_value()); }, "asking"},
      {"done", [this] { exec("UPDATE chat_sync_state SET history_exhausted = 1;"); }, "done"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    r.setup();
    EXPECT_EQ(l_->Progress(testutil::kAnn).state, r.want);
  }
  // Only export rows: nothing to ask with.
  exec(
      "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES ('export:shop', 'group', 0, 'export_txt');"
      "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
      "VALUES ('export_txt', 'x', 0, x'00', x'00', x'00');"
      "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
      "VALUES ('export:shop', 'x-00000000000000000001', 0, 'text', 1, 1, 'export_txt', last_insert_rowid());");
  EXPECT_EQ(l_->Progress("export:shop").state, "no_anchor");
}

// Choosing the next chat to ask for visits the messages of the few chats it
// may name, not of every chat kept in full: a tick every ten seconds on an
// archive of thousands of chats stays as cheap as on one of a few.
TEST_F(BackfillTest, ChoosingTheNextChatVisitsFewChatsMessages) {
  exec(
      "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
      "VALUES ('export_txt', 'x', 0, x'00', x'00', x'00');");
  int next = 0;
  // Chats kept in full, each with 60 imported messages older than its one
  // message to ask from.
  auto addChats = [&](int n) {
    for (int i = 0; i < n; ++i, ++next) {
      const std::string chat = fmt::format("1555100{:04}@s.whatsapp.net", next);
      exec(fmt::format(
          "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES ('{0}', 'individual', 0, 'live');"
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
          "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
          "SELECT '{0}', CASE WHEN i = 60 THEN 'L{1}' ELSE 'x-{1}-' || i END, 0, 'text', 1000 + i, 1, 'export_txt', "
          "(SELECT MAX(raw_id) FROM raw_event) FROM n;",
          chat, next));
      keepFull(chat);
    }
  };
  auto steps = [&] {
    sqlite::CountSteps(true);
    EXPECT_NE(nextHistoryChat(m(), true, now()), "");
    const int64_t n = sqlite::CountedSteps();
    sqlite::CountSteps(false);
    return n;
  };
  addChats(20);
  const int64_t few = steps();
  addChats(180);
  const int64_t many = steps();
  // A chat whose messages were walked would cost its 60 rows, each some
  // steps; what grows is the chat list's own rows.
  EXPECT_LT(many - few, 180 * 60) << few << " then " << many;
}

TEST_F(BackfillTest, RequestHistoryErrors) {
  auto err = l_->RequestHistory("15559990000@s.whatsapp.net");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("no anchor message: ", 0), 0u) << err.error().Message();
  // A chat whose real messages are all merged away has no anchor either, and
  // the backfill never names it.
  exec("UPDATE message SET merged_into = message_id WHERE chat_id = '" + std::string(testutil::kAnn) + "';");
  EXPECT_EQ(nextHistoryChat(m(), true, now()), "");
  err = l_->RequestHistory(testutil::kAnn);
  ASSERT_FALSE(err.has_value());
  EXPECT_TRUE(err.error().Is(sqlite::kNoRows));
  EXPECT_EQ(text("SELECT last_request_at || ' ' || requests_sent FROM chat_sync_state"),
            std::to_string(now()) + " 0");  // the refusal is recorded
  exec("UPDATE message SET merged_into = NULL;");
  client()->Disconnect();
  err = l_->RequestHistory(testutil::kAnn);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "not connected");
  (void)client()->Reconnect();
  client()->FailPeerMessages(base::Error("send failed"));
  err = l_->RequestHistory(testutil::kAnn);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "send failed");
  EXPECT_EQ(text("SELECT requests_sent FROM chat_sync_state"), "0");  // nothing recorded
}

}  // namespace
}  // namespace pel::listener
