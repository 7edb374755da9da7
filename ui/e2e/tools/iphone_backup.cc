// Writes a small iPhone backup folder holding WhatsApp's chat database, for the
// browser tests of bringing a backup in: one chat with Lina Begum, three
// messages. With a password the backup is encrypted the way the phone does it,
// with the phone's own key-derivation rounds, so that opening it takes a while.
// The folder's name is the device's id, as the phone's backups are named.
// Usage: iphone_backup <dir> [password, "" for none] [device name]

#include <cstdio>
#include <filesystem>
#include <string>

#include "internal/base/fs.h"
#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/sqlite/sqlite.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema =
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
    "INSERT INTO Z_METADATA VALUES(1, 'ABCDEF12-3456-7890-ABCD-EF1234567890', NULL);"
    "INSERT INTO ZWACHATSESSION VALUES(1, '8801711000099@s.whatsapp.net', 'Lina Begum');"
    // Dates in seconds since 2001: 8 to 9 March 2024.
    "INSERT INTO "
    "ZWAMESSAGE(Z_PK,ZCHATSESSION,ZISFROMME,ZMESSAGETYPE,ZGROUPEVENTTYPE,ZMESSAGEDATE,ZTEXT,ZSTANZAID,ZFROMJID)"
    " VALUES(1,1,0,0,0,731577600,'Is the freezer fixed?','3EB0IOS1','8801711000099@s.whatsapp.net'),"
    " (2,1,1,0,0,731578200,'Yes, since this morning','3EB0IOS2',NULL),"
    " (3,1,0,0,0,731664000,'Thank you!','3EB0IOS3','8801711000099@s.whatsapp.net');";

int fail(const std::string& what) {
  std::fprintf(stderr, "iphone_backup: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: iphone_backup <dir> [password, \"\" for none] [device name]\n");
    return 2;
  }
  const fs::path dir = argv[1];
  std::error_code made;
  fs::create_directories(dir, made);
  if (made) return fail("make " + dir.string() + ": " + made.message());
  // The chat database is written next to the folder, then carried into it.
  const fs::path chat = dir.string() + ".chat.sqlite";
  fs::remove(chat);
  {
    auto db = pel::sqlite::Conn::Open("file://" + chat.string());
    if (!db) return fail(db.error().Message());
    if (auto s = (*db)->ExecScript(kSchema); !s) return fail(s.error().Message());
  }
  auto bytes = pel::base::ReadFile(chat);
  if (!bytes) return fail(bytes.error().Message());
  fs::remove(chat);

  pel::iosbackup::testutil::BackupSpec spec;
  spec.udid = dir.filename().string();
  if (argc >= 3 && argv[2][0] != '\0') {
    spec.password = argv[2];
    spec.dpic = 10'000'000;
    spec.iterations = 10'000;
  }
  if (argc >= 4) spec.deviceName = argv[3];
  spec.files.push_back({.path = "ChatStorage.sqlite", .content = *bytes});
  if (auto s = pel::iosbackup::testutil::MakeBackup(dir, spec); !s) return fail(s.error().Message());
  return 0;
}
