#include "internal/store/relations.h"

#include <gtest/gtest.h>

#include "internal/store/gaps.h"
#include "internal/store/message.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::Chat;
using testutil::MessageArchive;
using testutil::Person;
using testutil::Raw;
using testutil::Row;
using testutil::Rows;

constexpr std::string_view kChat = "120363000000000002@g.us";
constexpr std::string_view kAuthorPN = "8801711111111@s.whatsapp.net";
constexpr std::string_view kOtherPN = "8801722222222@s.whatsapp.net";
constexpr std::string_view kLoneLID = "99999999999999@lid";
constexpr int64_t kT = 1'699'999'980'000;

Message message(std::string_view stanza, std::string_view author, std::string_view body, int64_t raw) {
  Message m;
  m.ChatID = std::string(kChat);
  m.StanzaID = std::string(stanza);
  m.SenderIdentityID = std::string(author);
  m.Kind = "text";
  m.TsSent = kT;
  m.Body = std::string(body);
  m.Source = "md_live";
  m.RawID = raw;
  m.Reconcile = true;
  return m;
}

void mustUpsert(Tx& tx, Message m) {
  auto r = UpsertMessage(tx, m);
  EXPECT_TRUE(r) << r.error().Message();
}

void must(const Status& s) { EXPECT_TRUE(s) << s.error().Message(); }

class Relations : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a_); }
  template <typename F>
  void W(F&& fn) {
    testutil::MustWrite(a_.db(), std::forward<F>(fn));
  }
  MessageArchive a_;
};

TEST_F(Relations, EditsKeepEveryVersionAndTheSearchFollows) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string author = Person(tx, "pn", kAuthorPN);
    Message m = message("E1", author, "first words", Raw(tx));
    m.Caption = "cap";
    mustUpsert(tx, m);
    const int64_t r1 = Raw(tx), r2 = Raw(tx);
    must(RecordEdit(tx, kChat, "E1", false, author, kT + 1, "second words", "", "ED1", "md_live", r1));
    must(RecordEdit(tx, kChat, "E1", false, author, kT + 1, "second words", "", "ED1", "md_live", r1));
    EXPECT_EQ(Rows(c,
                   "SELECT version_no, body, COALESCE(caption,'∅'), COALESCE(edit_stanza_id,'∅') "
                   "FROM message_version"),
              "0|first words|cap|∅\n1|second words|∅|ED1\n");
    must(RecordEdit(tx, kChat, "E1", false, author, kT + 2, "", "new cap", "ED2", "md_live", r2));
    EXPECT_EQ(Row(c, "SELECT edit_count || ' ' || body || ' ' || caption FROM message"), "2 second words new cap");
    EXPECT_EQ(Row(c, "SELECT body || ' ' || caption FROM message_text"), "second words new cap");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_fts_word WHERE message_fts_word MATCH 'first'"), "0");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_fts_tri WHERE message_fts_tri MATCH 'second'"), "1");
    return {};
  });
}

TEST_F(Relations, OnlyTheAuthorMayEdit) {
  struct Case {
    const char* label;
    std::function<std::string(Tx&, const std::string& author)> editor;
    bool applied;
  };
  const Case cases[] = {
      {"the author", [](Tx&, const std::string& author) { return author; }, true},
      {"the author under an address merged into them",
       [](Tx& tx, const std::string& author) {
         const std::string lid = Person(tx, "lid", "12345678901234@lid");
         must(AttachAddress(tx, author, "lid", "12345678901234@lid", "md_live"));
         return lid;
       },
       true},
      {"someone else with a phone number", [](Tx& tx, const std::string&) { return Person(tx, "pn", kOtherPN); },
       false},
      {"an unlinked hidden id, not provably someone else",
       [](Tx& tx, const std::string&) { return Person(tx, "lid", kLoneLID); }, false},
      {"an editor nobody knows", [](Tx&, const std::string&) { return std::string(); }, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string stanza = "O" + std::to_string(++n);
    W([&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Chat(tx, kChat);
      (void)c.Exec("DELETE FROM ingest_conflict");
      const std::string author = Person(tx, "pn", kAuthorPN);
      mustUpsert(tx, message(stanza, author, "old", Raw(tx)));
      const std::string editor = tc.editor(tx, author);
      must(RecordEdit(tx, kChat, stanza, false, editor, kT + 1, "new", "", "ED" + stanza, "md_live", Raw(tx)));
      const std::string where = " FROM message WHERE stanza_id='" + stanza + "'";
      if (tc.applied) {
        EXPECT_EQ(Row(c, "SELECT body || edit_count" + where), "new1");
        EXPECT_EQ(Rows(c, "SELECT * FROM ingest_conflict"), "");
      } else {
        EXPECT_EQ(Row(c, "SELECT body || edit_count" + where), "old0");
        EXPECT_EQ(Rows(c, "SELECT field, existing_value, incoming_value FROM ingest_conflict"),
                  "edit_by_other|" + author + "|" + editor + ": new\n");
        EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_version"), "0");
      }
      (void)c.Exec("DELETE FROM message_version");
      return {};
    });
  }
}

// What a message and an edit, a revoke and a reaction of it leave in a fresh
// archive, the events played before the message or after it.
struct Played {
  std::string content;     // every table, without the columns that name raw events
  std::string provenance;  // the row's source and raw event, its source rows, the conflicts' raw events
  std::string gaps;
};

// The raw events of playEvents, numbered from the first one appended.
enum PlayedRaw { kRawMsg = 1, kRawEdit, kRawRevoke, kRawReact };

Played playEvents(bool eventsFirst, std::string_view editorPN) {
  MessageArchive a;
  Played out;
  testutil::MustWrite(a.db(), [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string author = Person(tx, "pn", kAuthorPN);
    const std::string editor = editorPN.empty() ? author : Person(tx, "pn", editorPN);
    const std::string reactor = Person(tx, "pn", "8801733333333@s.whatsapp.net");
    const int64_t rMsg = Raw(tx), rEdit = Raw(tx), rRevoke = Raw(tx), rReact = Raw(tx);
    EXPECT_EQ(rReact - rMsg, kRawReact - kRawMsg);
    auto msg = [&] {
      Message m = message("S1", author, "original", rMsg);
      m.Caption = "cap";
      m.TsSent = kT + 1234;
      mustUpsert(tx, m);
    };
    auto events = [&] {
      must(RecordEdit(tx, kChat, "S1", false, editor, kT + 5000, "edited", "", "EDIT1", "md_live", rEdit));
      must(RecordRevoke(tx, kChat, "S1", false, kT + 9000, "md_live", rRevoke));
      must(RecordReaction(tx, kChat, "S1", false, reactor, kT + 7000, "👍", "md_live", rReact));
    };
    if (eventsFirst) {
      events();
      msg();
    } else {
      msg();
      events();
    }
    const std::pair<std::string_view, std::string_view> tables[] = {
        {"message",
         "message_id, chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
         "ts_precision, ts_archived, body, caption, is_forwarded, is_view_once, is_ephemeral, "
         "quoted_stanza_id, quoted_sender_addr, quoted_preview, album_parent_id, deleted_marker, is_stub, "
         "export_chat, revoked_at, edit_count, merged_into"},
        {"message_text", "*"},
        {"message_version", "*"},
        {"reaction", "*"},
        {"ingest_conflict", "message_id, field, existing_value, incoming_value, detected_at"},
        {"message_entity", "*"},
        {"message_mention", "*"},
    };
    for (const auto& [t, cols] : tables) {
      out.content += "== " + std::string(t) + "\n" + Rows(c, "SELECT " + std::string(cols) + " FROM " + std::string(t));
    }
    // Raw events as their number in PlayedRaw.
    const std::string raw = "raw_id - " + std::to_string(rMsg - kRawMsg);
    out.provenance =
        Rows(c, "SELECT source, " + raw + " FROM message") + "sources\n" +
        Rows(c, "SELECT source, " + raw + " FROM message_source ORDER BY raw_id") + "conflicts\n" +
        Rows(c, "SELECT field, incoming_raw - " + std::to_string(rMsg - kRawMsg) + " FROM ingest_conflict");
    out.gaps = Rows(c, "SELECT chat_id, gap_type, key, evidence, status FROM gap");
    return {};
  });
  return out;
}

// Events that come before their message end like events after it, but for
// provenance: the stub keeps the raw event that first named the message, and
// a foreign edit weighed when the message arrives is recorded under the
// arriving message's raw event.
TEST(RelationsStub, EventsBeforeTheirMessageEndLikeEventsAfterIt) {
  const auto n = [](PlayedRaw r) { return std::to_string(static_cast<int>(r)); };
  const std::string stubFirst =
      "md_live|" + n(kRawEdit) + "\nsources\nmd_live|" + n(kRawMsg) + "\nmd_live|" + n(kRawEdit) + "\nconflicts\n";
  const std::string messageFirst = "md_live|" + n(kRawMsg) + "\nsources\nmd_live|" + n(kRawMsg) + "\nconflicts\n";
  const struct {
    const char* label;
    std::string_view editor;
    std::string provenanceFirst, provenanceAfter;
  } cases[] = {
      {"edited by the author", "", stubFirst, messageFirst},
      {"edited by someone else", kOtherPN, stubFirst + "edit_by_other|" + n(kRawMsg) + "\n",
       messageFirst + "edit_by_other|" + n(kRawEdit) + "\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const Played first = playEvents(true, tc.editor);
    const Played after = playEvents(false, tc.editor);
    EXPECT_EQ(first.content, after.content);
    EXPECT_NE(first.content.find("edited"), std::string::npos);
    EXPECT_EQ(first.provenance, tc.provenanceFirst);
    EXPECT_EQ(after.provenance, tc.provenanceAfter);
    EXPECT_EQ(first.gaps,
              std::string(kChat) + "|dangling_ref|S1|{\"seen_via\":\"md_live\",\"stanza_id\":\"S1\"}|open\n");
    EXPECT_EQ(after.gaps, "");
  }
}

TEST_F(Relations, AnEditBeforeItsMessageWaitsOnAStubWithoutVersionZero) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string author = Person(tx, "pn", kAuthorPN);
    must(RecordEdit(tx, kChat, "W1", false, author, kT + 500, "fixed", "", "WE1", "md_live", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT is_stub || ' ' || kind || ' ' || (ts_sent - " + std::to_string(kT) +
                         ") || ' ' || edit_count || ' ' || body FROM message"),
              "1 unknown 500 1 fixed");
    EXPECT_EQ(Rows(c, "SELECT version_no, body FROM message_version"), "1|fixed\n");
    EXPECT_EQ(Rows(c, "SELECT gap_type, key, status FROM gap"), "dangling_ref|W1|open\n");

    mustUpsert(tx, message("W1", author, "fixd", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT is_stub || ' ' || kind || ' ' || edit_count || ' ' || body FROM message"),
              "0 text 1 fixed");
    EXPECT_EQ(Rows(c, "SELECT version_no, body FROM message_version"), "0|fixd\n1|fixed\n");
    return {};
  });
}

TEST_F(Relations, EditsByOthersLeaveAStubWhenItsAuthorArrives) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string author = Person(tx, "pn", kAuthorPN);
    const std::string other = Person(tx, "pn", kOtherPN);

    // Two edits by someone else: both become conflicts and the copy's text stands.
    must(RecordEdit(tx, kChat, "A1", false, other, kT + 1, "fake one", "", "X1", "md_live", Raw(tx)));
    must(RecordEdit(tx, kChat, "A1", false, other, kT + 2, "fake two", "", "X2", "md_live", Raw(tx)));
    const int64_t arriving = Raw(tx);
    mustUpsert(tx, message("A1", author, "real", arriving));
    EXPECT_EQ(Row(c, "SELECT body || edit_count || is_stub FROM message WHERE stanza_id='A1'"), "real00");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_version"), "0");
    // Recorded under the raw event of the message that showed the edits foreign.
    const std::string a = std::to_string(arriving);
    EXPECT_EQ(Rows(c, "SELECT field, existing_value, incoming_value, incoming_raw FROM ingest_conflict"),
              "edit_by_other|" + author + "|" + other + ": fake one|" + a + "\nedit_by_other|" + author + "|" + other +
                  ": fake two|" + a + "\n");
    EXPECT_EQ(Row(c, "SELECT body FROM message_text"), "real");

    // A foreign edit below the author's leaves a hole in the numbers; the
    // author's next edit is numbered past the highest and goes in.
    must(RecordEdit(tx, kChat, "B1", false, other, kT + 1, "fake", "", "Y1", "md_live", Raw(tx)));
    must(RecordEdit(tx, kChat, "B1", false, author, kT + 2, "mine", "", "Y2", "md_live", Raw(tx)));
    mustUpsert(tx, message("B1", author, "orig", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT body || edit_count FROM message WHERE stanza_id='B1'"), "mine1");
    must(RecordEdit(tx, kChat, "B1", false, author, kT + 3, "later", "", "Y3", "md_live", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT body || edit_count FROM message WHERE stanza_id='B1'"), "later2");
    EXPECT_EQ(Rows(c,
                   "SELECT version_no, v.body FROM message_version v JOIN message m USING (message_id) "
                   "WHERE m.stanza_id='B1'"),
              "0|orig\n2|mine\n3|later\n");
    return {};
  });
}

TEST_F(Relations, RevokesAndReactionsAreRecordedOnce) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string author = Person(tx, "pn", kAuthorPN);
    const std::string reactor = Person(tx, "pn", kOtherPN);
    mustUpsert(tx, message("V1", author, "hi", Raw(tx)));

    must(RecordRevoke(tx, kChat, "V1", false, kT + 10, "md_live", Raw(tx)));
    must(RecordRevoke(tx, kChat, "V1", false, kT + 20, "md_live", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT (revoked_at - " + std::to_string(kT) + ") || body FROM message"), "10hi");

    const int64_t raw = Raw(tx);
    must(RecordReaction(tx, kChat, "V1", false, reactor, kT + 30, "❤", "md_live", raw));
    must(RecordReaction(tx, kChat, "V1", false, reactor, kT + 30, "😮", "md_live", raw));
    must(RecordReaction(tx, kChat, "V1", false, reactor, kT + 40, "", "md_live", Raw(tx)));
    must(RecordReaction(tx, kChat, "V1", false, "", kT + 50, "❤", "md_live", Raw(tx)));
    EXPECT_EQ(Rows(c, "SELECT ts - " + std::to_string(kT) + ", emoji FROM reaction"), "30|❤\n40|\n");

    // Events that name no message, or come from nobody, make nothing.
    must(RecordReaction(tx, kChat, "V9", false, "", kT, "❤", "md_live", Raw(tx)));
    must(RecordRevoke(tx, kChat, "", false, kT, "md_live", Raw(tx)));
    must(RecordEdit(tx, kChat, "", false, author, kT, "x", "", "Z", "md_live", Raw(tx)));
    must(RecordReaction(tx, kChat, "", false, reactor, kT, "❤", "md_live", Raw(tx)));
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message"), "1");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM gap"), "0");
    return {};
  });
}

TEST_F(Relations, AFailedEventLeavesNoStubOrGap) {
  // Each event names a message not held yet, so it first makes a stub and a gap.
  const std::pair<const char*, std::function<Status(Tx&, const std::string&)>> cases[] = {
      {"message_version",
       [](Tx& tx, const std::string& who) {
         return RecordEdit(tx, kChat, "N1", false, who, kT, "x", "", "E", "md_live", Raw(tx));
       }},
      {"reaction",
       [](Tx& tx, const std::string& who) {
         return RecordReaction(tx, kChat, "N2", false, who, kT, "❤", "md_live", Raw(tx));
       }},
      {"gap", [](Tx& tx, const std::string&) { return RecordRevoke(tx, kChat, "N3", false, kT, "md_live", Raw(tx)); }},
      {"message_text",
       [](Tx& tx, const std::string&) { return RecordRevoke(tx, kChat, "N4", false, kT, "md_live", Raw(tx)); }},
  };
  for (const auto& [table, record] : cases) {
    SCOPED_TRACE(table);
    W([&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Chat(tx, kChat);
      const std::string who = Person(tx, "pn", kAuthorPN);
      const std::string before = testutil::MessageTables(c);
      must(c.Exec("CREATE TEMP TRIGGER inject BEFORE INSERT ON main." + std::string(table) +
                  " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
      EXPECT_FALSE(record(tx, who));
      must(c.Exec("DROP TRIGGER temp.inject"));
      EXPECT_EQ(testutil::MessageTables(c), before);
      must(record(tx, who));
      EXPECT_NE(testutil::MessageTables(c), before);
      return {};
    });
  }
}

TEST_F(Relations, AddRelationNeverLosesAStatedLink) {
  struct Call {
    std::string_view origin;
    int64_t linkerVer;
    double confidence;
  };
  struct Case {
    const char* label;
    Call first, second;
    const char* want;  // origin|confidence|linker_ver|created_at
  };
  const Case cases[] = {
      {"a derived link takes the new score", {"inferred", 1, 0.4}, {"inferred", 2, 0.5}, "inferred|0.5|2|5"},
      {"a derived link keeps its origin for another derived one",
       {"export_quote", 1, 0.9},
       {"inferred", 1, 0.4},
       "export_quote|0.4|1|5"},
      {"WhatsApp's word turns an inferred link explicit",
       {"inferred", 1, 0.4},
       {"explicit", 0, 1.0},
       "explicit|1.0|∅|5"},
      {"the user's word turns an inferred link manual", {"inferred", 1, 0.4}, {"manual", 1, 1.0}, "manual|1.0|1|5"},
      {"an explicit link ignores the linker", {"explicit", 0, 1.0}, {"inferred", 1, 0.3}, "explicit|1.0|∅|5"},
      {"a manual link ignores the linker", {"manual", 1, 1.0}, {"export_quote", 1, 0.3}, "manual|1.0|1|5"},
      {"an explicit link stays explicit", {"explicit", 0, 1.0}, {"manual", 1, 0.7}, "explicit|1.0|∅|5"},
  };
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    mustUpsert(tx, message("P", "", "parent", Raw(tx)));
    mustUpsert(tx, message("C", "", "child", Raw(tx)));
    const int64_t p = FindMessage(tx, kChat, "P", 0).value_or(0), ch = FindMessage(tx, kChat, "C", 0).value_or(0);
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.label);
      must(c.Exec("DELETE FROM message_relation"));
      must(AddRelation(tx, p, ch, "describes", tc.first.origin, tc.first.linkerVer, tc.first.confidence));
      must(c.Exec("UPDATE message_relation SET created_at=5"));
      must(AddRelation(tx, p, ch, "describes", tc.second.origin, tc.second.linkerVer, tc.second.confidence));
      EXPECT_EQ(Rows(c, "SELECT origin, confidence, linker_ver, created_at FROM message_relation"),
                std::string(tc.want) + "\n");
    }
    must(c.Exec("DELETE FROM message_relation"));
    must(AddRelation(tx, p, p, "reply", "explicit", 0, 1.0));
    must(AddRelation(tx, 0, ch, "reply", "explicit", 0, 1.0));
    must(AddRelation(tx, p, 0, "reply", "explicit", 0, 1.0));
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_relation"), "0");
    return {};
  });
}

}  // namespace
}  // namespace pel::store
