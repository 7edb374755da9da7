#include "internal/importexport/markdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/importexport/test_util.h"

namespace pel::importexport {
namespace {

using namespace std::chrono;
using testing::Dhaka;
using testing::ExpectGolden;
using testing::ReadTestFile;
using testing::Render;

struct Parsed {
  std::shared_ptr<const std::string> text;  // what the entries point into, with texts
  TextStore texts;
  MarkdownChat chat;
  Notes notes;
};

Parsed parse(std::string_view text) {
  Parsed p;
  p.text = std::make_shared<const std::string>(text);
  p.chat = ParseMarkdownNotes(*p.text, Dhaka(), p.notes, p.texts);
  return p;
}

sys_seconds dhakaTime(int y, int mo, int d, int h, int mi, int s = 0) {
  return sys_days{year{y} / mo / d} + hours{h - 6} + minutes{mi} + seconds{s};
}

TEST(ParseMarkdown, Golden) {
  const Parsed p = parse(ReadTestFile("family.md"));
  ExpectGolden(Render(p.chat.entries, p.notes, p.chat.title), "family.md.golden");
}

TEST(MdDay, Layouts) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"March 5, 2024", true},
      {"Mar 5, 2024", true},
      {"5 March 2024", true},
      {"5 Mar 2024", true},
      {"March 5 2024", true},
      {"Tuesday, March 5, 2024", true},
      {"Tuesday, 5 March 2024", true},
      {"2024-03-05", true},
      {"5 March, 2024", true},
      {"Tuesday, March 5, 2024.", true},
      {"MARCH 05, 2024", true},
      {"  march   5,  2024 ", true},
      {"Funday, March 5, 2024", false},
      {"2024-3-05", false},
      {"Sept 5, 2024", false},
      {"February 30, 2024", false},
      {"March 5, 24", false},
      {"5/3/2024", false},
      {"today", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto d = mdDay(c.text);
    EXPECT_EQ(d.has_value(), c.ok);
    if (d && c.ok) {
      EXPECT_EQ(*d, year{2024} / March / 5);
    }
  }
  EXPECT_EQ(mdDay("February 29, 2024"), year{2024} / February / 29);
}

TEST(ClockOf, Table) {
  struct Case {
    const char* clock;
    const char* ampm;
    bool ok;
    int hour, minute, second;
    const char* prec;
  };
  const Case cases[] = {
      {"10:15", "pm", true, 22, 15, 0, "min"}, {"12:05", "am", true, 0, 5, 0, "min"},
      {"12:05", "PM", true, 12, 5, 0, "min"},  {"0:15", "am", false, 0, 0, 0, ""},
      {"13:00", "pm", false, 0, 0, 0, ""},     {"23:59:59", "", true, 23, 59, 59, "s"},
      {"24:00", "", false, 0, 0, 0, ""},       {"9:30", "a.m.", true, 9, 30, 0, "min"},
      {"10:60", "", false, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.clock) + " " + c.ampm);
    const auto got = clockOf(c.clock, c.ampm);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->hour, c.hour);
    EXPECT_EQ(got->minute, c.minute);
    EXPECT_EQ(got->second, c.second);
    EXPECT_EQ(got->prec, c.prec);
  }
}

TEST(ParseMarkdown, TodayAndYesterdayNeedTheExportDate) {
  const std::string body = "## Yesterday\n[10:00] **A:** one\n## Today\n[9:00] **A:** two\n";
  Parsed p = parse("Exported on: 14 March 2024\n" + body);
  ASSERT_EQ(p.chat.entries.size(), 2u);
  EXPECT_EQ(p.chat.entries[0].Time, dhakaTime(2024, 3, 13, 10, 0));
  EXPECT_EQ(p.chat.entries[1].Time, dhakaTime(2024, 3, 14, 9, 0));
  // Without it, or when it comes after the first message, nothing is dated.
  for (const std::string& text :
       {body, "## March 1, 2024\n[10:00] **A:** first\nExported on: 14 March 2024\n" + body}) {
    p = parse(text);
    EXPECT_LE(p.chat.entries.size(), 1u);
    ASSERT_FALSE(p.notes.Unread.empty());
    EXPECT_NE(p.notes.Unread.back().find("couldn't be dated"), std::string::npos);
  }
  // An export line whose date can't be read is passed over.
  p = parse("Export date: someday\n" + body);
  EXPECT_TRUE(p.chat.entries.empty());
  EXPECT_EQ(p.notes.Unread.size(), 1u);
}

TEST(ParseMarkdown, UndatedMessagesAreCounted) {
  const Parsed p =
      parse("[10:00] **A:** one\n[10:01] **A:** two\n[10:02] **B:** three\n## March 5, 2024\n[10:03] **A:** dated\n");
  ASSERT_EQ(p.chat.entries.size(), 1u);
  EXPECT_EQ(p.notes.Unread,
            std::vector<std::string>{"3 messages under the heading “” (or another without a date) couldn't be dated "
                                     "and weren't brought in (first: [10:00] **A:** one)"});
  const Parsed one = parse("## Someday\n[10:00] **A:** one\n");
  EXPECT_EQ(one.notes.Unread,
            std::vector<std::string>{"1 message under the heading “Someday” (or another without a date) couldn't be "
                                     "dated and weren't brought in (first: [10:00] **A:** one)"});
}

TEST(ParseMarkdown, QuotesBodiesAndNotes) {
  const Parsed p = parse(
      "# WhatsApp Chat Export: Shop\n"
      "a line before any day\n"
      "## March 5, 2024\n"
      "between a heading and its first message\n"
      "[10:00] **Ann:** > _Bob: the question_\n"
      "the answer\n"
      "---\n"
      "[10:01] **Ann:** > _a quote that never ends\n"
      "still quoted\n"
      "[10:02] **আপনি:** [Voice message]\n"
      "[10:03] **Bob:** [Document]: Invoice.pdf\n"
      "please pay\n"
      "[10:04] **Bob:** first line\n"
      "[10:04] not a message line\n"
      "[10:05] __Ann added Bob__\n"
      "more of the notice\n"
      "[10:06] **Bob:** [System notification]\n"
      "[10:07] **Bob:** [Forwarded] This message was deleted\n"
      "[25:00] **Bob:** impossible\n"
      "swallowed\n"
      "[25:00] __impossible notice__\n"
      "[10:08] **Bob:** <Sticker omitted>\n");
  EXPECT_EQ(p.chat.title, "Shop");
  const auto& e = p.chat.entries;
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[0].QuoteFrom, "Bob");
  EXPECT_EQ(e[0].QuoteText, "the question");
  EXPECT_EQ(e[0].Body, "the answer");
  EXPECT_EQ(e[1].QuoteFrom, "");
  EXPECT_EQ(e[1].QuoteText, "a quote that never ends\nstill quoted");
  EXPECT_EQ(e[1].Body, "");
  EXPECT_EQ(e[2].Sender, "You");
  EXPECT_EQ(e[2].Kind, "ptt");
  EXPECT_EQ(e[3].Kind, "document");
  EXPECT_EQ(e[3].FileTitle, "Invoice.pdf");
  EXPECT_EQ(e[3].Body, "please pay");
  EXPECT_EQ(e[4].Body, "first line\n[10:04] not a message line");
  EXPECT_TRUE(e[5].System);
  EXPECT_EQ(e[5].Body, "Ann added Bob\nmore of the notice");
  EXPECT_TRUE(e[6].System);
  EXPECT_EQ(e[6].Sender, "Bob") << "a system notification keeps its sender";
  EXPECT_EQ(e[6].Body, "");
  EXPECT_EQ(e[7].Kind, "revoked");
  EXPECT_TRUE(e[7].Forwarded);
  EXPECT_EQ(e[8].Seq, 8);
  EXPECT_EQ(p.notes.Markers, std::vector<std::string>{"<Sticker omitted>"});
  EXPECT_EQ(p.notes.DateOrder, "text");
  EXPECT_EQ(
      p.notes.Unread,
      (std::vector<std::string>{
          "[10:04] not a message line (looks like the start of a message but couldn't be read; kept as text of the "
          "message before it)",
          "[25:00] **Bob:** impossible (its time can't be read, so it wasn't brought in)",
          "[25:00] __impossible notice__ (a notice that can't be dated)",
          "Before the first message: a line before any day / between a heading and its first message"}));
  for (const Entry& x : e) EXPECT_EQ(x.Attachment, "") << "Markdown names no files";
}

TEST(ParseMarkdown, EmptyAndJunk) {
  Parsed p = parse("");
  EXPECT_TRUE(p.chat.entries.empty());
  EXPECT_TRUE(p.notes.Unread.empty());
  using namespace std::string_literals;
  p = parse("\xFF\xFE\x00\x01junk\n## March 5, 2024\n[10:00] **A\xC3:** x\n"s);
  EXPECT_EQ(p.chat.entries.size(), 1u);
}

}  // namespace
}  // namespace pel::importexport
