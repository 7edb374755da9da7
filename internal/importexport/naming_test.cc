#include "internal/importexport/naming.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/importexport/import_fixtures.h"
#include "internal/importexport/keys.h"
#include "internal/importexport/test_util.h"
#include "internal/store/synthetic.h"

namespace pel::importexport {
namespace {

using namespace testing;

Entry msg(std::string sender, std::string body = "hi", std::string kind = "text") {
  Entry e;
  e.Sender = Kept(sender);
  e.Body = Kept(body);
  e.Kind = Kept(kind);
  return e;
}
Entry notice(std::string body) {
  Entry e;
  e.System = true;
  e.Kind = "system";
  e.Body = Kept(body);
  return e;
}

TEST(Naming, Slugs) {
  const std::pair<const char*, const char*> cases[] = {
      {"Shop Team", "shop-team"},
      {"  Shop   Team (2) ", "shop-team-2"},
      {"দোকান দল", "দোকান-দল"},
      {"--Family--", "family"},
      {"!!!", ""},
      {"A\u200E_B", "a-b"},
      {"Ünïcode Café", "ünïcode-café"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(slug(in), want);
  }
}

TEST(Naming, FirstNonEmptyAndShortKey) {
  EXPECT_EQ(firstNonEmpty({"", " \u00A0", " Family ", "x"}), "Family");
  EXPECT_EQ(firstNonEmpty({" ", ""}), "");
  const std::vector<std::string> keys = {"", "k1", "k2", "", "k3", "k4"};
  EXPECT_EQ(shortKey(keys), store::shortHash("|k1;k2;k3").substr(0, 6));
  EXPECT_EQ(shortKey(std::vector<std::string>{"", "only"}), store::shortHash("|only").substr(0, 6));
}

TEST(Naming, GroupsAndMadeUpNames) {
  struct Case {
    const char* label;
    std::vector<Entry> entries;
    bool group;
    std::string name;
  };
  const Case cases[] = {
      {"nobody", {notice("Messages are end-to-end encrypted")}, false, "Imported chat"},
      {"you and one other", {msg("You"), msg("Rahim"), msg("You")}, false, "Chat with Rahim"},
      {"two, most first", {msg("Bob"), msg("Alice"), msg("Bob")}, true, "Bob and Alice"},
      {"equal counts by bytes", {msg("Zed"), msg("Amy"), msg("Kim"), msg("Kim")}, true, "Kim, Amy and 1 others"},
      {"a member added", {msg("Rahim"), notice("Rahim added Karim")}, true, "Chat with Rahim"},
      {"group made", {msg("Rahim"), notice("Rahim CREATED GROUP \"x\"")}, true, "Chat with Rahim"},
      {"a word inside a name is no notice",
       {msg("Rahim"), notice("Rahim changed to Addedabad")},
       false,
       "Chat with Rahim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(isGroup(c.entries), c.group);
    EXPECT_EQ(peopleName(c.entries), c.name);
  }
}

class ChatMatching : public ImportFixture {};

// Brings in n text messages one minute apart and returns the file's text.
std::string lines(int n, int changed = 0) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += fmt::format("14/03/2024, {:02d}:{:02d} - Alice: message {}{}\n", 8 + i / 60, i % 60, i,
                       i < changed ? " changed" : "");
  }
  return out;
}

TEST_F(ChatMatching, ContentMatchesNeedsNineInTen) {
  WriteFile(files_.path() / "Shop.txt", lines(40));
  ASSERT_TRUE(run(files_.path() / "Shop.txt"));
  struct Case {
    const char* label;
    int n, changed;
    bool match;
  };
  const Case cases[] = {
      {"all 40", 40, 0, true}, {"36 of 40", 40, 4, true}, {"35 of 40", 40, 5, false}, {"both of 2", 2, 0, true},
      {"1 of 2", 2, 1, false}, {"9 of 10", 10, 1, true},  {"8 of 10", 10, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Notes notes;
    TextStore texts;
    const std::string text = lines(c.n, c.changed);
    auto entries = ParseTxtNotes(text, Dhaka(), "dmy", {}, false, notes, texts);
    ASSERT_TRUE(entries);
    EXPECT_EQ(contentMatches(ctx_, db(), "export:shop", *entries, syntheticKeys(*entries)), c.match);
  }
  // Times more than a minute outside the chat's span never match.
  Notes notes;
  TextStore texts;
  const std::string text = lines(3);
  auto read = ParseTxtNotes(text, Dhaka(), "dmy", {}, false, notes, texts);
  ASSERT_TRUE(read);
  Entries later(text);
  for (Entry e : *read) {
    e.Time += std::chrono::days(1);
    ASSERT_TRUE(later.push_back(e));
  }
  EXPECT_FALSE(contentMatches(ctx_, db(), "export:shop", later, syntheticKeys(later)));
  EXPECT_FALSE(contentMatches(ctx_, db(), "export:none", later, syntheticKeys(later)));
}

TEST_F(ChatMatching, SameNameChatsAreKeptApart) {
  WriteFile(files_.path() / "Shop.txt", lines(3));
  ASSERT_TRUE(run(files_.path() / "Shop.txt"));
  store::testutil::MustWrite(db(), [](store::Tx& tx) -> Status {
    for (const char* id : {"export:shop-2", "export:shop-3"}) {
      if (auto s = tx.Conn().Exec(
              "INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) VALUES(?, 'group', 'x', 1, 't')", id);
          !s) {
        return s;
      }
    }
    return {};
  });
  WriteFile(files_.path() / "other" / "Shop.txt", "01/01/2023, 09:00 - Bob: elsewhere\n");
  auto r = run(files_.path() / "other" / "Shop.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatID, "export:shop-4");
  EXPECT_EQ(r->ChatName, "Shop (4)");
  EXPECT_EQ(r->SameNameAs, "export:shop");
  EXPECT_EQ(r->SameNameWhy, "their messages are from different times, so nothing shows they're the same chat");
  EXPECT_EQ(r->Warnings.back(),
            "A chat with this name is already in, but their messages are from different times, so nothing shows "
            "they're the same chat, so this was kept as “Shop (4)”. If they're the same chat, join them from "
            "Settings.");
  EXPECT_EQ(rows("SELECT chat_id, key, evidence FROM gap WHERE gap_type='same_name_chat'"),
            "export:shop-4|export:shop|{\"file\":\"Shop.txt\",\"other\":\"export:shop\",\"otherName\":\"Shop\","
            "\"why\":\"their messages are from different times, so nothing shows they're the same chat\"}\n");
}

TEST_F(ChatMatching, NamedAndMadeUpChats) {
  // Nothing names it: the senders do, and the name is marked made up.
  WriteFile(files_.path() / "_chat.txt", lines(3));
  auto nameless = run(files_.path() / "_chat.txt");
  ASSERT_TRUE(nameless) << nameless.error().Message();
  EXPECT_EQ(nameless->ChatName, "Chat with Alice");
  EXPECT_THAT(nameless->ChatID, ::testing::MatchesRegex("export:auto-[0-9a-f]{6}"));
  const std::string auto_ = nameless->ChatID;
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'made_up_name:%'"), "made_up_name:" + auto_ + "\n");

  // Found again by content with a name of its own: the name replaces the made-up one.
  WriteFile(files_.path() / "Depot.txt", lines(3));
  auto named = run(files_.path() / "Depot.txt");
  ASSERT_TRUE(named) << named.error().Message();
  EXPECT_TRUE(named->SameAs);
  EXPECT_EQ(named->ChatID, auto_);
  EXPECT_EQ(named->ChatName, "Depot");
  EXPECT_EQ(rows("SELECT name FROM chat WHERE chat_id='" + auto_ + "'"), "Depot\n");
  EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'made_up_name:%'"), "");

  // A name given by the caller whose chat exists takes the messages unchecked.
  WriteFile(files_.path() / "Depot" / "Depot.txt", "01/01/2023, 09:00 - Bob: unrelated\n");
  auto plain = run(files_.path() / "Depot" / "Depot.txt");
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->ChatID, "export:depot");
  Options given = opts();
  given.Chat = " Depot ";
  WriteFile(files_.path() / "x.txt", "02/01/2023, 09:00 - Bob: also unrelated\n");
  auto forced = run(files_.path() / "x.txt", given);
  ASSERT_TRUE(forced) << forced.error().Message();
  EXPECT_EQ(forced->ChatID, "export:depot");
  EXPECT_EQ(forced->ChatName, "Depot");
  EXPECT_FALSE(forced->SameAs);
  EXPECT_EQ(forced->SameNameAs, "");
  // White space alone names nothing, so the file's own name can't force them.
  Options blank = opts();
  blank.Chat = " \t ";
  WriteFile(files_.path() / "again" / "Depot.txt", "03/01/2023, 09:00 - Bob: a third chat\n");
  auto apart = run(files_.path() / "again" / "Depot.txt", blank);
  ASSERT_TRUE(apart) << apart.error().Message();
  EXPECT_EQ(apart->ChatID, "export:depot-2");
  EXPECT_EQ(apart->SameNameAs, "export:depot");
}

}  // namespace
}  // namespace pel::importexport
