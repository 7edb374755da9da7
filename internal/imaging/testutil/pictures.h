#pragma once
// Test pictures made at run time with libvips and zxing-cpp's writer, so that no
// picture needs to be committed. For tests only: they link libvips themselves.

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <gtest/gtest.h>
#include <vips/vips.h>

#include <string>
#include <vector>

namespace pel::imaging::testutil {

// Owns one VipsImage.
class Vips {
 public:
  explicit Vips(VipsImage* p = nullptr) : p_(p) {}
  Vips(const Vips&) = delete;
  Vips& operator=(const Vips&) = delete;
  ~Vips() {
    if (p_) g_object_unref(p_);
  }
  VipsImage* get() const { return p_; }

 private:
  VipsImage* p_;
};

inline void StartVips() {
  static bool started = VIPS_INIT("pellistan-test") == 0;
  ASSERT_TRUE(started);
}

// A width × height picture of one colour: 1 value grey, 2 grey and alpha, 3 RGB,
// 4 RGBA.
inline Vips Solid(int w, int h, std::vector<double> colour) {
  StartVips();
  int bands = static_cast<int>(colour.size());
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * bands);
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(colour[i % colour.size()]);
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  img->Type = bands >= 3 ? VIPS_INTERPRETATION_sRGB : VIPS_INTERPRETATION_B_W;
  return Vips(img);
}

// A grey picture from packed pixels.
inline Vips FromGrey(const std::vector<uint8_t>& px, int w, int h) {
  StartVips();
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
  img->Type = VIPS_INTERPRETATION_B_W;
  return Vips(img);
}

// The picture's bytes in the format of the suffix (".png", ".jpg", ".gif", ".webp").
inline std::string Encode(const Vips& img, const char* suffix) {
  void* buf = nullptr;
  size_t n = 0;
  EXPECT_EQ(vips_image_write_to_buffer(img.get(), suffix, &buf, &n, nullptr), 0) << vips_error_buffer();
  std::string out(static_cast<const char*>(buf), n);
  g_free(buf);
  return out;
}

// A white w × h picture with a label of the format and text drawn at (left,
// top), 3 pixels a module, encoded with the suffix.
inline std::string LabelPicture(ZXing::BarcodeFormat format, const std::string& text, const char* suffix, int w = 900,
                                int h = 500, int left = 60, int top = 150) {
  auto bits = ZXing::MultiFormatWriter(format).setMargin(10).encode(text, 0, 1);
  std::vector<uint8_t> px(static_cast<size_t>(w) * h, 255);
  for (int y = top; y < top + 140 && y < h; ++y) {
    for (int x = 0; x < bits.width() * 3 && left + x < w; ++x) {
      if (bits.get(x / 3, 0)) px[static_cast<size_t>(y) * w + left + x] = 0;
    }
  }
  return Encode(FromGrey(px, w, h), suffix);
}

}  // namespace pel::imaging::testutil
