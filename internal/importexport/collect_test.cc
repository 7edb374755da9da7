#include "internal/importexport/collect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::importexport {
namespace {

namespace fs = std::filesystem;
using store::testutil::TempDir;

struct ZipEntry {
  std::string name;
  std::string data;
  bool store = false;  // no compression
};

// Writes a zip with libzip; a name ending in "/" is a folder entry.
void makeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    if (e.name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    ASSERT_NE(src, nullptr);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    if (e.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(i), ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

void writeFile(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }

std::string readFile(const fs::path& p) { return *base::ReadFile(p); }

// Reads a whole file of the bundle through its opener.
Result<std::string> readAll(const Bundle& b, const std::string& key) {
  auto it = b.media.find(key);
  if (it == b.media.end()) return base::Fail("no " + key);
  auto r = it->second();
  if (!r) return std::unexpected(r.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*r)->Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Sets the uncompressed size that the zip's headers declare for the entry
// named `name`, in its local header and in the central directory.
void patchDeclaredSize(const fs::path& zipPath, const std::string& name, uint32_t size) {
  std::string z = readFile(zipPath);
  auto patch = [&](const char* sig, size_t nameLenAt, size_t nameAt, size_t sizeAt) {
    for (size_t at = z.find(sig); at != std::string::npos; at = z.find(sig, at + 4)) {
      uint16_t len;
      std::memcpy(&len, z.data() + at + nameLenAt, 2);
      if (z.compare(at + nameAt, len, name) == 0) std::memcpy(z.data() + at + sizeAt, &size, 4);
    }
  };
  patch("PK\x03\x04", 26, 30, 22);
  patch("PK\x01\x02", 28, 46, 24);
  writeFile(zipPath, z);
}

std::string heads(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "[05/03/2024, 10:" + std::to_string(10 + i % 50) + ":00] A: hi\n";
  return s;
}

TEST(Collect, ZipWithFolderPhotosAndMacForks) {
  TempDir dir;
  const fs::path zp = dir.path() / "WhatsApp Chat - Family.ZIP";
  makeZip(zp, {{"WhatsApp Chat - Family/", ""},
               {"WhatsApp Chat - Family/_chat.txt", heads(3)},
               {"WhatsApp Chat - Family/IMG-0001.JPG", "jpeg bytes"},
               {"__MACOSX/WhatsApp Chat - Family/._IMG-0001.JPG", "fork"},
               {"WhatsApp Chat - Family/notes.md", "# nothing here\n"}});
  auto b = collect(zp);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->txt.has_value());
  EXPECT_EQ(b->txt->name, "WhatsApp Chat - Family/_chat.txt");
  EXPECT_EQ(b->txt->data, heads(3));
  EXPECT_FALSE(b->md.has_value()) << "an .md without message lines is dropped";
  EXPECT_EQ(b->base, zp.string());
  std::vector<std::string> keys;
  for (const auto& [k, _] : b->media) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"img-0001.jpg", "notes.md"}));
  EXPECT_EQ(b->names.at("img-0001.jpg"), "IMG-0001.JPG");
  EXPECT_EQ(*readAll(*b, "img-0001.jpg"), "jpeg bytes");
  EXPECT_EQ(*readAll(*b, "img-0001.jpg"), "jpeg bytes") << "each open is a new reader";

  // The openers keep the zip open after the bundle is gone.
  const Opener keep = b->media.at("img-0001.jpg");
  b = base::Fail("dropped");
  auto r = keep();
  ASSERT_TRUE(r.has_value());
  char buf[32];
  EXPECT_EQ(*(*r)->Read(buf, sizeof buf), 10u);
}

TEST(Collect, FolderChoosesTheChatText) {
  TempDir dir;
  writeFile(dir.path() / "notes.txt", "shopping list\nmilk\n");
  writeFile(dir.path() / "chat export.txt", heads(2));
  writeFile(dir.path() / "photo.jpg", "p");
  fs::create_directory(dir.path() / "sub");
  writeFile(dir.path() / "sub" / "inner.jpg", "i");
  auto b = collect(dir.path());
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->txt.has_value());
  EXPECT_EQ(b->txt->name, (dir.path() / "chat export.txt").string());
  EXPECT_TRUE(b->media.contains("notes.txt")) << "a text not chosen stays among the files";
  EXPECT_TRUE(b->media.contains("photo.jpg"));
  EXPECT_FALSE(b->media.contains("inner.jpg")) << "subfolders are not entered";
  EXPECT_FALSE(b->media.contains("chat export.txt"));
  EXPECT_EQ(*readAll(*b, "photo.jpg"), "p");
}

// What a folder holds besides plain files: links that lead to a file of the
// folder are followed; links that lead nowhere or out of the folder stay as
// files that fail when opened (a message naming one lists the failure); links
// to folders, pipes and links named like chat texts are left out. None of them
// stops the import.
TEST(Collect, FolderLinksAndSpecialFiles) {
  TempDir dir, elsewhere;
  const fs::path export_ = dir.path() / "export";
  fs::create_directory(export_);
  writeFile(export_ / "_chat.txt", heads(2));
  writeFile(export_ / "photo.jpg", "p");
  writeFile(elsewhere.path() / "secret.jpg", "s");
  fs::create_symlink(export_ / "photo.jpg", export_ / "again.jpg");
  fs::create_symlink("photo.jpg", export_ / "relative.jpg");
  fs::create_symlink(export_ / "gone.jpg", export_ / "dangling.jpg");
  fs::create_symlink(elsewhere.path() / "secret.jpg", export_ / "outside.jpg");
  fs::create_symlink(export_ / "../export/photo.jpg", export_ / "roundabout.jpg");
  fs::create_symlink(export_ / "missing.txt", export_ / "notes.txt");
  fs::create_symlink(elsewhere.path(), export_ / "folder-link");
  ASSERT_EQ(::mkfifo((export_ / "pipe.jpg").c_str(), 0600), 0);

  auto b = collect(export_);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  ASSERT_TRUE(b->txt.has_value());
  EXPECT_EQ(b->txt->name, (export_ / "_chat.txt").string());
  std::vector<std::string> keys;
  for (const auto& [k, _] : b->media) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"again.jpg", "dangling.jpg", "notes.txt", "outside.jpg", "photo.jpg",
                                            "relative.jpg", "roundabout.jpg"}));
  const struct {
    const char* key;
    std::string want;  // the bytes, or "error: " and the error's text
  } cases[] = {
      {"photo.jpg", "p"},
      {"again.jpg", "p"},
      {"relative.jpg", "p"},
      {"roundabout.jpg", "p"},
      {"dangling.jpg", "error: open " + (export_ / "dangling.jpg").string() + ": No such file or directory"},
      {"notes.txt", "error: open " + (export_ / "notes.txt").string() + ": No such file or directory"},
      {"outside.jpg",
       "error: open " + (export_ / "outside.jpg").string() + ": the link leads out of the export folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = readAll(*b, c.key);
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
}

TEST(Collect, SingleFiles) {
  TempDir dir;
  const fs::path md = dir.path() / "WhatsApp Chat with Shop.md";
  writeFile(md, "# WhatsApp Chat Export: Shop\n## March 5, 2024\n[10:00] **A:** hi\n");
  auto b = collect(md);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->txt.has_value());
  ASSERT_TRUE(b->md.has_value());
  EXPECT_EQ(b->md->name, md.string());
  EXPECT_TRUE(b->media.empty());

  const fs::path empty = dir.path() / "empty.txt";
  writeFile(empty, "");
  b = collect(empty);
  ASSERT_TRUE(b.has_value()) << "an empty chat text is collected; reading it finds no messages";
  ASSERT_TRUE(b->txt.has_value());
  EXPECT_EQ(b->txt->data, "");

  const fs::path photo = dir.path() / "photo.jpg";
  writeFile(photo, "p");
  b = collect(photo);
  ASSERT_TRUE(b.has_value());
  EXPECT_FALSE(b->txt.has_value());
  EXPECT_TRUE(b->media.contains("photo.jpg"));
}

TEST(PickChat, Rules) {
  auto src = [](std::string name, std::string data) { return Source{std::move(name), std::move(data)}; };
  struct Case {
    const char* label;
    std::vector<Source> cands;
    bool markdown;
    std::string want;  // "" for none
  };
  const Case cases[] = {
      {"none", {}, false, ""},
      {"the one with heads", {src("a.txt", "no heads"), src("b.txt", heads(1))}, false, "b.txt"},
      {"the name bonus goes before the count",
       {src("notes.txt", heads(900)), src("x/_chat.txt", heads(40))},
       false,
       "x/_chat.txt"},
      {"a title in the name is a bonus",
       {src("notes.txt", heads(9)), src("WhatsApp Chat with Ann.txt", heads(2))},
       false,
       "WhatsApp Chat with Ann.txt"},
      {"more heads", {src("a.txt", heads(2)), src("b.txt", heads(3))}, false, "b.txt"},
      {"a tie keeps the first", {src("a.txt", heads(2)), src("b.txt", heads(2))}, false, "a.txt"},
      {"heads beat the bonus", {src("a.txt", heads(1)), src("_chat.txt", "none")}, false, "a.txt"},
      {"a .txt without heads is still chosen", {src("a.txt", "none")}, false, "a.txt"},
      {"an .md without heads is not", {src("a.md", "none")}, true, ""},
      {"an .md title line counts", {src("a.md", "none"), src("b.md", "# WhatsApp Chat Export: X\n")}, true, "b.md"},
      {"only the first 5001 lines count",
       {src("a.txt", std::string(5001, '\n') + heads(5)), src("b.txt", heads(1))},
       false,
       "b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = pickChat(c.cands, c.markdown);
    EXPECT_EQ(got ? got->name : "", c.want);
  }
}

TEST(DecodeText, Forms) {
  const std::string text = "Hi \u0986\u09AE\u09BF 😀";
  std::string le = "\xFF\xFE", be = "\xFE\xFF";
  auto u16 = [&](char16_t u) {
    le += static_cast<char>(u & 0xFF), le += static_cast<char>(u >> 8);
    be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF);
  };
  for (char16_t u : std::u16string(u"Hi \u0986\u09AE\u09BF 😀")) u16(u);
  EXPECT_EQ(decodeText(le), text);
  EXPECT_EQ(decodeText(be), text);
  EXPECT_EQ(decodeText(le + "\x41"), text) << "an odd last byte is dropped";
  EXPECT_EQ(decodeText("\xEF\xBB\xBF" + text), text);
  EXPECT_EQ(decodeText(text), text);
  using namespace std::string_literals;
  EXPECT_EQ(decodeText("\xFF\xFE\x3D\xD8"
                       "A\x00"s),
            "\uFFFDA")
      << "an unpaired high surrogate";
  EXPECT_EQ(decodeText("\xFF\xFE\x00\xDC"s), "\uFFFD") << "an unpaired low surrogate";
  EXPECT_EQ(decodeText("\xFF\xFE\x3D\xD8"), "\uFFFD") << "a high surrogate at the end";
  EXPECT_EQ(decodeText("\xFF\xFE"), "");
  EXPECT_EQ(decodeText("\xFF"), "\xFF") << "too short for a mark: bytes as they are";
  EXPECT_EQ(decodeText(""), "");
  EXPECT_EQ(decodeText("\xEF\xBB"), "\xEF\xBB");
}

// The import reads a UTF-8 chat text where the file's bytes lie: the same
// text decodeText gives, without a second copy of a large file.
TEST(DecodeText, InPlaceWhereNoConversionIsNeeded) {
  using namespace std::string_literals;
  struct Case {
    const char* label;
    std::string bytes;
    bool inPlace;
  };
  const Case cases[] = {
      {"UTF-8", "Hi \u0986\u09AE\u09BF", true},
      {"UTF-8 after its mark", "\xEF\xBB\xBFHi", true},
      {"the mark alone", "\xEF\xBB\xBF", true},
      {"empty", "", true},
      {"one byte", "\xFF", true},
      {"bad bytes stay as they are", "caf\xE9", true},
      {"UTF-16 little-endian", "\xFF\xFEH\x00i\x00"s, false},
      {"UTF-16 big-endian, an odd last byte", "\xFE\xFF\x00H\x00i\x00"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string converted;
    const std::string_view got = decodedText(c.bytes, converted);
    EXPECT_EQ(got, decodeText(c.bytes));
    const bool inBytes = got.empty() || (got.data() >= c.bytes.data() && got.data() <= c.bytes.data() + c.bytes.size());
    EXPECT_EQ(inBytes, c.inPlace);
    EXPECT_EQ(converted.empty(), c.inPlace);
  }
}

TEST(NameFromFile, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"WhatsApp Chat with Family (2).zip", "Family"},
      {"C:\\Users\\me\\Downloads\\WhatsApp Chat - Shop Team - Copy.zip", "Shop Team"},
      {"/tmp/x/Chat de WhatsApp con Ana copy 3.txt", "Ana"},
      {"WhatsApp Chat with Rahim_Bhai.txt", "Rahim Bhai"},
      {"Family_Group.txt", "Family Group"},
      {"_chat.txt", ""},
      {"CHAT.zip", ""},
      {"export-1712345678", ""},
      {"/tmp/uploads/export-42", ""},
      {"export-42a", "export-42a"},
      {"20240101-Birthday.txt", "Birthday"},
      {"20240230-Party.txt", "20240230-Party"},
      {"Birthday-party.txt", "Birthday-party"},
      {"12345678-x.txt", "12345678-x"},
      {"2024010-x.txt", "2024010-x"},
      {"Team.2024.backup.zip", "Team.2024.backup"},
      {".zip", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(nameFromFile(c.in), c.want);
  }
}

TEST(Collect, BadInputFailsClearly) {
  TempDir dir;
  const fs::path good = dir.path() / "good.zip";
  makeZip(good, {{"_chat.txt", heads(50)}, {"photo.jpg", std::string(5000, 'x')}});
  const std::string bytes = readFile(good);

  struct Case {
    const char* label;
    std::string file;
    std::string data;
  };
  std::mt19937 rng(11);
  std::string random(3000, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  const Case cases[] = {
      {"truncated zip", "cut.zip", bytes.substr(0, bytes.size() / 2)},
      {"zip without its last byte", "short.zip", bytes.substr(0, bytes.size() - 1)},
      {"random bytes", "random.zip", random},
      {"empty zip file", "empty.zip", ""},
      {"a text file named .zip", "text.zip", "hello\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir.path() / c.file, c.data);
    auto b = collect(dir.path() / c.file);
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Message().starts_with("open zip " + (dir.path() / c.file).string() + ": "))
        << b.error().Message();
  }
  auto missing = collect(dir.path() / "nothing-here.zip");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "there's no such file or folder");
}

TEST(Collect, DamagedEntryData) {
  TempDir dir;
  const fs::path zp = dir.path() / "damaged.zip";
  const std::string chat = heads(200);
  makeZip(zp, {{"_chat.txt", chat}, {"photo.jpg", std::string(100000, 'p')}});
  std::string z = readFile(zp);
  // Scramble the middle of the compressed chat text.
  const size_t data = z.find("_chat.txt") + 9;
  for (size_t i = data + 20; i < data + 60; ++i) z[i] = static_cast<char>(z[i] ^ 0x5A);
  writeFile(zp, z);
  auto b = collect(zp);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().Message().find("_chat.txt in " + zp.string()), std::string::npos) << b.error().Message();
}

TEST(Collect, SizeCaps) {
  TempDir dir;
  // A chat text that declares more than the cap is refused unread.
  const fs::path big = dir.path() / "big.zip";
  makeZip(big, {{"_chat.txt", heads(5), true}});
  patchDeclaredSize(big, "_chat.txt", static_cast<uint32_t>(kMaxChatTextBytes + 1));
  auto b = collect(big);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kTooLarge)) << b.error().Message();

  // A media entry that declares more than the cap: collected, refused on open.
  const fs::path huge = dir.path() / "huge.zip";
  makeZip(huge, {{"_chat.txt", heads(5)}, {"video.mp4", "tiny", true}});
  patchDeclaredSize(huge, "video.mp4", 0xF0000000u);
  b = collect(huge);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  auto r = readAll(*b, "video.mp4");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kTooLarge)) << r.error().Message();

  // Entries that inflate past what they declare stop with an error.
  const fs::path bomb = dir.path() / "bomb.zip";
  makeZip(bomb, {{"_chat.txt", std::string(4 << 20, 'a')}, {"photo.jpg", std::string(4 << 20, 0)}});
  patchDeclaredSize(bomb, "photo.jpg", 1000);
  patchDeclaredSize(bomb, "_chat.txt", 1000);
  b = collect(bomb);
  ASSERT_FALSE(b.has_value()) << "the chat text inflates past 1000 bytes";
  patchDeclaredSize(bomb, "_chat.txt", 4 << 20);
  b = collect(bomb);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  r = readAll(*b, "photo.jpg");
  ASSERT_FALSE(r.has_value());

  // Loose chat texts are capped too (a sparse file costs no disk).
  const fs::path sparse = dir.path() / "sparse.txt";
  { std::ofstream(sparse, std::ios::binary); }
  fs::resize_file(sparse, kMaxChatTextBytes + 1);
  b = collect(sparse);
  ASSERT_FALSE(b.has_value());
  EXPECT_TRUE(b.error().Is(kTooLarge));
}

TEST(Collect, EntryNamesNeverBecomePaths) {
  TempDir dir;
  const fs::path inner = dir.path() / "inner";
  fs::create_directory(inner);
  const fs::path zp = inner / "export.zip";
  makeZip(zp, {{"_chat.txt", heads(2)},
               {"../../evil.jpg", "e"},
               {"/abs/path/photo.jpg", "a"},
               {"..\\..\\win.jpg", "w"},
               {"..", "dots"}});
  auto b = collect(zp);
  ASSERT_TRUE(b.has_value()) << b.error().Message();
  EXPECT_EQ(*readAll(*b, "evil.jpg"), "e");
  EXPECT_EQ(*readAll(*b, "photo.jpg"), "a");
  EXPECT_EQ(*readAll(*b, "win.jpg"), "w");
  EXPECT_EQ(b->names.at("evil.jpg"), "evil.jpg");
  // Nothing was written anywhere: the folders hold only what the test made.
  size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace pel::importexport
