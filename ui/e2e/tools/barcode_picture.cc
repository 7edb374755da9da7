// Writes a white picture with one barcode on it as a binary PGM, for the browser
// tests' seeded photos and videos (ffmpeg turns it into JPEG or video frames).
// Usage: barcode_picture <code128|qr|ean13> <text> <out.pgm>

#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: barcode_picture <code128|qr|ean13> <text> <out.pgm>\n");
    return 2;
  }
  std::string kind = argv[1];
  ZXing::BarcodeFormat format = kind == "qr"      ? ZXing::BarcodeFormat::QRCode
                                : kind == "ean13" ? ZXing::BarcodeFormat::EAN13
                                                  : ZXing::BarcodeFormat::Code128;
  bool twoD = format == ZXing::BarcodeFormat::QRCode;
  ZXing::BitMatrix bits;
  try {
    bits = ZXing::MultiFormatWriter(format).setMargin(10).encode(argv[2], 0, twoD ? 0 : 1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "barcode_picture: %s\n", e.what());
    return 1;
  }
  constexpr int kModule = 3;
  const int w = 960, h = 540;
  const int codeW = bits.width() * kModule;
  const int codeH = twoD ? bits.height() * kModule : 160;
  const int left = (w - codeW) / 2, top = (h - codeH) / 2;
  std::vector<unsigned char> px(static_cast<size_t>(w) * h, 255);
  for (int y = 0; y < codeH; ++y)
    for (int x = 0; x < codeW; ++x) {
      int bx = x / kModule, by = twoD ? y / kModule : 0;
      if (left + x >= 0 && left + x < w && top + y >= 0 && top + y < h && bits.get(bx, by))
        px[static_cast<size_t>(top + y) * w + left + x] = 0;
    }
  std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
  out << "P5\n" << w << " " << h << "\n255\n";
  out.write(reinterpret_cast<const char*>(px.data()), static_cast<std::streamsize>(px.size()));
  return out ? 0 : 1;
}
