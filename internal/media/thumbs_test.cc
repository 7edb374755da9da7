#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/imaging/imaging.h"
#include "internal/imaging/testutil/pictures.h"
#include "internal/media/media.h"
#include "internal/media/test_util.h"
#include "internal/store/vault.h"

namespace pel::media {
namespace {

namespace fs = std::filesystem;
using store::Tx;

class Files : public testutil::Archive {
 protected:
  std::string file(const std::string& bytes, const std::string& mime) {
    return base::Hex(testutil::Archive::file(bytes, mime));
  }

  // A media_object row written around the store's checks, as a damaged or
  // foreign archive could hold it.
  std::string poisoned(const std::string& relPath) {
    std::string sha(32, '\x5a');
    auto s = db().Write(bg_, [&](Tx& tx) {
      return tx.Conn().Exec(
          "INSERT INTO media_object(sha256,size_bytes,mime_type,rel_path,first_stored_at,last_verified_at) "
          "VALUES(?,1,'image/jpeg',?,1,1) ON CONFLICT(sha256) DO UPDATE SET rel_path=excluded.rel_path",
          sqlite::Blob{sha}, relPath);
    });
    EXPECT_TRUE(s) << s.error().Message();
    return base::Hex(sha);
  }
};

std::string jpeg(int w, int h) {
  return imaging::testutil::Encode(imaging::testutil::Solid(w, h, {200, 90, 40}), ".jpg");
}

TEST_F(Files, StoredFindsOnlyTheVaultsOwnFiles) {
  std::string hex = file(jpeg(40, 30), "image/jpeg");
  std::string upper = hex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lower = Stored(db(), bg_, hex);
  ASSERT_TRUE(lower) << lower.error().Message();
  auto caps = Stored(db(), bg_, upper);
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->path, lower->path);
  EXPECT_EQ(caps->mime_type, "image/jpeg");
  EXPECT_EQ(mediaPath(db(), bg_, upper), lower->rel_path);

  // Outside the vault: a secret of the user's next to the data folder.
  fs::path secret = dir_.path() / "secret.txt";
  ASSERT_TRUE(base::WriteFileAtomic(secret, "secret"));
  struct Case {
    const char* label;
    std::string sha;
  } cases[] = {
      {"unknown hash", std::string(64, 'e')},
      {"not 64 digits", hex.substr(1)},
      {"not hex", std::string(64, 'g')},
      {"path out of the vault", poisoned("../secret.txt")},
      {"absolute path", poisoned(secret.string())},
      {"another file's path", poisoned(lower->rel_path)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = Stored(db(), bg_, c.sha);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kNotFound)) << r.error().Message();
  }

  // The right name, but a link to the secret, or nothing at all.
  std::string linked(32, '\x77');
  std::string rel = store::RelPath(linked, "image/jpeg");
  fs::path at = db().TheVault().Root / rel;
  fs::create_directories(at.parent_path());
  fs::create_symlink(secret, at);
  ASSERT_TRUE(db().Write(bg_, [&](Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO media_object(sha256,size_bytes,mime_type,rel_path,first_stored_at,last_verified_at) "
        "VALUES(?,1,'image/jpeg',?,1,1)",
        sqlite::Blob{linked}, rel);
  }));
  auto link = Stored(db(), bg_, base::Hex(linked));
  ASSERT_FALSE(link);
  EXPECT_TRUE(link.error().Is(base::kNotFound));
  fs::remove(at);
  auto gone = Stored(db(), bg_, base::Hex(linked));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(base::kNotFound));
}

TEST_F(Files, CachedThumbnailsCostNoDecode) {
  Thumbs thumbs(dir_.path());
  std::string hex = file(jpeg(1200, 900), "image/jpeg");
  int64_t before = imaging::Decodes();
  auto first = thumbs.Get(db(), bg_, hex, 480);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(imaging::Decodes(), before + 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "thumbs" / hex.substr(0, 2) / (hex + "-480.jpg")));

  auto again = thumbs.Get(db(), bg_, hex, 480);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(imaging::Decodes(), before + 1);

  // Another size is another thumbnail.
  auto small = thumbs.Get(db(), bg_, hex, 64);
  ASSERT_TRUE(small);
  EXPECT_EQ(imaging::Decodes(), before + 2);
  auto h = imaging::ReadHeader(*small);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 64);
  EXPECT_EQ(h->height, 48);

  // After the cache is cleared the thumbnail is made again.
  fs::remove_all(dir_.path() / "thumbs");
  ASSERT_TRUE(thumbs.Get(db(), bg_, hex, 480));
  EXPECT_EQ(imaging::Decodes(), before + 3);
  // Nothing but the thumbnails is left in the cache folder.
  int entries = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "thumbs")) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1);
}

TEST_F(Files, NoThumbnailForWhatIsNotAPicture) {
  Thumbs thumbs(dir_.path());
  std::string heic = file("heic bytes", "image/heic");
  std::string pdf = file("%PDF-1.4", "application/pdf");
  std::string fake = file("not a jpeg at all", "image/jpeg");
  struct Case {
    const char* label;
    std::string sha;
    const base::Sentinel* want;
  } cases[] = {
      {"heic", heic, &base::kNotFound},
      {"pdf", pdf, &base::kNotFound},
      {"upper-case hash", std::string(64, 'A'), &base::kNotFound},
      {"short hash", "abc", &base::kNotFound},
      {"unknown", std::string(64, 'a'), &base::kNotFound},
      {"undecodable", fake, &imaging::kNotPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = thumbs.Get(db(), bg_, c.sha, 480);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "thumbs"));
}

TEST_F(Files, AFifthThumbnailWaitsForAToken) {
  std::mutex mu;
  std::condition_variable cv;
  int making = 0;
  int released = 0;
  Thumbs thumbs(dir_.path(), [&](const fs::path&, int size) -> base::Result<std::string> {
    std::unique_lock lock(mu);
    int me = ++making;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= me; });
    return "jpeg " + std::to_string(size);
  });
  std::vector<std::string> shas;
  for (int i = 0; i < 5; ++i) shas.push_back(file(jpeg(10 + i, 10), "image/jpeg"));
  std::vector<std::jthread> requests;
  for (int i = 0; i < 5; ++i) {
    requests.emplace_back([&, i] { EXPECT_TRUE(thumbs.Get(db(), bg_, shas[i], 100 + i)); });
  }
  // Four are being made and the fifth is at the gate.
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return making == 4; });
  }
  for (int w = thumbs.Waiting().load(); w != 1; w = thumbs.Waiting().load()) thumbs.Waiting().wait(w);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(making, 4);
    released = 1;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return making == 5; });
    released = 5;
  }
  cv.notify_all();
  requests.clear();
  EXPECT_EQ(thumbs.Waiting().load(), 0);
}

}  // namespace
}  // namespace pel::media
