#pragma once
// The pairing QR code as the pages show it: a PNG image in a data URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pel::web {

// The side of the QR picture in pixels.
inline constexpr int kQRSide = 320;

// The text as a QR code (error correction M) drawn black on white into a
// kQRSide-pixel square, whole modules centred with at least four modules of
// quiet zone: "data:image/png;base64,…". nullopt when the text can't be
// encoded (empty, or too long for any QR version).
std::optional<std::string> qrDataURL(std::string_view text);

// An 8-bit grey PNG of w × h pixels, row by row (pixels.size() == w × h).
std::string pngGray(const std::vector<uint8_t>& pixels, int w, int h);

}  // namespace pel::web
