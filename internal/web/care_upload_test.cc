#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "internal/care/care.h"
#include "internal/importexport/import_fixtures.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/http/wire_test.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/zip_testutil.h"

namespace pel::web::testutil {
namespace {

const std::string kChat =
    "05/03/2024, 14:22 - Shop: hello there\n"
    "05/03/2024, 14:23 - Ann: the photo comes next\n";

const std::string kNotExport =
    "This doesn't look like a WhatsApp chat export: no messages could be read from it. Choose the .zip that "
    "WhatsApp's “Export chat” made, or the .txt inside it";

struct part {
  std::string name, filename, data;
};

std::string multipart(const std::vector<part>& parts, bool cut = false) {
  std::string b;
  for (const auto& p : parts) {
    b += "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    b += "\r\n\r\n" + p.data + "\r\n";
  }
  if (cut) return b.substr(0, b.size() / 2);
  return b + "--XyZ--\r\n";
}

// The archive's web server on a loopback port.
class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
    srv.Start(f.handler);
  }
  void TearDown() override { srv.Shutdown(std::chrono::seconds(5)); }

  std::string head(size_t length) {
    return "POST /api/imports/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) +
           "\r\nOrigin: http://127.0.0.1:" + std::to_string(srv.Port()) + "\r\nX-Pellistan-Key: " + kKey +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
           "\r\nConnection: close\r\n\r\n";
  }
  // The answer read from c as (status, JSON body).
  static std::pair<int, base::Json> answer(RawConn& c) {
    std::string got = c.ReadAll();
    int status = got.size() > 12 ? std::stoi(got.substr(9, 3)) : 0;
    size_t at = got.find("\r\n\r\n");
    auto j = base::ParseJSON(at == std::string::npos ? "" : got.substr(at + 4));
    return {status, j ? *j : base::Json()};
  }
  // Posts the body and answers (status, JSON body).
  std::pair<int, base::Json> post(const std::string& body) {
    RawConn c(srv.Port());
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.Send(head(body.size())) && c.Send(body));
    return answer(c);
  }
  base::Json job(int64_t id) {
    f.srv.impl().jobs.wait();
    for (const auto& j : f.srv.impl().jobs.list())
      if (j.ID == id) return base::Json::parse(base::DumpJSON(JobJSON(j)));
    ADD_FAILURE() << "no job " << id;
    return {};
  }
  // Upload folders left in the data folder's tmp.
  int leftovers() {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(f.srv.DB->Dir / "tmp", ec))
      if (e.path().filename().string().starts_with("export-")) ++n;
    return n;
  }
  std::string lastRunPath() {
    auto c = f.srv.DB->Read(base::Context());
    auto p = (*c)->QueryText("SELECT COALESCE((SELECT path FROM import_run ORDER BY run_id DESC LIMIT 1),'')");
    return p ? *p : "";
  }

  Fixture f;
  HttpServer srv;
};

TEST_F(Upload, FormsAndTheirJobs) {
  store::testutil::TempDir work;
  auto zipPath = work.path() / "chat.zip";
  importexport::testing::MakeZip(zipPath, {{"WhatsApp Chat with Shop.txt", kChat}});
  std::string zip = *base::ReadFile(zipPath);
  // A group named in Bengali easily makes a name over the 255 bytes a file
  // name may have.
  std::string longName = "WhatsApp Chat with ";
  for (int i = 0; i < 20; i++) longName += "\u09AC\u09BE\u0982\u09B2\u09BE";
  longName += ".zip";
  ASSERT_GT(longName.size(), 255u);

  struct Case {
    const char* label;
    std::vector<part> parts;
    bool cut = false;
    int status = 200;
    std::string error{};     // the answer's, when refused
    std::string title{};     // the job's
    std::string jobError{};  // "" for success
    std::string resultHas{};
    std::string runPathEnd{};  // how the import's path ends: its last part names the run
  } cases[] = {
      {"a lone zip of any case",
       {{"files", "Chat.ZIP", zip}},
       false,
       200,
       "",
       "Bringing in Chat.ZIP",
       "",
       ": 2 messages, 2 of them new. 0 files saved.",
       "/Chat.ZIP"},
      // The same chat again, now as loose files: known by its content.
      {"a chat and a photo go as their folder",
       {{"files", "Chat.txt", kChat}, {"files", "photo.jpg", "jpeg"}},
       false,
       200,
       "",
       "Bringing in Chat.txt",
       "",
       "is already in the archive; nothing new in this file. 1 file in the export aren't mentioned by any message",
       "/files/Chat.txt"},
      {"only a photo", {{"files", "photo.jpg", "jpeg"}}, false, 200, "", "Bringing in photo.jpg", kNotExport},
      {"random bytes",
       {{"files", "export.zip", std::string("\x01\x02garbage\xff", 11)}},
       false,
       200,
       "",
       "Bringing in export.zip",
       kNotExport},
      {"one name twice: the later one stands",
       {{"files", "Chat.txt", "not a chat"}, {"files", "Chat.txt", kChat}},
       false,
       200,
       "",
       "Bringing in Chat.txt",
       "",
       "is already in the archive",
       "/files/Chat.txt"},
      {"a Windows path keeps its last part",
       {{"files", "C:\\Users\\ann\\Chat.txt", kChat}, {"chat", "", " Team "}},
       false,
       200,
       "",
       "Bringing in Chat.txt",
       "",
       "is already in the archive",
       "/files/Chat.txt"},
      {"a name over 255 bytes keeps it for the title",
       {{"files", longName, zip}},
       false,
       200,
       "",
       "Bringing in " + longName,
       "",
       "is already in the archive",
       ".zip"},
      {"dates upper case",
       {{"files", "Chat.txt", kChat}, {"dates", "", "DMY"}},
       false,
       400,
       "Choose day first or month first for the dates."},
      {"no files", {{"chat", "", "Team"}}, false, 400, "Choose the exported chat first (the .zip or .txt file)."},
      {"names that would be the folder",
       {{"files", "..", kChat}, {"files", "a\\.", kChat}},
       false,
       400,
       "Choose the exported chat first (the .zip or .txt file)."},
      {"a broken form",
       {{"files", "Chat.txt", kChat}},
       true,
       400,
       "The files couldn't be read. Try choosing them again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [status, j] = post(multipart(c.parts, c.cut));
    ASSERT_EQ(status, c.status) << j.dump();
    if (status != 200) {
      EXPECT_EQ(j["error"], c.error);
    } else {
      auto done = job(j["job"].get<int64_t>());
      EXPECT_EQ(done["kind"], "export");
      EXPECT_EQ(done["title"], c.title);
      EXPECT_EQ(done.value("error", ""), c.jobError);
      if (c.jobError.empty()) {
        EXPECT_NE(done.value("result", "").find(c.resultHas), std::string::npos) << done.dump();
        EXPECT_TRUE(lastRunPath().ends_with(c.runPathEnd)) << lastRunPath();
      }
    }
    EXPECT_EQ(leftovers(), 0) << "the upload folder goes on every way out";
  }
}

TEST_F(Upload, AnUploadLargerThanTheDriveCanTakeIsRefusedUnread) {
  RawConn c(srv.Port());
  ASSERT_TRUE(c.ok());
  std::string head = "POST /api/imports/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) +
                     "\r\nOrigin: http://127.0.0.1:" + std::to_string(srv.Port()) + "\r\nX-Pellistan-Key: " + kKey +
                     "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 1000000000000000\r\n\r\n";
  // More than the server drops of an unread body, so that it answers and
  // closes at once: the close may cut the body's sending short, and the
  // answer is still there to read.
  ASSERT_TRUE(c.Send(head));
  (void)c.Send("--XyZ\r\n" + std::string(size_t{3} << 20, 'x'));
  std::string got = c.ReadUntil("Free some space and try again.");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 507")) << got;
  EXPECT_NE(got.find("There isn't enough free space on the archive's drive for these files."), std::string::npos);
  EXPECT_EQ(leftovers(), 0);
}

// Seams of the upload's drive, put back when the test ends.
struct driveSeams {
  ~driveSeams() {
    care::uploadDiskFree = store::DiskFree;
    care::writeFault = nullptr;
  }
};

TEST_F(Upload, AFullDriveFoundByAWriteIsTheFreeSpaceAnswer) {
  driveSeams put;
  const std::string tmp = (f.srv.DB->Dir / "tmp").string();
  care::writeFault = [&](const std::filesystem::path& target, size_t) {
    return target.string().starts_with(tmp) ? ENOSPC : 0;
  };
  auto [status, j] = post(multipart({{"files", "Chat.txt", kChat}}));
  EXPECT_EQ(status, 507);
  EXPECT_EQ(j["error"],
            "There isn't enough free space on the archive's drive for these files. Free some space and try again.");
  EXPECT_EQ(leftovers(), 0);
}

// Uploads of no known length promise room as their bytes come: what one was
// promised stays its own, and the other is refused once the drive is spent.
TEST(UploadRoom, PromisesAreKeptForTheUploadTheyWereMadeTo) {
  driveSeams put;
  store::testutil::TempDir data;
  const uint64_t MiB = uint64_t{1} << 20;
  std::atomic<uint64_t> used{0};
  care::uploadDiskFree = [&](const std::filesystem::path&) -> base::Result<store::DiskSpace> {
    return store::DiskSpace{500 * MiB + 10 * MiB - used, uint64_t{1} << 40};
  };
  care::writeFault = [&](const std::filesystem::path&, size_t n) {
    used += n;
    return 0;
  };
  const std::string piece(MiB, 'x');
  auto a = care::UploadFolder::Make(data.path());
  ASSERT_TRUE(a);
  auto aSink = (*a)->Start("VID-a.mp4");
  for (int i = 0; i < 6; i++) ASSERT_TRUE(aSink(piece)) << i;  // promised 8 MiB at the first piece

  auto b = care::UploadFolder::Make(data.path());
  ASSERT_TRUE(b);
  auto bSink = (*b)->Start("VID-b.mp4");
  EXPECT_TRUE(bSink(piece));
  EXPECT_TRUE(bSink(piece));
  EXPECT_FALSE(bSink(piece)) << "the rest is a's";
  ASSERT_TRUE((*b)->Failure());
  EXPECT_TRUE((*b)->Failure()->Is(care::kUploadLowDisk));
  EXPECT_TRUE(aSink(piece));
  EXPECT_TRUE(aSink(piece));
  EXPECT_FALSE(care::UploadFolder::Make(data.path())) << "nothing left to promise";

  (*a)->Remove();
  used -= 8 * MiB;  // its files are gone
  auto c = care::UploadFolder::Make(data.path());
  ASSERT_TRUE(c);
  EXPECT_TRUE((*c)->Fits(7 * MiB));
}

// Two uploads at once that would each fit alone but not together: the
// second is told the drive is full before it is read, not that its files
// couldn't be read.
TEST_F(Upload, UploadsAtOnceShareTheFreeSpace) {
  driveSeams put;
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  care::uploadDiskFree = [&](const std::filesystem::path&) -> base::Result<store::DiskSpace> {
    {
      std::lock_guard lock(mu);
      asked++;
    }
    cv.notify_all();
    return store::DiskSpace{(uint64_t{500} << 20) + (uint64_t{1} << 20), uint64_t{1} << 40};
  };
  const std::string body = multipart({{"files", "Chat.txt", kChat}, {"files", "VID.mp4", std::string(700'000, 'v')}});

  RawConn first(srv.Port());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first.Send(head(body.size())));
  {
    // The folder is made and the upload's length promised: two looks at the
    // drive.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked >= 2; });
  }
  auto [status, j] = post(body);
  EXPECT_EQ(status, 507);
  EXPECT_EQ(j["error"],
            "There isn't enough free space on the archive's drive for these files. Free some space and try again.");

  ASSERT_TRUE(first.Send(body));
  auto [firstStatus, firstJob] = answer(first);
  ASSERT_EQ(firstStatus, 200) << firstJob.dump();
  EXPECT_EQ(job(firstJob["job"].get<int64_t>()).value("error", ""), "");

  SCOPED_TRACE("the first one done, its room is free again");
  auto [third, thirdJob] = post(body);
  EXPECT_EQ(third, 200) << thirdJob.dump();
  f.srv.impl().jobs.wait();
  EXPECT_EQ(leftovers(), 0);
}

// The resident set's peak since the last reset, in bytes.
int64_t peakRSS() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

TEST_F(Upload, ALargeExportGoesToDiskNotMemory) {
  // The peak is measured from here on.
  std::ofstream("/proc/self/clear_refs") << "5";
  int64_t before = peakRSS();
  RawConn c(srv.Port());
  ASSERT_TRUE(c.ok());
  const int parts = 30;
  const std::string piece(1 << 20, 'm');
  std::string chatPart =
      "--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"Chat.txt\"\r\n\r\n" + kChat + "\r\n";
  std::vector<std::string> heads;
  int64_t length = static_cast<int64_t>(chatPart.size()) + 9;
  for (int i = 0; i < parts; ++i) {
    heads.push_back("--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"VID-" + std::to_string(i) +
                    ".mp4\"\r\n\r\n");
    length += static_cast<int64_t>(heads.back().size()) + 10 * (1 << 20) + 2;
  }
  std::string head =
      "POST /api/imports/export HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.Port()) +
      "\r\nOrigin: http://127.0.0.1:" + std::to_string(srv.Port()) + "\r\nX-Pellistan-Key: " + kKey +
      "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
      "\r\nConnection: close\r\n\r\n";
  ASSERT_TRUE(c.Send(head) && c.Send(chatPart));
  for (int i = 0; i < parts; ++i) {
    ASSERT_TRUE(c.Send(heads[i]));
    for (int k = 0; k < 10; ++k) ASSERT_TRUE(c.Send(piece));
    ASSERT_TRUE(c.Send("\r\n"));
  }
  ASSERT_TRUE(c.Send("--XyZ--\r\n"));
  std::string got = c.ReadAll();
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  auto j = base::ParseJSON(got.substr(got.find("\r\n\r\n") + 4));
  ASSERT_TRUE(j);
  auto done = job((*j)["job"].get<int64_t>());
  EXPECT_EQ(done.value("error", ""), "");
  EXPECT_NE(done.value("result", "").find(": 2 messages, 2 of them new."), std::string::npos) << done.dump();
  EXPECT_NE(done.value("result", "").find("30 files in the export aren't mentioned"), std::string::npos);
  EXPECT_LE(peakRSS() - before, int64_t{64} << 20) << "300 MB went through memory";
  EXPECT_EQ(leftovers(), 0);
  auto conn = f.srv.DB->Read(base::Context());
  EXPECT_EQ(*(*conn)->QueryInt("SELECT COUNT(*) FROM import_run WHERE kind='export' AND finished_at IS NOT NULL"), 1);
}

// The program's log of the data folder, as serving writes it, for as long as
// the object lives.
class logToDataFolder {
 public:
  explicit logToDataFolder(const std::filesystem::path& dataDir) {
    std::filesystem::create_directories(dataDir / "logs");
    sink_ = std::make_shared<spdlog::sinks::basic_file_sink_mt>((dataDir / "logs/pellistan.log").string());
    sink_->set_pattern("%Y/%m/%d %H:%M:%S %v");
    base::Logger()->sinks().push_back(sink_);
  }
  ~logToDataFolder() {
    base::Logger()->flush();
    auto& sinks = base::Logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }

 private:
  spdlog::sink_ptr sink_;
};

// Uploads that fail name a chat in their files' names; the problem report's
// log says which job failed and why, and names none of them.
TEST_F(Upload, TheReportsLogNamesNoUploadedFile) {
  driveSeams put;
  logToDataFolder logs(f.srv.DB->Dir);
  store::testutil::TempDir work;
  const std::string name = "WhatsApp Chat with Salma Begum";
  // A zip whose chat text is damaged in the middle of its deflated bytes.
  std::string text = kChat;
  for (uint32_t i = 0, x = 1; i < 2000; ++i, x = x * 1103515245 + 12345) text += std::to_string(x >> 8) + "\n";
  importexport::testing::MakeZip(work.path() / "damaged.zip", {{name + ".txt", text}});
  std::string damaged = *base::ReadFile(work.path() / "damaged.zip");
  for (size_t i = damaged.size() / 2; i < damaged.size() / 2 + 16; ++i) damaged[i] ^= 0x5a;
  const std::string guessed = "05/03/2024, 10:15 - Salma Begum: one\n06/03/2024, 10:15 - Ann: two\n";
  // Taken in first, so that the same chat read month first is refused.
  auto [firstStatus, first] = post(multipart({{"files", name + ".txt", guessed}}));
  ASSERT_EQ(firstStatus, 200);
  ASSERT_EQ(job(first["job"].get<int64_t>()).value("error", ""), "");

  struct Case {
    const char* label;
    std::vector<part> parts;
    int writeErr = 0;  // the upload's writes fail with this
  } cases[] = {
      {"not a zip at all", {{"files", name + ".zip", "not a zip"}}},
      {"a zip whose chat text is damaged", {{"files", name + ".zip", damaged}}},
      {"a chat text of notices only",
       {{"files", name + ".txt", "05/03/2024, 14:22 - Messages and calls are end-to-end encrypted.\n"}}},
      {"the chat brought in before, its dates read the other way",
       {{"files", name + " (2).txt", guessed + "03/25/2024, 10:15 - Ann: three\n"}}},
      {"a photo of the chat and no chat text", {{"files", "Salma Begum at the shop.jpg", "jpeg"}}},
      {"the upload can't be written", {{"files", name + ".zip", "bytes"}}, EIO},
  };
  std::vector<int64_t> failedJobs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    care::writeFault = [err = c.writeErr](const std::filesystem::path&, size_t) { return err; };
    auto [status, j] = post(multipart(c.parts));
    if (c.writeErr != 0) {
      EXPECT_EQ(status, 400) << j.dump();
      continue;
    }
    ASSERT_EQ(status, 200) << j.dump();
    const int64_t id = j["job"].get<int64_t>();
    EXPECT_NE(job(id).value("error", ""), "") << "the upload fails";
    failedJobs.push_back(id);
  }
  care::writeFault = nullptr;
  base::Logger()->flush();

  Response w = f.Do(Own("GET", "/api/problem-report"));
  w.CollectStream();
  const std::string log = ReadZip(w.body)["logs/pellistan.log"];
  for (int64_t id : failedJobs) {
    SCOPED_TRACE(id);
    EXPECT_NE(log.find(fmt::format("job {} chat export: ", id)), std::string::npos) << log;
  }
  EXPECT_NE(log.find("Not a zip archive"), std::string::npos) << "the reason stays: " << log;
  for (const char* secret : {"Salma", "Begum"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace pel::web::testutil
