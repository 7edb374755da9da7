#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/care/care.h"
#include "internal/iosbackup/iosbackup.h"

namespace pel::care {
namespace {

TEST(RunSummary, FromStoredReports) {
  struct Case {
    const char* label;
    std::string kind, stats, want;
  } cases[] = {
      {"export, guessed day first, zone", "export",
       R"({"Entries":125,"System":5,"Inserted":30,"MediaStored":4,"DateGuessed":true,"DateOrder":"dmy","TimeZone":"Asia/Dhaka"})",
       "120 messages (30 new), 4 files saved, dates guessed day first, times in Asia/Dhaka"},
      {"export, one of each, month first", "export",
       R"({"Entries":1,"Inserted":1,"MediaStored":1,"DateGuessed":true,"DateOrder":"mdy"})",
       "1 message (1 new), 1 file saved, dates guessed month first"},
      {"export, guessed with another order", "export", R"({"Entries":2,"DateGuessed":true,"DateOrder":"ymd"})",
       "2 messages (0 new), 0 files saved, dates guessed "},
      {"export, not guessed, empty zone", "export",
       R"({"Entries":3,"DateGuessed":false,"DateOrder":"dmy","TimeZone":""})", "3 messages (0 new), 0 files saved"},
      {"export, numbers of the wrong type read 0", "export", R"({"Entries":"9","Inserted":null,"DateGuessed":"yes"})",
       "0 messages (0 new), 0 files saved"},
      {"backup", "ios_backup", R"({"Messages":1234,"Chats":1,"MediaStored":12})",
       "1234 messages from 1 chat, 12 files saved"},
      {"empty stats", "export", "", ""},
      {"not JSON", "ios_backup", "{broken", ""},
      {"not an object", "export", "[1,2]", ""},
      {"another kind", "photos", R"({"Messages":1})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RunSummary(c.kind, c.stats), c.want);
  }
}

TEST(BackupProgress, Texts) {
  struct Case {
    std::string stage;
    int64_t done, total, stored;
    std::string text;
    double pct;
  } cases[] = {
      {"opening", 0, 0, 0, "Opening the backup", 0},
      {"messages", 0, 0, 0, "0 of 0 messages · 0 files saved", 0},
      {"messages", 1, 1, 1, "1 of 1 message · 1 file saved", 1},
      {"messages", 1234, 5678, 12, "1,234 of 5678 messages · 12 files saved", 1234.0 / 5678},
      {"done", 1234567, 1234567, 2, "1,234,567 of 1234567 messages · 2 files saved", 1},
      {"messages", 5, -1, 0, "5 of -1 messages · 0 files saved", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [text, pct] = BackupProgress(c.stage, c.done, c.total, c.stored);
    EXPECT_EQ(text, c.text);
    EXPECT_DOUBLE_EQ(pct, c.pct);
  }
}

TEST(BackupFailure, KnownCausesThroughWrapping) {
  struct Case {
    const char* label;
    base::Error err;
    std::string want;
  } cases[] = {
      {"wrong password", base::Error(iosbackup::kWrongPassword).Wrap("open manifest").Wrap("import backup"),
       "That password didn't open the backup. Check it and try again."},
      {"password required", base::Error(iosbackup::kPasswordRequired).Wrap("a").Wrap("b"),
       "This backup is protected with a password. Type it in to bring the messages in."},
      {"no chat storage", base::Error(iosimport::kNoChatStorage).Wrap("a").Wrap("b"),
       "This backup has no WhatsApp messages in it."},
      {"anything else keeps its text", base::Error("disk on fire").Wrap("import"), "import: disk on fire"},
      {"without the reader's marks", base::Error(iosbackup::kCorruptBackup).Wrap("iosbackup: reading Manifest.plist"),
       "reading Manifest.plist: corrupt backup data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(BackupFailure(c.err), c.want);
  }
}

TEST(ExportFailure, DateErrorsLoseTheirPrefix) {
  const std::string notExport =
      "This doesn't look like a WhatsApp chat export: no messages could be read from it. Choose the .zip that "
      "WhatsApp's “Export chat” made, or the .txt inside it";
  struct Case {
    const char* label;
    base::Error err;
    std::string want;
  } cases[] = {
      {"dates differ",
       base::Error(importexport::ErrDatesDiffer,
                   std::string(importexport::ErrDatesDiffer.text) + ": this file reads them day first"),
       "This file reads them day first."},
      {"dates unreadable",
       base::Error(importexport::ErrDatesUnreadable,
                   std::string(importexport::ErrDatesUnreadable.text) + ": a month can't be 13"),
       "A month can't be 13."},
      {"no messages", base::Error(importexport::ErrNoMessages), notExport},
      {"no messages, and the first line that isn't one",
       base::Error(importexport::ErrNoMessages, std::string(importexport::ErrNoMessages.text) +
                                                    ": the first line it couldn't read (line 3) says “<Rahim> hi”"),
       "This doesn't look like a WhatsApp chat export: no messages could be read from it. The first line it couldn't "
       "read (line 3) says “<Rahim> hi”. Choose the .zip that WhatsApp's “Export chat” made, or the .txt inside it"},
      {"a reader's refusal", base::Error("no chat .txt or .md found in /tmp/x"), notExport},
      {"low disk", base::Error(importexport::ErrLowDisk).Wrap("import"),
       "There isn't enough free space on the archive's drive to bring this chat in. Free some space and try again."},
      {"too large", base::Error(importexport::kTooLarge).Wrap("read chat.txt"),
       "A file in this export is larger than Pellistan reads (a chat text over 256 MB, or a photo or file over 2 "
       "GB)."},
      {"archive closed", base::Error(base::kClosed).Wrap("write"),
       "Something went wrong reading the archive. Try again; if it keeps happening, restart Pellistan."},
      {"asked to stop", base::Error(base::kCancelled).Wrap("import"),
       "Stopped before the end. Nothing of this export was kept."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ExportFailure(c.err), c.want);
  }
}

TEST(ExportResult, SentencesInOrder) {
  importexport::ImportResult r;
  r.ChatName = "Team";
  r.Entries = 12;
  r.System = 2;
  r.Inserted = 4;
  r.MediaStored = 1;
  r.TimeZone = "Asia/Dhaka";
  r.DateOrder = "dmy";
  r.DateWhy = "a day above 12";
  r.Unmentioned = {"a.jpg", "b.jpg"};
  r.Warnings = {"One warning.", "Two."};
  EXPECT_EQ(ExportResult(r),
            "“Team”: 10 messages, 4 of them new. 1 file saved. 2 files in the export aren't mentioned by any message, "
            "so they weren't added (first: a.jpg). Times were read in Asia/Dhaka. Dates were read day first (a day "
            "above 12). One warning. Two.");
  r.Inserted = 0;
  r.Unmentioned.clear();
  r.Warnings.clear();
  r.DateGuessed = true;
  EXPECT_EQ(ExportResult(r),
            "“Team” is already in the archive; nothing new in this file. Times were read in Asia/Dhaka.");
  r.DateGuessed = false;
  r.DateOrder = "text";
  EXPECT_EQ(ExportResult(r),
            "“Team” is already in the archive; nothing new in this file. Times were read in Asia/Dhaka.");
}

TEST(BackupResult, SentencesInOrder) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  iosimport::Result r;
  r.Messages = 1;
  r.Chats = 2;
  r.MediaStored = 1;
  r.Oldest = iosbackup::Time(std::chrono::seconds(1709648520));  // 5 March 2024
  EXPECT_EQ(BackupResult(r),
            "Brought in 1 message from 2 chats. 1 photo or file saved. History goes back to 5 March 2024.");
  iosimport::Result none;
  none.HeldBack = 2;
  none.HeldBackChats = 1;
  EXPECT_EQ(BackupResult(none),
            "Brought in 0 messages from 0 chats. 0 photos and files saved. 2 older messages in 1 chat you don't track "
            "stayed in the backup. To add a chat's, track it (on Chats, its ⋯ menu) and bring the backup in again.")
      << "no messages, so no first day";
  r.MediaStored = 3;
  r.MediaUnreadable = 2;
  r.MediaErrors = {"bad header", "short file"};
  r.RowsFailed = 1;
  r.RowErrors = {"no chat"};
  r.HeldBack = 1;
  r.HeldBackChats = 1;
  EXPECT_EQ(BackupResult(r),
            "Brought in 1 message from 2 chats. 3 photos and files saved. History goes back to 5 March 2024. 2 photos "
            "and files are in the backup but couldn't be read (bad header; short file); they're tried again the next "
            "time you bring this backup in. 1 message couldn't be saved (no chat); they're kept as they were in the "
            "backup, to be read again by a later version. 1 older message in 1 chat you don't track stayed in the "
            "backup. To add a chat's, track it (on Chats, its ⋯ menu) and bring the backup in again.");
}

TEST(ModelName, ByProductType) {
  EXPECT_EQ(ModelName("iPhone14,2"), "iPhone");
  EXPECT_EQ(ModelName("iPad8,1"), "iPad");
  EXPECT_EQ(ModelName("iPod9,1"), "iPod9,1");
  EXPECT_EQ(ModelName(""), "");
}

}  // namespace
}  // namespace pel::care
