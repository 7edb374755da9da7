#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/care/care.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/zip_testutil.h"

namespace pel::web::testutil {
namespace {

namespace fs = std::filesystem;

TEST(Mask, Numbers) {
  struct row {
    const char* label;
    std::string in, want;
  } rows[] = {
      {"a user address", "from 8801711000000@s.whatsapp.net", "from \u20260000@s.whatsapp.net"},
      {"a device address", "8801711000000:12@s.whatsapp.net", "\u20260000:12@s.whatsapp.net"},
      {"a hidden address", "123456789012345@lid", "\u20262345@lid"},
      {"an old-style address", "8801711000000@c.us", "\u20260000@c.us"},
      {"an address ending a sentence", "from 8801711000000@s.whatsapp.net.", "from \u20260000@s.whatsapp.net."},
      {"another server's number stays", "8801711000000@lidl.example", "8801711000000@lidl.example"},
      {"a group's id stays", "120363025246125486@g.us", "120363025246125486@g.us"},
      {"a bare number stays, as times in ms are", "last_check = {\"at\":1709626029123}",
       "last_check = {\"at\":1709626029123}"},
      {"a spaced and hyphenated number", "WhatsApp Chat with +880 1711-000000.txt",
       "WhatsApp Chat with \u20260000.txt"},
      {"a number after a plus", "call +8801711000000 now", "call \u20260000 now"},
      {"a national number in groups", "ring 01711-000000", "ring \u20260000"},
      {"a day-first date stays", "05-03-2024 at noon", "05-03-2024 at noon"},
      {"single digits in a row stay", "1 2 3 4 5 6 7 8", "1 2 3 4 5 6 7 8"},
      {"a note key", "history_attempts:8801711000000@s.whatsapp.net = 3",
       "history_attempts:\u20260000@s.whatsapp.net = 3"},
      {"six digits stay", "code 123456", "code 123456"},
      {"a log time stays", "2024/03/05 14:07:09 started", "2024/03/05 14:07:09 started"},
      {"a date stays", "on 2024-03-05 at noon", "on 2024-03-05 at noon"},
      {"two blanks part runs", "1234  5678", "1234  5678"},
      {"a plus alone", "a + b", "a + b"},
      {"letters and other scripts kept", "নাম 12 ok", "নাম 12 ok"},
      // The bridge's log lines come with every run of 16 or more key-like
      // characters replaced by its length, which takes the end of a server
      // glued to what follows it ("…@s.whatsapp.net/3EB0…" in the library's
      // retry cache lines).
      {"a user address whose server's end was cut", "Added message to retry cache: 8801711000000@s.whatsapp.[26 chars]",
       "Added message to retry cache: \u20260000@s.whatsapp.[26 chars]"},
      {"a device address whose server's end was cut", "to 8801711000000:3@s.whatsapp.[26 chars] now",
       "to \u20260000:3@s.whatsapp.[26 chars] now"},
      {"an old-style address whose server's end was cut", "8801711000000@c.[24 chars]", "\u20260000@c.[24 chars]"},
      {"a hidden address whose server was cut", "123456789012345@[25 chars]", "\u20262345@[25 chars]"},
      {"a cut server that isn't a user's stays", "120363025246125486@g.[22 chars]", "120363025246125486@g.[22 chars]"},
      {"a number before a bracket that isn't a cut stays", "8801711000000@[note]", "8801711000000@[note]"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(care::MaskNumbers(r.in), r.want);
  }
}

TEST(Mask, Account) {
  EXPECT_EQ(care::MaskAccount("+880 1711-000000"), "+\u2022\u2022\u2022 \u2022\u2022\u2022\u2022-\u2022\u20220000");
  EXPECT_EQ(care::MaskAccount("1234"), "1234");
  EXPECT_EQ(care::MaskAccount(""), "");
}

struct Tail : ::testing::Test {
  store::testutil::TempDir dir;
  fs::path file = dir.path() / "x.log";
};

TEST_F(Tail, TenMiBGivesTheLast4000LinesOfItsLast4MiB) {
  {
    std::ofstream out(file);
    for (int i = 0; i < 250'000; i++) out << "line " << i << std::string(40, '.') << "\n";  // ~10 MiB
  }
  ASSERT_GT(fs::file_size(file), 10u << 20);
  auto t = care::LogTail(file, 4000);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->starts_with("line 246000")) << t->substr(0, 40);
  EXPECT_TRUE(t->ends_with("line 249999" + std::string(40, '.') + "\r\n"));
  size_t lines = 0;
  for (size_t p = t->find("\r\n"); p != std::string::npos; p = t->find("\r\n", p + 2)) lines++;
  EXPECT_EQ(lines, 4000u);

  SCOPED_TRACE("with fewer lines asked for than the last 4 MiB holds, still only from there");
  auto all = care::LogTail(file, 1'000'000);
  ASSERT_TRUE(all);
  EXPECT_LE(all->size(), (4u << 20) + 200'000u);
}

TEST_F(Tail, ALongLineIsCutAndNewerLinesStay) {
  {
    std::ofstream out(file);
    out << "before\n" << std::string(2 << 20, 'a') << "\nafter 8801711000000@s.whatsapp.net\n";
  }
  auto t = care::LogTail(file, 4000);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, "before\r\n" + std::string(64 << 10, 'a') + "\u2026\r\nafter \u20260000@s.whatsapp.net\r\n");
}

TEST_F(Tail, EmptyAndMissing) {
  std::ofstream(file).flush();
  EXPECT_EQ(care::LogTail(file, 4000), "\r\n");
  EXPECT_FALSE(care::LogTail(dir.path() / "none.log", 4000));
  std::ofstream(file) << "no line end";
  EXPECT_EQ(care::LogTail(file, 4000), "no line end\r\n");
}

struct Report : ::testing::Test {
  Fixture f;
  std::shared_ptr<FakeLive> live = std::make_shared<FakeLive>();
  void SetUp() override { f.srv.LiveLink = live; }
  Response fetch() {
    Response w = f.Do(Own("GET", "/api/problem-report"));
    w.CollectStream();
    return w;
  }
  base::Json summary() {
    auto files = ReadZip(fetch().body);
    auto j = base::ParseJSON(files["summary.json"]);
    EXPECT_TRUE(j);
    return j ? *j : base::Json();
  }
};

TEST_F(Report, EntriesHeadersAndSummary) {
  fs::create_directories(f.srv.DB->Dir / "logs");
  std::ofstream(f.srv.DB->Dir / "logs/pellistan.log") << "2024/03/05 14:07:09 hello 8801711000000@s.whatsapp.net\n";
  std::ofstream(f.srv.DB->Dir / "logs/listener.log") << "connected\n";
  std::ofstream(f.srv.DB->Dir / "logs/listener.old.log") << "";
  Response w = fetch();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.Header("Content-Type"), "application/zip");
  EXPECT_EQ(w.Header("Cache-Control"), "no-store");
  EXPECT_TRUE(w.Header("Content-Disposition").starts_with("attachment; filename=\"Pellistan problem report "));
  std::vector<std::string> order;
  auto files = ReadZip(w.body, &order);
  EXPECT_EQ(order, (std::vector<std::string>{"summary.json", "logs/pellistan.log", "logs/listener.log",
                                             "logs/listener.old.log", "README.txt"}))
      << "no old program log: no entry for it";
  EXPECT_EQ(files["logs/pellistan.log"], "2024/03/05 14:07:09 hello \u20260000@s.whatsapp.net\r\n");
  EXPECT_EQ(files["logs/listener.old.log"], "\r\n");
  EXPECT_TRUE(files["README.txt"].starts_with("A Pellistan problem report, made "));
  EXPECT_TRUE(files["README.txt"].ends_with("cut to their last four digits.\r\n"));
  EXPECT_EQ(files["README.txt"].find("\n"), files["README.txt"].find("\r\n") + 1);

  auto j = base::ParseJSON(files["summary.json"]);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"backup", "compiler", "counts", "disk", "folder", "gaps", "jobs", "link",
                                            "made", "notes", "os", "usage", "version"}));
  EXPECT_EQ((*j)["os"], "linux/amd64");
  EXPECT_TRUE((*j)["jobs"].is_null()) << "no job since the start";
  EXPECT_TRUE((*j)["gaps"].is_null());
  EXPECT_EQ((*j)["counts"], base::Json::parse(R"({"Chats":0,"Gaps":0,"Messages":0,"RawOnly":0,"Tracked":0})"));
  EXPECT_EQ(files["summary.json"].substr(0, 4), "{\n  ");
}

TEST_F(Report, LinkIsMaskedAndItsSecretsLeftOut) {
  live->status.State = listener::State::NeedsPairing;
  live->status.QR = "2@pairing-text";
  live->status.PairCode = "ABCD-EFGH";
  live->status.Account = "8801711000000";
  live->status.PushName = "Rahim";
  std::string text = ReadZip(fetch().body)["summary.json"];
  EXPECT_EQ(text.find("pairing-text"), std::string::npos);
  EXPECT_EQ(text.find("ABCD-EFGH"), std::string::npos);
  EXPECT_EQ(text.find("Rahim"), std::string::npos);
  EXPECT_EQ(text.find("1711"), std::string::npos);
  auto link = base::ParseJSON(text).value()["link"];
  EXPECT_FALSE(link.contains("name"));
  EXPECT_FALSE(link.contains("qr"));
  EXPECT_FALSE(link.contains("code"));
}

TEST_F(Report, NotesAndJobs) {
  ASSERT_TRUE(f.srv.DB->Write({}, [](store::Tx& tx) -> base::Status {
    for (int i = 0; i < 61; i++) {
      if (auto s = tx.SetMeta(fmt::format("normalise_error:{:03d}", i), "chat 8801711000000@s.whatsapp.net"); !s)
        return s;
    }
    return tx.SetMeta("unrelated", "x");
  }));
  std::atomic<int64_t> now = base::NowMS() - 3'600'000;
  {
    base::ScopedClock clock([&] { return now.load(); });
    f.srv.impl().jobs.start("check", "Checking the archive", [](job&) { return base::Status(); });
    f.srv.impl().jobs.wait();
  }
  base::Json s = summary();
  ASSERT_EQ(s["notes"].size(), 60u);
  EXPECT_EQ(s["notes"][0], "schema_version = " + f.srv.DB->Meta("schema_version"));
  EXPECT_EQ(s["notes"][1], "normalise_error:060 = chat \u20260000@s.whatsapp.net");
  EXPECT_EQ(s["notes"][59], "normalise_error:002 = chat \u20260000@s.whatsapp.net");
  ASSERT_EQ(s["jobs"].size(), 1u) << "an hour-old job is still listed";
  EXPECT_EQ(s["jobs"][0]["kind"], "check");
  EXPECT_EQ(s["jobs"][0]["outcome"], "done");
  EXPECT_EQ(s["jobs"][0]["started"], now.load());
  Response st = f.Do(Own("GET", "/api/status"));
  EXPECT_EQ(Decode(st)["jobs"], base::Json::array()) << "unlike the status answer";
}

// The report says how the jobs went, but nothing of what they read: no chat's
// name, no person's name, no message's words; the times in the notes stay.
TEST_F(Report, HoldsNoMessageNoNameAndKeepsTimes) {
  const std::string chat = "Rahim Family Group", person = "Rahim Uddin", words = "meet at the blue gate";
  ASSERT_TRUE(f.srv.DB->Write({}, [&](store::Tx& tx) -> base::Status {
    if (auto s = tx.SetMeta("last_check", "{\"ok\":true,\"at\":1709626029123}"); !s) return s;
    return tx.SetMeta("backup_failed", "{\"at\":1709626029456,\"error\":\"drive full\"}");
  }));
  f.srv.impl().jobs.start("export", "Importing \u201c" + chat + "\u201d", [&](job& j) {
    f.srv.impl().jobs.setResult(
        j, "Imported 2 messages. 1 line couldn't be read. First: 05/03/2024, 14:22 - " + person + ": " + words);
    return base::Status();
  });
  f.srv.impl().jobs.start("export", "Importing \u201c" + chat + "\u201d", [&](job&) {
    return base::Status(base::Fail(person + " wrote \u201c" + words + "\u201d, which couldn't be saved"));
  });
  f.srv.impl().jobs.wait();
  std::string text = ReadZip(fetch().body)["summary.json"];
  for (const std::string& secret : {chat, person, words, std::string("Rahim")}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  auto j = base::ParseJSON(text);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["jobs"].size(), 2u);
  EXPECT_EQ((*j)["jobs"][0]["kind"], "export");
  EXPECT_EQ((*j)["jobs"][0]["outcome"], "done");
  EXPECT_EQ((*j)["jobs"][1]["outcome"], "failed");
  EXPECT_TRUE((*j)["jobs"][1].contains("finished"));
  EXPECT_NE(text.find("1709626029123"), std::string::npos) << "a time is no phone number";
  EXPECT_NE(text.find("1709626029456"), std::string::npos);
}

}  // namespace
}  // namespace pel::web::testutil
