#include "internal/barcode/barcode.h"

#include <ZXing/ReadBarcode.h>

#include <set>

#include "internal/barcode/reader.h"
#include "internal/base/text.h"
#include "internal/codes/codes.h"

namespace pel::barcode {

namespace {

// The four one-dimensional readers, in the order they are tried.
constexpr ZXing::BarcodeFormat kReaders[] = {
    ZXing::BarcodeFormat::Code128,
    ZXing::BarcodeFormat::Code39,
    ZXing::BarcodeFormat::Code93,
    ZXing::BarcodeFormat::ITF,
};
// Hybrid (local thresholds) first, then the global histogram.
constexpr ZXing::Binarizer kBinarizers[] = {ZXing::Binarizer::LocalAverage, ZXing::Binarizer::GlobalHistogram};

// Longer than any barcode; keeps the pattern off long decoded texts.
constexpr size_t kMaxText = 64;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

struct Found {
  std::vector<std::string> list;
  std::set<std::string> taken;

  void offer(const std::string& text) {
    std::string v = upper(base::TrimSpace(text));
    if (v.size() > kMaxText || !codes::IsBarcode(v)) return;
    if (taken.insert(v).second) list.push_back(std::move(v));
  }
};

// One pass: the binarizers in turn, every reader on each bitmap; the second
// binarizer only when the first gave nothing taken.
std::vector<std::string> pass(const ZXing::ImageView& source) {
  Found found;
  for (auto binarizer : kBinarizers) {
    for (auto format : kReaders) {
      // Only trying harder is asked for: no check digit is assumed for Code 39
      // and its extended mode stays off (the hints' defaults).
      auto hints = ZXing::DecodeHints()
                       .setTryHarder(true)
                       .setBinarizer(binarizer)
                       .setFormats(format)
                       .setTryDownscale(false)
                       .setMaxNumberOfSymbols(1);
      auto result = ZXing::ReadBarcode(source, hints);
      if (result.isValid()) found.offer(result.text());
    }
    if (!found.list.empty()) break;
  }
  return found.list;
}

}  // namespace

std::vector<std::string> untilFound(int width, int height,
                                    const std::function<std::vector<std::string>(const Region&)>& pass) {
  const Region regions[] = {
      {0, 0, width, height},                        // whole
      {0, 0, width, height / 2},                    // top
      {0, height / 2, width, height - height / 2},  // bottom
      {0, 0, width / 2, height},                    // left
      {width / 2, 0, width - width / 2, height},    // right
  };
  for (const auto& r : regions) {
    if (r.width <= 0 || r.height <= 0) continue;
    auto found = pass(r);
    if (!found.empty()) return found;
  }
  return {};
}

std::vector<std::string> Read(const Picture& picture) {
  Grey grey = shrink(picture);
  if (grey.pixels.empty()) return {};
  ZXing::ImageView source(grey.pixels.data(), grey.width, grey.height, ZXing::ImageFormat::Lum);
  return untilFound(grey.width, grey.height, [&](const Region& r) -> std::vector<std::string> {
    try {
      return pass(source.cropped(r.left, r.top, r.width, r.height));
    } catch (const std::exception&) {
      // Whatever the decoder throws (memory, mostly) means nothing was read there.
      return {};
    }
  });
}

}  // namespace pel::barcode
