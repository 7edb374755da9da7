#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "internal/listener/event_table.h"
#include "internal/listener/internal.h"
#include "internal/listener/testutil.h"
#include "internal/listener/workers.h"

namespace pel::listener {
namespace {

using testutil::Addr;
using testutil::Event;
using testutil::EventFields;
using testutil::kAnn;
using testutil::kBob;
using testutil::kGroup;
using testutil::kTs;
using testutil::Live;

using Hook = std::function<base::Status(Fault, std::string_view)>;

// A hook that fails the listed points with "injected".
Hook failAt(std::vector<Fault> points) {
  return [points](Fault f, std::string_view) -> base::Status {
    for (Fault p : points) {
      if (p == f) return base::Fail("injected");
    }
    return {};
  };
}

const char* kRaw = "SELECT raw_id, event_type, normalized_at IS NOT NULL FROM raw_event";
const char* kMsgs = "SELECT stanza_id, kind, COALESCE(body, '') FROM message";
const char* kMeta = "SELECT key, value FROM meta WHERE key LIKE 'normalise_%'";

TEST(RawFirst, FaultTable) {
  struct Case {
    std::string label;
    Hook hook;
    EventFields ev;
    bool ack;
    std::string raw, msgs, meta;
    int64_t counted;
    bool paused = false;
  };
  EventFields plain;
  EventFields noChat;
  noChat.chat = "";
  const std::string ann(kAnn);
  const Case cases[] = {
      {"nothing fails", nullptr, plain, true, "1|message|1\n", "M1|text|hi\n", "", 1},
      {"normalisation fails: raw row kept unmarked, the error noted", nullptr, noChat, true, "1|message|0\n", "",
       "normalise_error:1|normalise: message M1 has no chat\n", 1},
      {"the write fails at its commit: a raw-only save", failAt({Fault::MessageWrite}), plain, true, "1|message|0\n",
       "", "normalise_error:1|injected\n", 1},
      {"both writes fail: not acknowledged, paused", failAt({Fault::MessageWrite, Fault::RawOnlyWrite}), plain, false,
       "", "", "", 0, true},
      {"the payload can't be encoded: an unencodable row", failAt({Fault::Encode}), plain, true, "1|unencodable|0\n",
       "", "", 0},
      {"encoding and the unencodable row fail", failAt({Fault::Encode, Fault::UnencodableWrite}), plain, false, "", "",
       "", 0, true},
      {"an exception inside normalisation",
       [](Fault f, std::string_view) -> base::Status {
         if (f == Fault::Normalise) throw std::runtime_error("boom");
         return {};
       },
       plain, true, "1|message|0\n", "", "normalise_error:1|panic: boom\n", 0},
      {"an exception, and the raw-only save fails too",
       [](Fault f, std::string_view) -> base::Status {
         if (f == Fault::Normalise) throw std::runtime_error("boom");
         return f == Fault::RawOnlyWrite ? base::Status(base::Fail("injected")) : base::Ok();
       },
       plain, false, "", "", "", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Live h;
    h.start();
    h.setHook(c.hook);
    EXPECT_EQ(h.client()->Deliver(Event(c.ev)), c.ack);
    EXPECT_EQ(h.client()->Waiting(), c.ack ? 0u : 1u);
    EXPECT_EQ(h.rows(kRaw), c.raw);
    EXPECT_EQ(h.rows(kMsgs), c.msgs);
    EXPECT_EQ(h.rows(kMeta), c.meta);
    EXPECT_EQ(h.l_->Status().Messages, c.counted);
    if (c.paused) {
      ASSERT_TRUE(h.waitFor([](const Status& s) { return s.State == State::Paused; }));
      EXPECT_EQ(h.l_->Status().LastError,
                "The archive can't be written (injected). Saving is paused; WhatsApp keeps new messages until it can "
                "write again.");
      auto calls = h.client()->Calls();
      EXPECT_NE(std::find(calls.begin(), calls.end(), wa::FakeCall{"ResetConnection", ""}), calls.end());
      EXPECT_NE(h.logText().find("RAW LOG WRITE FAILED for M1: injected \u2014 withholding ack"), std::string::npos);
    } else {
      EXPECT_EQ(h.l_->Status().State, State::Connected);
    }
  }
}

TEST(RawFirst, UnencodablePayloadHoldsTheErrorAndTheInfo) {
  Live h;
  h.start();
  h.setHook(failAt({Fault::Encode}));
  ASSERT_TRUE(h.client()->Deliver(Event({})));
  auto payload = h.rows("SELECT CAST(payload AS TEXT) FROM raw_event");
  auto j = base::OrderedJson::parse(payload);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j.begin().key(), "error");
  EXPECT_EQ(j["error"], "injected");
  EXPECT_EQ(j["info"]["ID"], "M1");
  EXPECT_NE(h.logText().find("encode M1: injected"), std::string::npos);
}

TEST(RawFirst, RedeliveryAfterARefusalAndDuplicatesAfterAcceptance) {
  Live h;
  h.start();
  h.setHook(failAt({Fault::MessageWrite, Fault::RawOnlyWrite}));
  EXPECT_FALSE(h.client()->Deliver(Event({})));
  ASSERT_TRUE(h.waitFor([](const Status& s) { return s.State == State::Paused; }));
  h.setHook(nullptr);
  // While saving is paused a reconnect of the library's own is taken down
  // again and nothing is handed over.
  ASSERT_TRUE(h.client()->Reconnect().has_value());
  EXPECT_FALSE(h.client()->IsConnected());
  EXPECT_EQ(h.client()->Waiting(), 1u);
  EXPECT_EQ(h.l_->Status().State, State::Paused);
  // Once the archive can be written again the link resumes and the library
  // hands the event over again.
  resume(h.l_->impl(), "the archive can be written again");
  EXPECT_EQ(h.client()->Waiting(), 0u);
  EXPECT_EQ(h.rows(kMsgs), "M1|text|hi\n");
  // The same message delivered again after it was accepted: a second raw row,
  // one message.
  EXPECT_TRUE(h.client()->Deliver(Event({})));
  EXPECT_EQ(h.rows(kRaw), "1|message|1\n2|message|1\n");
  EXPECT_EQ(h.rows(kMsgs), "M1|text|hi\n");
  EXPECT_EQ(h.l_->Status().Messages, 2);
}

// A message that comes while an import holds the archive is acknowledged
// before the import ends: kept in the raw journal, filed once the archive is
// free and then normalised, as if it had been saved at once.
TEST(RawFirst, AMessageDuringALongWriteIsAcknowledgedAtOnce) {
  Live h;
  h.start();
  std::latch holding(1), release(1);
  std::atomic<bool> importEnded{false};
  std::thread import([&] {
    auto s = h.db_->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      store::Tx::WholeWrite whole(tx);
      holding.count_down();
      release.wait();
      return {};
    });
    EXPECT_TRUE(s);
    importEnded = true;
  });
  holding.wait();
  EXPECT_TRUE(h.client()->Deliver(Event({})));
  EXPECT_FALSE(importEnded.load()) << "acknowledged while the import held the archive";
  EXPECT_EQ(h.client()->Waiting(), 0u);
  EXPECT_EQ(h.l_->Status().Messages, 1);
  release.count_down();
  import.join();
  h.db_->SettleJournal();
  EXPECT_EQ(h.rows(kRaw), "1|message|1\n");
  EXPECT_EQ(h.rows(kMsgs), "M1|text|hi\n");
  EXPECT_EQ(h.rows(kMeta), "");
  EXPECT_EQ(h.rows("SELECT count(*) FROM raw_message_key"), "0\n") << "its message row names it";
}

TEST(RawFirst, UndecryptableMessages) {
  Live h;
  h.start();
  wa::UndecryptableEvent u;
  u.Info.Chat = Addr(kGroup);
  u.Info.Sender = wa::JID{"15551110000", 0, 2, 0, "s.whatsapp.net"};
  u.Info.IsGroup = true;
  u.Info.ID = "U1";
  u.Info.Timestamp = kTs;
  u.IsUnavailable = true;
  h.setHook(failAt({Fault::UndecryptableWrite}));
  EXPECT_FALSE(h.client()->Deliver(u));
  EXPECT_EQ(h.rows(kRaw), "");
  EXPECT_EQ(h.l_->Status().State, State::Connected);  // no pause
  h.setHook(nullptr);
  EXPECT_TRUE(h.client()->Deliver(u));
  EXPECT_TRUE(h.client()->Deliver(u));
  EXPECT_EQ(
      h.rows("SELECT event_type, normalized_at IS NOT NULL, CAST(payload AS TEXT) FROM raw_event WHERE raw_id = 1"),
      "undecryptable|1|{\"id\":\"U1\",\"chat\":\"120363000000000001@g.us\",\"sender\":\"15551110000:2@s."
      "whatsapp.net\",\"ts\":1700000000000,\"unavailable\":true}\n");
  EXPECT_EQ(h.rows("SELECT stanza_id, kind, is_stub, sender_addr FROM message"),
            "U1|undecryptable|1|15551110000@s.whatsapp.net\n");
  EXPECT_EQ(h.rows("SELECT gap_type, key, status, evidence FROM gap"),
            "undecryptable|U1|recovering|{\"requested_from_phone\":true}\n");
  // Decrypted at last: the stub becomes the message and the gap is filled.
  EventFields later;
  later.chat = std::string(kGroup);
  later.id = "U1";
  EXPECT_TRUE(h.client()->Deliver(Event(later)));
  EXPECT_EQ(h.rows("SELECT stanza_id, kind, is_stub FROM message"), "U1|text|0\n");
  EXPECT_EQ(h.rows("SELECT status FROM gap"), "filled\n");
}

// A stanza that comes again after the message was saved and its keys used
// can't be decrypted: when the archive holds that message (same chat,
// direction, sender and id), it is acknowledged as held and nothing is
// written; any other copy that fails takes the undecryptable path.
TEST(RawFirst, AnUndecryptableCopyOfAMessageHeldAlreadyIsAcknowledgedAsHeld) {
  Live h;
  h.start();
  EventFields saved;
  saved.chat = std::string(kGroup);
  saved.sender = "15551110000@s.whatsapp.net";
  saved.id = "S1";
  ASSERT_TRUE(h.client()->Deliver(Event(saved)));
  // Held only in the raw log: one filed raw-only, and a revoke, an edit and a
  // reaction, which file no message row of their own.
  const std::string other = "15553330000@s.whatsapp.net";
  auto from = [&](std::string id, std::string msg) {
    EventFields f;
    f.chat = std::string(kGroup);
    f.sender = other;
    f.id = std::move(id);
    f.msg = std::move(msg);
    return Event(f);
  };
  h.setHook(failAt({Fault::MessageWrite}));
  ASSERT_TRUE(h.client()->Deliver(from("R1", "conversation: 'raw only'")));
  h.setHook(nullptr);
  ASSERT_TRUE(h.client()->Deliver(from("T1", "conversation: 'to change'")));
  ASSERT_TRUE(h.client()->Deliver(
      from("P1", "protocolMessage { type: MESSAGE_EDIT key { id: 'T1' } editedMessage { conversation: 'changed' } }")));
  ASSERT_TRUE(h.client()->Deliver(from("P2", "reactionMessage { key { id: 'T1' } text: '\xf0\x9f\x91\x8d' }")));
  ASSERT_TRUE(h.client()->Deliver(from("P3", "protocolMessage { type: REVOKE key { id: 'T1' } }")));
  ASSERT_EQ(h.rows("SELECT count(*) FROM message WHERE stanza_id IN ('R1', 'P1', 'P2', 'P3')"), "0\n");
  EXPECT_EQ(h.rows("SELECT stanza_id FROM raw_message_key"), "P1\nP2\nP3\nR1\n") << "only those no message row names";
  struct Case {
    const char* name;
    std::string chat, sender, id;
    bool fromMe;
    bool held;
    // Its keys were used already: a copy not held files nothing either.
    bool keysUsed = false;
  };
  const Case cases[] = {
      {"a message held only raw", std::string(kGroup), "15553330000:3@s.whatsapp.net", "R1", false, true},
      {"a message held only raw, its keys used already", std::string(kGroup), other, "R1", false, true, true},
      {"an edit", std::string(kGroup), other, "P1", false, true},
      {"a reaction", std::string(kGroup), other, "P2", false, true},
      {"a revoke, its keys used already", std::string(kGroup), other, "P3", false, true, true},
      {"a revoke, from another sender", std::string(kGroup), "15551110000@s.whatsapp.net", "P3", false, false, true},
      {"the saved message, from another of the sender's devices", std::string(kGroup), "15551110000:2@s.whatsapp.net",
       "S1", false, true},
      {"the saved message, its keys used already", std::string(kGroup), "15551110000:2@s.whatsapp.net", "S1", false,
       true, true},
      {"another id, its keys used already", std::string(kGroup), "15551110000:2@s.whatsapp.net", "S9", false, false,
       true},
      {"another id", std::string(kGroup), "15551110000:2@s.whatsapp.net", "S2", false, false},
      {"another sender", std::string(kGroup), "15552220000@s.whatsapp.net", "S1", false, false},
      {"another chat", std::string(kAnn), "15551110000@s.whatsapp.net", "S1", false, false},
      {"the other direction", std::string(kGroup), "15551110000@s.whatsapp.net", "S1", true, false},
      // Only a placeholder of it is held: it is still to be recovered.
      {"a message held only as undecryptable", std::string(kGroup), "15552220000@s.whatsapp.net", "S1", false, false},
      {"a message held only as undecryptable, its keys used already", std::string(kGroup), "15552220000@s.whatsapp.net",
       "S1", false, false, true},
  };
  int raws = 6;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wa::Event ev = wa::UndecryptableEvent{};
    auto& u = std::get<wa::UndecryptableEvent>(ev);
    u.Info.Chat = Addr(c.chat);
    u.Info.Sender = Addr(c.sender);
    u.Info.IsGroup = u.Info.Chat.server == "g.us";
    u.Info.IsFromMe = c.fromMe;
    u.Info.ID = c.id;
    u.Info.Timestamp = kTs;
    u.KeysUsed = c.keysUsed;
    EXPECT_TRUE(handle(h.l_->impl(), h.client().get(), ev));
    EXPECT_EQ(u.Held, c.held);
    raws += c.held || c.keysUsed ? 0 : 1;
    EXPECT_EQ(h.rows("SELECT count(*) FROM raw_event"), std::to_string(raws) + "\n");
  }
  EXPECT_EQ(h.rows("SELECT stanza_id, kind, is_stub FROM message WHERE chat_id = '" + std::string(kGroup) +
                   "' AND sender_addr = '15551110000@s.whatsapp.net' AND from_me = 0 ORDER BY stanza_id"),
            "S1|text|0\nS2|undecryptable|1\n")
      << "the held message stays as it was";
  EXPECT_EQ(h.rows("SELECT chat_id = '" + std::string(kGroup) + "', key, status FROM gap ORDER BY chat_id, key"),
            "0|S1|recovering\n1|S1|recovering\n1|S2|recovering\n");
}

TEST(RawFirst, HistoryNotificationsAndPhoneSightings) {
  Live h;
  h.start();
  const std::string note = "protocolMessage { type: HISTORY_SYNC_NOTIFICATION historySyncNotification { } }";
  EventFields own;
  own.sender = "15550000000@s.whatsapp.net";  // the main phone
  own.fromMe = true;
  own.id = "H1";
  own.msg = note;
  EventFields other;
  other.id = "H2";
  other.msg = note;
  EventFields companion = own;
  companion.sender = "15550000000:5@s.whatsapp.net";
  companion.id = "C1";
  companion.msg = "conversation: 'from the laptop'";

  ASSERT_TRUE(h.client()->Deliver(Event(companion)));
  EXPECT_GT(h.l_->Status().LastEvent, 0);
  EXPECT_EQ(h.l_->Status().LastPhoneSeen, 0);
  ASSERT_TRUE(h.client()->Deliver(Event(own)));
  ASSERT_TRUE(h.client()->Deliver(Event(other)));
  EXPECT_GT(h.l_->Status().LastPhoneSeen, 0);
  EXPECT_EQ(h.rows(kRaw), "1|message|1\n2|history_notification|0\n3|message|1\n");
  EXPECT_EQ(h.l_->Status().Messages, 3);
}

// Each of the events the listener handles, on a fresh link: what it writes and
// what it does to the status. All are acknowledged.
TEST(EventTable, EffectOfEachEvent) {
  for (const auto& c : testutil::EventRows()) {
    SCOPED_TRACE(c.label);
    Live h;
    h.start();
    for (const auto& ev : c.events) EXPECT_TRUE(h.client()->Deliver(ev)) << wa::EventName(ev);
    EXPECT_EQ(h.rows(c.sql), c.want);
    if (c.state) {
      EXPECT_EQ(StateName(h.l_->Status().State), StateName(*c.state));
    }
    if (c.lastError) {
      EXPECT_EQ(h.l_->Status().LastError, *c.lastError);
    }
  }
}

TEST(EventTable, SegmentsCloseOnce) {
  Live h;
  h.start();
  ASSERT_TRUE(h.client()->Deliver(wa::LoggedOutEvent{false, 401}));
  h.l_->Stop();
  EXPECT_EQ(h.rows("SELECT disconnected_at IS NOT NULL, reason FROM connectivity_log"), "1|logged_out\n");

  Live g;
  g.start();
  g.l_->Stop();
  g.l_->Stop();
  EXPECT_EQ(g.rows("SELECT disconnected_at IS NOT NULL, reason FROM connectivity_log"), "1|stopped\n");
}

TEST(EventTable, GroupsAreRefreshedAfterConnecting) {
  Live h;
  wa::GroupInfo g;
  g.Group = Addr(kGroup);
  g.Name = "Shop";
  g.Participants = {{Addr(kAnn), {}, {}, "Ann"}};
  h.setGroups({g});
  h.start();
  // The refresh runs on a task of its own: wait for its write.
  const std::string want = std::string(kGroup) + "|Shop\n";
  auto guard = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  while (h.rows("SELECT chat_id, name FROM chat") != want && !guard.Done()) std::this_thread::yield();
  EXPECT_EQ(h.rows("SELECT chat_id, name FROM chat"), want);
  EXPECT_EQ(h.rows("SELECT name FROM identity_name"), "Ann\n");
}

TEST(EventTable, FailedWritesOfOtherEventsAreStillAcknowledged) {
  Live h;
  h.start();
  h.db_->Close();  // every write fails from here on
  EXPECT_TRUE(h.client()->Deliver(wa::PushNameEvent{Addr(kAnn), "", "Ann"}));
  EXPECT_TRUE(h.client()->Deliver(wa::DeleteForMeEvent{Addr(kAnn), Addr(kAnn), false, "M1", kTs}));
  EXPECT_FALSE(h.client()->Deliver(Event({})));
}

}  // namespace
}  // namespace pel::listener
