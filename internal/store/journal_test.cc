#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "internal/store/internal.h"
#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

struct RawRow {
  std::string source, payload;
  int64_t received_at = 0;
  bool normalised = false;
  bool operator==(const RawRow&) const = default;
};

std::vector<RawRow> rawLog(DB& db) {
  std::vector<RawRow> out;
  auto c = db.Read(base::Context());
  EXPECT_TRUE(c);
  if (!c) return out;
  auto s = (*c)->Each("SELECT source, payload, received_at, normalized_at IS NOT NULL FROM raw_event ORDER BY raw_id",
                      [&](const sqlite::Stmt& row) {
                        out.push_back({row.Text(0), std::string(row.BlobView(1)), row.Int(2), row.Int(3) != 0});
                      });
  EXPECT_TRUE(s) << s.error().Message();
  return out;
}

void expectChainHolds(DB& db) {
  auto check = VerifyChain(db, base::Context());
  ASSERT_TRUE(check) << check.error().Message();
  EXPECT_EQ(check->bad, 0) << "the raw log's chain breaks at this row";
}

// Marks the raw event as derived, as live capture's normalisation does.
Status markDerived(Tx& tx, int64_t raw) { return MarkNormalized(tx, raw); }

// A live event saved while a bulk write (an import) holds the archive is
// confirmed before that write ends, from the raw journal; once the archive
// is free it is filed after what the bulk write kept, in the order events
// came, and the chain holds. A stopped bulk write keeps nothing, the live
// events stay.
TEST(SaveRawFirst, NeverWaitsBehindABulkWrite) {
  struct {
    const char* label;
    bool bulkCommits;
  } cases[] = {{"the import completes", true}, {"the import is stopped", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempDir dir;
    auto db = MustOpen(dir.path());
    std::atomic<int64_t> now{1'000'000};
    base::ScopedClock clock([&] { return now.load(); });
    std::latch holding(1), release(1);
    std::atomic<bool> bulkEnded{false};
    std::thread bulk([&] {
      auto s = db->Write(base::Context(), [&](Tx& tx) -> Status {
        Tx::WholeWrite whole(tx);
        if (auto r = AppendRaw(tx, "export_txt", "export_file:chat.txt", "the export"); !r)
          return std::unexpected(r.error());
        holding.count_down();
        release.wait();
        if (!tc.bulkCommits) return base::Fail(base::kCancelled);
        return {};
      });
      EXPECT_EQ(s.has_value(), tc.bulkCommits);
      bulkEnded = true;
    });
    holding.wait();
    now += 5;
    int derived = 0;
    auto derive = [&](Tx&, int64_t) -> Status {
      ++derived;
      return {};
    };
    auto first = db->SaveRawFirst(base::Context(), "md_live", "message", "live one", derive);
    now += 5;
    auto second = db->SaveRawFirst(base::Context(), "md_live", "message", "live two", derive);
    // Confirmed while the bulk write still holds the archive.
    EXPECT_FALSE(bulkEnded.load());
    ASSERT_TRUE(first) << first.error().Message();
    ASSERT_TRUE(second) << second.error().Message();
    EXPECT_EQ(*first, DB::Saved::journaled);
    EXPECT_EQ(*second, DB::Saved::journaled);
    release.count_down();
    bulk.join();
    db->SettleJournal();
    EXPECT_EQ(derived, 0) << "a journaled event is filed raw-only";
    std::vector<RawRow> want;
    if (tc.bulkCommits) want.push_back({"export_txt", "the export", 1'000'000, false});
    want.push_back({"md_live", "live one", 1'000'005, false});
    want.push_back({"md_live", "live two", 1'000'010, false});
    EXPECT_EQ(rawLog(*db), want);
    expectChainHolds(*db);

    // With the archive free and nothing kept, a save is filed at once with
    // what it derives.
    auto direct = db->SaveRawFirst(base::Context(), "md_live", "message", "live three", markDerived);
    ASSERT_TRUE(direct) << direct.error().Message();
    EXPECT_EQ(*direct, DB::Saved::filed);
    auto log = rawLog(*db);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().payload, "live three");
    EXPECT_TRUE(log.back().normalised);
    expectChainHolds(*db);
  }
}

// A write that is not a bulk one is waited for: the save goes into the raw
// log itself, right after it.
TEST(SaveRawFirst, WaitsForAnOrdinaryWrite) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::latch holding(1), release(1);
  std::thread writer([&] {
    auto s = db->Write(base::Context(), [&](Tx& tx) -> Status {
      holding.count_down();
      release.wait();
      return tx.SetMeta("a pin", "1");
    });
    EXPECT_TRUE(s) << s.error().Message();
  });
  holding.wait();
  std::atomic<bool> saved{false};
  std::thread save([&] {
    auto r = db->SaveRawFirst(base::Context(), "md_live", "message", "live", markDerived);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, DB::Saved::filed);
    saved = true;
  });
  release.count_down();
  writer.join();
  save.join();
  EXPECT_TRUE(saved.load());
  auto log = rawLog(*db);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].normalised);
  EXPECT_EQ(db->Meta("a pin"), "1");
}

// An entry the archive says was filed meanwhile (by another copy of the
// program on this data folder, which shares the journal file) is not filed
// again.
TEST(SaveRawFirst, AnEntryFiledElsewhereIsNotFiledAgain) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::latch holding(1), saved(1);
  std::thread bulk([&] {
    auto s = db->Write(base::Context(), [&](Tx& tx) -> Status {
      Tx::WholeWrite whole(tx);
      holding.count_down();
      saved.wait();
      if (auto r = AppendRaw(tx, "md_live", "message", "one"); !r) return std::unexpected(r.error());
      return tx.SetMeta(kJournalFiledKey, "1");
    });
    EXPECT_TRUE(s) << s.error().Message();
  });
  holding.wait();
  for (const char* p : {"one", "two"}) {
    auto r = db->SaveRawFirst(base::Context(), "md_live", "message", p, markDerived);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, DB::Saved::journaled);
  }
  saved.count_down();
  bulk.join();
  db->SettleJournal();
  std::vector<std::string> got;
  for (const auto& r : rawLog(*db)) got.push_back(r.payload);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(db->Meta(kJournalFiledKey), "2");
  expectChainHolds(*db);
}

// After the journal ran empty the hook is called, on the journal's thread.
TEST(SaveRawFirst, TellsWhenTheJournalIsFiled) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  std::latch filed(1);
  db->OnJournalFiled([&] { filed.count_down(); });
  std::latch holding(1), release(1);
  std::thread bulk([&] {
    auto s = db->Write(base::Context(), [&](Tx& tx) -> Status {
      Tx::WholeWrite whole(tx);
      holding.count_down();
      release.wait();
      return {};
    });
    EXPECT_TRUE(s);
  });
  holding.wait();
  auto r = db->SaveRawFirst(base::Context(), "md_live", "message", "live", markDerived);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DB::Saved::journaled);
  release.count_down();
  bulk.join();
  filed.wait();
  db->OnJournalFiled(nullptr);
  EXPECT_EQ(rawLog(*db).size(), 1u);
}

// Entries the journal file still holds when the program stopped are filed at
// the next open, except those the archive says were filed already (a stop
// between the filing's commit and the file's clean-up); a journal file made
// anew numbers on above the last one filed.
TEST(RawJournalFile, FiledAtOpenOnceEach) {
  struct {
    const char* label;
    int64_t filedBefore;  // the archive's note of the last entry filed
    std::vector<std::string> want;
  } cases[] = {
      {"nothing filed yet", 0, {"one", "two", "three"}},
      {"stopped after filing the first", 1, {"two", "three"}},
      {"stopped after filing all", 3, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempDir dir;
    {
      auto db = MustOpen(dir.path());
      MustWrite(*db, [&](Tx& tx) { return tx.SetMeta(kJournalFiledKey, std::to_string(tc.filedBefore)); });
    }
    {
      // As the program left it: entries kept, never started filing.
      auto j = RawJournal::Open(dir.path() / "raw-journal.db", 0);
      ASSERT_TRUE(j) << j.error().Message();
      for (const char* p : {"one", "two", "three"}) ASSERT_TRUE((*j)->Add("md_live", "message", p, 7));
    }
    auto db = MustOpen(dir.path());
    db->SettleJournal();
    std::vector<std::string> got;
    for (const auto& r : rawLog(*db)) got.push_back(r.payload);
    EXPECT_EQ(got, tc.want);
    expectChainHolds(*db);
    EXPECT_EQ(db->Meta(kJournalFiledKey), "3");
  }

  TempDir dir;
  auto j = RawJournal::Open(dir.path() / "raw-journal.db", 41);
  ASSERT_TRUE(j);
  ASSERT_TRUE((*j)->Add("md_live", "message", "after a lost file", 7));
  auto c = sqlite::Conn::Open(SQLiteURI(dir.path() / "raw-journal.db"));
  ASSERT_TRUE(c);
  auto seq = (*c)->QueryInt("SELECT seq FROM raw_arrival");
  ASSERT_TRUE(seq);
  EXPECT_EQ(*seq, 42);
}

}  // namespace
}  // namespace pel::store
