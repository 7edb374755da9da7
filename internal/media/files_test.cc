#include <gtest/gtest.h>

#include "internal/media/media.h"

namespace pel::media {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(InlineMedia, OnlyTypesABrowserShowsSafely) {
  struct Case {
    const char* mime;
    bool want;
  } cases[] = {
      {"image/jpeg", true},
      {" Image/JPEG ; q=1", true},
      {"image/heic", true},
      {"image/svg+xml", false},
      {"video/mp4", true},
      {"audio/ogg; codecs=opus", true},
      {"video/xml-thing", false},
      {"text/html", false},
      {"application/pdf", false},
      {"application/javascript", false},
      {"", false},
      {"image/tiff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mime);
    EXPECT_EQ(inlineMedia(c.mime), c.want);
  }
}

TEST(ExtFor, LastElementShortAndHarmless) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"ab/cd/abcd.JPG", ".jpg"},
      {"x.opus", ".opus"},
      {"a.b/c", ""},
      {"a\\b.c\\d", ""},
      {"file", ""},
      {"x.torrent", ""},
      {"x.tar.gz", ".gz"},
      {"x.docx", ".docx"},
      {"x.a\"b", ""},
      {"x.a;b", ""},
      {".hidden", ""},
      {".bashr", ".bashr"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(extFor(c.path), c.want);
  }
}

TEST(DownloadName, CleanNameWithTheStoredExtension) {
  const std::string sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* label;
    std::string asked, rel, mime, want;
  } cases[] = {
      {"cleaned and extended", "Report: May", "01/23/x.pdf", "application/pdf", "Report- May.pdf"},
      {"already ends with it", "photo.JPG", "01/23/x.jpg", "image/jpeg", "photo.JPG"},
      {"no name", "", "01/23/x.jpg", "image/jpeg", "Pellistan file 0123456789ab.jpg"},
      {"blank name", "   ", "01/23/x.mp4", "video/mp4", "Pellistan file 0123456789ab.mp4"},
      {".bin takes the type's", "a", "01/23/x.bin", "application/zip", "a.zip"},
      {"long extension dropped", "a", "01/23/x.torrent", "application/pdf", "a.pdf"},
      {"nothing known", "a", "01/23/x", "", "a"},
      {"path tricks in the name", "../../etc/passwd", "01/23/x.txt", "text/plain", "..-..-etc-passwd.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(downloadName(c.asked, sha, c.rel, c.mime), c.want);
  }
}

TEST(CleanName, TrimsReplacesAndCuts) {
  struct Case {
    const char* label;
    std::string in, want;
  } cases[] = {
      {"specials", "a/b\\c:d*e?f<g>h|i\"j", "a-b-c-d-e-f-g-h-i-j"},
      {"controls", "a\tb\nc\x01", "a-b-c-"},
      {"unicode spaces trimmed", "\u00A0\u2003 name \u3000", "name"},
      {"bengali kept", "ফাইল ১", "ফাইল ১"},
      {"cut to 100 characters", std::string(99, 'a') + "ফাইল", std::string(99, 'a') + "ফ"},
      {"a title with a slash and a colon", "a/b:c", "a-b-c"},
      {"150 Bengali letters keep their first 100", repeat("ক", 150), repeat("ক", 100)},
      {"exactly 100 kept whole", repeat("ক", 100), repeat("ক", 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cleanName(c.in), c.want);
  }
}

TEST(WithExt, AddsTheExtensionUnlessAlreadyThere) {
  struct Case {
    const char* label;
    std::string name, ext, want;
  } cases[] = {
      {"already there, other case", "Invoice.PDF", ".pdf", "Invoice.PDF"},
      {"added", "Invoice", ".pdf", "Invoice.pdf"},
      {"no extension", "Invoice", "", "Invoice"},
      {"only a similar ending", "Invoicepdf", ".pdf", "Invoicepdf.pdf"},
      {"another extension", "Invoice.txt", ".pdf", "Invoice.txt.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(withExt(c.name, c.ext), c.want);
  }
}

TEST(CsvSafe, FormulasBecomeTextNumbersStay) {
  std::vector<std::string> cells = {"=SUM(A1)", "-x",  "@x",   "+cmd", "\tx", "\rx", "-5", "+3.25",
                                    "-1.",      "+.5", "word", "",     "5-3", "=1",  "-",  "+8801.5"};
  std::vector<std::string> want = {"'=SUM(A1)", "'-x",  "'@x",  "'+cmd", "'\tx", "'\rx", "-5", "+3.25",
                                   "'-1.",      "'+.5", "word", "",      "5-3",  "'=1",  "'-", "+8801.5"};
  EXPECT_EQ(csvSafe(cells), want);
  EXPECT_EQ(cells, want);
}

TEST(ThumbSize, InRangeOrDefault) {
  struct Case {
    const char* s;
    int want;
  } cases[] = {{"64", 64},   {"1600", 1600}, {"63", 480},  {"1601", 480}, {"abc", 480},
               {"", 480},    {"+200", 200},  {"-64", 480}, {"12x", 480},  {"99999999999999999999", 480},
               {"0480", 480}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(thumbSize(c.s), c.want);
  }
}

TEST(Thumbable, ByTypeOrElseByName) {
  struct Case {
    const char* mime;
    const char* path;
    bool want;
  } cases[] = {
      {"image/jpeg", "", true},          {"IMAGE/PNG; x=1", "", true},
      {"image/jpg", "", true},           {"application/octet-stream", "ab/cd/x.jpg", true},
      {"", "ab/cd/x.WEBP", true},        {"image/heic", "ab/cd/x.heic", false},
      {" image/jpeg", "x", false},  // not trimmed
      {"image/svg+xml", "x.svg", false}, {"video/mp4", "x.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mime) + " " + c.path);
    EXPECT_EQ(thumbable(c.mime, c.path), c.want);
  }
}

}  // namespace
}  // namespace pel::media
