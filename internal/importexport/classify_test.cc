#include "internal/importexport/classify.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "internal/importexport/lines.h"

namespace pel::importexport {
namespace {

// Bengali letters with a nukta, decomposed as the exports write them, and the
// precomposed forms that must not be taken for them.
const std::string kYa = "\u09AF\u09BC";  // য়
const std::string kYaPre = "\u09DF";     // the same letter, precomposed
const std::string kOmitted = "বাদ দেও" + kYa + "া হ" + kYa + "েছে";
const std::string kOmittedPre = "বাদ দেও" + kYaPre + "া হ" + kYaPre + "েছে";

struct Want {
  std::string kind;
  std::string body;
  std::string attachment = "";
  std::string title = "";
  bool forwarded = false;
  bool legacy = false;
};

TEST(Classify, Table) {
  struct Case {
    std::string label;
    std::string text;
    Want want;
  };
  const Case cases[] = {
      {"forwarded photo with caption",
       "[Forwarded] \u200E<attached: 00000012-PHOTO-2024-03-05-10-16-00.jpg> nice",
       {"image", "nice", "00000012-PHOTO-2024-03-05-10-16-00.jpg", "", true}},
      {"attached video", "\u200E<attached: VID-20240305-WA0004.mp4>", {"video", "", "VID-20240305-WA0004.mp4"}},
      {"attached sticker", "<attached: 00000020-STICKER.webp>", {"sticker", "", "00000020-STICKER.webp"}},
      {"text then edited mark", "Fixed typo \u200E<This message was edited>", {"text", "Fixed typo"}},
      {"edited mark alone", "<This message was edited>", {"text", ""}},
      {"deleted then edited mark", "This message was deleted <This message was edited>", {"revoked", ""}},
      {"deleted, full stop", "This message was deleted.", {"revoked", ""}},
      {"you deleted", "\u200EYou deleted this message", {"revoked", ""}},
      {"album", "<album message>", {"album", ""}},
      {"media omitted", "<Media omitted>", {"media", ""}},
      {"legacy image omitted", "\u200Eimage omitted", {"image", "", "", "", false, true}},
      {"legacy knows no Media", "Media omitted", {"text", "Media omitted"}},
      {"legacy contact card", "Contact card omitted", {"contact", "", "", "", false, true}},
      {"view-once voice", "<view once voice message omitted>", {"ptt", ""}},
      {"view-once photo", "<view once photo omitted>", {"image", ""}},
      {"view-once video", "<view once video omitted>", {"video", ""}},
      {"video note", "<video note omitted>", {"video", ""}},
      {"contact card", "<contact card omitted>", {"contact", ""}},
      {"GIF", "<GIF omitted>", {"gif", ""}},
      {"omitted with following text", "<image omitted> look", {"image", "look"}},
      {"document with title and text",
       "<document omitted> Report.pdf \nplease read\n",
       {"document", "please read", "", "Report.pdf"}},
      {"file attached with next line",
       "IMG-20240305-WA0001.jpg (file attached)\nLook at this",
       {"image", "Look at this", "IMG-20240305-WA0001.jpg"}},
      {"file attached with caption",
       "Report final.pdf (file attached) for you",
       {"document", "for you", "Report final.pdf"}},
      {"file attached with caption and lines",
       "a.pdf (file attached)  for you \nsee page 2\n",
       {"document", "for you \nsee page 2", "a.pdf"}},
      {"file attached with caption and indented lines",
       "a.pdf (file attached) for you\n  see\n",
       {"document", "for you\nsee", "a.pdf"}},
      {"file attached, Bengali", "IMG-20240305-WA0001.jpg (ফাইল সংযুক্ত)", {"image", "", "IMG-20240305-WA0001.jpg"}},
      {"file attached, long Bengali",
       "PTT-20240305-WA0003.opus (ফাইল সংযুক্ত করা হ" + kYa + "েছে)",
       {"ptt", "", "PTT-20240305-WA0003.opus"}},
      {"file attached, other Bengali", "a.pdf (সংযুক্ত ফাইল)", {"document", "", "a.pdf"}},
      {"Bengali voice omitted", "<ভ" + kYa + "েস মেসেজ " + kOmitted + ">", {"ptt", ""}},
      {"Bengali photo omitted with text", "<ছবি " + kOmitted + "> দেখুন", {"image", "দেখুন"}},
      {"Bengali unknown medium", "<মিডি" + kYa + "া " + kOmitted + ">", {"media", ""}},
      {"Bengali GIF", "<GIF " + kOmitted + ">", {"gif", ""}},
      {"Bengali voice, precomposed word", "<ভ" + kYaPre + "েস মেসেজ " + kOmitted + ">", {"media", ""}},
      {"Bengali omitted, precomposed tag", "<ছবি " + kOmittedPre + ">", {"text", "<ছবি " + kOmittedPre + ">"}},
      {"Bengali deletion", "এই মেসেজটি মুছে ফেলা হ" + kYa + "েছে", {"revoked", ""}},
      {"Bengali deletion by you", "আপনি এই মেসেজটি মুছে ফেলেছেন", {"revoked", ""}},
      {"Bengali deletion, other wording", "এই বার্তাটি মুছে ফেলা হ" + kYa + "েছে", {"revoked", ""}},
      {"Bengali deletion, precomposed",
       "এই মেসেজটি মুছে ফেলা হ" + kYaPre + "েছে",
       {"text", "এই মেসেজটি মুছে ফেলা হ" + kYaPre + "েছে"}},
      {"Bengali edited mark", "ঠিক আছে <এডিট করা হ" + kYa + "েছে>", {"text", "ঠিক আছে"}},
      {"Bengali edited mark, other wording", "ঠিক <বার্তা সম্পাদিত হ" + kYa + "েছে>", {"text", "ঠিক"}},
      {"Bengali edited mark, precomposed",
       "ঠিক <এডিট করা হ" + kYaPre + "েছে>",
       {"text", "ঠিক <এডিট করা হ" + kYaPre + "েছে>"}},
      {"plain text keeps leading blanks, loses trailing", "  hi there  ", {"text", "  hi there"}},
      {"a tag in the middle is text", "see <attached: a.jpg> here", {"text", "see <attached: a.jpg> here"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Entry e;
    TextStore texts;
    classify(e, c.text, texts);
    EXPECT_EQ(e.Kind, c.want.kind);
    EXPECT_EQ(e.Body, c.want.body);
    EXPECT_EQ(e.Attachment, c.want.attachment);
    EXPECT_EQ(e.FileTitle, c.want.title);
    EXPECT_EQ(e.Forwarded, c.want.forwarded);
    EXPECT_EQ(e.LegacyKey, c.want.legacy);
  }
}

TEST(KindFromFile, Table) {
  struct Case {
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {"00000012-PHOTO-2024-03-05-10-16-00.jpg", "image"},
      {"IMG-20240305-WA0001", "image"},
      {"scan.HEIC", "image"},
      {"PTT-20240305-WA0003.opus", "ptt"},
      {"ptt-1.ogg", "ptt"},
      {"voice.opus", "ptt"},
      {"AUD-20240305-WA0002.m4a", "audio"},
      {"00000014-AUDIO-2024.mp3", "audio"},
      {"STK-20240305-WA0005.webp", "sticker"},
      {"x-gif-1.mp4", "video"},
      {"00000030-GIF-2024.bin", "gif"},
      {"VID-1.3gp", "video"},
      {"Report.pdf", "document"},
      {"notes", "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kindFromFile(c.name), c.kind);
  }
}

TEST(CleanName, MarksTildeAndBlanks) {
  EXPECT_EQ(cleanName("~\u202FAlice"), "Alice");
  EXPECT_EQ(cleanName("\u2068Bob Roy\u2069 "), "Bob Roy");
  EXPECT_EQ(cleanName("\u202A+880 1711\u00A0000000\u202C"), "+880 1711\u00A0000000");
  EXPECT_EQ(cleanName("A~B\u200E\u200F"), "AB");
}

TEST(Notices, WordsAndEncryption) {
  struct Case {
    std::string text;
    bool notice;
    bool known;
  };
  const Case cases[] = {
      {"Alice added Bob", true, false},
      {"Bob left", true, false},
      {"Alice changed the subject to \"Fam\"", true, false},
      {"Messages and calls are End-to-End Encrypted. Tap to learn more.", true, true},
      {"রহিম আপনাকে যোগ করেছেন", true, false},
      {"মেসেজ এবং কল এন্ড-টু-এন্ড এনক্রিপ্টেড", true, true},
      {"Hello\nAlice added Bob", false, false},
      {"leftover food", false, false},
      {"good morning", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isNotice(c.text), c.notice);
    EXPECT_EQ(knownNotice(c.text), c.known);
  }
}

// The tag patterns read by hand give what the patterns give, captures
// included, on lines made of the pieces those patterns are about.
TEST(TagPatterns, ReadByHandAsThePatternsRead) {
  const RE2 attached(kAttachedTag), file(kFileAttached), edited(kEditedMark), omitted(kOmittedTag);
  ASSERT_TRUE(attached.ok() && file.ok() && edited.ok() && omitted.ok());
  const std::vector<std::string> pieces = {"",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\u200e",
                                           "<",
                                           ">",
                                           " (",
                                           "(",
                                           ")",
                                           ".",
                                           "_",
                                           "a",
                                           "ab",
                                           "é",
                                           "ক",
                                           "jpg",
                                           "jpeg5",
                                           "IMG-20240305-WA0001",
                                           "x.y",
                                           "file attached",
                                           "ফাইল সংযুক্ত",
                                           " করা হ" + kYa + "েছে",
                                           "সংযুক্ত ফাইল",
                                           "attached:",
                                           "<attached:",
                                           " omitted>",
                                           "image",
                                           "video",
                                           "video note",
                                           "view once ",
                                           "voice message",
                                           "Media",
                                           "GIF",
                                           "This message was edited",
                                           "এডিট করা হ" + kYa + "েছে",
                                           "সম্পাদিত",
                                           " হ" + kYa + "েছে",
                                           "সম্পাদনা করা হ" + kYa + "েছে"};
  // Lines that nearly match, or match, more often than pieces alone would.
  const std::vector<std::string> starts = {"",
                                           "<attached: ",
                                           "\u200e<attached:",
                                           "IMG-1.jpg (file attached)",
                                           "a.pdf (ফাইল সংযুক্ত)",
                                           "\u200ea.jpg (file attached) ",
                                           "<image omitted>",
                                           "<video",
                                           "x <This message was edited>",
                                           " a.b (file attached)",
                                           "Invoice May.pdf • 3 pages (file attached)",
                                           "é.jpg (file attached)",
                                           "a.jpg (file attached) b.pdf (file attached)",
                                           "ab.toolong (file attached)"};
  std::mt19937 rng(20240305);
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  auto same = [](std::string_view got, const re2::StringPiece& want) {
    return got.data() == want.data() && got.size() == want.size();
  };
  struct Pattern {
    const char* name;
    const RE2& re;
    std::optional<TagMatch> (*byHand)(std::string_view);
    bool firstLineOnly;
    int matched = 0;
  };
  Pattern tags[] = {{"attached", attached, matchAttachedTag, false},
                    {"file attached", file, matchFileAttached, true},
                    {"omitted", omitted, matchOmittedTag, false}};
  int editMatched = 0;
  for (int n = 0; n < 40000; ++n) {
    std::string line = pick(starts);
    for (int k = static_cast<int>(rng() % 7); k > 0; --k) line += pick(pieces);
    if (rng() % 3 == 0) line += pick(starts);
    SCOPED_TRACE(line);
    const std::string_view t = line;
    for (Pattern& p : tags) {
      SCOPED_TRACE(p.name);
      const std::string_view in = p.firstLineOnly ? firstLine(t) : t;
      re2::StringPiece g1, g2;
      const bool want = RE2::FullMatch(in, p.re, &g1, &g2);
      const auto got = p.byHand(in);
      ASSERT_EQ(got.has_value(), want);
      if (want) {
        ++p.matched;
        ASSERT_TRUE(same(got->first, g1) && same(got->second, g2));
      }
    }
    re2::StringPiece whole;
    const bool want = edited.Match(t, 0, t.size(), RE2::UNANCHORED, &whole, 1);
    const auto got = withoutEditMark(t);
    ASSERT_EQ(got.has_value(), want);
    if (want) {
      ++editMatched;
      ASSERT_TRUE(same(*got, re2::StringPiece(t.data(), static_cast<size_t>(whole.data() - t.data()))));
    }
  }
  for (const Pattern& p : tags) EXPECT_GT(p.matched, 500) << p.name << ": the lines made match it often";
  EXPECT_GT(editMatched, 500);
}

TEST(IsAttachment, Forms) {
  EXPECT_TRUE(isAttachment("<attached: a.jpg>"));
  EXPECT_TRUE(isAttachment("<Media omitted>"));
  EXPECT_TRUE(isAttachment("<ছবি " + kOmitted + ">"));
  EXPECT_TRUE(isAttachment("a.jpg (file attached)\nmore"));
  EXPECT_FALSE(isAttachment("image omitted")) << "the old bare form is no attachment line";
  EXPECT_FALSE(isAttachment("Alice added Bob"));
}

TEST(IsMarker, Table) {
  EXPECT_TRUE(isMarker("<Poll>"));
  EXPECT_TRUE(isMarker("<Media omitted>"));
  EXPECT_FALSE(isMarker("<x>"));
  EXPECT_FALSE(isMarker("<a<b>"));
  EXPECT_FALSE(isMarker("<" + std::string(81, 'a') + ">"));
  EXPECT_FALSE(isMarker("<two\nlines>"));
}

}  // namespace
}  // namespace pel::importexport
