#include <gtest/gtest.h>

#include "internal/imaging/imaging.h"
#include "internal/imaging/testutil/pictures.h"
#include "internal/media/media.h"
#include "internal/media/test_util.h"
#include "internal/sqlite/steps.h"
#include "internal/store/keep.h"
#include "internal/store/media_code.h"
#include "internal/store/vault.h"

namespace pel::media {
namespace {

namespace fs = std::filesystem;
using store::Tx;

constexpr int64_t kHour = 3'600'000;

// Messages with stored files made with plain SQL.
class Archive : public testutil::Archive {
 protected:
  int64_t message(const std::string& chat, const std::string& kind, int64_t ts, const std::string& sha,
                  int64_t dur = 0) {
    return testutil::MediaMessage(db(), chat, kind, ts, sha, dur);
  }

  void keep(const std::string& chat, const std::string& mode) {
    ASSERT_TRUE(store::SetChatKeep(db(), bg_, chat, mode, "you"));
  }

  // state/frames/tries of the file's scan record, or "" when none.
  std::string scanRow(const std::string& sha) {
    auto c = db().Read(bg_);
    auto r = (*c)->QueryRow("SELECT state, frames, tries FROM media_scan WHERE sha256=?", sqlite::Blob{sha});
    if (!r) return "";
    return r->Text(0) + "/" + std::to_string(r->Int(1)) + "/" + std::to_string(r->Int(2));
  }

  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    auto c = db().Read(bg_);
    EXPECT_TRUE((*c)->Each(sql, [&](const sqlite::Stmt& s) {
      std::string line;
      for (int i = 0; i < s.Columns(); ++i) line += (i ? "|" : "") + s.Text(i);
      out.push_back(line);
    }));
    return out;
  }
};

std::string label(const std::string& text, const char* suffix = ".png") {
  return imaging::testutil::LabelPicture(ZXing::BarcodeFormat::Code128, text, suffix);
}

TEST_F(Archive, OnlyEligiblePhotosAreScannedNewestFirst) {
  keep("full@g.us", "full");
  keep("latest@g.us", "latest");
  struct Photo {
    const char* label;
    const char* chat;
    std::string code;
    bool merged;
    bool scanned;
  } photos[] = {
      {"kept in full", "full@g.us", "1111111AA1111", false, true},
      {"kept latest", "latest@g.us", "2222222BB2222", false, false},
      {"chat without a keep row", "none@g.us", "3333333CC3333", false, false},
      {"merged copy", "full@g.us", "4444444DD4444", true, false},
  };
  std::vector<std::string> shas;
  int64_t ts = 1000;
  for (const auto& p : photos) {
    shas.push_back(file(label(p.code), "image/png"));
    int64_t id = message(p.chat, "image", ts++, shas.back());
    if (p.merged) {
      int64_t other = message(p.chat, "text", 1, shas.back());
      must([&](Tx& tx) { return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", other, id); });
    }
  }
  // A video is not a photo.
  message("full@g.us", "video", 5000, file(label("5555555EE5555"), "video/mp4"));

  EXPECT_EQ(scanStatus(db(), bg_).photosLeft, 1);
  PhotoPass pass = scanPhotos(db(), bg_, 8);
  EXPECT_EQ(pass.scanned, 1);
  EXPECT_TRUE(pass.found);
  for (size_t i = 0; i < std::size(photos); ++i) {
    SCOPED_TRACE(photos[i].label);
    EXPECT_EQ(scanRow(shas[i]), photos[i].scanned ? "found/1/1" : "");
  }
  EXPECT_EQ(rows("SELECT value, at_ms FROM media_code"), (std::vector<std::string>{"1111111AA1111|0"}));
  // Nothing left: the next pass ends at once and writes nothing.
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
  ScanStatus st = scanStatus(db(), bg_);
  EXPECT_EQ(st.photosLeft, 0);
  EXPECT_EQ(st.videosLeft, 1);
  EXPECT_EQ(st.files, 1);
  EXPECT_EQ(st.codes, 1);
}

// Once every photo has its record, a pass's work stays the same however many
// photos the archive holds, until a photo arrives or a chat is kept in full.
TEST_F(Archive, IdlePassesDoNoWorkThatGrowsWithTheArchive) {
  keep("full@g.us", "full");
  const std::string seen = file(label("1111111AA1111"), "image/png");
  PhotoScan scan;
  // The work of an idle pass, with the plain pass's beside it.
  auto idleSteps = [&] {
    EXPECT_EQ(scan.Pass(db(), bg_, 8).scanned, 0);  // finds nothing left, and remembers it
    sqlite::CountSteps(true);
    EXPECT_EQ(scan.Pass(db(), bg_, 8).scanned, 0);
    const int64_t idle = sqlite::CountedSteps();
    sqlite::CountSteps(true);
    EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
    const int64_t plain = sqlite::CountedSteps();
    sqlite::CountSteps(false);
    return std::make_pair(idle, plain);
  };
  int64_t ts = 1000;
  for (int i = 0; i < 5; ++i) message("full@g.us", "image", ts++, seen);
  EXPECT_EQ(scan.Pass(db(), bg_, 8).scanned, 1);
  const auto small = idleSteps();
  for (int i = 0; i < 300; ++i) message("full@g.us", "image", ts++, seen);
  const auto large = idleSteps();
  EXPECT_EQ(large.first, small.first);
  EXPECT_GT(large.second, small.second + 300) << "the plain pass walks every photo";

  struct arrival {
    const char* label;
    std::function<void()> bring;
  };
  const std::string later = file(label("2222222BB2222"), "image/png");
  message("other@g.us", "image", 1, later);
  const arrival arrivals[] = {
      {"a photo in a chat kept in full",
       [&] { message("full@g.us", "image", ts++, file(label("3333333CC3333"), "image/png")); }},
      {"a chat kept in full", [&] { keep("other@g.us", "full"); }},
  };
  for (const auto& a : arrivals) {
    SCOPED_TRACE(a.label);
    EXPECT_EQ(scan.Pass(db(), bg_, 8).scanned, 0);
    a.bring();
    EXPECT_EQ(scan.Pass(db(), bg_, 8).scanned, 1);
  }
}

TEST_F(Archive, OneFileInThreeChatsIsScannedOnceAndTaggedThrice) {
  std::string sha = file(label("1234567ab1234", ".jpg"), "image/jpeg");
  std::vector<int64_t> ids;
  for (const char* chat : {"a@g.us", "b@g.us", "c@g.us"}) {
    keep(chat, "full");
    ids.push_back(message(chat, "image", 100, sha));
  }
  PhotoPass pass = scanPhotos(db(), bg_, 8);
  EXPECT_EQ(pass.scanned, 1);
  EXPECT_EQ(scanRow(sha), "found/1/1");
  EXPECT_EQ(
      rows("SELECT message_id, value FROM message_entity WHERE kind='barcode' ORDER BY 1"),
      (std::vector<std::string>{std::to_string(ids[0]) + "|1234567AB1234", std::to_string(ids[1]) + "|1234567AB1234",
                                std::to_string(ids[2]) + "|1234567AB1234"}));
}

// A PNG whose header claims far more pixels than it holds.
std::string bomb() {
  std::string png = imaging::testutil::Encode(imaging::testutil::Solid(8, 8, {0}), ".png");
  auto be32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  be32(16, 60000);  // IHDR width
  be32(20, 60000);  // IHDR height
  // The chunk's check sum over its type and data.
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  be32(29, ~crc);
  return png;
}

TEST_F(Archive, BadPhotosEndAsErrorsAndAreNotPickedAgain) {
  keep("full@g.us", "full");
  struct Case {
    const char* label;
    std::string bytes;
    bool remove;
  } cases[] = {
      {"corrupt", std::string("\xFF\xD8\xFF\xE0") + std::string(200, 'z'), false},
      {"not a picture", "just some text", false},
      {"missing from the vault", label("7777777GG7777"), true},
      {"header claims 3.6 gigapixels", bomb(), false},
  };
  std::vector<std::string> shas;
  for (const auto& c : cases) {
    shas.push_back(file(c.bytes, "image/jpeg"));
    message("full@g.us", "image", 10, shas.back());
    if (c.remove) fs::remove(*db().TheVault().Abs(store::RelPath(shas.back(), "image/jpeg")));
  }
  int64_t decodes = imaging::Decodes();
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 4);
  EXPECT_EQ(imaging::Decodes(), decodes);  // refused before any pixel was decoded
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].label);
    EXPECT_EQ(scanRow(shas[i]), "error/1/1");
  }
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
}

TEST_F(Archive, AnUnfinishedScanIsPickedOnceMoreThenNotAgain) {
  keep("full@g.us", "full");
  std::string sha = file(label("8888888HH8888"), "image/png");
  message("full@g.us", "image", 10, sha);
  // Every write after the attempt fails, as if the program had died while decoding.
  must([](Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TRIGGER stuck BEFORE DELETE ON media_scan BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  });
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
  EXPECT_EQ(scanRow(sha), "error/0/1");
  EXPECT_EQ(scanStatus(db(), bg_).photosLeft, 1) << "one attempt left on record: still to read";
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
  EXPECT_EQ(scanRow(sha), "error/0/2");
  EXPECT_EQ(scanStatus(db(), bg_).photosLeft, 0) << "brought the program down twice: given up";
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
  EXPECT_EQ(scanRow(sha), "error/0/2");
}

TEST_F(Archive, AnOrderlyStopDuringAPhotoIsNoFailure) {
  keep("full@g.us", "full");
  const std::string first = file(label("1212121AB1212"), "image/png");
  const std::string second = file(label("3434343CD3434"), "image/png");
  message("full@g.us", "image", 20, first);
  message("full@g.us", "image", 10, second);
  auto [ctx, stop] = base::Context().WithCancel();
  std::vector<std::string> attempted;
  photoAttempted = [&, stopNow = stop](std::string_view sha) {
    attempted.emplace_back(sha);
    stopNow();  // the program is told to stop while this photo is read
  };
  const PhotoPass pass = scanPhotos(db(), ctx, 8);
  photoAttempted = nullptr;
  EXPECT_EQ(attempted, std::vector<std::string>{first}) << "the stop ends the pass after the photo in hand";
  EXPECT_EQ(pass.scanned, 1);
  EXPECT_EQ(scanRow(first), "found/1/1") << "the photo in hand keeps its real outcome";
  EXPECT_EQ(scanRow(second), "");
  EXPECT_EQ(scanStatus(db(), bg_).photosLeft, 1);
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 1);
  EXPECT_EQ(scanRow(second), "found/1/1");
}

TEST_F(Archive, AFailedRecordGivesThePhotoBackToTheNextPass) {
  keep("full@g.us", "full");
  std::string sha = file(label("8888888HH8888"), "image/png");
  message("full@g.us", "image", 10, sha);
  must([](Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TRIGGER full_disk BEFORE INSERT ON media_code BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  });
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 0);
  EXPECT_EQ(scanRow(sha), "");
  must([](Tx& tx) { return tx.Conn().ExecScript("DROP TRIGGER full_disk;"); });
  EXPECT_EQ(scanPhotos(db(), bg_, 8).scanned, 1);
  EXPECT_EQ(scanRow(sha), "found/1/1");
}

TEST_F(Archive, UnplayableVideosComeBackHourlyThreeTimes) {
  keep("full@g.us", "full");
  std::string sha = file("not really a video", "video/mp4");
  message("full@g.us", "video", 10, sha, 12);
  const std::string hex = base::Hex(sha);
  auto offered = [&] {
    auto n = nextVideo(db(), bg_);
    return n && n->sha == hex;
  };
  ASSERT_TRUE(offered());
  EXPECT_EQ(nextVideo(db(), bg_)->dur, 12);

  const int64_t ten = now_;
  struct Step {
    const char* label;
    int64_t at;
    bool offered;
    bool done;  // the browser reports it unplayable here
  } steps[] = {
      {"first try fails at 10:00", ten, true, true},      {"10:30", ten + kHour / 2, false, false},
      {"exactly 11:00", ten + kHour, false, false},       {"just after 11:00", ten + kHour + 1, true, true},
      {"an hour later", ten + 2 * kHour + 2, true, true}, {"after the third try", ten + 10 * kHour, false, false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.label);
    now_ = s.at;
    EXPECT_EQ(offered(), s.offered);
    if (s.done) {
      ASSERT_TRUE(RecordDone(db(), bg_, sha, 0, "unplayable"));
    }
  }
  EXPECT_EQ(scanRow(sha), "unplayable/0/3");
}

TEST_F(Archive, FramesAndDoneOnlyForStoredVideos) {
  keep("full@g.us", "full");
  keep("latest@g.us", "latest");
  std::string video = file("video bytes", "video/mp4");
  message("full@g.us", "video", 10, video);
  std::string gif = file("gif bytes", "image/gif");
  message("full@g.us", "gif", 11, gif);
  std::string photo = file(label("1234567AB1234"), "image/png");
  message("full@g.us", "image", 12, photo);
  std::string elsewhere = file("other video", "video/mp4");
  message("latest@g.us", "video", 13, elsewhere);
  const std::string unknown(32, '\x42');

  const std::vector<std::string> codes = {"1234567AB1234"};
  struct Case {
    const char* label;
    std::string sha;
    bool ok;
  } cases[] = {
      {"video", video, true},           {"gif", gif, true},
      {"photo", photo, false},          {"video of a chat kept latest", elsewhere, false},
      {"unknown hash", unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = RecordFrame(db(), bg_, c.sha, 12500, codes);
    auto d = RecordDone(db(), bg_, c.sha, 4, "unplayable");
    EXPECT_EQ(f.has_value(), c.ok);
    EXPECT_EQ(d.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(f.error().Is(kNotScannable));
      EXPECT_TRUE(d.error().Is(kNotScannable));
      EXPECT_EQ(scanRow(c.sha), "");
    } else {
      // The code keeps its place in the video; a later "unplayable" leaves it found.
      EXPECT_EQ(scanRow(c.sha), "found/5/2");
    }
  }
  EXPECT_EQ(rows("SELECT value, at_ms FROM media_code"),
            (std::vector<std::string>{"1234567AB1234|12500", "1234567AB1234|12500"}));
}

TEST_F(Archive, DoneStateIsUnplayableOnlyWhenSaidExactly) {
  keep("full@g.us", "full");
  struct Case {
    const char* state;
    const char* want;
  } cases[] = {{"unplayable", "unplayable/3/1"}, {"UNPLAYABLE", "none/3/1"}, {"", "none/3/1"}, {"ok", "none/3/1"}};
  int64_t ts = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    std::string sha = file(std::string("video ") + c.state, "video/mp4");
    message("full@g.us", "video", ts++, sha);
    ASSERT_TRUE(RecordDone(db(), bg_, sha, 3, c.state));
    EXPECT_EQ(scanRow(sha), c.want);
  }
  std::string sha = file("negative", "video/mp4");
  message("full@g.us", "video", ts++, sha);
  ASSERT_TRUE(RecordDone(db(), bg_, sha, -7, "none"));
  EXPECT_EQ(scanRow(sha), "none/0/1");
}

TEST_F(Archive, ReadCodesGoesThroughThePictureChecks) {
  auto codes = ReadCodes(label("1234567ab1234", ".webp"));
  ASSERT_TRUE(codes) << codes.error().Message();
  EXPECT_EQ(*codes, std::vector<std::string>{"1234567AB1234"});
  auto text = ReadCodes("this is text");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(imaging::kNotPicture));
  auto huge = ReadCodes(bomb());
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(imaging::kTooLarge));
}

}  // namespace
}  // namespace pel::media
