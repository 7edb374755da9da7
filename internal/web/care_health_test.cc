#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/store/raw.h"
#include "internal/store/vault.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"

namespace pel::web::testutil {
namespace {

class Health : public Browse {
 protected:
  // Waits for the job and answers its record.
  base::Json finished(int64_t id) {
    f.srv.impl().jobs.wait();
    for (const auto& j : f.srv.impl().jobs.list())
      if (j.ID == id) return base::Json::parse(base::DumpJSON(JobJSON(j)));
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  int64_t startCheck() {
    Response w = f.Do(Own("POST", "/api/health/check"));
    EXPECT_EQ(w.status, 200) << w.body;
    return Decode(w)["job"].get<int64_t>();
  }
};

store::Media withStatus(std::string status, std::string error = "") {
  store::Media m;
  m.MediaType = "image";
  m.Mime = "image/jpeg";
  m.FetchStatus = std::move(status);
  m.FetchError = std::move(error);
  return m;
}

TEST_F(Health, EmptyArchiveHasNoRowsAndNoCheck) {
  auto j = Get("/api/health");
  EXPECT_EQ(j["missing"], base::Json::array());
  EXPECT_EQ(j["messages"], 0);
  EXPECT_TRUE(j["lastCheck"].is_null());
  EXPECT_FALSE(j.contains("fileProblem"));
  EXPECT_EQ(j["dir"], f.srv.DB->Dir.string());
  EXPECT_GT(j["dbBytes"].get<int64_t>(), 0);
}

TEST_F(Health, RowsOfEveryKindInPageOrder) {
  Table fx{
      .people = {{"karim", "8801711000001", "Karim"}},
      .chats = {{"g1@g.us", "Team"}, {"g2@g.us", "Shop", "group", "latest"}, {"8801711000001@s.whatsapp.net", ""}}};
  int i = 0;
  auto media = [&](std::string chat, store::Media m) {
    ++i;
    fx.msgs.push_back(Msg("m" + std::to_string(i), chat, "karim", 1000 * i).Kind("image").Media(std::move(m)));
  };
  media("g1@g.us", withStatus("stored"));
  media("g1@g.us", withStatus("missing_export"));
  media("g1@g.us", withStatus("missing_export"));
  media("g1@g.us", withStatus("not_in_backup"));
  media("g1@g.us", withStatus("expired"));
  media("g1@g.us", withStatus("not_on_phone"));
  media("g1@g.us", withStatus("unrecoverable"));
  media("g1@g.us", withStatus("unreadable", "bad header"));
  media("g1@g.us", withStatus("not_imported"));
  media("g2@g.us", withStatus("not_imported"));  // not wanted: chat not kept in full
  media("g2@g.us", withStatus("pending"));
  media("g2@g.us", withStatus("unreadable"));
  fx.msgs.push_back(Msg("u1", "8801711000001@s.whatsapp.net", "karim", 50'000, "[poll_v3]").Kind("unknown"));
  fx.msgs.push_back(Msg("u2", "8801711000001@s.whatsapp.net", "karim", 51'000, " poll_v3 ").Kind("unknown"));
  fx.msgs.push_back(Msg("u3", "8801711000001@s.whatsapp.net", "karim", 52'000, "[event]").Kind("unknown"));
  fx.msgs.push_back(Msg("u4", "8801711000001@s.whatsapp.net", "karim", 53'000, "[stub]").Kind("unknown").Stub());
  Make(fx);
  Sql(R"(
    INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at) VALUES
      ('g1@g.us', 'same_name_chat', 'a', '{"otherName":"Team","why":"they share no messages"}', 'open', 1),
      ('g1@g.us', 'same_name_chat', 'b', '{"otherName":"Team 2","why":"x"}', 'open', 1),
      ('g1@g.us', 'date_order_guessed', 'dates', '{"order":"dmy","why":"a day above 12"}', 'recovering', 1),
      ('g1@g.us', 'media_missing', 'k', '{}', 'open', 1),
      ('g1@g.us', 'export_unread', 'f', '{}', 'filled', 1),
      ('g1@g.us', 'export_unread', 'g', '{}', 'dismissed', 1),
      (NULL, 'mystery', 'm', '{}', 'unrecoverable', 1);
    INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) VALUES
      ('md_live', 'message', 1, X'00', X'00', X'00'), ('md_live', 'message', 1, X'00', X'00', X'00'),
      ('md_live', 'unencodable', 1, X'00', X'00', X'00'),
      ('md_live', 'unencodable', 1, CAST('{"error":"x","info":{"ID":"U9"},"message":"CgVh"}' AS BLOB), X'00', X'00');
    INSERT INTO gap(chat_id, gap_type, key, evidence, status, opened_at)
      SELECT 'g1@g.us', 'unencodable', 'U9', '{"error":"x","raw_id":' || MAX(raw_id) || '}', 'open', 1 FROM raw_event;
    INSERT INTO meta(key, value) VALUES ('normalise_error:12', 'older'), ('normalise_error:5', 'no such chat');
  )");

  auto rows = Get("/api/health")["missing"];
  struct Want {
    std::string chat, kind, status;
    int64_t n;
    std::vector<std::string> actions;
    std::string text;
  } want[] = {
      {"Team",
       "date_order_guessed",
       "recovering",
       1,
       {"seen"},
       "Dates were read day first (03/11 as 3 November): a day above 12. If that's wrong, every date from that file "
       "is wrong."},
      {"", "mystery", "unrecoverable", 1, {}, "mystery (1)"},
      {"Team",
       "same_name_chat",
       "open",
       2,
       {"join", "seen"},
       // the greatest evidence text of the group words it
       "Kept apart from “Team”: it has the same name, but they share no messages. If they're the same chat, join "
       "them."},
      // Kept with its bytes, it is worded by its gap, and by no raw row.
      {"Team",
       "unencodable",
       "open",
       1,
       {},
       "1 message arrived in a form Pellistan can't read. It's kept exactly as it came, and the messages after it "
       "came through."},
      {"Team",
       "media_gone",
       "unrecoverable",
       3,
       {},
       "3 photos, videos and files are no longer available from WhatsApp or the phone."},
      {"Team",
       "media_missing",
       "open",
       2,
       {},
       "2 photos, videos and files from a chat export aren't saved yet. The export didn't include them; an iPhone "
       "backup usually does."},
      {"Team",
       "media_not_on_phone",
       "unrecoverable",
       1,
       {},
       "1 photo, video or file wasn't on the phone when the backup was made (cleared to save space, or never "
       "downloaded), so there's no copy to save."},
      {"Team",
       "media_skipped",
       "open",
       1,
       {},
       "1 photo, video or file wasn't brought in: the backup was read without its photos and files. Bring the "
       "backup in again to save it."},
      {"Team",
       "media_unreadable",
       "open",
       1,
       {},
       "1 photo, video or file is in an iPhone backup or chat export but couldn't be read, so it isn't saved yet. "
       "It's tried again the next time you bring that backup or export in. The reason given: bad header."},
      {"Shop",
       "media_unreadable",
       "open",
       1,
       {},
       "1 photo, video or file is in an iPhone backup or chat export but couldn't be read, so it isn't saved yet. "
       "It's tried again the next time you bring that backup or export in."},
      {"Karim",
       "unknown_kind",
       "open",
       3,
       {},
       "3 messages are of a kind the archive can't read yet (poll_v3, event). Each is kept exactly as it arrived and "
       "is read once the archive learns that kind."},
      {"",
       "raw_only",
       "recovering",
       2,
       {},
       "2 messages were saved exactly as received but couldn't be added to their chats yet, so they don't show in "
       "Chats or Search. Each start of Pellistan tries again (so does “pellistan replay”). The last error: no such "
       "chat."},
      {"",
       "unencodable",
       "unrecoverable",
       1,
       {},
       "1 message arrived in a form that couldn't be stored; who sent it and when is kept in the log, not what it "
       "said."},
  };
  ASSERT_EQ(rows.size(), std::size(want)) << rows.dump(1);
  for (size_t k = 0; k < std::size(want); ++k) {
    const auto& w = want[k];
    const auto& row = rows[k];
    SCOPED_TRACE(std::to_string(k) + " " + w.kind + " " + w.chat);
    EXPECT_EQ(row.value("chat", ""), w.chat);
    EXPECT_EQ(row.contains("chatId"), !w.chat.empty());
    EXPECT_EQ(row["kind"], w.kind);
    EXPECT_EQ(row["status"], w.status);
    EXPECT_EQ(row["n"], w.n);
    EXPECT_EQ(row.value("actions", std::vector<std::string>{}), w.actions);
    EXPECT_EQ(row["text"], w.text);
  }
  auto j = Get("/api/health");
  EXPECT_EQ(j["messages"], 15);
  EXPECT_EQ(j["files"], 1);
}

TEST_F(Health, FileProblemOnlyForAFailedQuickCheck) {
  for (auto [value, shown] : {std::pair{"", false}, {"ok", false}, {"*** in database main *** page 4 bad", true}}) {
    SCOPED_TRACE(value);
    Sql(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('quick_check', '") + value + "')");
    auto j = Get("/api/health");
    EXPECT_EQ(j.contains("fileProblem"), shown);
    if (shown) {
      EXPECT_EQ(j["fileProblem"], value);
    }
  }
}

class Check : public Health {
 protected:
  void SetUp() override {
    auto s = f.srv.DB->Write(base::Context(), [&](store::Tx& tx) -> base::Status {
      for (int i = 0; i < 50; ++i)
        if (auto r = store::AppendRaw(tx, "md_live", "message", "payload " + std::to_string(i)); !r)
          return base::Fail(r.error());
      return {};
    });
    ASSERT_TRUE(s);
    Make({.objects = {{"p", "a photo", "image/jpeg"}}});
    file_ = f.srv.DB->TheVault().Root / b.file["p"].rel_path;
    Sql("INSERT INTO meta(key, value) VALUES('last_failed_job', '')");
  }
  base::Json lastCheck() { return Get("/api/health")["lastCheck"]; }
  std::filesystem::path file_;
};

TEST_F(Check, IntactArchive) {
  auto j = finished(startCheck());
  EXPECT_EQ(j["kind"], "check");
  EXPECT_EQ(j["title"], "Checking the archive");
  EXPECT_EQ(j.value("error", ""), "");
  EXPECT_EQ(j["result"], "All good: every message and 1 file are exactly as they were saved.");
  auto c = lastCheck();
  EXPECT_EQ(c["records"], 50);
  EXPECT_EQ(c["files"], 1);
  EXPECT_EQ(c["ok"], true);
  EXPECT_FALSE(c.contains("problem"));
  EXPECT_GT(c["at"].get<int64_t>(), 0);
  EXPECT_EQ(std::vector<std::string>({"at", "records", "files", "ok"}), [&] {
    std::vector<std::string> keys;
    auto o = base::OrderedJson::parse(f.srv.DB->Meta("last_check"));
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
  }());
}

TEST_F(Check, AlteredRawRowStopsBeforeTheVault) {
  Sql("UPDATE raw_event SET payload=X'41' WHERE raw_id=42");
  // A missing vault file would show only if the vault were read.
  ASSERT_TRUE(std::filesystem::remove(file_));
  auto j = finished(startCheck());
  EXPECT_EQ(j["error"], "Saved record 42 was changed after it was written.");
  auto c = lastCheck();
  EXPECT_EQ(c["records"], 42);
  EXPECT_EQ(c["ok"], false);
  EXPECT_EQ(c["problem"], "Saved record 42 was changed after it was written.");
  EXPECT_FALSE(c.contains("files"));
  EXPECT_EQ(f.srv.DB->Meta("last_failed_job"), "") << "a check's failure is not a failed job";
}

TEST_F(Check, ChangedVaultFile) {
  std::filesystem::permissions(file_, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  std::ofstream(file_, std::ios::binary | std::ios::trunc) << "another photo";
  auto j = finished(startCheck());
  EXPECT_EQ(j["error"], "1 file has changed on disk since it was saved.");
  auto c = lastCheck();
  EXPECT_EQ(c["records"], 50);
  EXPECT_EQ(c["files"], 1);
  EXPECT_EQ(c["ok"], false);
}

// The check looks at the archive file afresh: an earlier finding that no
// longer holds goes, and damage that holds fails the check, so the page never
// shows a sound check beside a damaged file.
TEST_F(Check, ArchiveFileCheckedAfresh) {
  struct Case {
    const char* label;
    std::vector<std::string> damage;  // writes that damage the archive file, one after the other
    std::string error;                // the job's, "" for none
    std::string fileProblem;          // the start of the health answer's, "" for none
  };
  const Case cases[] = {
      {"an earlier finding that no longer holds", {}, "", ""},
      {"a search index that lost the pages of its words",
       {"INSERT INTO message_fts_tri(rowid, body) VALUES(999999, 'words')",
        "DELETE FROM message_fts_tri_data WHERE id>10"},
       "The archive file itself has damage in it.",
       "malformed inverted index for FTS5 table main.message_fts_tri"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Sql("INSERT OR REPLACE INTO meta(key, value) VALUES('quick_check', '*** in database main *** page 4 bad')");
    Sql(std::string("INSERT OR REPLACE INTO meta(key, value) VALUES('quick_check_at', '") +
        std::to_string(base::NowMS()) + "')");
    for (const auto& w : c.damage) Sql(w);
    auto j = finished(startCheck());
    EXPECT_EQ(j.value("error", ""), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(j["result"], "All good: every message and 1 file are exactly as they were saved.");
    }
    auto h = Get("/api/health");
    EXPECT_EQ(h["lastCheck"]["ok"], c.error.empty());
    EXPECT_EQ(h["lastCheck"].value("problem", ""), c.error);
    EXPECT_EQ(h.value("fileProblem", "").substr(0, c.fileProblem.size()), c.fileProblem);
    EXPECT_EQ(h.contains("fileProblem"), !c.fileProblem.empty());
  }
}

// Files no message names are told apart from the stored ones: the check holds,
// and says how many there are.
TEST_F(Check, FilesNoMessageNamesAreToldApart) {
  std::istringstream left("a photo an import stopped before its end left");
  ASSERT_TRUE(f.srv.DB->TheVault().Put(left, "", "image/jpeg"));
  auto j = finished(startCheck());
  EXPECT_EQ(j.value("error", ""), "");
  EXPECT_EQ(j["result"],
            "All good: every message and 1 file are exactly as they were saved. 1 other file in the vault belongs "
            "to no message, as an import stopped before its end can leave; nothing uses it.");
  auto c = lastCheck();
  EXPECT_EQ(c["files"], 1);
  EXPECT_EQ(c["unnamed"], 1);
  EXPECT_EQ(c["ok"], true);
}

}  // namespace
}  // namespace pel::web::testutil
