#pragma once
// The pairing QR code as the pages show it: a PNG image in a data URL.

#include <optional>
#include <string>
#include <string_view>

namespace pel::web {

// The side of the QR picture in pixels.
inline constexpr int kQRSide = 320;

// The text as a QR code (error correction M) drawn black on white into a
// kQRSide-pixel square, whole modules centred with at least four modules of
// quiet zone: "data:image/png;base64,…". nullopt when the text can't be
// encoded (empty, or too long for any QR version) or its picture can't be
// written (logged).
std::optional<std::string> qrDataURL(std::string_view text);

}  // namespace pel::web
