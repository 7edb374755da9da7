// Thumbnails and barcode reading on pictures of phone-camera sizes, and a
// cached thumbnail served under load. Pictures are made at start-up.

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <vips/vips.h>

#include <filesystem>
#include <random>

#include "internal/barcode/barcode.h"
#include "internal/base/base.h"
#include "internal/imaging/imaging.h"
#include "internal/media/media.h"
#include "internal/store/store.h"

namespace {

namespace fs = std::filesystem;
using namespace pel;

// A grey photo-like picture: a textured background and, when asked, a label.
std::vector<uint8_t> photo(int w, int h, bool withLabel) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int v = 120 + (x * 60) / w + (y * 40) / h + noise(rng);
      px[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
  }
  if (withLabel) {
    auto bits = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::Code128).setMargin(10).encode("1234567AB1234", 0, 1);
    const int scale = 4, top = h / 3, left = w / 4;
    for (int y = top; y < top + 200; ++y) {
      for (int x = 0; x < bits.width() * scale; ++x) {
        px[static_cast<size_t>(y) * w + left + x] = bits.get(x / scale, 0) ? 20 : 235;
      }
    }
  }
  return px;
}

std::string jpeg(const std::vector<uint8_t>& px, int w, int h) {
  (void)imaging::ReadHeader("");  // starts the image library
  VipsImage* img = vips_image_new_from_memory_copy(px.data(), px.size(), w, h, 1, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t n = 0;
  vips_jpegsave_buffer(img, &buf, &n, "Q", 90, nullptr);
  g_object_unref(img);
  std::string out(static_cast<const char*>(buf), n);
  g_free(buf);
  return out;
}

fs::path tempFile(const std::string& name, const std::string& bytes) {
  fs::path p = fs::temp_directory_path() / ("pel-bench-" + std::to_string(::getpid()) + "-" + name);
  (void)base::WriteFileAtomic(p, bytes);
  return p;
}

void thumbOf(benchmark::State& state, int w, int h) {
  fs::path p = tempFile("thumb.jpg", jpeg(photo(w, h, false), w, h));
  for (auto _ : state) {
    auto t = imaging::MakeThumb(p, 480);
    if (!t) state.SkipWithError(t.error().Message().c_str());
    benchmark::DoNotOptimize(t);
  }
  fs::remove(p);
}
void BM_Thumbnail12MP(benchmark::State& state) { thumbOf(state, 4000, 3000); }
void BM_Thumbnail1MP(benchmark::State& state) { thumbOf(state, 1155, 866); }
BENCHMARK(BM_Thumbnail12MP)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Thumbnail1MP)->Unit(benchmark::kMillisecond);

void readOf(benchmark::State& state, bool withLabel) {
  const int w = 2000, h = 1500;
  auto px = photo(w, h, withLabel);
  barcode::Picture pic{px.data(), w, h, 1, static_cast<size_t>(w)};
  if (barcode::Read(pic).empty() == withLabel) state.SkipWithError("the picture doesn't read as expected");
  for (auto _ : state) benchmark::DoNotOptimize(barcode::Read(pic));
}
void BM_ReadWithLabel(benchmark::State& state) { readOf(state, true); }
void BM_ReadWithoutLabel(benchmark::State& state) { readOf(state, false); }
BENCHMARK(BM_ReadWithLabel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadWithoutLabel)->Unit(benchmark::kMillisecond);

// One archive with one photo whose thumbnail is cached, shared by the threads.
struct Cached {
  fs::path dir;
  std::shared_ptr<store::DB> db;
  std::unique_ptr<media::Thumbs> thumbs;
  std::string hex;

  Cached() {
    dir = fs::temp_directory_path() / ("pel-bench-archive-" + std::to_string(::getpid()));
    db = *store::Open(dir);
    std::istringstream in(jpeg(photo(1155, 866, false), 1155, 866));
    auto put = db->TheVault().Put(in, {}, "image/jpeg");
    (void)db->Write(base::Context(), [&](store::Tx& tx) {
      return store::RegisterObject(tx, put->sha256, put->size_bytes, "image/jpeg", put->rel_path);
    });
    hex = base::Hex(put->sha256);
    thumbs = std::make_unique<media::Thumbs>(dir);
    (void)thumbs->Get(*db, base::Context(), hex, 480);
  }
  ~Cached() {
    db->Close();
    fs::remove_all(dir);
  }
};

void BM_CachedThumbnail(benchmark::State& state) {
  static Cached c;
  base::Context ctx;
  for (auto _ : state) {
    auto t = c.thumbs->Get(*c.db, ctx, c.hex, 480);
    if (!t) state.SkipWithError("no cached thumbnail");
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedThumbnail)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
