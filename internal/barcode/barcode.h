#pragma once
// Reading the one-dimensional barcodes printed on refrigerator labels out of a
// decoded picture (a photo, or a frame of a video the browser played). Only
// values of the unit-barcode shape are kept: 7 digits, 2 letters, 4 digits.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pel::barcode {

// A decoded picture: 8-bit samples, `channels` per pixel (1 grey, 2 grey and
// alpha, 3 RGB, 4 RGBA; alpha is not looked at), rows `stride` bytes apart.
// Read only borrows the pixels.
struct Picture {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int channels = 1;
  size_t stride = 0;
};

// The largest side Read works on; larger pictures are first reduced.
inline constexpr int kMaxSide = 2400;

// The barcodes found in the picture, upper-cased, each once, in the order found;
// empty when none (also for an empty or malformed picture). Code 128, Code 39,
// Code 93 and ITF are tried on the whole picture, then on its top, bottom, left
// and right halves until one gives a value. Never fails; keeps no state, so any
// number of calls may run at once on any threads.
std::vector<std::string> Read(const Picture& picture);

}  // namespace pel::barcode
