#include "internal/web/qr.h"

#include <qrencode.h>
#include <zlib.h>

#include <memory>

#include "internal/wa/wa.h"

namespace pel::web {
namespace {

constexpr int kQuiet = 4;  // modules of white around the code

void put32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  size_t at = out.size();
  out.append(type);
  out.append(data);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + at), static_cast<uInt>(out.size() - at));
  put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

std::string pngGray(const std::vector<uint8_t>& pixels, int w, int h) {
  // Each row: filter byte 0 (none), then the row's pixels.
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (static_cast<size_t>(w) + 1));
  for (int y = 0; y < h; ++y) {
    raw.push_back(0);
    raw.append(reinterpret_cast<const char*>(pixels.data()) + static_cast<size_t>(y) * w, static_cast<size_t>(w));
  }
  uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
  std::string z(zlen, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &zlen, reinterpret_cast<const Bytef*>(raw.data()),
            static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION);
  z.resize(zlen);

  std::string ihdr;
  put32(ihdr, static_cast<uint32_t>(w));
  put32(ihdr, static_cast<uint32_t>(h));
  ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter set, no interlace

  std::string out("\x89PNG\r\n\x1a\n", 8);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::optional<std::string> qrDataURL(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string s(text);
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeData(static_cast<int>(s.size()),
                                                                   reinterpret_cast<const unsigned char*>(s.data()),
                                                                   0, QR_ECLEVEL_M),
                                                &QRcode_free);
  if (!qr) return std::nullopt;
  int modules = qr->width + 2 * kQuiet;
  int scale = kQRSide / modules;
  if (scale < 1) return std::nullopt;
  int offset = (kQRSide - modules * scale) / 2 + kQuiet * scale;
  std::vector<uint8_t> px(static_cast<size_t>(kQRSide) * kQRSide, 255);
  for (int my = 0; my < qr->width; ++my) {
    for (int mx = 0; mx < qr->width; ++mx) {
      if ((qr->data[my * qr->width + mx] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        uint8_t* row = px.data() + static_cast<size_t>(offset + my * scale + dy) * kQRSide + offset + mx * scale;
        std::fill(row, row + scale, uint8_t{0});
      }
    }
  }
  return "data:image/png;base64," + base::Base64Encode(pngGray(px, kQRSide, kQRSide));
}

}  // namespace pel::web
