#include "internal/importexport/write.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/base/hash.h"
#include "internal/importexport/collect.h"
#include "internal/importexport/import_fixtures.h"
#include "internal/store/vault.h"

namespace pel::importexport {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace testing;

TEST(WriteRules, NoticeTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"alice added bob", "add"},
      {"alice removed bob", "remove"},
      {"bob left", "leave"},
      {"bob joined using this group's invite link", "join"},
      {"alice changed the subject from \"a\" to \"b\"", "subject"},
      {"alice changed the group name", "subject"},
      {"alice created group \"x\"", "system_text"},
      {"alice added", "system_text"},  // " added " needs a word after it
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(systemType(text), want);
  }
}

TEST(WriteRules, PhoneLikeSenders) {
  const std::pair<const char*, const char*> cases[] = {
      {"+880 1711-123456", "8801711123456@s.whatsapp.net"},
      {"01711-123456", "01711123456@s.whatsapp.net"},
      {"(0171) 112 3456", "01711123456@s.whatsapp.net"},
      {"1234567", "1234567@s.whatsapp.net"},
      {"123456", ""},       // six digits
      {"+1 (23) 4-5", ""},  // five digits
      {"+880 1711 x123", ""},
      {"Rahim 01711123456", ""},
      {"++8801711123456", ""},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(phoneJID(name), want);
  }
}

TEST(WriteRules, MimeTypes) {
  EXPECT_EQ(mimeForExt("IMG-1.JPG"), "image/jpeg");
  EXPECT_EQ(mimeForExt("PTT-1.opus"), "audio/ogg");
  EXPECT_EQ(mimeForExt("dir.v2/Report.PDF"), "application/pdf");
  EXPECT_EQ(mimeForExt("no-extension"), "");
  EXPECT_EQ(mimeForExt("odd.xyz"), "");
}

class ImportInput : public ImportFixture {
 protected:
  void TearDown() override {
    diskFreeProbe() = [](const fs::path& p) { return store::DiskFree(p); };
  }
  // The files left in the vault's temporary folder.
  int vaultTemp() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(db().TheVault().Root / "tmp")) ++n;
    return n;
  }
};

TEST_F(ImportInput, NationalNumbersJoinNobodyOnDigitsAlone) {
  const std::string text = "05/03/2024, 10:15 - 01711-123456: hello {}\n14/03/2024, 10:15 - You: ok {}\n";
  WriteFile(files_.path() / "A.txt", fmt::format(fmt::runtime(text), "a", "a"));
  WriteFile(files_.path() / "B.txt", fmt::format(fmt::runtime(text), "b", "b"));
  ASSERT_TRUE(run(files_.path() / "A.txt"));
  ASSERT_TRUE(run(files_.path() / "B.txt"));
  ASSERT_TRUE(run(files_.path() / "A.txt"));  // the same chat again
  auto sender = [&](std::string_view chat) {
    return rows("SELECT DISTINCT sender_identity_id FROM message WHERE from_me=0 AND export_chat='" +
                std::string(chat) + "'");
  };
  const std::string a = sender("export:a"), b = sender("export:b");
  ASSERT_EQ(std::count(a.begin(), a.end(), '\n'), 1) << "one person in chat A, also after importing it again";
  EXPECT_NE(a, b) << "one national number in two chats is two people";
  EXPECT_EQ(rows("SELECT identity_id || char(10), address FROM identity_address WHERE addr_type='pn'"),
            a + "|01711123456@s.whatsapp.net\n");
  // Written with its country code, the number is the person's own address.
  WriteFile(files_.path() / "C.txt", "05/03/2024, 10:15 - +880 1711-123456: hello c\n14/03/2024, 10:15 - You: c\n");
  ASSERT_TRUE(run(files_.path() / "C.txt"));
  EXPECT_EQ(rows("SELECT a.address FROM message m JOIN identity_address a ON a.identity_id=m.sender_identity_id "
                 "WHERE m.export_chat='export:c' AND m.from_me=0"),
            "8801711123456@s.whatsapp.net\n");
}

TEST_F(ImportInput, HostileZipsStayInsideTheVault) {
  const fs::path zip = files_.path() / "in" / "Shop.zip";
  fs::create_directories(zip.parent_path());
  MakeZip(zip, {{"../../_chat.txt",
                 "05/03/2024, 10:15 - Bob: IMG-1.jpg (file attached)\n"
                 "14/03/2024, 10:15 - Bob: IMG-2.jpg (file attached)\n"
                 "14/03/2024, 10:16 - Bob: IMG-3.jpg (file attached)\n"},
                {"../IMG-1.jpg", "one"},
                {"/etc/IMG-2.jpg", "two"},
                {"IMG-3.jpg", std::string(4096, 'x')}});
  // IMG-3 declares 100 bytes and inflates to 4096: read as far as declared, then refused.
  PatchDeclaredSize(zip, "IMG-3.jpg", 100);
  auto r = run(zip);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaStored, 2);
  ASSERT_EQ(r->MediaFailed.size(), 1u);
  EXPECT_THAT(r->MediaFailed[0], StartsWith("IMG-3.jpg: vault: copy: file too large to read: IMG-3.jpg in "));
  EXPECT_THAT(r->Warnings, ElementsAre(StartsWith("1 file in the export couldn't be read or saved; bring the export "
                                                  "in again to try again. First: IMG-3.jpg: ")));
  EXPECT_EQ(rows("SELECT fetch_status FROM message_media"), "stored\nstored\nunreadable\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(files_.path()), fs::directory_iterator()), 1) << "only in/";
  EXPECT_EQ(vaultTemp(), 0);
}

TEST_F(ImportInput, BadFilesGiveClearErrors) {
  WriteFile(files_.path() / "random.zip", "\x13\x37 not a zip at all");
  WriteFile(files_.path() / "empty.zip", "");
  WriteFile(files_.path() / "random.txt", std::string("\xff\xfe\x00\xd8garbage\x01\x02", 14));
  struct Case {
    const char* label;
    fs::path path;
    std::string start;
  };
  const std::string dir = files_.path().string();
  const Case cases[] = {
      {"random bytes named .zip", files_.path() / "random.zip", "open zip " + dir + "/random.zip: "},
      {"an empty .zip", files_.path() / "empty.zip", "open zip " + dir + "/empty.zip: "},
      {"random bytes named .txt", files_.path() / "random.txt", "no WhatsApp messages found in this file"},
      {"no such path", files_.path() / "missing.zip", "there's no such file or folder"},
      {"no such folder above it", files_.path() / "nowhere" / "a.txt", "there's no such file or folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = run(c.path);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith(c.start));
  }
  for (const char* t : {"import_run", "raw_event", "message", "chat"}) EXPECT_EQ(count(t), 0) << t;
}

TEST_F(ImportInput, ALinkToNothingInAFolderIsAFailedFileNotAFailedImport) {
  WriteFile(files_.path() / "links" / "_chat.txt", "05/03/2024, 10:15 - Bob: IMG-1.jpg (file attached)\n");
  fs::create_symlink(files_.path() / "nowhere.jpg", files_.path() / "links" / "IMG-1.jpg");
  auto r = run(files_.path() / "links");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MediaStored, 0);
  ASSERT_EQ(r->MediaFailed.size(), 1u);
  EXPECT_THAT(r->MediaFailed[0], StartsWith("IMG-1.jpg: "));
  EXPECT_EQ(count("message"), 1);
}

TEST_F(ImportInput, AChatTextOverItsCapIsRefused) {
  const fs::path zip = files_.path() / "Shop.zip";
  MakeZip(zip, {{"_chat.txt", "05/03/2024, 10:15 - Bob: hi\n"}});
  PatchDeclaredSize(zip, "_chat.txt", uint32_t{300} << 20);
  auto r = run(zip);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTooLarge));
  EXPECT_EQ(count("import_run"), 0);
}

TEST_F(ImportInput, ALowDiskStopsTheImport) {
  const fs::path zip = files_.path() / "Shop.zip";
  MakeZip(zip, {{"_chat.txt", "05/03/2024, 10:15 - Bob: IMG-1.jpg (file attached)\n14/03/2024, 10:15 - Bob: x\n"},
                {"IMG-1.jpg", "jpeg"}});
  struct Case {
    const char* label;
    int roomyProbes;  // probes answered with room to spare before the drive is "full"
  };
  for (const Case c : {Case{"before the write", 0}, Case{"before a media file", 1}}) {
    SCOPED_TRACE(c.label);
    int probes = 0;
    diskFreeProbe() = [&](const fs::path&) -> Result<store::DiskSpace> {
      const bool roomy = probes++ < c.roomyProbes;
      return store::DiskSpace{.free = roomy ? kFreeFloor * 4 : kFreeFloor - 1, .total = kFreeFloor * 8};
    };
    auto r = run(zip);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrLowDisk));
    EXPECT_THAT(r.error().Message(), HasSubstr("free some space and bring the export in again"));
    for (const char* t : {"import_run", "raw_event", "message", "chat", "gap", "media_object"}) {
      EXPECT_EQ(count(t), 0) << t;
    }
    EXPECT_EQ(vaultTemp(), 0);
  }
}

// Attachments are copied ahead of their messages, several at a time: still
// every message gets its own file, from a zip and from a folder alike, a file
// named twice is stored once, and the files that fail are listed in the order
// of their messages.
TEST_F(ImportInput, ManyAttachmentsEachReachTheirOwnMessage) {
  constexpr int kPhotos = 60;
  struct Case {
    const char* label;
    const char* sender;
    bool zip;
  };
  for (const Case c : {Case{"zip", "Bob", true}, Case{"folder", "Carol", false}}) {
    SCOPED_TRACE(c.label);
    const fs::path folder = files_.path() / c.label;
    std::string chat;
    std::vector<ZipFile> files;
    std::string want;
    std::vector<std::string> failed;
    for (int i = 0; i < kPhotos; ++i) {
      const std::string name = fmt::format("IMG-{:02d}.jpg", i);
      chat += fmt::format("05/03/2024, 10:{:02d} - {}: {} (file attached)\nphoto {:02d}\n", i, c.sender, name, i);
      const std::string data = fmt::format("jpeg {}", i % 25);  // photo i and i+25 are the same
      if (i % 10 == 7) {
        want += fmt::format("photo {:02d}|missing_export|\n", i);
      } else if (i % 10 == 3 && !c.zip) {
        fs::create_directories(folder);
        fs::create_symlink(files_.path() / "nowhere.jpg", folder / name);
        want += fmt::format("photo {:02d}|unreadable|\n", i);
        failed.push_back(name);
      } else {
        files.push_back({name, data});
        want += fmt::format("photo {:02d}|stored|{}\n", i, base::Sha256Hex(data));
      }
    }
    files.push_back({"_chat.txt", chat});
    fs::path path = folder;
    if (c.zip) {
      path = files_.path() / "photos.zip";
      MakeZip(path, files);
    } else {
      for (const auto& f : files) WriteFile(folder / f.name, f.data);
    }
    auto r = run(path);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Media, kPhotos);
    EXPECT_EQ(r->MediaMissing, kPhotos / 10);
    EXPECT_EQ(r->MediaStored, kPhotos - kPhotos / 10 - static_cast<int64_t>(failed.size()));
    ASSERT_EQ(r->MediaFailed.size(), failed.size());
    for (size_t k = 0; k < failed.size(); ++k) EXPECT_THAT(r->MediaFailed[k], StartsWith(failed[k] + ": "));
    EXPECT_EQ(rows("SELECT m.body, mm.fetch_status, COALESCE(lower(hex(mm.sha256)),'') FROM message m JOIN "
                   "message_media mm USING(message_id) WHERE m.sender_addr='" +
                   std::string(c.sender) + "'"),
              want);
  }
  EXPECT_EQ(count("media_object"), 25);
}

// The attachments of an export with photos among its first messages and more
// messages after them than one progress report covers.
fs::path photoExport(const fs::path& dir, int photos, int messages) {
  std::string chat;
  std::vector<ZipFile> files;
  for (int i = 0; i < messages; ++i) {
    if (i < photos) {
      const std::string name = fmt::format("IMG-{:03d}.jpg", i);
      chat += fmt::format("05/03/2024, 10:{:02d} - Bob: {} (file attached)\n", i % 60, name);
      files.push_back({name, fmt::format("jpeg {}", i)});
    } else {
      chat += fmt::format("05/03/2024, 11:{:02d} - Bob: text {}\n", i % 60, i);
    }
  }
  chat += "14/03/2024, 08:00 - Bob: later\n";
  files.push_back({"_chat.txt", chat});
  const fs::path zip = dir / "photos.zip";
  MakeZip(zip, files);
  return zip;
}

// Stored files in the vault (its temporary folder aside) and claims in that
// folder.
std::pair<int, int> vaultFilesAndClaims(const fs::path& vault) {
  int files = 0, claims = 0;
  for (const auto& e : fs::recursive_directory_iterator(vault)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), vault).generic_string();
    if (!rel.starts_with("tmp/")) ++files;
    if (e.path().extension() == ".claim") ++claims;
  }
  return {files, claims};
}

// An import whose write fails takes the files it copied out of the vault
// again; those of an earlier import stay.
TEST_F(ImportInput, AFailedWriteLeavesNoFileOfItsOwn) {
  ASSERT_TRUE(run(photoExport(files_.path(), 3, 3)));
  ASSERT_EQ(vaultFilesAndClaims(db().TheVault().Root), std::make_pair(3, 0));
  const fs::path more = files_.path() / "more";
  fs::create_directories(more);
  ASSERT_TRUE(db().Write(ctx_, [](store::Tx& tx) {
    return tx.Conn().Exec(
        "CREATE TRIGGER injected BEFORE UPDATE ON import_run BEGIN SELECT RAISE(ABORT, 'injected'); END");
  }));
  auto r = run(photoExport(more, 40, 40));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("injected"));
  EXPECT_EQ(vaultFilesAndClaims(db().TheVault().Root), std::make_pair(3, 0))
      << "the three photos of the first import were among the forty";
  EXPECT_EQ(count("media_object"), 3);
}

// An import killed in its write, after its attachments were copied, leaves
// them in the vault only until the archive is next opened.
TEST(ImportKilled, ItsFilesGoWhenTheArchiveIsNextOpened) {
  store::testutil::TempDir dir, files;
  const fs::path zip = photoExport(files.path(), 40, 1200);
  { auto db = store::testutil::MustOpen(dir.path()); }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    auto db = store::Open(dir.path());
    if (!db) ::_exit(3);
    Options o;
    o.Location = Dhaka();
    o.Now = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
    // Well into the write, its messages not yet committed: the parent kills it here.
    o.OnProgress = [&](const Progress& p) {
      if (p.Stage != "writing" || p.Done < 1000) return;
      char one = 1;
      if (::write(fds[1], &one, 1) != 1) ::_exit(5);
      for (;;) ::pause();
    };
    (void)Import(base::Context(), **db, zip, o);
    ::_exit(4);
  }
  ::close(fds[1]);
  char got = 0;
  const bool reached = ::read(fds[0], &got, 1) == 1;
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(reached) << "the import ended by itself with " << WEXITSTATUS(status);

  auto db = store::testutil::MustOpen(dir.path());
  EXPECT_EQ(vaultFilesAndClaims(db->TheVault().Root), std::make_pair(0, 0));
  auto v = store::VerifyVault(*db, base::Context());
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->unnamed.empty());
  EXPECT_EQ(v->checked, 0);
}

}  // namespace
}  // namespace pel::importexport
