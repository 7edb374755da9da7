#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <fstream>

#include "internal/web/browse_testutil.h"
#include "internal/web/care_copy.h"
#include "internal/web/zip_testutil.h"

namespace pel::web::testutil {
namespace {

// 5 March 2024, 14:22:09 UTC.
constexpr int64_t kT0 = 1709648529'000;

// The copies are read in UTC, whatever zone the machine has.
class utcZone {
 public:
  utcZone() {
    const char* tz = std::getenv("TZ");
    if (tz) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  ~utcZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

store::Media doc(std::string name, std::string mime = "application/pdf") {
  store::Media m;
  m.MediaType = "document";
  m.Mime = std::move(mime);
  m.FileName = std::move(name);
  return m;
}
store::Media photo() {
  store::Media m;
  m.MediaType = "image";
  m.Mime = "image/jpeg";
  return m;
}

class Copies : public Browse {
 protected:
  void SetUp() override {
    Make(
        {.objects = {{"jpg", "jpeg bytes", "image/jpeg"},
                     {"jpg2", "other jpeg", "image/jpeg"},
                     {"pdf", "%PDF-1.4 invoice", "application/pdf"}},
         .people = {{"shop", "8801711000001", "Shop"}, {"ann", "8801711000002", "Ann"}},
         .chats = {{"g1@g.us", "Team"}, {"g2@g.us", "Other"}},
         .msgs =
             {
                 Msg("a", "g1@g.us", "shop", kT0, "=SUM(A1) and 1234567AB1234"),
                 Msg("b", "g1@g.us", "me", kT0 + 1000).Kind("image").Media(photo()).File("jpg").Caption("our photo"),
                 Msg("c", "g1@g.us", "shop", kT0 + 2000).Kind("image").Media(photo()).File("jpg"),
                 Msg("d", "g1@g.us", "me", kT0 + 3000).Kind("image").Media(photo()).File("jpg2"),
                 Msg("e", "g1@g.us", "ann", kT0 + 4000).Kind("document").Media(doc("00000012-Invoice.PDF")).File("pdf"),
                 Msg("f", "g1@g.us", "ann", kT0 + 5000, "-42")
                     .ReplyTo("a")
                     .Quote("=SUM(A1)", "8801711000001@s.whatsapp.net"),
                 Msg("g", "g1@g.us", "ann", kT0 + 86'400'000, "next day, \"quoted\", two\nlines"),
                 Msg("h", "g1@g.us", "shop", kT0 + 6000).Kind("image").Media(photo()),
                 Msg("x", "g2@g.us", "shop", kT0, "other chat 1234567AB1234"),
                 Msg("y", "g2@g.us", "shop", kT0 + 86'400'000, "later 1234567AB1234"),
             },
         .links = {{"b", "a", "describes"}},
         .edits = {{"f", "ann", kT0 + 7000, "-42"}},
         .revokes = {{"c", kT0 + 8000}}});
  }
  Response get(const std::string& target) {
    Response w = f.Do(Own("GET", target));
    w.CollectStream();
    return w;
  }
  utcZone zone;
  base::ScopedClock clock{[] { return kT0; }};
};

TEST_F(Copies, SpreadsheetOfAChat) {
  Response w = get("/export?chats=g1@g.us&format=csv&title=Team");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"Team 2024-03-05 1422.csv\"");
  std::ifstream golden(std::string(PEL_TESTDATA) + "/copy.csv", std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(golden)), std::istreambuf_iterator<char>());
  EXPECT_EQ(w.body, want);
}

TEST_F(Copies, ZipHoldsThePageTheFontAndEachFileOnce) {
  Response w = get("/export?chats=g1@g.us&title=Team");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/zip");
  EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"Team 2024-03-05 1422.zip\"");
  auto entries = ZipEntries(w.body);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "Open me.html");
  EXPECT_FALSE(entries[0].stored);
  EXPECT_EQ(entries[0].mtime, kT0 / 1000 / 2 * 2) << "dated now (zip times go in 2 s steps)";
  EXPECT_EQ(entries[1].name, "files/anek-bangla.woff2");
  EXPECT_TRUE(entries[1].stored);
  EXPECT_EQ(entries[2].name, "files/2024-03-05 14.22 You - photo.jpg");
  EXPECT_TRUE(entries[2].stored);
  EXPECT_EQ(entries[2].bytes, "jpeg bytes");
  EXPECT_EQ(entries[3].name, "files/2024-03-05 14.22 You - photo (2).jpg");
  EXPECT_EQ(entries[3].bytes, "other jpeg");
  EXPECT_EQ(entries[4].name, "files/Invoice.PDF");
  EXPECT_EQ(entries[4].bytes, "%PDF-1.4 invoice");

  const std::string& page = entries[0].bytes;
  auto count = [&](std::string_view s) {
    size_t n = 0;
    for (size_t at = page.find(s); at != std::string::npos; at = page.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("src=\"files/2024-03-05%2014.22%20You%20-%20photo.jpg\""), 2u) << "both rows link the one file";
  EXPECT_EQ(count("href=\"files/Invoice.PDF\""), 1u);
  EXPECT_NE(page.find("<span class=\"who\" style=\"color:#17212B\">You</span>"), std::string::npos);
  EXPECT_EQ(count("Photo not saved in the archive"), 1u);
  EXPECT_NE(page.find("<b>8 messages</b>, from 5 March 2024 to 6 March 2024."), std::string::npos);
  EXPECT_NE(page.find("3 photos and files are included beside this page."), std::string::npos);
  EXPECT_NE(page.find("1 photos or files weren't saved in the archive"), std::string::npos);
  EXPECT_NE(page.find("Saved from Pellistan on 5 March 2024, 14:22. Times are UTC"), std::string::npos);
  EXPECT_NE(page.find("=SUM(A1)"), std::string::npos) << "the page keeps texts as they are";
  EXPECT_NE(page.find("Deleted for everyone on 5 Mar 2024, 14:22. The archive had already saved it."),
            std::string::npos);
  EXPECT_NE(page.find("Edited. This is the latest version."), std::string::npos);
  EXPECT_NE(page.find("<div class=\"text\">next day, &quot;quoted&quot;, two\nlines</div>"), std::string::npos);
  // The page's parts in order.
  size_t at = 0;
  for (std::string_view part : {"<title>Team</title>", "anek-bangla.woff2", "<h1>Team</h1>", "class=\"cover\"",
                                "Tuesday 5 March 2024", "Wednesday 6 March 2024", "<footer>Made by Pellistan: "}) {
    SCOPED_TRACE(part);
    size_t next = page.find(part, at);
    ASSERT_NE(next, std::string::npos);
    at = next;
  }
}

TEST_F(Copies, ByCodeNarrowedByDates) {
  // The photo that a message with the code describes comes along.
  struct Case {
    const char* label;
    std::string query;
    std::vector<std::string> messages;  // the Message and Caption cells
  } cases[] = {
      {"every mention and the thread",
       "code=1234567AB1234",
       {"'=SUM(A1) and 1234567AB1234,", "other chat 1234567AB1234,", ",our photo", "later 1234567AB1234,"}},
      {"to the day of the first, code trimmed",
       "code=%201234567AB1234%20&to=2024-03-05",
       {"'=SUM(A1) and 1234567AB1234,", "other chat 1234567AB1234,", ",our photo"}},
      {"from the day after", "code=1234567AB1234&from=2024-03-06", {"later 1234567AB1234,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = get("/export?format=csv&" + c.query);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Disposition"), "attachment; filename=\"1234567AB1234 2024-03-05 1422.csv\"");
    std::vector<std::string> got;
    std::istringstream in(w.body);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      // Date,Time,Chat,From,Type, then Message and Caption.
      size_t at = 0;
      for (int i = 0; i < 5; ++i) at = line.find(',', at) + 1;
      size_t end = line.find(',', line.find(',', at) + 1);
      got.push_back(line.substr(at, end - at));
    }
    EXPECT_EQ(got, c.messages) << w.body;
  }
}

TEST_F(Copies, TitlesAndDownloadNames) {
  struct Case {
    const char* label;
    std::string query, disposition, heading;
  } cases[] = {
      {"a case that names nothing", "case=nope", "attachment; filename=\"Pellistan 2024-03-05 1422.zip\"",
       "<h1>Pellistan</h1>"},
      {"slash and colon", "chats=g2@g.us&title=a/b:c", "attachment; filename=\"a-b-c 2024-03-05 1422.zip\"",
       "<h1>a/b:c</h1>"},
      {"Bengali", "chats=g2@g.us&title=%E0%A6%9A%E0%A6%BF%E0%A6%A0%E0%A6%BF",
       "attachment; filename=\"____ 2024-03-05 1422.zip\"; "
       "filename*=utf-8''%E0%A6%9A%E0%A6%BF%E0%A6%A0%E0%A6%BF%202024-03-05%201422.zip",
       "<h1>চিঠি</h1>"},
      {"markup in the title is text", "chats=g2@g.us&title=%3Cb%3E", "attachment; filename=\"-b- 2024-03-05 1422.zip\"",
       "<h1>&lt;b&gt;</h1>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = get("/export?" + c.query);
    ASSERT_EQ(w.status, 200);
    EXPECT_EQ(w.Header("Content-Disposition"), c.disposition);
    auto entries = ZipEntries(w.body);
    ASSERT_FALSE(entries.empty());
    EXPECT_NE(entries[0].bytes.find(c.heading), std::string::npos);
  }
  Response empty = get("/export?case=nope&format=csv");
  EXPECT_EQ(empty.body,
            "\xEF\xBB\xBF"
            "Date,Time,Chat,From,Type,Message,Caption,Replying to,Barcodes and SRs,File,File saved,Deleted,Edited\n");
  auto page = ZipEntries(get("/export?case=nope").body)[0].bytes;
  EXPECT_NE(page.find("<b>0 messages</b>."), std::string::npos);
}

TEST_F(Copies, ASearchThatCantRunIsRefusedInWords) {
  std::string many = "q=";
  for (int i = 0; i < 200; ++i) many += "w" + std::to_string(i) + "+";
  Response w = get("/export?" + many);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "That search couldn't run. Try other words, or fewer of them.\n");
}

TEST(CopyNames, FriendlyAndUnique) {
  utcZone zone;
  auto msg = [](std::string kind, std::string name, bool voice = false) {
    apiMsg m;
    m.TS = kT0;
    m.Kind = std::move(kind);
    m.Who.Name = "Shop";
    m.Media = apiMedia{};
    m.Media->Name = std::move(name);
    m.Media->Voice = voice;
    return m;
  };
  struct Case {
    const char* label;
    apiMsg m;
    std::string vault, want;
  } cases[] = {
      {"photo", msg("image", ""), "ab/cd/abcd.JPG", "2024-03-05 14.22 Shop - photo.jpg"},
      {"document prefix dropped", msg("document", "00000012-Invoice.PDF"), "ab/x.pdf", "Invoice.PDF"},
      {"document gains its extension", msg("document", "Invoice"), "ab/x.pdf", "Invoice.pdf"},
      {"only 7 digits stay", msg("document", "0000012-Report.pdf"), "ab/x.pdf", "0000012-Report.pdf"},
      {"a name of dots falls back", msg("document", ".."), "ab/x", "2024-03-05 14.22 Shop - file"},
      {"dots and blanks trimmed", msg("document", " ..a/b.. "), "ab/x.txt", "a-b.txt"},
      {"voice note", msg("audio", "rec.ogg", true), "ab/x.ogg", "2024-03-05 14.22 Shop - audio.ogg"},
      {"audio keeps its name", msg("audio", "song.mp3"), "ab/x.mp3", "song.mp3"},
      {"ptt", msg("ptt", ""), "ab/x.opus", "2024-03-05 14.22 Shop - voice.opus"},
      {"dot only in a folder", msg("video", ""), "ab.cd/x", "2024-03-05 14.22 Shop - video"},
      {"unknown kind", msg("location", ""), "x.bin", "2024-03-05 14.22 Shop - file.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(friendlyFileName(c.m, c.vault), c.want);
  }
  std::set<std::string> used;
  EXPECT_EQ(uniqueName("a - photo.jpg", used), "a - photo.jpg");
  EXPECT_EQ(uniqueName("A - Photo.JPG", used), "A - Photo (2).JPG");
  EXPECT_EQ(uniqueName("a - photo.jpg", used), "a - photo (3).jpg");
  EXPECT_EQ(uniqueName("noext", used), "noext");
  EXPECT_EQ(uniqueName("noext", used), "noext (2)");
}

// A client that takes limit bytes and then goes away.
class leavingClient final : public BodyWriter {
 public:
  explicit leavingClient(size_t limit) : limit_(limit) {}
  bool Write(std::string_view piece) override {
    if (got.size() + piece.size() > limit_) {
      gone_ = true;
      return false;
    }
    got.append(piece);
    return true;
  }
  bool Gone() const override { return gone_; }
  std::string got;

 private:
  size_t limit_;
  bool gone_ = false;
};

TEST(CopyZip, StopsAfterTheCurrentFileWhenTheClientGoes) {
  store::testutil::TempDir dir;
  std::vector<copyEntry> entries;
  for (int i = 0; i < 5; ++i) {
    auto p = dir.path() / ("f" + std::to_string(i));
    std::ofstream(p, std::ios::binary) << std::string(1 << 20, static_cast<char>('a' + i));
    entries.push_back({"files/f" + std::to_string(i), p});
  }
  entries.insert(entries.begin() + 1, copyEntry{"files/gone", dir.path() / "missing"});
  {
    leavingClient all(size_t{64} << 20);
    writeCopyZip("<p>page</p>", entries, 5 << 20, {}, all);
    auto got = ZipEntries(all.got);
    ASSERT_EQ(got.size(), 7u) << "the page, the font and five files; the missing one is left out";
    EXPECT_EQ(got[3].name, "files/f1");
  }
  leavingClient leaving(size_t{5} << 19);  // 2.5 files
  writeCopyZip("<p>page</p>", entries, 5 << 20, {}, leaving);
  EXPECT_TRUE(leaving.Gone());
  EXPECT_LT(leaving.got.size(), size_t{3} << 20);
}

TEST_F(Copies, Zip64PastLoweredLimitsReadsBack) {
  auto saved = copyZipLimits;
  copyZipLimits = {.bytes = 100, .entries = 2};
  Response w = get("/export?chats=g1@g.us&title=Team");
  copyZipLimits = saved;
  EXPECT_NE(w.body.find(std::string("PK\x06\x06", 4)), std::string::npos);
  EXPECT_EQ(ZipEntries(w.body).size(), 5u);
  auto file = f.dir.path() / "copy.zip";
  std::ofstream(file, std::ios::binary) << w.body;
  EXPECT_EQ(std::system(("unzip -tqq '" + file.string() + "' >/dev/null 2>&1").c_str()), 0);
}

}  // namespace
}  // namespace pel::web::testutil
