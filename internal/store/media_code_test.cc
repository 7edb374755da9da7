#include "internal/store/media_code.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/store/testutil/media_archive.h"
#include "internal/store/vault.h"

namespace pel::store {
namespace {

using testutil::MediaMessage;
using testutil::MustWrite;

class Scans : public testutil::MediaArchiveTest {
 protected:
  // A media_object row for the hash (no file is needed for these tables).
  void object(std::string_view sha) {
    MustWrite(*db_, [&](Tx& tx) {
      return tx.Conn().Exec(
          "INSERT INTO media_object(sha256, size_bytes, mime_type, rel_path, first_stored_at) VALUES(?, 1, ?, ?, 1)",
          sqlite::Blob{sha}, "image/jpeg", RelPath(sha, "image/jpeg"));
    });
  }
  Status scan(std::string_view sha, std::string_view state, int64_t frames,
              const std::map<std::string, int64_t>& codes) {
    return db_->Write(bg_, [&](Tx& tx) { return RecordScan(tx, sha, state, frames, codes); });
  }
  // Rows of a query, each row's columns joined by '|'.
  std::vector<std::string> rows(std::string_view sql) {
    std::vector<std::string> out;
    auto c = db_->Read(bg_);
    EXPECT_TRUE(c);
    auto s = (*c)->Each(sql, [&](const sqlite::Stmt& st) {
      std::string row;
      for (int i = 0; i < st.Columns(); ++i) row += (i ? "|" : "") + (st.IsNull(i) ? "NULL" : st.Text(i));
      out.push_back(row);
    });
    EXPECT_TRUE(s) << s.error().Message();
    return out;
  }
  std::string scanRow(std::string_view sha) {
    auto r = rows("SELECT state, frames, tries, scanned_at FROM media_scan WHERE lower(hex(sha256))='" +
                  base::Hex(sha) + "'");
    return r.empty() ? "none" : r[0];
  }
};

TEST_F(Scans, FoundStaysFoundAndCountsAddUp) {
  const std::string sha = base::Sha256("video");
  ASSERT_TRUE(scan(sha, "found", 1, {{"1234567ab1234", 4200}}));
  EXPECT_EQ(scanRow(sha), "found|1|1|1000");
  // The same code seen again elsewhere in the video keeps its first position.
  now_ = 2'000;
  ASSERT_TRUE(scan(sha, "found", 1, {{"1234567AB1234", 9000}, {"7654321XY0001", 9000}}));
  EXPECT_EQ(rows("SELECT value, at_ms FROM media_code ORDER BY value"),
            (std::vector<std::string>{"1234567AB1234|4200", "7654321XY0001|9000"}));
  // The end of the video, with no codes and state "none": still found.
  now_ = 3'000;
  ASSERT_TRUE(scan(sha, "none", 40, {}));
  EXPECT_EQ(scanRow(sha), "found|42|3|3000");
}

TEST_F(Scans, StatesWithoutCodes) {
  struct Case {
    const char* label;
    std::vector<std::string> states;
    std::string want;
  } cases[] = {
      {"one photo without codes", {"none"}, "none|1|1"},
      {"unplayable video", {"unplayable"}, "unplayable|1|1"},
      {"unplayable, then played", {"unplayable", "none"}, "none|2|2"},
      {"unreadable photo", {"error"}, "error|1|1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string sha = base::Sha256("file " + std::to_string(++n));
    for (const auto& st : c.states) ASSERT_TRUE(scan(sha, st, 1, {}));
    EXPECT_EQ(scanRow(sha), c.want + "|1000");
  }
  EXPECT_TRUE(rows("SELECT * FROM media_code").empty());
}

// Values come from frames the browser sends back: only whole unit barcodes are
// filed, and a bad record writes nothing at all.
TEST_F(Scans, RefusesWhatIsNotABarcode) {
  const std::string sha = base::Sha256("photo");
  struct Case {
    const char* label;
    std::string sha;
    std::string state;
    std::string value;
  } cases[] = {
      {"too short", sha, "found", "1234567AB123"},
      {"too long", sha, "found", "1234567AB12345"},
      {"trailing space", sha, "found", "1234567AB1234 "},
      {"inside a longer word", sha, "found", "X1234567AB1234"},
      {"two codes in one value", sha, "found", "1234567AB1234 7654321XY0001"},
      {"Arabic-Indic digits", sha, "found", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667AB1234"},
      {"SQL text", sha, "found", "1234567AB1234'); DROP TABLE media_code;--"},
      {"huge", sha, "found", std::string(1 << 20, '1')},
      {"empty", sha, "found", ""},
      {"hash of 31 bytes", sha.substr(0, 31), "none", ""},
      {"unknown state", sha, "maybe", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::map<std::string, int64_t> codes;
    if (c.state == "found") codes = {{"7654321XY0001", 0}, {c.value, 0}};
    auto s = scan(c.sha, c.state, 1, codes);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kBadScan)) << s.error().Message();
    EXPECT_LT(s.error().Message().size(), 200u);
  }
  EXPECT_TRUE(rows("SELECT * FROM media_code").empty());
  EXPECT_TRUE(rows("SELECT * FROM media_scan").empty());
}

TEST_F(Scans, CodesReachEveryMessageWithTheFile) {
  const std::string sha = base::Sha256("shared photo"), other = base::Sha256("other photo");
  object(sha);
  object(other);
  int64_t first = MediaMessage(*db_, "a@g.us", {}, sha);
  ASSERT_NE(MediaMessage(*db_, "a@g.us", {}, other), 0);  // another file: gets no code
  ASSERT_TRUE(scan(sha, "none", 1, {{"1234567AB1234", 0}}));
  auto entities = [&] { return rows("SELECT message_id, kind, value FROM message_entity ORDER BY message_id"); };
  EXPECT_EQ(entities(), std::vector<std::string>{std::to_string(first) + "|barcode|1234567AB1234"});

  // A message that arrives later with the same file gets the code on the next run.
  int64_t later = MediaMessage(*db_, "b@g.us", {}, sha);
  MustWrite(*db_, [](Tx& tx) { return SyncMediaCodes(tx); });
  MustWrite(*db_, [](Tx& tx) { return SyncMediaCodes(tx); });  // rows already there are left alone
  EXPECT_EQ(entities(), (std::vector<std::string>{std::to_string(first) + "|barcode|1234567AB1234",
                                                  std::to_string(later) + "|barcode|1234567AB1234"}));
}

TEST_F(Scans, MediaCodeCount) {
  auto counts = MediaCodeCount(*db_, bg_);
  EXPECT_EQ(counts.files, 0);
  EXPECT_EQ(counts.codes, 0);
  ASSERT_TRUE(scan(base::Sha256("a"), "found", 1, {{"1234567AB1234", 0}, {"1234567AB1235", 0}}));
  ASSERT_TRUE(scan(base::Sha256("b"), "found", 1, {{"1234567AB1234", 0}}));
  ASSERT_TRUE(scan(base::Sha256("c"), "none", 1, {}));
  counts = MediaCodeCount(*db_, bg_);
  EXPECT_EQ(counts.files, 2);
  EXPECT_EQ(counts.codes, 3);
  db_->Close();
  counts = MediaCodeCount(*db_, bg_);
  EXPECT_EQ(counts.files, 0);
  EXPECT_EQ(counts.codes, 0);
}

// The files left to scan, kept with every write of a scan record: a photo is
// left until its scan ends, or until kPhotoScanAttempts attempts never got
// their outcome; a video until it has any record. Each row scans one photo
// file and one video file of a chat kept in full, and counts what is left.
TEST_F(Scans, LeftFollowsTheScanRecords) {
  struct Record {
    bool video;
    const char* state;
    int64_t frames;
  };
  struct Case {
    const char* label;
    std::vector<Record> records;
    bool dropAttempt;  // the pass takes back its attempt, as after a failed write
    int64_t photos, videos;
  } cases[] = {
      {"nothing scanned", {}, false, 1, 1},
      {"a photo read", {{false, "none", 1}}, false, 0, 1},
      {"a photo found a code", {{false, "found", 1}}, false, 0, 1},
      {"a photo that couldn't be decoded", {{false, "error", 1}}, false, 0, 1},
      {"one attempt without its outcome", {{false, "error", 0}}, false, 1, 1},
      {"attempts without their outcome, as many as allowed",
       std::vector<Record>(kPhotoScanAttempts, Record{false, "error", 0}), false, 0, 1},
      {"an attempt, then its outcome", {{false, "error", 0}, {false, "none", 1}}, false, 0, 1},
      {"an attempt taken back", {{false, "error", 0}}, true, 1, 1},
      {"a video played to its end", {{true, "none", 12}}, false, 1, 0},
      {"a video that couldn't be played", {{true, "unplayable", 0}}, false, 1, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ++n;
    const std::string chat = "c" + std::to_string(n) + "@g.us";
    const std::string photo = base::Sha256("photo " + std::to_string(n)),
                      video = base::Sha256("video " + std::to_string(n));
    object(photo);
    object(video);
    MustWrite(*db_, [&](Tx& tx) {
      return tx.Conn().Exec(
          "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES(?, 'full', 1, 'you') "
          "ON CONFLICT(chat_id) DO UPDATE SET mode='full'",
          chat);
    });
    ASSERT_NE(MediaMessage(*db_, chat, {}, photo), 0);
    const int64_t clip = MediaMessage(*db_, chat, {}, video);
    MustWrite(*db_, [&](Tx& tx) { return tx.Conn().Exec("UPDATE message SET kind='video' WHERE message_id=?", clip); });
    for (const auto& r : c.records) ASSERT_TRUE(scan(r.video ? video : photo, r.state, r.frames, {}));
    if (c.dropAttempt) {
      MustWrite(*db_, [&](Tx& tx) {
        return tx.Conn().Exec("DELETE FROM media_scan WHERE sha256=? AND state='error' AND frames=0",
                              sqlite::Blob{photo});
      });
    }
    auto conn = db_->Read(bg_);
    ASSERT_TRUE(conn);
    ScanLeftCounts left = ScanLeft(**conn);
    EXPECT_EQ(left.photos, c.photos);
    EXPECT_EQ(left.videos, c.videos);
    // The chat is left alone from here on: the next row's files are its own.
    MustWrite(*db_, [&](Tx& tx) { return tx.Conn().Exec("DELETE FROM chat_keep WHERE chat_id=?", chat); });
  }
}

}  // namespace
}  // namespace pel::store
