#include "internal/web/qr.h"

#include <qrencode.h>

#include <memory>

#include "internal/base/base.h"
#include "internal/imaging/imaging.h"
#include "internal/wa/wa.h"

namespace pel::web {
namespace {

constexpr int kQuiet = 4;  // modules of white around the code

}  // namespace

std::optional<std::string> qrDataURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(
      QRcode_encodeData(static_cast<int>(s.size()), reinterpret_cast<const unsigned char*>(s.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!qr) return std::nullopt;
  int modules = qr->width + 2 * kQuiet;
  int scale = kQRSide / modules;
  if (scale < 1) return std::nullopt;
  int offset = (kQRSide - modules * scale) / 2 + kQuiet * scale;
  imaging::Grey picture{kQRSide, kQRSide, std::vector<uint8_t>(static_cast<size_t>(kQRSide) * kQRSide, 255)};
  std::vector<uint8_t>& px = picture.pixels;
  for (int my = 0; my < qr->width; ++my) {
    for (int mx = 0; mx < qr->width; ++mx) {
      if ((qr->data[my * qr->width + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = px.data() + static_cast<size_t>(offset + my * scale + dy) * kQRSide + offset + mx * scale;
        std::fill(row, row + scale, uint8_t{0});
      }
    }
  }
  auto png = imaging::EncodePNG(picture);
  if (!png) {
    base::Logger()->warn("QR code left out: {}", png.error().Message());
    return std::nullopt;
  }
  return "data:image/png;base64," + base::Base64Encode(*png);
}

}  // namespace pel::web
