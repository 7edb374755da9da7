#include "internal/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"

namespace pel::sqlite {
namespace {

std::string memURI(const char* name) { return std::string("file:") + name + "?mode=memory&cache=shared"; }

TEST(Conn, BindAndReadEveryType) {
  auto c = Conn::Open("file::memory:");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d REAL, e TEXT)"));
  std::optional<std::string> none;
  ASSERT_TRUE((*c)->Exec("INSERT INTO t VALUES(?,?,?,?,?)", int64_t{42}, std::string("héllo"),
                         Blob{std::string_view("\0\1", 2)}, 1.5, none));
  auto r = (*c)->QueryRow("SELECT a,b,c,d,e FROM t");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Int(0), 42);
  EXPECT_EQ(r->Text(1), "héllo");
  EXPECT_EQ(r->Text(2), std::string("\0\1", 2));
  EXPECT_DOUBLE_EQ(r->Double(3), 1.5);
  EXPECT_TRUE(r->IsNull(4));
  auto missing = (*c)->QueryRow("SELECT a FROM t WHERE a=?", 7);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoRows));
}

TEST(Conn, NestedUseOfOneStatementAndErrors) {
  auto c = Conn::Open("file::memory:");
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->ExecScript("CREATE TABLE t(a INTEGER PRIMARY KEY); INSERT INTO t VALUES(1),(2),(3)"));
  int64_t sum = 0;
  auto s = (*c)->Each("SELECT a FROM t ORDER BY a", [&](const Stmt& row) -> base::Status {
    auto inner = (*c)->QueryInt("SELECT a FROM t ORDER BY a");  // the same text while busy
    if (!inner) return std::unexpected(inner.error());
    sum += row.Int(0) * *inner;
    return {};
  });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(sum, 6);
  auto dup = (*c)->Exec("INSERT INTO t VALUES(1)");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(kConstraint));
  EXPECT_FALSE((*c)->Exec("SELEC nonsense"));
}

TEST(Conn, CancelledContextFailsSteps) {
  auto c = Conn::Open("file::memory:");
  ASSERT_TRUE(c);
  auto [ctx, cancel] = base::Context().WithCancel();
  (*c)->BindContext(&ctx);
  EXPECT_TRUE((*c)->QueryInt("SELECT 1"));
  cancel();
  auto r = (*c)->QueryInt("SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled));
  (*c)->BindContext(nullptr);
}

TEST(Conn, DeadlineInterruptsLongQuery) {
  auto c = Conn::Open("file::memory:");
  ASSERT_TRUE(c);
  auto ctx = base::Context().WithTimeout(std::chrono::milliseconds(50));
  (*c)->BindContext(&ctx);
  auto r = (*c)->QueryInt("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n) SELECT count(*) FROM n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadline));
  (*c)->BindContext(nullptr);
}

TEST(Conn, UntrustedOpensReadOnlyAndDefensive) {
  char tmpl[] = "/tmp/pel-sqlite-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string uri = "file://" + dir + "/outside.db";
  {
    auto w = Conn::Open(uri);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->ExecScript("CREATE TABLE t(a); INSERT INTO t VALUES(7);"));
  }
  auto missing = Conn::OpenUntrusted("file://" + dir + "/missing.db");
  EXPECT_FALSE(missing) << "an untrusted open never creates the file";

  struct Case {
    const char* label;
    bool readWrite;
  };
  for (const Case& c : {Case{"read-only", false}, Case{"read-write copy", true}}) {
    SCOPED_TRACE(c.label);
    auto r = Conn::OpenUntrusted(uri, c.readWrite);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)->QueryInt("SELECT a FROM t").value_or(-1), 7);
    EXPECT_EQ((*r)->QueryInt("PRAGMA trusted_schema").value_or(-1), 0);
    EXPECT_EQ((*r)->QueryInt("PRAGMA cell_size_check").value_or(-1), 1);
    EXPECT_EQ(static_cast<bool>((*r)->Exec("INSERT INTO t VALUES(8)")), c.readWrite);
    // Defensive mode: the schema can't be rewritten by hand.
    EXPECT_FALSE((*r)->ExecScript("PRAGMA writable_schema=ON; UPDATE sqlite_schema SET sql='x' WHERE name='t';"));
  }
  std::filesystem::remove_all(dir);
}

TEST(Pool, BoundedAndClosed) {
  auto p = Pool::Open(memURI("pooltest"), 2, nullptr);
  ASSERT_TRUE(p);
  base::Context ctx;
  NestedLeasesForTests fill;  // this thread fills the pool
  auto a = (*p)->Acquire(ctx);
  auto b = (*p)->Acquire(ctx);
  ASSERT_TRUE(a && b);
  auto shortCtx = base::Context().WithTimeout(std::chrono::milliseconds(30));
  auto c = (*p)->Acquire(shortCtx);
  ASSERT_FALSE(c) << "a third connection must wait";
  EXPECT_TRUE(c.error().Is(base::kDeadline));
  std::jthread closer([&] { (*p)->Close(std::chrono::seconds(5)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto drop = std::move(*a); }
  { auto drop = std::move(*b); }
  closer.join();
  auto d = (*p)->Acquire(ctx);
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(base::kClosed));
}

// A thread that holds a connection asks for no second one: a debug build stops
// there, and otherwise it gets one only when one is free, never waiting.
TEST(Pool, AHolderNeverWaitsForASecond) {
  auto p = Pool::Open(memURI("nested"), 2, nullptr);
  ASSERT_TRUE(p);
  base::Context ctx;
  auto a = (*p)->Acquire(ctx);
  ASSERT_TRUE(a);
  EXPECT_TRUE((*p)->HeldHere());
  std::jthread([&] { EXPECT_FALSE((*p)->HeldHere()) << "held by another thread"; });
#ifndef NDEBUG
  EXPECT_DEATH((void)(*p)->Acquire(ctx), "holds a connection asks for a second one");
#else
  {
    auto b = (*p)->Acquire(ctx);
    ASSERT_TRUE(b) << "one is free";
    auto c = (*p)->Acquire(ctx);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().Is(kNested));
  }
#endif
  // Another thread waits as always, and is counted while it waits.
  auto b = (*p)->TryAcquire(ctx);
  ASSERT_TRUE(b);
  EXPECT_FALSE((*p)->TryAcquire(ctx)) << "none is free: nullopt, no wait";
  std::jthread waiter([&] { EXPECT_TRUE((*p)->Acquire(ctx)); });
  while ((*p)->Waiting() == 0) std::this_thread::yield();
  { auto drop = std::move(*b); }
  waiter.join();
  EXPECT_EQ((*p)->Waiting(), 0);
}

// While a commit hook is set, commits report the log's size and leave the
// copying to the hook's owner: the log grows past SQLite's own mark of 1000
// pages, and one checkpoint from another connection empties it for the next
// writes. Cleared, the connection checkpoints by itself again.
TEST(Conn, CommitHookTakesOverCheckpoints) {
  char tmpl[] = "/tmp/pel-sqlite-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string uri = "file://" + dir + "/wal.db";
  auto w = Conn::Open(uri);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->ExecScript("PRAGMA journal_mode=WAL; PRAGMA page_size=4096; CREATE TABLE t(a BLOB)"));
  std::vector<int> seen;
  (*w)->OnCommit([&](int pages) {
    seen.push_back(pages);
    return false;
  });
  // About 2 pages a commit: 800 commits pass the mark well.
  for (int i = 0; i < 800; ++i) ASSERT_TRUE((*w)->Exec("INSERT INTO t VALUES(zeroblob(5000))"));
  ASSERT_EQ(seen.size(), 800u);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "nothing was copied back by a commit";
  EXPECT_GT(seen.back(), 1000);

  auto other = Conn::Open(uri);
  ASSERT_TRUE(other);
  auto ck = (*other)->QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(ck);
  EXPECT_EQ(ck->Int(0), 0) << "not blocked";
  EXPECT_EQ(ck->Int(1), ck->Int(2)) << "every frame copied";
  ASSERT_TRUE((*w)->Exec("INSERT INTO t VALUES(zeroblob(5000))"));
  EXPECT_LT(seen.back(), 10) << "the next write starts the log again";

  // A hook that asks for the copy has it made before the commit returns, so
  // the log starts again at the next write and stays near the mark asked at.
  seen.clear();
  (*w)->OnCommit([&](int pages) {
    seen.push_back(pages);
    return pages >= 500;
  });
  for (int i = 0; i < 800; ++i) ASSERT_TRUE((*w)->Exec("INSERT INTO t VALUES(zeroblob(5000))"));
  ASSERT_EQ(seen.size(), 800u);
  EXPECT_LT(*std::max_element(seen.begin(), seen.end()), 510);
  EXPECT_FALSE(std::is_sorted(seen.begin(), seen.end())) << "the log started again";

  (*w)->OnCommit(nullptr);
  for (int i = 0; i < 800; ++i) ASSERT_TRUE((*w)->Exec("INSERT INTO t VALUES(zeroblob(5000))"));
  EXPECT_EQ(seen.size(), 800u) << "no hook called once cleared";
  auto pages = (*other)->QueryRow("PRAGMA wal_checkpoint(PASSIVE)");
  ASSERT_TRUE(pages);
  EXPECT_LT(pages->Int(1), 1000) << "SQLite checkpointed by itself";
  std::filesystem::remove_all(dir);
}

// text_holds finds a phrase in a row's texts exactly where a MATCH of that
// phrase in a trigram table of those texts (the archive's options) finds the
// row: folded case and diacritics, marks that fold away, scripts without
// case, digits, a phrase across two columns (never), phrases of fewer than
// three characters (never), a NUL that ends a text, and a list of phrases
// (any of them).
TEST(TextHolds, FindsWhatTheTrigramIndexFinds) {
  auto c = Conn::Open("file::memory:");
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(
      (*c)->ExecScript("CREATE TABLE texts(id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT);"
                       "CREATE VIRTUAL TABLE tri USING fts5(a, b, c, content='texts', content_rowid='id', "
                       "tokenize='trigram case_sensitive 0 remove_diacritics 1');"));
  const std::vector<std::vector<std::optional<std::string>>> rows = {
      {"The Fridge motor", std::nullopt, "fridge.jpg"},
      {"the fridge", "motor broke", std::nullopt},
      {"CAFÉ crème brûlée", "naïve", std::nullopt},
      {"cafe\xCC\x81 e\xCC\x81te\xCC\x81", std::nullopt, std::nullopt},
      {"কম্প্রেসর নষ্ট", "ফ্রিজ ঠান্ডা হয় না", std::nullopt},
      {"SR ০১২৩৪৫৬ and 0123456", "İstanbul ǅemal", std::nullopt},
      {std::string("before\0after fridge", 19), "ab", "x"},
      {"aé", "", std::nullopt},
      {"emoji 🧊🧊🧊 ice", "ΣΊΣΥΦΟΣ", std::nullopt},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_TRUE((*c)->Exec("INSERT INTO texts(id, a, b, c) VALUES(?, ?, ?, ?)", static_cast<int64_t>(i + 1), rows[i][0],
                           rows[i][1], rows[i][2]));
  }
  ASSERT_TRUE((*c)->ExecScript("INSERT INTO tri(tri) VALUES('rebuild')"));
  const struct {
    std::vector<std::string> phrases;
    std::vector<int64_t> rows;  // as the index finds them
  } asks[] = {
      {{"fridge"}, {1, 2}},
      {{"FRIDGE"}, {1, 2}},
      {{"ridge m"}, {1}},
      {{"fridge motor"}, {1}},  // never across two texts of a row
      {{"motor"}, {1, 2}},
      {{"cafe"}, {3, 4}},
      {{"CAFÉ"}, {3, 4}},
      {{"creme"}, {3}},
      {{"brulee"}, {3}},
      {{"naive"}, {3}},
      {{"ete"}, {4}},
      {{"e\xCC\x81te\xCC\x81"}, {4}},
      {{"কম্প্রে"}, {5}},
      {{"নষ্ট"}, {5}},
      {{"ঠান্ডা হয়"}, {5}},
      {{"০১২৩"}, {6}},
      {{"0123"}, {6}},
      {{"istanbul"}, {6}},
      {{"i̇stanbul"}, {6}},
      {{"ǆemal"}, {6}},
      {{"after"}, {}},  // beyond a NUL
      {{"before"}, {7}},
      {{"ab"}, {}},
      {{"aé"}, {}},
      {{"🧊🧊🧊"}, {9}},
      {{"σίσυφος"}, {9}},
      {{"ΣΥΦΟΣ"}, {9}},
      {{"zzz", "cafe"}, {3, 4}},
      {{"zzz", "qqq"}, {}},
      {{"fr"}, {}},
      {{"fridge.jpg"}, {1}},
      {{"e f"}, {1, 2}},
      {{""}, {}},
  };
  for (const auto& ask : asks) {
    const auto& phrases = ask.phrases;
    std::string label, query;
    for (const auto& p : phrases) {
      label += (label.empty() ? "" : " | ") + p;
      std::string quoted = "\"";
      for (char ch : p) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      query += (query.empty() ? "" : " OR ") + quoted + "\"";
    }
    SCOPED_TRACE(label);
    std::vector<int64_t> byIndex, byRow;
    auto m = (*c)->Each(
        "SELECT rowid FROM tri WHERE tri MATCH ? ORDER BY rowid", [&](const Stmt& st) { byIndex.push_back(st.Int(0)); },
        query);
    ASSERT_TRUE(m) << m.error().Message();
    base::OrderedJson list = phrases;
    auto h = (*c)->Each(
        "SELECT id FROM texts WHERE text_holds(?, a, b, c) ORDER BY id",
        [&](const Stmt& st) { byRow.push_back(st.Int(0)); }, list.dump());
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(byIndex, ask.rows);
    EXPECT_EQ(byRow, byIndex);
  }
  // What isn't a list of phrases is an error of the statement.
  EXPECT_FALSE((*c)->QueryInt("SELECT text_holds('fridge', 'the fridge')"));
}

}  // namespace
}  // namespace pel::sqlite
