#include <gtest/gtest.h>

#include "internal/listener/workers.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::listener {
namespace {

// The query plan's lines of a statement.
std::vector<std::string> planOf(sqlite::Conn& c, const std::string& sql) {
  std::vector<std::string> lines;
  auto st = c.Each("EXPLAIN QUERY PLAN " + sql, [&](const sqlite::Stmt& s) { lines.push_back(s.Text(3)); });
  EXPECT_TRUE(st) << sql << ": " << st.error().Message();
  return lines;
}

// The workers' periodic queries run every few seconds on an archive of any
// size: none may walk the raw log, the messages, the media rows or the gaps.
TEST(PlanTest, PeriodicQueriesUseTheirIndexes) {
  store::testutil::TempDir dir;
  auto db = store::testutil::MustOpen(dir.path());
  // Statistics as a large archive has them, so the planner chooses as it
  // would there.
  store::testutil::MustWrite(*db, [](store::Tx& tx) {
    return tx.Conn().ExecScript(
        "ANALYZE;"
        "INSERT OR REPLACE INTO sqlite_stat1(tbl, idx, stat) VALUES "
        "('raw_event', NULL, '2000000'), ('raw_event', 'raw_pending', '20 10 1'),"
        "('message', NULL, '1000000'), ('message', 'm_chat_ts', '1000000 2000 2 1'),"
        "('message', 'm_stanza', '1000000 1'),"
        "('message_media', NULL, '300000'), ('message_media', 'mm_queue', '300000 30000 10'),"
        "('message_media', 'mm_fetchable', '300 150 10'),"
        "('gap', NULL, '5000'), ('gap', 'gap_open', '5000 1000 5'),"
        "('chat', NULL, '2000'), ('chat_keep', NULL, '2000'), ('chat_keep_held', NULL, '500');"
        "ANALYZE sqlite_schema;");
  });
  struct Want {
    const char* name;
    std::vector<std::string> uses;  // plan lines that must appear (substrings)
  } wants[] = {
      {"history notifications", {"raw_pending"}},
      {"history blobs", {"raw_pending"}},
      {"bring-in", {}},
      {"media jobs", {"mm_fetchable"}},
      {"history anchor", {"SEARCH m USING INDEX"}},
      {"undecryptable gaps", {"gap_open"}},
  };
  auto lease = db->Read(base::Context::Background());
  ASSERT_TRUE(lease.has_value());
  for (const auto& q : periodicQueries()) {
    SCOPED_TRACE(q.name);
    const auto lines = planOf(**lease, q.sql);
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    for (const auto& l : lines) {
      for (const char* big : {"SCAN r", "SCAN raw_event", "SCAN m ", "SCAN m\n", "SCAN mm", "SCAN message", "SCAN g ",
                              "SCAN gap", "SCAN x"}) {
        EXPECT_NE((l + "\n").rfind(big, 0), 0u) << all;
      }
    }
    for (const auto& w : wants) {
      if (q.name != w.name) continue;
      for (const auto& u : w.uses) EXPECT_NE(all.find(u), std::string::npos) << u << " in\n" << all;
    }
  }
}

}  // namespace
}  // namespace pel::listener
