#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/store/internal.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

namespace fs = std::filesystem;
using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

// A lease stays bound to its context, so the context must outlive it.
const base::Context& bg() {
  static const base::Context ctx;
  return ctx;
}

// Every named object the archive must hold, by kind.
const std::map<std::string, std::vector<std::string>> kObjects = {
    {"table",
     {"meta",
      "raw_event",
      "raw_message_key",
      "identity",
      "identity_address",
      "identity_name",
      "chat",
      "chat_keep",
      "media_hold",
      "chat_role",
      "media_scan",
      "media_code",
      "chat_pin",
      "chat_keep_held",
      "chat_alias",
      "chat_subject",
      "chat_event",
      "message",
      "message_source",
      "message_version",
      "message_relation",
      "message_mention",
      "message_entity",
      "reaction",
      "media_object",
      "message_media",
      "link_candidate",
      "chat_sync_state",
      "connectivity_log",
      "gap",
      "ingest_conflict",
      "import_run",
      "message_text",
      "message_fts_tri",
      "message_fts_word",
      "failure_type",
      "reading_rule",
      "case_review",
      "case_media",
      "case_note",
      "chat_total",
      "chat_day_total",
      "sender_total",
      "media_total",
      "totals_state",
      "message_change",
      "person_total",
      "chat_source",
      "chat_code",
      "day_total",
      "message_fts_media",
      "chat_version",
      "people_version",
      "case_input_version",
      "scan_file",
      "scan_left",
      "chat_file",
      "chat_file_total"}},
    {"index",
     {"ia_identity", "ia_live",     "ia_live_address", "in_name",      "ce_chat_ts", "m_chat_ts",     "m_sender_ts",
      "m_kind_ts",   "m_ts",        "m_quoted",        "m_stanza",     "m_merged",   "m_stub_merged", "mr_parent",
      "me_value",    "me_by_value", "mm_queue",        "mm_fetchable", "mm_sha",     "mm_walsha",     "lc_review",
      "gap_global",  "gap_open",    "cdt_day",         "m_deleted"}},
    {"trigger",
     {"mt_ai",
      "mt_au",
      "m_total_ai",
      "m_total_ad",
      "m_total_au",
      "m_media_total_au",
      "mm_total_ai",
      "mm_total_ad",
      "mm_total_au",
      "m_change_ai",
      "m_change_ad",
      "m_change_au",
      "m_change_au_posts",
      "mm_change_au_file",
      "mr_change_ai",
      "mr_change_ad",
      "mr_change_au",
      "m_change_prune",
      "person_enter",
      "person_leave",
      "source_enter",
      "source_leave",
      "code_apply",
      "m_person_ai",
      "m_person_ad",
      "m_parts_au",
      "ms_source_ai",
      "ms_source_ad",
      "me_code_ai",
      "me_code_ad",
      "cdt_day_ai",
      "cdt_day_au",
      "cdt_day_ad",
      "mt_media_ai",
      "mt_media_au",
      "mt_media_ad",
      "mm_fts_ai",
      "mm_fts_ad",
      "mm_fts_au",
      "m_version_ai",
      "m_version_ad",
      "m_version_au",
      "mm_version_ai",
      "mm_version_ad",
      "mm_version_au",
      "mo_version_au",
      "c_version_au",
      "mm_change_ai",
      "mm_change_ad",
      "mm_change_au",
      "me_change_ai",
      "me_change_ad",
      "me_change_au",
      "i_people_ai",
      "i_people_ad",
      "i_people_au",
      "ia_people_ai",
      "ia_people_ad",
      "ia_people_au",
      "in_people_ai",
      "in_people_ad",
      "in_people_au",
      "cr_cases_ai",
      "cr_cases_au",
      "cr_cases_ad",
      "ck_cases_ai",
      "ck_cases_au",
      "ck_cases_ad",
      "ca_cases_ai",
      "ca_cases_au",
      "ca_cases_ad",
      "mc_cases_ai",
      "mc_cases_au",
      "mc_cases_ad",
      "ft_cases_ai",
      "ft_cases_au",
      "ft_cases_ad",
      "rr_cases_ai",
      "rr_cases_au",
      "rr_cases_ad",
      "crv_cases_ai",
      "crv_cases_au",
      "crv_cases_ad",
      "cm_cases_ai",
      "cm_cases_au",
      "cm_cases_ad",
      "cn_cases_ai",
      "cn_cases_au",
      "cn_cases_ad",
      "i_cases_merge",
      "scan_apply",
      "file_apply",
      "mm_files_ai",
      "mm_files_ad",
      "mm_files_au",
      "m_files_au",
      "ck_scan_ai",
      "ck_scan_ad",
      "ck_scan_au",
      "ms_left_ai",
      "ms_left_ad",
      "ms_left_au"}},
    {"view", {"v_message", "person_move", "source_move", "code_move", "scan_move", "file_move"}},
};

const std::set<std::string> kWithoutRowid = {
    "raw_message_key", "identity_address", "identity_name",   "media_scan",       "media_code",      "chat_keep_held",
    "chat_subject",    "message_source",   "message_version", "message_relation", "message_mention", "message_entity",
    "reaction",        "media_object",     "link_candidate",  "chat_total",       "chat_day_total",  "sender_total",
    "media_total",     "person_total",     "chat_source",     "chat_code",        "chat_version",    "scan_file",
    "chat_file",       "chat_file_total",
};

std::vector<std::string> columnsOf(sqlite::Conn& c, const std::string& table) {
  std::vector<std::string> out;
  auto s = c.Each(
      "SELECT name FROM pragma_table_info(?) ORDER BY cid", [&](const sqlite::Stmt& r) { out.push_back(r.Text(0)); },
      table);
  EXPECT_TRUE(s) << s.error().Message();
  return out;
}

// The whole file as text: the schema and every row of every table, rows sorted.
std::string dump(DB& db) {
  auto c = db.Read(bg());
  EXPECT_TRUE(c);
  if (!c) return {};
  std::string out;
  std::vector<std::string> tables;
  auto s =
      (*c)->Each("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name", [&](const sqlite::Stmt& r) {
        out += r.Text(0) + " " + r.Text(1) + " " + r.Text(2) + " " + r.Text(3) + "\n";
        if (r.Text(0) == "table") tables.push_back(r.Text(1));
      });
  EXPECT_TRUE(s) << s.error().Message();
  for (const auto& t : tables) {
    // The planner's statistics follow the rows (the archive is optimised when
    // opened); they are no content of the archive.
    if (t.starts_with("sqlite_stat")) continue;
    std::vector<std::string> rows;
    auto e = (*c)->Each("SELECT * FROM \"" + t + "\"", [&](const sqlite::Stmt& r) {
      std::string row;
      for (int i = 0; i < r.Columns(); ++i) row += (r.IsNull(i) ? std::string("NULL") : "'" + r.Text(i) + "'") + "|";
      rows.push_back(row);
    });
    EXPECT_TRUE(e) << t << ": " << e.error().Message();
    std::sort(rows.begin(), rows.end());
    out += "== " + t + "\n";
    for (const auto& r : rows) out += r + "\n";
  }
  return out;
}

int64_t queryInt(DB& db, const std::string& sql) {
  auto c = db.Read(bg());
  if (!c) return -1;
  auto n = (*c)->QueryInt(sql);
  EXPECT_TRUE(n) << sql << ": " << n.error().Message();
  return n ? *n : -1;
}

// A chat with two messages, their raw rows, senders and searchable texts.
constexpr const char* kSeed =
    "INSERT INTO raw_event(raw_id, source, event_type, received_at, payload, payload_sha256, chain_sha256) "
    "  VALUES (1, 'md_live', 'message', 1000, x'00', zeroblob(32), zeroblob(32));"
    "INSERT INTO identity(identity_id, kind, created_at) VALUES"
    "  ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'user', 1000), ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'user', 1000);"
    "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES ('c1@g.us', 'group', 1000, 'md_live'),"
    "  ('c2@g.us', 'group', 1000, 'md_live');"
    "INSERT INTO message(message_id, chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, ts_archived,"
    "  body, source, raw_id) VALUES"
    "  (1, 'c1@g.us', 'S1', 0, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'text', 2000, 2000, 'Café au lait', 'md_live', 1),"
    "  (2, 'c1@g.us', 'S2', 0, 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'image', 3000, 3000, NULL, 'md_live', 1);"
    "INSERT INTO message_text(message_id, body, caption, file_name) VALUES"
    "  (1, 'Café au lait', NULL, NULL),"
    "  (2, NULL, 'আমার ফ্রিজের কাজ হয়নি', 'IMG-2024.jpg');";

base::Status seed(Tx& tx) { return tx.Conn().ExecScript(kSeed); }

// A new archive in dir holding the seed rows.
std::shared_ptr<DB> openSeeded(const TempDir& dir) {
  auto db = MustOpen(dir.path());
  if (db) MustWrite(*db, seed);
  return db;
}

TEST(SchemaNew, HoldsEveryObject) {
  TempDir dir;
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  auto c = db->Read(bg());
  ASSERT_TRUE(c);
  for (const auto& [type, names] : kObjects) {
    for (const auto& name : names) {
      SCOPED_TRACE(type + " " + name);
      auto n = (*c)->QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type=? AND name=?", type, name);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, 1);
    }
  }
  // Every ordinary table is STRICT, and exactly the listed ones are WITHOUT ROWID.
  auto s = (*c)->Each(
      "SELECT l.name, l.strict, l.wr FROM pragma_table_list AS l JOIN sqlite_master AS m "
      "ON m.name = l.name AND m.type = 'table' "
      "WHERE l.schema = 'main' AND l.type = 'table' AND m.sql NOT LIKE 'CREATE VIRTUAL%' "
      "AND l.name NOT LIKE 'message_fts_%' AND l.name NOT LIKE 'sqlite_%'",
      [&](const sqlite::Stmt& r) {
        SCOPED_TRACE(r.Text(0));
        EXPECT_EQ(r.Int(1), 1) << "not STRICT";
        EXPECT_EQ(r.Int(2) == 1, kWithoutRowid.count(r.Text(0)) == 1) << "WITHOUT ROWID differs";
      });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(columnsOf(**c, "failure_type"), (std::vector<std::string>{"type_id", "name", "words", "position", "deny"}));
  auto fk = (*c)->QueryInt("PRAGMA foreign_keys");
  ASSERT_TRUE(fk);
  EXPECT_EQ(*fk, 1);
}

TEST(SchemaNew, ReopenChangesNothingAndKeepsRows) {
  TempDir dir;
  std::string before;
  {
    auto db = MustOpen(dir.path());
    ASSERT_TRUE(db);
    MustWrite(*db, seed);
    MustWrite(*db, [](Tx& tx) {
      return tx.Conn().ExecScript(
          "INSERT INTO failure_type(name, words, position, deny) VALUES ('Noise', 'noise\nশব্দ', 1, 1);"
          "INSERT INTO case_note(case_key, failure_type, status, updated_at) VALUES ('sr:123', 'Noise', 'closed', 5);"
          "INSERT INTO gap(chat_id, gap_type, key, evidence, opened_at) VALUES (NULL, 'undecryptable', 'k', '{}', 5);");
    });
    before = dump(*db);
  }
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  std::string after = dump(*db);
  EXPECT_EQ(after, before);
  EXPECT_NE(before.find("'Noise'|'noise\nশব্দ'|'1'|'1'|"), std::string::npos);
}

// An archive made before the complaint-case columns and most of today's tables.
constexpr const char* kOlderArchive =
    "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT;"
    "INSERT INTO meta VALUES ('schema_version', '1'), ('hold_days', '14');"
    "CREATE TABLE chat (chat_id TEXT PRIMARY KEY, chat_type TEXT NOT NULL, name TEXT,"
    "  first_seen_at INTEGER NOT NULL, source TEXT NOT NULL) STRICT;"
    "INSERT INTO chat VALUES ('c1@g.us', 'group', 'Service', 1000, 'md_live');"
    "CREATE TABLE failure_type (type_id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE,"
    "  words TEXT NOT NULL DEFAULT '', position INTEGER NOT NULL DEFAULT 0) STRICT;"
    "INSERT INTO failure_type(name, words, position) VALUES ('Noise', 'noise', 1), ('Water leakage', 'leak', 2);"
    "CREATE TABLE case_note (case_key TEXT PRIMARY KEY, failure_type TEXT, note TEXT,"
    "  updated_at INTEGER NOT NULL) STRICT;"
    "INSERT INTO case_note VALUES ('sr:123', 'Noise', 'call back', 77);";

void makeFile(const fs::path& dir, const char* script) {
  auto c = sqlite::Conn::Open(SQLiteURI(dir / "archive.db"));
  ASSERT_TRUE(c) << c.error().Message();
  auto s = (*c)->ExecScript(script);
  ASSERT_TRUE(s) << s.error().Message();
}

TEST(SchemaOlder, GetsMissingTablesAndColumnsAndKeepsRows) {
  TempDir dir;
  makeFile(dir.path(), kOlderArchive);
  auto db = MustOpen(dir.path());
  ASSERT_TRUE(db);
  auto c = db->Read(bg());
  ASSERT_TRUE(c);

  EXPECT_EQ(columnsOf(**c, "case_note"),
            (std::vector<std::string>{"case_key", "failure_type", "note", "updated_at", "status"}));
  EXPECT_EQ(columnsOf(**c, "failure_type"), (std::vector<std::string>{"type_id", "name", "words", "position", "deny"}));
  auto status = (*c)->QueryRow(
      "SELECT type, \"notnull\", dflt_value IS NULL FROM pragma_table_info('case_note') WHERE name='status'");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Text(0), "TEXT");
  EXPECT_EQ(status->Int(1), 0);
  EXPECT_EQ(status->Int(2), 1);

  auto note = (*c)->QueryRow("SELECT failure_type, note, updated_at, status IS NULL FROM case_note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->Text(0), "Noise");
  EXPECT_EQ(note->Text(1), "call back");
  EXPECT_EQ(note->Int(2), 77);
  EXPECT_EQ(note->Int(3), 1);
  { auto done = std::move(*c); }  // what follows reads on connections of its own
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM failure_type WHERE deny IS NULL"), 2);
  EXPECT_EQ(db->Meta("hold_days"), "14");
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM chat WHERE name='Service'"), 1);

  for (const auto& [type, names] : kObjects) {
    for (const auto& name : names) {
      SCOPED_TRACE(type + " " + name);
      EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type='" + type + "' AND name='" + name + "'"),
                1);
    }
  }
  // The upgraded columns take writes like any other.
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "UPDATE case_note SET status='closed'; UPDATE failure_type SET deny=1 WHERE name='Noise'");
  });
  EXPECT_EQ(queryInt(*db, "SELECT COUNT(*) FROM case_note WHERE status='closed'"), 1);
}

TEST(SchemaOlder, UpgradeIsIdempotentAndReportsFailures) {
  TempDir dir;
  makeFile(dir.path(), kOlderArchive);
  auto c = sqlite::Conn::Open(SQLiteURI(dir.path() / "archive.db"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(UpgradeColumns(**c));
  ASSERT_TRUE(UpgradeColumns(**c));
  EXPECT_EQ(columnsOf(**c, "case_note").size(), 5u);
  EXPECT_EQ(columnsOf(**c, "failure_type").size(), 5u);

  // Without the tables there is nothing to add the columns to: an error, not a
  // silent success.
  TempDir empty;
  auto e = sqlite::Conn::Open(SQLiteURI(empty.path() / "archive.db"));
  ASSERT_TRUE(e);
  auto s = UpgradeColumns(**e);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("case_note"), std::string::npos) << s.error().Message();
}

TEST(SchemaOlder, OpenFailsOnAFileItCannotBringUpToDate) {
  struct Case {
    const char* label;
    const char* script;
    const char* prefix;
  };
  const Case cases[] = {
      // The script skips a name that exists, whatever it is; the upgrade then
      // cannot add a column to a view.
      {"case_note is a view", "CREATE VIEW case_note AS SELECT 1 AS case_key;", "update schema: "},
      {"a table holds an index's name", "CREATE TABLE m_ts(x INTEGER);", "create schema: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    TempDir dir;
    makeFile(dir.path(), tc.script);
    auto db = Open(dir.path());
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message().rfind(tc.prefix, 0), 0u) << db.error().Message();
  }
}

std::set<int64_t> search(DB& db, const std::string& table, const std::string& query) {
  std::set<int64_t> ids;
  auto c = db.Read(bg());
  EXPECT_TRUE(c);
  if (!c) return ids;
  auto s = (*c)->Each(
      "SELECT rowid FROM " + table + " WHERE " + table + " MATCH ?",
      [&](const sqlite::Stmt& r) { ids.insert(r.Int(0)); }, query);
  EXPECT_TRUE(s) << table << " " << query << ": " << s.error().Message();
  return ids;
}

void expectIndexesSound(DB& db) {
  MustWrite(db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "INSERT INTO message_fts_tri(message_fts_tri, rank) VALUES ('integrity-check', 1);"
        "INSERT INTO message_fts_word(message_fts_word, rank) VALUES ('integrity-check', 1);");
  });
}

TEST(SchemaSearch, FindsFragmentsAndWords) {
  TempDir dir;
  auto db = openSeeded(dir);
  ASSERT_TRUE(db);
  struct Case {
    const char* label;
    const char* table;
    const char* query;
    std::set<int64_t> want;
  };
  const Case cases[] = {
      {"fragment without its accent", "message_fts_tri", "\"cafe\"", {1}},
      {"fragment with its accent", "message_fts_tri", "\"afé\"", {1}},
      {"fragment in other case", "message_fts_tri", "\"CAFE AU\"", {1}},
      {"Bengali fragment inside a word", "message_fts_tri", "\"ফ্রিজ\"", {2}},
      {"file name fragment", "message_fts_tri", "\"g-2024\"", {2}},
      {"fragment that is not there", "message_fts_tri", "\"cafx\"", {}},
      {"whole word without its accent", "message_fts_word", "cafe", {1}},
      {"Bengali word with vowel signs", "message_fts_word", "কাজ", {2}},
      {"Bengali word with its suffix", "message_fts_word", "ফ্রিজের", {2}},
      // A vowel sign is part of the word, not a break: the bare consonant of
      // a word is no word of its own.
      {"consonant of a Bengali word", "message_fts_word", "ক", {}},
      {"Bengali stem is not the whole word", "message_fts_word", "ফ্রিজ", {}},
      {"caption column only", "message_fts_word", "caption : হয়নি", {2}},
      {"word in another column only", "message_fts_word", "body : হয়নি", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    EXPECT_EQ(search(*db, tc.table, tc.query), tc.want);
  }
  expectIndexesSound(*db);
}

TEST(SchemaSearch, UpdatedTextNoLongerMatchesOldWords) {
  TempDir dir;
  auto db = openSeeded(dir);
  ASSERT_TRUE(db);
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "UPDATE message_text SET body='Tea with lemon' WHERE message_id=1;"
        "UPDATE message_text SET caption=NULL, body='ঠিক আছে' WHERE message_id=2;");
  });
  for (const char* table : {"message_fts_tri", "message_fts_word"}) {
    SCOPED_TRACE(table);
    EXPECT_TRUE(search(*db, table, "\"cafe\"").empty());
    EXPECT_TRUE(search(*db, table, "\"কাজ\"").empty());
    EXPECT_EQ(search(*db, table, "\"lemon\""), std::set<int64_t>{1});
    EXPECT_EQ(search(*db, table, "\"আছে\""), std::set<int64_t>{2});
    EXPECT_EQ(search(*db, table, "\"2024\""), std::set<int64_t>{2}) << "an unchanged column stays found";
  }
  expectIndexesSound(*db);
}

TEST(SchemaRules, ConstraintsAndTriggers) {
  TempDir dir;
  auto db = openSeeded(dir);
  ASSERT_TRUE(db);
  struct Case {
    const char* label;
    const char* sql;  // run in a write that is then rolled back
    bool ok;
  };
  const Case cases[] = {
      {"second live owner of an address",
       "INSERT INTO identity_address VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'pn', '8801@s.whatsapp.net', 1, NULL, "
       "'md_live');"
       "INSERT INTO identity_address VALUES ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'pn', '8801@s.whatsapp.net', 2, NULL, "
       "'md_live');",
       false},
      {"new live owner after the old address ended",
       "INSERT INTO identity_address VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'pn', '8801@s.whatsapp.net', 1, 5, "
       "'md_live');"
       "INSERT INTO identity_address VALUES ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'pn', '8801@s.whatsapp.net', 2, NULL, "
       "'md_live');",
       true},
      {"same address live under another type",
       "INSERT INTO identity_address VALUES ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', 'pn', 'Rahim', 1, NULL, 'md_live');"
       "INSERT INTO identity_address VALUES ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 'export_name', 'Rahim', 1, NULL, "
       "'x');",
       true},
      {"chat event with NULL detail twice",
       "INSERT INTO chat_event(chat_id, event_type, ts, detail) VALUES ('c1@g.us', 'call', 5, NULL), "
       "('c1@g.us', 'call', 5, NULL);",
       true},
      {"chat event with empty detail twice",
       "INSERT INTO chat_event(chat_id, event_type, ts, detail) VALUES ('c1@g.us', 'call', 5, ''), "
       "('c1@g.us', 'call', 5, '');",
       false},
      {"chat event with the same detail twice",
       "INSERT INTO chat_event(chat_id, event_type, ts, detail) VALUES ('c1@g.us', 'join', 5, 'x'), "
       "('c1@g.us', 'join', 5, 'x');",
       false},
      {"editor without an identity row",
       "INSERT INTO message_version(message_id, version_no, body, edited_at, editor_identity_id) "
       "VALUES (1, 0, 'old', 5, 'ffffffffffffffffffffffffffffffff');",
       true},
      {"two archive-wide gaps of one type and key",
       "INSERT INTO gap(chat_id, gap_type, key, evidence, opened_at) VALUES (NULL, 'history_download_failed', 'k', "
       "'{}', 1),"
       "(NULL, 'history_download_failed', 'k', '{}', 2);",
       false},
      {"one type and key in two chats",
       "INSERT INTO gap(chat_id, gap_type, key, evidence, opened_at) VALUES ('c1@g.us', 'dangling_ref', 'k', '{}', 1),"
       "('c2@g.us', 'dangling_ref', 'k', '{}', 2);",
       true},
      {"one type and key twice in one chat",
       "INSERT INTO gap(chat_id, gap_type, key, evidence, opened_at) VALUES ('c1@g.us', 'dangling_ref', 'k', '{}', 1),"
       "('c1@g.us', 'dangling_ref', 'k', '{}', 2);",
       false},
      {"message of an unknown chat",
       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
       "VALUES ('nowhere@g.us', 'S9', 0, 'text', 1, 1, 'md_live', 1);",
       false},
      {"same stanza id twice from the same side",
       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
       "VALUES ('c1@g.us', 'S1', 0, 'text', 1, 1, 'md_live', 1);",
       false},
      {"same stanza id from the other side",
       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
       "VALUES ('c1@g.us', 'S1', 1, 'text', 1, 1, 'md_live', 1);",
       true},
      {"from_me that is no flag",
       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
       "VALUES ('c1@g.us', 'S7', 2, 'text', 1, 1, 'md_live', 1);",
       false},
      {"text in an INTEGER column",
       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
       "VALUES ('c1@g.us', 'S8', 0, 'text', 'yesterday', 1, 'md_live', 1);",
       false},
      {"unknown identity kind",
       "INSERT INTO identity VALUES ('cccccccccccccccccccccccccccccccc', 'robot', 1, NULL, NULL);", false},
      {"unknown keep mode", "INSERT INTO chat_keep VALUES ('c1@g.us', 'all', 1, 'you');", false},
      {"unknown chat role", "INSERT INTO chat_role VALUES ('c1@g.us', 'sales', 1, 'you');", false},
      {"known chat role", "INSERT INTO chat_role VALUES ('c1@g.us', 'complaints', 1, 'you');", true},
      {"hold of an unknown message", "INSERT INTO media_hold VALUES (99, 1);", false},
      {"media row naming a file not in the vault",
       "INSERT INTO message_media(message_id, sha256) VALUES (2, zeroblob(32));", false},
      {"failure type name twice",
       "INSERT INTO failure_type(name) VALUES ('Noise'); INSERT INTO failure_type(name) VALUES ('Noise');", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    base::Status got;
    auto w = db->Write(base::Context(), [&](Tx& tx) -> base::Status {
      got = tx.Conn().ExecScript(tc.sql);
      return base::Fail("roll back");
    });
    ASSERT_FALSE(w);
    EXPECT_EQ(got.has_value(), tc.ok) << (got ? "accepted" : got.error().Message());
  }
}

TEST(SchemaRules, MessageViewHidesMergedRowsAndFollowsOneMerge) {
  TempDir dir;
  auto db = openSeeded(dir);
  ASSERT_TRUE(db);
  MustWrite(*db, [](Tx& tx) {
    return tx.Conn().ExecScript(
        "INSERT INTO identity(identity_id, kind, created_at) VALUES ('cccccccccccccccccccccccccccccccc', 'user', 1);"
        "UPDATE identity SET merged_into='bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb' "
        "  WHERE identity_id='aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';"
        "UPDATE identity SET merged_into='cccccccccccccccccccccccccccccccc' "
        "  WHERE identity_id='bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';"
        "INSERT INTO message(message_id, chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id,"
        "  merged_into) VALUES (3, 'c1@g.us', 'x-00000000000000000001', 0, 'text', 2000, 4000, 'export_txt', 1, 1);");
  });
  auto c = db->Read(bg());
  ASSERT_TRUE(c);
  std::map<int64_t, std::string> got;
  auto s = (*c)->Each("SELECT message_id, sender_canonical_id, body FROM v_message",
                      [&](const sqlite::Stmt& r) { got[r.Int(0)] = r.Text(1); });
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(got, (std::map<int64_t, std::string>{{1, "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
                                                 {2, "cccccccccccccccccccccccccccccccc"}}));
  // The view carries every column of message, then the canonical sender.
  auto cols = columnsOf(**c, "v_message");
  auto msgCols = columnsOf(**c, "message");
  msgCols.push_back("sender_canonical_id");
  EXPECT_EQ(cols, msgCols);
}

}  // namespace
}  // namespace pel::store
