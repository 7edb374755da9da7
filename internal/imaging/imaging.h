#pragma once
// The one way into pictures that come from outside (photos of the vault, frames
// the browser sends): only JPEG, PNG, GIF and WebP are decoded, by their own
// decoders chosen from the first bytes; the header is read first and a picture
// over kMaxPixels, or one whose header can't be read, is refused before any
// pixel is decoded. Also makes the JPEG thumbnails of the pages and writes the
// PNGs the program draws itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

namespace pel::imaging {

using base::Result;
using base::Status;

// The data is not a JPEG, PNG, GIF or WebP picture.
inline constexpr base::Sentinel kNotPicture{"not a JPEG, PNG, GIF or WebP picture"};
// The header could not be read, or the pixels could not be decoded.
inline constexpr base::Sentinel kBadPicture{"picture can't be decoded"};
// Width × height is above kMaxPixels.
inline constexpr base::Sentinel kTooLarge{"picture has too many pixels"};

inline constexpr int64_t kMaxPixels = 50'000'000;

enum class Format { kJPEG, kPNG, kGIF, kWebP };

// The format named by the first bytes (12 are enough): RIFF…WEBP, FF D8, ?PNG,
// GIF; nullopt for anything else.
std::optional<Format> Sniff(std::string_view head);

struct Header {
  Format format = Format::kJPEG;
  int width = 0;
  int height = 0;  // of the first frame for GIF and WebP
};

// Reads only the header. kNotPicture, kBadPicture (unreadable header) or
// kTooLarge (width × height above kMaxPixels). Any thread.
[[nodiscard]] Result<Header> ReadHeader(std::string_view bytes);

// A decoded picture in grey: the luma (0.299, 0.587, 0.114) of its first frame,
// transparent parts laid on white; one byte a pixel, rows packed.
struct Grey {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Decodes a picture held in memory, after ReadHeader's checks (its sentinels),
// into grey. kBadPicture when the pixels can't be decoded. Any thread.
[[nodiscard]] Result<Grey> DecodeGrey(std::string_view bytes);

// An 8-bit grey PNG of the picture (pixels.size() == width × height), at the
// strongest compression, without metadata. Fails when the pixels don't fill
// the size or the image can't be written. Any thread.
[[nodiscard]] Result<std::string> EncodePNG(const Grey& picture);

// Reads at most maxBytes of the file (what lies beyond is never read). Errors
// carry the path. Any thread.
[[nodiscard]] Result<std::string> ReadPrefix(const std::filesystem::path& path, size_t maxBytes);

// The longest side and the size of a thumbnail of a width × height picture that
// is asked for `size` pixels on its longer side: never enlarged, each side at
// least 1, fractions dropped.
struct Dimensions {
  int width = 0;
  int height = 0;
};
Dimensions ThumbDimensions(int width, int height, int size);

// A JPEG (quality 82, no metadata) of the file's picture, its longer side at most
// `size` pixels (ThumbDimensions), transparent parts on white, pixels as stored
// (orientation tags are not applied); JPEGs are shrunk while they load. The
// header is checked as ReadHeader does before anything is decoded. Fails with
// the file's open error, kNotPicture, kBadPicture or kTooLarge. Any thread.
[[nodiscard]] Result<std::string> MakeThumb(const std::filesystem::path& path, int size);

// How many pictures have been decoded (DecodeGrey and MakeThumb past their
// checks) since the program started; lets tests see that a cached thumbnail
// costs no decode.
int64_t Decodes();

}  // namespace pel::imaging
