#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

#include "internal/care/care.h"
#include "internal/store/hold.h"
#include "internal/store/testutil/media_archive.h"
#include "internal/store/vault.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"

namespace pel::web::testutil {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(n, 'x');
}

// ---- The measured figures ----

TEST(Usage, SortsFilesByTheirFirstFolderAndFollowsNoLinks) {
  store::testutil::TempDir dir;
  writeFile(dir.path() / "vault/ab/1.jpg", 100);
  writeFile(dir.path() / "archive.db", 10);
  writeFile(dir.path() / "archive.db-wal", 5);
  writeFile(dir.path() / "thumbs/a/b.jpg", 7);
  writeFile(dir.path() / "session/keys", 3);
  writeFile(dir.path() / "logs/pellistan.log", 20);
  writeFile(dir.path() / "instance.key", 1);
  writeFile(dir.path() / "tmp/x", 2);
  store::testutil::TempDir outside;
  writeFile(outside.path() / "big", 5000);
  fs::create_directory_symlink(outside.path(), dir.path() / "vault/elsewhere");
  fs::create_symlink(outside.path() / "big", dir.path() / "logs/big");

  base::ScopedClock clock([] { return int64_t{42'000}; });
  care::Usage u = care::Measure(dir.path());
  EXPECT_EQ(u.Photos, 100);
  EXPECT_EQ(u.Messages, 15);
  EXPECT_EQ(u.Previews, 7);
  EXPECT_EQ(u.Link, 3);
  EXPECT_EQ(u.Logs, 20);
  EXPECT_EQ(u.Other, 3);
  EXPECT_EQ(u.Total, 148);
  EXPECT_EQ(u.At, 42'000);

  // The raw journal holds messages on their way into the archive.
  writeFile(dir.path() / "raw-journal.db", 4);
  writeFile(dir.path() / "raw-journal.db-wal", 2);
  u = care::Measure(dir.path());
  EXPECT_EQ(u.Messages, 21);
  EXPECT_EQ(u.Other, 3);
}

// A walk the test counts and may hold until it lets it go.
struct countingWalk {
  std::mutex mu;
  std::condition_variable cv;
  int walks = 0, done = 0;
  bool hold = false;
  int64_t photos = 1;
  // Counts the photos as they are when the walk begins.
  care::Usage operator()(const fs::path&) {
    std::unique_lock lock(mu);
    ++walks;
    const int64_t seen = photos;
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    care::Usage u;
    u.Photos = u.Total = seen;
    u.At = base::NowMS();
    ++done;
    cv.notify_all();
    return u;
  }
  void waitWalks(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return walks >= n; });
  }
  void waitDone(int n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

TEST(Usage, CacheWalksAtMostOnceEvery300Seconds) {
  std::atomic<int64_t> now{1'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  auto walk = std::make_shared<countingWalk>();
  care::UsageCache cache([walk](const fs::path& p) { return (*walk)(p); });
  const fs::path dir = "/data";

  SCOPED_TRACE("the first call waits for a walk");
  care::Usage first = cache.Current(dir, false);
  EXPECT_EQ(walk->walks, 1);
  EXPECT_EQ(first.At, 1'000'000);

  now += 10'000;
  EXPECT_EQ(cache.Current(dir, false).At, 1'000'000);
  EXPECT_EQ(walk->walks, 1) << "10 s later: no walk";

  now = 1'000'000 + 100'000;
  EXPECT_EQ(cache.Current(dir, true).At, 1'000'000) << "fresh at 100 s answers the kept figures";
  EXPECT_EQ(walk->walks, 1);

  now = 1'000'000 + 400'000;
  {
    std::lock_guard lock(walk->mu);
    walk->hold = true;
    walk->photos = 2;
  }
  care::Usage old = cache.Current(dir, false);
  EXPECT_EQ(old.At, 1'000'000) << "old figures while the background walk runs";
  walk->waitWalks(2);
  EXPECT_EQ(cache.Current(dir, false).Photos, 1);
  EXPECT_EQ(cache.Current(dir, true).Photos, 1) << "fresh doesn't start a second walk while one runs";
  walk->release();
  while (cache.Current(dir, false).At != 1'400'000) std::this_thread::yield();
  EXPECT_EQ(walk->walks, 2);
  EXPECT_EQ(cache.Current(dir, false).Photos, 2);

  now = 1'400'000 + 400'000;
  walk->photos = 3;
  EXPECT_EQ(cache.Current(dir, true).Photos, 3) << "fresh at 400 s walks before answering";
  EXPECT_EQ(walk->walks, 3);

  cache.Forget();
  walk->photos = 4;
  EXPECT_EQ(cache.Current(dir, false).Photos, 4) << "after Forget the next call walks at once";
  EXPECT_EQ(walk->walks, 4);
}

// Files changed while a background walk runs (previews cleared) and the
// figures forgotten: the next call walks anew and waits for it, and what the
// older walk found is never kept.
TEST(Usage, AWalkBegunBeforeForgetIsNeverKept) {
  std::atomic<int64_t> now{1'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  auto walk = std::make_shared<countingWalk>();
  care::UsageCache cache([walk](const fs::path& p) { return (*walk)(p); });
  const fs::path dir = "/data";
  EXPECT_EQ(cache.Current(dir, false).Photos, 1);

  now += 400'000;
  {
    std::lock_guard lock(walk->mu);
    walk->hold = true;
  }
  EXPECT_EQ(cache.Current(dir, false).Photos, 1) << "old figures while a background walk runs";
  walk->waitWalks(2);
  {
    std::lock_guard lock(walk->mu);
    walk->photos = 0;
  }
  cache.Forget();
  walk->release();
  EXPECT_EQ(cache.Current(dir, false).Photos, 0) << "the call after Forget walks anew";
  walk->waitDone(3);
  EXPECT_EQ(cache.Current(dir, false).Photos, 0) << "the older walk's figures are dropped";
  EXPECT_EQ(walk->walks, 3);
}

// After Forget nobody answers the forgotten figures: a call that comes while
// another caller's new walk runs walks too rather than hand back the old ones.
TEST(Usage, NoCallAnswersForgottenFigures) {
  std::atomic<int64_t> now{1'000'000};
  base::ScopedClock clock([&] { return now.load(); });
  auto walk = std::make_shared<countingWalk>();
  care::UsageCache cache([walk](const fs::path& p) { return (*walk)(p); });
  const fs::path dir = "/data";
  EXPECT_EQ(cache.Current(dir, false).Photos, 1);

  {
    std::lock_guard lock(walk->mu);
    walk->hold = true;
    walk->photos = 0;
  }
  cache.Forget();
  int64_t first = -1, second = -1;
  bool secondDone = false;
  std::thread a([&] { first = cache.Current(dir, false).Photos; });
  walk->waitWalks(2);
  std::thread b([&] {
    int64_t got = cache.Current(dir, false).Photos;
    std::lock_guard lock(walk->mu);
    second = got;
    secondDone = true;
    walk->cv.notify_all();
  });
  {
    std::unique_lock lock(walk->mu);
    walk->cv.wait(lock, [&] { return walk->walks >= 3 || secondDone; });
  }
  walk->release();
  a.join();
  b.join();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 0) << "the call during the first walk after Forget";
  EXPECT_EQ(cache.Current(dir, false).Photos, 0);
}

TEST(Usage, DriveToneByFreeSpace) {
  struct row {
    const char* label;
    std::optional<uint64_t> free;
    std::string tone;
  } rows[] = {
      {"999 MiB", 999ULL << 20, "bad"},
      {"1000 MiB", 1000ULL << 20, "wait"},
      {"a byte under 5 GiB", (5ULL << 30) - 1, "wait"},
      {"5 GiB", 5ULL << 30, "ok"},
      {"unreadable", std::nullopt, "ok"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto d = care::Disk("/data", 77, [&](const fs::path&) -> base::Result<store::DiskSpace> {
      if (!r.free) return base::Fail("statvfs failed");
      return store::DiskSpace{*r.free, 100ULL << 30};
    });
    EXPECT_EQ(d.Tone, r.tone);
    EXPECT_EQ(d.Used, 77);
    EXPECT_EQ(d.Free, r.free.value_or(0));
    EXPECT_EQ(d.Total, r.free ? 100ULL << 30 : 0);
  }
}

// ---- The backup folder's check ----

TEST(BackupTarget, Table) {
  store::testutil::TempDir root;
  fs::path data = root.path() / "data";
  fs::create_directories(data / "vault");
  fs::create_directories(root.path() / "links");
  fs::create_directory_symlink(data, root.path() / "links/archive");
  fs::create_directories(root.path() / "nas");
  const std::string r = root.path().string();
  std::vector<care::Mount> mounts = {{"/", "ext4", 1}, {r + "/nas", "nfs4", 2}, {r + "/usb", "vfat", 3}};
  const std::string choose = "Choose a folder to back up to, for example /media/you/USB/Backups.";
  const std::string network = "Back up to a drive on this computer or a USB drive, not a network folder.";
  const std::string whole = "Give the whole folder path, starting with /, for example /media/you/USB/Backups.";
  const std::string inside =
      "That folder is inside the archive itself. Choose another drive, so a backup survives if this one fails.";
  const std::string nul =
      "A folder name can't hold that character. Type the folder again, for example "
      "/media/you/USB/Backups.";
  struct row {
    const char* label;
    std::string typed;
    std::string want;  // the cleaned folder, or the refusal
    bool ok = true;
  } rows[] = {
      {"quotes, blanks and a trailing slash", "  \"" + r + "/usb/Backups/\"  ", r + "/usb/Backups"},
      {"dots cleaned", r + "/usb/./a/../Backups//", r + "/usb/Backups"},
      {"a quote in the name", r + "/usb/Bob's \"best\" backups", r + "/usb/Bob's \"best\" backups"},
      {"a sibling whose name begins like the data folder", r + "/data-backup", r + "/data-backup"},
      {"empty", "", choose, false},
      {"only quotes and blanks", "  \"\"  ", choose, false},
      {"a network path", "//server/share/Backups", network, false},
      {"a Windows network path", "\\\\server\\share", network, false},
      {"below a network mount", r + "/nas/Backups", network, false},
      {"relative", "Backups", whole, false},
      {"the home sign", "~/Backups", whole, false},
      {"the data folder", data.string(), inside, false},
      {"the data folder with a slash", data.string() + "/", inside, false},
      {"below the data folder", (data / "vault/x").string(), inside, false},
      {"a folder named ..backup inside it", (data / "..backup").string(), inside, false},
      {"through a link into it", r + "/links/archive/b", inside, false},
      {"climbing back into it", r + "/usb/../data/b", inside, false},
      {"a NUL after a fit folder", r + "/usb/Backups" + std::string(1, '\0') + "/elsewhere", nul, false},
      {"a NUL in front", std::string(1, '\0') + r + "/usb/Backups", nul, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto got = care::BackupTarget(row.typed, data, mounts);
    if (!row.ok) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), row.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, row.want);
    struct stat st {};
    ASSERT_EQ(::stat(got->c_str(), &st), 0) << "made";
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  EXPECT_FALSE(fs::exists(root.path() / "nas/Backups")) << "a refused folder isn't made";
}

TEST(BackupTarget, AFolderThatCantBeMadeIsRefusedWithItsPath) {
  store::testutil::TempDir root;
  fs::path blocker = root.path() / "file";
  writeFile(blocker, 1);
  auto got = care::BackupTarget((blocker / "Backups").string(), root.path() / "data", {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "Pellistan can't write to " + (blocker / "Backups").string() + ". Check the drive is connected.");
}

TEST(Mounts, ReadsMountInfo) {
  auto m = care::parseMountInfo(
      "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
      "40 22 0:45 / /media/you/My\\040USB rw - vfat /dev/sdb1 rw\n"
      "41 22 0:50 / /mnt/nas rw shared:7 master:2 - nfs4 server:/x rw\n");
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[1].dir, "/media/you/My USB");
  EXPECT_EQ(m[2].type, "nfs4");
  EXPECT_EQ(m[0].dev, makedev(8, 2));
  EXPECT_EQ(care::MountOf("/media/you/My USB/Backups", m)->type, "vfat");
  EXPECT_EQ(care::MountOf("/media/you/My USBx", m)->type, "ext4");
}

// ---- The page and its actions ----

class FakeDesktop final : public Desktop {
 public:
  base::Result<bool> Autostart() override { return false; }
  base::Status OpenStartupSettings() override { return {}; }
  base::Status SetAutostart(bool) override { return {}; }
  bool StartedByWindows() override { return false; }
  bool Supported() override { return true; }
  base::Status OpenFolder(std::string_view f) override {
    opened = std::string(f);
    return openResult;
  }
  base::Result<std::string> PickFolder(const base::Context&) override { return picked; }
  std::vector<BackupPlace> BackupPlaces(const fs::path&) override {
    return {{"drive", "USB drive STICK", "/media/you/STICK/Pellistan backups"}};
  }
  std::string opened;
  base::Status openResult;
  base::Result<std::string> picked = std::string("/media/you/STICK");
};

struct Storage : ::testing::Test {
  Fixture f;
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  store::testutil::TempDir elsewhere;
  void SetUp() override {
    f.srv.Desktop = desk;
    f.srv.MountTable = [] { return std::vector<care::Mount>{}; };
  }
  Response post(const std::string& body) { return f.Do(Own("POST", "/api/storage", body)); }
  base::Json get(const std::string& target = "/api/storage") {
    Response w = f.Do(Own("GET", target));
    EXPECT_EQ(w.status, 200) << w.body;
    return Decode(w);
  }
};

TEST_F(Storage, PageHasItsElevenKeys) {
  base::Json j = get("/api/storage?fresh=1");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"backup", "canPick", "chats", "dir", "disk", "held", "holdChoices",
                                            "holdDays", "pauseBelow", "places", "usage"}));
  EXPECT_GT(j["usage"]["at"].get<int64_t>(), 0);
  EXPECT_GT(j["usage"]["messages"].get<int64_t>(), 0);
  EXPECT_EQ(j["disk"]["used"], j["usage"]["total"]);
  EXPECT_EQ(j["holdChoices"], base::Json::parse("[7,14,30,60,0]"));
  EXPECT_EQ(j["holdDays"], 30);
  EXPECT_EQ(j["pauseBelow"], 524288000);
  EXPECT_EQ(j["places"][0]["label"], "USB drive STICK");
  EXPECT_EQ(j["chats"], base::Json::array());
  EXPECT_EQ(j["held"], base::Json::parse(R"({"files":0,"bytes":0})"));
  EXPECT_EQ(j["backup"], base::Json::parse(R"({"auto":false,"copies":"none","copyChats":[]})"));
}

TEST_F(Storage, ChatsCountEachFileOncePerChatLargestFirst) {
  auto& db = *f.srv.DB;
  auto put = [&](const std::string& bytes) {
    std::istringstream in(bytes);
    auto st = db.TheVault().Put(in, "", "image/jpeg");
    EXPECT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(db.Write({}, [&](store::Tx& tx) {
      return store::RegisterObject(tx, st->sha256, st->size_bytes, "image/jpeg", st->rel_path);
    }));
    return *st;
  };
  auto big = put(std::string(1000, 'b')), small = put(std::string(10, 's'));
  auto stored = [&](std::string_view chat, const store::Stored& s) {
    int64_t id = store::testutil::MediaMessage(db, chat, {}, s.sha256);
    ASSERT_TRUE(db.Write({}, [&](store::Tx& tx) {
      return tx.Conn().Exec("UPDATE message_media SET fetch_status='stored' WHERE message_id=?", id);
    }));
  };
  stored("a@g.us", small);
  stored("a@g.us", small);  // the same file twice counts once
  stored("b@g.us", big);
  stored("b@g.us", small);
  ASSERT_TRUE(db.Write({}, [&](store::Tx& tx) {
    return tx.Conn().ExecScript(
        "UPDATE chat SET name='Bees' WHERE chat_id='b@g.us';"
        "INSERT INTO chat_keep VALUES('b@g.us','full',1,'you');");
  }));
  base::Json chats = get()["chats"];
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0], base::Json::parse(R"({"id":"b@g.us","name":"Bees","bytes":1010,"files":2,"tracked":true})"));
  EXPECT_EQ(chats[1]["bytes"], 10);
  EXPECT_EQ(chats[1]["files"], 1);
  EXPECT_EQ(chats[1]["tracked"], false);
}

TEST_F(Storage, Actions) {
  struct row {
    const char* label;
    std::string body;
    int status;
    std::string answer;  // the whole JSON answer
  } rows[] = {
      {"not JSON", "{", 400, R"({"error":"Nothing to do."})"},
      {"no action", "{}", 400, R"({"error":"Nothing to do."})"},
      {"unknown action", R"({"action":"format-disk"})", 400, R"({"error":"Nothing to do."})"},
      {"hold without days", R"({"action":"hold"})", 400, R"({"error":"Nothing to do."})"},
      {"hold with days not a choice", R"({"action":"hold","days":45})", 400,
       R"({"error":"45 days isn't one of the choices"})"},
      {"hold 14", R"({"action":"hold","days":14})", 200, R"({"ok":true})"},
      {"backup-auto without auto", R"({"action":"backup-auto"})", 400, R"({"error":"Nothing to do."})"},
      {"backup-auto on", R"({"action":"backup-auto","auto":true})", 200, R"({"ok":true})"},
      {"copies of another kind", R"({"action":"copies","copies":"all"})", 400, R"({"error":"Nothing to do."})"},
      {"copies chosen without chats", R"({"action":"copies","copies":"chosen"})", 200, R"({"ok":true})"},
      {"backup without a folder", R"({"action":"backup"})", 400,
       R"({"error":"Choose a folder to back up to, for example /media/you/USB/Backups."})"},
      {"backup relative", R"({"action":"backup","dir":"Backups"})", 400,
       R"({"error":"Give the whole folder path, starting with /, for example /media/you/USB/Backups."})"},
      {"pick", R"({"action":"pick"})", 200, R"({"dir":"/media/you/STICK"})"},
      {"open", R"({"action":"open"})", 200, R"({"ok":true})"},
      {"dismiss-failure", R"({"action":"dismiss-failure"})", 200, R"({"ok":true})"},
  };
  ASSERT_TRUE(f.srv.DB->Write({}, [](store::Tx& tx) { return tx.SetMeta("last_failed_job", "{\"error\":\"x\"}"); }));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    Response w = post(r.body);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(Decode(w), base::Json::parse(r.answer));
  }
  auto& db = *f.srv.DB;
  EXPECT_EQ(store::HoldDays(db), 14);
  EXPECT_EQ(db.Meta("backup_auto"), "1");
  EXPECT_EQ(db.Meta("backup_copies"), "chosen");
  EXPECT_EQ(db.Meta("backup_copy_chats"), "null");
  EXPECT_EQ(db.Meta("last_failed_job"), "");
  EXPECT_EQ(db.Meta("backup_dir"), "") << "a refused folder stores nothing";
  EXPECT_EQ(desk->opened, db.Dir.string());
  base::Json b = get()["backup"];
  EXPECT_EQ(b["copies"], "chosen");
  EXPECT_EQ(b["copyChats"], base::Json::array());
  EXPECT_EQ(b["auto"], true);

  ASSERT_EQ(post(R"({"action":"copies","copies":"chosen","chats":["a@g.us","b@g.us"]})").status, 200);
  EXPECT_EQ(get()["backup"]["copyChats"], base::Json::parse(R"(["a@g.us","b@g.us"])"));
}

TEST_F(Storage, DesktopFailures) {
  desk->picked = base::Fail(kNoFolderChosen);
  Response w = post(R"({"action":"pick"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(Decode(w), base::Json::parse(R"({"dir":""})"));

  desk->picked = base::Fail("no display");
  w = post(R"({"action":"pick"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"],
            "The folder box couldn't be shown here. Type the folder instead, for example /media/you/USB/Backups.");

  desk->openResult = base::Fail("xdg-open missing");
  w = post(R"({"action":"open"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"], "The folder couldn't be opened. It's " + f.srv.DB->Dir.string() + ".");
}

TEST_F(Storage, ClearPreviewsShowsTheFreedRoom) {
  writeFile(f.srv.DB->Dir / "thumbs/ab/1.jpg", 5000);
  EXPECT_EQ(get("/api/storage?fresh=1")["usage"]["previews"], 5000);
  ASSERT_EQ(post(R"({"action":"clear-previews"})").status, 200);
  EXPECT_FALSE(fs::exists(f.srv.DB->Dir / "thumbs"));
  EXPECT_EQ(get()["usage"]["previews"], 0);
}

TEST_F(Storage, BackupKeepsOrSetsTheDailySetting) {
  struct row {
    const char* label;
    std::string stored;
    std::string autoKey;  // the request's auto, "" for none
    std::string want;
  } rows[] = {
      {"absent keeps it on", "1", "", "1"},
      {"absent keeps it off", "0", "", "0"},
      {"false turns it off", "1", R"(,"auto":false)", "0"},
      {"true turns it on", "", R"(,"auto":true)", "1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ASSERT_TRUE(f.srv.DB->Write({}, [&](store::Tx& tx) { return tx.SetMeta("backup_auto", r.stored); }));
    std::string dir = (elsewhere.path() / "Backups").string();
    Response w = post(R"({"action":"backup","dir":" \")" + dir + R"(/\" ")" + r.autoKey + "}");
    ASSERT_EQ(w.status, 200) << w.body;
    EXPECT_TRUE(Decode(w)["job"].is_number_integer());
    f.srv.impl().jobs.wait();
    EXPECT_EQ(f.srv.DB->Meta("backup_auto"), r.want);
    EXPECT_EQ(f.srv.DB->Meta("backup_dir"), dir);
  }
}

TEST_F(Storage, ASecondBackupWaitsForTheFirst) {
  std::latch go(1), started(1);
  // An iPhone backup's import is of the same kind.
  f.srv.impl().jobs.start("backup", "Importing an iPhone backup", [&](job&) -> base::Status {
    started.count_down();
    go.wait();
    return {};
  });
  started.wait();
  EXPECT_EQ(get()["backup"]["running"], true);
  ASSERT_TRUE(f.srv.DB->Write({}, [&](store::Tx& tx) -> base::Status {
    if (auto s = tx.SetMeta("backup_dir", "/media/you/USB/Backups"); !s) return s;
    return tx.SetMeta("backup_auto", "0");
  }));
  // The refused request changes no setting and makes no folder.
  Response w = post(R"({"action":"backup","auto":true,"dir":")" + (elsewhere.path() / "B").string() + R"("})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Decode(w)["error"], "A backup is already running. Let it finish first.");
  EXPECT_EQ(f.srv.DB->Meta("backup_dir"), "/media/you/USB/Backups");
  EXPECT_EQ(f.srv.DB->Meta("backup_auto"), "0");
  EXPECT_FALSE(fs::exists(elsewhere.path() / "B"));
  go.count_down();
  f.srv.impl().jobs.wait();
  EXPECT_FALSE(get()["backup"].contains("running"));
}

TEST_F(Storage, ABackupFolderHoldingANulIsRefusedAndNotStored) {
  std::string dir = (elsewhere.path() / "Backups").string();
  base::Json body{{"action", "backup"}, {"auto", true}, {"dir", dir + std::string(1, '\0') + "/x"}};
  Response w = post(body.dump());
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(Decode(w)["error"],
            "A folder name can't hold that character. Type the folder again, for example /media/you/USB/Backups.");
  EXPECT_EQ(f.srv.DB->Meta("backup_dir"), "");
  EXPECT_EQ(f.srv.DB->Meta("backup_auto"), "");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(f.srv.impl().jobs.all().empty());
}

TEST_F(Storage, StatusDiskLineUsesTheMeasuredTotal) {
  base::Json s = get("/api/status");
  EXPECT_GT(s["disk"]["used"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace pel::web::testutil
