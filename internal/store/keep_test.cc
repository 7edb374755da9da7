#include "internal/store/keep.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/store/chats.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

constexpr int64_t kT0 = 1700000000000;

class Keep : public ::testing::Test {
 protected:
  void W(const std::function<Status(Tx&)>& fn) { MustWrite(*db_, fn); }
  void exec(std::string_view sql) {
    W([&](Tx& tx) { return tx.Conn().ExecScript(sql); });
  }
  void chat(std::string_view id, std::string_view type, std::string_view name) {
    W([&](Tx& tx) { return UpsertChat(tx, id, type, name, "md_live", 0); });
  }
  void set(std::string_view id, std::string_view mode, std::string_view by = "you") {
    W([&](Tx& tx) { return SetChatKeep(tx, id, mode, by); });
  }
  // A message in the chat delivered by the given source; returns its id.
  int64_t message(std::string_view chatID, std::string_view source) {
    int64_t id = 0;
    W([&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      if (auto s =
              c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
                     "VALUES(?, 'message', 1, X'00', X'00', X'00')",
                     source);
          !s)
        return s;
      int64_t raw = c.LastInsertId();
      if (auto s =
              c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
                     "VALUES(?, 'S' || ?, 0, 'image', 1, 1, ?, ?)",
                     chatID, raw, source, raw);
          !s)
        return s;
      id = c.LastInsertId();
      return c.Exec("INSERT INTO message_source(message_id, source, raw_id) VALUES(?, ?, ?)", id, source, raw);
    });
    return id;
  }
  // The chat's keep row as "mode|set_at|set_by", or "none".
  std::string keepRow(std::string_view id) {
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    auto r = (*c)->QueryRow("SELECT mode || '|' || set_at || '|' || set_by FROM chat_keep WHERE chat_id=?", id);
    return r ? r->Text(0) : "none";
  }
  std::vector<std::string> rows(std::string_view sql) {
    std::vector<std::string> out;
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->Each(sql, [&](const sqlite::Stmt& r) { out.push_back(r.Text(0)); }));
    return out;
  }

  TempDir dir_;
  std::shared_ptr<DB> db_ = MustOpen(dir_.path());
  std::atomic<int64_t> now_ = kT0;
  base::ScopedClock clock_{[this] { return now_.load(); }};
};

using Rows = std::vector<std::string>;

TEST(KeepRules, BaseNameAndCutoff) {
  struct Case {
    const char* label;
    std::string_view a, b;
    bool same;
  } cases[] = {
      {"trailing number in brackets", "Shop Team (2)", "shop team", true},
      {"no blank before the brackets", "Shop Team(12)", "Shop Team", true},
      {"white space after the brackets", "Family (3)  ", "FAMILY", true},
      {"direction marks and inner spaces", "\u200eShop  Team", "shop team (1)", true},
      {"only one trailing group goes", "Team (1) (2)", "Team", false},
      {"brackets not at the end stay", "Team (2) North", "Team North", false},
      {"letters in brackets stay", "Team (a)", "Team", false},
      {"empty brackets stay", "Team ()", "Team", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(baseName(c.a) == baseName(c.b), c.same) << baseName(c.a) << " / " << baseName(c.b);
  }
  EXPECT_EQ(baseName("Team (1) (2)"), "team (1)");
  EXPECT_EQ(LatestCutoff(kT0), kT0 - 604800000);
}

TEST_F(Keep, ModeReadsAndWritesThroughAliases) {
  chat("real@g.us", "group", "Real");
  chat("export:real", "group", "Real");
  chat("other@g.us", "group", "Other");
  exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:real','real@g.us')");

  EXPECT_EQ(ChatKeep(*db_, "real@g.us"), "latest") << "no row";
  set("other@g.us", "latest");
  EXPECT_EQ(ChatKeep(*db_, "other@g.us"), "latest") << "a latest row";

  set("export:real", "full");
  EXPECT_EQ(keepRow("real@g.us"), "full|1700000000000|you");
  EXPECT_EQ(keepRow("export:real"), "none");
  EXPECT_EQ(ChatKeep(*db_, "export:real"), "full");
  EXPECT_EQ(ChatKeep(*db_, "real@g.us"), "full");
  W([&](Tx& tx) -> Status {
    EXPECT_EQ(ChatKeep(tx, "export:real"), "full");
    if (auto s = SetChatKeep(tx, "real@g.us", "latest", "you"); !s) return s;
    EXPECT_EQ(ChatKeep(tx, "real@g.us"), "latest") << "the transaction sees its own write";
    return {};
  });

  now_ += 5;
  ASSERT_TRUE(SetChatKeep(*db_, base::Context(), "real@g.us", "full", "export"));
  EXPECT_EQ(keepRow("real@g.us"), "full|1700000000005|export") << "mode, time and setter replaced";
}

TEST_F(Keep, UnknownModeIsRefused) {
  chat("c@g.us", "group", "C");
  set("c@g.us", "latest");
  for (std::string_view mode : {"Full", "", "full ", "all"}) {
    SCOPED_TRACE(mode);
    auto s = SetChatKeep(*db_, base::Context(), "c@g.us", mode, "you");
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(base::kInvalid));
    EXPECT_EQ(s.error().Message(), "unknown way to keep a chat: " + base::Quote(mode));
    EXPECT_EQ(keepRow("c@g.us"), "latest|1700000000000|you");
  }
}

TEST_F(Keep, FullBringsHeldAndReleasedFilesBack) {
  chat("c@g.us", "group", "C");
  chat("d@g.us", "group", "D");
  int64_t held = message("c@g.us", "md_live");
  int64_t released = message("c@g.us", "md_live");
  int64_t stored = message("c@g.us", "md_live");
  int64_t elsewhere = message("d@g.us", "md_live");
  W([&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    for (int64_t id : {held, elsewhere}) {
      if (auto s = c.Exec("INSERT INTO media_hold(message_id, until) VALUES(?, 99)", id); !s) return s;
    }
    for (auto [id, status] :
         {std::pair{held, "pending"}, {released, "released"}, {stored, "expired"}, {elsewhere, "released"}}) {
      if (auto s = c.Exec(
              "INSERT INTO message_media(message_id, fetch_status, next_attempt_at, last_error) VALUES(?, ?, 5, 'x')",
              id, status);
          !s)
        return s;
    }
    return {};
  });

  set("c@g.us", "latest");
  EXPECT_EQ(rows("SELECT message_id FROM media_hold ORDER BY 1"),
            Rows({std::to_string(held), std::to_string(elsewhere)}))
      << "latest changes no files";

  set("c@g.us", "full");
  EXPECT_EQ(rows("SELECT message_id FROM media_hold"), Rows({std::to_string(elsewhere)}));
  EXPECT_EQ(rows("SELECT message_id || ':' || fetch_status || ':' || COALESCE(next_attempt_at,'-') || ':' || "
                 "COALESCE(last_error,'-') FROM message_media ORDER BY message_id"),
            Rows({std::to_string(held) + ":pending:5:x", std::to_string(released) + ":pending:-:-",
                  std::to_string(stored) + ":expired:5:x", std::to_string(elsewhere) + ":released:5:x"}));
}

TEST_F(Keep, ExportKeepsLookalikeLiveChats) {
  struct Case {
    const char* label;
    std::string_view exportType, exportName;
    std::string_view liveType, liveName;
    std::string_view liveMode;  // set before the import; "" for none
    std::string want;
  } cases[] = {
      {"individual export, live group", "individual", "Family (3)", "group", "family", "", "full|1700000000000|export"},
      {"same type, same base name", "group", "Shop Team", "group", "Shop Team (2)", "", "full|1700000000000|export"},
      {"a chat with a latest row stays latest", "individual", "Family (3)", "group", "family", "latest",
       "latest|1700000000000|you"},
      {"group export never takes a live individual", "group", "Karim", "individual", "Karim", "", "none"},
      {"other name", "group", "Shop Team", "group", "Shop North", "", "none"},
      {"other type", "group", "Shop Team", "broadcast", "Shop Team", "", "none"},
      {"nameless export", "group", "", "group", "", "", "none"},
      {"an export named only by a number keeps no nameless chat", "group", "(2)", "group", "", "", "none"},
      {"nor one named only by a number", "group", "(2)", "group", "(7)", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    db_ = MustOpen(dir.path());
    chat("live@g.us", c.liveType, c.liveName);
    if (!c.liveMode.empty()) set("live@g.us", c.liveMode);
    W([&](Tx& tx) -> Status {
      if (auto s = UpsertChat(tx, "export:x", c.exportType, c.exportName, "export_txt", 0); !s) return s;
      if (auto s = SetChatKeep(tx, "export:x", "full", "export"); !s) return s;
      return KeepWithExport(tx, "export:x");
    });
    EXPECT_EQ(keepRow("live@g.us"), c.want);
    db_.reset();
  }
}

TEST_F(Keep, LiveChatNamedLaterIsKeptLikeItsExport) {
  struct Case {
    const char* label;
    std::string_view exportType, exportName, exportMode;
    bool linked;
    std::string_view liveID, liveType, liveName, liveMode;
    std::string want;
  } cases[] = {
      {"live group like an individual export", "individual", "Shop Team (2)", "full", false, "live@g.us", "group",
       "shop team", "", "full|1700000000000|export"},
      {"same type", "group", "Shop Team", "full", false, "live@g.us", "group", "Shop Team (4)", "",
       "full|1700000000000|export"},
      {"live individual, group export", "group", "Karim", "full", false, "live@s.whatsapp.net", "individual", "Karim",
       "", "none"},
      {"export kept latest", "group", "Shop Team", "latest", false, "live@g.us", "group", "Shop Team", "", "none"},
      {"export already linked", "group", "Shop Team", "full", true, "live@g.us", "group", "Shop Team", "", "none"},
      {"chat whose mode was set", "group", "Shop Team", "full", false, "live@g.us", "group", "Shop Team", "latest",
       "latest|1700000000000|you"},
      {"broadcast lists are left", "group", "Shop Team", "full", false, "live@broadcast", "broadcast", "Shop Team", "",
       "none"},
      {"an empty base name matches none", "group", "(3)", "full", false, "live@g.us", "group", "(5)", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    db_ = MustOpen(dir.path());
    chat("export:x", c.exportType, c.exportName);
    set("export:x", c.exportMode, "export");
    chat(c.liveID, c.liveType, "");  // known before its name
    if (c.linked) {
      chat("other@g.us", "group", "");
      exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:x','other@g.us')");
    }
    if (!c.liveMode.empty()) set(c.liveID, c.liveMode);
    chat(c.liveID, c.liveType, c.liveName);
    EXPECT_EQ(keepRow(c.liveID), c.want);
    db_.reset();
  }
}

TEST_F(Keep, HeldBackCounts) {
  chat("real@g.us", "group", "Real");
  chat("export:real", "group", "Real");
  exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:real','real@g.us')");
  auto note = [&](std::string_view chatID, int64_t n, std::string_view source, std::string_view ref) {
    W([&](Tx& tx) { return NoteHeldBack(tx, chatID, n, source, ref); });
  };
  const char* q =
      "SELECT chat_id || '|' || source || '|' || ref || '|' || messages || '|' || noted_at FROM chat_keep_held "
      "ORDER BY 1";
  note("real@g.us", 5, "history", "17");
  now_ += 1;
  note("real@g.us", 5, "history", "17");
  note("export:real", 3, "backup", "b1");
  EXPECT_EQ(rows(q), Rows({"real@g.us|backup|b1|3|1700000000001", "real@g.us|history|17|5|1700000000001"}));
  note("real@g.us", 2, "history", "17");
  EXPECT_EQ(rows(q)[1], "real@g.us|history|17|2|1700000000001") << "the count replaces, never adds";
  note("real@g.us", 0, "history", "17");
  note("real@g.us", -1, "backup", "b1");
  note("real@g.us", 0, "backup", "nothing there");
  EXPECT_EQ(rows(q), Rows{});
}

TEST_F(Keep, CarryKeepToTheRealChat) {
  struct Case {
    const char* label;
    std::string_view exportMode, realMode;  // "" for no row
    std::string want;
  } cases[] = {
      {"full export, real chat without row", "full", "", "full|1000|export"},
      {"full export, real chat kept latest", "full", "latest", "full|1000|export"},
      {"latest export leaves the real chat", "latest", "full", "full|1700000000000|you"},
      {"export without row leaves the real chat", "", "latest", "latest|1700000000000|you"},
      {"nothing to carry", "", "", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    db_ = MustOpen(dir.path());
    chat("real@g.us", "group", "");
    chat("export:e", "group", "");
    if (!c.exportMode.empty()) {
      now_ = 1000;
      set("export:e", c.exportMode, "export");
      now_ = kT0;
    }
    if (!c.realMode.empty()) set("real@g.us", c.realMode);
    W([&](Tx& tx) -> Status {
      for (auto [chatID, ref] : {std::pair{"export:e", "1"}, {"export:e", "2"}, {"real@g.us", "2"}}) {
        if (auto s = NoteHeldBack(tx, chatID, chatID[0] == 'e' ? 10 : 20, "history", ref); !s) return s;
      }
      return carryKeep(tx, "export:e", "real@g.us");
    });
    EXPECT_EQ(keepRow("real@g.us"), c.want);
    EXPECT_EQ(rows("SELECT chat_id || '|' || ref || '|' || messages FROM chat_keep_held ORDER BY 1"),
              Rows({"export:e|2|10", "real@g.us|1|10", "real@g.us|2|20"}))
        << "held counts move unless the real chat has the same record";
    db_.reset();
  }
}

TEST_F(Keep, OneTimeRule) {
  chat("exported@g.us", "group", "Exported");
  chat("ios@s.whatsapp.net", "individual", "Ios");
  chat("live@g.us", "group", "Live");
  chat("export:only", "group", "Only");
  chat("chosen@g.us", "group", "Chosen");
  chat("empty@g.us", "group", "Empty");
  message("exported@g.us", "md_live");
  message("exported@g.us", "export_md");
  message("ios@s.whatsapp.net", "legacy_ios");
  message("live@g.us", "md_history");
  message("export:only", "md_live");
  message("chosen@g.us", "export_txt");
  set("chosen@g.us", "latest");
  exec("DELETE FROM meta WHERE key='chat_keep_init'");

  now_ += 42;
  ASSERT_TRUE(initKeep(*db_));
  EXPECT_EQ(db_->Meta("chat_keep_init"), "1700000000042");
  EXPECT_EQ(rows("SELECT chat_id || '|' || mode || '|' || set_at || '|' || set_by FROM chat_keep ORDER BY 1"),
            Rows({"chosen@g.us|latest|1700000000000|you", "export:only|full|1700000000042|upgrade",
                  "exported@g.us|full|1700000000042|upgrade", "ios@s.whatsapp.net|full|1700000000042|upgrade"}));

  // Once only: a later export chat is left to the import.
  message("live@g.us", "export_txt");
  ASSERT_TRUE(initKeep(*db_));
  EXPECT_EQ(keepRow("live@g.us"), "none");
  EXPECT_EQ(db_->Meta("chat_keep_init"), "1700000000042");
}

TEST_F(Keep, OneTimeRuleFailureLeavesNoMarker) {
  chat("exported@g.us", "group", "Exported");
  message("exported@g.us", "export_txt");
  exec(
      "DELETE FROM meta WHERE key='chat_keep_init';"
      "CREATE TRIGGER fail_keep BEFORE INSERT ON chat_keep BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  auto s = initKeep(*db_);
  ASSERT_FALSE(s);
  EXPECT_EQ(db_->Meta("chat_keep_init"), "");
  exec("DROP TRIGGER fail_keep");
  ASSERT_TRUE(initKeep(*db_)) << "runs again";
  EXPECT_EQ(keepRow("exported@g.us"), "full|1700000000000|upgrade");
}

}  // namespace
}  // namespace pel::store
