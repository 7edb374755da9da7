#include "internal/web/deleted_keys.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/web/browse_testutil.h"
#include "internal/web/counts.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kG = "120363000000000011@g.us";
const std::string kH = "120363000000000012@g.us";

using DeletedKeys = Browse;

// The kept count of deleted messages that kept their text or file equals the
// archive's own count, in every chat and all together, after seeded sequences
// of every change it follows: revokes and their undoing, texts emptied and
// filled, files stored and lost, stubs, merges, moves, new deleted messages
// and deletes. The home page and the chat's header answer as a server that
// counts them anew.
TEST_F(DeletedKeys, CountAsTheArchiveAfterChanges) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{kG, "Service team"}, {kH, "Shop"}};
  fx.objects = {{"p", "photo", "image/jpeg"}};
  store::Media photo;
  photo.MediaType = "image";
  photo.Mime = "image/jpeg";
  for (int i = 0; i < 24; ++i) {
    auto m = Msg("m" + std::to_string(i), i % 2 ? kG : kH, i % 3 ? "karim" : "me", 1000 + i * 10,
                 i % 4 == 0 ? "" : "text " + std::to_string(i));
    if (i % 4 == 0) m.Kind("image").Media(photo).File("p");
    if (i % 5 == 0) m.DeletedMarker();
    fx.msgs.push_back(m);
  }
  Make(fx);
  f.srv.PrepareKeys(true);
  deletedKeys keys;
  const std::vector<std::string> pages = {"/api/home", "/api/chat?id=" + kG, "/api/chat?id=" + kH};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      const std::string& any = testutil::kAnyMessage;
      std::string sql;
      for (int op = 0; op < 3; ++op) {
        switch (pick(9)) {
          case 0:
            sql +=
                "UPDATE message SET revoked_at=CASE WHEN revoked_at IS NULL THEN 5 END WHERE message_id=" + any + ";";
            break;
          case 1:
            sql += "UPDATE message SET body=CASE WHEN COALESCE(body,'')='' THEN 'back' ELSE '' END WHERE message_id=" +
                   any + ";";
            break;
          case 2:
            sql +=
                "UPDATE message_media SET fetch_status=CASE fetch_status WHEN 'stored' THEN 'expired' ELSE "
                "'stored' END WHERE message_id=(SELECT message_id FROM message_media ORDER BY random() LIMIT 1);";
            break;
          case 3:
            sql += testutil::ToggleStub();
            break;
          case 4:
            sql += testutil::ToggleMerged();
            break;
          case 5:
            sql += "UPDATE message SET chat_id=CASE chat_id WHEN '" + kG + "' THEN '" + kH + "' ELSE '" + kG +
                   "' END WHERE message_id=" + any + ";";
            break;
          case 6:
            sql +=
                "UPDATE message SET kind=CASE kind WHEN 'revoked' THEN 'text' ELSE 'revoked' END "
                "WHERE message_id=" +
                any + " AND kind IN ('text','revoked');";
            break;
          case 7:
            sql += std::string(testutil::kNewRawEvent) +
                   "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, body, deleted_marker, "
                   "source, raw_id) VALUES('" +
                   (pick(2) ? kG : kH) + "', 'D" + std::to_string(seed) + "-" + std::to_string(round) + "-" +
                   std::to_string(op) + "', 1, 'text', 3000, 1, '" + (pick(2) ? "kept" : "") +
                   "', 1, 'md_live', last_insert_rowid());";
            break;
          default:
            sql +=
                "DELETE FROM message WHERE message_id=(SELECT MAX(message_id) FROM message WHERE stanza_id LIKE 'D%' "
                "AND message_id NOT IN (SELECT merged_into FROM message WHERE merged_into IS NOT NULL));";
        }
      }
      Sql(sql);
      {
        reader rd(f.srv.DB, base::Context());
        ASSERT_TRUE(rd.snapshot());
        auto c = rd.conn();
        ASSERT_TRUE(c);
        bool answered = keys.with(**c, f.srv.DB, [](const deletedKeySet&) {});
        if (!answered) {
          keys.settle();  // first read in the background
          answered = keys.with(**c, f.srv.DB, [](const deletedKeySet&) {});
        }
        ASSERT_TRUE(answered);
        for (const std::string chat : {"", kG.c_str(), kH.c_str(), "nobody@g.us"}) {
          SCOPED_TRACE("chat '" + chat + "'");
          auto want = keptTotals(**c, chat);
          ASSERT_TRUE(want);
          int64_t got = -1;
          ASSERT_TRUE(keys.with(**c, f.srv.DB, [&](const deletedKeySet& k) { got = k.in(chat); }));
          EXPECT_EQ(got, want->kinds.deletedKept);
        }
      }
      for (const auto& p : pages) {
        SCOPED_TRACE(p);
        Response w = f.Do(Own("GET", p));
        ASSERT_EQ(w.status, 200) << w.body;
        EXPECT_EQ(w.body, FreshDo(p).body);
      }
      if (HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace pel::web
