#include "internal/importexport/txt.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "internal/importexport/internal.h"
#include "internal/importexport/lines.h"
#include "internal/importexport/test_util.h"

namespace pel::importexport {
namespace {

using namespace std::chrono;
using testing::Dhaka;
using testing::ExpectGolden;
using testing::ReadTestFile;
using testing::Render;

const sys_seconds kNow = sys_days{year{2024} / 6 / 1} + hours{12};

struct Parsed {
  std::shared_ptr<const std::string> text;  // what the entries point into, with texts
  TextStore texts;
  std::vector<Entry> entries;
  Notes notes;
  std::string error;
};

Parsed parse(std::string_view text, std::string_view order = "", bool force = false) {
  Parsed p;
  p.text = std::make_shared<const std::string>(text);
  auto r = ParseTxtNotes(*p.text, Dhaka(), order, kNow, force, p.notes, p.texts);
  if (r) {
    p.entries = std::move(*r);
  } else {
    p.error = r.error().Message();
  }
  return p;
}

TEST(ParseTxt, GoldenExports) {
  for (const char* name : {"ios_en", "android_en", "android_us", "android_bn", "family"}) {
    SCOPED_TRACE(name);
    const Parsed p = parse(ReadTestFile(std::string(name) + ".txt"));
    EXPECT_EQ(p.error, "");
    ExpectGolden(Render(p.entries, p.notes), std::string(name) + ".txt.golden");
  }
}

TEST(ParseTxt, CRLFAndBOMReadLikeLF) {
  const std::string crlf = ReadTestFile("android_en.txt");
  ASSERT_TRUE(crlf.starts_with("\xEF\xBB\xBF") && crlf.find("\r\n") != std::string::npos) << "fixture lost its form";
  std::string lf;
  for (size_t i = 3; i < crlf.size(); ++i) {
    if (crlf[i] != '\r') lf += crlf[i];
  }
  const Parsed a = parse(crlf), b = parse(lf);
  EXPECT_EQ(Render(a.entries, a.notes), Render(b.entries, b.notes));
}

TEST(ParseTxt, NoHeads) {
  const Parsed p = parse("just some text\nand more\n");
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.notes.DateOrder, "dmy");
  EXPECT_TRUE(p.notes.DateGuessed);
  EXPECT_TRUE(p.notes.Unread.empty()) << "no accepted head, no preamble note";
  const Parsed chosen = parse("nothing here", "mdy");
  EXPECT_EQ(chosen.notes.DateOrder, "mdy");
  EXPECT_FALSE(chosen.notes.DateGuessed);
}

TEST(ParseTxt, Preamble) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> unread;
  };
  const Case cases[] = {
      {"other lines are noted",
       "Chat with the family\n\n  Second header line  \n05/03/2024, 10:00 - A: hi\n",
       {"Before the first message: Chat with the family / Second header line"}},
      {"English encryption notice alone",
       "Messages and calls are end-to-end encrypted. Tap to learn more.\n05/03/2024, 10:00 - A: hi\n",
       {}},
      {"Bengali encryption notice alone", "মেসেজ এবং কল এন্ড-টু-এন্ড এনক্রিপ্টেড।\n\n05/03/2024, 10:00 - A: hi\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.notes.Unread, c.unread);
    EXPECT_EQ(p.entries.size(), 1u);
  }
}

std::string dashHeads(int n, int startMinute = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "05/03/2024, 10:" + std::to_string(10 + startMinute + i) + " - A: m" + std::to_string(i) + "\n";
  }
  return s;
}

TEST(ParseTxt, StrayHeads) {
  const std::string odd = "[05/03/2024, 10:30] B: pasted\n";
  struct Case {
    const char* label;
    std::string text;
    size_t entries;
    size_t kept;
  };
  const Case cases[] = {
      {"four and one: the odd one is text", dashHeads(2) + odd + dashHeads(2, 2), 4, 1},
      {"three and one: all stay", dashHeads(2) + odd + dashHeads(1, 2), 4, 0},
      {"two and one: all stay", dashHeads(1) + odd + dashHeads(1, 1), 3, 0},
      {"the first head is never dropped", odd + dashHeads(4), 5, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.entries.size(), c.entries);
    ASSERT_EQ(p.notes.KeptAsText.size(), c.kept);
    if (c.kept) {
      EXPECT_EQ(p.notes.KeptAsText[0],
                "[05/03/2024, 10:30] B: pasted (its time is written differently from every other message)");
      EXPECT_EQ(p.entries[1].Body, "m1\n[05/03/2024, 10:30] B: pasted");
    }
  }
}

TEST(ParseTxt, BackwardsByMoreThanFiveMinutes) {
  const Parsed p = parse(
      "05/03/2024, 10:10:00 - A: latest\n"
      "05/03/2024, 10:05:00 - A: exactly five minutes back\n"
      "05/03/2024, 10:04:59 - A: one second more\n");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(
      p.notes.Backwards,
      std::vector<std::string>{"05/03/2024, 10:04:59 - A: one second more (5 minutes before the message above it)"});
}

TEST(ParseTxt, FarHeadFromAStranger) {
  const std::string stranger = "03/03/2024, 10:00 - Stranger: from the past\n";
  const std::string before = "05/03/2024, 10:00 - A: one\n05/03/2024, 10:01 - B: two\n";
  // Followed by settled messages: text of the message above it.
  Parsed p = parse(before + stranger + "05/03/2024, 10:05 - A: three\n");
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[1].Body, "two\n03/03/2024, 10:00 - Stranger: from the past");
  EXPECT_EQ(p.notes.KeptAsText,
            std::vector<std::string>{"03/03/2024, 10:00 - Stranger: from the past (dated 2 days before the message it "
                                     "sits in, from someone who writes nothing else here)"});
  EXPECT_TRUE(p.notes.Backwards.empty());
  // As the last head it stays a message, noted as backwards.
  p = parse(before + stranger);
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[2].Sender, "Stranger");
  EXPECT_TRUE(p.notes.KeptAsText.empty());
  EXPECT_EQ(p.notes.Backwards, std::vector<std::string>{"03/03/2024, 10:00 - Stranger: from the past (2 days before "
                                                        "the message above it)"});
  // From someone who also writes settled messages it stays too.
  p = parse(before + "03/03/2024, 10:00 - B: old\n05/03/2024, 10:05 - A: three\n");
  EXPECT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.notes.Backwards.size(), 1u);
}

TEST(ParseTxt, NameLineAlone) {
  const std::string text =
      "05/03/2024, 10:00 - Bob: hello\n"
      "05/03/2024, 10:01 - Bob:\n"
      "text on the next line\n"
      "05/03/2024, 10:02 - Nobody:\n"
      "a notice, since Nobody writes nothing else\n"
      "05/03/2024, 10:03 - আপনি:\n"
      "from the exporter\n";
  const Parsed p = parse(text);
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.entries[1].Sender, "Bob");
  EXPECT_EQ(p.entries[1].Kind, "text");
  EXPECT_EQ(p.entries[1].Body, "text on the next line");
  EXPECT_TRUE(p.entries[2].System);
  EXPECT_EQ(p.entries[2].Body, "Nobody:\na notice, since Nobody writes nothing else");
  EXPECT_EQ(p.entries[3].Sender, "You");
  EXPECT_EQ(p.entries[3].Body, "from the exporter");
}

TEST(ParseTxt, NoticeSenders) {
  const std::string text =
      "[05/03/2024, 10:00:00] Family: \u200EAlice added Bob\n"
      "[05/03/2024, 10:01:00] Family: \u200E<attached: 00000001-PHOTO.jpg>\n"
      "[05/03/2024, 10:02:00] Family: plain words from a person called Family\n"
      "[05/03/2024, 10:03:00] Bob: \u200EBob left the call early\n";
  const Parsed p = parse(text);
  ASSERT_EQ(p.entries.size(), 4u);
  EXPECT_TRUE(p.entries[0].System);
  EXPECT_EQ(p.entries[0].Body, "Alice added Bob");
  EXPECT_FALSE(p.entries[1].System) << "an attachment from a notice sender is a message";
  EXPECT_EQ(p.entries[1].Kind, "image");
  EXPECT_FALSE(p.entries[2].System) << "no direction mark, no notice";
  EXPECT_TRUE(p.entries[3].System) << "Bob's own notice words with a mark make Bob a notice sender";
}

TEST(ParseTxt, ImpossibleTimesAreLeftOutOnce) {
  const Parsed p = parse(
      "05/03/2024, 10:00 - A: fine\n"
      "31/02/2024, 10:00 - A: no such day\n"
      "continued\n"
      "05/03/2024, 25:00 - A: no such hour\n"
      "05/03/2024, 10:05 - A: fine again\n");
  ASSERT_EQ(p.entries.size(), 2u);
  EXPECT_EQ(p.entries[1].Seq, 1);
  EXPECT_EQ(
      p.notes.Unread,
      (std::vector<std::string>{
          "31/02/2024, 10:00 - A: no such day continued (its date or time can't be real, so it wasn't brought in)",
          "05/03/2024, 25:00 - A: no such hour (its date or time can't be real, so it wasn't brought in)"}));
}

TEST(ParseTxt, LongNoteLinesAreCut) {
  const std::string words(300, 'w');
  const Parsed p = parse("05/03/2024, 10:10 - A: x\n05/03/2024, 10:00 - A: " + words + "\n");
  ASSERT_EQ(p.notes.Backwards.size(), 1u);
  const std::string& note = p.notes.Backwards[0];
  EXPECT_EQ(note.substr(0, 160), ("05/03/2024, 10:00 - A: " + words).substr(0, 160));
  EXPECT_EQ(note.substr(160, std::string("…").size()), "…");
}

TEST(ParseTxt, ChosenOrderRefused) {
  const std::string text = dashHeads(2) + "[05/03/2024, 10:30] B: pasted\n" + dashHeads(2, 2) +
                           "03/25/2024, 10:00 - A: a month-first date\n";
  Parsed p = parse(text, "dmy");
  EXPECT_EQ(p.error, "this file has dates like 03/25/2024, which can't be day-first");
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.notes.KeptAsText.size(), 1u) << "stray heads noted before the decision stay";
  EXPECT_EQ(p.notes.DateOrder, "");
  // Forced, the impossible dates are left out one by one.
  p = parse(text, "dmy", true);
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.entries.size(), 4u);
  EXPECT_EQ(p.notes.Unread.size(), 1u);
  EXPECT_EQ(parse(text, "text").error, "unknown date order \"text\" (use dmy or mdy)");
}

TEST(ParseTxt, MarkersAndOtherMessages) {
  const Parsed p = parse(
      "05/03/2024, 10:00 - A: <Poll>\n"
      "05/03/2024, 10:01 - A: <not a marker> with text\n"
      "05/03/2024, 10:02 - A: - dashes in a message\n");
  EXPECT_EQ(p.notes.Markers, std::vector<std::string>{"<Poll>"});
  ASSERT_EQ(p.entries.size(), 3u);
  EXPECT_EQ(p.entries[2].Body, "- dashes in a message");
}

TEST(ParseTxt, OverlongLineIsReported) {
  std::string text = "05/03/2024, 10:00 - A: before\n05/03/2024, 10:01 - A: ";
  text += std::string(kMaxLineBytes + 10, 'x');
  text += "\n05/03/2024, 10:02 - A: after\n";
  const Parsed p = parse(text);
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].Body, "before");
  EXPECT_EQ(p.notes.Unread,
            std::vector<std::string>{"Line 2 and everything after it (a line longer than 16 MiB stops the reading)"});
}

TEST(ParseTxt, BadBytesNeverCrash) {
  // Invalid UTF-8 inside a message reads as U+FFFD.
  Parsed p = parse("05/03/2024, 10:00 - A: caf\xE9 \xFF\n");
  ASSERT_EQ(p.entries.size(), 1u);
  EXPECT_EQ(p.entries[0].Body, "caf\uFFFD \uFFFD");
  std::mt19937 rng(7);
  for (int round = 0; round < 50; ++round) {
    std::string junk(4096, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    if (round % 2) junk = "05/03/2024, 10:00 - A: x\n" + junk;  // with one real head
    Parsed r = parse(junk);
    EXPECT_EQ(r.error, "");
  }
}

// The head scanner must take exactly the lines, and the groups, that the
// head patterns take. Lines are built from the pieces heads are made of, then
// mutated, so that near-misses of every kind come up.
TEST(HeadScan, AgreesWithThePatterns) {
  const RE2 bracket(kHeadBracket), dash(kHeadDash);
  ASSERT_TRUE(bracket.ok() && dash.ok());
  const std::vector<std::string> pieces = {
      "[",     "]",        "0",  "1",  "2",  "9",   "12",     "123",      "2024",   "12345",  ".",
      "/",     "-",        ":",  ",",  " ",  "  ",  "\t",     "\r",       "\f",     "AM",     "pm",
      "a.m.",  "P. M.",    "a",  "m",  "M",  " - ", "\u202F", "\u00A0",   "\u200E", "\u200F", "x",
      "A: hi", "\u202FAM", "] ", ".m", "p.", " -",  "- ",     "\u00A0pm", "\v",     "\u2009"};
  std::mt19937 rng(2024);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  // Mostly well-formed pieces, now and then a wrong one.
  auto often = [&](std::string good, std::string bad) { return rng() % 5 ? good : bad; };
  auto headLike = [&] {
    std::string s;
    if (rng() % 4 == 0) s += rng() % 2 ? "\u200E" : "\u200F";
    const bool br = rng() % 2;
    if (br) s += "[";
    const char seps[] = "./-";
    s += often(digits(1 + rng() % 4), digits(5)) + seps[rng() % 3] + often(digits(1 + rng() % 2), digits(3)) +
         seps[rng() % 3] + often(digits(1 + rng() % 4), digits(5));
    if (rng() % 2) s += ",";
    s += often(pick({" ", "  ", "\t"}), "");
    s +=
        often(digits(1 + rng() % 2), digits(3)) + often(pick({":", "."}), "") + often(digits(2), digits(1 + rng() % 3));
    if (rng() % 3 == 0) s += pick({":", "."}) + often(digits(2), digits(3));
    if (rng() % 2) {
      s += pick({" ", "\u202F", "\u00A0", "", "\t"}) + pick({"AM", "pm", "a.m.", "P. M.", "a m", "p.m", "A.M. "});
    }
    s += br ? often(pick({"]", "] ", "]  "}), pick({"", " ]"}))
            : often(pick({" - ", " -\t", "\t-\t"}), pick({" -", "- "}));
    s += pick({"Alice: hi", "", "x", " - y"});
    return s;
  };
  size_t heads = 0;
  for (int round = 0; round < 100000; ++round) {
    std::string line = headLike();
    const int edits = rng() % 2 ? 0 : static_cast<int>(1 + rng() % 2);
    for (int e = 0; e < edits; ++e) {
      const size_t at = line.empty() ? 0 : rng() % line.size();
      switch (rng() % 3) {
        case 0:
          line.insert(at, pick(pieces));
          break;
        case 1:
          line.erase(at, 1);
          break;
        default:
          line = line.substr(0, at) + pick(pieces) + line.substr(std::min(line.size(), at + 1));
      }
    }
    if (!base::ValidUTF8(line)) continue;  // the reader sanitises text before matching
    re2::StringPiece g[4];
    bool want = RE2::FullMatch(line, bracket, &g[0], &g[1], &g[2], &g[3]);
    if (!want) want = RE2::FullMatch(line, dash, &g[0], &g[1], &g[2], &g[3]);
    const auto got = scanHead(line);
    SCOPED_TRACE(base::Quote(line));
    ASSERT_EQ(got.has_value(), want);
    if (!want) continue;
    ++heads;
    EXPECT_EQ(got->date, std::string_view(g[0].data(), g[0].size()));
    EXPECT_EQ(got->clock, std::string_view(g[1].data(), g[1].size()));
    EXPECT_EQ(got->ampm, std::string_view(g[2].data(), g[2].size()));
    EXPECT_EQ(got->rest, std::string_view(g[3].data(), g[3].size()));
    // What the scan reads on the way is what the stamp's own readers give.
    EXPECT_TRUE(got->numbers == readStamp(Stamp{got->date, got->clock, got->ampm}));
    EXPECT_EQ(got->sig, signature(got->bracket ? "[" : "-", got->date, got->clock, got->ampm));
  }
  EXPECT_GT(heads, 5000u) << "the generator must make plenty of real heads";
}

}  // namespace
}  // namespace pel::importexport
