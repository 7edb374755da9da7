#pragma once
// Test helpers of the import, through the module's API only, so that other
// modules' tests may use them too: the zone the fixtures are read in, exports
// written on the spot (zips, folders, loose chat texts) and an archive with a
// fixed clock and random source, read back table by table.

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/importexport/importexport.h"
#include "internal/store/testutil/message_archive.h"

namespace pel::importexport::testing {

namespace fs = std::filesystem;

// Asia/Dhaka (UTC+6, with daylight saving in 2009): the zone of the fixtures.
inline Location Dhaka() {
  auto z = LoadLocation("Asia/Dhaka");
  EXPECT_TRUE(z.has_value());
  return z ? *z : nullptr;
}

struct ZipFile {
  std::string name;
  std::string data;
};

// Writes a zip with libzip.
inline void MakeZip(const fs::path& path, const std::vector<ZipFile>& files) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& f : files) {
    zip_source_t* src = zip_source_buffer(z, f.data.data(), f.data.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, f.name.c_str(), src, ZIP_FL_ENC_UTF_8), 0) << zip_strerror(z);
  }
  ASSERT_EQ(zip_close(z), 0);
}

// Sets the uncompressed size that the zip's headers declare for the entry
// named `name`, in its local header and in the central directory.
inline void PatchDeclaredSize(const fs::path& zipPath, const std::string& name, uint32_t size) {
  auto read = base::ReadFile(zipPath);
  ASSERT_TRUE(read);
  std::string z = *read;
  auto patch = [&](const char* sig, size_t nameLenAt, size_t nameAt, size_t sizeAt) {
    for (size_t at = z.find(sig); at != std::string::npos; at = z.find(sig, at + 4)) {
      uint16_t len;
      std::memcpy(&len, z.data() + at + nameLenAt, 2);
      if (z.compare(at + nameAt, len, name) == 0) std::memcpy(z.data() + at + sizeAt, &size, 4);
    }
  };
  patch("PK\x03\x04", 26, 30, 22);
  patch("PK\x01\x02", 28, 46, 24);
  std::ofstream(zipPath, std::ios::binary | std::ios::trunc) << z;
}

inline void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A group export in the Android form, read day first without a guess (13/03).
inline constexpr std::string_view kFamilyTxt =
    "\xEF\xBB\xBF"
    "05/03/2024, 09:58 - Messages and calls are end-to-end encrypted. Tap to learn more.\n"
    "05/03/2024, 09:58 - Alice created group \"Family\"\n"
    "05/03/2024, 09:59 - Alice added Bob\n"
    "05/03/2024, 10:15 - Alice: Hello everyone\n"
    "05/03/2024, 10:16 - Bob: IMG-20240305-WA0001.jpg (file attached)\n"
    "05/03/2024, 10:16 - Bob: IMG-20240305-WA0002.jpg (file attached)\n"
    "Look at this\n"
    "05/03/2024, 10:17 - Alice: This message was deleted\n"
    "05/03/2024, 10:18 - Alice: <Media omitted>\n"
    "05/03/2024, 10:19 - Bob: PTT-20240305-WA0003.opus (file attached)\n"
    "05/03/2024, 10:22 - Alice: @Bob bhai please check\n"
    "05/03/2024, 10:23 - You: ok\n"
    "05/03/2024, 10:24 - +880 1711-123456: fridge not cooling\n"
    "13/03/2024, 08:00 - Bob: later\n";

// A fresh archive with a fixed clock, and a folder for the exports.
class ImportFixture : public ::testing::Test {
 public:
  void SetUp() override { ASSERT_TRUE(archive_); }

  store::DB& db() { return archive_.db(); }

  // Options of the fixtures: Dhaka's clock, judged on 1 January 2025.
  Options opts() const {
    Options o;
    o.Location = Dhaka();
    o.Now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    return o;
  }

  Result<ImportResult> run(const fs::path& path, Options o) { return Import(ctx_, db(), path, std::move(o)); }
  Result<ImportResult> run(const fs::path& path) { return run(path, opts()); }

  // The rows of a query as store::testutil::Rows gives them.
  std::string rows(std::string_view sql) {
    auto c = db().Read(ctx_);
    EXPECT_TRUE(c);
    return c ? store::testutil::Rows(**c, sql) : std::string();
  }
  int64_t count(std::string_view table) {
    auto c = db().Read(ctx_);
    EXPECT_TRUE(c);
    if (!c) return -1;
    auto n = (*c)->QueryInt("SELECT COUNT(*) FROM " + std::string(table));
    return n ? *n : -1;
  }

  base::Context ctx_;
  store::testutil::MessageArchive archive_;
  store::testutil::TempDir files_;
};

}  // namespace pel::importexport::testing
