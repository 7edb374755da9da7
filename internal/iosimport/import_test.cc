#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "internal/iosimport/internal.h"
#include "internal/iosimport/test_chatstorage.h"
#include "internal/store/store.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::iosimport {
namespace {

namespace fs = std::filesystem;
using store::testutil::TempDir;
using testutil::appleDate;
using testutil::ChatDB;

constexpr const char* kSentinel = "Sentinel-Pa55-iosimport";
const std::string kLina = "880111@s.whatsapp.net", kShop = "1203@g.us", kOther = "880222@s.whatsapp.net";

std::string field5(const std::string& id) {
  return std::string(1, '\x2a') + std::string(1, static_cast<char>(id.size())) + id;
}

struct Progress {
  std::vector<std::string> stages;
  std::vector<int64_t> done, total;
};

struct ImportFixture : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<store::DB> db = store::testutil::MustOpen(tmp.path() / "data");
  fs::path backup = tmp.path() / "backup";
  int64_t now = store::NowMS();
  base::Context ctx;

  void TearDown() override {
    if (db) db->Close();
  }

  int64_t q(const std::string& sql) {
    auto c = db->Read(ctx);
    EXPECT_TRUE(c);
    auto v = (*c)->QueryInt(sql);
    EXPECT_TRUE(v) << sql << ": " << (v ? "" : v.error().Message());
    return v.value_or(-1);
  }
  std::string qs(const std::string& sql) {
    auto c = db->Read(ctx);
    auto v = (*c)->QueryText(sql);
    EXPECT_TRUE(v) << sql;
    return v.value_or("");
  }

  void track(const std::string& jid, const std::string& type) {
    store::testutil::MustWrite(*db, [&](store::Tx& tx) -> base::Status {
      if (auto s = store::UpsertChat(tx, jid, type, "", "md_live"); !s) return s;
      return store::SetChatKeep(tx, jid, "full", "you");
    });
  }

  // The standard chat database: two tracked chats and one untracked.
  void standardBackup(const std::string& password = "") {
    ChatDB chat(tmp.path() / "ChatStorage.sqlite");
    auto d = [&](int64_t agoMS) { return std::to_string(appleDate(now - agoMS)); };
    chat.sql("INSERT INTO ZWACHATSESSION VALUES(1,'" + kLina + "','Lina'),(2,'" + kShop + "','Shop'),(3,'" + kOther +
             "','Other');"
             "INSERT INTO ZWAGROUPMEMBER VALUES(1,'77@lid');"
             "INSERT INTO ZWAPROFILEPUSHNAME VALUES(1,'" +
             kLina + "','Lina P');");
    chat.sql(
        "INSERT INTO "
        "ZWAMESSAGE(Z_PK,ZCHATSESSION,ZGROUPMEMBER,ZISFROMME,ZMESSAGETYPE,ZGROUPEVENTTYPE,ZMESSAGEDATE,ZTEXT,"
        "ZSTANZAID,ZFROMJID,ZPUSHNAME,ZMEDIAITEM) VALUES"
        "(1,1,NULL,0,0,0," +
        d(3600000) + ",'hello','A1','" + kLina +
        "','Lina P',NULL),"
        "(2,1,NULL,1,0,0," +
        d(3500000) +
        ",'hi back','A2',NULL,NULL,12),"
        "(3,1,NULL,0,1,0," +
        d(3400000) + ",NULL,'A3','" + kLina +
        "',NULL,13),"
        "(4,1,NULL,0,2,0," +
        d(3300000) + ",NULL,'A4','" + kLina +
        "',NULL,14),"
        "(5,2,1,0,0,0," +
        d(3200000) +
        ",'group words',NULL,'ignored@s.whatsapp.net',NULL,NULL),"
        "(6,2,NULL,0,6,1," +
        d(3100000) +
        ",'Lina',NULL,NULL,NULL,NULL),"
        "(7,9,NULL,0,0,0," +
        d(3000000) +
        ",'lost',NULL,NULL,NULL,NULL),"
        "(8,3,NULL,0,0,0," +
        d(8 * 86400000LL) + ",'old','O1','" + kOther +
        "',NULL,NULL),"
        "(9,3,NULL,0,1,0," +
        d(2900000) + ",NULL,'O2','" + kOther +
        "',NULL,19),"
        "(10,1,NULL,0,5,0," +
        d(2800000) + ",'Home','A5','" + kLina + "',NULL,20);");
    chat.db
        ->Exec(
            "INSERT INTO ZWAMEDIAITEM(Z_PK,ZMESSAGE,ZMEDIALOCALPATH,ZTITLE,ZMETADATA,ZLATITUDE,ZLONGITUDE) "
            "VALUES(12,2,NULL,NULL,?,0,0),(13,3,'Media/a.jpg','a "
            "caption',NULL,0,0),(14,4,'/Media/v.mp4',NULL,NULL,0,0),"
            "(19,9,'Media/o.jpg',NULL,NULL,0,0),(20,10,NULL,NULL,NULL,23.8,9e999)",
            sqlite::Blob{field5("A1")})
        .value();
    testutil::MakeWhatsAppBackup(backup, chat,
                                 {{.path = "Message/Media/a.jpg", .content = "jpeg bytes"},
                                  {.path = "Message/Media/o.jpg", .content = "other jpeg"}},
                                 password);
  }

  base::Result<Result> run(const std::string& password = "", Progress* p = nullptr, Options opts = {}) {
    opts.password = password;
    if (p) {
      opts.progress = [p](std::string_view stage, int64_t done, int64_t total, int64_t, int64_t, int64_t) {
        p->stages.emplace_back(stage);
        p->done.push_back(done);
        p->total.push_back(total);
      };
    }
    auto r = Import(ctx, *db, backup.string(), opts);
    if (!r) {
      EXPECT_EQ(r.error().Message().find(kSentinel), std::string::npos);
    }
    return r;
  }
};

TEST_F(ImportFixture, PlainAndEncryptedEndToEnd) {
  for (const std::string& password : {std::string(), std::string(kSentinel)}) {
    SCOPED_TRACE(password.empty() ? "plain" : "encrypted");
    TearDown();
    fs::remove_all(tmp.path() / "data");
    fs::remove_all(backup);
    db = store::testutil::MustOpen(tmp.path() / "data");
    track(kLina, "individual");
    track(kShop, "group");
    standardBackup(password);

    Progress p;
    auto r = run(password, &p);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(p.stages, (std::vector<std::string>{"opening", "messages", "done"}));
    EXPECT_EQ(p.total.back(), 10);
    EXPECT_EQ(p.done.back(), 8);
    EXPECT_EQ(r->Device, "Test iPhone");
    EXPECT_EQ(r->Chats, 3);
    EXPECT_EQ(r->Messages, 8);
    EXPECT_EQ(r->Inserted, 7);
    EXPECT_EQ(r->Merged, 0);
    EXPECT_EQ(r->Media, 3);
    EXPECT_EQ(r->MediaStored, 1);
    EXPECT_EQ(r->MediaNotInBackup, 1);
    EXPECT_EQ(r->SkippedNoChat, 1);
    EXPECT_EQ(r->HeldBack, 1);
    EXPECT_EQ(r->HeldBackChats, 1);
    EXPECT_EQ(r->RowsFailed, 0);
    EXPECT_TRUE(r->Columns.count("ZWAMESSAGE"));

    EXPECT_EQ(q("SELECT COUNT(*) FROM message WHERE merged_into IS NULL"), 7);
    EXPECT_EQ(q("SELECT COUNT(*) FROM message WHERE stanza_id='ios-abcdef123456-5' AND sender_addr='77@lid'"), 1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM message_relation r JOIN message p ON p.message_id=r.parent_id "
                "JOIN message c ON c.message_id=r.child_id WHERE p.stanza_id='A1' AND c.stanza_id='A2'"),
              1);
    EXPECT_EQ(qs("SELECT mm.fetch_status FROM message_media mm JOIN message m USING(message_id) WHERE stanza_id='A3'"),
              "stored");
    EXPECT_EQ(qs("SELECT mm.fetch_status FROM message_media mm JOIN message m USING(message_id) WHERE stanza_id='A4'"),
              "not_in_backup");
    EXPECT_EQ(qs("SELECT mm.fetch_status FROM message_media mm JOIN message m USING(message_id) WHERE stanza_id='O2'"),
              "not_imported");
    EXPECT_EQ(qs("SELECT caption FROM message WHERE stanza_id='A3'"), "a caption");
    EXPECT_EQ(qs("SELECT body FROM message WHERE stanza_id='A5'"), "Home\n23.800000,inf");
    EXPECT_EQ(q("SELECT COUNT(*) FROM chat_event WHERE detail='group event 1 Lina'"), 1);
    EXPECT_EQ(q("SELECT messages FROM chat_keep_held WHERE chat_id='" + kOther +
                "' AND source='backup' AND ref='abcdef123456'"),
              1);
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event WHERE source='legacy_ios' AND normalized_at IS NOT NULL"), 2);
    // An infinite real is kept as null, and the page goes on.
    EXPECT_NE(
        qs("SELECT CAST(payload AS TEXT) FROM raw_event WHERE event_type='chatstorage_rows'").find("\"lng\":null"),
        std::string::npos);
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event WHERE instr(CAST(payload AS TEXT), '" + std::string(kSentinel) + "')"),
              0);
    EXPECT_EQ(qs("SELECT stats FROM import_run"), ResultJSON(*r));
    EXPECT_EQ(q("SELECT started_at <= finished_at AND path='" + backup.string() + "' FROM import_run"), 1);
    EXPECT_EQ(qs("SELECT stats FROM import_run").find(kSentinel), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "data" / "tmp")) << "no copy stays";

    // Again: everything is found and merged.
    auto again = run(password);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->Messages, 8);
    EXPECT_EQ(again->Inserted, 0);
    EXPECT_EQ(again->Merged, 7);
    EXPECT_EQ(q("SELECT COUNT(*) FROM message WHERE merged_into IS NULL"), 7);
    EXPECT_EQ(q("SELECT COUNT(*) FROM import_run"), 2);
  }
}

TEST_F(ImportFixture, PasswordErrorsWriteNothing) {
  standardBackup(kSentinel);
  struct Case {
    const char* label;
    std::string password;
    const base::Sentinel* is;
  };
  for (const Case& c :
       {Case{"wrong", "wrong one", &iosbackup::kWrongPassword}, Case{"none", "", &iosbackup::kPasswordRequired}}) {
    SCOPED_TRACE(c.label);
    auto r = run(c.password);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.is));
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event"), 0);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "data" / "tmp")) << "no copy stays";
  }
}

TEST_F(ImportFixture, NoChatStorageAndEmptyTable) {
  ChatDB chat(tmp.path() / "c.sqlite");
  testutil::MakeWhatsAppBackup(backup, chat, {}, "", false);
  Progress p;
  auto r = run("", &p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kNoChatStorage));
  EXPECT_EQ(p.stages, (std::vector<std::string>{"opening"}));
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event"), 0);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "data" / "tmp")) << "no copy stays";

  fs::remove_all(backup);
  ChatDB empty(tmp.path() / "c2.sqlite");
  empty.sql("INSERT INTO ZWACHATSESSION VALUES(1,'" + kLina + "','Lina');");
  testutil::MakeWhatsAppBackup(backup, empty, {});
  Progress p2;
  auto ok = run("", &p2);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(p2.stages, (std::vector<std::string>{"opening", "done"}));
  EXPECT_EQ(p2.done.back(), 0);
  EXPECT_EQ(p2.total.back(), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM import_run"), 1);
  EXPECT_NE(qs("SELECT stats FROM import_run").find("\"LinkedExports\":null,\"Oldest\":\"0001-01-01T00:00:00Z\""),
            std::string::npos);
  EXPECT_EQ(qs("SELECT stats FROM import_run").find("MediaErrors"), std::string::npos);
}

TEST_F(ImportFixture, CancelAfterAPageAndWritersBetweenPages) {
  track(kLina, "individual");
  ChatDB chat(tmp.path() / "c.sqlite");
  chat.sql("INSERT INTO ZWACHATSESSION VALUES(1,'" + kLina + "','Lina');");
  std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2500) "
      "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZISFROMME,ZMESSAGETYPE,ZMESSAGEDATE,ZTEXT,ZSTANZAID) "
      "SELECT i,1,0,0," +
      std::to_string(appleDate(now - 3600000)) + "+i,'m'||i,'S'||i FROM n;";
  chat.sql(rows);
  testutil::MakeWhatsAppBackup(backup, chat, {});
  auto [cctx, cancel] = base::Context().WithCancel();
  bool otherWrote = false;
  Options opts;
  opts.progress = [&](std::string_view stage, int64_t, int64_t, int64_t, int64_t, int64_t) {
    if (stage != "messages") return;
    // Another writer gets the archive between pages.
    std::thread other([&] {
      otherWrote =
          db->Write(base::Context(), [](store::Tx& tx) { return tx.SetMeta("other_writer", "1"); }).has_value();
    });
    other.join();
    cancel();
  };
  auto r = Import(cctx, *db, backup.string(), opts);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled));
  EXPECT_TRUE(otherWrote);
  EXPECT_EQ(q("SELECT COUNT(*) FROM message"), 2000) << "the first page stays";
  EXPECT_EQ(q("SELECT COUNT(*) FROM import_run"), 0);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "data" / "tmp"));
}

TEST_F(ImportFixture, HeldRowsComeInOnceTheChatIsTracked) {
  standardBackup();
  auto first = run();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->HeldBack, 1);
  EXPECT_EQ(first->MediaStored, 0) << "files of untracked chats stay in the backup";
  EXPECT_EQ(q("SELECT COUNT(*) FROM message WHERE stanza_id='O1'"), 0);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_keep_held WHERE chat_id='" + kOther + "'"), 1);

  ASSERT_TRUE(store::SetChatKeep(*db, ctx, kOther, "full", "you"));
  auto second = run();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->HeldBack, 0);
  EXPECT_EQ(second->Messages, first->Messages + 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM message WHERE stanza_id='O1'"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM chat_keep_held WHERE chat_id='" + kOther + "'"), 0);
  EXPECT_EQ(qs("SELECT mm.fetch_status FROM message_media mm JOIN message m USING(message_id) WHERE stanza_id='O2'"),
            "stored");
}

TEST_F(ImportFixture, RecheckMergesNeverMakeInsertedNegative) {
  track(kLina, "individual");
  standardBackup();
  ExportLinks links = DefaultExportLinks();
  links.recheck = [](store::Tx&) -> base::Result<ExportLinks::Rechecked> {
    return ExportLinks::Rechecked{{"export:lina"}, 100};
  };
  links.autoLink = [](store::Tx&, std::string_view chatID, std::string_view) -> base::Result<std::string> {
    return chatID == "1203@g.us" ? std::string("export:shop") : std::string();
  };
  Options opts;
  opts.links = &links;
  auto r = run("", nullptr, opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Inserted, 0);
  EXPECT_EQ(r->Merged, 100);
  EXPECT_EQ(r->LinkedExports, (std::vector<std::string>{"export:shop", "export:lina"}));
}

// What becomes of media rows, and the import's report in full: a file stored,
// a file cut short in the backup (unreadable, with its reason), a file not in
// the backup, and with media skipped, none read; a row whose write fails is
// rolled back to its savepoint while the rows around it are written.
TEST_F(ImportFixture, MediaFatesRolledBackRowAndTheReport) {
  // A fixed zone and fixed dates, so that the report reads the same anywhere.
  const char* oldTZ = std::getenv("TZ");
  const std::string keptTZ = oldTZ ? oldTZ : "";
  ::setenv("TZ", "Asia/Dhaka", 1);
  struct RestoreTZ {
    bool had;
    std::string v;
    ~RestoreTZ() {
      if (had)
        ::setenv("TZ", v.c_str(), 1);
      else
        ::unsetenv("TZ");
      ::tzset();
    }
  } restore{oldTZ != nullptr, keptTZ};
  const int64_t t0 = 1'709'633'700'000;  // 2024-03-05 10:15 UTC
  auto d = [&](int64_t min) { return std::to_string(appleDate(t0 + min * 60'000)); };
  struct Case {
    const char* label;
    bool skipMedia;
    const char *a1, *a2, *a3;  // the fetch status of each media row
    std::string report;
  };
  const Case cases[] = {
      {"media read", false, "stored", "unreadable", "not_in_backup",
       R"({"Device":"Test iPhone","BackupDate":"2024-03-05T14:22:00Z","Chats":1,"Messages":5,"Inserted":4,)"
       R"("Merged":0,"Media":3,"MediaStored":1,"MediaNotInBackup":1,"MediaUnreadable":1,"MediaSkipped":0,)"
       R"("MediaErrors":["couldn't read or save it: vault: copy: iosbackup: corrupt backup data: the file decrypts to 10 bytes, )"
       R"(short of its recorded 4096"],"SkippedNoChat":0,"RowsFailed":1,"RowErrors":["message T2: insert message: injected"],)"
       R"("HeldBack":0,"HeldBackChats":0,"LinkedExports":null,"Oldest":"2024-03-05T16:15:00+06:00",)"
       R"("Newest":"2024-03-05T16:19:00+06:00"})"},
      {"media skipped", true, "not_imported", "not_imported", "not_imported",
       R"({"Device":"Test iPhone","BackupDate":"2024-03-05T14:22:00Z","Chats":1,"Messages":5,"Inserted":4,)"
       R"("Merged":0,"Media":3,"MediaStored":0,"MediaNotInBackup":0,"MediaUnreadable":0,"MediaSkipped":3,)"
       R"("SkippedNoChat":0,"RowsFailed":1,"RowErrors":["message T2: insert message: injected"],)"
       R"("HeldBack":0,"HeldBackChats":0,"LinkedExports":null,"Oldest":"2024-03-05T16:15:00+06:00",)"
       R"("Newest":"2024-03-05T16:19:00+06:00"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TearDown();
    fs::remove_all(tmp.path() / "data");
    fs::remove_all(backup);
    db = store::testutil::MustOpen(tmp.path() / "data");
    track(kLina, "individual");
    store::testutil::MustWrite(*db, [](store::Tx& tx) {
      return tx.Conn().ExecScript(
          "CREATE TRIGGER injected BEFORE INSERT ON message WHEN NEW.stanza_id='T2' "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    });
    ChatDB chat(tmp.path() / "ChatStorage.sqlite");
    chat.sql("INSERT INTO ZWACHATSESSION VALUES(1,'" + kLina + "','Lina');");
    chat.sql(
        "INSERT INTO "
        "ZWAMESSAGE(Z_PK,ZCHATSESSION,ZGROUPMEMBER,ZISFROMME,ZMESSAGETYPE,ZGROUPEVENTTYPE,ZMESSAGEDATE,ZTEXT,"
        "ZSTANZAID,ZFROMJID,ZPUSHNAME,ZMEDIAITEM) VALUES"
        "(1,1,NULL,0,0,0," +
        d(0) + ",'before','T1','" + kLina +
        "',NULL,NULL),"
        "(2,1,NULL,0,0,0," +
        d(1) + ",'refused','T2','" + kLina +
        "',NULL,NULL),"
        "(3,1,NULL,0,1,0," +
        d(2) + ",NULL,'A1','" + kLina +
        "',NULL,31),"
        "(4,1,NULL,0,1,0," +
        d(3) + ",NULL,'A2','" + kLina +
        "',NULL,32),"
        "(5,1,NULL,0,2,0," +
        d(4) + ",NULL,'A3','" + kLina + "',NULL,33);");
    chat.sql(
        "INSERT INTO ZWAMEDIAITEM(Z_PK,ZMESSAGE,ZMEDIALOCALPATH) VALUES"
        "(31,3,'Media/whole.jpg'),(32,4,'Media/cut.jpg'),(33,5,'Media/gone.mp4');");
    testutil::MakeWhatsAppBackup(backup, chat,
                                 {{.path = "Message/Media/whole.jpg", .content = "whole jpeg"},
                                  {.path = "Message/Media/cut.jpg", .content = "cut jpeg!!", .size = 4096}},
                                 kSentinel);
    Options opts;
    opts.skipMedia = c.skipMedia;
    auto r = run(kSentinel, nullptr, opts);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ResultJSON(*r), c.report);
    EXPECT_EQ(qs("SELECT group_concat(stanza_id, ',') FROM (SELECT stanza_id FROM message ORDER BY ts_sent)"),
              "T1,A1,A2,A3")
        << "the rows around the refused one are written";
    const std::pair<const char*, const char*> media[] = {{"A1", c.a1}, {"A2", c.a2}, {"A3", c.a3}};
    for (const auto& [stanza, status] : media) {
      EXPECT_EQ(qs(std::string("SELECT mm.fetch_status FROM message_media mm JOIN message m USING(message_id) "
                               "WHERE stanza_id='") +
                   stanza + "'"),
                status)
          << stanza;
    }
    EXPECT_EQ(q("SELECT COUNT(*) FROM media_object"), c.skipMedia ? 0 : 1) << "a cut copy is never stored";
    EXPECT_EQ(q("SELECT COUNT(*) FROM raw_event WHERE event_type='chatstorage_rows' AND normalized_at IS NOT NULL"), 1);
  }
}

// Rows that are only in the chat database's write-ahead log, and the names and
// hidden addresses of the contacts database, reach the archive.
TEST_F(ImportFixture, WriteAheadLogRowsAndContacts) {
  track(kLina, "individual");
  const fs::path chatPath = tmp.path() / "ChatStorage.sqlite";
  std::string mainBytes, walBytes;
  {
    ChatDB chat(chatPath);
    chat.sql("INSERT INTO ZWACHATSESSION VALUES(1,'" + kLina +
             "','Lina');"
             "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZISFROMME,ZMESSAGETYPE,ZGROUPEVENTTYPE,ZMESSAGEDATE,ZTEXT,"
             "ZSTANZAID,ZFROMJID) VALUES(1,1,0,0,0," +
             std::to_string(appleDate(now - 60'000)) + ",'in the file','W1','" + kLina + "');");
    chat.sql("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
    chat.sql(
        "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZISFROMME,ZMESSAGETYPE,ZGROUPEVENTTYPE,ZMESSAGEDATE,ZTEXT,"
        "ZSTANZAID,ZFROMJID) VALUES(2,1,0,0,0," +
        std::to_string(appleDate(now - 30'000)) + ",'only in the log','W2','" + kLina + "');");
    // Copied while the database is open: the second row is in the log alone.
    mainBytes = base::ReadFile(chatPath).value_or("");
    walBytes = base::ReadFile(chatPath.string() + "-wal").value_or("");
    ASSERT_FALSE(walBytes.empty());
  }
  ChatDB contacts(tmp.path() / "ContactsV2.sqlite",
                  "CREATE TABLE ZWAADDRESSBOOKCONTACT (Z_PK INTEGER PRIMARY KEY, ZFULLNAME VARCHAR, "
                  "ZWHATSAPPID VARCHAR, ZLID VARCHAR);"
                  "INSERT INTO ZWAADDRESSBOOKCONTACT VALUES(1, 'Lina Begum', '880111', '7701');");
  iosbackup::testutil::BackupSpec spec;
  spec.files = {{.path = "ChatStorage.sqlite", .content = mainBytes},
                {.path = "ChatStorage.sqlite-wal", .content = walBytes},
                {.path = "ContactsV2.sqlite", .content = contacts.bytes()}};
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(backup, spec));

  auto r = run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Messages, 2);
  EXPECT_EQ(qs("SELECT group_concat(body, '|') FROM (SELECT body FROM message ORDER BY ts_sent)"),
            "in the file|only in the log");
  EXPECT_EQ(q("SELECT COUNT(*) FROM identity_name n JOIN identity_address a USING(identity_id) "
              "WHERE n.name_type='contact_name' AND n.name='Lina Begum' AND a.address='" +
              kLina + "'"),
            1);
  EXPECT_EQ(q("SELECT COUNT(DISTINCT identity_id) FROM identity_address WHERE valid_to IS NULL AND address IN ('" +
              kLina + "', '7701@lid')"),
            1)
      << "the phone number and the hidden address are one person";
}

TEST(SweepLeftovers, RemovesOnlyFinishedImports) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "iosimport-old");
  ASSERT_TRUE(base::WriteFileAtomic(tmp.path() / "iosimport-old" / "ChatStorage-1.sqlite", "decrypted"));
  fs::create_directories(tmp.path() / "iosimport-live");
  int fd = ::open((tmp.path() / "iosimport-live" / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  fs::create_directories(tmp.path() / "other");
  EXPECT_EQ(SweepLeftovers(tmp.path()), 1);
  EXPECT_FALSE(fs::exists(tmp.path() / "iosimport-old"));
  EXPECT_TRUE(fs::exists(tmp.path() / "iosimport-live"));
  EXPECT_TRUE(fs::exists(tmp.path() / "other"));
  ::close(fd);
  EXPECT_EQ(SweepLeftovers(tmp.path()), 1);
}

}  // namespace
}  // namespace pel::iosimport
