#include "internal/importexport/dateorder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/importexport/import_fixtures.h"

namespace pel::importexport {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

class DateOrderMemory : public ImportFixture {
 protected:
  Result<ImportResult> bring(std::string_view file, std::string_view text, std::string_view chat = "Shop",
                             std::string_view dates = "") {
    WriteFile(files_.path() / file, text);
    Options o = opts();
    o.Chat = chat;
    o.Dates = dates;
    return run(files_.path() / file, o);
  }
  std::string record(std::string_view chat = "export:shop") {
    return rows("SELECT value FROM meta WHERE key='date_order:" + std::string(chat) + "'");
  }
  std::string writtenRows() {
    return rows(
        "SELECT 'run', COUNT(*) FROM import_run UNION ALL SELECT 'raw', COUNT(*) FROM raw_event "
        "UNION ALL SELECT 'msg', COUNT(*) FROM message UNION ALL SELECT 'meta', COUNT(*) FROM meta");
  }
};

// Days of 12 or under: read day first as a guess.
constexpr std::string_view kGuessed = "05/03/2024, 10:15 - Alice: one\n06/03/2024, 10:15 - Bob: two\n";

TEST_F(DateOrderMemory, AGuessIsLaterSettled) {
  auto first = bring("a.txt", kGuessed);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->DateGuessed);
  EXPECT_EQ(record(), R"({"order":"dmy","guessed":true,"why":")" + first->DateWhy +
                          R"(","file":"a.txt"})"
                          "\n");
  EXPECT_EQ(rows("SELECT key, status, evidence FROM gap WHERE gap_type='date_order_guessed'"),
            R"(dates|open|{"file":"a.txt","order":"dmy","why":")" + first->DateWhy + "\"}\n");

  auto second = bring("b.txt", std::string(kGuessed) + "14/03/2024, 10:15 - Alice: three\n");
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_FALSE(second->DateGuessed);
  EXPECT_EQ(second->Merged, 2);
  EXPECT_EQ(record(), R"({"order":"dmy","guessed":false,"why":")" + second->DateWhy +
                          R"(","file":"b.txt"})"
                          "\n");
  EXPECT_EQ(rows("SELECT status FROM gap WHERE gap_type='date_order_guessed'"), "filled\n");

  // A third guess of the same chat follows the settled memory without a gap.
  auto third = bring("c.txt", kGuessed);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_FALSE(third->DateGuessed);
  EXPECT_THAT(third->DateWhy, StartsWith("as the earlier export of this chat showed ("));
  EXPECT_EQ(rows("SELECT status FROM gap WHERE gap_type='date_order_guessed'"), "filled\n");
}

TEST_F(DateOrderMemory, AFileReadTheOtherWayIsRefused) {
  ASSERT_TRUE(bring("a.txt", kGuessed));
  const std::string before = writtenRows();
  // The same phone's export, now with a date that can only be month first.
  auto r = bring("c.txt", std::string(kGuessed) + "03/25/2024, 10:15 - Bob: new\n", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDatesDiffer));
  EXPECT_EQ(r.error().Message(),
            "dates read differently from this chat's earlier export: this file's dates are month first (a date like "
            "03/25/2024 can only be month-first), but its messages are already in “Shop”, brought in earlier with "
            "the dates read day first (a guess). Bringing this file in would add every message again on other "
            "dates, so it wasn't brought in. The messages already in from a.txt may have the wrong dates");
  EXPECT_EQ(rows("SELECT chat_id, key, status, evidence FROM gap WHERE gap_type='date_order_conflict'"),
            R"(export:shop|c.txt|open|{"earlier":"dmy","earlierFile":"a.txt","earlierGuessed":true,"file":"c.txt",)"
            R"("now":"mdy","why":"a date like 03/25/2024 can only be month-first"})"
            "\n");
  EXPECT_EQ(writtenRows(), before);
}

TEST_F(DateOrderMemory, AGuessIsReadAgainInTheRememberedOrder) {
  const std::string settled = "03/05/2024, 10:15 - Alice: one\n03/25/2024, 10:15 - Bob: two\n";
  ASSERT_TRUE(bring("a.txt", settled));
  // One ambiguous line: read day first as a guess, it lands in May; the
  // chat's own memory says month first.
  auto r = bring("d.txt", "03/05/2024, 10:15 - Alice: one\n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DateOrder, "mdy");
  EXPECT_FALSE(r->DateGuessed);
  EXPECT_THAT(r->DateWhy, StartsWith("as this chat was brought in before ("));
  EXPECT_EQ(r->Merged, 1);
  EXPECT_EQ(r->Inserted, 0);

  // Given the other order, the caller's choice is refused instead.
  auto given = bring("e.txt", "03/05/2024, 10:15 - Alice: one\n", "Shop", "dmy");
  ASSERT_FALSE(given);
  EXPECT_TRUE(given.error().Is(ErrDatesDiffer));
  EXPECT_THAT(given.error().Message(), HasSubstr("brought in earlier with the dates read month first. "));
}

TEST_F(DateOrderMemory, TheOtherReadingRemembersOnlyWhereNothingIs) {
  struct Case {
    const char* label;
    std::string chat;
    std::string stored;  // the record before; "" for none
    std::string after;   // the record after the refusal
    std::string told;    // how the refusal words the earlier reading
    std::string from;    // and the file it names
  };
  const std::string contrary = R"({"order":"dmy","guessed":false,"why":"set by hand","file":"z.txt"})";
  const Case cases[] = {
      {"a chat brought in before records were kept", "Shop", "",
       R"({"order":"mdy","guessed":true,"why":"an earlier version of Pellistan read them month first when )"
       R"(nothing settled it","file":"an earlier import"})"
       "\n",
       "brought in earlier with the dates read month first (a guess). ", "already in from an earlier import may"},
      {"a settled record stays and is the one told", "Depot", contrary, contrary + "\n",
       "brought in earlier with the dates read day first. ", "already in from z.txt may"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string key = "date_order:export:" + base::AsciiLower(c.chat);
    // Each chat has messages of its own, so that neither is found for the other.
    ASSERT_TRUE(
        bring(c.chat + ".txt", "03/05/2024, 10:15 - Alice: " + c.chat + "\n03/25/2024, 10:15 - Bob: two\n", c.chat));
    store::testutil::MustWrite(db(), [&](store::Tx& tx) -> Status {
      if (c.stored.empty()) return tx.Conn().Exec("DELETE FROM meta WHERE key=?", key);
      return tx.SetMeta(key, c.stored);
    });
    auto r = bring("e.txt", "03/05/2024, 10:15 - Alice: " + c.chat + "\n", c.chat, "dmy");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrDatesDiffer));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.told));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.from));
    EXPECT_EQ(record("export:" + base::AsciiLower(c.chat)), c.after);
  }
}

TEST(DateRecords, UnreadableMemoryIsNone) {
  struct Case {
    const char* label;
    std::string value;
  };
  const Case cases[] = {{"not JSON", "{"}, {"not an object", "[1]"}, {"no order", R"({"guessed":true})"}};
  store::testutil::MessageArchive a;
  base::Context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::testutil::MustWrite(a.db(), [&](store::Tx& tx) { return tx.SetMeta("date_order:export:x", c.value); });
    EXPECT_EQ(storedOrder(ctx, a.db(), "export:x").order, "");
  }
  EXPECT_EQ(storedOrder(ctx, a.db(), "").order, "");
  EXPECT_EQ(recordJSON({"dmy", true, "w", "f"}), R"({"order":"dmy","guessed":true,"why":"w","file":"f"})");
}

}  // namespace
}  // namespace pel::importexport
