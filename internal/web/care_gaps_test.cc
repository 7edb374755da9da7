#include <gtest/gtest.h>

#include "internal/web/browse_testutil.h"

namespace pel::web::testutil {
namespace {

TEST(ImportGapText, Sentences) {
  struct Case {
    const char* label;
    std::string kind;
    int64_t n;
    std::string evidence, want;
  } cases[] = {
      {"unread parts, count 0 takes the row count", "export_unread", 3,
       R"({"count":0,"file":"chat.txt","lines":["???"]})",
       "3 parts of the chat export “chat.txt” couldn't be read, and aren't in the archive. First: ???"},
      {"one unread part, no file, no lines", "export_unread", 5, R"({"count":1})",
       "1 part of the chat export couldn't be read, and isn't in the archive."},
      {"same name", "same_name_chat", 1, R"({"otherName":"Team","why":"they share no messages"})",
       "Kept apart from “Team”: it has the same name, but they share no messages. If they're the same chat, join "
       "them."},
      {"dates guessed month first", "date_order_guessed", 1, R"({"order":"mdy","why":"no day above 12"})",
       "Dates were read month first (03/11 as 11 March): no day above 12. If that's wrong, every date from that file "
       "is wrong."},
      {"dates guessed with a file", "date_order_guessed", 1, R"({"order":"dmy","why":"w","file":"a.txt"})",
       "Dates in “a.txt” were read day first (03/11 as 3 November): w. If that's wrong, every date from that file is "
       "wrong."},
      {"dates guessed, unknown order", "date_order_guessed", 1, R"({"order":"xyz","why":"w"})",
       "Dates were read : w. If that's wrong, every date from that file is wrong."},
      {"date conflict", "date_order_conflict", 1,
       R"({"file":"new.txt","now":"mdy","why":"a month above 12","earlier":"dmy","earlierGuessed":true,"earlierFile":"old.txt"})",
       "“new.txt” wasn't brought in: its dates are month first (03/11 as 11 March) (a month above 12), but this "
       "chat's earlier export “old.txt” was read day first (03/11 as 3 November), a guess. The messages from that "
       "earlier export may have the wrong dates."},
      {"date conflict, earlier file unknown, not a guess", "date_order_conflict", 1,
       R"({"file":"new.txt","now":"ymd","why":"w","earlier":"dmy"})",
       "“new.txt” wasn't brought in: its dates are year first (w), but this chat's earlier export was read day first "
       "(03/11 as 3 November). The messages from that earlier export may have the wrong dates."},
      {"kept as text, one line", "export_kept_as_text", 1, R"({"file":"c.txt","lines":["12/13/24 x"]})",
       "1 line in “c.txt” looked like the start of a message but was kept as part of the message above, as pasted "
       "text. First: 12/13/24 x"},
      {"kept as text, several", "export_kept_as_text", 4, "{}",
       "4 lines looked like the start of a message but were kept as part of the message above, as pasted text."},
      {"ambiguous link, one candidate still 'are'", "export_link_ambiguous", 1, R"({"name":"Team","names":["Team"]})",
       "1 chat export are called “Team”, so none was joined to this chat: any of them could be it (Team)."},
      {"ambiguous link", "export_link_ambiguous", 1, R"j({"name":"Team","names":["Team","Team (2)"]})j",
       "2 chat exports are called “Team”, so none was joined to this chat: any of them could be it (Team, Team (2))."},
      {"suggested link, kinds differ", "export_link_suggested", 1,
       R"({"exportName":"Shop","why":"kind","exportType":"group","realType":"individual"})",
       "The chat export “Shop” has this chat's name, but the export is a group and this is a chat with one person, so "
       "it wasn't joined to it. If it is this chat, join them."},
      {"suggested link, too few", "export_link_suggested", 1, R"({"exportName":"Shop","why":"too_few"})",
       "The chat export “Shop” has this chat's name, but they share too few messages yet to show it's the same chat, "
       "so it wasn't joined to it. If it is this chat, join them."},
      {"suggested link, unknown reason", "export_link_suggested", 1, R"({"exportName":"Shop","why":"?"})",
       "The chat export “Shop” has this chat's name, , so it wasn't joined to it. If it is this chat, join them."},
      {"times backwards", "export_times_backwards", 2, R"({"count":1,"file":"c.txt"})",
       "1 message in “c.txt” is dated earlier than the message above (sent from a phone that was offline, or pasted "
       "in). Each was kept as a message."},
      {"evidence that isn't JSON reads as empty", "export_times_backwards", 2, "not json",
       "2 messages are dated earlier than the message above (sent from a phone that was offline, or pasted in). Each "
       "was kept as a message."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [text, known] = importGapText(c.kind, c.n, c.evidence);
    EXPECT_TRUE(known);
    EXPECT_EQ(text, c.want);
  }
  for (std::string kind : {"dangling_ref", "media_missing", "", "export"}) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(importGapText(kind, 1, "{}"), std::make_pair(std::string(), false));
  }
}

class GapAction : public Browse {
 protected:
  void SetUp() override {
    Make({.chats = {{"g1@g.us", "Team"}, {"export:team", "Team"}, {"export:shop", "Shop"}, {"g2@g.us", "Shop"}},
          .msgs = {Msg("a", "g1@g.us", "", 1000, "live one"), Msg("b", "export:team", "", 2000, "from export"),
                   Msg("c", "export:shop", "", 3000, "shop export")}});
    Sql(R"(
      INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at) VALUES
        ('export:team', 'same_name_chat', 'g1@g.us', '{}', 'open', 1),
        ('g2@g.us', 'export_link_suggested', 'export:shop', '{}', 'open', 1),
        ('g1@g.us', 'date_order_guessed', 'dates', '{}', 'open', 1),
        ('g1@g.us', 'export_unread', 'x', '{}', 'recovering', 1),
        ('g1@g.us', 'export_unread', 'y', '{}', 'unrecoverable', 1),
        (NULL, 'export_unread', 'z', '{}', 'open', 1);
    )");
  }
  Response act(std::string chat, std::string kind, std::string action) {
    base::Json body{{"chatId", chat}, {"kind", kind}, {"action", action}};
    return f.Do(Own("POST", "/api/gaps/action", body.dump()));
  }
  std::string q(const std::string& sql) {
    auto c = f.srv.DB->Read(base::Context());
    auto v = (*c)->QueryText(sql);
    EXPECT_TRUE(v) << sql;
    return v ? *v : "";
  }
  std::string gaps() {
    return q(
        "SELECT group_concat(COALESCE(chat_id,'-') || ' ' || gap_type || ' ' || key || ' ' || status, '; ') "
        "FROM (SELECT * FROM gap ORDER BY gap_id)");
  }
};

TEST_F(GapAction, RefusesWhatTheKindDoesNotAllow) {
  struct Case {
    std::string kind, action;
    int status;
  } cases[] = {
      {"export_link_suggested", "join", 400}, {"same_name_chat", "link", 400},      {"dangling_ref", "seen", 400},
      {"date_order_guessed", "join", 400},    {"date_order_guessed", "", 400},      {"media_missing", "seen", 400},
      {"export_link_ambiguous", "seen", 200}, {"date_order_conflict", "seen", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.action);
    Response w = act("g1@g.us", c.kind, c.action);
    EXPECT_EQ(w.status, c.status) << w.body;
    if (c.status == 400) {
      EXPECT_EQ(Decode(w)["error"], "That can't be done for this item.");
    }
  }
  Response w = f.Do(Own("POST", "/api/gaps/action", "not json"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Decode(w)["error"], "bad request");
}

TEST_F(GapAction, JoinFoldsTheExportIntoTheChatOfTheSameName) {
  auto cases = std::make_shared<FakeCases>();
  f.srv.Cases = cases;
  Response w = act("export:team", "same_name_chat", "join");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Decode(w), base::Json({{"ok", true}}));
  EXPECT_EQ(q("SELECT chat_id FROM chat_alias WHERE alias='export:team'"), "g1@g.us");
  EXPECT_EQ(q("SELECT group_concat(chat_id) FROM message WHERE body='from export'"), "g1@g.us");
  EXPECT_EQ(q("SELECT status || ' ' || (resolved_at > 0) FROM gap WHERE gap_type='same_name_chat'"), "filled 1");
  EXPECT_EQ(cases->forgotten, 1);
}

TEST_F(GapAction, LinkFoldsTheSuggestedExportIntoTheChat) {
  auto cases = std::make_shared<FakeCases>();
  f.srv.Cases = cases;
  Response w = act("g2@g.us", "export_link_suggested", "link");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(q("SELECT chat_id FROM chat_alias WHERE alias='export:shop'"), "g2@g.us");
  EXPECT_EQ(q("SELECT group_concat(chat_id) FROM message WHERE body='shop export'"), "g2@g.us");
  EXPECT_EQ(q("SELECT status FROM gap WHERE gap_type='export_link_suggested'"), "filled");
  EXPECT_EQ(cases->forgotten, 1);
}

TEST_F(GapAction, JoinOrLinkWithoutExactlyOneOpenGapChangesNothing) {
  Sql("INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at) VALUES "
      "('export:team', 'same_name_chat', 'g2@g.us', '{}', 'open', 1)");
  struct Case {
    std::string chat, kind, action;
  } cases[] = {
      {"export:team", "same_name_chat", "join"},     // two open gaps
      {"g1@g.us", "same_name_chat", "join"},         // none
      {"g1@g.us", "export_link_suggested", "link"},  // none
  };
  std::string before = gaps();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chat + " " + c.action);
    Response w = act(c.chat, c.kind, c.action);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(Decode(w)["error"], kReadFailed);
    EXPECT_EQ(gaps(), before);
    EXPECT_EQ(q("SELECT COUNT(*) FROM chat_alias"), "0");
  }
}

TEST_F(GapAction, SeenDismissesOpenAndRecoveringOfThatChatOnly) {
  auto unread = [&] {
    return q(
        "SELECT group_concat(key || ' ' || status, ', ') FROM (SELECT * FROM gap "
        "WHERE gap_type='export_unread' ORDER BY key)");
  };
  ASSERT_EQ(act("", "export_unread", "seen").status, 200);
  EXPECT_EQ(unread(), "x recovering, y unrecoverable, z dismissed");
  ASSERT_EQ(act("g1@g.us", "export_unread", "seen").status, 200);
  EXPECT_EQ(unread(), "x dismissed, y unrecoverable, z dismissed");
  EXPECT_EQ(q("SELECT status FROM gap WHERE key='dates'"), "open");
  // Nothing left to dismiss still answers ok.
  EXPECT_EQ(act("g2@g.us", "export_unread", "seen").status, 200);
}

}  // namespace
}  // namespace pel::web::testutil
