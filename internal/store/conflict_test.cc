#include "internal/store/conflict.h"

#include <gtest/gtest.h>

#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

std::vector<std::string> conflicts(DB& db) {
  std::vector<std::string> out;
  auto c = db.Read(base::Context());
  EXPECT_TRUE(c);
  EXPECT_TRUE((*c)->Each(
      "SELECT COALESCE(message_id,'∅') || '|' || COALESCE(field,'∅') || '|' || COALESCE(existing_value,'∅') || '|' "
      "|| COALESCE(incoming_value,'∅') || '|' || COALESCE(incoming_raw,'∅') || '|' || detected_at "
      "FROM ingest_conflict ORDER BY conflict_id",
      [&](const sqlite::Stmt& r) { out.push_back(r.Text(0)); }));
  return out;
}

TEST(Conflict, RecordsBothValues) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  base::ScopedClock clock([] { return int64_t{1700000000000}; });
  MustWrite(*db, [](Tx& tx) -> Status {
    conflict(tx, 12, "body", "stored text", "incoming text", 34);
    conflict(tx, 12, "caption", "", "new caption", 0);
    return {};
  });
  EXPECT_EQ(conflicts(*db), (std::vector<std::string>{"12|body|stored text|incoming text|34|1700000000000",
                                                      "12|caption|∅|new caption|∅|1700000000000"}));
}

// A conflict that can't be recorded must not cost the write that found it.
TEST(Conflict, FailureIsIgnored) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TRIGGER fail_conflict BEFORE INSERT ON ingest_conflict BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  });
  MustWrite(*db, [](Tx& tx) -> Status {
    conflict(tx, 1, "body", "a", "b", 0);
    return tx.SetMeta("after_conflict", "yes");
  });
  EXPECT_EQ(db->Meta("after_conflict"), "yes");
  EXPECT_TRUE(conflicts(*db).empty());
}

}  // namespace
}  // namespace pel::store
