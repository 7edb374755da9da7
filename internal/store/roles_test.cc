#include "internal/store/roles.h"

#include <gtest/gtest.h>

#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::MessageArchive;
using testutil::MustWrite;

TEST(ChatRoles, SetReadAndClear) {
  MessageArchive a;
  DB& db = a.db();
  MustWrite(db, [&](Tx& tx) -> Status {
    testutil::Chat(tx, "g1@g.us");
    testutil::Chat(tx, "g2@g.us");
    testutil::Chat(tx, "export:shop");
    return tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:shop', 'g2@g.us')");
  });
  auto set = [&](std::string_view chat, std::string_view role, std::string_view by = "you") {
    return db.Write(base::Context(), [&](Tx& tx) { return SetChatRole(tx, chat, role, by); });
  };
  auto rows = [&] {
    auto c = db.Read(base::Context());
    return testutil::Rows(**c, "SELECT * FROM chat_role");
  };
  const std::string now = std::to_string(testutil::kMessageNow);

  struct Case {
    const char* label;
    std::string chat, role;
    bool ok;
    std::string want;  // chat_role afterwards
  } cases[] = {
      {"clearing a chat without a role", "g1@g.us", "", true, ""},
      {"a role", "g1@g.us", "complaints", true, "g1@g.us|complaints|" + now + "|you\n"},
      {"written with a capital", "g1@g.us", "Complaints", false, "g1@g.us|complaints|" + now + "|you\n"},
      {"not a role", "g1@g.us", "spam", false, "g1@g.us|complaints|" + now + "|you\n"},
      {"replaced", "g1@g.us", "tests", true, "g1@g.us|tests|" + now + "|you\n"},
      {"through an alias", "export:shop", "ignore", true,
       "g1@g.us|tests|" + now + "|you\ng2@g.us|ignore|" + now + "|you\n"},
      {"cleared", "g1@g.us", "", true, "g2@g.us|ignore|" + now + "|you\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = set(c.chat, c.role);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_TRUE(s.error().Is(base::kInvalid));
      EXPECT_EQ(s.error().Message(), "unknown chat role " + base::Quote(c.role));
    }
    EXPECT_EQ(rows(), c.want);
  }

  ASSERT_TRUE(set("g1@g.us", "other", "upgrade"));
  EXPECT_EQ(ChatRoles(db, base::Context()),
            (std::map<std::string, std::string>{{"g1@g.us", "other"}, {"g2@g.us", "ignore"}}));
  EXPECT_EQ(ChatRole(db, "g2@g.us"), "ignore");
  EXPECT_EQ(ChatRole(db, "export:shop"), "") << "read by the id as given";
  EXPECT_EQ(ChatRole(db, "nobody@g.us"), "");
}

}  // namespace
}  // namespace pel::store
