#include "internal/imaging/imaging.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>

namespace pel::imaging {

namespace fs = std::filesystem;
using base::Fail;

namespace {

std::atomic<int64_t> decodes{0};

// Starts libvips once for the process and narrows it to the four decoders the
// program accepts: every loader is blocked, then those four are let through, and
// the operations libvips itself marks as unsafe for untrusted input stay off.
// The operation cache is off so no decoded picture outlives its call.
Status init() {
  static std::once_flag once;
  static std::string failed;
  std::call_once(once, [] {
    if (VIPS_INIT("pellistan") != 0) {
      char* text = vips_error_buffer_copy();
      failed = text ? text : "unknown error";
      g_free(text);
      return;
    }
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoad", TRUE);
    for (const char* loader :
         {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadNsgif", "VipsForeignLoadWebp"}) {
      vips_operation_block_set(loader, FALSE);
    }
    vips_cache_set_max(0);
    // A damaged picture from outside makes libvips warn on standard error; the
    // failure itself comes back as an error value, so the warnings are dropped.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
  if (!failed.empty()) return Fail("start image library: " + failed);
  return {};
}

// libvips keeps its error texts in one buffer for the process; take and clear it.
std::string vipsError() {
  char* text = vips_error_buffer_copy();
  std::string out = text ? text : "";
  g_free(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

base::Error badPicture(std::string_view what) {
  std::string detail = vipsError();
  std::string text = std::string(kBadPicture.text) + ": " + std::string(what);
  if (!detail.empty()) text += ": " + detail;
  return base::Error(kBadPicture, text);
}

// Owns one libvips object reference.
template <typename T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset(T* next = nullptr) {
    if (p) g_object_unref(p);
    p = next;
  }
  T** out() {
    reset();
    return &p;
  }
};
using Image = Ref<VipsImage>;

// Replaces img by op's result; false (img untouched) when op failed.
template <typename Op>
bool step(Image& img, Op op) {
  VipsImage* next = nullptr;
  if (op(img.p, &next) != 0) return false;
  img.reset(next);
  return true;
}

// The header of a lazily loaded picture: nothing is decoded until pixels are
// asked for. A picture cut short is an error, not a picture with a grey end.
int loadBuffer(Format f, std::string_view bytes, VipsImage** out) {
  void* data = const_cast<char*>(bytes.data());
  size_t n = bytes.size();
  constexpr auto seq = VIPS_ACCESS_SEQUENTIAL;
  constexpr auto fail = VIPS_FAIL_ON_ERROR;
  switch (f) {
    case Format::kJPEG:
      return vips_jpegload_buffer(data, n, out, "access", seq, "fail_on", fail, nullptr);
    case Format::kPNG:
      return vips_pngload_buffer(data, n, out, "access", seq, "fail_on", fail, nullptr);
    case Format::kGIF:
      return vips_gifload_buffer(data, n, out, "access", seq, "fail_on", fail, nullptr);
    case Format::kWebP:
      return vips_webpload_buffer(data, n, out, "access", seq, "fail_on", fail, nullptr);
  }
  return -1;
}

// shrink (1, 2, 4 or 8) is used by JPEG alone, which can decode at that
// fraction of its size.
int loadSource(Format f, VipsSource* src, VipsImage** out, int shrink = 1) {
  constexpr auto seq = VIPS_ACCESS_SEQUENTIAL;
  constexpr auto fail = VIPS_FAIL_ON_ERROR;
  switch (f) {
    case Format::kJPEG:
      return vips_jpegload_source(src, out, "access", seq, "fail_on", fail, "shrink", shrink, nullptr);
    case Format::kPNG:
      return vips_pngload_source(src, out, "access", seq, "fail_on", fail, nullptr);
    case Format::kGIF:
      return vips_gifload_source(src, out, "access", seq, "fail_on", fail, nullptr);
    case Format::kWebP:
      return vips_webpload_source(src, out, "access", seq, "fail_on", fail, nullptr);
  }
  return -1;
}

Result<Header> checkHeader(Format f, VipsImage* img) {
  Header h{f, vips_image_get_width(img), vips_image_get_height(img)};
  if (h.width <= 0 || h.height <= 0) return Fail(base::Error(kBadPicture, "picture is empty"));
  if (int64_t{h.width} * int64_t{h.height} > kMaxPixels) {
    return Fail(base::Error(
        kTooLarge, std::string(kTooLarge.text) + ": " + std::to_string(h.width) + "×" + std::to_string(h.height)));
  }
  return h;
}

// sRGB in 8 bits with any transparency laid on white: three bands.
bool opaqueRGB(Image& img) {
  if (!step(img, [](VipsImage* in, VipsImage** out) {
        return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
      })) {
    return false;
  }
  if (vips_image_hasalpha(img.p)) {
    double white[] = {255, 255, 255};
    VipsArrayDouble* bg = vips_array_double_new(white, 3);
    bool ok =
        step(img, [&](VipsImage* in, VipsImage** out) { return vips_flatten(in, out, "background", bg, nullptr); });
    vips_area_unref(VIPS_AREA(bg));
    if (!ok) return false;
  }
  if (vips_image_get_bands(img.p) > 3 &&
      !step(img, [](VipsImage* in, VipsImage** out) { return vips_extract_band(in, out, 0, "n", 3, nullptr); })) {
    return false;
  }
  return step(img, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
}

}  // namespace

std::optional<Format> Sniff(std::string_view b) {
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::kWebP;
  if (b.size() < 3) return std::nullopt;
  if (static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8) return Format::kJPEG;
  if (b.size() >= 8 && b.substr(1, 3) == "PNG") return Format::kPNG;
  if (b.substr(0, 3) == "GIF") return Format::kGIF;
  return std::nullopt;
}

Result<Header> ReadHeader(std::string_view bytes) {
  if (auto s = init(); !s) return Fail(s.error());
  auto f = Sniff(bytes);
  if (!f) return Fail(kNotPicture);
  Image img;
  if (loadBuffer(*f, bytes, img.out()) != 0) return Fail(badPicture("read header"));
  return checkHeader(*f, img.p);
}

Result<Grey> DecodeGrey(std::string_view bytes) {
  if (auto s = init(); !s) return Fail(s.error());
  auto f = Sniff(bytes);
  if (!f) return Fail(kNotPicture);
  Image img;
  if (loadBuffer(*f, bytes, img.out()) != 0) return Fail(badPicture("read header"));
  auto h = checkHeader(*f, img.p);
  if (!h) return Fail(h.error());
  decodes.fetch_add(1, std::memory_order_relaxed);

  if (!opaqueRGB(img)) return Fail(badPicture("decode"));
  Image luma;
  luma.p = vips_image_new_matrixv(3, 1, 0.299, 0.587, 0.114);
  if (!step(img, [&](VipsImage* in, VipsImage** out) { return vips_recomb(in, out, luma.p, nullptr); }) ||
      !step(img, [](VipsImage* in, VipsImage** out) { return vips_linear1(in, out, 1.0, 0.5, nullptr); }) ||
      !step(img, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); })) {
    return Fail(badPicture("decode"));
  }
  size_t n = 0;
  void* mem = vips_image_write_to_memory(img.p, &n);
  if (!mem) return Fail(badPicture("decode"));
  Grey out{vips_image_get_width(img.p), vips_image_get_height(img.p), {}};
  out.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + n);
  g_free(mem);
  if (out.pixels.size() != static_cast<size_t>(out.width) * static_cast<size_t>(out.height)) {
    return Fail(base::Error(kBadPicture, "picture can't be decoded: unexpected pixel layout"));
  }
  return out;
}

Result<std::string> ReadPrefix(const fs::path& path, size_t maxBytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OSError("open", path, errno));
  std::string out;
  out.resize(std::min<size_t>(maxBytes, 1 << 20));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have >= maxBytes) break;
      out.resize(std::min(maxBytes, out.size() * 2));
    }
    ssize_t r = ::read(fd, out.data() + have, out.size() - have);
    if (r < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(base::OSError("read", path, err));
    }
    if (r == 0) break;
    have += static_cast<size_t>(r);
  }
  ::close(fd);
  out.resize(have);
  return out;
}

Dimensions ThumbDimensions(int width, int height, int size) {
  int longer = std::max(width, height);
  if (longer <= size || longer <= 0) return {width, height};
  auto scaled = [&](int side) { return static_cast<int>(std::max<int64_t>(1, int64_t{side} * size / longer)); };
  return {scaled(width), scaled(height)};
}

Result<std::string> MakeThumb(const fs::path& path, int size) {
  if (auto s = init(); !s) return Fail(s.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::OSError("open", path, errno));
  char head[12];
  ssize_t got;
  do {
    got = ::pread(fd, head, sizeof head, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int err = errno;
    ::close(fd);
    return Fail(base::OSError("read", path, err));
  }
  auto f = Sniff(std::string_view(head, static_cast<size_t>(got)));
  if (!f) {
    ::close(fd);
    return Fail(kNotPicture);
  }
  Ref<VipsSource> src;
  src.p = vips_source_new_from_descriptor(fd);  // takes its own copy of fd
  ::close(fd);
  if (!src.p) return Fail(badPicture("open"));

  Dimensions dim;
  int shrink = 1;
  {
    Image img;
    if (loadSource(*f, src.p, img.out()) != 0) return Fail(badPicture("read header"));
    auto h = checkHeader(*f, img.p);
    if (!h) return Fail(h.error());
    dim = ThumbDimensions(h->width, h->height, size);
    // A JPEG is decoded at a fraction of its size when the thumbnail is much
    // smaller, leaving at least half of the way to the resize for smoothness.
    const int factor = std::min(h->width / dim.width, h->height / dim.height);
    shrink = factor >= 16 ? 8 : factor >= 8 ? 4 : factor >= 4 ? 2 : 1;
  }
  decodes.fetch_add(1, std::memory_order_relaxed);
  // The picture is loaded here, under the loader's fail-on-error, and only then
  // resized: left to the thumbnail operation's own loader, a picture cut short
  // came out with a grey end instead of failing.
  Image img;
  if (loadSource(*f, src.p, img.out(), shrink) != 0) return Fail(badPicture("decode"));
  // The exact size is asked for (its aspect is the picture's own), so the
  // thumbnail's sides are those of ThumbDimensions whatever libvips rounds.
  if (!step(img,
            [&](VipsImage* in, VipsImage** out) {
              return vips_thumbnail_image(in, out, dim.width, "height", dim.height, "size", VIPS_SIZE_FORCE,
                                          "no_rotate", TRUE, nullptr);
            }) ||
      !opaqueRGB(img)) {
    return Fail(badPicture("decode"));
  }
  void* mem = nullptr;
  size_t n = 0;
  if (vips_jpegsave_buffer(img.p, &mem, &n, "Q", 82, "strip", TRUE, nullptr) != 0) {
    return Fail(badPicture("encode thumbnail"));
  }
  std::string out(static_cast<const char*>(mem), n);
  g_free(mem);
  return out;
}

Result<std::string> EncodePNG(const Grey& picture) {
  if (Status s = init(); !s) return std::unexpected(s.error());
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.pixels.size() != static_cast<size_t>(picture.width) * static_cast<size_t>(picture.height)) {
    return Fail("write PNG: " + std::to_string(picture.pixels.size()) + " pixels don't fill " +
                std::to_string(picture.width) + "×" + std::to_string(picture.height));
  }
  Image img;
  img.p = vips_image_new_from_memory(picture.pixels.data(), picture.pixels.size(), picture.width, picture.height, 1,
                                     VIPS_FORMAT_UCHAR);
  if (img.p == nullptr || !step(img, [](VipsImage* in, VipsImage** out) {
        return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_B_W, nullptr);
      })) {
    return Fail("write PNG: " + vipsError());
  }
  void* mem = nullptr;
  size_t n = 0;
  if (vips_pngsave_buffer(img.p, &mem, &n, "compression", 9, "strip", TRUE, nullptr) != 0) {
    return Fail("write PNG: " + vipsError());
  }
  std::string out(static_cast<const char*>(mem), n);
  g_free(mem);
  return out;
}

int64_t Decodes() { return decodes.load(std::memory_order_relaxed); }

}  // namespace pel::imaging
