#pragma once
// The steps of Read, visible to the tests: the reduction before decoding and
// the order in which parts of the picture are tried.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/barcode/barcode.h"

namespace pel::barcode {

// A grey picture owning its pixels, rows packed.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// The smallest whole factor f for which both sides divided by f (remainder
// dropped) are at most kMaxSide; 1 for a picture that fits.
int shrinkFactor(int width, int height);

// The picture in grey (luma 0.299, 0.587, 0.114), reduced by shrinkFactor: each
// pixel is the whole-number mean of its f×f block; the right and bottom strips
// narrower than f are dropped. At factor 1 only the grey conversion happens.
Grey shrink(const Picture& picture);

struct Region {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Region&) const = default;
};

// Runs pass over the whole width × height picture, then, while nothing is
// found, over its top, bottom, left and right halves in that order; returns the
// first non-empty answer (or empty). Halves without area are passed over.
std::vector<std::string> untilFound(int width, int height,
                                    const std::function<std::vector<std::string>(const Region&)>& pass);

}  // namespace pel::barcode
