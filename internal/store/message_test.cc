#include "internal/store/message.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>

#include "internal/store/synthetic.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::Chat;
using testutil::MessageTables;
using testutil::Person;
using testutil::Raw;
using testutil::Row;
using testutil::Rows;

constexpr std::string_view kChat = "120363000000000001@g.us";
constexpr int64_t kT = 1'699'999'980'123;  // inside a minute, not on a whole second

Message textMessage(std::string_view stanza, std::string_view body, int64_t raw) {
  Message m;
  m.ChatID = std::string(kChat);
  m.StanzaID = std::string(stanza);
  m.Kind = "text";
  m.TsSent = kT;
  m.Body = std::string(body);
  m.Source = "md_live";
  m.RawID = raw;
  return m;
}

class Upsert : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a_); }

 public:  // the case tables below call these through an Upsert*
  template <typename F>
  Status Run(F&& fn) {
    return a_.db().Write(base::Context(), std::forward<F>(fn));
  }
  template <typename F>
  void W(F&& fn) {
    testutil::MustWrite(a_.db(), std::forward<F>(fn));
  }
  testutil::MessageArchive a_;
};

Upserted mustUpsert(Tx& tx, Message m) {
  auto r = UpsertMessage(tx, m);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : Upserted{};
}

// One held copy, one arriving copy of the same message, and what the row (or
// the conflicts) must look like afterwards.
struct MergeCase {
  const char* label;
  std::function<void(Message&)> held;
  std::function<void(Message&)> incoming;
  std::string column;  // an expression over the merged message row
  std::string want;
  std::string conflicts = "";  // field|existing|incoming, one per line
  std::function<void(sqlite::Conn&, int64_t)> prep = nullptr;
};

void runMerges(Upsert* t, const std::vector<MergeCase>& cases) {
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string stanza = "S" + std::to_string(++n);
    auto s = t->Run([&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Chat(tx, kChat);
      (void)c.Exec("DELETE FROM ingest_conflict");
      Message h = textMessage(stanza, "held", Raw(tx));
      h.SenderIdentityID = Person(tx, "pn", "111@s.whatsapp.net");
      if (tc.held) tc.held(h);
      const Upserted first = mustUpsert(tx, h);
      EXPECT_TRUE(first.created);
      if (tc.prep) tc.prep(c, first.id);
      Message in = textMessage(stanza, "held", Raw(tx));
      if (tc.incoming) tc.incoming(in);
      const Upserted second = mustUpsert(tx, in);
      EXPECT_EQ(second.id, first.id);
      EXPECT_FALSE(second.created);
      EXPECT_EQ(Row(c, "SELECT " + tc.column + " FROM message WHERE message_id=" + std::to_string(first.id)), tc.want);
      EXPECT_EQ(Rows(c, "SELECT field, existing_value, incoming_value FROM ingest_conflict"),
                tc.conflicts.empty() ? "" : tc.conflicts + "\n");
      return {};
    });
    EXPECT_TRUE(s) << s.error().Message();
  }
}

TEST_F(Upsert, ColumnsMergeByTheRules) {
  auto body = [](std::string b) { return [b](Message& m) { m.Body = b; }; };
  auto kind = [](std::string k, std::string b = "held") {
    return [k, b](Message& m) {
      m.Kind = k;
      m.Body = b;
    };
  };
  auto editCount = [](sqlite::Conn& c, int64_t id) {
    ASSERT_TRUE(c.Exec("UPDATE message SET edit_count=1 WHERE message_id=?", id));
  };
  std::vector<MergeCase> cases = {
      {"an empty body is filled", body(""), body("hello"), "body", "hello"},
      {"an equal body changes nothing", body("hello"), body("hello"), "body", "hello"},
      {"a body equal but for marks, spaces and case is no conflict", body("Hello  World"), body("\u200Ehello world "),
       "body", "Hello  World"},
      {"a different body stays and becomes a conflict", body("one"), body("two"), "body", "one", "body|one|two"},
      {"a different caption stays and becomes a conflict",
       [](Message& m) {
         m.Kind = "image";
         m.Caption = "a";
       },
       [](Message& m) {
         m.Kind = "image";
         m.Caption = "b";
       },
       "caption", "a", "caption|a|b"},
      {"an empty incoming body keeps the stored one", body("x"), body(""), "body", "x"},
      {"an edited message takes the copy as its text before the edits", body("edited"), body("original"),
       "body || '/' || (SELECT body FROM message_version v WHERE v.message_id=message.message_id AND version_no=0)",
       "edited/original", "", editCount},
      {"an edited message keeps a version 0 it has", body("edited"), body("original"),
       "(SELECT body FROM message_version v WHERE v.message_id=message.message_id AND version_no=0)", "first", "",
       [](sqlite::Conn& c, int64_t id) {
         ASSERT_TRUE(c.Exec("UPDATE message SET edit_count=1 WHERE message_id=?", id));
         ASSERT_TRUE(
             c.Exec("INSERT INTO message_version(message_id, version_no, body, edited_at) VALUES(?, 0, "
                    "'first', 1)",
                    id));
       }},
      {"an unrecognised message's bracket body gives way", kind("unknown", "[buttonsMessage, x1]"),
       kind("text", "real"), "kind || ' ' || body", "text real"},
      {"a bracket list without blanks is a real text", kind("unknown", "[a,b]"), kind("text", "real"),
       "kind || ' ' || body", "text [a,b]", "body|[a,b]|real"},
      {"a bracket body stays for an export media copy", kind("unknown", "[x]"), kind("media", "real"),
       "kind || ' ' || body", "unknown [x]", "body|[x]|real"},
      {"an empty sender address is filled", nullptr, [](Message& m) { m.SenderAddr = "b"; }, "sender_addr", "b"},
      {"a stored sender address stays", [](Message& m) { m.SenderAddr = "a"; }, [](Message& m) { m.SenderAddr = "b"; },
       "sender_addr", "a"},
      {"quote fields fill and stay",
       [](Message& m) {
         m.QuotedSenderAddr = "qa";
         m.QuotedPreview = "p1";
       },
       [](Message& m) {
         m.QuotedStanzaID = "Q";
         m.QuotedSenderAddr = "qb";
         m.QuotedPreview = "p2";
       },
       "quoted_stanza_id || quoted_sender_addr || quoted_preview", "Qqap1"},
  };
  runMerges(this, cases);
}

TEST_F(Upsert, FinerTimesWinAndNoTimeNeverDoes) {
  auto at = [](int64_t ts, std::string prec) {
    return [ts, prec](Message& m) {
      m.TsSent = ts;
      m.TsPrecision = prec;
    };
  };
  const int64_t minute = kT - kT % 60'000, second = kT - kT % 1'000;
  std::vector<MergeCase> cases = {
      {"min stored, ms arriving: the copy's time", at(minute, "min"), at(kT, "ms"), "ts_sent || ts_precision",
       std::to_string(kT) + "ms"},
      {"ms stored, s arriving: kept", at(kT, "ms"), at(second, "s"), "ts_sent || ts_precision",
       std::to_string(kT) + "ms"},
      {"s stored, s arriving: kept", at(second, "s"), at(second + 1000, "s"), "ts_sent || ts_precision",
       std::to_string(second) + "s"},
      {"none stored, min arriving: the copy's time", at(minute, "none"), at(minute + 60'000, "min"),
       "ts_sent || ts_precision", std::to_string(minute + 60'000) + "min"},
      {"a finer copy without a time never replaces", at(minute, "min"), at(0, "ms"), "ts_sent || ts_precision",
       std::to_string(minute) + "min"},
      {"an empty precision counts as ms", at(minute, "min"), at(kT, ""), "ts_sent || ts_precision",
       std::to_string(kT) + "ms"},
  };
  runMerges(this, cases);
}

TEST_F(Upsert, KindsAndFlagsOnlyGainInformation) {
  auto kind = [](std::string k) { return [k](Message& m) { m.Kind = k; }; };
  std::vector<MergeCase> cases = {
      {"an export media row learns its kind", kind("media"), kind("video"), "kind", "video"},
      {"an image never changes kind", kind("image"), kind("video"), "kind", "image"},
      {"unknown learns its kind", kind("unknown"), kind("text"), "kind", "text"},
      {"an empty kind learns its kind", kind(""), kind("ptt"), "kind", "ptt"},
      {"unknown does not become media", kind("unknown"), kind("media"), "kind", "unknown"},
      {"forwarded is set by a copy", nullptr, [](Message& m) { m.IsForwarded = true; }, "is_forwarded", "1"},
      {"forwarded is never cleared", [](Message& m) { m.IsForwarded = true; }, nullptr, "is_forwarded", "1"},
      {"view-once is set by a copy", nullptr, [](Message& m) { m.IsViewOnce = true; }, "is_view_once", "1"},
      {"deleted marker is set by a copy", nullptr, [](Message& m) { m.DeletedMarker = true; }, "deleted_marker", "1"},
      {"ephemeral never changes", nullptr, [](Message& m) { m.IsEphemeral = true; }, "is_ephemeral", "0"},
      {"ephemeral is never cleared", [](Message& m) { m.IsEphemeral = true; }, nullptr, "is_ephemeral", "1"},
      {"album parent, source and raw id stay the first copy's", [](Message& m) { m.AlbumParentID = "A"; },
       [](Message& m) {
         m.AlbumParentID = "B";
         m.Source = "md_history";
       },
       "album_parent_id || source || (raw_id = (SELECT MIN(raw_id) FROM message_source s "
       "WHERE s.message_id=message.message_id))",
       "Amd_live1"},
  };
  runMerges(this, cases);
}

TEST_F(Upsert, StubsAreUpgradedInPlace) {
  auto stub = [](std::string body, std::string caption = "") {
    return [body, caption](Message& m) {
      m.IsStub = true;
      m.Kind = "unknown";
      m.Body = body;
      m.Caption = caption;
      m.SenderIdentityID.clear();
      m.TsSent = kT - 1;
    };
  };
  auto image = [](std::string caption, int64_t ts) {
    return [caption, ts](Message& m) {
      m.Kind = "image";
      m.Body.clear();
      m.Caption = caption;
      m.TsSent = ts;
      m.Source = "md_history";
    };
  };
  auto text = [](std::string body) {
    return [body](Message& m) {
      m.Body = body;
      m.Source = "md_history";
    };
  };
  const std::string whole =
      "is_stub || ' ' || kind || ' ' || ts_sent || ' ' || COALESCE(body,'∅') || ' ' || "
      "COALESCE(caption,'∅')";
  const std::string T = std::to_string(kT);
  std::vector<MergeCase> cases = {
      {"a stub becomes the message", stub(""), image("pic", kT), whole, "0 image " + T + " ∅ pic"},
      {"a copy without a time keeps the stub's", stub(""), image("pic", 0), whole,
       "0 image " + std::to_string(kT - 1) + " ∅ pic"},
      {"a stored preview stays beside the copy's caption", stub("preview"), image("pic", kT), whole,
       "0 image " + T + " preview pic"},
      {"a preview stays when the copy has no text", stub("preview"), image("", kT), whole,
       "0 image " + T + " preview ∅"},
      {"a preview that differs from the copy's text stays and becomes a conflict", stub("preview"),
       text("the real words"), whole, "0 text " + T + " preview ∅", "body|preview|the real words"},
      {"a preview equal but for marks, spaces and case is no conflict", stub("The  real words"),
       text("\u200ethe real words"), whole, "0 text " + T + " The  real words ∅"},
      {"a stub's caption stays when the copy brings a body only", stub("", "cap"), text("hello"), whole,
       "0 text " + T + " hello cap"},
      {"another stub does not upgrade", stub(""),
       [](Message& m) {
         m.IsStub = true;
         m.Kind = "unknown";
       },
       "is_stub || kind", "1unknown"},
      {"the row keeps the first event's source and raw id; each copy adds a source row", stub(""), image("pic", kT),
       "source || ' ' || (raw_id = (SELECT MIN(raw_id) FROM message_source s "
       "WHERE s.message_id=message.message_id)) || ' ' || "
       "(SELECT group_concat(source, ',') FROM (SELECT source FROM message_source s "
       "WHERE s.message_id=message.message_id ORDER BY raw_id))",
       "md_live 1 md_live,md_history"},
  };
  runMerges(this, cases);
}

TEST_F(Upsert, ExportRowsKeepTheirSyntheticIDAcrossImportsAndLinking) {
  auto exportLine = [](Tx& tx, std::string key) {
    Message m;
    m.ChatID = "export:shop";
    m.Kind = "text";
    m.TsSent = kT - kT % 60'000;
    m.TsPrecision = "min";
    m.Body = "parcel 1234567AB1234";
    m.SenderAddr = "Rahim";
    m.Source = "export_txt";
    m.RawID = Raw(tx, "export_txt");
    m.ExportKey = std::move(key);
    return m;
  };
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, "export:shop", "unknown");
    Message m = exportLine(tx, "0930|rahim|text|0");
    auto first = UpsertMessage(tx, m);
    if (!first) return std::unexpected(first.error());
    EXPECT_TRUE(first->created);
    EXPECT_EQ(m.StanzaID, SyntheticID("export:shop", "0930|rahim|text|0"));
    EXPECT_TRUE(RE2::FullMatch(m.StanzaID, "x-[0-9a-f]{20}")) << m.StanzaID;
    EXPECT_EQ(m.ExportChat, "export:shop");
    EXPECT_EQ(Row(c, "SELECT export_chat FROM message"), "export:shop");

    Message again = exportLine(tx, "0930|rahim|text|0");
    auto second = UpsertMessage(tx, again);
    if (!second) return std::unexpected(second.error());
    EXPECT_EQ(second->id, first->id);
    EXPECT_FALSE(second->created);
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_source"), "2");

    // The export chat is linked: its rows move to the real chat.
    Chat(tx, "8801700000000@s.whatsapp.net", "individual");
    if (auto s = c.Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:shop', '8801700000000@s.whatsapp.net')");
        !s)
      return s;
    if (auto s = c.Exec("UPDATE message SET chat_id='8801700000000@s.whatsapp.net'"); !s) return s;
    Message third = exportLine(tx, "0930|rahim|text|0");
    auto after = UpsertMessage(tx, third);
    if (!after) return std::unexpected(after.error());
    EXPECT_EQ(after->id, first->id);
    EXPECT_FALSE(after->created);
    EXPECT_EQ(third.ChatID, "8801700000000@s.whatsapp.net");
    EXPECT_EQ(third.StanzaID, m.StanzaID);

    Message other = exportLine(tx, "0930|rahim|text|1");
    auto next = UpsertMessage(tx, other);
    if (!next) return std::unexpected(next.error());
    EXPECT_TRUE(next->created);
    EXPECT_NE(other.StanzaID, m.StanzaID);
    return {};
  });
}

TEST_F(Upsert, NewRowsCarryTextSearchSourcesEntitiesMentionsAndMedia) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const std::string karim = Person(tx, "pn", "8801711111111@s.whatsapp.net");
    Message m = textMessage("A1", "", Raw(tx));
    m.Kind = "document";
    m.Caption = "SR: 123456 for karim";
    m.Media = store::Media{.MediaType = "document", .Mime = "application/pdf", .FileName = "1234567ab1234.pdf"};
    m.Mentions = {{karim, "@karim"}, {"", "  @Someone  "}, {"", "   "}};
    const Upserted up = mustUpsert(tx, m);
    EXPECT_TRUE(up.created);
    EXPECT_EQ(Rows(c, "SELECT COALESCE(body,'∅'), caption, file_name FROM message_text"),
              "∅|SR: 123456 for karim|1234567ab1234.pdf\n");
    EXPECT_EQ(Row(c, "SELECT rowid FROM message_fts_word WHERE message_fts_word MATCH 'karim'"), std::to_string(up.id));
    EXPECT_EQ(Row(c, "SELECT rowid FROM message_fts_tri WHERE message_fts_tri MATCH '4567ab'"), std::to_string(up.id));
    EXPECT_EQ(Rows(c, "SELECT kind, value FROM message_entity"), "barcode|1234567AB1234\nsr|123456\n");
    EXPECT_EQ(Rows(c, "SELECT mention, COALESCE(identity_id,'∅') FROM message_mention"),
              karim + "|" + karim + "\n@Someone|∅\n");
    EXPECT_EQ(Rows(c, "SELECT fetch_status, file_name FROM message_media"), "pending|1234567ab1234.pdf\n");
    EXPECT_EQ(Rows(c, "SELECT source FROM message_source"), "md_live\n");

    // A later copy adds what it finds and removes nothing; without a raw id it
    // adds no source.
    Message later = textMessage("A1", "", 0);
    later.Kind = "document";
    later.Caption = "SR: 123456 for karim";
    later.Body = "also SR 654321";
    later.Mentions = {{"", "@Other"}};
    mustUpsert(tx, later);
    EXPECT_EQ(Rows(c, "SELECT kind, value FROM message_entity"), "barcode|1234567AB1234\nsr|123456\nsr|654321\n");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_mention"), "3");
    EXPECT_EQ(Row(c, "SELECT COUNT(*) FROM message_source"), "1");
    EXPECT_EQ(Row(c, "SELECT rowid FROM message_fts_word WHERE message_fts_word MATCH '654321'"),
              std::to_string(up.id));
    return {};
  });
}

// The search text follows the row: a copy that changes none of the message's
// columns leaves message_text alone, also when it names the file; one that
// changes the row brings its file name along.
TEST_F(Upsert, SearchTextIsRewrittenOnlyWhenTheRowChanges) {
  struct Case {
    const char* label;
    std::string caption;
    std::string want;  // message_text caption|file_name
  } cases[] = {
      {"a copy bringing only a file name", "", "∅|∅"},
      {"a copy bringing a caption and a file name", "look", "look|IMG-2024.jpg"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string stanza = "F" + std::to_string(++n);
    W([&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Chat(tx, kChat);
      Message m = textMessage(stanza, "", Raw(tx));
      m.Kind = "image";
      m.Media = store::Media{.MediaType = "image"};
      const Upserted up = mustUpsert(tx, m);
      m = textMessage(stanza, "", Raw(tx));
      m.Kind = "image";
      m.Caption = tc.caption;
      m.Media = store::Media{.MediaType = "image", .FileName = "IMG-2024.jpg"};
      mustUpsert(tx, m);
      const std::string id = std::to_string(up.id);
      EXPECT_EQ(Row(c,
                    "SELECT COALESCE(caption,'∅') || '|' || COALESCE(file_name,'∅') FROM message_text "
                    "WHERE message_id=" +
                        id),
                tc.want);
      EXPECT_EQ(Row(c, "SELECT file_name FROM message_media WHERE message_id=" + id), "IMG-2024.jpg");
      return {};
    });
  }
}

TEST_F(Upsert, AFailureAtAnyStatementLeavesNothingOfTheUpsert) {
  // The held copy of the message that the merge cases send a second copy of.
  W([&](Tx& tx) -> Status {
    Chat(tx, kChat);
    Person(tx, "pn", "8801711111111@s.whatsapp.net");
    Message held = textMessage("M1", "old text", Raw(tx));
    held.Kind = "image";
    held.Media = store::Media{.MediaType = "image"};
    mustUpsert(tx, held);
    return {};
  });
  auto copy = [&](Tx& tx, bool merge) {
    Message m = textMessage(merge ? "M1" : "N1", "new text SR 123456 1234567AB1234", Raw(tx));
    m.Kind = "image";
    m.Caption = "caption";
    m.IsForwarded = true;
    m.Mentions = {{"", "@Karim"}};
    m.Media = store::Media{.MediaType = "image", .FileName = "pic.jpg", .MediaKey = "k", .DirectPath = "/p"};
    return m;
  };
  struct Case {
    const char* table;
    const char* event;
    bool merge;
    bool fails;
  };
  const Case cases[] = {
      {"message", "INSERT", false, true},         {"message_text", "INSERT", false, true},
      {"message_source", "INSERT", false, true},  {"message_entity", "INSERT", false, true},
      {"message_mention", "INSERT", false, true}, {"message_media", "INSERT", false, true},
      {"message", "UPDATE", true, true},          {"message_text", "INSERT", true, true},
      {"message_source", "INSERT", true, true},   {"message_entity", "INSERT", true, true},
      {"message_mention", "INSERT", true, true},  {"message_media", "UPDATE", true, true},
      {"ingest_conflict", "INSERT", true, false},  // recording a conflict is best effort
  };
  const base::Sentinel kUndo{"undo"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.table) + " " + tc.event + (tc.merge ? " merge" : " new"));
    auto s = a_.db().Write(base::Context(), [&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Message m = copy(tx, tc.merge);
      const std::string before = MessageTables(c);
      EXPECT_TRUE(c.Exec(std::string("CREATE TEMP TRIGGER inject BEFORE ") + tc.event + " ON main." + tc.table +
                         " BEGIN SELECT RAISE(ABORT, 'injected'); END"));
      auto r = UpsertMessage(tx, m);
      EXPECT_TRUE(c.Exec("DROP TRIGGER temp.inject"));
      if (tc.fails) {
        EXPECT_FALSE(r);
        if (!r) {
          EXPECT_NE(r.error().Message().find("injected"), std::string::npos) << r.error().Message();
          if (!tc.merge && std::string_view(tc.table) == "message") {
            EXPECT_EQ(r.error().Message().rfind("insert message: ", 0), 0u) << r.error().Message();
          }
        }
        EXPECT_EQ(MessageTables(c), before);
        // The transaction goes on: the same copy now goes in.
        Message again = copy(tx, tc.merge);
        auto retry = UpsertMessage(tx, again);
        EXPECT_TRUE(retry) << retry.error().Message();
      } else {
        EXPECT_TRUE(r) << r.error().Message();
      }
      return base::Fail(kUndo);
    });
    EXPECT_TRUE(!s && s.error().Is(kUndo));
  }
}

TEST_F(Upsert, FindMessageLooksInTheResolvedChatUnmergedRowsFirst) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    Chat(tx, "export:team", "unknown");
    if (auto s = c.Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:team', ?)", kChat); !s) return s;
    Message mine = textMessage("F1", "mine", Raw(tx));
    mine.FromMe = true;
    const int64_t mineID = mustUpsert(tx, mine).id;
    const int64_t theirsID = mustUpsert(tx, textMessage("F1", "theirs", Raw(tx))).id;
    // theirs merged into mine: either direction now finds mine first.
    if (auto s = c.Exec("UPDATE message SET merged_into=? WHERE message_id=?", mineID, theirsID); !s) return s;

    struct Case {
      const char* label;
      std::string_view chat;
      std::string_view stanza;
      int fromMe;
      int64_t want;
    };
    const Case cases[] = {
        {"from me", kChat, "F1", 1, mineID},
        {"not from me, merged but the only one", kChat, "F1", 0, theirsID},
        {"either direction, unmerged first", kChat, "F1", -1, mineID},
        {"through the export chat's alias", "export:team", "F1", 1, mineID},
        {"absent", kChat, "F2", -1, 0},
        {"another chat", "other@g.us", "F1", -1, 0},
    };
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.label);
      auto r = FindMessage(tx, tc.chat, tc.stanza, tc.fromMe);
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r.value_or(-1), tc.want);
    }
    return {};
  });
}

TEST_F(Upsert, RootOfStopsAfterFourHopsAndAbsorbedExportSeesMerges) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    std::vector<int64_t> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(mustUpsert(tx, textMessage("R" + std::to_string(i), "x", Raw(tx))).id);
    for (int i = 0; i < 5; ++i) {
      if (auto s = c.Exec("UPDATE message SET merged_into=? WHERE message_id=?", ids[i + 1], ids[i]); !s) return s;
    }
    EXPECT_EQ(rootOf(tx, ids[0]), ids[4]);
    EXPECT_EQ(rootOf(tx, ids[2]), ids[5]);
    EXPECT_EQ(rootOf(tx, ids[5]), ids[5]);
    EXPECT_TRUE(absorbedExport(tx, ids[5]));
    EXPECT_FALSE(absorbedExport(tx, ids[0]));
    return {};
  });
}

TEST_F(Upsert, KnownCopiesReportTheRowThatStandsForThem) {
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    Chat(tx, kChat);
    const Upserted live = mustUpsert(tx, textMessage("L1", "hi", Raw(tx)));
    EXPECT_TRUE(live.created);
    Message x = textMessage("", "hi", Raw(tx, "export_txt"));
    x.ExportKey = "k";
    x.Source = "export_txt";
    const Upserted exported = mustUpsert(tx, x);
    // Paired earlier by reconciliation: a further copy of the export row lands
    // on the live row.
    if (auto s = c.Exec("UPDATE message SET merged_into=? WHERE message_id=?", live.id, exported.id); !s) return s;
    Message again = textMessage("", "hi", Raw(tx, "export_txt"));
    again.ExportKey = "k";
    again.Source = "export_txt";
    const Upserted merged = mustUpsert(tx, again);
    EXPECT_EQ(merged.id, live.id);
    EXPECT_FALSE(merged.created);
    return {};
  });
}

TEST_F(Upsert, ReconciliationDecidesWhatCountsAsCreated) {
  const int64_t minute = kT - kT % 60'000;
  auto live = [&](Tx& tx, std::string_view chat, bool reconcile, bool stub) {
    Message m = textMessage("L1", "the fridge is fixed", Raw(tx));
    m.ChatID = std::string(chat);
    m.TsSent = minute + 4'000;
    m.Reconcile = reconcile;
    m.IsStub = stub;
    return m;
  };
  auto exported = [&](Tx& tx, std::string_view chat) {
    Message m = textMessage("", "The fridge is fixed", Raw(tx, "export_txt"));
    m.ChatID = std::string(chat);
    m.TsSent = minute;
    m.TsPrecision = "min";
    m.Source = "export_txt";
    m.ExportKey = "1";
    return m;
  };
  struct Case {
    const char* label;
    bool exportFirst, reconcile, stub;
    bool secondCreated;  // what the second copy reports
    bool paired;         // the export row ends merged into the live row
  };
  const Case cases[] = {
      {"an export row merged into the live row on arrival", false, true, false, false, true},
      {"a live row that absorbs the export row", true, true, false, false, true},
      {"a live row not asking for reconciliation", true, false, false, true, false},
      {"a stub never reconciles", true, true, true, true, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    const std::string chat = "12036300000000010" + std::to_string(++n) + "@g.us";
    W([&](Tx& tx) -> Status {
      Chat(tx, chat);
      Message first = tc.exportFirst ? exported(tx, chat) : live(tx, chat, tc.reconcile, tc.stub);
      const Upserted a = mustUpsert(tx, first);
      EXPECT_TRUE(a.created);
      Message second = tc.exportFirst ? live(tx, chat, tc.reconcile, tc.stub) : exported(tx, chat);
      const Upserted b = mustUpsert(tx, second);
      EXPECT_EQ(b.created, tc.secondCreated);
      const int64_t liveID = tc.exportFirst ? b.id : a.id;
      const int64_t exportID = tc.exportFirst ? a.id : FindMessage(tx, chat, SyntheticID(chat, "1"), 0).value_or(0);
      EXPECT_EQ(rootOf(tx, exportID), tc.paired ? liveID : exportID);
      if (tc.paired) {
        EXPECT_EQ(b.id, liveID) << "the row that stands for the copy";
      }
      return {};
    });
  }
}

TEST(KindFamilyTest, GroupsKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"gif", "image"},       {"image", "image"},     {"sticker", "image"},     {"ptt", "audio"},
      {"audio", "audio"},     {"deleted", "deleted"}, {"revoked", "deleted"},   {"", "unknown"},
      {"unknown", "unknown"}, {"video", "video"},     {"document", "document"}, {"media", "media"},
  };
  for (const auto& [kind, family] : cases) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(KindFamily(kind), family);
  }
  EXPECT_GT(precRank("ms"), precRank("s"));
  EXPECT_GT(precRank("s"), precRank("min"));
  EXPECT_GT(precRank("min"), precRank("none"));
  EXPECT_EQ(precRank(""), precRank("none"));
}

}  // namespace
}  // namespace pel::store
