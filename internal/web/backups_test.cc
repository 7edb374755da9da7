#include "internal/web/backups.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/care/care.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/testutil/media_archive.h"
#include "internal/store/vault.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/records.h"

namespace pel::web::testutil {
namespace {

namespace fs = std::filesystem;

struct BackupTest : ::testing::Test {
  Fixture f;
  store::testutil::TempDir to;
  fs::path folder() { return to.path() / "Backups"; }
  fs::path out() { return folder() / "Pellistan backup"; }
  store::DB& db() { return *f.srv.DB; }

  void SetUp() override {
    f.srv.MountTable = [] { return std::vector<care::Mount>{}; };
  }

  void meta(const std::string& k, const std::string& v) {
    ASSERT_TRUE(db().Write({}, [&](store::Tx& tx) { return tx.SetMeta(k, v); }));
  }
  void sql(const std::string& s) {
    ASSERT_TRUE(db().Write({}, [&](store::Tx& tx) { return tx.Conn().ExecScript(s); }));
  }
  // A stored file on a message of chat; its vault path.
  store::Stored file(const std::string& chat, const std::string& bytes) {
    std::istringstream in(bytes);
    auto st = db().TheVault().Put(in, "", "image/jpeg");
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(db().Write({}, [&](store::Tx& tx) {
      return store::RegisterObject(tx, st->sha256, st->size_bytes, "image/jpeg", st->rel_path);
    }));
    int64_t id = store::testutil::MediaMessage(db(), chat, {}, st->sha256);
    EXPECT_TRUE(db().Write({}, [&](store::Tx& tx) {
      return tx.Conn().Exec("UPDATE message_media SET fetch_status='stored' WHERE message_id=?", id);
    }));
    return *st;
  }
  void track(const std::string& chat, const std::string& name) {
    sql("INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) VALUES('" + chat + "','group','" + name +
        "',1,'test') ON CONFLICT DO UPDATE SET name=excluded.name;"
        "INSERT OR REPLACE INTO chat_keep VALUES('" +
        chat + "','full',1,'you');");
  }
  job run() {
    int64_t id = f.srv.impl().backups.start(folder().string());
    EXPECT_NE(id, 0);
    f.srv.impl().jobs.wait();
    for (const auto& j : f.srv.impl().jobs.all())
      if (j.ID == id) return j;
    ADD_FAILURE() << "no job";
    return {};
  }
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(BackupTest, FirstSecondAndThirdRuns) {
  auto a = file("a@g.us", "first file");
  track("a@g.us", "Sales");
  meta("backup_copies", "tracked");

  job j1 = run();
  ASSERT_TRUE(j1.Err.empty()) << j1.Err;
  EXPECT_EQ(j1.Result, "Backed up to " + out().string() +
                           ": the messages and 1 photo or file. Readable copies of 1 chat are in its Chats folder.");
  EXPECT_EQ(names(out()), (std::vector<std::string>{"Chats", "How to restore.txt", "archive.db", "vault"}));
  EXPECT_EQ(names(out() / "Chats"), (std::vector<std::string>{"Sales.zip"}));
  struct stat st {};
  ASSERT_EQ(::stat((out() / "How to restore.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string note = base::ReadFile(out() / "How to restore.txt").value();
  EXPECT_TRUE(note.starts_with("This is a backup of a Pellistan archive, made "));
  EXPECT_NE(note.find("(" + db().Dir.string() + ")"), std::string::npos);
  EXPECT_TRUE(note.ends_with("undone.\r\n"));
  EXPECT_EQ(base::ReadFile(out() / "vault" / a.rel_path).value(), "first file");
  auto rec = care::ReadRecord(db().Meta("backup_last"));
  EXPECT_EQ(rec.Files, 1);
  EXPECT_EQ(rec.Bytes, 10);
  EXPECT_EQ(rec.CopiesMade, 1);
  EXPECT_GT(rec.Last, 0);

  ino_t fileNode = inode(out() / "vault" / a.rel_path), zipNode = inode(out() / "Chats/Sales.zip"),
        dbNode = inode(out() / "archive.db");
  job j2 = run();
  ASSERT_TRUE(j2.Err.empty()) << j2.Err;
  EXPECT_EQ(inode(out() / "vault" / a.rel_path), fileNode) << "not copied again";
  EXPECT_EQ(inode(out() / "Chats/Sales.zip"), zipNode) << "a current copy isn't made again";
  EXPECT_EQ(inode(out() / "archive.previous.db"), dbNode) << "the first copy moved aside";

  ino_t second = inode(out() / "archive.db");
  job j3 = run();
  ASSERT_TRUE(j3.Err.empty()) << j3.Err;
  EXPECT_EQ(inode(out() / "archive.previous.db"), second);
  EXPECT_EQ(names(out()),
            (std::vector<std::string>{"Chats", "How to restore.txt", "archive.db", "archive.previous.db", "vault"}))
      << "one previous copy, no parts";

  // The copy is a whole archive.
  auto c = sqlite::Conn::Open(store::SQLiteURI(out() / "archive.db"), true);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->QueryText("PRAGMA integrity_check").value(), "ok");
}

TEST_F(BackupTest, AFileOfAnotherSizeIsCopiedAgain) {
  auto a = file("a@g.us", "0123456789");
  ASSERT_TRUE(run().Err.empty());
  std::ofstream(out() / "vault" / a.rel_path) << "short";
  ASSERT_TRUE(run().Err.empty());
  EXPECT_EQ(base::ReadFile(out() / "vault" / a.rel_path).value(), "0123456789");
}

TEST_F(BackupTest, AMissingFileFailsTheRunAfterEverythingElse) {
  auto a = file("a@g.us", "kept file");
  auto b = file("a@g.us", "lost file");
  track("a@g.us", "Sales");
  meta("backup_copies", "tracked");
  meta("backup_last", R"({"last":5})");
  fs::remove(db().TheVault().Root / b.rel_path);
  job j = run();
  EXPECT_EQ(j.Err,
            "1 file couldn't be found in the archive's own folder and weren't backed up; run \u201cCheck the "
            "archive\u201d in Settings");
  EXPECT_EQ(db().Meta("backup_last"), R"({"last":5})");
  auto failed = care::ReadRecord(db().Meta("backup_failed"));
  EXPECT_EQ(failed.Error, j.Err);
  EXPECT_EQ(failed.Files, 1);
  EXPECT_TRUE(fs::exists(out() / "vault" / a.rel_path));
  EXPECT_TRUE(fs::exists(out() / "How to restore.txt"));
  EXPECT_TRUE(fs::exists(out() / "Chats/Sales.zip"));
  EXPECT_EQ(care::BackupState(db()).Error, j.Err) << "a failure newer than the last success shows";
}

TEST_F(BackupTest, AFileLetGoDuringTheRunIsNotMissing) {
  auto a = file("a@g.us", "let go");
  // Gone from the vault and from the archive, as a released hold leaves it;
  // the copy's own list is read from a snapshot that still names it.
  care::BackupCounts counts;
  std::atomic<bool> once{false};
  auto s = care::BackupArchive(
      db(), {}, folder(),
      [&](std::string_view text, double) {
        if (text.starts_with("Copying photos") && !once.exchange(true)) {
          fs::remove(db().TheVault().Root / a.rel_path);
          sql("DELETE FROM message_media; DELETE FROM media_object;");
        }
      },
      {}, counts);
  EXPECT_TRUE(s) << s.error().Message();
  EXPECT_EQ(counts.Files, 0);
}

TEST_F(BackupTest, ProgressEvery200Files) {
  struct row {
    const char* label;
    int files;
    std::vector<std::pair<std::string, double>> want;
  } rows[] = {
      {"none", 0, {{"Copying the messages", 0.05}, {"Copying photos and files (0 of 0)", 0.1}, {"Done", 1}}},
      {"450",
       450,
       {{"Copying the messages", 0.05},
        {"Copying photos and files (0 of 450)", 0.1},
        {"Copying photos and files (200 of 450)", 0.1 + 0.88 * 200 / 450},
        {"Copying photos and files (400 of 450)", 0.1 + 0.88 * 400 / 450},
        {"Done", 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    for (int i = 0; i < r.files; i++) file("p@g.us", "file " + std::to_string(i));
    std::vector<std::pair<std::string, double>> got;
    care::BackupCounts counts;
    ASSERT_TRUE(care::BackupArchive(
        db(), {}, folder(), [&](std::string_view t, double p) { got.emplace_back(t, p); }, {}, counts));
    ASSERT_EQ(got.size(), r.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].first, r.want[i].first);
      EXPECT_NEAR(got[i].second, r.want[i].second, 1e-9);
    }
    EXPECT_EQ(counts.Files, r.files);
  }
}

TEST_F(BackupTest, ReadableCopyNames) {
  struct chat {
    std::string id, name;
  };
  chat chats[] = {
      {"1@g.us", "Sales"}, {"2@g.us", "Sales"}, {"3@g.us", "sales"},
      {"4@g.us", "  "},    {"5@g.us", ""},      {"export:abcdefgh1234567", "A/B: c?"},
      {"6@g.us", "Quiet"},  // tracked, but no messages
  };
  for (const auto& c : chats) {
    track(c.id, c.name);
    if (c.name != "Quiet") store::testutil::MediaMessage(db(), c.id);
  }
  meta("backup_copies", "tracked");
  std::vector<std::string> made;
  care::ChatCopier copier;
  copier.title = [](std::string_view, std::string_view name) { return std::string(name); };
  copier.write = [&](const base::Context&, std::string_view, std::string_view, const fs::path& target) {
    made.push_back(target.filename().string());
    std::ofstream(target) << "zip";
    return base::Status();
  };
  care::BackupCounts counts;
  ASSERT_TRUE(care::BackupArchive(db(), {}, folder(), {}, copier, counts));
  EXPECT_EQ(made, (std::vector<std::string>{"Sales.zip", "Sales (2).zip", "sales (3).zip", "Chat.zip", "Chat (5).zip",
                                            "A-B- c-.zip"}));
  EXPECT_EQ(counts.CopiesMade, 6);
  EXPECT_TRUE(db().Meta("backup_copy:1@g.us").ends_with(":Sales"));

  SCOPED_TRACE("nothing changed: nothing made again");
  made.clear();
  counts = {};
  ASSERT_TRUE(care::BackupArchive(db(), {}, folder(), {}, copier, counts));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(counts.CopiesMade, 6);

  SCOPED_TRACE("a title changed: the chat that now owns the name Sales.zip makes its own copy there");
  sql("UPDATE chat SET name='Other' WHERE chat_id='1@g.us'");
  counts = {};
  ASSERT_TRUE(care::BackupArchive(db(), {}, folder(), {}, copier, counts));
  EXPECT_EQ(made, (std::vector<std::string>{"Other.zip", "Sales.zip"}));

  SCOPED_TRACE("chosen with none chosen: no copy");
  meta("backup_copies", "chosen");
  meta("backup_copy_chats", "null");
  made.clear();
  counts = {};
  ASSERT_TRUE(care::BackupArchive(db(), {}, folder(), {}, copier, counts));
  EXPECT_TRUE(made.empty());
  EXPECT_EQ(counts.CopiesMade, 0);
}

TEST(ShortID, Table) {
  struct row {
    const char* in;
    const char* want;
  } rows[] = {{"8801711000000@s.whatsapp.net", "000000"},
              {"export:abcdefgh1234567", "234567"},
              {"export:abc", "abc"},
              {"12345@g.us", "12345"},
              {"", ""}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(care::ShortID(r.in), r.want);
  }
}

TEST_F(BackupTest, WritersGoOnDuringTheRunAndTheCopyIsWhole) {
  for (int i = 0; i < 50; i++) file("a@g.us", "before " + std::to_string(i));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) file("a@g.us", "during " + std::to_string(i));
  });
  job j = run();
  stop = true;
  writer.join();
  ASSERT_TRUE(j.Err.empty()) << j.Err;
  auto c = sqlite::Conn::Open(store::SQLiteURI(out() / "archive.db"), true);
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->QueryText("PRAGMA integrity_check").value(), "ok");
  int64_t objects = 0;
  ASSERT_TRUE((*c)->Each("SELECT rel_path, size_bytes FROM media_object", [&](const sqlite::Stmt& st) {
    ++objects;
    EXPECT_EQ(fs::file_size(out() / "vault" / st.Text(0)), static_cast<uintmax_t>(st.Int(1))) << st.Text(0);
  }));
  EXPECT_GE(objects, 50);
}

TEST_F(BackupTest, AKillAfterAnyStepLeavesABackupTheNextRunCompletes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int i = 0; i < 3; i++) file("a@g.us", "file " + std::to_string(i));
  track("a@g.us", "Sales");
  meta("backup_copies", "tracked");
  ASSERT_TRUE(run().Err.empty());
  const std::string steps[] = {"database copied", "older copy moved aside", "database in place",
                               "file copied",     "note written",           "copies made"};
  for (const auto& name : steps) {
    SCOPED_TRACE(name);
    file("a@g.us", "new before a kill at " + name);
    const fs::path dataDir = db().Dir, to = folder();
    // The child opens the archive anew, as a program started again would; it
    // must not inherit a lock that one of the archive's threads holds here.
    db().Settle();
    EXPECT_EXIT(
        {
          Server child;
          auto opened = store::Open(dataDir);
          if (!opened) std::_Exit(3);
          child.DB = *opened;
          care::backupStepHook = [&](std::string_view s) {
            if (s == name) ::raise(SIGKILL);
          };
          child.impl().backups.start(to.string());
          child.impl().jobs.wait();
          std::_Exit(4);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(fs::exists(out() / "archive.db") || fs::exists(out() / "archive.previous.db"));
    job j = run();
    ASSERT_TRUE(j.Err.empty()) << j.Err;
    for (const auto& e : fs::recursive_directory_iterator(out()))
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
    auto c = sqlite::Conn::Open(store::SQLiteURI(out() / "archive.db"), true);
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->QueryText("PRAGMA integrity_check").value(), "ok");
    EXPECT_EQ((*c)->QueryInt("SELECT COUNT(*) FROM media_object").value(),
              care::ReadRecord(db().Meta("backup_last")).Files);
  }
}

// ---- Restoring, and runs that can't copy everything ----

// Restoring as the note says, after Pellistan was killed while writing: the
// killed run's log stays beside the archive, and the backup's copy is put in
// its place.
TEST(Restore, TheNotesStepsAfterAKillGiveTheBackedUpArchive) {
  GTEST_FLAG_SET(death_test_style, "fast");
  store::testutil::TempDir root;
  const fs::path data = root.path() / "data", to = root.path() / "Backups";
  const fs::path backup = to / care::kBackupFolderName;
  auto setMeta = [](store::DB& db, const std::string& k, const std::string& v) {
    return db.Write({}, [&](store::Tx& tx) { return tx.SetMeta(k, v); });
  };
  // A writer that commits a lot and is killed inside its next write.
  auto killedWhileWriting = [&](const std::string& mark) {
    EXPECT_EXIT(
        {
          auto db = store::Open(data);
          if (!db) std::_Exit(3);
          if (!setMeta(**db, "mark", mark)) std::_Exit(4);
          for (int t = 0; t < 20; t++) {
            auto written = (*db)->Write({}, [&](store::Tx& tx) -> base::Status {
              for (int i = 0; i < 100; i++) {
                if (auto set = tx.SetMeta(fmt::format("after:{}:{}", t, i), std::string(300, 'a' + t % 26)); !set)
                  return set;
              }
              return {};
            });
            if (!written) std::_Exit(5);
          }
          (void)(*db)->Write({}, [&](store::Tx& tx) -> base::Status {
            (void)tx.SetMeta("mark", "never committed");
            ::raise(SIGKILL);
            return {};
          });
          std::_Exit(6);
        },
        ::testing::KilledBySignal(SIGKILL), "");
  };

  std::string rel;
  {
    auto db = store::Open(data);
    ASSERT_TRUE(db) << db.error().Message();
    ASSERT_TRUE(setMeta(**db, "mark", "backed up"));
    std::istringstream in("a photo");
    auto st = (*db)->TheVault().Put(in, "", "image/jpeg");
    ASSERT_TRUE(st);
    rel = st->rel_path;
    ASSERT_TRUE((*db)->Write({}, [&](store::Tx& tx) {
      return store::RegisterObject(tx, st->sha256, st->size_bytes, "image/jpeg", st->rel_path);
    }));
    care::BackupCounts counts;
    auto s = care::BackupArchive(**db, {}, to, {}, {}, counts);
    ASSERT_TRUE(s) << s.error().Message();
  }
  std::string note = base::ReadFile(backup / "How to restore.txt").value();
  EXPECT_NE(note.find("delete archive.db-wal and\r\narchive.db-shm there"), std::string::npos) << note;

  killedWhileWriting("written after the backup");
  ASSERT_TRUE(fs::exists(data / "archive.db-wal")) << "the killed run's log is left";
  ASSERT_GT(fs::file_size(data / "archive.db-wal"), 0u);

  // The note's steps, leaving the log where it is.
  fs::copy_file(backup / "archive.db", data / "archive.db", fs::copy_options::overwrite_existing);
  fs::copy(backup / "vault", data / "vault", fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  {
    auto db = store::Open(data);
    ASSERT_TRUE(db) << db.error().Message();
    auto c = (*db)->Read({});
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->QueryText("PRAGMA integrity_check").value(), "ok");
    EXPECT_EQ(store::ReadMeta(**c, "mark"), "backed up");
    EXPECT_EQ((*c)->QueryInt("SELECT COUNT(*) FROM meta WHERE key LIKE 'after:%'").value(), 0);
    EXPECT_EQ((*c)->QueryInt("SELECT COUNT(*) FROM media_object WHERE rel_path=?", rel).value(), 1);
    EXPECT_EQ((*c)->QueryInt("PRAGMA user_version").value(), 0) << "the archive itself carries no mark";
  }
  EXPECT_TRUE(fs::exists(data / "archive.db-wal.old")) << "set aside, not deleted";

  // The restored archive's own log, after a kill of its own, is replayed.
  killedWhileWriting("written after the restore");
  ASSERT_TRUE(fs::exists(data / "archive.db-wal"));
  auto db = store::Open(data);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_EQ((*db)->Meta("mark"), "written after the restore");
  auto c = (*db)->Read({});
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->QueryInt("SELECT COUNT(*) FROM meta WHERE key LIKE 'after:%'").value(), 2000);
  EXPECT_EQ((*c)->QueryText("PRAGMA integrity_check").value(), "ok");
}

// The damaged pages: a table's alone, whose copy fails; and the file list's
// too, so that only the vault folder says what there is to copy.
TEST_F(BackupTest, ADamagedDatabaseStillGetsItsPhotosCopied) {
  auto a = file("a@g.us", "first photo");
  ASSERT_TRUE(run().Err.empty());
  auto b = file("a@g.us", "second photo");
  sql("CREATE TABLE junk(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
      "INSERT INTO junk SELECT randomblob(1000) FROM n;");
  const std::string want =
      "The archive's database is damaged, so the messages couldn't be copied. The photos and "
      "files were backed up all the same: 2 photos and files are in " +
      out().string() + " now. The messages weren't; archive.db there is still the copy of the backup before.";
  for (const char* table : {"junk", "media_object"}) {
    SCOPED_TRACE(table);
    int64_t root = 0, pageSize = 0;
    {
      auto c = db().Read({});
      ASSERT_TRUE(c);
      ASSERT_TRUE((*c)->QueryRow("PRAGMA wal_checkpoint(TRUNCATE)"));
      root = (*c)->QueryInt("SELECT rootpage FROM sqlite_schema WHERE name=?", std::string(table)).value();
      pageSize = (*c)->QueryInt("PRAGMA page_size").value();
    }
    int fd = ::open((db().Dir / "archive.db").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(static_cast<size_t>(pageSize), '\xff');
    ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (root - 1) * pageSize),
              static_cast<ssize_t>(garbage.size()));
    ::close(fd);
    fs::remove(out() / "vault" / a.rel_path);
    fs::remove(out() / "vault" / b.rel_path);

    ino_t before = inode(out() / "archive.db");
    job j = run();
    EXPECT_EQ(j.Err, want);
    EXPECT_EQ(base::ReadFile(out() / "vault" / a.rel_path).value(), "first photo");
    EXPECT_EQ(base::ReadFile(out() / "vault" / b.rel_path).value(), "second photo");
    EXPECT_EQ(inode(out() / "archive.db"), before);
    EXPECT_EQ(names(out()), (std::vector<std::string>{"How to restore.txt", "archive.db", "vault"}))
        << "no part of the database's copy";
    EXPECT_EQ(care::ReadRecord(db().Meta("backup_failed")).Files, 2);
  }
}

// A backup drive that fills during the photos, and during the readable
// copies.
TEST_F(BackupTest, ABackupDriveThatFillsIsNamedAndLeavesNoParts) {
  std::vector<store::Stored> files;
  for (int i = 0; i < 3; i++) files.push_back(file("a@g.us", "photo number " + std::to_string(i)));
  track("a@g.us", "Sales");
  meta("backup_copies", "tracked");
  const std::string advice = " Free some room there or choose another drive, then back up again.";
  struct row {
    const char* label;
    std::string fills;  // the folder whose writes find the drive full
    int64_t room;       // bytes that still fit
    std::string want;
    int vaultFiles;  // in the backup's vault after the failed run
  } rows[] = {
      {"during the photos", (out() / "vault").string(), 20,
       "There's no room left on the backup's drive (" + out().string() +
           "). The messages were backed up, and 1 photo or file is in " + out().string() + " now; the rest weren't." +
           advice,
       1},
      {"during the readable copies", (out() / "Chats").string(), 0,
       "There's no room left on the backup's drive (" + out().string() +
           "). The messages and 3 photos and files were backed up; not every readable copy was made." + advice,
       3},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    fs::remove_all(out() / "Chats");
    ASSERT_TRUE(db().Write(
        {}, [&](store::Tx& tx) { return tx.Conn().Exec("DELETE FROM meta WHERE key LIKE 'backup_copy:%'"); }));
    std::atomic<int64_t> room{r.room};
    care::writeFault = [&](const fs::path& target, size_t n) {
      if (!target.string().starts_with(r.fills)) return 0;
      if (room < static_cast<int64_t>(n)) return ENOSPC;
      room -= static_cast<int64_t>(n);
      return 0;
    };
    job j = run();
    care::writeFault = nullptr;
    EXPECT_EQ(j.Err, r.want);
    EXPECT_EQ(j.Err.find(db().Dir.string() + "/"), std::string::npos) << "the archive's own drive isn't named";
    int copied = 0;
    for (const auto& e : fs::recursive_directory_iterator(out())) {
      EXPECT_FALSE(e.path().string().ends_with(".part")) << e.path();
      if (e.is_regular_file() && e.path().string().starts_with((out() / "vault").string())) copied++;
    }
    EXPECT_EQ(copied, r.vaultFiles) << "the finished copies have their names";
    EXPECT_EQ(care::ReadRecord(db().Meta("backup_failed")).Files, r.vaultFiles);

    // Room again: the next run does the rest.
    job again = run();
    ASSERT_TRUE(again.Err.empty()) << again.Err;
    for (const auto& st : files)
      EXPECT_EQ(fs::file_size(out() / "vault" / st.rel_path), static_cast<uintmax_t>(st.size_bytes));
    EXPECT_TRUE(fs::exists(out() / "Chats/Sales.zip"));
  }
}

// ---- The daily backup ----

TEST_F(BackupTest, DailyConditions) {
  std::atomic<int64_t> now{10 * 86'400'000LL};
  base::ScopedClock clock([&] { return now.load(); });
  fs::create_directories(folder());
  auto mountsNow = std::make_shared<std::vector<care::Mount>>(
      std::vector<care::Mount>{{"/", "ext4", 1}, {to.path().string(), "vfat", 2}});
  f.srv.MountTable = [mountsNow] { return *mountsNow; };
  auto tick = [&] {
    int64_t id = f.srv.impl().backups.autoTick();
    f.srv.impl().jobs.wait();
    return id;
  };

  EXPECT_EQ(tick(), 0) << "daily backups off";
  meta("backup_auto", "1");
  EXPECT_EQ(tick(), 0) << "no folder";
  meta("backup_dir", folder().string());
  care::RememberVolume(db(), folder().string(), *mountsNow);
  meta("backup_last", care::RecordJSON({.Last = now - 86'400'000LL + 1}));
  EXPECT_EQ(tick(), 0) << "backed up less than 24 hours ago";
  now += 1;
  EXPECT_NE(tick(), 0) << "due";
  EXPECT_TRUE(fs::exists(out() / "archive.db"));

  now += 86'400'000LL;
  SCOPED_TRACE("the drive's mount moved away: nothing");
  (*mountsNow)[1].dir = "/elsewhere";
  EXPECT_EQ(tick(), 0);
  (*mountsNow)[1].dir = to.path().string();

  SCOPED_TRACE("unplugged: the folder is gone and nothing is made anywhere");
  fs::path moved = to.path() / "away";
  fs::rename(folder(), moved);
  EXPECT_EQ(tick(), 0);
  EXPECT_FALSE(fs::exists(folder()));
  fs::rename(moved, folder());

  SCOPED_TRACE("an iPhone backup being read: none, and running shows");
  std::latch go(1), started(1);
  f.srv.impl().jobs.start("backup", "Importing an iPhone backup", [&](job&) -> base::Status {
    started.count_down();
    go.wait();
    return {};
  });
  started.wait();
  EXPECT_EQ(f.srv.impl().backups.autoTick(), 0);
  {
    reader rd(f.srv.DB, base::Context());
    EXPECT_EQ(f.srv.impl().backups.state(rd)["running"], true);
  }
  go.count_down();
  f.srv.impl().jobs.wait();

  SCOPED_TRACE("back again: it runs");
  EXPECT_NE(tick(), 0);
}

TEST_F(BackupTest, DailyBacksOffAfterFailures) {
  std::atomic<int64_t> now{10 * 86'400'000LL};
  base::ScopedClock clock([&] { return now.load(); });
  care::BackupInfo state;
  state.Auto = true;
  state.Dir = folder().string();
  fs::create_directories(folder());
  care::Backoff backoff;
  auto failAt = [&](int64_t at) { meta("backup_failed", care::RecordJSON({.Last = at, .Error = "disk full"})); };
  failAt(now);
  EXPECT_FALSE(care::DailyBackupDue(db(), state, now + 59 * 60'000, {}, backoff)) << "within the first hour";
  EXPECT_TRUE(care::DailyBackupDue(db(), state, now + 60 * 60'000, {}, backoff));
  failAt(now + 60 * 60'000);
  EXPECT_FALSE(care::DailyBackupDue(db(), state, now + 60 * 60'000 + 119 * 60'000, {}, backoff)) << "two hours now";
  EXPECT_TRUE(care::DailyBackupDue(db(), state, now + 60 * 60'000 + 120 * 60'000, {}, backoff));
  for (int i = 0; i < 10; i++) backoff.delay = std::min<int64_t>(backoff.delay * 2, 86'400'000);
  failAt(now + 10 * 86'400'000LL);
  EXPECT_FALSE(care::DailyBackupDue(db(), state, now + 10 * 86'400'000LL + 86'399'999, {}, backoff)) << "at most a day";
  EXPECT_TRUE(care::DailyBackupDue(db(), state, now + 11 * 86'400'000LL, {}, backoff));
  SCOPED_TRACE("a success resets it");
  state.Last = now + 12 * 86'400'000LL;
  EXPECT_TRUE(care::DailyBackupDue(db(), state, state.Last + 86'400'000, {}, backoff));
  EXPECT_EQ(backoff.delay, 0);
}

}  // namespace
}  // namespace pel::web::testutil
