#include "internal/imaging/imaging.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <vips/vips.h>

#include "internal/imaging/testutil/pictures.h"

namespace pel::imaging {
namespace {

namespace fs = std::filesystem;

using testutil::Vips;

Vips solid(int w, int h, std::vector<double> colour) { return testutil::Solid(w, h, std::move(colour)); }
std::string encode(const Vips& img, const char* suffix) { return testutil::Encode(img, suffix); }

class Files : public ::testing::Test {
 protected:
  fs::path dir_;
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("imaging-test-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    EXPECT_TRUE(base::WriteFileAtomic(p, bytes));
    return p;
  }
};

TEST(Sniff, ChoosesTheDecoderByTheFirstBytes) {
  struct Case {
    const char* label;
    std::string head;
    std::optional<Format> want;
  } cases[] = {
      {"jpeg", std::string("\xFF\xD8\xFF\xE0", 4), Format::kJPEG},
      {"png", std::string("\x89PNG\r\n\x1a\n", 8), Format::kPNG},
      {"png signature too short", std::string("\x89PNG\r\n", 6), std::nullopt},
      {"gif", "GIF89a", Format::kGIF},
      {"webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), Format::kWebP},
      {"riff but not webp", std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},
      {"two bytes", std::string("\xFF\xD8", 2), std::nullopt},
      {"bmp", std::string("BM6\x00\x00\x00\x00\x00", 8), std::nullopt},
      {"svg", "<svg xmlns=", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Sniff(c.head), c.want);
  }
}

TEST(ThumbDimensions, NeverEnlargesAndKeepsAtLeastOnePixel) {
  struct Case {
    int w, h, size, ww, wh;
  } cases[] = {
      {4000, 3000, 480, 480, 360}, {300, 200, 480, 300, 200}, {5000, 2, 480, 480, 1},   {2, 5000, 480, 1, 480},
      {480, 480, 480, 480, 480},   {481, 100, 480, 480, 99},  {1000, 1000, 64, 64, 64}, {3000, 4000, 1600, 1200, 1600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + "@" + std::to_string(c.size));
    auto d = ThumbDimensions(c.w, c.h, c.size);
    EXPECT_EQ(d.width, c.ww);
    EXPECT_EQ(d.height, c.wh);
  }
}

TEST_F(Files, ThumbnailsHaveTheAskedSizes) {
  struct Case {
    const char* label;
    int w, h, size, ww, wh;
    const char* suffix;
  } cases[] = {
      {"large jpeg", 4000, 3000, 480, 480, 360, ".jpg"},
      {"small png not enlarged", 300, 200, 480, 300, 200, ".png"},
      {"thin strip", 5000, 2, 480, 480, 1, ".png"},
      {"smallest size", 800, 600, 64, 64, 48, ".webp"},
      {"largest size", 3200, 1600, 1600, 1600, 800, ".jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = put(std::string("p") + c.suffix, encode(solid(c.w, c.h, {40, 120, 200}), c.suffix));
    auto jpeg = MakeThumb(path, c.size);
    ASSERT_TRUE(jpeg) << jpeg.error().Message();
    auto h = ReadHeader(*jpeg);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->format, Format::kJPEG);
    EXPECT_EQ(h->width, c.ww);
    EXPECT_EQ(h->height, c.wh);
  }
}

// The mean grey of a picture, decoded through the checked path.
double meanGrey(std::string_view bytes) {
  auto g = DecodeGrey(bytes);
  EXPECT_TRUE(g) << g.error().Message();
  if (!g || g->pixels.empty()) return -1;
  double sum = 0;
  for (uint8_t v : g->pixels) sum += v;
  return sum / static_cast<double>(g->pixels.size());
}

TEST_F(Files, TransparencyComesOutWhite) {
  // Black, but wholly transparent.
  auto path = put("clear.png", encode(solid(200, 100, {0, 0, 0, 0}), ".png"));
  auto jpeg = MakeThumb(path, 480);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  EXPECT_GT(meanGrey(*jpeg), 250);
  // The same holds for a grey picture with alpha decoded for reading.
  EXPECT_GT(meanGrey(encode(solid(50, 50, {0, 0}), ".png")), 250);
}

TEST_F(Files, GifThumbnailShowsTheFirstFrame) {
  // Two frames stacked: white over black.
  Vips white = solid(120, 80, {255, 255, 255});
  Vips black = solid(120, 80, {0, 0, 0});
  VipsImage* both = nullptr;
  ASSERT_EQ(vips_join(white.get(), black.get(), &both, VIPS_DIRECTION_VERTICAL, nullptr), 0);
  Vips stack(both);
  vips_image_set_int(stack.get(), "page-height", 80);
  auto path = put("anim.gif", encode(stack, ".gif"));
  auto jpeg = MakeThumb(path, 480);
  ASSERT_TRUE(jpeg) << jpeg.error().Message();
  auto h = ReadHeader(*jpeg);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->width, 120);
  EXPECT_EQ(h->height, 80);
  EXPECT_GT(meanGrey(*jpeg), 250);
}

TEST_F(Files, PixelLimitIsCheckedOnTheHeader) {
  // Exactly the limit is made; one pixel more in area is refused before decoding.
  auto atLimit = put("limit.jpg", encode(solid(10000, 5000, {128}), ".jpg"));
  auto ok = MakeThumb(atLimit, 480);
  ASSERT_TRUE(ok) << ok.error().Message();

  std::string over = encode(solid(14041, 3561, {128}), ".png");  // 50,000,001 pixels
  auto overPath = put("over.png", over);
  int64_t before = Decodes();
  auto refused = MakeThumb(overPath, 480);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kTooLarge)) << refused.error().Message();
  auto grey = DecodeGrey(over);
  ASSERT_FALSE(grey);
  EXPECT_TRUE(grey.error().Is(kTooLarge));
  EXPECT_EQ(Decodes(), before);
}

TEST_F(Files, RefusesWhatIsNotOneOfTheFourPictures) {
  std::string png = encode(solid(40, 30, {10, 20, 30}), ".png");
  std::string jpeg = encode(solid(40, 30, {10, 20, 30}), ".jpg");
  const std::string photo = encode(solid(640, 480, {200, 120, 40}), ".jpg");
  struct Case {
    const char* label;
    std::string bytes;
    const base::Sentinel* want;
  } cases[] = {
      {"text", "hello, this is not a picture", &kNotPicture},
      {"svg", "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>", &kNotPicture},
      {"bmp", "BM" + std::string(60, '\0'), &kNotPicture},
      {"empty", "", &kNotPicture},
      {"png signature, broken header", png.substr(0, 8) + std::string(40, 'x'), &kBadPicture},
      {"jpeg marker only", std::string("\xFF\xD8\xFF", 3) + std::string(20, '\0'), &kBadPicture},
      {"png cut inside the pixels", png.substr(0, png.size() / 2), &kBadPicture},
      {"jpeg cut inside the pixels", photo.substr(0, photo.size() / 2), &kBadPicture},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = DecodeGrey(c.bytes);
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().Is(*c.want)) << g.error().Message();
    auto t = MakeThumb(put("bad", c.bytes), 480);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().Is(*c.want)) << t.error().Message();
  }
  EXPECT_TRUE(DecodeGrey(png));
  EXPECT_TRUE(DecodeGrey(jpeg));
  EXPECT_TRUE(DecodeGrey(photo));
  EXPECT_TRUE(MakeThumb(put("whole.jpg", photo), 64));
}

TEST_F(Files, GreyIsTheLumaOfTheColour) {
  struct Case {
    const char* label;
    std::vector<double> colour;
    int want;
  } cases[] = {
      {"red", {255, 0, 0}, 76},        {"green", {0, 255, 0}, 150}, {"blue", {0, 0, 255}, 29},
      {"white", {255, 255, 255}, 255}, {"grey", {77}, 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto g = DecodeGrey(encode(solid(16, 8, c.colour), ".png"));
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->width, 16);
    EXPECT_EQ(g->height, 8);
    ASSERT_EQ(g->pixels.size(), 128u);
    EXPECT_NEAR(g->pixels[0], c.want, 1);
  }
}

TEST(EncodePNG, WritesGreyThatDecodesToTheSamePixels) {
  // Every grey level, on rows that differ, so that a row or a level out of
  // place shows.
  Grey in{256, 5, {}};
  for (int y = 0; y < in.height; ++y)
    for (int x = 0; x < in.width; ++x) in.pixels.push_back(static_cast<uint8_t>((x * (y + 1) + y * 37) % 256));
  auto png = EncodePNG(in);
  ASSERT_TRUE(png) << png.error().Message();
  ASSERT_GT(png->size(), 26u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png->substr(12, 4), "IHDR");
  EXPECT_EQ((*png)[24], 8) << "8 bits a sample";
  EXPECT_EQ((*png)[25], 0) << "grey, no alpha";
  auto h = ReadHeader(*png);
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(h->format, Format::kPNG);
  auto out = DecodeGrey(*png);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->width, in.width);
  EXPECT_EQ(out->height, in.height);
  EXPECT_TRUE(out->pixels == in.pixels);

  struct Case {
    const char* label;
    Grey picture;
  } bad[] = {
      {"too few pixels", {4, 4, std::vector<uint8_t>(15, 0)}},
      {"too many pixels", {4, 4, std::vector<uint8_t>(17, 0)}},
      {"no width", {0, 4, {}}},
      {"a negative height", {4, -1, {}}},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(EncodePNG(c.picture));
  }
}

TEST_F(Files, ReadPrefixStopsAtTheLimit) {
  auto p = put("big", std::string(5000, 'a'));
  auto whole = ReadPrefix(p, 1 << 20);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 5000u);
  auto cut = ReadPrefix(p, 1234);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 1234u);
  auto missing = ReadPrefix(dir_ / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace pel::imaging
