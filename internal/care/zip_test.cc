#include <gtest/gtest.h>
#include <zip.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "internal/care/care.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::care {
namespace {

struct readEntry {
  std::string name;
  bool stored = false;
  std::string bytes;
  time_t mtime = 0;
};

// Every entry of a zip held in memory, read with libzip; ADD_FAILURE when the
// zip can't be opened.
std::vector<readEntry> readZip(const std::string& bytes, int64_t* count = nullptr) {
  std::vector<readEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!z) {
    ADD_FAILURE() << "zip can't be opened: " << zip_error_strerror(&err);
    if (src) zip_source_free(src);
    return out;
  }
  zip_int64_t n = zip_get_num_entries(z, 0);
  if (count) *count = n;
  for (zip_int64_t i = 0; i < n && i < 50; ++i) {
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    readEntry e{st.name, st.comp_method == ZIP_CM_STORE, "", st.mtime};
    zip_file_t* f = zip_fopen_index(z, i, 0);
    std::string buf(st.size, '\0');
    EXPECT_EQ(zip_fread(f, buf.data(), buf.size()), static_cast<zip_int64_t>(st.size)) << st.name;
    zip_fclose(f);
    e.bytes = buf;
    out.push_back(e);
  }
  zip_close(z);
  return out;
}

TEST(ZipStream, EntriesInOrderWithTheirMethodsAndDates) {
  store::testutil::TempDir dir;
  auto photo = dir.path() / "photo.jpg";
  std::string photoBytes(300'000, 'p');
  std::ofstream(photo, std::ios::binary) << photoBytes;
  std::filesystem::last_write_time(photo, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  struct stat st {};
  ASSERT_EQ(::stat(photo.c_str(), &st), 0);

  std::string out;
  int sends = 0;
  {
    ZipStream z(
        [&](std::string_view b) {
          out.append(b);
          ++sends;
          return true;
        },
        400'000, 3);
    std::string page(50'000, 'x');
    ASSERT_TRUE(z.Add("Open me.html", page, true, 1709648520));
    ASSERT_TRUE(z.AddFile("files/2024-03-05 14.22 Shop - photo.jpg", photo));
    ASSERT_TRUE(z.AddFile("files/চিঠি.pdf", photo));
    ASSERT_TRUE(z.Close());
  }
  EXPECT_GT(sends, 1) << "the zip goes out in pieces";
  auto entries = readZip(out);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Open me.html");
  EXPECT_FALSE(entries[0].stored);
  EXPECT_EQ(entries[0].bytes, std::string(50'000, 'x'));
  EXPECT_EQ(entries[1].name, "files/2024-03-05 14.22 Shop - photo.jpg");
  EXPECT_TRUE(entries[1].stored);
  EXPECT_EQ(entries[1].bytes, photoBytes);
  EXPECT_LE(std::abs(entries[1].mtime - st.st_mtime), 2) << "dated with the file's own time";
  EXPECT_EQ(entries[2].name, "files/চিঠি.pdf");
}

TEST(ZipStream, RefusesNamesThatClimbOut) {
  std::string out;
  ZipStream z(
      [&](std::string_view b) {
        out.append(b);
        return true;
      },
      0, 1);
  for (const std::string& name : std::vector<std::string>{"", "..", "files/..", "../x", "/etc/passwd", "files\\x",
                                                          "a//b", "./a", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    auto s = z.Add(name, "x", false, 0);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(kBadEntryName));
  }
  ASSERT_TRUE(z.Add("files/..x", "x", false, 0));
  ASSERT_TRUE(z.Close());
  auto entries = readZip(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "files/..x");
}

TEST(ZipStream, AFileThatCantBeOpenedAddsNothing) {
  std::string out;
  ZipStream z(
      [&](std::string_view b) {
        out.append(b);
        return true;
      },
      0, 2);
  auto s = z.AddFile("files/x.jpg", "/no/such/file");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("/no/such/file"), std::string::npos);
  ASSERT_TRUE(z.Add("a.txt", "a", false, 0));
  ASSERT_TRUE(z.Close());
  auto entries = readZip(out);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a.txt");
}

TEST(ZipStream, AGoneReaderStopsTheWriter) {
  size_t sent = 0;
  bool gone = false;
  ZipStream z(
      [&](std::string_view b) {
        if (gone) return false;
        sent += b.size();
        return true;
      },
      0, 3);
  std::string big(2 << 20, 'b');
  ASSERT_TRUE(z.Add("one.bin", big, false, 0));
  gone = true;
  auto s = z.Add("two.bin", big, false, 0);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(kReaderGone));
  size_t before = sent;
  EXPECT_FALSE(z.Add("three.bin", "x", false, 0));
  (void)z.Close();
  EXPECT_EQ(sent, before) << "nothing more goes to a reader that has gone";
}

TEST(ZipStream, Zip64WhenPastTheLimits) {
  store::testutil::TempDir dir;
  struct Case {
    const char* label;
    ZipLimits limits;
    int entries;
  } cases[] = {
      {"by size", {.bytes = 1000, .entries = 65'535}, 3},
      {"by count", {.bytes = int64_t{4} << 30, .entries = 10}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    {
      ZipStream z(
          [&](std::string_view b) {
            out.append(b);
            return true;
          },
          3000, c.entries, c.limits);
      for (int i = 0; i < c.entries; ++i)
        ASSERT_TRUE(z.Add("files/" + std::to_string(i) + ".txt", std::string(1000, 'a' + i % 26), i == 0, 0));
      ASSERT_TRUE(z.Close());
    }
    // The end of a ZIP64 zip carries the ZIP64 end-of-directory record.
    EXPECT_NE(out.find(std::string("PK\x06\x06", 4)), std::string::npos);
    int64_t n = 0;
    auto entries = readZip(out, &n);
    EXPECT_EQ(n, c.entries);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].bytes, std::string(1000, 'a'));
    auto file = dir.path() / (std::string(c.label) + ".zip");
    std::ofstream(file, std::ios::binary) << out;
    std::string cmd = "unzip -tqq '" + file.string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << "unzip -t";
  }
}

}  // namespace
}  // namespace pel::care
