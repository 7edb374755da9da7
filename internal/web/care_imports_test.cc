#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/iosbackup/testutil/test_backup.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"

namespace pel::web::testutil {
namespace {

// Points the backup roots at a temporary home for the test's length.
struct backupHome {
  store::testutil::TempDir dir;
  ScopedHome env{dir.path()};
  std::filesystem::path root = dir.path() / ".local" / "share" / "MobileSync" / "Backup";
  backupHome() { std::filesystem::create_directories(root); }
};

class Imports : public Browse {
 protected:
  base::Json job(int64_t id) {
    f.srv.impl().jobs.wait();
    for (const auto& j : f.srv.impl().jobs.list())
      if (j.ID == id) return base::Json::parse(base::DumpJSON(JobJSON(j)));
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  Response post(std::string body) { return f.Do(Own("POST", "/api/imports/backup", std::move(body))); }
  backupHome home;
};

TEST_F(Imports, RunsWithTheirSummaries) {
  Sql(R"(
    INSERT INTO import_run(kind, path, started_at, finished_at, stats) VALUES
      ('export', '/tmp/x/Team chat.zip', 1, 10, '{"Entries":3,"Inserted":3,"MediaStored":1}'),
      ('export', '/tmp/y/', 2, NULL, '{}'),
      ('ios_backup', '/b/00008030-XYZ', 3, 30, '{"Messages":5,"Chats":2,"MediaStored":0}'),
      ('export', 'C:\Users\ann\Chat.txt', 4, 40, ''),
      ('export', 'plain.txt', 5, 50, 'not json'),
      ('photos', '/p', 6, 60, '{"Messages":1}');
  )");
  auto runs = Get("/api/imports")["runs"];
  base::Json want = base::Json::parse(R"([
    {"kind":"photos","name":"p","at":60,"summary":""},
    {"kind":"export","name":"plain.txt","at":50,"summary":""},
    {"kind":"export","name":"Chat.txt","at":40,"summary":""},
    {"kind":"ios_backup","name":"00008030-XYZ","at":30,"summary":"5 messages from 2 chats, 0 files saved"},
    {"kind":"export","name":"Team chat.zip","at":10,"summary":"3 messages (3 new), 1 file saved"}
  ])");
  EXPECT_EQ(runs, want);
}

TEST_F(Imports, LastFailureOnlyWithATitle) {
  struct Case {
    const char* label;
    std::string stored;
    bool shown;
  } cases[] = {
      {"empty", "", false},
      {"not JSON", "{oops", false},
      {"empty title", R"({"title":"","error":"x","at":5})", false},
      {"not an object", R"(["title"])", false},
      {"a failure", R"({"title":"Bringing in Chat.txt","error":"It failed.","at":5})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(
        f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.SetMeta("last_failed_job", c.stored); }));
    auto j = Get("/api/imports");
    EXPECT_EQ(j.contains("lastFailure"), c.shown);
    if (c.shown) {
      EXPECT_EQ(j["lastFailure"], base::Json::parse(c.stored));
    }
  }
}

TEST_F(Imports, BackupsNewestFirstWithTheirLatestImport) {
  iosbackup::testutil::BackupSpec older;
  older.udid = "older";
  older.date = 1700000000;
  older.productType = "iPad8,1";
  iosbackup::testutil::BackupSpec newer;
  newer.udid = "newer";
  newer.date = 1709648520;
  newer.password = "secret";
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.root / "older", older));
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.root / "newer", newer));
  std::string olderDir = (home.root / "older").string();
  Sql("INSERT INTO import_run(kind, path, started_at, finished_at, stats) VALUES "
      "('ios_backup', '" +
      olderDir + "', 1, 1000, '{}'), ('ios_backup', '" + olderDir +
      "', 2, 5000, '{}'), "
      "('ios_backup', '" +
      olderDir + "', 3, NULL, '{}'), ('export', '" + olderDir + "', 4, 9000, '{}')");
  auto j = Get("/api/imports");
  ASSERT_EQ(j["backups"].size(), 2u) << j.dump();
  auto first = j["backups"][0], second = j["backups"][1];
  EXPECT_EQ(first["dir"], (home.root / "newer").string());
  EXPECT_EQ(first["model"], "iPhone");
  EXPECT_EQ(first["ios"], "17.4");
  EXPECT_EQ(first["date"], int64_t{1709648520} * 1000);
  EXPECT_EQ(first["encrypted"], true);
  EXPECT_FALSE(first.contains("imported"));
  EXPECT_EQ(second["model"], "iPad");
  EXPECT_EQ(second["encrypted"], false);
  EXPECT_EQ(second["imported"], 5000) << "the later of two finished runs of that folder";
  EXPECT_EQ(j["roots"], base::Json::array({home.root.string()}));
  EXPECT_EQ(j["jobs"], base::Json::array());
}

TEST_F(Imports, BackupRequestsRefused) {
  iosbackup::testutil::BackupSpec locked;
  locked.password = "secret";
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.root / "locked", locked));
  struct Case {
    const char* label;
    std::string body, error;
  } cases[] = {
      {"not JSON", "dir", "Choose a backup first."},
      {"no folder", "{}", "Choose a backup first."},
      {"blank folder", R"({"dir":"  \t"})", "Choose a backup first."},
      {"folder not text", R"({"dir":5})", "Choose a backup first."},
      {"encrypted, no password", base::Json({{"dir", " " + (home.root / "locked").string() + " "}}).dump(),
       "This backup is protected with a password. Type it in to bring the messages in."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = post(c.body);
    EXPECT_EQ(w.status, 400) << w.body;
    EXPECT_EQ(Decode(w)["error"], c.error);
  }
  EXPECT_TRUE(f.srv.impl().jobs.list().empty());
}

TEST_F(Imports, BackupJobFailuresInWords) {
  iosbackup::testutil::BackupSpec locked;
  locked.password = "secret";
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.root / "locked", locked));
  ASSERT_TRUE(iosbackup::testutil::MakeBackup(home.root / "plain", iosbackup::testutil::BackupSpec{}));
  struct Case {
    const char* label;
    base::Json body;
    std::string error;
  } cases[] = {
      {"wrong password",
       {{"dir", (home.root / "locked").string()}, {"password", "wrong"}},
       "That password didn't open the backup. Check it and try again."},
      {"no WhatsApp in it", {{"dir", (home.root / "plain").string()}}, "This backup has no WhatsApp messages in it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Response w = post(c.body.dump());
    ASSERT_EQ(w.status, 200) << w.body;
    auto j = job(Decode(w)["job"].get<int64_t>());
    EXPECT_EQ(j["kind"], "backup");
    EXPECT_EQ(j["title"], "Bringing in your iPhone backup");
    EXPECT_EQ(j["error"], c.error);
    auto failure = base::ParseJSON(f.srv.DB->Meta("last_failed_job"));
    ASSERT_TRUE(failure);
    EXPECT_EQ((*failure)["error"], c.error);
  }
  // A folder that is no backup starts the job all the same; the importer says why.
  Response w = post(base::Json({{"dir", (home.root / "nothing").string()}}).dump());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_FALSE(job(Decode(w)["job"].get<int64_t>()).value("error", "").empty());
}

}  // namespace
}  // namespace pel::web::testutil
