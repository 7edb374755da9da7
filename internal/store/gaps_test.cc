#include "internal/store/gaps.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/store/chats.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

class Gaps : public ::testing::Test {
 protected:
  void SetUp() override {
    MustWrite(*db_, [](Tx& tx) -> Status {
      if (auto s = UpsertChat(tx, "c1@g.us", "group", "One", "md_live", 1); !s) return s;
      return UpsertChat(tx, "c2@g.us", "group", "Two", "md_live", 1);
    });
  }
  void open(std::string_view chat, std::string_view key, const base::Json& ev, std::string_view status = {}) {
    MustWrite(*db_, [&](Tx& tx) { return OpenGap(tx, chat, "history_download_failed", key, ev, status); });
  }
  void close(std::string_view chat, std::string_view key) {
    MustWrite(*db_, [&](Tx& tx) { return CloseGap(tx, chat, "history_download_failed", key); });
  }
  // The gaps of the type as "chat|key|status|evidence|opened_at|resolved_at", ordered.
  std::vector<std::string> gaps() {
    std::vector<std::string> out;
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    EXPECT_TRUE((*c)->Each(
        "SELECT COALESCE(chat_id,'*') || '|' || key || '|' || status || '|' || evidence || '|' || opened_at || '|' "
        "|| COALESCE(resolved_at,'-') FROM gap ORDER BY chat_id, key",
        [&](const sqlite::Stmt& r) { out.push_back(r.Text(0)); }));
    return out;
  }

  TempDir dir_;
  std::shared_ptr<DB> db_ = MustOpen(dir_.path());
  std::atomic<int64_t> now_ = 1000;
  base::ScopedClock clock_{[this] { return now_.load(); }};
};

using Rows = std::vector<std::string>;

TEST_F(Gaps, ChatGapIsRefreshedThenClosedForGood) {
  open("c1@g.us", "k", {{"n", 1}});
  now_ = 2000;
  open("c1@g.us", "k", {{"n", 2}});
  EXPECT_EQ(gaps(), Rows({"c1@g.us|k|open|{\"n\":2}|1000|-"})) << "one row, second evidence";
  now_ = 3000;
  close("c1@g.us", "k");
  EXPECT_EQ(gaps(), Rows({"c1@g.us|k|filled|{\"n\":2}|1000|3000"}));
  now_ = 4000;
  open("c1@g.us", "k", {{"n", 3}}, "recovering");
  EXPECT_EQ(gaps(), Rows({"c1@g.us|k|filled|{\"n\":2}|1000|3000"})) << "a filled chat gap is never reopened";
  close("c1@g.us", "k");
  EXPECT_EQ(gaps(), Rows({"c1@g.us|k|filled|{\"n\":2}|1000|3000"})) << "closing again changes nothing";
}

TEST_F(Gaps, ArchiveWideGapIsReopened) {
  open("", "k", {{"n", 1}});
  now_ = 2000;
  open("", "k", {{"n", 2}});
  EXPECT_EQ(gaps(), Rows({"*|k|open|{\"n\":2}|1000|-"}));
  now_ = 3000;
  close("", "k");
  EXPECT_EQ(gaps(), Rows({"*|k|filled|{\"n\":2}|1000|3000"}));
  now_ = 4000;
  open("", "k", {{"n", 3}}, "recovering");
  EXPECT_EQ(gaps(), Rows({"*|k|recovering|{\"n\":3}|1000|-"})) << "reopened with the given status";
  open("", "k", {{"n", 4}});
  EXPECT_EQ(gaps(), Rows({"*|k|recovering|{\"n\":4}|1000|-"})) << "a live gap keeps its status";
}

TEST_F(Gaps, SettledGapsStayAsTheyAre) {
  struct Case {
    const char* label;
    std::string_view chat, status;
  } cases[] = {
      {"chat gap unrecoverable", "c1@g.us", "unrecoverable"},
      {"chat gap dismissed", "c1@g.us", "dismissed"},
      {"archive-wide unrecoverable", "", "unrecoverable"},
      {"archive-wide dismissed", "", "dismissed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    MustWrite(*db_, [](Tx& tx) { return tx.Conn().Exec("DELETE FROM gap"); });
    open(c.chat, "k", {{"n", 1}});
    MustWrite(*db_, [&](Tx& tx) { return tx.Conn().Exec("UPDATE gap SET status=?, resolved_at=5", c.status); });
    auto before = gaps();
    open(c.chat, "k", {{"n", 2}});
    open(c.chat, "k", {{"n", 3}}, "open");
    close(c.chat, "k");
    EXPECT_EQ(gaps(), before);
  }
}

TEST_F(Gaps, ChatAndArchiveWideGapsAreApart) {
  open("c1@g.us", "k", {{"n", 1}});
  open("c2@g.us", "k", {{"n", 1}});
  open("", "k", {{"n", 1}}, "unrecoverable");
  now_ = 2000;
  close("", "k");
  EXPECT_EQ(gaps(), Rows({"*|k|unrecoverable|{\"n\":1}|1000|-", "c1@g.us|k|open|{\"n\":1}|1000|-",
                          "c2@g.us|k|open|{\"n\":1}|1000|-"}))
      << "closing the archive-wide gap leaves chats' gaps of the same type and key";
  close("c1@g.us", "k");
  EXPECT_EQ(gaps(), Rows({"*|k|unrecoverable|{\"n\":1}|1000|-", "c1@g.us|k|filled|{\"n\":1}|1000|2000",
                          "c2@g.us|k|open|{\"n\":1}|1000|-"}));
  close("c2@g.us", "other");  // no such gap: no error
}

TEST_F(Gaps, EvidenceAndStatusAsGiven) {
  MustWrite(*db_, [](Tx& tx) -> Status {
    if (auto s = OpenGap(tx, "c1@g.us", "dangling_ref", "ABC", {{"stanza_id", "ABC"}, {"seen_via", "md_live"}}); !s)
      return s;
    return OpenGap(tx, "c2@g.us", "media_missing", "7", base::Json::object(), "unrecoverable");
  });
  EXPECT_EQ(gaps(), Rows({"c1@g.us|ABC|open|{\"seen_via\":\"md_live\",\"stanza_id\":\"ABC\"}|1000|-",
                          "c2@g.us|7|unrecoverable|{}|1000|-"}));
  // A gap needs its chat to exist.
  auto s = db_->Write(base::Context(), [](Tx& tx) { return OpenGap(tx, "nochat@g.us", "t", "k", {}); });
  EXPECT_FALSE(s);
}

}  // namespace
}  // namespace pel::store
