#include "internal/store/hold.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/unicode.h"
#include "internal/store/keep.h"
#include "internal/store/testutil/media_archive.h"
#include "internal/store/vault.h"

namespace pel::store {
namespace {

namespace fs = std::filesystem;
using testutil::MustWrite;

// A hash as SQLite's hex() shows it.
std::string upperHex(std::string_view bytes) { return base::ToUpper(base::Hex(bytes)); }

TEST(ParseHold, OnlyTheExactDecimalFormOfAChoice) {
  struct Case {
    const char* text;
    int days;
  } cases[] = {
      {"0", 0},   {"7", 7},   {"14", 14}, {"30", 30}, {"60", 60}, {"", 30},
      {"13", 30}, {"07", 30}, {" 7", 30}, {"7 ", 30}, {"45", 30}, {"-7", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(parseHold(c.text), c.days);
  }
  EXPECT_EQ(holdUntil(1'000, 0), int64_t{4'611'686'018'427'387'904});
  EXPECT_EQ(holdUntil(1'000, 7), 1'000 + 7 * 86'400'000LL);
}

class Hold : public testutil::MediaArchiveTest {
 protected:
  // A message of chatID sent at ts with a media row naming sha (none when empty).
  int64_t message(std::string_view chatID, int64_t ts, std::string_view sha = {}) {
    int64_t id = testutil::MediaMessage(*db_, chatID);
    MustWrite(*db_, [&](Tx& tx) -> Status {
      if (auto s = tx.Conn().Exec("UPDATE message SET ts_sent=? WHERE message_id=?", ts, id); !s) return s;
      if (sha.empty()) return {};
      return AttachStored(tx, id, sha, {});
    });
    return id;
  }
  // Stores bytes in the vault and registers them.
  Stored file(const std::string& bytes) {
    std::istringstream in(bytes);
    auto r = db_->TheVault().Put(in, {}, "image/jpeg");
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    MustWrite(*db_, [&](Tx& tx) { return RegisterObject(tx, r->sha256, r->size_bytes, "image/jpeg", r->rel_path); });
    return *r;
  }
  bool onDisk(const Stored& s) {
    auto p = db_->TheVault().Abs(s.rel_path);
    return p && fs::exists(*p);
  }
  void hold(int64_t id) {
    MustWrite(*db_, [&](Tx& tx) { return HoldMedia(tx, id); });
  }
  std::string value(std::string_view sql, int64_t arg) {
    auto c = db_->Read(bg_);
    EXPECT_TRUE(c);
    auto r = (*c)->QueryRow(sql, arg);
    if (!r) return "none";
    if (r->IsNull(0)) return "NULL";
    return r->Text(0);
  }
  std::string until(int64_t id) { return value("SELECT until FROM media_hold WHERE message_id=?", id); }
  std::string media(int64_t id) {
    return value(
        "SELECT fetch_status||'|'||CASE WHEN sha256 IS NULL THEN 'NULL' ELSE hex(sha256) END||'|'||"
        "COALESCE(last_error,'NULL') "
        "FROM message_media WHERE message_id=?",
        id);
  }
  int64_t objects() {
    auto c = db_->Read(bg_);
    return (*c)->QueryInt("SELECT COUNT(*) FROM media_object").value_or(-1);
  }
  static constexpr int64_t kDay = 86'400'000;
};

TEST_F(Hold, HoldDaysAndFetchWindowFollowTheSetting) {
  EXPECT_EQ(HoldDays(*db_), 30) << "nothing stored";
  struct Case {
    int days;
    int64_t window;
  } cases[] = {{0, 60 * kDay}, {7, 7 * kDay}, {14, 14 * kDay}, {30, 30 * kDay}, {60, 60 * kDay}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    ASSERT_TRUE(SetHoldDays(*db_, bg_, c.days));
    EXPECT_EQ(HoldDays(*db_), c.days);
    EXPECT_EQ(FetchWindow(*db_), c.window);
  }
}

TEST_F(Hold, HoldsKeepTheirFirstEndAndFollowTheSetting) {
  const int64_t a = message("a@g.us", 5 * kDay), b = message("a@g.us", 9 * kDay);
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 7));
  hold(a);
  EXPECT_EQ(until(a), std::to_string(12 * kDay));
  // The stored setting alone changes (no hold moves): a second hold of the same
  // message would end at 19 days and must keep the first end.
  MustWrite(*db_, [&](Tx& tx) { return tx.SetMeta("hold_days", "14"); });
  hold(a);
  EXPECT_EQ(until(a), std::to_string(12 * kDay)) << "a second hold keeps the first end";
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 14));
  hold(a);  // held already: the end is the setting's, not a second hold's
  hold(b);
  EXPECT_EQ(until(a), std::to_string(19 * kDay));
  EXPECT_EQ(until(b), std::to_string(23 * kDay));

  ASSERT_TRUE(SetHoldDays(*db_, bg_, 7));
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 30));
  EXPECT_EQ(until(a), std::to_string(35 * kDay)) << "23 days later than under 7";
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 0));
  EXPECT_EQ(until(b), std::to_string(kHoldForever));

  auto bad = SetHoldDays(*db_, bg_, 45);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(base::kInvalid));
  EXPECT_EQ(bad.error().Message(), "45 days isn't one of the choices");
  EXPECT_EQ(HoldDays(*db_), 0);
  EXPECT_EQ(until(b), std::to_string(kHoldForever));

  auto missing = db_->Write(bg_, [](Tx& tx) { return HoldMedia(tx, 999); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNoRows));
}

TEST_F(Hold, HeldMediaSummarisesOneChat) {
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 7));
  hold(message("a@g.us", 3 * kDay));
  hold(message("a@g.us", 2 * kDay));
  message("a@g.us", 1 * kDay);  // not held
  hold(message("b@g.us", 1 * kDay));
  auto a = HeldMedia(*db_, bg_, "a@g.us");
  EXPECT_EQ(a.files, 2);
  EXPECT_EQ(a.next, 9 * kDay);
  auto none = HeldMedia(*db_, bg_, "c@g.us");
  EXPECT_EQ(none.files, 0);
  EXPECT_EQ(none.next, 0);
}

TEST_F(Hold, ReleaseLetsGoOfDueFilesOnceAndKeepsWhatIsStillNeeded) {
  ASSERT_TRUE(SetHoldDays(*db_, bg_, 7));
  const Stored shared = file("shared photo"), kept = file("kept photo"), later = file("later photo");
  // Chat a is kept "latest", chat b "full" (after its file was held).
  const int64_t now = 20 * kDay;
  const int64_t m1 = message("a@g.us", now - 7 * kDay, shared.sha256);  // ends exactly now
  const int64_t m2 = message("a@g.us", now - 9 * kDay, shared.sha256);
  const int64_t m3 = message("a@g.us", now - 8 * kDay, kept.sha256);
  const int64_t m4 = message("b@g.us", now - 8 * kDay, kept.sha256);
  const int64_t m5 = message("a@g.us", now - 7 * kDay + 1, later.sha256);  // ends 1 ms after now
  for (int64_t id : {m1, m2, m3, m4, m5}) hold(id);
  MustWrite(*db_, [&](Tx& tx) { return tx.Conn().Exec("INSERT INTO chat_keep VALUES('b@g.us','full',1,'you')"); });

  auto r = ReleaseHeldMedia(*db_, bg_, now);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->files, 1) << "the shared file counts once; the kept one is still needed";
  EXPECT_EQ(r->bytes, shared.size_bytes);

  const std::string released = "released|NULL|let go: the chat wasn't tracked in time";
  EXPECT_EQ(media(m1), released);
  EXPECT_EQ(media(m2), released);
  EXPECT_EQ(media(m3), released);
  EXPECT_EQ(media(m4), "stored|" + upperHex(kept.sha256) + "|NULL");
  EXPECT_EQ(media(m5), "stored|" + upperHex(later.sha256) + "|NULL");
  for (int64_t id : {m1, m2, m3, m4}) EXPECT_EQ(until(id), "none") << id;
  EXPECT_NE(until(m5), "none");

  EXPECT_FALSE(onDisk(shared));
  EXPECT_TRUE(onDisk(kept));
  EXPECT_TRUE(onDisk(later));
  EXPECT_EQ(objects(), 2);

  auto again = ReleaseHeldMedia(*db_, bg_, now);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files, 0);
  EXPECT_EQ(again->bytes, 0);

  // Kept "full" later: the released rows go back to the download queue.
  MustWrite(*db_, [&](Tx& tx) { return SetChatKeep(tx, "a@g.us", kKeepFull, "you"); });
  EXPECT_EQ(media(m1), "pending|NULL|NULL");
  EXPECT_EQ(until(m5), "none");
}

TEST_F(Hold, AFailedReleaseChangesNothing) {
  const Stored f = file("photo");
  const int64_t m = message("a@g.us", 1 * kDay, f.sha256);
  hold(m);
  MustWrite(*db_, [&](Tx& tx) {
    return tx.Conn().Exec(
        "CREATE TRIGGER fail_release BEFORE DELETE ON media_object BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  auto r = ReleaseHeldMedia(*db_, bg_, 100 * kDay);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("injected"), std::string::npos);
  EXPECT_TRUE(onDisk(f));
  EXPECT_EQ(objects(), 1);
  EXPECT_EQ(media(m), "stored|" + upperHex(f.sha256) + "|NULL");
  EXPECT_NE(until(m), "none");
}

TEST_F(Hold, AFileStoredAgainAfterTheReleaseStaysOrIsRefused) {
  // The release has committed and is about to remove the file.
  const Stored f = file("photo");
  const int64_t m = message("a@g.us", 1 * kDay, f.sha256);
  hold(m);
  auto r = db_->Write(bg_, [&](Tx& tx) -> Status {
    if (auto s = tx.Conn().Exec("UPDATE message_media SET sha256=NULL, fetch_status='released' WHERE message_id=?", m);
        !s) {
      return s;
    }
    return tx.Conn().Exec("DELETE FROM media_object");
  });
  ASSERT_TRUE(r);
  const std::vector<LetGo> due{{f.sha256, f.rel_path}};

  // A Put of the same bytes registered before the removal keeps its file.
  const Stored again = file("photo");
  EXPECT_EQ(again.rel_path, f.rel_path);
  removeLetGo(*db_, bg_, due);
  EXPECT_TRUE(onDisk(f)) << "registered again in between";

  // Registered after the removal: refused, so no row says stored for a file
  // that is gone.
  MustWrite(*db_, [&](Tx& tx) { return tx.Conn().Exec("DELETE FROM media_object"); });
  std::istringstream in("photo");
  auto put = db_->TheVault().Put(in, {}, "image/jpeg");
  ASSERT_TRUE(put);
  removeLetGo(*db_, bg_, due);
  EXPECT_FALSE(onDisk(f));
  auto reg = db_->Write(bg_, [&](Tx& tx) -> Status {
    if (auto s = RegisterObject(tx, put->sha256, put->size_bytes, "image/jpeg", put->rel_path); !s) return s;
    return AttachStored(tx, m, put->sha256, {});
  });
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Is(kVaultFileGone)) << reg.error().Message();
  EXPECT_EQ(objects(), 0);
  EXPECT_EQ(media(m).substr(0, 9), "released|");

  // Only vault-shaped paths are ever removed.
  const fs::path outside = dir_.path() / "keep.txt";
  std::ofstream(outside) << "x";
  removeLetGo(*db_, bg_, {{std::string(32, '\x01'), "../keep.txt"}});
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(Hold, TheOneTimeKeepRuleKeepsTheFilesOfTheChatsItKeeps) {
  // An archive from before the rule: an export-filled chat with a hold and a
  // released file, and no keep rows yet.
  const int64_t held = message("a@g.us", 1 * kDay), gone = message("a@g.us", 2 * kDay);
  hold(held);
  MustWrite(*db_, [&](Tx& tx) -> Status {
    auto& c = tx.Conn();
    if (auto s =
            c.Exec("UPDATE message_media SET fetch_status='released', last_error='let go' WHERE message_id=?", gone);
        !s) {
      return s;
    }
    if (auto s = c.Exec("INSERT INTO message_source SELECT message_id, 'export_txt', raw_id FROM message"); !s)
      return s;
    if (auto s = c.Exec("DELETE FROM chat_keep"); !s) return s;
    return c.Exec("DELETE FROM meta WHERE key='chat_keep_init'");
  });
  db_->Close();
  db_ = testutil::MustOpen(dir_.path());
  ASSERT_TRUE(db_);
  EXPECT_EQ(ChatKeep(*db_, "a@g.us"), kKeepFull);
  EXPECT_EQ(until(held), "none");
  EXPECT_EQ(media(gone), "pending|NULL|NULL");
}

}  // namespace
}  // namespace pel::store
