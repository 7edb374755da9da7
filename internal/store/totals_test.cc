#include "internal/store/totals.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/store/media_code.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::store {
namespace {

using testutil::MustWrite;
using testutil::Rows;

// The totals as kept, and the same totals counted from the rows.
struct Totals {
  std::string kept, counted;
};

Totals totals(sqlite::Conn& c) {
  Totals t;
  t.kept =
      Rows(c, "SELECT * FROM chat_total WHERE messages<>0") + "--\n" +
      Rows(c, "SELECT * FROM chat_day_total WHERE n<>0") + "--\n" + Rows(c, "SELECT * FROM sender_total WHERE n<>0") +
      "--\n" + Rows(c, "SELECT * FROM media_total WHERE n<>0") + "--\n" +
      Rows(c,
           "SELECT chat_id FROM chat_total WHERE messages=0 AND (first_ts IS NOT NULL OR last_ts IS NOT NULL "
           "OR text<>0 OR photo<>0 OR video<>0 OR voice<>0 OR file<>0 OR deleted<>0 OR other<>0)") +
      "--\n" + Rows(c, "SELECT * FROM person_total WHERE n<>0") + "--\n" +
      Rows(c, "SELECT * FROM chat_source WHERE n<>0") + "--\n" + Rows(c, "SELECT * FROM chat_code WHERE n<>0") +
      "--\n" +
      Rows(c,
           "SELECT chat_id, sender FROM person_total WHERE n=0 AND (media<>0 OR first_ts IS NOT NULL OR "
           "last_ts IS NOT NULL) UNION ALL SELECT chat_id, source FROM chat_source WHERE n=0 AND "
           "(first_ts IS NOT NULL OR first_id IS NOT NULL)") +
      "--\n" + Rows(c, "SELECT * FROM day_total WHERE n<>0") + "--\n" +
      Rows(c, "SELECT hex(sha256), photos, videos FROM scan_file") + "--\n" +
      Rows(c, "SELECT photos, videos FROM scan_left") + "--\n" +
      Rows(c, "SELECT chat_id, hex(sha256), refs FROM chat_file") + "--\n" + Rows(c, "SELECT * FROM chat_file_total");
  const std::string live = " merged_into IS NULL AND is_stub=0 ";
  t.counted =
      Rows(c,
           "SELECT chat_id, COUNT(*), MIN(ts_sent), MAX(ts_sent), SUM(kind='text'), SUM(kind IN ('image','sticker')), "
           "SUM(kind IN ('video','gif')), SUM(kind IN ('ptt','audio')), SUM(kind='document'), "
           "SUM(revoked_at IS NOT NULL OR deleted_marker=1 OR kind='revoked'), "
           "SUM(kind IN ('location','contact','poll','unknown','album','media','system')) FROM message WHERE" +
               live + "GROUP BY chat_id") +
      "--\n" +
      Rows(c,
           "SELECT chat_id, (ts_sent + (SELECT day_offset FROM totals_state)) / 86400000, COUNT(*) FROM message "
           "WHERE" +
               live + "GROUP BY 1, 2") +
      "--\n" +
      Rows(c, "SELECT COALESCE(sender_identity_id,''), chat_id, COUNT(*) FROM message WHERE" + live +
                  "AND from_me=0 GROUP BY 1, 2") +
      "--\n" +
      Rows(c,
           "SELECT m.chat_id, m.kind, mm.fetch_status, m.is_stub, COUNT(*) FROM message m JOIN message_media mm "
           "ON mm.message_id=m.message_id WHERE m.merged_into IS NULL GROUP BY 1, 2, 3, 4") +
      "--\n--\n" +
      Rows(c,
           "SELECT chat_id, from_me, IIF(from_me=1, '', COALESCE(sender_identity_id,'')), IIF(from_me=1, '', "
           "COALESCE(sender_addr,'')), COUNT(*), SUM(kind IN ('image','video','gif','sticker','document','ptt',"
           "'audio')), MIN(ts_sent), MAX(ts_sent) FROM message WHERE" +
               live + "GROUP BY 1, 2, 3, 4") +
      "--\n" +
      Rows(c,
           "SELECT chat_id, source, n, ts_sent, message_id FROM (SELECT x.chat_id, s.source, x.ts_sent, "
           "x.message_id, COUNT(*) OVER (PARTITION BY x.chat_id, s.source) AS n, ROW_NUMBER() OVER (PARTITION BY "
           "x.chat_id, s.source ORDER BY x.ts_sent, x.message_id) AS r FROM message x JOIN message_source s ON "
           "s.message_id=x.message_id) WHERE r=1 ORDER BY 1, 2") +
      "--\n" +
      Rows(c,
           "SELECT m.chat_id, e.value, COUNT(*) FROM message m JOIN message_entity e ON e.message_id=m.message_id "
           "WHERE m.merged_into IS NULL GROUP BY 1, 2") +
      "--\n--\n" +
      Rows(c, "SELECT (ts_sent + (SELECT day_offset FROM totals_state)) / 86400000, COUNT(*) FROM message WHERE" +
                  live + "GROUP BY 1") +
      "--\n" +
      Rows(c,
           "SELECT hex(mm.sha256), SUM(m.kind='image'), SUM(m.kind IN ('video','gif')) FROM message m JOIN "
           "message_media mm ON mm.message_id=m.message_id JOIN chat_keep k ON k.chat_id=m.chat_id AND "
           "k.mode='full' WHERE m.merged_into IS NULL AND mm.sha256 IS NOT NULL AND m.kind IN "
           "('image','video','gif') GROUP BY 1") +
      "--\n" +
      // The files left as the scan pages once counted them, every time.
      Rows(c,
           "SELECT (SELECT COUNT(DISTINCT mm.sha256) FROM message m JOIN message_media mm ON "
           "mm.message_id=m.message_id JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' LEFT JOIN "
           "media_scan sc ON sc.sha256=mm.sha256 WHERE m.merged_into IS NULL AND mm.sha256 IS NOT NULL AND "
           "(sc.sha256 IS NULL OR (sc.state='error' AND sc.frames=0 AND sc.tries<" +
               std::to_string(kPhotoScanAttempts) +
               ")) AND m.kind='image'), (SELECT COUNT(DISTINCT mm.sha256) FROM message m JOIN message_media mm "
               "ON mm.message_id=m.message_id JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' LEFT "
               "JOIN media_scan sc ON sc.sha256=mm.sha256 WHERE m.merged_into IS NULL AND mm.sha256 IS NOT "
               "NULL AND sc.sha256 IS NULL AND m.kind IN ('video','gif'))") +
      "--\n" +
      Rows(c,
           "SELECT m.chat_id, hex(mm.sha256), COUNT(*) FROM message_media mm JOIN message m ON "
           "m.message_id=mm.message_id WHERE mm.fetch_status='stored' AND mm.sha256 IS NOT NULL GROUP BY 1, 2") +
      "--\n" +
      // Each chat's stored files as the storage page once summed them.
      Rows(c,
           "SELECT chat_id, SUM(size_bytes), COUNT(*) FROM (SELECT DISTINCT m.chat_id, mm.sha256, mo.size_bytes "
           "FROM message_media mm JOIN message m ON m.message_id=mm.message_id JOIN media_object mo ON "
           "mo.sha256=mm.sha256 WHERE mm.fetch_status='stored') GROUP BY chat_id");
  return t;
}

// The words of the messages with files as message_fts_media keeps them, and
// as a fresh index of those messages' texts holds them: every word with its
// message, column and place.
Totals mediaWords(Tx& tx) {
  auto& c = tx.Conn();
  Totals t;
  auto made = c.ExecScript(
      "CREATE VIRTUAL TABLE temp.words_fresh USING fts5(body, caption, file_name, content='', "
      "tokenize='trigram case_sensitive 0 remove_diacritics 1');"
      "INSERT INTO temp.words_fresh(rowid, body, caption, file_name) SELECT t.message_id, t.body, t.caption, "
      "t.file_name FROM message_media mm JOIN message_text t ON t.message_id=mm.message_id;"
      "CREATE VIRTUAL TABLE temp.words_kept_v USING fts5vocab(main, message_fts_media, instance);"
      "CREATE VIRTUAL TABLE temp.words_fresh_v USING fts5vocab(temp, words_fresh, instance);");
  EXPECT_TRUE(made) << made.error().Message();
  t.kept = Rows(c, "SELECT * FROM temp.words_kept_v ORDER BY 1, 2, 3, 4");
  t.counted = Rows(c, "SELECT * FROM temp.words_fresh_v ORDER BY 1, 2, 3, 4");
  auto dropped =
      c.ExecScript("DROP TABLE temp.words_kept_v; DROP TABLE temp.words_fresh_v; DROP TABLE temp.words_fresh;");
  EXPECT_TRUE(dropped) << dropped.error().Message();
  return t;
}

// Seeded sequences of every kind of change to messages and their media rows:
// new messages and stubs, edits of kind and time, revokes and deletes for me,
// stubs filled, merges into another copy and merges undone, moves to another
// chat (alias), sender and address changes and identity merges, keep-mode
// changes, media rows added, moved on in status and removed, texts written and
// changed, sources and codes added and removed, files given to media rows
// and taken away, scan records made, changed and removed, chats no longer
// kept, and messages removed. Times repeat often, so that bounds
// are shared and ties fall between messages. After every
// write the kept totals equal totals counted from the rows, and a fresh fill
// gives the same.
TEST(Totals, KeptInEveryWriteEqualCountedFromTheRows) {
  const char* kinds[] = {"text",     "image",   "sticker", "video",   "gif",   "ptt",   "audio",  "document", "revoked",
                         "location", "contact", "poll",    "unknown", "album", "media", "system", "reaction"};
  const char* statuses[] = {"pending",        "stored",       "retry_requested", "expired",
                            "missing_export", "not_imported", "released",        "unreadable"};
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testutil::MessageArchive a;
    ASSERT_TRUE(a);
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    std::vector<std::string> chats = {"c1@g.us", "c2@g.us", "c3@g.us", "8801711000001@s.whatsapp.net"};
    std::vector<std::string> people;
    const char* addrs[] = {"", "8801711000010@s.whatsapp.net", "123456789@lid"};
    const char* sources[] = {"md_live", "md_history", "export_txt", "legacy_ios", "other"};
    const char* codes[] = {"1234567AB1234", "SR-1", "SR-2", "4006381333931"};
    // Files of four sizes; "" for a media row without one.
    const std::string files[] = {"", std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c'),
                                 std::string(32, 'd')};
    const char* scanStates[] = {"found", "none", "unplayable", "error"};
    auto fileArg = [](const std::string& f) -> std::optional<sqlite::Blob> {
      if (f.empty()) return std::nullopt;
      return sqlite::Blob{f};
    };
    MustWrite(a.db(), [&](Tx& tx) -> Status {
      for (size_t i = 1; i < std::size(files); ++i) {
        if (auto s = tx.Conn().Exec("INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) "
                                    "VALUES(?, ?, ?, 1)",
                                    sqlite::Blob{files[i]}, int64_t{7} * static_cast<int64_t>(i * i * i * 1000),
                                    "f" + std::to_string(i));
            !s) {
          return s;
        }
      }
      for (const auto& ch : chats) testutil::Chat(tx, ch);
      for (int i = 0; i < 4; ++i)
        people.push_back(testutil::Person(tx, "pn", "88017110000" + std::to_string(10 + i) + "@s.whatsapp.net"));
      return {};
    });
    int stanza = 0;
    for (int round = 0; round < 25; ++round) {
      MustWrite(a.db(), [&](Tx& tx) -> Status {
        auto& c = tx.Conn();
        auto anyMessage = [&]() -> int64_t {
          auto id = c.QueryInt("SELECT message_id FROM message ORDER BY random() LIMIT 1");
          return id ? *id : 0;
        };
        for (int op = 0; op < 12; ++op) {
          int64_t id = anyMessage();
          int what = id == 0 ? 0 : pick(21);
          Status s;
          switch (what) {
            case 0:
            case 1: {  // a new message with its source, sometimes a stub, sometimes from the owner or nobody known
              int64_t raw = testutil::Raw(tx);
              int fromMe = pick(4) == 0;
              std::string sender = fromMe || pick(5) == 0 ? std::string() : people[pick(people.size())];
              s = c.Exec(
                  "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, "
                  "ts_sent, ts_archived, is_stub, source, raw_id) VALUES(?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), ?, "
                  "?, 1, ?, 'md_live', ?)",
                  chats[pick(chats.size())], "S" + std::to_string(++stanza), fromMe, sender,
                  addrs[pick(std::size(addrs))], kinds[pick(std::size(kinds))],
                  int64_t{1'700'000'000'000} + int64_t{pick(40)} * 3'600'000 * 7, pick(6) == 0 ? 1 : 0, raw);
              if (s) {
                s = c.Exec("INSERT INTO message_source(message_id, source, raw_id) VALUES(?, ?, ?)", c.LastInsertId(),
                           sources[pick(std::size(sources))], raw);
              }
              break;
            }
            case 2:
              s = c.Exec("UPDATE message SET kind=? WHERE message_id=?", kinds[pick(std::size(kinds))], id);
              break;
            case 3:
              s = c.Exec("UPDATE message SET ts_sent=ts_sent+? WHERE message_id=?", int64_t{pick(9) - 4} * 86'400'000,
                         id);
              break;
            case 4:
              s = c.Exec("UPDATE message SET revoked_at=CASE WHEN revoked_at IS NULL THEN 5 END WHERE message_id=?",
                         id);
              break;
            case 5:
              s = c.Exec("UPDATE message SET deleted_marker=1-deleted_marker WHERE message_id=?", id);
              break;
            case 6:
              s = c.Exec("UPDATE message SET is_stub=1-is_stub WHERE message_id=?", id);
              break;
            case 7: {  // merged into another copy, or the merge undone
              int64_t into = anyMessage();
              s = c.Exec(
                  "UPDATE message SET merged_into=CASE WHEN merged_into IS NULL AND ?<>message_id THEN ? END "
                  "WHERE message_id=?",
                  into, into, id);
              break;
            }
            case 8:
              s = c.Exec(
                  "UPDATE message SET chat_id=? WHERE message_id=? AND NOT EXISTS (SELECT 1 FROM message x "
                  "WHERE x.chat_id=? AND x.stanza_id=message.stanza_id AND x.from_me=message.from_me)",
                  chats[pick(chats.size())], id, chats[pick(chats.size())]);
              break;
            case 9:
              s = c.Exec(
                  "UPDATE message SET sender_identity_id=NULLIF(?, ''), sender_addr=NULLIF(?, ''), from_me=? "
                  "WHERE message_id=?",
                  pick(3) == 0 ? std::string() : people[pick(people.size())], addrs[pick(std::size(addrs))],
                  pick(3) == 0, id);
              break;
            case 10:  // an identity merge and a keep-mode change touch no total
              s = c.Exec("UPDATE identity SET merged_into=? WHERE identity_id=? AND identity_id<>?",
                         people[pick(people.size())], people[pick(people.size())], people[0]);
              if (s) {
                s = c.Exec(
                    "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES(?, ?, 1, 'you') "
                    "ON CONFLICT(chat_id) DO UPDATE SET mode=excluded.mode",
                    chats[pick(chats.size())], pick(2) ? "full" : "latest");
              }
              break;
            case 11:
              s = c.Exec(
                  "INSERT INTO message_media(message_id, media_type, fetch_status, sha256) VALUES(?, 'image', "
                  "?, ?) ON CONFLICT(message_id) DO UPDATE SET fetch_status=excluded.fetch_status",
                  id, statuses[pick(std::size(statuses))], fileArg(files[pick(std::size(files))]));
              break;
            case 12:
              s = c.Exec("DELETE FROM message_media WHERE message_id=?", id);
              break;
            case 13:  // removed with what hangs on it
              s = c.Exec("DELETE FROM message_media WHERE message_id=?", id);
              if (s) s = c.Exec("UPDATE message SET merged_into=NULL WHERE merged_into=?", id);
              if (s) s = c.Exec("DELETE FROM message_source WHERE message_id=?", id);
              if (s) s = c.Exec("DELETE FROM message_text WHERE message_id=?", id);
              if (s) s = c.Exec("DELETE FROM message_entity WHERE message_id=?", id);
              if (s) s = c.Exec("DELETE FROM message WHERE message_id=?", id);
              break;
            case 14:  // another source of the message, sometimes from another raw event
              s = c.Exec(
                  "INSERT OR IGNORE INTO message_source(message_id, source, raw_id) SELECT message_id, ?, "
                  "IIF(?, raw_id, ?) FROM message WHERE message_id=?",
                  sources[pick(std::size(sources))], pick(2), testutil::Raw(tx), id);
              break;
            case 15:
              s = c.Exec("INSERT OR IGNORE INTO message_entity(message_id, kind, value) VALUES(?, ?, ?)", id,
                         pick(2) ? "sr" : "barcode", codes[pick(std::size(codes))]);
              break;
            case 16:  // any source or code taken away
              s = c.ExecScript(pick(2) ? "DELETE FROM message_source WHERE (message_id, source, raw_id)=(SELECT "
                                         "message_id, source, raw_id FROM message_source ORDER BY random() LIMIT 1)"
                                       : "DELETE FROM message_entity WHERE (message_id, kind, value)=(SELECT "
                                         "message_id, kind, value FROM message_entity ORDER BY random() LIMIT 1)");
              break;
            case 17: {  // a text written or changed, before or after the message's media row
              const char* texts[] = {"the fridge motor", "Fridge", "কম্প্রেসর নষ্ট", "", "café crème"};
              s = c.Exec(
                  "INSERT INTO message_text(message_id, body, caption, file_name) VALUES(?, NULLIF(?, ''), "
                  "NULLIF(?, ''), NULLIF(?, '')) ON CONFLICT(message_id) DO UPDATE SET body=excluded.body, "
                  "caption=excluded.caption, file_name=COALESCE(message_text.file_name, excluded.file_name) "
                  "WHERE message_text.body IS NOT excluded.body OR message_text.caption IS NOT "
                  "excluded.caption OR (message_text.file_name IS NULL AND excluded.file_name IS NOT NULL)",
                  id, texts[pick(std::size(texts))], texts[pick(std::size(texts))], pick(3) == 0 ? "fridge.jpg" : "");
              break;
            }
            case 18:  // a file given to a media row, changed or taken away, with its status or not
              s = c.Exec(
                  "UPDATE message_media SET sha256=?, fetch_status=IIF(?, 'stored', fetch_status) "
                  "WHERE message_id=?",
                  fileArg(files[pick(std::size(files))]), pick(2), id);
              break;
            case 19: {  // a file's scan recorded, recorded again, or its record removed
              const std::string& f = files[1 + pick(std::size(files) - 1)];
              if (pick(4) == 0) {
                s = c.Exec("DELETE FROM media_scan WHERE sha256=?", sqlite::Blob{f});
              } else {
                s = c.Exec(
                    "INSERT INTO media_scan(sha256, state, frames, tries, scanned_at) VALUES(?, ?, ?, 1, 1) "
                    "ON CONFLICT(sha256) DO UPDATE SET state=excluded.state, frames=frames+excluded.frames, "
                    "tries=tries+1",
                    sqlite::Blob{f}, scanStates[pick(std::size(scanStates))], int64_t{pick(3) == 0 ? 1 : 0});
              }
              break;
            }
            case 20:  // a chat no longer kept either way
              s = c.Exec("DELETE FROM chat_keep WHERE chat_id=?", chats[pick(chats.size())]);
              break;
          }
          if (!s) return s;
        }
        return {};
      });
      auto c = a.db().Read(base::Context());
      ASSERT_TRUE(c);
      Totals t = totals(**c);
      ASSERT_EQ(t.kept, t.counted) << "round " << round;
      MustWrite(a.db(), [&](Tx& tx) -> Status {
        Totals w = mediaWords(tx);
        EXPECT_EQ(w.kept, w.counted) << "round " << round;
        return {};
      });
      if (HasFailure()) return;
    }
    std::string kept;
    {
      auto c = a.db().Read(base::Context());
      ASSERT_TRUE(c);
      kept = totals(**c).kept;
    }
    MustWrite(a.db(), [&](Tx& tx) -> Status {
      Totals w = mediaWords(tx);
      if (auto s = FillTotals(tx, LocalOffsetMS()); !s) return s;
      EXPECT_EQ(mediaWords(tx).kept, w.kept) << "a fresh fill of the words";
      return {};
    });
    auto c = a.db().Read(base::Context());
    ASSERT_TRUE(c);
    EXPECT_EQ(totals(**c).kept, kept) << "a fresh fill";
  }
}

// An archive from before the totals gets them filled at its next opening, and
// the days are counted again when the local offset differs from theirs.
TEST(Totals, FilledWhenOpened) {
  struct {
    const char* label;
    const char* change;
  } rows[] = {
      {"made before the totals",
       "DELETE FROM chat_total; DELETE FROM chat_day_total; DELETE FROM sender_total; DELETE FROM totals_state;"},
      {"days counted at another offset",
       "DELETE FROM chat_day_total; UPDATE totals_state SET day_offset=day_offset+12345;"},
      {"made before the totals of every day", "DELETE FROM day_total; UPDATE totals_state SET version=2;"},
      {"made before the words of the messages with files",
       "INSERT INTO message_fts_media(message_fts_media) VALUES('delete-all'); "
       "UPDATE totals_state SET version=3;"},
      {"made before the files to scan and the chats' stored files",
       "DELETE FROM scan_file; DELETE FROM chat_file; DELETE FROM chat_file_total; "
       "UPDATE scan_left SET photos=0, videos=0; UPDATE totals_state SET version=4;"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    testutil::TempDir dir;
    {
      auto db = testutil::MustOpen(dir.path());
      ASSERT_TRUE(db);
      MustWrite(*db, [&](Tx& tx) -> Status {
        testutil::Chat(tx, "c1@g.us");
        if (auto s = tx.Conn().Exec(
                "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('c1@g.us', 'full', 1, 'you') "
                "ON CONFLICT(chat_id) DO UPDATE SET mode='full'");
            !s) {
          return s;
        }
        for (int i = 0; i < 3; ++i) {
          if (auto s = tx.Conn().Exec("INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, "
                                      "source, raw_id) VALUES('c1@g.us', ?, 0, 'image', ?, 1, 'md_live', ?)",
                                      "S" + std::to_string(i), int64_t{1'700'000'000'000} + i * 86'400'000,
                                      testutil::Raw(tx));
              !s) {
            return s;
          }
          const int64_t id = tx.Conn().LastInsertId();
          const std::string sha(32, static_cast<char>('a' + i));
          if (auto s = tx.Conn().Exec("INSERT INTO media_object(sha256, size_bytes, rel_path, first_stored_at) "
                                      "VALUES(?, 1000, 'f', 1)",
                                      sqlite::Blob{sha});
              !s) {
            return s;
          }
          if (auto s =
                  tx.Conn().Exec("INSERT INTO message_media(message_id, fetch_status, sha256) VALUES(?, 'stored', ?)",
                                 id, sqlite::Blob{sha});
              !s) {
            return s;
          }
          if (auto s = tx.Conn().Exec("INSERT INTO message_text(message_id, caption) VALUES(?, 'the fridge')", id);
              !s) {
            return s;
          }
        }
        return tx.Conn().ExecScript(row.change);
      });
    }
    auto db = testutil::MustOpen(dir.path());
    ASSERT_TRUE(db);
    auto c = db->Read(base::Context());
    ASSERT_TRUE(c);
    Totals t = totals(**c);
    EXPECT_EQ(t.kept, t.counted);
    EXPECT_EQ(testutil::Row(**c, "SELECT messages, first_ts, last_ts FROM chat_total"),
              "3|1700000000000|1700172800000");
    EXPECT_EQ(testutil::Row(**c, "SELECT COUNT(*) FROM chat_day_total"), "3");
    EXPECT_EQ(testutil::Row(**c, "SELECT photos, videos FROM scan_left"), "3|0");
    EXPECT_EQ(testutil::Row(**c, "SELECT chat_id, bytes, files FROM chat_file_total"), "c1@g.us|3000|3");
    EXPECT_EQ(testutil::Row(**c, "SELECT COUNT(*) FROM message_fts_media WHERE message_fts_media MATCH 'fridge'"), "3");
    EXPECT_EQ(TotalsDayOffset(**c), LocalOffsetMS());
  }
}

}  // namespace
}  // namespace pel::store
