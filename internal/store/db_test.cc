#include "internal/store/db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

namespace fs = std::filesystem;
using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

int64_t countRows(DB& db, const std::string& sql) {
  auto c = db.Read(base::Context());
  if (!c) return -1;
  auto n = (*c)->QueryInt(sql);
  return n ? *n : -1;
}

Status putMeta(Tx& tx, const char* key) { return tx.SetMeta(key, "x"); }

TEST(Open, NewFolderIsPrivateAndReopens) {
  TempDir dir;
  fs::path data = dir.path() / "a" / "Pellistan";
  {
    auto db = MustOpen(data);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->Meta("schema_version"), "1");
    MustWrite(*db, [](Tx& tx) { return tx.SetMeta("kept", "yes"); });
  }
  EXPECT_TRUE(fs::is_directory(data / "vault" / "tmp"));
  EXPECT_EQ(fs::status(data).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(data / "archive.db").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  auto again = MustOpen(data);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Meta("kept"), "yes");
  EXPECT_EQ(again->Meta("schema_version"), "1");
}

TEST(Open, TemporaryTablesAndJournalsStayInMemoryOnEveryConnection) {
  TempDir dir;
  auto db = MustOpen(dir.path() / "Pellistan");
  ASSERT_TRUE(db);
  base::Context ctx;
  sqlite::NestedLeasesForTests fill;
  // Several readers at once, so that more than one pooled connection answers.
  std::vector<decltype(db->Read(ctx))> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(db->Read(ctx));
    ASSERT_TRUE(readers.back());
    EXPECT_EQ((*readers.back())->QueryInt("PRAGMA temp_store").value_or(-1), 2) << "reader " << i;
  }
  readers.clear();
  MustWrite(*db, [](Tx& tx) -> Status {
    EXPECT_EQ(tx.Conn().QueryInt("PRAGMA temp_store").value_or(-1), 2) << "the write's connection";
    return {};
  });
}

TEST(Open, UnusableFolderFails) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto db = Open(dir.path() / "file" / "sub");
  EXPECT_FALSE(db);
}

TEST(Write, OutcomesAndGeneration) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  db->Generation();  // first probe never raises

  struct Case {
    const char* label;
    std::function<Status()> run;
    bool ok;
    const base::Sentinel* is;  // expected sentinel, or null
    bool kept;                 // the row "k" survives
    int64_t genDelta;
  };
  std::vector<Case> cases = {
      {"success commits and counts", [&] { return db->Write({}, [](Tx& tx) { return putMeta(tx, "k"); }); }, true,
       nullptr, true, 1},
      {"callback error leaves no trace",
       [&] {
         return db->Write({}, [](Tx& tx) -> Status {
           if (auto s = putMeta(tx, "k"); !s) return s;
           return base::Fail(base::kInvalid);
         });
       },
       false, &base::kInvalid, false, 0},
      {"context cancelled before begin",
       [&] {
         auto [ctx, cancel] = base::Context().WithCancel();
         cancel();
         return db->Write(ctx, [](Tx& tx) { return putMeta(tx, "k"); });
       },
       false, &base::kCancelled, false, 0},
      {"context cancelled inside the callback",
       [&] {
         auto [ctx, cancel] = base::Context().WithCancel();
         return db->Write(ctx, [&, c = cancel](Tx& tx) -> Status {
           if (auto s = putMeta(tx, "k"); !s) return s;
           c();
           (void)putMeta(tx, "later");  // fails: the context has ended
           return {};
         });
       },
       false, &base::kCancelled, false, 1},
      {"write inside a write is refused, not a deadlock",
       [&] {
         Status inner;
         auto s = db->Write({}, [&](Tx& tx) -> Status {
           if (auto p = putMeta(tx, "k"); !p) return p;
           inner = db->Write({}, [](Tx& t2) { return putMeta(t2, "inner"); });
           return inner;
         });
         EXPECT_TRUE(!inner && inner.error().Is(kReentrantWrite));
         return s;
       },
       false, &kReentrantWrite, false, 0},
      {"transaction rolled back under the callback fails the write",
       [&] {
         return db->Write({}, [](Tx& tx) -> Status {
           if (auto s = putMeta(tx, "k"); !s) return s;
           (void)tx.Conn().ExecScript("ROLLBACK");  // what SQLite does by itself on some errors
           (void)putMeta(tx, "after");              // an ignored error, as some callers do
           return {};
         });
       },
       false, &kTxAborted, false, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    MustWrite(*db,
              [](Tx& tx) { return tx.Conn().Exec("DELETE FROM meta WHERE key IN ('k','later','inner','after')"); });
    int64_t before = db->Generation();
    auto s = c.run();
    EXPECT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (!s && c.is) {
      EXPECT_TRUE(s.error().Is(*c.is)) << s.error().Message();
    }
    EXPECT_EQ(db->Meta("k").empty(), !c.kept);
    EXPECT_EQ(db->Meta("later"), "");
    EXPECT_EQ(db->Meta("inner"), "");
    EXPECT_EQ(db->Meta("after"), "");
    EXPECT_EQ(db->Generation() - before, c.genDelta);
    // The next write always works: no connection was left inside a transaction.
    MustWrite(*db, [](Tx& tx) { return putMeta(tx, "probe"); });
  }
}

TEST(Write, ExceptionRollsBackAndPropagates) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  int64_t before = db->Generation();
  EXPECT_THROW((void)db->Write({},
                               [](Tx& tx) -> Status {
                                 (void)tx.SetMeta("thrown", "x");
                                 throw std::runtime_error("boom");
                               }),
               std::runtime_error);
  EXPECT_EQ(db->Meta("thrown"), "");
  EXPECT_EQ(db->Generation(), before);
  MustWrite(*db, [](Tx& tx) { return tx.SetMeta("after", "x"); });
  EXPECT_EQ(db->Meta("after"), "x");
}

TEST(Write, FailedCommitRaisesGenerationAndLeavesNoTransaction) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TABLE t_parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE t_child(p INTEGER REFERENCES t_parent(id) DEFERRABLE INITIALLY DEFERRED);");
  });
  int64_t before = db->Generation();
  auto s = db->Write({}, [](Tx& tx) { return tx.Conn().Exec("INSERT INTO t_child VALUES(42)"); });
  ASSERT_FALSE(s) << "the deferred key check fails at commit";
  EXPECT_TRUE(s.error().Is(sqlite::kConstraint)) << s.error().Message();
  EXPECT_EQ(db->Generation() - before, 1);
  EXPECT_EQ(countRows(*db, "SELECT count(*) FROM t_child"), 0);
  MustWrite(*db, [](Tx& tx) { return tx.Conn().Exec("INSERT INTO t_parent VALUES(1)"); });
}

TEST(Write, DiskFullNeverCommitsPiecemeal) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) { return tx.Conn().ExecScript("CREATE TABLE t_big(b BLOB)"); });
  // Limit the file to a little more than it holds now; every connection of the
  // pool gets the same limit.
  auto s = db->Write({}, [&](Tx& tx) -> Status {
    auto pages = tx.Conn().QueryInt("PRAGMA page_count");
    if (!pages) return std::unexpected(pages.error());
    if (auto r = tx.Conn().QueryInt("PRAGMA max_page_count=" + std::to_string(*pages + 8)); !r)
      return std::unexpected(r.error());
    (void)tx.Conn().Exec("INSERT INTO t_big VALUES(?)", sqlite::Blob{std::string(1 << 20, 'x')});  // ignored
    return tx.SetMeta("small", "x");
  });
  // Whatever SQLite chose to undo, the big row never lands and the small one
  // lands only if the write as a whole succeeded.
  EXPECT_EQ(countRows(*db, "SELECT count(*) FROM t_big"), 0);
  EXPECT_EQ(db->Meta("small") == "x", s.has_value());
}

TEST(Write, ConcurrentWritersAreSerialised) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) { return tx.SetMeta("n", "0"); });
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        MustWrite(*db, [](Tx& tx) {
          int n = std::stoi(tx.meta("n"));
          return tx.SetMeta("n", std::to_string(n + 1));
        });
      }
    });
  }
  threads.clear();
  EXPECT_EQ(db->Meta("n"), "200");
}

// Eight reads in the middle of long statements hold every pooled connection;
// a write must still go through at once, not queue behind them.
TEST(Write, NeverWaitsForReadersHoldingThePool) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) { return tx.SetMeta("n", "before"); });
  sqlite::NestedLeasesForTests fill;
  std::vector<sqlite::Pool::Lease> leases;
  std::vector<sqlite::Stmt> reads;
  for (int i = 0; i < 8; ++i) {
    auto l = db->Read(base::Context());
    ASSERT_TRUE(l) << i;
    auto st = (*l)->Prepare(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000000) "
        "SELECT (SELECT value FROM meta WHERE key='n'), i FROM n");
    ASSERT_TRUE(st);
    auto more = st->Step();
    ASSERT_TRUE(more && *more);
    reads.push_back(std::move(*st));
    leases.push_back(std::move(*l));
  }
  // Were the write to need a pooled connection it would wait until this ends
  // and fail with the deadline; the bound only keeps a fault from hanging.
  auto ctx = base::Context().WithTimeout(std::chrono::minutes(2));
  auto w = db->Write(ctx, [](Tx& tx) { return tx.SetMeta("n", "after"); });
  ASSERT_TRUE(w) << w.error().Message();
  for (auto& st : reads) {
    auto more = st.Step();
    ASSERT_TRUE(more && *more);
    EXPECT_EQ(st.Text(0), "before") << "a read keeps the snapshot it began with";
  }
  reads.clear();
  leases.clear();
  EXPECT_EQ(db->Meta("n"), "after");
}

// Under writes one after another the log is copied back by the writer itself
// once it is long, so that it starts again from its beginning and its file is
// cut back: it never grows with all that was ever written.
TEST(Write, SteadyWritesKeepTheLogBounded) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) { return tx.Conn().Exec("CREATE TABLE bulk(b BLOB)"); });
  // About 17 pages a write: some 27,000 in all, well past the log's bound.
  for (int i = 0; i < 1600; ++i)
    MustWrite(*db, [](Tx& tx) { return tx.Conn().Exec("INSERT INTO bulk VALUES(randomblob(65536))"); });
  auto c = db->Read(base::Context());
  ASSERT_TRUE(c);
  auto ck = (*c)->QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(ck);
  EXPECT_LT(ck->Int(1), 15'000) << "pages in the log";
  EXPECT_LE(fs::file_size(dir.path() / "archive.db-wal"), 64u << 20);
  EXPECT_EQ((*c)->QueryInt("SELECT COUNT(*) FROM bulk").value_or(-1), 1600);
}

// Inserts one message from a separate process, as a second copy of the program
// or a one-shot command would.
// A message written as another process writes it: through a connection of
// its own, outside the archive's Write, so that only the probe can see it.
// (A forked child would inherit the archive's own threads' locks, one of
// which may be in a write at that moment.)
void insertFromOtherProcess(const fs::path& dir, int n) {
  auto c = sqlite::Conn::Open(SQLiteURI(dir / "archive.db"));
  ASSERT_TRUE(c) << c.error().Message();
  std::string id = std::to_string(n);
  auto s = (*c)->ExecScript(
      "PRAGMA busy_timeout=15000;"
      "INSERT OR IGNORE INTO chat(chat_id,chat_type,first_seen_at,source) VALUES('c@s.whatsapp.net','dm',1,'md_live');"
      "INSERT INTO raw_event(source,event_type,received_at,payload,payload_sha256,chain_sha256) "
      "VALUES('md_live','message',1,X'00',X'00',X'00');"
      "INSERT INTO message(chat_id,stanza_id,from_me,kind,ts_sent,ts_archived,source,raw_id) "
      "VALUES('c@s.whatsapp.net','S" +
      id + "',0,'text',1,1,'md_live',last_insert_rowid());");
  ASSERT_TRUE(s) << s.error().Message();
}

TEST(Generation, ProbesAtMostOncePerSecondAndSeesOtherProcesses) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::atomic<int64_t> now = 1'800'000'000'000;
  base::ScopedClock clock([&] { return now.load(); });
  insertFromOtherProcess(dir.path(), 1);
  int64_t g0 = db->Generation();
  now += 1500;
  EXPECT_EQ(db->Generation(), g0) << "the first probe only sets the baseline";
  insertFromOtherProcess(dir.path(), 2);
  now += 500;
  EXPECT_EQ(db->Generation(), g0) << "within a second of the last probe nothing is read";
  now += 600;
  EXPECT_EQ(db->Generation(), g0 + 1);
  now += 2000;
  EXPECT_EQ(db->Generation(), g0 + 1) << "no change, no rise";
  // A message of this process's own writes rises once, by its write; the
  // probe doesn't count it again.
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "INSERT INTO raw_event(source,event_type,received_at,payload,payload_sha256,chain_sha256) "
        "VALUES('md_live','message',1,X'00',X'00',X'00');"
        "INSERT INTO message(chat_id,stanza_id,from_me,kind,ts_sent,ts_archived,source,raw_id) "
        "VALUES('c@s.whatsapp.net','own',0,'text',1,1,'md_live',last_insert_rowid());");
  });
  EXPECT_EQ(db->Generation(), g0 + 2);
  now += 1500;
  EXPECT_EQ(db->Generation(), g0 + 2) << "the probe counted this process's own write";
  insertFromOtherProcess(dir.path(), 3);
  now += 1500;
  EXPECT_EQ(db->Generation(), g0 + 3) << "another process's write after it";
}

// Writes message n (id n + 1) of one group chat, sent by the owner, with its
// text and, if asked, a stored file row.
Status addMessage(Tx& tx, int n, std::string_view stanzaPrefix, const std::string& body, bool withFile) {
  auto& c = tx.Conn();
  if (auto s = c.Exec("INSERT OR IGNORE INTO chat(chat_id, chat_type, first_seen_at, source) "
                      "VALUES('c@g.us', 'group', 1, 'md_live')");
      !s) {
    return s;
  }
  const std::string stanza = std::string(stanzaPrefix) + std::to_string(n);
  auto raw = AppendRaw(tx, "md_live", "message", stanza);
  if (!raw) return std::unexpected(raw.error());
  if (auto s = c.Exec("INSERT INTO message(message_id, chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, "
                      "source, raw_id) VALUES(?, 'c@g.us', ?, 1, 'text', ?, 1, 'md_live', ?)",
                      n + 1, stanza, int64_t{1'700'000'000'000} + n, *raw);
      !s) {
    return s;
  }
  if (withFile) {
    if (auto s = c.Exec("INSERT INTO message_media(message_id, fetch_status) VALUES(?, 'stored')", n + 1); !s) return s;
  }
  return c.Exec("INSERT INTO message_text(message_id, body) VALUES(?, ?)", n + 1, body);
}

// Writes never merge the full-text segments; the merge step does, in steps
// that change no answer and leave the change generation as it was, until one
// finds nothing left to merge.
TEST(SearchIndex, MergedByItsOwnStepsNotByWrites) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  for (const char* t : {"message_fts_tri", "message_fts_word", "message_fts_media"})
    EXPECT_EQ(countRows(*db, std::string("SELECT v FROM ") + t + "_config WHERE k='automerge'"), 0) << t;
  // One message a write, each write a segment of its own in both indexes.
  constexpr int kMessages = 40;
  for (int i = 0; i < kMessages; ++i) {
    MustWrite(*db, [&](Tx& tx) {
      return addMessage(tx, i, "S", "fridge number " + std::to_string(i) + (i % 2 ? " compressor" : ""), true);
    });
  }
  const int64_t gen = db->Generation();
  const std::string found = "SELECT COUNT(*) FROM message_fts_word WHERE message_fts_word MATCH 'fridge'";
  const std::string compressor = "SELECT COUNT(*) FROM message_fts_tri WHERE message_fts_tri MATCH 'compressor'";
  const std::string withFiles = "SELECT COUNT(*) FROM message_fts_media WHERE message_fts_media MATCH 'compressor'";
  for (int step = 0;; ++step) {
    ASSERT_LT(step, 1000) << "the merge steps never ran out of work";
    auto worked = db->MergeSearchIndex(base::Context());
    ASSERT_TRUE(worked) << worked.error().Message();
    EXPECT_EQ(countRows(*db, found), kMessages);
    EXPECT_EQ(countRows(*db, compressor), kMessages / 2);
    EXPECT_EQ(countRows(*db, withFiles), kMessages / 2);
    if (!*worked) break;
  }
  EXPECT_EQ(db->Generation(), gen);
  {
    // A step with nothing left to merge commits nothing: another connection
    // sees no change.
    auto c = db->Read(base::Context());
    ASSERT_TRUE(c);
    auto version = [&] {
      auto v = (*c)->QueryInt("PRAGMA data_version");
      return v ? *v : -1;
    };
    auto before = version();
    auto worked = db->MergeSearchIndex(base::Context());
    ASSERT_TRUE(worked) << worked.error().Message();
    EXPECT_FALSE(*worked);
    EXPECT_EQ(version(), before);
  }
  // Fewer than four segments are left on any level: a handful in all.
  for (const char* t : {"message_fts_tri", "message_fts_word", "message_fts_media"}) {
    EXPECT_LE(countRows(*db, std::string("SELECT COUNT(DISTINCT segid) FROM ") + t + "_idx"), 6) << t;
    MustWrite(*db, [&](Tx& tx) {
      return tx.Conn().ExecScript(std::string("INSERT INTO ") + t + "(" + t + ", rank) VALUES('integrity-check', 1)");
    });
  }
}

// The archive's own thread merges what the writes leave, a step after each
// commit and the rest once the writer is still: settled, the indexes hold a
// handful of segments and answer as before.
TEST(SearchIndex, TheArchivesThreadMergesWhatWritesLeave) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    MustWrite(*db, [&](Tx& tx) { return addMessage(tx, i, "T", "compressor noise " + std::to_string(i), false); });
  }
  db->Settle();
  for (const char* t : {"message_fts_tri", "message_fts_word"}) {
    SCOPED_TRACE(t);
    EXPECT_LE(countRows(*db, std::string("SELECT COUNT(DISTINCT segid) FROM ") + t + "_idx"), 6);
    EXPECT_EQ(countRows(*db, std::string("SELECT COUNT(*) FROM ") + t + " WHERE " + t + " MATCH 'compressor'"),
              kMessages);
  }
}

TEST(ClaimVersion, Table) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db->ClaimVersion({}, "1.6.1"));
  auto older = db->ClaimVersion({}, "1.6.0");
  ASSERT_FALSE(older);
  EXPECT_EQ(older.error().Message(),
            "this archive has been used by Pellistan 1.6.1, which is newer than this copy (1.6.0). Start the newer "
            "Pellistan instead (from the app menu or a terminal); nothing is lost");
  EXPECT_EQ(db->Meta("newest_app_version"), "1.6.1");
  ASSERT_TRUE(db->ClaimVersion({}, "dev"));
  ASSERT_TRUE(db->ClaimVersion({}, ""));
  EXPECT_EQ(db->Meta("newest_app_version"), "1.6.1");
  ASSERT_TRUE(db->ClaimVersion({}, "1.6.2"));
  EXPECT_EQ(db->Meta("newest_app_version"), "1.6.2");

  struct V {
    const char* a;
    const char* b;
    bool older;
  } vs[] = {{"1.9.3", "1.10.0", true}, {"1.10.0", "1.9.3", false},     {"1.6", "1.6.0", false},
            {"1.6.0", "1.6", false},   {"1.6.0-beta", "1.6.0", false}, {"1.5.9", "1.6.0-beta", true},
            {"2", "10", true},         {"x.y", "0.0", false}};
  for (const auto& v : vs) {
    SCOPED_TRACE(std::string(v.a) + " vs " + v.b);
    EXPECT_EQ(OlderVersion(v.a, v.b), v.older);
  }
}

TEST(QuickCheck, RunsThenReusesForTwentyHours) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::atomic<int64_t> now = 1'800'000'000'000;
  base::ScopedClock clock([&] { return now.load(); });
  auto r = db->QuickCheck({});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(db->Meta("quick_check_at"), std::to_string(now));
  MustWrite(*db, [](Tx& tx) { return tx.SetMeta("quick_check", "stale answer"); });
  now += 19 * 3600 * 1000LL;
  r = db->QuickCheck({});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->text, "stale answer");
  // Asked for afresh, it checks again within the twenty hours.
  MustWrite(*db, [](Tx& tx) { return tx.SetMeta("quick_check", "stale answer"); });
  r = db->QuickCheck({}, true);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(db->Meta("quick_check"), "ok");
  EXPECT_EQ(db->Meta("quick_check_at"), std::to_string(now));
  now += 2 * 3600 * 1000LL;
  r = db->QuickCheck({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "ok");
}

TEST(QuickCheck, LeavesTheReadersMappedAsBefore) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  auto mapped = [&] {
    auto c = db->Read({});
    EXPECT_TRUE(c);
    auto n = (*c)->QueryInt("PRAGMA mmap_size");
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  const int64_t before = mapped();
  ASSERT_GT(before, 0);
  ASSERT_TRUE(db->QuickCheck({}));
  EXPECT_EQ(mapped(), before);
}

// Readers that searched the indexes before a write merged their segments
// check them as they are at the check: a whole index is never called
// malformed for the segments the reader last knew, which the merge removed.
TEST(QuickCheck, IndexesMergedSinceAReaderSearchedThemAreWhole) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  const char* tables[] = {"message_fts_tri", "message_fts_word", "message_fts_media"};
  for (int i = 0; i < 8; ++i) {
    MustWrite(*db, [&](Tx& tx) { return addMessage(tx, i, "Q", "fridge compressor " + std::to_string(i), true); });
  }
  {
    // Every reader of the pool searches every index once: one thread holds
    // them all, on purpose.
    sqlite::NestedLeasesForTests all;
    std::vector<sqlite::Pool::Lease> readers;
    for (int i = 0; i < 8; ++i) {
      auto c = db->Read({});
      ASSERT_TRUE(c) << c.error().Message();
      for (const char* t : tables) {
        auto n = (*c)->QueryInt(std::string("SELECT COUNT(*) FROM ") + t + " WHERE " + t + " MATCH 'compressor'");
        ASSERT_TRUE(n) << n.error().Message();
        EXPECT_EQ(*n, 8) << t;
      }
      readers.push_back(std::move(*c));
    }
  }
  // More segments, then one: the segments the readers knew are gone.
  for (int i = 8; i < 16; ++i) {
    MustWrite(*db, [&](Tx& tx) { return addMessage(tx, i, "Q", "fridge door " + std::to_string(i), true); });
  }
  MustWrite(*db, [&](Tx& tx) -> Status {
    for (const char* t : tables) {
      if (auto s = tx.Conn().ExecScript(std::string("INSERT INTO ") + t + "(" + t + ") VALUES('optimize')"); !s)
        return s;
    }
    return {};
  });
  auto r = db->QuickCheck({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->text, "ok");
  EXPECT_TRUE(r->ok);
}

void age(const fs::path& p, std::chrono::hours h) {
  auto t = std::chrono::system_clock::now() - h;
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(SweepTemp, RemovesOnlyOldOwnEntries) {
  TempDir dir;
  fs::path data = dir.path();
  ASSERT_TRUE(base::MakeDirs(data / "tmp"));
  ASSERT_TRUE(base::MakeDirs(data / "vault" / "tmp"));
  fs::path sys = fs::temp_directory_path();
  std::string tag = base::Hex(base::RandomBytes(6));
  fs::path oldOurs = sys / ("pellistan-" + tag), oldOther = sys / ("other-" + tag);
  std::ofstream(oldOurs) << "x";
  std::ofstream(oldOther) << "x";
  age(oldOurs, std::chrono::hours(30));
  age(oldOther, std::chrono::hours(30));

  fs::create_directories(data / "tmp" / "old-folder" / "inner");
  std::ofstream(data / "tmp" / "old-folder" / "inner" / "f") << "x";
  age(data / "tmp" / "old-folder", std::chrono::hours(30));
  fs::create_directories(data / "tmp" / "young-folder");
  age(data / "tmp" / "young-folder", std::chrono::hours(1));
  std::ofstream(data / "vault" / "tmp" / "x.part") << "x";
  age(data / "vault" / "tmp" / "x.part", std::chrono::hours(25));

  // A link to something outside: the link goes, its target stays.
  fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "x";
  fs::create_directory_symlink(outside, data / "tmp" / "link");
  age(data / "tmp" / "link", std::chrono::hours(30));

  int removed = SweepTemp(data);
  EXPECT_GE(removed, 4);
  EXPECT_FALSE(fs::exists(oldOurs));
  EXPECT_TRUE(fs::exists(oldOther));
  EXPECT_FALSE(fs::exists(data / "tmp" / "old-folder"));
  EXPECT_TRUE(fs::exists(data / "tmp" / "young-folder"));
  EXPECT_FALSE(fs::exists(data / "vault" / "tmp" / "x.part"));
  EXPECT_FALSE(fs::is_symlink(data / "tmp" / "link"));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  fs::remove(oldOther);
}

TEST(SQLiteURI, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"/data/my archive.db", "file:///data/my%20archive.db"},
      {"/data/a#b?c.db", "file:///data/a%23b%3Fc.db"},
      {"/d/\xc3\xa9.db", "file:///d/%C3%A9.db"},
      {"/d/a~b_c-d.db", "file:///d/a~b_c-d.db"},
      {"/d/back\\slash.db", "file:///d/back%5Cslash.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SQLiteURI(c.in), c.want);
  }
  std::string rel = SQLiteURI("rel.db");
  EXPECT_TRUE(base::HasPrefix(rel, "file:///")) << rel;
  EXPECT_TRUE(base::HasSuffix(rel, "/rel.db")) << rel;
}

TEST(Close, WaitsForWorkThenRefuses) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::atomic<bool> inside = false, closing = false;
  Status slow;
  std::jthread writer([&] {
    slow = db->Write({}, [&](Tx& tx) -> Status {
      inside = true;
      while (!closing) std::this_thread::yield();
      return tx.SetMeta("slow", "done");
    });
  });
  while (!inside) std::this_thread::yield();
  closing = true;
  db->Close(std::chrono::seconds(30));
  writer.join();
  EXPECT_TRUE(slow);
  auto after = db->Write({}, [](Tx& tx) { return tx.SetMeta("late", "x"); });
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(base::kClosed));
  EXPECT_EQ(db->Meta("late"), "");
}

TEST(DiskFree, ReportsTheFileSystem) {
  auto d = DiskFree(fs::temp_directory_path());
  ASSERT_TRUE(d);
  EXPECT_GT(d->total, 0u);
  EXPECT_LE(d->free, d->total);
  EXPECT_FALSE(DiskFree("/no/such/folder/here"));
  // Cut at the NUL the path would name the temporary folder, which exists.
  auto nul = DiskFree(fs::temp_directory_path().native() + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(nul.error().Is(base::kInvalid)) << nul.error().Message();
}

}  // namespace
}  // namespace pel::store
