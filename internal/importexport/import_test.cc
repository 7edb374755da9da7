#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/importexport/import_fixtures.h"
#include "internal/importexport/write.h"

namespace pel::importexport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

// Every table an import writes, as sorted rows, with the export folder's path
// written as "<dir>".
std::string archiveDump(ImportFixture& f, const fs::path& dir) {
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {"import_run", "SELECT run_id, kind, path, started_at, finished_at IS NOT NULL, stats FROM import_run"},
      {"raw_event",
       "SELECT raw_id, source, event_type, received_at, length(payload), hex(payload_sha256), normalized_at "
       "FROM raw_event"},
      {"chat", "SELECT * FROM chat"},
      {"chat_keep", "SELECT * FROM chat_keep"},
      {"chat_event", "SELECT * FROM chat_event"},
      {"identity", "SELECT * FROM identity"},
      {"identity_address", "SELECT * FROM identity_address"},
      {"identity_name", "SELECT * FROM identity_name"},
      {"message",
       "SELECT message_id, chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
       "ts_precision, body, caption, is_forwarded, quoted_sender_addr, quoted_preview, deleted_marker, is_stub, "
       "merged_into, export_chat FROM message"},
      {"message_source", "SELECT * FROM message_source"},
      {"message_media",
       "SELECT message_id, media_type, mime_type, file_name, file_length, is_ptt, hex(sha256), fetch_status, "
       "last_error FROM message_media"},
      {"message_mention", "SELECT * FROM message_mention"},
      {"media_object", "SELECT hex(sha256), size_bytes, rel_path, mime_type FROM media_object"},
      {"gap", "SELECT chat_id, gap_type, key, evidence, status, opened_at, resolved_at FROM gap"},
      {"meta", "SELECT key, value FROM meta WHERE key NOT IN ('schema_version', 'raw_chain_head')"},
  };
  std::string out;
  for (const auto& [name, sql] : kTables) out += "== " + std::string(name) + "\n" + f.rows(sql);
  const std::string d = dir.string();
  for (size_t at = out.find(d); at != std::string::npos; at = out.find(d, at)) out.replace(at, d.size(), "<dir>");
  return out;
}

class ImportEndToEnd : public ImportFixture {};

TEST_F(ImportEndToEnd, ZipWithMediaWritesEveryTable) {
  const fs::path zip = files_.path() / "WhatsApp Chat with Family.zip";
  MakeZip(zip, {{"WhatsApp Chat with Family/_chat.txt", std::string(kFamilyTxt)},
                {"WhatsApp Chat with Family/IMG-20240305-WA0001.jpg", "jpeg one"},
                {"WhatsApp Chat with Family/PTT-20240305-WA0003.opus", "voice"},
                {"WhatsApp Chat with Family/stray.jpg", "stray"},
                {"WhatsApp Chat with Family/.hidden", "h"},
                {"WhatsApp Chat with Family/x.DS_Store", "d"}});
  auto r = run(zip);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatID, "export:family");
  EXPECT_EQ(r->ChatName, "Family");
  EXPECT_EQ(r->Entries, 13);
  EXPECT_EQ(r->Inserted, 10);
  EXPECT_EQ(r->Merged, 0);
  EXPECT_EQ(r->Media, 4);
  EXPECT_EQ(r->MediaStored, 2);
  EXPECT_EQ(r->MediaMissing, 2);
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(r->System, 3);
  EXPECT_THAT(r->Unmentioned, ElementsAre("stray.jpg"));
  EXPECT_FALSE(r->SameAs);
  EXPECT_THAT(r->Files, ElementsAre("WhatsApp Chat with Family/_chat.txt"));
  EXPECT_EQ(r->TimeZone, "Asia/Dhaka");
  EXPECT_EQ(r->DateOrder, "dmy");
  EXPECT_FALSE(r->DateGuessed);
  EXPECT_TRUE(r->Warnings.empty());
  ExpectGolden(archiveDump(*this, files_.path()), "import_zip.golden");
}

}  // namespace
}  // namespace pel::importexport
