#include "internal/barcode/reader.h"

namespace pel::barcode {

namespace {

// Luma of one pixel in whole numbers (weights 0.299, 0.587, 0.114 in 16-bit fixed point).
inline uint32_t luma(const uint8_t* px, int channels) {
  if (channels < 3) return px[0];
  return (19595u * px[0] + 38470u * px[1] + 7471u * px[2] + 32768u) >> 16;
}

bool valid(const Picture& p) {
  return p.pixels != nullptr && p.width > 0 && p.height > 0 && p.channels >= 1 && p.channels <= 4 &&
         p.stride >= static_cast<size_t>(p.width) * static_cast<size_t>(p.channels);
}

}  // namespace

int shrinkFactor(int width, int height) {
  int f = 1;
  while (width / f > kMaxSide || height / f > kMaxSide) ++f;
  return f;
}

Grey shrink(const Picture& p) {
  Grey out;
  if (!valid(p)) return out;
  const int f = shrinkFactor(p.width, p.height);
  out.width = p.width / f;
  out.height = p.height / f;
  out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  const uint32_t area = static_cast<uint32_t>(f) * static_cast<uint32_t>(f);
  // One row of block sums at a time keeps the source read row by row.
  std::vector<uint32_t> sums(static_cast<size_t>(out.width));
  for (int y = 0; y < out.height; ++y) {
    std::fill(sums.begin(), sums.end(), 0u);
    for (int dy = 0; dy < f; ++dy) {
      const uint8_t* row = p.pixels + static_cast<size_t>(y * f + dy) * p.stride;
      for (int x = 0; x < out.width; ++x) {
        const uint8_t* px = row + static_cast<size_t>(x * f) * static_cast<size_t>(p.channels);
        uint32_t s = 0;
        for (int dx = 0; dx < f; ++dx, px += p.channels) s += luma(px, p.channels);
        sums[static_cast<size_t>(x)] += s;
      }
    }
    uint8_t* dst = out.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(out.width);
    for (int x = 0; x < out.width; ++x) dst[x] = static_cast<uint8_t>(sums[static_cast<size_t>(x)] / area);
  }
  return out;
}

}  // namespace pel::barcode
