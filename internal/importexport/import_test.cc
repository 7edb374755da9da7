#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/importexport/import_fixtures.h"
#include "internal/importexport/test_util.h"
#include "internal/importexport/write.h"
#include "internal/store/store.h"

namespace pel::importexport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

// Every table an import writes, as sorted rows, with the export folder's path
// written as "<dir>".
std::string archiveDump(ImportFixture& f, const fs::path& dir) {
  static constexpr std::pair<std::string_view, std::string_view> kTables[] = {
      {"import_run", "SELECT run_id, kind, path, started_at, finished_at IS NOT NULL, stats FROM import_run"},
      {"raw_event",
       "SELECT raw_id, source, event_type, received_at, length(payload), hex(payload_sha256), normalized_at "
       "FROM raw_event"},
      {"chat", "SELECT * FROM chat"},
      {"chat_keep", "SELECT * FROM chat_keep"},
      {"chat_event", "SELECT * FROM chat_event"},
      {"identity", "SELECT * FROM identity"},
      {"identity_address", "SELECT * FROM identity_address"},
      {"identity_name", "SELECT * FROM identity_name"},
      {"message",
       "SELECT message_id, chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
       "ts_precision, body, caption, is_forwarded, quoted_sender_addr, quoted_preview, deleted_marker, is_stub, "
       "merged_into, export_chat FROM message"},
      {"message_source", "SELECT * FROM message_source"},
      {"message_media",
       "SELECT message_id, media_type, mime_type, file_name, file_length, is_ptt, hex(sha256), fetch_status, "
       "last_error FROM message_media"},
      {"message_mention", "SELECT * FROM message_mention"},
      {"media_object", "SELECT hex(sha256), size_bytes, rel_path, mime_type FROM media_object"},
      {"gap", "SELECT chat_id, gap_type, key, evidence, status, opened_at, resolved_at FROM gap"},
      {"meta", "SELECT key, value FROM meta WHERE key NOT IN ('schema_version', 'raw_chain_head')"},
  };
  std::string out;
  for (const auto& [name, sql] : kTables) out += "== " + std::string(name) + "\n" + f.rows(sql);
  const std::string d = dir.string();
  for (size_t at = out.find(d); at != std::string::npos; at = out.find(d, at)) out.replace(at, d.size(), "<dir>");
  return out;
}

class ImportEndToEnd : public ImportFixture {};

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in bytes.
int64_t residentBytes(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stoll(line.substr(key.size())) * 1024;
  return 0;
}

TEST_F(ImportEndToEnd, ZipWithMediaWritesEveryTable) {
  const fs::path zip = files_.path() / "WhatsApp Chat with Family.zip";
  MakeZip(zip, {{"WhatsApp Chat with Family/_chat.txt", std::string(kFamilyTxt)},
                {"WhatsApp Chat with Family/IMG-20240305-WA0001.jpg", "jpeg one"},
                {"WhatsApp Chat with Family/PTT-20240305-WA0003.opus", "voice"},
                {"WhatsApp Chat with Family/stray.jpg", "stray"},
                {"WhatsApp Chat with Family/.hidden", "h"},
                {"WhatsApp Chat with Family/x.DS_Store", "d"}});
  auto r = run(zip);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatID, "export:family");
  EXPECT_EQ(r->ChatName, "Family");
  EXPECT_EQ(r->Entries, 13);
  EXPECT_EQ(r->Inserted, 10);
  EXPECT_EQ(r->Merged, 0);
  EXPECT_EQ(r->Media, 4);
  EXPECT_EQ(r->MediaStored, 2);
  EXPECT_EQ(r->MediaMissing, 2);
  EXPECT_EQ(r->Deleted, 1);
  EXPECT_EQ(r->System, 3);
  EXPECT_THAT(r->Unmentioned, ElementsAre("stray.jpg"));
  EXPECT_FALSE(r->SameAs);
  EXPECT_THAT(r->Files, ElementsAre("WhatsApp Chat with Family/_chat.txt"));
  EXPECT_EQ(r->TimeZone, "Asia/Dhaka");
  EXPECT_EQ(r->DateOrder, "dmy");
  EXPECT_FALSE(r->DateGuessed);
  EXPECT_TRUE(r->Warnings.empty());
  ExpectGolden(archiveDump(*this, files_.path()), "import_zip.golden");
}

TEST_F(ImportEndToEnd, EachFormOfExport) {
  // Each export holds messages of its own, so that none is found in another.
  auto md = [](std::string_view title, std::string_view word) {
    return fmt::format(
        "# WhatsApp Chat Export: {0}\n\n## Tuesday, March 5, 2024\n\n"
        "[10:15 AM] **Alice:** Hello {1}\n"
        "[10:18 AM] **Bob:** > _Alice: Hello {1}_\nYes {1}\n---\n",
        title, word);
  };
  auto txt = [](std::string_view word) {
    return fmt::format(
        "05/03/2024, 10:15 - Alice: Hello {0}\n"
        "05/03/2024, 10:18 - Bob: Yes {0}\n"
        "14/03/2024, 10:18 - Bob: IMG-1.jpg (file attached)\n",
        word);
  };
  WriteFile(files_.path() / "loose" / "Family_Group.txt", txt("loose"));
  WriteFile(files_.path() / "mdonly" / "chat.md", md("Shop Team", "markdown"));
  WriteFile(files_.path() / "folder" / "_chat.txt", txt("both"));
  WriteFile(files_.path() / "folder" / "chat.md", md("Shop Team", "both"));
  WriteFile(files_.path() / "folder" / "IMG-1.jpg", "jpeg");
  struct Case {
    const char* label;
    fs::path path;
    std::string chatID, chatName, order;
    std::vector<std::string> files;
    int64_t quotes, stored;
  };
  const std::string dir = files_.path().string();
  const Case cases[] = {
      {"bare .txt",
       files_.path() / "loose" / "Family_Group.txt",
       "export:family-group",
       "Family Group",
       "dmy",
       {dir + "/loose/Family_Group.txt"},
       0,
       0},
      {"an .md alone",
       files_.path() / "mdonly" / "chat.md",
       "export:shop-team",
       "Shop Team",
       "text",
       {dir + "/mdonly/chat.md"},
       1,
       0},
      {"a folder with both",
       files_.path() / "folder",
       "export:shop-team-2",
       "Shop Team (2)",
       "dmy",
       {dir + "/folder/chat.md", dir + "/folder/_chat.txt"},
       1,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->ChatID, c.chatID);
    EXPECT_EQ(r->ChatName, c.chatName);
    EXPECT_EQ(r->DateOrder, c.order);
    EXPECT_EQ(r->Files, c.files);
    EXPECT_EQ(r->Quotes, c.quotes);
    EXPECT_EQ(r->MediaStored, c.stored);
    EXPECT_EQ(r->SameAs, false);
  }
  // The folder's .txt and .md each left a raw event; its messages name the .txt.
  EXPECT_EQ(rows("SELECT source, event_type FROM raw_event WHERE raw_id>2"),
            "export_md|export_file:chat.md\nexport_txt|export_file:_chat.txt\n");
  EXPECT_EQ(rows("SELECT DISTINCT s.source, r.event_type FROM message_source s JOIN message m USING(message_id) "
                 "JOIN raw_event r ON r.raw_id=s.raw_id WHERE m.chat_id='export:shop-team-2'"),
            "export_txt|export_file:_chat.txt\n");
  // The .md's reply quote reached the .txt's message.
  EXPECT_EQ(rows("SELECT quoted_sender_addr, quoted_preview FROM message WHERE chat_id='export:shop-team-2' AND "
                 "quoted_preview IS NOT NULL"),
            "Alice|Hello both\n");
}

TEST_F(ImportEndToEnd, BesideATxtTheMarkdownsNotesAreNotReported) {
  // The .md carries the same poll as the .txt, plus a line it can't read; the
  // messages come from the .txt, so only the .txt's poll is reported, once.
  WriteFile(files_.path() / "both" / "_chat.txt",
            "05/03/2024, 10:15 - Alice: Hello\n"
            "05/03/2024, 10:16 - Alice: <Poll>\n"
            "14/03/2024, 10:18 - Bob: Yes\n");
  WriteFile(files_.path() / "both" / "chat.md",
            "# WhatsApp Chat Export: Poll Team\n\n## Tuesday, March 5, 2024\n\n"
            "[10:15 AM] **Alice:** Hello\n"
            "[10:16 AM] **Alice:** <Poll>\n"
            "[99:99 AM] **Bob:** a line whose time can't be read\n");
  auto r = run(files_.path() / "both");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatName, "Poll Team");
  EXPECT_THAT(r->Markers, ElementsAre("<Poll>"));
  EXPECT_THAT(r->Unread, ::testing::IsEmpty());
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_THAT(r->Warnings[0], StartsWith("1 message is a marker"));
  EXPECT_EQ(rows("SELECT json_extract(evidence, '$.count') FROM gap WHERE gap_type='export_unread'"), "1\n");
}

TEST_F(ImportEndToEnd, TheSameExportTwiceDoublesNothing) {
  const fs::path zip = files_.path() / "WhatsApp Chat with Family.zip";
  MakeZip(zip, {{"_chat.txt", std::string(kFamilyTxt)}, {"IMG-20240305-WA0001.jpg", "jpeg one"}});
  auto first = run(zip);
  ASSERT_TRUE(first) << first.error().Message();
  const auto tables = {"message", "message_media", "chat", "chat_event", "identity", "gap", "media_object", "meta"};
  std::map<std::string, int64_t> before;
  for (const char* t : tables) before[t] = count(t);
  const std::string gaps = rows("SELECT chat_id, gap_type, key, evidence, status FROM gap");

  // Under another file name, so that only its content can find the chat.
  const fs::path again = files_.path() / "copy.zip";
  fs::copy_file(zip, again);
  auto second = run(again);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->ChatID, first->ChatID);
  EXPECT_EQ(second->ChatName, "Family");
  EXPECT_TRUE(second->SameAs);
  EXPECT_EQ(second->Inserted, 0);
  EXPECT_EQ(second->Merged, first->Inserted);
  EXPECT_EQ(second->MediaStored, 1);
  for (const char* t : tables) EXPECT_EQ(count(t), before[t]) << t;
  EXPECT_EQ(rows("SELECT chat_id, gap_type, key, evidence, status FROM gap"), gaps);
  EXPECT_EQ(count("raw_event"), 2);
  EXPECT_EQ(count("import_run"), 2);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM message_source GROUP BY message_id HAVING COUNT(*) <> 2"), "");
}

TEST_F(ImportEndToEnd, AnExportOverLiveRowsLeavesOneRowPerMessage) {
  const std::string live = "120363000000000001@g.us";
  store::testutil::MustWrite(db(), [&](store::Tx& tx) -> Status {
    if (auto s = store::UpsertChat(tx, live, "group", "Family", "md_live"); !s) return s;
    if (auto s = tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:family', ?)", live); !s) {
      return s;
    }
    auto raw = store::AppendRaw(tx, "md_live", "message", "live");
    if (!raw) return std::unexpected(raw.error());
    const std::string alice = store::testutil::Person(tx, "pn", "8801700000001@s.whatsapp.net");
    if (auto s = store::AddName(tx, alice, "push_name", "Alice", live); !s) return s;
    store::Message m;
    m.ChatID = live;
    m.StanzaID = "3EB0LIVE1";
    m.SenderIdentityID = alice;
    m.SenderAddr = "8801700000001@s.whatsapp.net";
    m.Kind = "text";
    m.TsSent = 1709612100000 + 12'345;
    m.TsPrecision = "ms";
    m.Body = "Hello everyone";
    m.Source = "md_live";
    m.RawID = *raw;
    auto up = store::UpsertMessage(tx, m);
    if (!up) return std::unexpected(up.error());
    return {};
  });
  WriteFile(files_.path() / "Family.txt",
            "05/03/2024, 10:15 - Alice: Hello everyone\n13/03/2024, 08:00 - Alice: later\n");
  Options o = opts();
  o.Chat = "Family";
  auto r = run(files_.path() / "Family.txt", o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatID, "export:family");
  EXPECT_EQ(r->Inserted, 1);
  EXPECT_EQ(r->Merged, 1);
  EXPECT_EQ(rows("SELECT chat_id, stanza_id, body FROM v_message ORDER BY ts_sent"),
            live + "|3EB0LIVE1|Hello everyone\n" + live + "|x-" +
                store::shortHash("export:family|202403130200|alice|text|1") + "|later\n");
  EXPECT_EQ(
      rows("SELECT s.source FROM message_source s JOIN message m USING(message_id) WHERE m.stanza_id='3EB0LIVE1'"),
      "export_txt\nmd_live\n");
}

TEST_F(ImportEndToEnd, AFailureInsideTheWriteLeavesNothing) {
  const fs::path zip = files_.path() / "Family.zip";
  MakeZip(zip, {{"_chat.txt", std::string(kFamilyTxt)}, {"IMG-20240305-WA0001.jpg", "jpeg one"}});
  // Where the write fails: at its very end, or at a message in the middle
  // (its row, its search text, its source).
  const std::pair<const char*, const char*> cases[] = {
      {"the run's report", "BEFORE UPDATE ON import_run"},
      {"a message row", "BEFORE INSERT ON main.message WHEN new.body LIKE '%please check%'"},
      {"a message's search text", "BEFORE INSERT ON main.message_text WHEN new.body LIKE '%please check%'"},
      {"a message's source", "BEFORE INSERT ON main.message_source WHEN new.message_id > 2"},
  };
  for (const auto& [label, trigger] : cases) {
    SCOPED_TRACE(label);
    store::testutil::MustWrite(db(), [&](store::Tx& tx) {
      return tx.Conn().ExecScript(std::string("DROP TRIGGER IF EXISTS temp.fail; CREATE TEMP TRIGGER fail ") + trigger +
                                  " BEGIN SELECT RAISE(ABORT, 'injected'); END");
    });
    auto r = run(zip);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), HasSubstr("injected"));
    for (const char* t : {"import_run", "raw_event", "message", "message_text", "message_source", "chat", "gap",
                          "media_object", "identity_name"}) {
      EXPECT_EQ(count(t), 0) << t;
    }
    EXPECT_EQ(rows("SELECT key FROM meta WHERE key LIKE 'date_order:%' OR key LIKE 'made_up_name:%'"), "");
  }
}

TEST_F(ImportEndToEnd, NothingToImportWritesNothing) {
  WriteFile(files_.path() / "notices.txt",
            "05/03/2024, 09:58 - Messages and calls are end-to-end encrypted. Tap to learn more.\n"
            "05/03/2024, 09:59 - Alice added Bob\n");
  WriteFile(files_.path() / "photos" / "IMG-1.jpg", "jpeg");
  WriteFile(files_.path() / "empty.txt", "");
  auto notices = run(files_.path() / "notices.txt");
  ASSERT_FALSE(notices);
  EXPECT_TRUE(notices.error().Is(ErrNoMessages));
  EXPECT_EQ(notices.error().Message(), "no WhatsApp messages found in this file");
  auto empty = run(files_.path() / "empty.txt");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrNoMessages));
  EXPECT_EQ(empty.error().Message(), "no WhatsApp messages found in this file");
  // A long file in a form the reader doesn't know names its first line that
  // isn't a message, past the blank lines before it.
  std::string other = "\n \n";
  for (int i = 0; i < 3000; ++i)
    other += "2024-03-05T10:" + std::to_string(10 + i % 50) + " <Rahim> line " + std::to_string(i) + "\n";
  WriteFile(files_.path() / "other.txt", other);
  auto unknown = run(files_.path() / "other.txt");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(ErrNoMessages));
  EXPECT_EQ(unknown.error().Message(),
            "no WhatsApp messages found in this file: the first line it couldn't read (line 3) says "
            "\u201c2024-03-05T10:10 <Rahim> line 0\u201d");
  auto photos = run(files_.path() / "photos");
  ASSERT_FALSE(photos);
  EXPECT_EQ(photos.error().Message(), "no chat .txt or .md found in " + (files_.path() / "photos").string());
  for (const char* t : {"import_run", "raw_event", "message", "chat", "gap"}) EXPECT_EQ(count(t), 0) << t;
}

TEST_F(ImportEndToEnd, AnUploadIsNamedAndKeyedByItsOwnName) {
  const fs::path tmp = files_.path() / "upload-5521.zip";
  MakeZip(tmp, {{"_chat.txt", "05/03/2024, 10:15 - Alice: Hello\n06/03/2024, 10:15 - Bob: Hi\n"}});
  Options o = opts();
  o.FileName = "C:\\Users\\me\\Downloads\\WhatsApp Chat with Family.zip";
  auto r = run(tmp, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->ChatID, "export:family");
  EXPECT_TRUE(r->DateGuessed);
  EXPECT_EQ(rows("SELECT key FROM gap WHERE gap_type='date_order_guessed'"), "dates\n");
  EXPECT_THAT(rows("SELECT value FROM meta WHERE key='date_order:export:family'"),
              HasSubstr("\"file\":\"WhatsApp Chat with Family.zip\""));
}

TEST_F(ImportEndToEnd, TheStoredReportHasItsFixedForm) {
  WriteFile(files_.path() / "Shop.txt",
            "05/03/2024, 10:15 - Alice: Hello\n"
            "05/03/2024, 10:16 - Alice: <This is a marker>\n"
            "06/03/2024, 10:15 - Bob: Hi\n");
  auto r = run(files_.path() / "Shop.txt");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->Warnings.empty());
  const std::string stored = rows("SELECT stats FROM import_run");
  EXPECT_EQ(stored,
            R"({"ChatID":"export:shop","ChatName":"Shop","Entries":3,"Inserted":3,"Merged":0,"Media":0,)"
            R"("MediaStored":0,"MediaMissing":0,"Deleted":0,"Quotes":0,"System":0,"Unmentioned":null,"SameAs":false,)"
            R"("From":"2024-03-05T10:15:00+06:00","To":"2024-03-06T10:15:00+06:00","Files":[")" +
                (files_.path() / "Shop.txt").string() +
                R"("],"TimeZone":"Asia/Dhaka","DateOrder":"dmy","DateGuessed":true,"DateWhy":")" + r->DateWhy +
                R"(","KeptAsText":null,"Backwards":null,"Unread":null,"Markers":["<This is a marker>"],)"
                R"("MediaFailed":null,"SameNameAs":"","SameNameWhy":"","Warnings":null})"
                "\n");
  EXPECT_THAT(r->Warnings.front(), StartsWith("Dates were read day first: "));
}

TEST_F(ImportEndToEnd, ReportsProgressAroundTheWrite) {
  WriteFile(files_.path() / "Shop.txt", "05/03/2024, 10:15 - Alice: Hello\n14/03/2024, 10:15 - Bob: Hi\n");
  std::vector<std::string> seen;
  Options o = opts();
  o.OnProgress = [&](const Progress& p) { seen.push_back(fmt::format("{} {}/{}", p.Stage, p.Done, p.Total)); };
  ASSERT_TRUE(run(files_.path() / "Shop.txt", o));
  EXPECT_THAT(seen, ElementsAre("reading 0/0", "writing 0/2", "writing 2/2", "written 2/2"));

  // Attachments are copied before the write takes the archive.
  seen.clear();
  const fs::path folder = files_.path() / "photos";
  WriteFile(folder / "Photos.txt",
            "05/03/2024, 10:15 - Alice: IMG-1.jpg (file attached)\n"
            "14/03/2024, 10:15 - Bob: IMG-2.jpg (file attached)\n");
  WriteFile(folder / "IMG-1.jpg", "one");
  WriteFile(folder / "IMG-2.jpg", "two");
  auto r = run(folder, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaStored, 2);
  EXPECT_THAT(seen, ElementsAre("reading 0/0", "copying 0/2", "writing 0/2", "writing 2/2", "written 2/2"));
}

// An import asked to stop while it writes ends with the context's error and
// leaves the archive as it was: no message, chat, person, raw event or run.
TEST_F(ImportEndToEnd, AnImportAskedToStopKeepsNothing) {
  std::string txt = "01/03/2024, 09:00 - Alice created group \"Flood\"\n";
  for (int i = 0; i < 3000; ++i) txt += "05/03/2024, 10:15 - Alice: the same line again\n";
  WriteFile(files_.path() / "Flood.txt", txt);
  const std::string before = archiveDump(*this, files_.path());
  auto [ctx, cancel] = ctx_.WithCancel();
  Options o = opts();
  int64_t writtenWhenAsked = -1;
  o.OnProgress = [&, cancel = cancel](const Progress& p) {
    if (p.Stage == "writing" && p.Done >= 1000 && writtenWhenAsked < 0) {
      writtenWhenAsked = p.Done;
      cancel();
    }
  };
  auto r = Import(ctx, db(), files_.path() / "Flood.txt", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().Message();
  EXPECT_GE(writtenWhenAsked, 1000);
  EXPECT_EQ(archiveDump(*this, files_.path()), before);

  // The same export, not stopped, is brought in whole afterwards.
  auto again = run(files_.path() / "Flood.txt");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->Inserted, 3000);
}

// Asked to stop while it still reads the chat, an import ends before it
// writes anything.
TEST_F(ImportEndToEnd, AnImportAskedToStopWhileReadingNeverWrites) {
  std::string txt;
  for (int i = 0; i < 300; ++i) txt += fmt::format("05/03/2024, 10:{:02} - Alice: line {}\n", i % 60, i);
  WriteFile(files_.path() / "Flood.txt", txt);
  const std::string before = archiveDump(*this, files_.path());
  auto [ctx, cancel] = ctx_.WithCancel();
  Options o = opts();
  std::vector<std::string> stages;
  o.OnProgress = [&, cancel = cancel](const Progress& p) {
    stages.emplace_back(p.Stage);
    if (p.Stage == "reading") cancel();
  };
  auto r = Import(ctx, db(), files_.path() / "Flood.txt", o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCancelled)) << r.error().Message();
  EXPECT_THAT(stages, ElementsAre("reading"));
  EXPECT_EQ(archiveDump(*this, files_.path()), before);
}

// A live message's raw-first save made while an import writes is confirmed
// before the import ends (the import is held inside its write until the save
// returns), whether the import then completes or is stopped; afterwards the
// raw log holds the import's text (when it completed) and the live message
// after it, and its chain holds.
TEST_F(ImportEndToEnd, ALiveSaveDuringAnImportIsConfirmedAtOnce) {
  std::string txt = "01/03/2024, 09:00 - Alice created group \"Flood\"\n";
  for (int i = 0; i < 3000; ++i) txt += fmt::format("05/03/2024, 10:{:02} - Alice: line {}\n", i % 60, i);
  WriteFile(files_.path() / "Flood.txt", txt);
  struct {
    const char* label;
    bool stop;
    std::vector<std::string> raws;  // the raw log's sources, in order
    int64_t messages;
  } cases[] = {
      {"the import completes", false, {"export_txt", "md_live"}, 3000},
      {"the import is stopped", true, {"md_live"}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    store::testutil::MessageArchive archive;  // a fresh archive for each row
    ASSERT_TRUE(archive);
    store::DB& a = archive.db();
    auto [ctx, cancel] = ctx_.WithCancel();
    Options o = opts();
    std::optional<Result<store::DB::Saved>> saved;
    bool importRunning = false;
    o.OnProgress = [&, cancel = cancel](const Progress& p) {
      if (p.Stage != "writing" || p.Done < 1000 || saved) return;
      // The import holds the archive here: the save comes from another thread,
      // as live capture's does.
      std::thread live([&] {
        saved = a.SaveRawFirst(ctx_, "md_live", "message", "a live message",
                               [](store::Tx&, int64_t) -> store::Status { return {}; });
      });
      live.join();
      importRunning = true;
      if (tc.stop) cancel();
    };
    auto r = Import(ctx, a, files_.path() / "Flood.txt", o);
    ASSERT_TRUE(saved.has_value());
    ASSERT_TRUE(*saved) << saved->error().Message();
    EXPECT_EQ(**saved, store::DB::Saved::journaled);
    EXPECT_TRUE(importRunning);
    EXPECT_EQ(r.has_value(), !tc.stop);
    a.SettleJournal();
    auto c = a.Read(ctx_);
    ASSERT_TRUE(c);
    auto messages = (*c)->QueryInt("SELECT COUNT(*) FROM message");
    ASSERT_TRUE(messages);
    EXPECT_EQ(*messages, tc.messages);
    std::vector<std::string> raws;
    ASSERT_TRUE((*c)->Each("SELECT source FROM raw_event ORDER BY raw_id",
                           [&](const sqlite::Stmt& row) { raws.push_back(row.Text(0)); }));
    EXPECT_EQ(raws, tc.raws);
    { auto done = std::move(*c); }  // the check reads on a connection of its own
    auto chain = store::VerifyChain(a, ctx_);
    ASSERT_TRUE(chain) << chain.error().Message();
    EXPECT_EQ(chain->bad, 0);
  }
}

// A flood of one line in one minute: every line is a message of its own.
TEST_F(ImportEndToEnd, IdenticalLinesOfOneMinuteAreEachKept) {
  std::string txt;
  for (int i = 0; i < 1200; ++i) txt += "05/03/2024, 10:15 - Alice: the same line again\n";
  WriteFile(files_.path() / "Flood.txt", txt);
  auto r = run(files_.path() / "Flood.txt");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Inserted, 1200);
  EXPECT_EQ(r->Merged, 0);
  EXPECT_EQ(count("message"), 1200);
}

// Reading an export and copying its attachments leave the archive to other
// writers: a write made while the files are copied goes through at once, and
// the files are in the vault before the import's own write begins.
TEST_F(ImportEndToEnd, OtherWritesGoOnWhileTheAttachmentsAreCopied) {
  const fs::path folder = files_.path() / "photos";
  std::string chat;
  for (int i = 0; i < 30; ++i) {
    chat += fmt::format("05/03/2024, 10:{:02d} - Alice: IMG-{:02d}.jpg (file attached)\n", i, i);
    WriteFile(folder / fmt::format("IMG-{:02d}.jpg", i), fmt::format("photo {}", i));
  }
  WriteFile(folder / "Photos.txt", chat + "14/03/2024, 10:15 - Bob: later\n");
  bool wroteBeside = false;
  int64_t filesAtWrite = -1;
  auto stored = [&] {
    int64_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(db().TheVault().Root))
      if (e.is_regular_file() && e.path().parent_path().filename() != "tmp") ++n;
    return n;
  };
  Options o = opts();
  o.OnProgress = [&](const Progress& p) {
    if (p.Stage == "copying" && !wroteBeside) {
      // Another writer, such as a page saving a note; it would wait for the
      // whole import if the import held the archive here.
      wroteBeside = static_cast<bool>(db().Write(ctx_, [](store::Tx& tx) { return tx.SetMeta("beside", "1"); }));
    }
    if (p.Stage == "writing" && p.Done == 0) filesAtWrite = stored();
  };
  auto r = run(folder, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(wroteBeside);
  EXPECT_EQ(filesAtWrite, 30) << "every attachment is copied before the write";
  EXPECT_EQ(r->MediaStored, 30);
}

// Until its own write begins, an import leaves the archive to other writers.
// At each moment of its reading (the chat text, the hashing of an attachment
// into the vault, the copies), the import is held there while another thread
// writes as a page saving a note would; the import goes on once that write is
// done. A live save tells whether the import holds the archive without
// waiting for it: kept aside while the import holds it, as it is once the
// import writes, filed at once otherwise.
TEST_F(ImportEndToEnd, WritesBesideItsReadingGoThroughAtOnce) {
  const fs::path folder = files_.path() / "photos";
  std::string chat = "01/03/2024, 09:00 - Alice created group \"Photos\"\n";
  for (int i = 0; i < 3; ++i) {
    chat += fmt::format("05/03/2024, 10:{:02d} - Alice: IMG-{}.jpg (file attached)\n", i, i);
    WriteFile(folder / fmt::format("IMG-{}.jpg", i), fmt::format("photo {}", i));
  }
  for (int i = 0; i < 1200; ++i) chat += fmt::format("05/03/2024, 11:{:02d} - Bob: line {}\n", i % 60, i);
  WriteFile(folder / "Photos.txt", chat + "14/03/2024, 10:15 - Bob: later\n");

  struct beside {
    std::string saved;  // how the live save was kept: "filed", "kept aside" or its error
    bool wrote = false;
  };
  std::mutex mu;                       // guards seen: attachments are hashed on several threads
  std::map<std::string, beside> seen;  // moment → what the writes beside it did
  int notes = 0;                       // under the archive's write lock
  auto writeBeside = [&](const std::string& moment) {
    beside* at = nullptr;
    {
      std::lock_guard lock(mu);
      if (seen.contains(moment)) return;
      at = &seen[moment];
    }
    beside& b = *at;
    std::thread other([&] {
      auto s = db().SaveRawFirst(ctx_, "md_live", "message", "live beside " + moment,
                                 [](store::Tx&, int64_t) -> store::Status { return {}; });
      b.saved = !s ? s.error().Message() : *s == store::DB::Saved::filed ? "filed" : "kept aside";
      // Only an archive no one holds is written to: this write would wait for
      // the import otherwise, and the import waits for it.
      if (b.saved != "filed") return;
      b.wrote = static_cast<bool>(
          db().Write(ctx_, [&](store::Tx& tx) { return tx.SetMeta("note " + std::to_string(++notes), moment); }));
    });
    other.join();
  };
  db().TheVault().fault = [&](store::VaultStep step, const fs::path&) -> store::Status {
    if (step == store::VaultStep::kWrite) writeBeside("hashing an attachment");
    return {};
  };
  Options o = opts();
  o.OnProgress = [&](const Progress& p) {
    if (p.Stage == "writing" && p.Done == 0) {
      writeBeside("its write");
    } else if (p.Stage != "writing" && p.Stage != "written") {
      writeBeside(std::string(p.Stage));
    }
  };
  auto r = run(folder, o);
  db().TheVault().fault = nullptr;
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaStored, 3);
  db().SettleJournal();

  const struct {
    const char* moment;
    const char* saved;
    bool wrote;
  } want[] = {
      {"reading", "filed", true},
      {"hashing an attachment", "filed", true},
      {"copying", "filed", true},
      {"its write", "kept aside", false},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.moment);
    auto it = seen.find(w.moment);
    ASSERT_NE(it, seen.end()) << "the import never came there";
    EXPECT_EQ(it->second.saved, w.saved);
    EXPECT_EQ(it->second.wrote, w.wrote);
  }
  EXPECT_EQ(seen.size(), std::size(want));
  EXPECT_EQ(count("raw_event"), 5) << "the chat text and the four live saves";
}

// The import's memory follows its text, not how its messages fall into
// minutes: a flood of one line in one minute takes no more than the same
// number of lines a minute apart.
TEST(ImportMemory, AFloodInOneMinuteTakesNoMoreThanTheSameLinesSpreadOut) {
  constexpr int kLines = 50'000;
  auto peakGrowth = [&](bool oneMinute) -> int64_t {
    store::testutil::TempDir data, files;
    std::string text = "01/03/2024, 09:00 - Alice created group \"Flood\"\n";
    for (int i = 0; i < kLines; ++i) {
      const int minute = oneMinute ? 0 : i % (24 * 60), day = oneMinute ? 0 : i / (24 * 60);
      text += fmt::format("{:02d}/03/2024, {:02d}:{:02d} - Alice: is the fridge fixed yet\n", 5 + day % 20, minute / 60,
                          minute % 60);
    }
    WriteFile(files.path() / "Flood.txt", text);
    auto db = store::testutil::MustOpen(data.path());
    Options o;
    o.Location = Dhaka();
    o.Now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak counts from here
    const int64_t before = residentBytes("VmRSS:");
    auto r = Import(base::Context(), *db, files.path() / "Flood.txt", o);
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->Inserted, kLines);
    }
    return residentBytes("VmHWM:") - before;
  };
  const int64_t spread = peakGrowth(false);
  const int64_t flood = peakGrowth(true);
  EXPECT_LE(flood, spread + (int64_t{2} << 20)) << "spread out: " << (spread >> 20) << " MiB";
}

}  // namespace
}  // namespace pel::importexport
