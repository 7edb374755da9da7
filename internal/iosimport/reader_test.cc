#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/iosimport/internal.h"
#include "internal/iosimport/test_chatstorage.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::iosimport {
namespace {

using store::testutil::TempDir;
using testutil::ChatDB;

TEST(KindFor, Table) {
  struct Case {
    int64_t type;
    const char* path;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {0, "", "hi", "text"},
      {7, "", "", "text"},
      {1, "", "", "image"},
      {2, "", "", "video"},
      {3, "a/B.OPUS", "", "ptt"},
      {3, "a/b.m4a", "", "audio"},
      {3, "", "", "audio"},
      {4, "", "", "contact"},
      {5, "", "", "location"},
      {6, "", "", "system"},
      {10, "", "", "system"},
      {8, "", "", "document"},
      {11, "", "", "gif"},
      {14, "", "", "revoked"},
      {15, "", "", "sticker"},
      {9, "dir.jpg/file", "", "document"},
      {9, "x/PIC.JPEG", "", "image"},
      {9, "", "", "unknown"},
      {12, "", "words", "text"},
      {13, "v.MOV", "", "video"},
      {-1, "s.amr", "", "audio"},
      {16, "noext", "", "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.path);
    EXPECT_EQ(kindFor(c.type, c.path, c.text), c.want);
  }
}

TEST(QuotedID, ProtocolBufferWalk) {
  auto field = [](int num, int wire) { return std::string(1, static_cast<char>(num << 3 | wire)); };
  auto lenField = [&](int num, const std::string& v) {
    return field(num, 2) + std::string(1, static_cast<char>(v.size())) + v;
  };
  struct Case {
    const char* label;
    std::string data;
    std::string want;
  };
  const Case cases[] = {
      {"field 5", lenField(5, "ABC123"), "ABC123"},
      {"after other fields",
       field(1, 0) + "\x96\x01" + field(2, 1) + "12345678" + field(3, 5) + "1234" + lenField(4, "x") +
           lenField(5, "ID"),
       "ID"},
      {"nested field 5 is not read", lenField(1, lenField(5, "inner")), ""},
      {"field 5 as a varint is skipped", field(5, 0) + "\x07" + lenField(5, "later"), "later"},
      {"length past the end", field(5, 2) + "\x10" + "abc", ""},
      {"unknown wire type", field(1, 3) + lenField(5, "x"), ""},
      {"key never ends", std::string(11, '\x80'), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quotedID(c.data), c.want);
  }
}

TEST(AppleDates, RoundingAndRange) {
  EXPECT_EQ(appleSecondsToMS(0), 978307200000);
  EXPECT_EQ(appleSecondsToMS(1.5), 978307201500);
  EXPECT_EQ(appleSecondsToMS(-1), 978307199000);           // before 2001
  EXPECT_EQ(appleSecondsToMS(-978307200.0 - 0.0025), -3);  // halves away from zero
  EXPECT_EQ(appleSecondsToMS(1e300), int64_t{9'200'000'000'000'000});
  EXPECT_EQ(appleSecondsToMS(-1e300), -int64_t{9'200'000'000'000'000});
  EXPECT_FALSE(appleSecondsToMS(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(appleSecondsToMS(std::nan("")));
}

TEST(Reader, SchemaVariants) {
  TempDir tmp;
  struct Case {
    const char* label;
    const char* schema;
    const char* rows;
    std::vector<std::string> kinds;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"full, media joined by ZMEDIAITEM",
       testutil::kFullSchema,
       "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZMESSAGETYPE,ZMESSAGEDATE,ZMEDIAITEM) VALUES(1,1,3,10,7);"
       "INSERT INTO ZWAMEDIAITEM(Z_PK,ZMESSAGE,ZMEDIALOCALPATH) VALUES(7,99,'a/v.opus');",
       {"ptt"},
       {"a/v.opus"}},
      {"media joined by ZMESSAGE",
       "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZMESSAGETYPE INTEGER, ZTEXT VARCHAR);"
       "CREATE TABLE ZWAMEDIAITEM (Z_PK INTEGER PRIMARY KEY, ZMESSAGE INTEGER, ZMEDIALOCALPATH VARCHAR);",
       "INSERT INTO ZWAMESSAGE VALUES(1,1,9,'');INSERT INTO ZWAMEDIAITEM VALUES(5,1,'p/x.jpg');",
       {"image"},
       {"p/x.jpg"}},
      {"no media table, no group event or push name",
       "CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZCHATSESSION INTEGER, ZMESSAGETYPE INTEGER, ZTEXT VARCHAR);",
       "INSERT INTO ZWAMESSAGE VALUES(1,1,1,'');INSERT INTO ZWAMESSAGE VALUES(2,1,3,'');"
       "INSERT INTO ZWAMESSAGE VALUES(3,1,9,'hi');INSERT INTO ZWAMESSAGE VALUES(4,1,12,'');",
       {"image", "audio", "text", "unknown"},
       {"", "", "", ""}},
      {"a view named like the message table is not read",
       "CREATE TABLE t(Z_PK INTEGER, ZTEXT TEXT); CREATE VIEW ZWAMESSAGE AS SELECT * FROM t;",
       "",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ChatDB chat(tmp.path() / "c.sqlite", c.schema);
    chat.sql(c.rows);
    reader r(*chat.db);
    for (const char* t : {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAMEDIAITEM", "ZWAGROUPMEMBER", "ZWAPROFILEPUSHNAME"})
      r.load(t);
    if (c.kinds.empty()) {
      EXPECT_TRUE(r.columns("ZWAMESSAGE").empty());
      continue;
    }
    auto rows = r.messages(-1, 10);
    ASSERT_TRUE(rows) << rows.error().Message();
    std::vector<std::string> kinds, paths;
    for (const auto& m : *rows) {
      kinds.push_back(m.kind);
      paths.push_back(m.localPath);
      EXPECT_EQ(m.groupEvent, 0);
      EXPECT_EQ(m.pushName, "");
    }
    EXPECT_EQ(kinds, c.kinds);
    EXPECT_EQ(paths, c.paths);
    EXPECT_TRUE(r.chats());
    EXPECT_TRUE(r.pushNames());
    EXPECT_TRUE(r.members());
    if (std::string(c.schema) != testutil::kFullSchema) {
      EXPECT_EQ(r.storeUUID(), "") << "no metadata table";
    }
  }
}

TEST(Reader, UndatedRowsTakeTheTimeBefore) {
  TempDir tmp;
  ChatDB chat(tmp.path() / "c.sqlite");
  chat.sql(
      "INSERT INTO ZWAMESSAGE(Z_PK,ZCHATSESSION,ZMESSAGETYPE,ZMESSAGEDATE) VALUES"
      "(1,1,0,NULL),(2,1,0,100),(3,1,0,NULL),(4,1,0,9e999),(5,1,0,NULL),(6,1,0,-5);");
  reader r(*chat.db);
  r.load("ZWAMESSAGE");
  r.load("ZWAMEDIAITEM");
  auto p1 = r.messages(-1, 3);
  auto p2 = r.messages(3, 3);
  ASSERT_TRUE(p1 && p2);
  std::vector<std::pair<int64_t, bool>> got;
  for (const auto& m : *p1) got.push_back({m.ts, m.hasDate});
  for (const auto& m : *p2) got.push_back({m.ts, m.hasDate});
  const int64_t t100 = 978307300000;
  EXPECT_EQ(got, (std::vector<std::pair<int64_t, bool>>{{0, false},
                                                        {t100, true},
                                                        {t100, false},  // the first undated row has 0
                                                        {t100, false},  // an infinite date counts as none
                                                        {t100, false},
                                                        {978307195000, true}}));
}

TEST(Reader, ChatsNamesMembers) {
  TempDir tmp;
  ChatDB chat(tmp.path() / "c.sqlite");
  chat.sql(
      "INSERT INTO ZWACHATSESSION VALUES(1,'123@g.us','Group'),(2,'status@broadcast',NULL),(3,'9@broadcast',''),"
      "(4,'x@newsletter','N'),(5,'880@s.whatsapp.net','Lina'),(6,NULL,'none'),(7,'','empty');"
      "INSERT INTO ZWAPROFILEPUSHNAME "
      "VALUES(1,'a@s.whatsapp.net','A'),(2,'b@s.whatsapp.net',''),(3,'a@s.whatsapp.net','A2');"
      "INSERT INTO ZWAGROUPMEMBER VALUES(1,'m@lid'),(2,NULL);");
  reader r(*chat.db);
  for (const char* t : {"ZWACHATSESSION", "ZWAPROFILEPUSHNAME", "ZWAGROUPMEMBER"}) r.load(t);
  auto chats = r.chats();
  ASSERT_TRUE(chats);
  std::vector<std::string> types;
  for (const auto& c : *chats) types.push_back(c.ctype);
  EXPECT_EQ(types, (std::vector<std::string>{"group", "status", "broadcast", "newsletter", "individual"}));
  EXPECT_EQ(r.storeUUID(), "abcdef1234567890abcdef1234567890");
  EXPECT_EQ(*r.pushNames(), (std::map<std::string, std::string>{{"a@s.whatsapp.net", "A2"}}));
  EXPECT_EQ(*r.members(), (std::map<int64_t, std::string>{{1, "m@lid"}, {2, ""}}));
}

TEST(RawBatch, GoldenPayload) {
  std::map<int64_t, chatRow> chats{{1, chatRow{.pk = 1, .jid = "123@g.us", .name = "G", .ctype = "group"}}};
  std::map<int64_t, std::string> members{{4, "m@lid"}};
  msgRow full;
  full.pk = 10;
  full.chat = 1;
  full.member = 4;
  full.fromMe = true;
  full.msgType = 1;
  full.groupEvent = 2;
  full.hasDate = true;
  full.date = 0.5;
  full.text = "<b>&\xe2\x80\xa8\xff";
  full.stanza = "S1";
  full.from = "f@s.whatsapp.net";
  full.pushName = "P";
  full.mediaPK = 3;
  full.localPath = "a/b.jpg";
  full.title = "T";
  full.mediaURL = "https://x";
  full.vcardName = "V";
  full.vcard = "VC";
  full.fileSize = 99;
  full.duration = 1e21;
  full.lat = 1e-7;
  full.lng = std::numeric_limits<double>::infinity();
  full.metadata = std::string("\x01\x02\x03\x04", 4);
  msgRow bare;
  bare.pk = 11;
  bare.chat = 9;
  msgRow zero;
  zero.pk = 12;
  zero.chat = 1;
  zero.hasDate = true;
  zero.date = 0;
  EXPECT_EQ(rawBatch({full, bare, zero}, chats, members, 77),
            "{\"backup_raw_id\":77,\"rows\":["
            "{\"pk\":10,\"chat\":\"123@g.us\",\"chat_pk\":1,\"member\":\"m@lid\",\"from_me\":true,\"type\":1,"
            "\"group_event\":2,\"date\":0.5,\"text\":\"\\u003cb\\u003e\\u0026\\u2028\xef\xbf\xbd\",\"stanza\":\"S1\","
            "\"from\":\"f@s.whatsapp.net\",\"push_name\":\"P\",\"media_pk\":3,\"local_path\":\"a/b.jpg\","
            "\"title\":\"T\",\"media_url\":\"https://x\",\"vcard_name\":\"V\",\"vcard\":\"VC\",\"file_size\":99,"
            "\"duration\":1e+21,\"lat\":1e-7,\"lng\":null,\"metadata\":\"AQIDBA==\"},"
            "{\"pk\":11,\"chat_pk\":9,\"from_me\":false,\"type\":0,\"date\":null},"
            "{\"pk\":12,\"chat\":\"123@g.us\",\"chat_pk\":1,\"from_me\":false,\"type\":0,\"date\":0}"
            "],\"table\":\"ZWAMESSAGE+ZWAMEDIAITEM\"}");
}

TEST(Json, RealsAndTimes) {
  struct Case {
    double v;
    const char* want;
  };
  for (const Case& c :
       {Case{100, "100"}, Case{0.1, "0.1"}, Case{-2.5, "-2.5"}, Case{1e20, "100000000000000000000"},
        Case{1e21, "1e+21"}, Case{0.000001, "0.000001"}, Case{1.5e-7, "1.5e-7"}, Case{1e-10, "1e-10"}, Case{0, "0"}}) {
    jsonOut j;
    j.real(c.v);
    EXPECT_EQ(j.text(), c.want);
  }
  Time t = Time(std::chrono::seconds(1709626920)) + std::chrono::milliseconds(120);
  EXPECT_EQ(rfc3339(t, false), "2024-03-05T08:22:00.12Z");
  EXPECT_EQ(rfc3339(Time{}, true), "0001-01-01T00:00:00Z");
}

TEST(Mime, ByExtension) {
  EXPECT_EQ(mimeForPath("a/B.JPG"), "image/jpeg");
  EXPECT_EQ(mimeForPath("v.opus"), "audio/ogg");
  EXPECT_EQ(mimeForPath("x.unknownext"), "");
  EXPECT_EQ(mimeForPath("dir.jpg/noext"), "");
}

}  // namespace
}  // namespace pel::iosimport
