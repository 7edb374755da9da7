#pragma once
// Test helper: WhatsApp's iPhone chat database built row by row, and a backup
// folder holding it (and its media) made by the backup test library.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"

namespace pel::iosimport::testutil {

namespace fs = std::filesystem;

inline constexpr const char* kFullSchema =
    "CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR, ZPARTNERNAME VARCHAR);"
    "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZGROUPMEMBER INTEGER, ZISFROMME INTEGER,"
    " ZMESSAGETYPE INTEGER, ZGROUPEVENTTYPE INTEGER, ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZSTANZAID VARCHAR,"
    " ZFROMJID VARCHAR, ZPUSHNAME VARCHAR, ZMEDIAITEM INTEGER);"
    "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH VARCHAR, ZTITLE VARCHAR,"
    " ZMEDIAURL VARCHAR, ZVCARDNAME VARCHAR, ZVCARDSTRING VARCHAR, ZFILESIZE INTEGER, ZMOVIEDURATION FLOAT,"
    " ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZMETADATA BLOB);"
    "CREATE TABLE ZWAGROUPMEMBER (Z_PK INTEGER PRIMARY KEY, ZMEMBERJID VARCHAR);"
    "CREATE TABLE ZWAPROFILEPUSHNAME (Z_PK INTEGER PRIMARY KEY, ZJID VARCHAR, ZPUSHNAME VARCHAR);"
    "CREATE TABLE ZWAGROUPINFO (Z_PK INTEGER PRIMARY KEY, ZSUBJECT VARCHAR);"
    "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);"
    "INSERT INTO Z_METADATA VALUES(1, 'ABCDEF12-3456-7890-ABCD-EF1234567890', NULL);";

// Seconds since 2001 for a Unix time in ms.
inline double appleDate(int64_t unixMS) { return static_cast<double>(unixMS) / 1000.0 - 978307200.0; }

// A chat database in a file, written by SQL.
struct ChatDB {
  fs::path path;
  std::unique_ptr<sqlite::Conn> db;
  explicit ChatDB(fs::path p, const char* schema = kFullSchema) : path(std::move(p)) {
    fs::remove(path);
    auto c = sqlite::Conn::Open("file://" + path.string());
    EXPECT_TRUE(c);
    db = std::move(*c);
    auto s = db->ExecScript(schema);
    EXPECT_TRUE(s) << s.error().Message();
  }
  void sql(const std::string& script) {
    auto s = db->ExecScript(script);
    ASSERT_TRUE(s) << s.error().Message() << "\n" << script;
  }
  std::string bytes() {
    db.reset();
    auto b = base::ReadFile(path);
    EXPECT_TRUE(b);
    return b.value_or("");
  }
};

// A backup holding the chat database and media files under Message/.
inline void MakeWhatsAppBackup(const fs::path& dir, ChatDB& chat, std::vector<iosbackup::testutil::TestFile> media,
                               const std::string& password = "", bool withChatStorage = true) {
  iosbackup::testutil::BackupSpec spec;
  spec.password = password;
  if (withChatStorage) spec.files.push_back({.path = "ChatStorage.sqlite", .content = chat.bytes()});
  for (auto& m : media) spec.files.push_back(std::move(m));
  auto s = iosbackup::testutil::MakeBackup(dir, spec);
  ASSERT_TRUE(s) << s.error().Message();
}

}  // namespace pel::iosimport::testutil
