#include "internal/importexport/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/importexport/dates.h"
#include "internal/importexport/test_util.h"

namespace pel::importexport {
namespace {

using namespace std::chrono;
using testing::Dhaka;
using testing::Kept;
using testing::ReadTestFile;

Entry msg(sys_seconds t, std::string sender, std::string kind, std::string body = "") {
  Entry e;
  e.Time = t;
  e.Sender = Kept(sender);
  e.Kind = Kept(kind);
  e.Body = Kept(body);
  return e;
}

const sys_seconds kT = sys_days{year{2024} / 3 / 5} + hours{4} + minutes{15};

TEST(SyntheticKeys, NumberedByMinuteSenderAndClass) {
  Entry notice = msg(kT, "", "system", "Alice added Bob");
  notice.System = true;
  Entry legacy = msg(kT + seconds(50), "Alice", "image");
  legacy.LegacyKey = true;
  const std::vector<Entry> entries = {
      msg(kT, "Alice", "text", "one"),
      msg(kT + seconds(10), "alice ", "text", "two"),  // same sender in comparison form
      msg(kT + seconds(20), "Alice", "image"),
      notice,
      msg(kT + seconds(30), "Alice", "text", "three"),
      msg(kT + seconds(40), "Alice", "video"),
      legacy,
      msg(kT + seconds(59), "Alice", "revoked"),
      msg(kT + minutes(1), "Alice", "text", "next minute"),
      msg(kT, "Bob", "album"),
      msg(kT, "Bob", ""),
      msg(kT, "Bob", "unknown"),
      msg(kT, "Bob", "deleted"),
  };
  EXPECT_EQ(syntheticKeys(entries), (std::vector<std::string>{
                                        "202403050415|alice|text|1",
                                        "202403050415|alice|text|2",
                                        "202403050415|alice|media|1",
                                        "",
                                        "202403050415|alice|text|3",
                                        "202403050415|alice|media|2",
                                        "202403050415|alice|text|4",
                                        "202403050415|alice|deleted|1",
                                        "202403050416|alice|text|1",
                                        "202403050415|bob|album|1",
                                        "202403050415|bob|unknown|1",
                                        "202403050415|bob|unknown|2",
                                        "202403050415|bob|deleted|1",
                                    }));
}

// Messages dated back into a minute already seen (times running backwards)
// go on counting where that minute left off, in file order; the key table
// and the list give the same keys.
TEST(SyntheticKeys, AMinuteThatComesBackCountsOn) {
  const std::vector<Entry> entries = {
      msg(kT, "Alice", "text"),
      msg(kT + minutes(1), "Alice", "text"),
      msg(kT + seconds(5), "Alice", "text"),  // back to the first minute
      msg(kT + minutes(1), "Alice", "image"),
      msg(kT + minutes(1) + seconds(1), "Alice", "text"),
      msg(kT, "Bob", "text"),
  };
  const std::vector<std::string> want = {
      "202403050415|alice|text|1",  "202403050416|alice|text|1", "202403050415|alice|text|2",
      "202403050416|alice|media|1", "202403050416|alice|text|2", "202403050415|bob|text|1",
  };
  EXPECT_EQ(syntheticKeys(entries), want);
  const Keys table = keyTable(entries), copied = want;
  ASSERT_EQ(table.size(), want.size());
  ASSERT_EQ(copied.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i], want[i]);
    EXPECT_EQ(copied[i], want[i]);
  }
}

TEST(SyntheticKeys, MinuteIsUTC) {
  const std::vector<Entry> e = {msg(zoneTime(Dhaka(), 2024, 3, 5, 23, 59, 30), "A", "text")};
  EXPECT_EQ(syntheticKeys(e), std::vector<std::string>{"202403051759|a|text|1"});
}

TEST(SyntheticKeys, SameMessagesInTxtAndMarkdownGetSameKeys) {
  Notes tn, mn;
  const std::string txtText = ReadTestFile("family.txt"), mdText = ReadTestFile("family.md");
  TextStore texts;
  auto txt = ParseTxtNotes(txtText, Dhaka(), "", sys_days{year{2024} / 6 / 1}, false, tn, texts);
  ASSERT_TRUE(txt.has_value());
  const MarkdownChat md = ParseMarkdownNotes(mdText, Dhaka(), mn, texts);
  ASSERT_EQ(txt->size(), md.entries.size());
  EXPECT_EQ(syntheticKeys(*txt), syntheticKeys(md.entries));
  EXPECT_EQ(syntheticKeys(*txt)[2], "202403050416|bob|media|1") << "a .txt attachment and a Markdown [Image]";

  attachQuotes(*txt, md.entries);
  EXPECT_EQ((*txt)[3].QuoteFrom, "Alice");
  EXPECT_EQ((*txt)[3].QuoteText, "Hello everyone");
  EXPECT_EQ((*txt)[5].QuoteFrom, "Bob");
  EXPECT_EQ((*txt)[5].QuoteText, "[Image]");
  EXPECT_EQ((*txt)[0].QuoteText, "");
}

TEST(AttachQuotes, ByKeyThenByContentOnce) {
  auto quoted = [](Entry e, std::string from, std::string text) {
    e.QuoteFrom = Kept(from);
    e.QuoteText = Kept(text);
    return e;
  };
  const std::vector<Entry> md = {
      quoted(msg(kT, "Ann", "text", "md wording"), "Bob", "q1"),      // text|1
      quoted(msg(kT, "Ann", "text", "Same Body"), "Cy", "q2"),        // text|2
      quoted(msg(kT, "Ann", "text", "caption words"), "Di", "q3"),    // text|3, no .txt twin
      quoted(msg(kT + minutes(5), "Ann", "text", "  "), "Ed", "q4"),  // a blank body
  };
  Entry notice = msg(kT, "", "system", "caption words");
  notice.System = true;
  std::vector<Entry> txt = {
      msg(kT, "Ann", "text", "txt wording differs"),  // text|1
      msg(kT, "Ann", "text", "whatever"),             // text|2
      notice,
      msg(kT, "Ann", "image", "Caption  Words"),  // media|1: only the content agrees
      msg(kT, "Ann", "image", "caption words"),   // media|2: the same content again
      msg(kT + minutes(5), "Ann", "text", "  "),  // text|1 of its minute
  };
  attachQuotes(txt, md);
  EXPECT_EQ(txt[0].QuoteFrom, "Bob");
  EXPECT_EQ(txt[0].QuoteText, "q1") << "same key, different text";
  EXPECT_EQ(txt[1].QuoteText, "q2");
  EXPECT_EQ(txt[2].QuoteText, "") << "notices take no quote";
  EXPECT_EQ(txt[3].QuoteFrom, "Di");
  EXPECT_EQ(txt[3].QuoteText, "q3") << "minute, sender and body agree";
  EXPECT_EQ(txt[4].QuoteText, "") << "each quote is given at most once by content";
  EXPECT_EQ(txt[5].QuoteText, "q4") << "a blank body still matches by key";
}

TEST(Mentions, Table) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"@Rahim apu please check", {"Rahim"}},
      {"hi @Karim Bhai, and @Selim sir.", {"Karim", "Selim"}},
      {"@\u2068Mr. Khan\u2069", {"Mr. Khan"}},
      {"@Ruma, see this", {"Ruma, see this"}},
      {"ask @Bob\nand @Al", {"Bob", "Al"}},
      {"mail a@b.com", {"b.com"}},
      {"@X alone", {"X alone"}},
      {"@X", {}},
      {"@@", {}},
      {"@Dadabhai", {"Dadabhai"}},
      {"@Tutul da.", {"Tutul"}},
      {"@+880 1711-000000", {"+880 1711-000000"}},
      {"@ রহিম ভাই", {"রহিম ভাই"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    for (const store::Mention& m : mentions(c.text)) {
      EXPECT_EQ(m.IdentityID, "") << "an export names no identity";
      got.push_back(m.Text);
    }
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(mentions("@" + std::string(49, 'n')).empty());
  EXPECT_EQ(mentions("@" + std::string(48, 'n')).size(), 1u);
}

}  // namespace
}  // namespace pel::importexport
