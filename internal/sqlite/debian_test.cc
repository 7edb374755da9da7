// The SQLite compiled in is Debian 13's source package with the package's
// whole patch series applied, its security fixes among them. Each patch of
// the series has a row: a behaviour it brings, run against the compiled
// library (the fix's own small reproducer where it has one), or else a line
// it adds to the amalgamation the library is compiled from. Patches that only
// change the package's build files show as those files named among the
// amalgamation's changed files.
//
// A new package revision fails the first test until its patches are read and
// each is given a row here.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sqlite3_debian.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace pel::sqlite {
namespace {

constexpr const char* kRevision = "3.46.1-7+deb13u2";

// A connection of the raw library, for what the module's own wrapper doesn't
// reach (limits, lookaside), closed at the end.
struct Raw {
  sqlite3* db = nullptr;
  explicit Raw(const std::string& path = ":memory:") { EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK); }
  ~Raw() { sqlite3_close(db); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;

  // Runs a script; "" when it ran, else SQLite's message.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) == SQLITE_OK) return "";
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    return msg.empty() ? "error" : msg;
  }
  // The first column of every row, as text ("NULL" for NULL), or the error.
  std::vector<std::string> column(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      return {"error: " + std::string(sqlite3_errmsg(db))};
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      auto* t = sqlite3_column_text(st, 0);
      out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    if (rc != SQLITE_DONE) out.push_back("error: " + std::string(sqlite3_errmsg(db)));
    sqlite3_finalize(st);
    return out;
  }
};

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  std::string s(in ? static_cast<size_t>(in.tellg()) : 0, '\0');
  in.seekg(0);
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  s.resize(static_cast<size_t>(in.gcount()));
  return s;
}

const std::string& amalgamation() {
  static const std::string text = readFile(PEL_SQLITE_AMALGAMATION);
  return text;
}

// The files the amalgamation's head names as changed from the upstream
// release it was made from.
std::string changedFiles() {
  const std::string& a = amalgamation();
  size_t from = a.find("with changes in files:");
  if (from == std::string::npos) return "";
  size_t to = a.find("*/", from);
  return a.substr(from, to - from);
}

// ---- The behaviours, each of the fix's own small case ----

// A column whose CHECK constraint tests it with IS NOT NULL kept its value
// when another column of the row was updated. Unfixed, the value was read
// as its type only, so a text too long for the row's page was written back
// empty.
void keepsValueCheckedForNull() {
  Raw c;
  ASSERT_EQ(c.exec("CREATE TABLE t(a, b, CHECK(b IS NOT NULL OR a IS NULL));"
                   "INSERT INTO t VALUES(1, printf('%.*c', 5000, 'x'));"
                   "UPDATE t SET a=2"),
            "");
  EXPECT_EQ(c.column("SELECT length(b) FROM t"), std::vector<std::string>{"5000"});
  EXPECT_EQ(c.column("SELECT b = printf('%.*c', 5000, 'x') FROM t"), std::vector<std::string>{"1"});
}

// A lookaside slot asked for above 65528 bytes is cut to 65528; unfixed,
// its size wrapped around as a 16-bit number (65536 became 0), and no
// allocation was ever served from it.
void cutsLookasideSlotsToTheirLimit() {
  Raw c;
  ASSERT_EQ(sqlite3_db_config(c.db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 65536, 4), SQLITE_OK);
  ASSERT_EQ(c.exec("CREATE TABLE x(a); INSERT INTO x VALUES(1); SELECT a FROM x"), "");
  int now = 0, most = 0;
  ASSERT_EQ(sqlite3_db_status(c.db, SQLITE_DBSTATUS_LOOKASIDE_HIT, &now, &most, 0), SQLITE_OK);
  EXPECT_GT(most, 0);
}

// No more aggregate terms than the column limit: the count used to overflow
// a 16-bit index once past 32767.
void refusesMoreAggregateTermsThanColumns() {
  Raw c;
  ASSERT_EQ(c.exec("CREATE TABLE g(a, b, c, d); INSERT INTO g VALUES(1, 2, 3, 4)"), "");
  sqlite3_limit(c.db, SQLITE_LIMIT_COLUMN, 2);
  EXPECT_EQ(c.column("SELECT sum(a)+sum(b)+sum(c)+sum(d) FROM g"),
            std::vector<std::string>{"error: more than 2 aggregate terms"});
  sqlite3_limit(c.db, SQLITE_LIMIT_COLUMN, 2000);
  EXPECT_EQ(c.column("SELECT sum(a)+sum(b)+sum(c)+sum(d) FROM g"), std::vector<std::string>{"10"});
}

// The fix's own corrupt index: a full-text leaf whose stated size is below
// its 4-byte header, made by changing one byte of the file. Read, it is
// reported as corruption; unfixed, the search wrote past the end of a heap
// buffer. So the search runs in a child process, whose memory it may spoil.
int corruptLeafInChild(const std::string& path) {
  {
    Raw c(path);
    std::string e = c.exec(
        "CREATE VIRTUAL TABLE t USING fts5(x, detail='full');"
        "INSERT INTO t(t, rank) VALUES('pgsz', 32);"
        "INSERT INTO t(rowid, x) VALUES(1, replace(printf('%.*c', 200, 'x'), 'x', 'a '));"
        "CREATE TEMP TABLE b AS SELECT min(rowid) AS base, count(*) AS n FROM t_data WHERE rowid > 1000;"
        "WITH RECURSIVE i(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM i WHERE k < 4) "
        "  INSERT INTO t_data(rowid, block) SELECT base+n+k, zeroblob(4) FROM b, i;"
        "INSERT INTO t_data(rowid, block) "
        "  SELECT base+n+5, unhex('00000080' || replace(printf('%.*c', 252, 'x'), 'x', 'CC')) FROM b;");
    if (!e.empty()) {
      fprintf(stderr, "seed: %s\n", e.c_str());
      return 2;
    }
  }
  std::string bytes = readFile(path);
  const std::string leaf("\x02\x30\x61\x01\x83\x10", 6);
  size_t at = bytes.find(leaf);
  if (at == std::string::npos || bytes.find(leaf, at + 1) != std::string::npos) {
    fprintf(stderr, "the leaf to change is not in the file once\n");
    return 2;
  }
  bytes[at + 5] = '\x70';
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

  Raw c(path);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, "SELECT rowid FROM t WHERE t MATCH 'a'", -1, &st, nullptr) != SQLITE_OK) return 2;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
  }
  sqlite3_finalize(st);
  if ((rc & 0xff) != SQLITE_CORRUPT) {
    fprintf(stderr, "the search answered %d, not corruption\n", rc);
    return 1;
  }
  return 0;
}

void reportsACorruptFullTextLeaf() {
  const std::string path = ::testing::TempDir() + "fts5-leaf-" + std::to_string(getpid()) + ".db";
  std::filesystem::remove(path);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(corruptLeafInChild(path)), ::testing::ExitedWithCode(0), "");
  std::filesystem::remove(path);
}

// ---- The table ----

struct Patch {
  const char* name;
  // One of these three says what the patch brings.
  std::function<void()> behaves{};  // run against the compiled library
  const char* adds = nullptr;       // a line it adds to the amalgamation
  const char* builds = nullptr;     // the build file it changes, named among the amalgamation's changed files
  const char* removes = nullptr;    // with adds: the line it replaces, gone from the amalgamation
};

const std::vector<Patch>& series() {
  static const std::vector<Patch> patches = {
      // Build files only: the amalgamation is made by our configure and
      // make, and compiled with our own options.
      {"10-520466-libsqlite3-depends-on-libdl.patch", {}, nullptr, "configure.ac"},
      {"10-520478-squash-bad-deps.patch", {}, nullptr, "Makefile.in"},
      {"20-hurd-locking-style.patch", {}, "#if SQLITE_ENABLE_LOCKING_STYLE || OS_VXWORKS || defined(__GNU__)"},
      {"30-cross.patch", {}, nullptr, "Makefile.in"},
      {"10-665363-disable-malloc-usable-size.patch", {}, nullptr, "configure.ac"},
      {"31-increase_SQLITE_MAX_DEFAULT_PAGE_SIZE_to_32k.patch",
       {},
       "# define SQLITE_MAX_DEFAULT_PAGE_SIZE 32768",
       nullptr,
       "# define SQLITE_MAX_DEFAULT_PAGE_SIZE 8192"},
      {"32-dynamic_link.patch", {}, nullptr, "Makefile.in"},
      {"02-use-packaged-lempar.c.patch", {}, nullptr, "tool/lemon.c"},
      {"40-amalgamation_configure.patch", {}, nullptr, "configure.ac"},
      {"41-fix_a_bug_in_the_NOT_NULL-IS_NULL_optimization.patch", keepsValueCheckedForNull},
      // Needs a separator of hundreds of megabytes to show: its line.
      {"50-CVE-2025-29087.patch", {}, "n += (argc-1)*(i64)nSep;", nullptr, "n += (argc-1)*nSep;"},
      {"51-CVE-2025-29088.patch", cutsLookasideSlotsToTheirLimit},
      {"52-CVE-2025-6965.patch", refusesMoreAggregateTermsThanColumns},
      // Needs an index with billions of tombstone pages to show: its line.
      {"53-CVE-2025-7709.patch",
       {},
       "const i64 nTomb = (i64)pIter->pSeg->nPgTombstone;",
       nullptr,
       "const int nTomb = pIter->pSeg->nPgTombstone;"},
      {"54-CVE-2026-11822_CVE-2026-11824.patch", reportsACorruptFullTextLeaf},
  };
  return patches;
}

TEST(DebianSQLite, TheLibraryIsTheRevisionTheTableDescribes) {
  EXPECT_STREQ(sqlite3_libversion(), "3.46.1");
  EXPECT_STREQ(pel_sqlite3_debian_revision(), kRevision)
      << "the compiled SQLite is built from another revision of Debian's package: read the patches it adds or "
         "drops and give each a row here";
  std::vector<std::string> applied;
  std::istringstream lines(pel_sqlite3_debian_patches());
  for (std::string l; std::getline(lines, l);) applied.push_back(l);
  std::vector<std::string> table;
  for (const auto& p : series()) table.push_back(p.name);
  EXPECT_EQ(applied, table) << "the patches applied, in order, are not the table's";
}

TEST(DebianSQLite, BuiltFromTheChangedSources) {
  // SQLite marks a source id made from files changed since its release: the
  // compiled library's own and the amalgamation's, which must be the same.
  const std::string id = sqlite3_sourceid();
  EXPECT_TRUE(id.ends_with("alt1")) << id;
  EXPECT_NE(amalgamation().find("#define SQLITE_SOURCE_ID      \"" + id + "\""), std::string::npos)
      << "the library was compiled from another amalgamation than " << PEL_SQLITE_AMALGAMATION;
}

TEST(DebianSQLite, EveryPatchOfTheSeriesIsIn) {
  ASSERT_FALSE(amalgamation().empty()) << PEL_SQLITE_AMALGAMATION;
  const std::string changed = changedFiles();
  for (const auto& p : series()) {
    SCOPED_TRACE(p.name);
    if (p.behaves) p.behaves();
    if (p.adds) {
      EXPECT_NE(amalgamation().find(p.adds), std::string::npos) << "missing: " << p.adds;
    }
    if (p.removes) {
      EXPECT_EQ(amalgamation().find(p.removes), std::string::npos) << "still there: " << p.removes;
    }
    if (p.builds) {
      EXPECT_NE(changed.find("**    " + std::string(p.builds) + "\n"), std::string::npos) << changed;
    }
  }
}

}  // namespace
}  // namespace pel::sqlite
