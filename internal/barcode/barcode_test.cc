#include "internal/barcode/barcode.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <random>

#include "internal/barcode/reader.h"

namespace pel::barcode {
namespace {

using Strings = std::vector<std::string>;

// A grey canvas the tests draw labels into.
struct Canvas {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;

  Canvas(int w, int h, uint8_t fill) : width(w), height(h), pixels(static_cast<size_t>(w) * h, fill) {}
  uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
  Picture picture() const { return {pixels.data(), width, height, 1, static_cast<size_t>(width)}; }
};

// A label as zxing-cpp's writer draws it, with its quiet zone, `scale` pixels a module.
Canvas label(ZXing::BarcodeFormat format, const std::string& text, int scale = 3, int height = 140) {
  auto bits = ZXing::MultiFormatWriter(format).setMargin(10).encode(text, 0, 1);
  Canvas c(bits.width() * scale, height, 255);
  for (int x = 0; x < c.width; ++x) {
    bool black = bits.get(x / scale, 0);
    for (int y = 0; y < height; ++y) c.at(x, y) = black ? 0 : 255;
  }
  return c;
}

void paste(Canvas& dst, const Canvas& src, int left, int top) {
  for (int y = 0; y < src.height; ++y) {
    for (int x = 0; x < src.width; ++x) dst.at(left + x, top + y) = src.pixels[static_cast<size_t>(y) * src.width + x];
  }
}

TEST(Shrink, FactorKeepsBothSidesWithinTheLimit) {
  struct Case {
    int w, h, f, ow, oh;
  } cases[] = {
      {2400, 1000, 1, 2400, 1000}, {2401, 1000, 2, 1200, 500},  {4801, 100, 2, 2400, 50}, {7201, 100, 3, 2400, 33},
      {4000, 3000, 2, 2000, 1500}, {8000, 6000, 4, 2000, 1500}, {100, 2401, 2, 50, 1200}, {1, 1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(shrinkFactor(c.w, c.h), c.f);
    Canvas in(c.w, c.h, 9);
    Grey out = shrink(in.picture());
    EXPECT_EQ(out.width, c.ow);
    EXPECT_EQ(out.height, c.oh);
    EXPECT_EQ(out.pixels.size(), static_cast<size_t>(c.ow) * c.oh);
  }
}

TEST(Shrink, BlocksAreMeanGreyAndRemaindersUnused) {
  // 4801 × 4 reduces by 2: the last column is dropped.
  Canvas in(4801, 4, 0);
  in.at(0, 0) = 10, in.at(1, 0) = 11, in.at(0, 1) = 12, in.at(1, 1) = 14;  // mean 11.75 → 11
  for (int y = 0; y < 4; ++y) in.at(4800, y) = 255;
  Grey out = shrink(in.picture());
  ASSERT_EQ(out.width, 2400);
  EXPECT_EQ(out.pixels[0], 11);
  EXPECT_EQ(out.pixels[2399], 0);

  // Colour pixels turn into their luma; alpha is not looked at.
  const uint8_t rgba[] = {255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 7, 255, 255, 255, 0};
  Grey grey = shrink({rgba, 4, 1, 4, sizeof rgba});
  EXPECT_EQ(grey.pixels, (std::vector<uint8_t>{76, 150, 29, 255}));

  // Rows further apart than their pixels.
  const uint8_t padded[] = {1, 2, 99, 3, 4, 99};
  EXPECT_EQ(shrink({padded, 2, 2, 1, 3}).pixels, (std::vector<uint8_t>{1, 2, 3, 4}));

  // Malformed pictures give nothing.
  EXPECT_TRUE(shrink({nullptr, 4, 4, 1, 4}).pixels.empty());
  EXPECT_TRUE(shrink({padded, 2, 2, 5, 10}).pixels.empty());
  EXPECT_TRUE(shrink({padded, 3, 2, 1, 2}).pixels.empty());
}

TEST(UntilFound, TriesHalvesInOrderAndStopsAtTheFirstFind) {
  struct Case {
    const char* label;
    int w, h;
    Region findIn;  // the region whose pass answers
    std::vector<Region> tried;
    Strings want;
  } cases[] = {
      {"whole", 100, 50, {0, 0, 100, 50}, {{0, 0, 100, 50}}, {"A"}},
      {"bottom after top", 100, 51, {0, 25, 100, 26}, {{0, 0, 100, 51}, {0, 0, 100, 25}, {0, 25, 100, 26}}, {"A"}},
      {"right is last",
       101,
       50,
       {50, 0, 51, 50},
       {{0, 0, 101, 50}, {0, 0, 101, 25}, {0, 25, 101, 25}, {0, 0, 50, 50}, {50, 0, 51, 50}},
       {"A"}},
      {"nothing anywhere",
       10,
       10,
       {-1, -1, 0, 0},
       {{0, 0, 10, 10}, {0, 0, 10, 5}, {0, 5, 10, 5}, {0, 0, 5, 10}, {5, 0, 5, 10}},
       {}},
      {"halves without area skipped", 1, 1, {-1, -1, 0, 0}, {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Region> tried;
    auto got = untilFound(c.w, c.h, [&](const Region& r) -> Strings {
      tried.push_back(r);
      return r == c.findIn ? Strings{"A"} : Strings{};
    });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(Read, LabelsAnywhereInThePicture) {
  using F = ZXing::BarcodeFormat;
  struct Format {
    const char* name;
    F format;
  } formats[] = {{"code128", F::Code128}, {"code39", F::Code39}, {"code93", F::Code93}};
  struct Place {
    const char* name;
    double x, y;  // the label's top left as a share of the free room
  } places[] = {{"whole", 0.5, 0.5}, {"top", 0.5, 0.0}, {"bottom", 0.5, 1.0}, {"left", 0.0, 0.5}, {"right", 1.0, 0.5}};
  for (const auto& f : formats) {
    for (const auto& p : places) {
      SCOPED_TRACE(std::string(f.name) + " " + p.name);
      Canvas c(1600, 1000, 255);
      Canvas l = label(f.format, "1234567AB1234");
      paste(c, l, static_cast<int>(p.x * (c.width - l.width)), static_cast<int>(p.y * (c.height - l.height)));
      EXPECT_EQ(Read(c.picture()), Strings{"1234567AB1234"});
    }
  }
}

TEST(Read, KeepsOnlyTheUnitBarcodeShape) {
  using F = ZXing::BarcodeFormat;
  struct Case {
    const char* label;
    std::vector<std::pair<F, std::string>> labels;
    Strings want;
  } cases[] = {
      {"lower case upper-cased", {{F::Code128, "1234567ab1234"}}, {"1234567AB1234"}},
      {"spaces trimmed", {{F::Code128, " 1234567AB1234 "}}, {"1234567AB1234"}},
      {"fourteen characters", {{F::Code39, "1234567AB12345"}}, {}},
      {"prefix", {{F::Code128, "X1234567AB1234"}}, {}},
      {"dashes", {{F::Code128, "1234567-AB-1234"}}, {}},
      {"ean-13 not read", {{F::EAN13, "5901234123457"}}, {}},
      {"itf digits only", {{F::ITF, "12345678901234"}}, {}},
      {"two labels", {{F::Code128, "1234567AB1234"}, {F::Code39, "7654321CD4321"}}, {"1234567AB1234", "7654321CD4321"}},
      {"one value from two readers", {{F::Code128, "1234567AB1234"}, {F::Code93, "1234567AB1234"}}, {"1234567AB1234"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Canvas canvas(1400, 900, 255);
    int top = 60;
    for (const auto& [format, text] : c.labels) {
      Canvas l = label(format, text);
      paste(canvas, l, 100, top);
      top += l.height + 200;
    }
    EXPECT_EQ(Read(canvas.picture()), c.want);
  }
}

TEST(Read, NothingInEmptyOrMalformedPictures) {
  Canvas white(800, 600, 255), black(800, 600, 0);
  EXPECT_TRUE(Read(white.picture()).empty());
  EXPECT_TRUE(Read(black.picture()).empty());
  EXPECT_TRUE(Read({}).empty());
  EXPECT_TRUE(Read({white.pixels.data(), 0, 600, 1, 800}).empty());
}

TEST(Read, LargeColourPictureIsReducedFirst) {
  // 4000 × 3000 RGB with a label drawn at 6 pixels a module: read after halving.
  Canvas l = label(ZXing::BarcodeFormat::Code128, "7654321XY0001", 6, 300);
  const int w = 4000, h = 3000;
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3, 230);
  for (int y = 0; y < l.height; ++y) {
    for (int x = 0; x < l.width; ++x) {
      uint8_t v = l.pixels[static_cast<size_t>(y) * l.width + x];
      uint8_t* px = &rgb[(static_cast<size_t>(y + 1400) * w + x + 900) * 3];
      px[0] = v, px[1] = v, px[2] = static_cast<uint8_t>(v / 2 + 100);  // bluish paper, dark blue bars
    }
  }
  EXPECT_EQ(Read({rgb.data(), w, h, 3, static_cast<size_t>(w) * 3}), Strings{"7654321XY0001"});
}

// Phone photographs of labels, made at run time: the label on a sheet of paper,
// seen at an angle, turned a little, out of focus, lit from one side, with
// sensor noise and JPEG compression.
struct Shot {
  const char* label;
  double tilt;   // perspective: how much narrower the far edge is
  double angle;  // degrees
  double blur;   // sigma in pixels; 0 for none
  double light;  // brightness left to right falls from 1 to 1 - light
  double noise;  // sigma of the added noise
  int quality;   // JPEG quality
};

class Vips {
 public:
  explicit Vips(VipsImage* p = nullptr) : p_(p) {}
  Vips(const Vips&) = delete;
  Vips& operator=(Vips&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Vips() {
    if (p_) g_object_unref(p_);
  }
  VipsImage* get() const { return p_; }
  VipsImage** out() { return &p_; }

 private:
  VipsImage* p_;
};

Canvas fromVips(VipsImage* img) {
  size_t n = 0;
  void* mem = vips_image_write_to_memory(img, &n);
  Canvas c(vips_image_get_width(img), vips_image_get_height(img), 0);
  EXPECT_EQ(n, c.pixels.size());
  std::memcpy(c.pixels.data(), mem, std::min(n, c.pixels.size()));
  g_free(mem);
  return c;
}

Canvas photograph(const Canvas& sheet, const Shot& s, uint32_t seed) {
  static bool started = VIPS_INIT("barcode_test") == 0;
  EXPECT_TRUE(started);
  // Perspective: the top edge narrower than the bottom, by inverse mapping.
  Canvas warped(sheet.width, sheet.height, 90);
  const double cx = sheet.width / 2.0;
  for (int y = 0; y < sheet.height; ++y) {
    double t = static_cast<double>(y) / sheet.height;
    double widthShare = 1.0 - s.tilt * (1.0 - t);
    for (int x = 0; x < sheet.width; ++x) {
      double sx = cx + (x - cx) / widthShare;
      int ix = static_cast<int>(std::lround(sx));
      if (ix >= 0 && ix < sheet.width) warped.at(x, y) = sheet.pixels[static_cast<size_t>(y) * sheet.width + ix];
    }
  }
  Vips img(vips_image_new_from_memory_copy(warped.pixels.data(), warped.pixels.size(), warped.width, warped.height, 1,
                                           VIPS_FORMAT_UCHAR));
  Vips next;
  VipsArrayDouble* background = vips_array_double_newv(1, 90.0);
  EXPECT_EQ(vips_similarity(img.get(), next.out(), "angle", s.angle, "background", background, nullptr), 0);
  vips_area_unref(VIPS_AREA(background));
  img = std::move(next);
  if (s.blur > 0) {
    Vips b;
    EXPECT_EQ(vips_gaussblur(img.get(), b.out(), s.blur, nullptr), 0);
    img = std::move(b);
  }
  Canvas shot = fromVips(img.get());
  std::mt19937 rng(seed);
  std::normal_distribution<double> noise(0.0, s.noise);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      double light = 1.0 - s.light * x / shot.width;
      double v = shot.at(x, y) * light + (s.noise > 0 ? noise(rng) : 0.0);
      shot.at(x, y) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
    }
  }
  Vips grey(vips_image_new_from_memory_copy(shot.pixels.data(), shot.pixels.size(), shot.width, shot.height, 1,
                                            VIPS_FORMAT_UCHAR));
  void* jpeg = nullptr;
  size_t len = 0;
  EXPECT_EQ(vips_jpegsave_buffer(grey.get(), &jpeg, &len, "Q", s.quality, nullptr), 0);
  Vips decoded;
  EXPECT_EQ(vips_jpegload_buffer(jpeg, len, decoded.out(), nullptr), 0);
  Canvas out = fromVips(decoded.get());
  g_free(jpeg);
  return out;
}

TEST(Read, LabelsAsAPhoneSeesThem) {
  using F = ZXing::BarcodeFormat;
  const Shot shots[] = {
      {"straight, sharp", 0.0, 0.0, 0.0, 0.0, 0.0, 90},
      {"turned", 0.0, 4.0, 0.0, 0.0, 0.0, 85},
      {"turned the other way", 0.0, -3.0, 0.8, 0.0, 4.0, 85},
      {"at an angle", 0.12, 0.0, 0.0, 0.0, 0.0, 85},
      {"soft focus", 0.0, 0.0, 1.6, 0.0, 0.0, 85},
      {"lit from the left", 0.0, 0.0, 0.0, 0.4, 0.0, 85},
      {"grainy", 0.0, 0.0, 0.0, 0.0, 12.0, 85},
      {"heavily compressed", 0.0, 0.0, 0.0, 0.0, 3.0, 40},
      {"everything at once", 0.08, 2.5, 1.2, 0.4, 6.0, 60},
  };
  const std::pair<F, const char*> labels[] = {{F::Code128, "4801234KL5678"}, {F::Code39, "1234567AB1234"}};
  uint32_t seed = 1;
  for (const auto& [format, text] : labels) {
    for (const auto& s : shots) {
      SCOPED_TRACE(std::string(text) + ": " + s.label);
      // A sheet of paper in a dim room, the label printed on it.
      Canvas sheet(2000, 1500, 110);
      for (int y = 250; y < 1250; ++y) {
        for (int x = 200; x < 1800; ++x) sheet.at(x, y) = 225;
      }
      Canvas l = label(format, text, 4, 220);
      paste(sheet, l, (sheet.width - l.width) / 2, 600);
      Canvas photo = photograph(sheet, s, seed++);
      EXPECT_EQ(Read(photo.picture()), Strings{text});
    }
  }
}

}  // namespace
}  // namespace pel::barcode
