#include "internal/store/media_rows.h"

#include <gtest/gtest.h>

#include <optional>

#include "internal/store/message.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::Chat;
using testutil::Raw;
using testutil::Rows;

TEST(MediaStatus, ACopyMovesTheStatusOnlyByTheRules) {
  struct Case {
    std::string_view current, incoming, want;
  };
  const Case cases[] = {
      {"stored", "pending", "stored"},
      {"stored", "missing_export", "stored"},
      {"pending", "", "pending"},
      {"expired", "pending", "pending"},
      {"released", "pending", "pending"},
      {"missing_export", "pending", "pending"},
      {"missing_export", "not_in_backup", "not_in_backup"},
      {"missing_export", "not_imported", "not_imported"},
      {"pending", "not_imported", "pending"},
      {"not_imported", "not_in_backup", "not_in_backup"},
      {"not_imported", "unreadable", "unreadable"},
      {"pending", "not_in_backup", "pending"},
      {"not_in_backup", "unreadable", "unreadable"},
      {"unreadable", "unreadable", "unreadable"},
      {"pending", "unreadable", "pending"},
      {"retry_requested", "missing_export", "retry_requested"},
      {"released", "not_in_backup", "released"},
      {"unrecoverable", "expired", "unrecoverable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.current) + " + " + std::string(tc.incoming));
    EXPECT_EQ(nextStatus(tc.current, tc.incoming), tc.want);
  }
}

TEST(MediaStatus, TheFirstCopySetsTheStatus) {
  struct Case {
    const char* label;
    Media media;
    std::string_view incoming, first;
  };
  const Case cases[] = {
      {"a stored file", {.StoredSHA = std::string(32, 'a'), .FetchStatus = "missing_export"}, "stored", "stored"},
      {"the source's own status",
       {.MediaKey = "k", .DirectPath = "/p", .FetchStatus = "not_in_backup"},
       "not_in_backup",
       "not_in_backup"},
      {"key and path", {.MediaKey = "k", .DirectPath = "/p"}, "pending", "pending"},
      {"a key without a path", {.MediaKey = "k"}, "", "pending"},
      {"nothing at all", {}, "", "pending"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(incomingStatus(tc.media), tc.incoming);
    EXPECT_EQ(firstStatus(tc.media), tc.first);
  }
}

const std::string kH1(32, '\x11'), kH2(32, '\x22');
const std::string kHex1 = base::Hex(kH1), kHex2 = base::Hex(kH2);

class MediaRows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(a_); }
  testutil::MessageArchive a_;
};

TEST_F(MediaRows, CopiesFillRefineAndKeepHashDisagreements) {
  struct Case {
    const char* label;
    Media first;
    std::optional<Media> second;
    std::string column;  // an expression over the media row
    std::string want;
    std::string conflicts = "";  // existing|incoming of media_sha256 conflicts
  };
  const std::string status =
      "fetch_status || ' ' || COALESCE(NULLIF(lower(hex(sha256)), ''), '∅') || ' ' || "
      "COALESCE(hash_match,'∅')";
  const Media keyed{.MediaKey = "k", .DirectPath = "/p"};
  const std::vector<Case> cases = {
      {"a live copy with key and path is pending", keyed, std::nullopt, status, "pending ∅ ∅"},
      {"an export copy without its file keeps the import's status",
       {.FetchStatus = "missing_export"},
       std::nullopt,
       status,
       "missing_export ∅ ∅"},
      {"a copy with nothing is pending", {}, std::nullopt, status, "pending ∅ ∅"},
      {"an unreadable copy says why",
       {.FetchStatus = "unreadable", .FetchError = "bad block"},
       std::nullopt,
       "fetch_status || ' ' || last_error",
       "unreadable bad block"},
      {"a live copy revives a missing export file and keeps its name",
       {.FileName = "IMG-1.jpg", .FetchStatus = "missing_export"},
       Media{.FileName = "x.jpg", .FileEncSHA = "e", .MediaKey = "k", .DirectPath = "/p", .URL = "https://u"},
       "fetch_status || ' ' || file_name || ' ' || media_key || direct_path || url || wa_enc_sha256",
       "pending IMG-1.jpg k/phttps://ue"},
      {"a backup without the file leaves a pending row pending", keyed, Media{.FetchStatus = "not_in_backup"}, status,
       "pending ∅ ∅"},
      {"an unreadable backup copy replaces not_in_backup",
       {.FetchStatus = "not_in_backup"},
       Media{.FetchStatus = "unreadable", .FetchError = "bad block"},
       "fetch_status || ' ' || last_error",
       "unreadable bad block"},
      {"a stored row stays stored whatever status arrives",
       {.StoredSHA = kH1},
       Media{.FetchStatus = "expired"},
       status,
       "stored " + kHex1 + " ∅"},
      {"a file for an unreadable row clears the error",
       {.FetchStatus = "unreadable", .FetchError = "bad"},
       Media{.StoredSHA = kH1},
       "fetch_status || ' ' || COALESCE(last_error,'∅')",
       "stored ∅"},
      {"a file unlike the declared hash is kept but fetched again",
       {.FileSHA256 = kH2, .MediaKey = "k", .DirectPath = "/p"},
       Media{.StoredSHA = kH1},
       status,
       "pending " + kHex1 + " 0",
       "declared " + kHex2 + "|" + kHex1},
      {"a file unlike the declared hash, nothing to fetch with",
       {.FileSHA256 = kH2},
       Media{.StoredSHA = kH1},
       status,
       "stored " + kHex1 + " 0",
       "declared " + kHex2 + "|" + kHex1},
      {"a file as declared",
       {.FileSHA256 = kH1, .MediaKey = "k", .DirectPath = "/p"},
       Media{.StoredSHA = kH1},
       status,
       "stored " + kHex1 + " 1"},
      {"a second stored file does not replace the first",
       {.StoredSHA = kH1},
       Media{.StoredSHA = kH2},
       status,
       "stored " + kHex1 + " ∅",
       kHex1 + "|" + kHex2},
      {"a second stored file the declared hash vouches for replaces it",
       {.FileSHA256 = kH2, .StoredSHA = kH1},
       Media{.StoredSHA = kH2},
       status,
       "stored " + kHex2 + " 1",
       kHex1 + "|" + kHex2},
      {"a declared hash unlike the stored file asks for the file again",
       {.StoredSHA = kH1},
       Media{.FileSHA256 = kH2, .MediaKey = "k", .DirectPath = "/p"},
       status + " || ' ' || lower(hex(wa_file_sha256))",
       "pending " + kHex1 + " 0 " + kHex2,
       kHex1 + "|declared " + kHex2},
      {"a declared hash unlike the stored file, nothing to fetch with",
       {.StoredSHA = kH1},
       Media{.FileSHA256 = kH2},
       status,
       "stored " + kHex1 + " 0",
       kHex1 + "|declared " + kHex2},
      {"a voice note stays one", {.IsPTT = true}, Media{.IsPTT = false}, "is_ptt", "1"},
      {"a width of 0 never clears a width",
       {.Width = 640},
       Media{.Width = 0, .Height = 480},
       "width || 'x' || height",
       "640x480"},
      {"declared facts keep the first, download facts take the newest",
       {.Mime = "image/jpeg", .MediaKey = "k1", .DirectPath = "/p1", .URL = "u1", .DurationS = 3.5},
       Media{.Mime = "image/png", .MediaKey = "k2", .DirectPath = "/p2", .URL = "u2", .DurationS = 9},
       "mime_type || media_key || direct_path || url || duration_s",
       "image/jpegk2/p2u23.5"},
      {"hash_match is empty while a hash is missing",
       {.FileSHA256 = kH1},
       std::nullopt,
       "COALESCE(hash_match,'∅')",
       "∅"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    testutil::MustWrite(a_.db(), [&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      Chat(tx, "120363000000000003@g.us");
      for (const auto* h : {&kH1, &kH2}) {
        (void)c.Exec(
            "INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) VALUES(?, 1, 'x', 1) "
            "ON CONFLICT DO NOTHING",
            sqlite::Blob{*h});
      }
      (void)c.Exec("DELETE FROM ingest_conflict");
      Message m;
      m.ChatID = "120363000000000003@g.us";
      m.StanzaID = "M" + std::to_string(++n);
      m.Kind = "image";
      m.TsSent = 1;
      m.Source = "md_live";
      m.RawID = Raw(tx);
      m.Media = tc.first;
      auto up = UpsertMessage(tx, m);
      if (!up) return std::unexpected(up.error());
      if (tc.second) {
        if (auto s = upsertMedia(tx, up->id, *tc.second); !s) return s;
      }
      std::string got =
          Rows(c, "SELECT " + tc.column + " FROM message_media WHERE message_id=" + std::to_string(up->id));
      EXPECT_EQ(got, tc.want + "\n");
      EXPECT_EQ(Rows(c, "SELECT existing_value, incoming_value FROM ingest_conflict WHERE field='media_sha256'"),
                tc.conflicts.empty() ? "" : tc.conflicts + "\n");
      return {};
    });
  }
}

}  // namespace
}  // namespace pel::store
