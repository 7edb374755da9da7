#include "internal/store/raw.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

TEST(ChainHash, KnownAnswers) {
  const std::string first = ChainHash("", base::Sha256("hello"), 1700000000000);
  EXPECT_EQ(base::Hex(first), "db59dfe2cac98412261282b5f454ad4c16a2d40ba8cb41350b1b6eb1d8719cbf");
  EXPECT_EQ(base::Hex(ChainHash(first, base::Sha256("world"), 1700000000005)),
            "e523688acb6d9eab7b25345e374f2e613ed59a2732a413353253d6261f9cb83f");
  // The time is two's complement, big-endian.
  EXPECT_EQ(base::Hex(ChainHash("", base::Sha256("hello"), -1)),
            "3cca06e539f4b5349fb99f2cb2fa97d0f9e8180ec0512c2b8b4b810b0fa75edf");
}

TEST(RawLog, AppendsChainAndShareTheTransactionTime) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::atomic<int64_t> now = 1700000000000;
  base::ScopedClock clock([&] { return now.load(); });
  int64_t a = 0, b = 0;
  MustWrite(*db, [&](Tx& tx) -> Status {
    auto r1 = AppendRaw(tx, "md_live", "message", "hello");
    auto r2 = AppendRaw(tx, "md_live", "message", "world");
    if (!r1 || !r2) return base::Fail("append failed");
    a = *r1, b = *r2;
    return {};
  });
  EXPECT_LT(a, b);
  auto c = db->Read(base::Context());
  ASSERT_TRUE(c);
  auto row = (*c)->QueryRow("SELECT received_at, hex(chain_sha256) FROM raw_event WHERE raw_id=?", b);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), now) << "both rows of one transaction carry its Now";
  std::string second = ChainHash(ChainHash("", base::Sha256("hello"), now), base::Sha256("world"), now);
  EXPECT_EQ(base::AsciiLower(row->Text(1)), base::Hex(second));
  EXPECT_EQ(ReadMeta(**c, "raw_chain_head"), base::Hex(second));
  { auto done = std::move(*c); }  // what follows reads on connections of its own

  // A rolled-back append leaves neither row nor head.
  auto s = db->Write(base::Context(), [&](Tx& tx) -> Status {
    if (auto r = AppendRaw(tx, "md_live", "message", "lost"); !r) return std::unexpected(r.error());
    return base::Fail("callback failed");
  });
  EXPECT_FALSE(s);
  EXPECT_EQ(db->Meta("raw_chain_head"), base::Hex(second));
  auto v = VerifyChain(*db, base::Context());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->checked, 2);
  EXPECT_EQ(v->bad, 0);

  MustWrite(*db, [&](Tx& tx) { return MarkNormalized(tx, a); });
  MustWrite(*db, [&](Tx& tx) { return MarkNormalized(tx, 9999); });  // unknown id: no error
  auto after = db->Read(base::Context());
  ASSERT_TRUE(after);
  EXPECT_EQ(*(*after)->QueryInt("SELECT normalized_at FROM raw_event WHERE raw_id=?", a), now);
  EXPECT_TRUE((*after)->QueryRow("SELECT 1 FROM raw_event WHERE raw_id=? AND normalized_at IS NULL", b));
}

TEST(RawLog, EmptyLogVerifies) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  auto v = VerifyChain(*db, base::Context());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->checked, 0);
  EXPECT_EQ(v->bad, 0);
}

TEST(RawLog, TamperingIsFoundAtTheFirstBadRow) {
  struct Case {
    const char* label;
    const char* sql;  // run on a log of rows 1..5
    int64_t bad, checked;
  } cases[] = {
      {"payload byte changed", "UPDATE raw_event SET payload=X'00' WHERE raw_id=3", 3, 3},
      {"time changed", "UPDATE raw_event SET received_at=received_at+1 WHERE raw_id=4", 4, 4},
      {"row removed", "DELETE FROM raw_event WHERE raw_id=2", 3, 2},
      {"rows swapped",
       "UPDATE raw_event SET payload=CASE raw_id WHEN 2 THEN (SELECT payload FROM raw_event WHERE raw_id=3) "
       "ELSE (SELECT payload FROM raw_event WHERE raw_id=2) END, "
       "payload_sha256=CASE raw_id WHEN 2 THEN (SELECT payload_sha256 FROM raw_event WHERE raw_id=3) "
       "ELSE (SELECT payload_sha256 FROM raw_event WHERE raw_id=2) END WHERE raw_id IN (2,3)",
       2, 2},
      {"first row's hash stored wrong", "UPDATE raw_event SET payload_sha256=X'00' WHERE raw_id=1", 1, 1},
      {"last row removed stays unnoticed by the chain", "DELETE FROM raw_event WHERE raw_id=5", 0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    auto db = MustOpen(dir.path());
    std::atomic<int64_t> now = 1700000000000;
    base::ScopedClock clock([&] { return now.load(); });
    for (int i = 1; i <= 5; ++i) {
      now += 1000;
      MustWrite(*db, [&](Tx& tx) -> Status {
        auto r = AppendRaw(tx, "export_txt", "file", "payload " + std::to_string(i));
        if (!r) return std::unexpected(r.error());
        return {};
      });
    }
    {
      auto conn = db->Read(base::Context());
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->ExecScript(c.sql));
    }
    auto v = VerifyChain(*db, base::Context());
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->bad, c.bad);
    EXPECT_EQ(v->checked, c.checked);
  }
}

// A process killed in the middle of appending leaves a log that verifies, with
// the head on its last row.
TEST(RawLog, SurvivesAKilledWriter) {
  // The writer reports each commit through a pipe and keeps writing after it has
  // reported enough; the kill lands once the log is deep enough for interior
  // pages to be rebalanced, whatever the machine's speed.
  constexpr int kRowsPerTx = 20;
  constexpr int kReported = 400;  // 8,000 rows of 1 KiB: several B-tree levels
  TempDir dir;
  { auto db = MustOpen(dir.path()); }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    auto db = Open(dir.path());
    if (!db) _exit(3);
    std::string payload(1024, 'x');
    for (int i = 0;; ++i) {
      auto s = (*db)->Write(base::Context(), [&](Tx& tx) -> Status {
        for (int k = 0; k < kRowsPerTx; ++k) {
          if (auto r = AppendRaw(tx, "md_live", "message", payload + std::to_string(i)); !r)
            return std::unexpected(r.error());
        }
        return {};
      });
      if (!s) _exit(4);
      if (i < kReported) {
        char one = 1;
        if (write(fds[1], &one, 1) != 1) _exit(5);
      }
    }
  }
  close(fds[1]);
  int commits = 0;
  char buf[64];
  while (commits < kReported) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;  // the writer died before reporting enough
    commits += static_cast<int>(n);
  }
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with " << WEXITSTATUS(status);
  ASSERT_GE(commits, kReported);

  auto db = MustOpen(dir.path());
  auto v = VerifyChain(*db, base::Context());
  ASSERT_TRUE(v);
  EXPECT_GE(v->checked, kReported * kRowsPerTx) << "every reported commit survives";
  EXPECT_EQ(v->checked % kRowsPerTx, 0) << "a transaction is all or nothing";
  EXPECT_EQ(v->bad, 0);
  auto c = db->Read(base::Context());
  ASSERT_TRUE(c);
  auto last = (*c)->QueryRow("SELECT lower(hex(chain_sha256)) FROM raw_event ORDER BY raw_id DESC LIMIT 1");
  ASSERT_TRUE(last);
  EXPECT_EQ(ReadMeta(**c, "raw_chain_head"), last->Text(0));
}

}  // namespace
}  // namespace pel::store
