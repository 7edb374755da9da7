#include <gtest/gtest.h>

#include "internal/listener/internal.h"
#include "internal/listener/testutil.h"
#include "internal/store/message.h"
#include "internal/store/people.h"
#include "internal/store/raw.h"

namespace pel::listener {
namespace {

using testutil::Event;
using testutil::EventFields;
using testutil::kGroup;

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a_); }

  store::DB& db() { return a_.db(); }

  // Appends raw events of type "message" that were never normalised.
  std::vector<int64_t> pending(const std::vector<std::string>& payloads, std::string_view type = "message") {
    std::vector<int64_t> ids;
    store::testutil::MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      for (const auto& p : payloads) {
        auto r = store::AppendRaw(tx, "md_live", type, p);
        if (!r) return base::Fail(r.error());
        ids.push_back(*r);
      }
      return {};
    });
    return ids;
  }
  static std::string payload(EventFields s) {
    auto p = encodeMessage(Event(s));
    EXPECT_TRUE(p.has_value());
    return p ? *p : "";
  }
  static std::string text(std::string id, std::string chat = std::string(kGroup)) {
    EventFields s;
    s.id = std::move(id);
    s.chat = std::move(chat);
    return payload(s);
  }
  std::string rows(std::string_view sql) {
    std::string out;
    store::testutil::MustWrite(db(), [&](store::Tx& tx) -> base::Status {
      out = store::testutil::Rows(tx.Conn(), sql);
      return {};
    });
    return out;
  }
  void setMeta(std::string_view k, std::string_view v) {
    store::testutil::MustWrite(db(), [&](store::Tx& tx) { return tx.SetMeta(k, v); });
  }

  store::testutil::MessageArchive a_;
};

TEST_F(ReplayTest, BatchesOf500InRawOrder) {
  setMeta("reader_version", "2");
  std::vector<std::string> payloads;
  for (int i = 0; i < 1200; ++i) payloads.push_back(text("M" + std::to_string(i)));
  pending(payloads);
  pending({text("H1")}, "history_notification");
  std::vector<size_t> batches;
  auto r = replayBatches(base::Context(), db(), [&](size_t n) { batches.push_back(n); });
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.normalised, 1200);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(batches, (std::vector<size_t>{500, 500, 200, 0}));
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(stanza_id), COUNT(DISTINCT raw_id) FROM message"), "1200|M0|1200\n");
  // History notifications are the history worker's, even unmarked.
  EXPECT_EQ(rows("SELECT event_type FROM raw_event WHERE normalized_at IS NULL"), "history_notification\n");

  batches.clear();
  r = replayBatches(base::Context(), db(), [&](size_t n) { batches.push_back(n); });
  EXPECT_EQ(r.normalised + r.failed, 0);
  EXPECT_EQ(batches, (std::vector<size_t>{0}));
}

TEST_F(ReplayTest, FailuresAreNotedRetriedAndCleared) {
  setMeta("reader_version", "2");
  auto ids = pending({text("A1", ""), "not json", text("B1"), R"({"info":{},"message":"!!"})"});
  setMeta("normalise_error:" + std::to_string(ids[0]), "old text");
  setMeta("normalise_error:" + std::to_string(ids[2]), "saved raw-only at first");

  auto r = Replay(base::Context(), db());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.normalised, 1);
  EXPECT_EQ(r.failed, 3);
  auto errors = rows("SELECT key, value FROM meta WHERE key LIKE 'normalise_error:%'");
  EXPECT_EQ(errors,
            "normalise_error:1|message A1 has no chat\n"
            "normalise_error:2|decode raw message: not valid JSON\n"
            "normalise_error:4|decode raw message: \"message\" is not Base64\n");
  EXPECT_EQ(rows("SELECT raw_id FROM raw_event WHERE normalized_at IS NOT NULL"), "3\n");
  // Which message each is that decodes and files no message row, for its
  // copies to be known as held.
  EXPECT_EQ(rows("SELECT stanza_id, raw_id FROM raw_message_key"), "A1|1\n");

  // Each failing event is tried once per call, and again at the next.
  r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised, 0);
  EXPECT_EQ(r.failed, 3);
  EXPECT_EQ(rows("SELECT key, value FROM meta WHERE key LIKE 'normalise_error:%'"), errors);
}

TEST_F(ReplayTest, ACancelledContextFailsTheWritesAndTheQuery) {
  setMeta("reader_version", "2");
  pending({text("A1"), text("A2")});
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto r = Replay(ctx, db());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_TRUE(r.error->Is(base::kCancelled)) << r.error->Message();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "2\n");
  EXPECT_EQ(Replay(base::Context(), db()).normalised, 2);
}

TEST_F(ReplayTest, UnknownMessagesAreReReadOncePerReaderVersion) {
  // Rows an older reader filed as "unknown": one the current reader knows, one
  // it still doesn't, and one whose payload no reader can decode.
  EventFields poll;
  poll.id = "P1";
  poll.chat = std::string(kGroup);
  poll.msg = "pollCreationMessageV5 { name: 'x' }";
  auto ids = pending({text("T1"), payload(poll), "{broken"});
  store::testutil::MustWrite(db(), [&](store::Tx& tx) -> base::Status {
    if (auto s = store::UpsertChat(tx, kGroup, "group", "", "md_live"); !s) return s;
    const char* stanzas[] = {"T1", "P1", "X1"};
    for (int i = 0; i < 3; ++i) {
      store::Message m;
      m.ChatID = std::string(kGroup);
      m.StanzaID = stanzas[i];
      m.Kind = "unknown";
      m.Body = "[someFieldOfThePast]";
      m.TsSent = testutil::kTs;
      m.Source = "md_live";
      m.RawID = ids[i];
      if (auto up = store::UpsertMessage(tx, m); !up) return base::Fail(up.error());
      if (auto s = store::MarkNormalized(tx, ids[i]); !s) return s;
    }
    return {};
  });

  auto r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(rows("SELECT stanza_id, kind, body FROM message"),
            "P1|unknown|[someFieldOfThePast]\nT1|text|hi\nX1|unknown|[someFieldOfThePast]\n");
  EXPECT_EQ(db().Meta("reader_version"), "");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meta WHERE key LIKE 'reread_tried:%'"), "3\n");

  // The next start reads none of them again: each was tried under this
  // version, the undecodable one included.
  r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised + r.failed, 0);
  EXPECT_EQ(db().Meta("reader_version"), "2");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meta WHERE key LIKE 'reread_tried:%'"), "0\n");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "0\n");
}

TEST_F(ReplayTest, AnEventThatStoppedTheProcessTwiceIsNotTriedAgain) {
  setMeta("reader_version", "2");
  ASSERT_TRUE(forgetOldCrashMarks(db()).has_value());  // an archive whose marks are all sound
  auto ids = pending({text("A1"), text("A2"), text("A3")});
  // What replays that died while normalising leave: twice during the first
  // event, once during the second.
  for (int death = 0; death < 2; ++death) {
    InFlightFile marker(replayMarkerPath(db().Dir));
    marker.Begin("raw " + std::to_string(ids[0]));
    if (death == 1) marker.Begin("raw " + std::to_string(ids[1]));
  }
  auto r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'normalise_%'"), "normalise_crashed:1\nnormalise_error:1\n");
  r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised, 0);
  EXPECT_EQ(r.failed, 1) << "still failing, though not tried again";
  EXPECT_EQ(rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "1\n");
  EXPECT_EQ(*base::ReadFile(replayMarkerPath(db().Dir)), "{}\n");
}

// Marks left by versions that blamed a message for a kill while it only
// waited for the write lock are dropped once: those messages are filed again.
// Marks made after that stay.
TEST_F(ReplayTest, OldCrashMarksAreDroppedOnce) {
  setMeta("reader_version", "2");
  auto ids = pending({text("A1"), text("A2")});
  const std::string a1 = std::to_string(ids[0]);
  setMeta("normalise_crashed:" + a1, "1");
  setMeta("normalise_error:" + a1, "normalising this message stopped Pellistan more than once");
  setMeta("normalise_error:" + std::to_string(ids[1]), "disk I/O error");
  for (int death = 0; death < 2; ++death) {
    InFlightFile live(liveMarkerPath(db().Dir));
    live.Begin(std::string(kGroup) + " A9");
  }
  auto r = Replay(base::Context(), db());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.normalised, 2);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(rows("SELECT stanza_id FROM message"), "A1\nA2\n");
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'normalise_%'"), "");
  EXPECT_EQ(db().Meta("crash_marks"), "inside-write");
  EXPECT_EQ(InFlightFile(liveMarkerPath(db().Dir)).Crashes(std::string(kGroup) + " A9"), 0);

  // A mark made now is a sound one: it stays.
  auto more = pending({text("A3")});
  setMeta("normalise_crashed:" + std::to_string(more[0]), "1");
  r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised, 0);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM meta WHERE key LIKE 'normalise_crashed:%'"), "1\n");
}

// Contents that earlier versions read with wrong wire numbers filed no row;
// they are normalised again once. Other events without a row are left alone.
TEST_F(ReplayTest, ContentsOnceReadWithWrongNumbersAreFiledOnce) {
  setMeta("reader_version", "2");
  struct Row {
    std::string id;
    std::string msg;
    std::string kind;  // of the row filed now; empty: none
  };
  const std::vector<Row> cases = {
      {"ALB", "albumMessage { expectedImageCount: 2 }", "album"},
      {"SNAP", "pollResultSnapshotMessage { name: 'lunch?' }", "unknown"},
      {"V5", "pollCreationMessageV5 { name: 'when?' }", "unknown"},
      {"RSVP", "encEventResponseMessage { }", ""},  // a meta update of its chat
      {"WRAPPED", "ephemeralMessage { message { albumMessage { expectedVideoCount: 1 } } }", "album"},
      {"REACT", "reactionMessage { key { remoteJID: '120363000000000001@g.us' id: 'X' } text: 'x' }", ""},
  };
  std::vector<std::string> payloads;
  for (const auto& r : cases) {
    EventFields f;
    f.id = r.id;
    f.chat = std::string(kGroup);
    f.msg = r.msg;
    payloads.push_back(payload(f));
  }
  auto ids = pending(payloads);
  store::testutil::MustWrite(db(), [&](store::Tx& tx) -> base::Status {
    for (auto id : ids) {
      if (auto s = store::MarkNormalized(tx, id); !s) return s;
    }
    return {};
  });
  auto r = Replay(base::Context(), db());
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(r.normalised, 5);
  for (const auto& row : cases) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(rows("SELECT kind FROM message WHERE stanza_id = '" + row.id + "' AND is_stub = 0"),
              row.kind.empty() ? "" : row.kind + "\n");
  }
  EXPECT_EQ(rows("SELECT event_type, detail FROM chat_event"), "meta_update|RSVP\n");
  EXPECT_EQ(db().Meta("wire_numbers"), "whatsapp");
  r = Replay(base::Context(), db());
  EXPECT_EQ(r.normalised + r.failed, 0) << "once only";
}

TEST_F(ReplayTest, SelfFromTheArchive) {
  auto empty = selfFromDB(db());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->PN.Empty() && empty->LID.Empty());
  store::testutil::MustWrite(db(), [&](store::Tx& tx) -> base::Status {
    auto me = store::SelfIdentity(tx);
    if (!me) return base::Fail(me.error());
    if (auto s = store::AttachAddress(tx, *me, "pn", "15550000000@s.whatsapp.net", "device"); !s) return s;
    if (auto s = store::AttachAddress(tx, *me, "lid", "8100000000@lid", "device"); !s) return s;
    return store::AttachAddress(tx, *me, "export_name", "You", "device");
  });
  auto self = selfFromDB(db());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->PN.String(), "15550000000@s.whatsapp.net");
  EXPECT_EQ(self->LID.String(), "8100000000@lid");
}

}  // namespace
}  // namespace pel::listener
