#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "internal/importexport/import_fixtures.h"
#include "internal/importexport/test_util.h"

namespace pel::importexport {
namespace {

using namespace testing;
using std::chrono::days;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;
using std::chrono::year;

// Every field of two entries, texts by content.
void ExpectSameEntry(const Entry& got, const Entry& want) {
  EXPECT_EQ(got.Seq, want.Seq);
  EXPECT_EQ(got.Time, want.Time);
  EXPECT_EQ(got.Precision, want.Precision);
  EXPECT_EQ(got.Sender, want.Sender);
  EXPECT_EQ(got.Body, want.Body);
  EXPECT_EQ(got.Kind, want.Kind);
  EXPECT_EQ(got.Attachment, want.Attachment);
  EXPECT_EQ(got.FileTitle, want.FileTitle);
  EXPECT_EQ(got.QuoteFrom, want.QuoteFrom);
  EXPECT_EQ(got.QuoteText, want.QuoteText);
  EXPECT_EQ(got.System, want.System);
  EXPECT_EQ(got.Forwarded, want.Forwarded);
  EXPECT_EQ(got.LegacyKey, want.LegacyKey);
}

// Lowers the space entries address for one test.
class SpaceLimit {
 public:
  explicit SpaceLimit(uint64_t limit) : was_(Entries::spaceLimit()) { Entries::spaceLimit() = limit; }
  ~SpaceLimit() { Entries::spaceLimit() = was_; }

 private:
  uint64_t was_;
};

TEST(Entries, GiveBackEveryFieldWithoutCopyingTexts) {
  const std::string text = "05/03/2024, 10:15 - Alice: Hello everyone\nmore\n";
  const std::string_view chat = text;
  TextStore texts;
  const std::string_view kept = texts.keep("a text built by a reader");
  struct Case {
    const char* label;
    Entry e;
  };
  auto entry = [](int64_t seq, sys_seconds t, std::string_view precision, std::string_view kind) {
    Entry e;
    e.Seq = seq;
    e.Time = t;
    e.Precision = precision;
    e.Kind = kind;
    return e;
  };
  std::vector<Case> cases;
  {
    Entry e = entry(0, sys_days{year{2024} / 3 / 5} + seconds(15300), "min", "text");
    e.Sender = chat.substr(20, 5);
    e.Body = chat.substr(27);  // to the end of the text
    cases.push_back({"texts in the chat text", e});
  }
  {
    Entry e = entry(1, sys_days{year{2024} / 3 / 5}, "s", "image");
    e.Sender = kept.substr(2, 4);
    e.Body = kept;
    e.Attachment = chat.substr(0, 1);            // the text's first byte
    e.FileTitle = chat.substr(chat.size() - 1);  // and its last
    e.Forwarded = true;
    cases.push_back({"texts kept by a reader, the text's edges", e});
  }
  {
    Entry e = entry(2, sys_seconds(seconds(-86400)), "", "system");
    e.System = true;
    e.Body = "a notice from a literal";
    cases.push_back({"before the epoch, literal body", e});
  }
  {
    Entry e = entry(std::numeric_limits<uint32_t>::max(), sys_days{year{9999} / 12 / 31}, "min", "document");
    e.LegacyKey = true;
    e.QuoteFrom = kept.substr(0, 1);
    e.QuoteText = chat.substr(3, 0);  // empty, with an address inside the text
    cases.push_back({"the largest number, far future, an empty view", e});
  }
  cases.push_back({"all empty", Entry{}});

  Entries list(chat);
  for (const Case& c : cases) ASSERT_TRUE(list.push_back(c.e)) << c.label;
  ASSERT_EQ(list.size(), cases.size());
  const Entries copy = list;
  const std::vector<Entry> all = list;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const Entry& want = cases[i].e;
    ExpectSameEntry(list[i], want);
    ExpectSameEntry(copy[i], want);
    ExpectSameEntry(all[i], want);
    // The texts are the very bytes given, not copies.
    for (auto [got, given] : {std::pair{list[i].Body, want.Body},
                              {list[i].Sender, want.Sender},
                              {list[i].Attachment, want.Attachment},
                              {list[i].QuoteFrom, want.QuoteFrom}}) {
      if (!given.empty()) {
        EXPECT_EQ(static_cast<const void*>(got.data()), static_cast<const void*>(given.data()));
      }
    }
  }
  size_t walked = 0;
  for (const Entry& e : std::as_const(list)) ExpectSameEntry(e, cases[walked++].e);
  EXPECT_EQ(walked, cases.size());

  Entries seqOutOfRange(chat);
  Entry negative = cases[0].e;
  negative.Seq = -1;
  EXPECT_FALSE(seqOutOfRange.push_back(negative));
  EXPECT_TRUE(seqOutOfRange.empty());
}

// The list again, each entry read out, changed by `change` and added anew.
Entries changed(const Entries& from, const std::function<void(size_t, Entry&)>& change) {
  Entries to;
  to.reserve(from.size());
  for (size_t i = 0; i < from.size(); ++i) {
    Entry e = from[i];
    change(i, e);
    EXPECT_TRUE(to.push_back(e));
  }
  return to;
}

TEST(Entries, ChangedEntriesReadBackChanged) {
  Entries list(std::vector<Entry>(3));
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Body, "");
  list = changed(list, [](size_t i, Entry& e) {
    e.Time += days(1);
    if (i == 0) e.Body = Kept("changed");
  });
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(list[i].Time, sys_seconds(days(1)));
    EXPECT_EQ(list[i].Body, i == 0 ? "changed" : "") << "only the entry changed";
  }
  // A change to the first entry alone leaves the next as it was.
  list = changed(list, [](size_t i, Entry& e) {
    if (i == 0) e.Sender = "Bob";
  });
  EXPECT_EQ(list[0].Sender, "Bob");
  EXPECT_EQ(list[1].Sender, "");

  ASSERT_TRUE(list.setQuote(2, Kept("Ann"), Kept("the quote")));
  EXPECT_EQ(list[2].QuoteFrom, "Ann");
  EXPECT_EQ(list[2].QuoteText, "the quote");
  EXPECT_EQ(list[2].Time, sys_seconds(days(1))) << "the rest stays";
}

// Exports whose entries take their texts from every place a reader puts
// them: the text itself, lines joined anew around carriage returns, a copy
// mended of bad bytes, names cleaned, notices without a sender. Each reads as
// the readers have always read it.
TEST(Entries, TrickyExportsReadAsBefore) {
  struct Case {
    const char* label;
    std::string text;
    std::string want;  // the entries and notes as Render writes them
  };
  const Case cases[] = {
      {"lines ending in CR LF, a multi-line message, no final line feed",
       "\xEF\xBB\xBF"
       "05/03/2024, 10:15 - Alice: first line\r\n"
       "second line\r\n"
       "\r\n"
       "05/03/2024, 10:16 - You: last",
       "#0 2024-03-05 04:15:00Z min text from=\"Alice\" body=\"first line\\nsecond line\"\n"
       "#1 2024-03-05 04:16:00Z min text from=\"You\" body=\"last\"\n"
       "order dmy guessed why=\"nothing in the file says whether the day or the month comes first (every day is 12 "
       "or under), so the day was taken to come first\"\n"},
      {"bad bytes mended", "05/03/2024, 10:15 - Alice: caf\xE9 ok\n",
       "#0 2024-03-05 04:15:00Z min text from=\"Alice\" body=\"caf\uFFFD ok\"\n"
       "order dmy guessed why=\"nothing in the file says whether the day or the month comes first (every day is 12 "
       "or under), so the day was taken to come first\"\n"},
      {"iPhone form: marks, attachment with caption, notice sender, edit mark",
       "[13/03/2024, 10:15:07] Family: \u200EMessages and calls are end-to-end encrypted.\n"
       "[13/03/2024, 10:15:08] Family: \u200EAlice added Bob\n"
       "[13/03/2024, 10:16:00] ~\u202FBob: \u200E<attached: 00000012-PHOTO-2024-03-13-10-16-00.jpg> look\n"
       "[13/03/2024, 10:17:00] Alice: fixed it \u200E<This message was edited>\n"
       "[13/03/2024, 10:18:00] Alice: \u200Esticker omitted\n",
       "#0 2024-03-13 04:15:07Z s system system body=\"Messages and calls are end-to-end encrypted.\"\n"
       "#1 2024-03-13 04:15:08Z s system system body=\"Alice added Bob\"\n"
       "#2 2024-03-13 04:16:00Z s image from=\"Bob\" file=\"00000012-PHOTO-2024-03-13-10-16-00.jpg\" "
       "body=\"look\"\n"
       "#3 2024-03-13 04:17:00Z s text from=\"Alice\" body=\"fixed it\"\n"
       "#4 2024-03-13 04:18:00Z s sticker from=\"Alice\" legacy body=\"\"\n"
       "order dmy why=\"a date like 13/03/2024 can only be day-first\"\n"},
      {"Bengali names and media, a document with its title, a name line alone",
       "13/03/2024, 10:15 - করিম উদ্দিন: <ছবি বাদ দেওয়া হয়েছে>\n"
       "13/03/2024, 10:16 - করিম উদ্দিন: <document omitted> Invoice May.pdf\n"
       "note below\n"
       "13/03/2024, 10:17 - করিম উদ্দিন:\n"
       "on the next line\n"
       "13/03/2024, 10:18 - Alice: - dashes\n",
       "#0 2024-03-13 04:15:00Z min image from=\"করিম উদ্দিন\" body=\"\"\n"
       "#1 2024-03-13 04:16:00Z min document from=\"করিম উদ্দিন\" title=\"Invoice May.pdf\" "
       "body=\"note below\"\n"
       "#2 2024-03-13 04:17:00Z min text from=\"করিম উদ্দিন\" body=\"on the next line\"\n"
       "#3 2024-03-13 04:18:00Z min text from=\"Alice\" body=\"- dashes\"\n"
       "order dmy why=\"a date like 13/03/2024 can only be day-first\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Notes notes;
    TextStore texts;
    auto r = ParseTxtNotes(c.text, Dhaka(), "", sys_days{year{2024} / 6 / 1}, false, notes, texts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Render(*r, notes), c.want);
  }
}

TEST(Entries, TextPastTheirSpaceIsRefusedNotWrapped) {
  // The space holds the text's bytes and one place for each text kept apart
  // from it: here the two senders' cleaned names and, around carriage
  // returns, each message's lines joined anew.
  const std::string lf = "05/03/2024, 10:15 - Alice: one\n05/03/2024, 10:16 - Bob: two\n";
  const std::string crlf = "05/03/2024, 10:15 - Alice: one\r\nmore\r\n05/03/2024, 10:16 - Bob: two\r\nmore\r\n";
  struct Case {
    const char* label;
    const std::string* text;
    uint64_t limit;
    bool read;
  };
  const Case cases[] = {
      {"room for the text and its names", &lf, lf.size() + 2, true},
      {"one place short", &lf, lf.size() + 1, false},
      {"the text alone is past it", &lf, lf.size() - 1, false},
      {"far past", &lf, 10, false},
      {"room for the text, names and joined messages", &crlf, crlf.size() + 4, true},
      {"no room for the last joined message", &crlf, crlf.size() + 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SpaceLimit limit(c.limit);
    Notes notes;
    TextStore texts;
    auto r = ParseTxtNotes(*c.text, Dhaka(), "", {}, false, notes, texts);
    if (c.read) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->size(), 2u);
      EXPECT_EQ((*r)[1].Body, c.text == &crlf ? "two\nmore" : "two");
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(kTooLarge)) << r.error().Message();
    }
  }

  // A Markdown text past the space is not read, and one whose entries run
  // out of room stops there; each says so. Its message takes two places: the
  // sender's name and the text, both kept apart.
  const std::string md = "# WhatsApp Chat Export: Shop\n\n## March 5, 2024\n\n[10:15] **Alice:** hello\n";
  struct MdCase {
    const char* label;
    uint64_t limit;
    size_t entries;
    const char* note;  // the start of the one Unread line, or none
  };
  const MdCase mdCases[] = {
      {"room for all", md.size() + 2, 1, nullptr},
      {"no room for the message", md.size() + 1, 0,
       "Everything after the first 0 messages and notices (file too large"},
      {"the text is past it", md.size() - 1, 0, "The whole chat (file too large"},
  };
  for (const MdCase& c : mdCases) {
    SCOPED_TRACE(c.label);
    const SpaceLimit limit(c.limit);
    Notes notes;
    TextStore texts;
    const MarkdownChat chat = ParseMarkdownNotes(md, Dhaka(), notes, texts);
    EXPECT_EQ(chat.entries.size(), c.entries);
    if (c.note) {
      ASSERT_EQ(notes.Unread.size(), 1u);
      EXPECT_TRUE(notes.Unread[0].starts_with(c.note)) << notes.Unread[0];
    } else {
      EXPECT_TRUE(notes.Unread.empty());
    }
  }
}

class EntriesImport : public ImportFixture {};

TEST_F(EntriesImport, ChatTextPastTheSpaceIsTooLargeNotADateProblem) {
  const fs::path path = files_.path() / "Family.txt";
  WriteFile(path, kFamilyTxt);
  {
    const SpaceLimit limit(kFamilyTxt.size() / 2);
    auto r = run(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kTooLarge)) << r.error().Message();
    EXPECT_FALSE(r.error().Is(ErrDatesUnreadable)) << r.error().Message();
    EXPECT_EQ(count("message"), 0);
  }
  auto r = run(path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(count("message"), 10);
}

}  // namespace
}  // namespace pel::importexport
