#pragma once
// Stored media as the pages get them: finding a vault file by its hash, the
// rules for showing it inline or as a download, JPEG thumbnails with their disk
// cache, and the barcode scans of photos (in the background) and of video
// frames (sent back by the browser). The HTTP handlers in web stay thin over
// these functions.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/db.h"

namespace pel::media {

using base::Result;
using base::Status;

// ---- Stored files ----

// The media_object row of a hash given as 64 hex digits (either case): the
// vault path ('/' separated) and the MIME type ("" when NULL). Both empty for a
// hash that is not 64 hex digits, an unknown hash or a failed read. Any thread.
struct Object {
  std::string rel_path;
  std::string mime_type;
};
Object mediaObject(store::DB& db, const base::Context& ctx, std::string_view shaHex);
// The same on a connection the caller holds.
Object mediaObject(sqlite::Conn& c, std::string_view shaHex);

// The vault path of the hash, upper-case digits accepted; empty when unknown.
std::string mediaPath(store::DB& db, const base::Context& ctx, std::string_view shaHex);

// A stored file ready to be opened: its absolute path lies inside the vault,
// its name is the vault's own for that hash, and it is a regular file.
struct StoredFile {
  std::filesystem::path path;
  std::string rel_path;
  std::string mime_type;
};
// kNotFound (wrapped) for an unknown hash, a stored path of another shape or
// another hash (a damaged or foreign archive row), a file missing from the
// vault, or one that resolves outside the vault's folder. Any thread.
[[nodiscard]] Result<StoredFile> Stored(store::DB& db, const base::Context& ctx, std::string_view shaHex);
// The same, its row read on a connection the caller holds (db for its vault).
[[nodiscard]] Result<StoredFile> Stored(store::DB& db, sqlite::Conn& c, std::string_view shaHex);

// True for the types a browser shows safely: bmp, gif, png, jpeg, webp, avif,
// heic, heif images, and any video/ or audio/ type that doesn't mention xml.
// Parameters after ';', spaces and case don't matter.
bool inlineMedia(std::string_view mime);

// The lower-case extension of a path's last element (".jpg"), or "" when it has
// none, is longer than 6 characters with its dot, or holds ", \, / or ;.
std::string extFor(std::string_view path);

// The file name of a download: `asked` made safe (cleanName), or "Pellistan
// file " and the first 12 digits of the hash when that is empty; then the
// extension of the vault path, or of the MIME type when that one is ".bin" or
// none, unless the name already ends with it (any case).
std::string downloadName(std::string_view asked, std::string_view shaHex, std::string_view relPath,
                         std::string_view mime);

// A name made safe for a file: spaces trimmed, each of / \ : * ? < > | " and
// every control character replaced by "-", cut to 100 characters.
std::string cleanName(std::string_view name);
// name + ext unless ext is empty or name already ends with it (any case).
std::string withExt(std::string_view name, std::string_view ext);

// Guards CSV cells against spreadsheet formulas: a non-empty cell beginning
// with = + - @, a tab or a carriage return gets a leading "'" unless it is a
// plain decimal number (-5, +8801.5). Changes the cells in place and returns them.
std::vector<std::string>& csvSafe(std::vector<std::string>& cells);

// ---- Thumbnails ----

// The thumbnail size asked for by the query value: 64 to 1600, else 480.
int thumbSize(std::string_view query);

// True for gif, jpg, png, jpeg and webp pictures, by MIME type (before ';',
// any case) or else by the path's extension.
bool thumbable(std::string_view mime, std::string_view path);

// Makes a thumbnail JPEG of a file: the real maker is imaging::MakeThumb.
using ThumbMaker = std::function<Result<std::string>(const std::filesystem::path& file, int size)>;

// The thumbnail cache under <data folder>/thumbs and the gate that lets at
// most kThumbMakers thumbnails be made at once. One per server; any thread.
class Thumbs {
 public:
  static constexpr int kThumbMakers = 4;

  explicit Thumbs(std::filesystem::path dataDir, ThumbMaker make = {});
  Thumbs(const Thumbs&) = delete;
  Thumbs& operator=(const Thumbs&) = delete;

  // thumbs/<first two digits>/<sha>-<size>.jpg
  std::filesystem::path CachePath(std::string_view shaHex, int size) const;

  // The JPEG for the hash (64 lower-case hex digits) at this size: read from the
  // cache when there (no token, no decode); else made from the stored file once
  // a token of the gate is free (waiting without limit), then cached under a
  // temporary name and renamed (a cache that can't be written is ignored).
  // kNotFound for a hash that isn't 64 lower-case hex digits, an unknown or
  // unsafe stored file, or one that isn't thumbable; the maker's error when it
  // fails (a picture too large, undecodable, unreadable).
  [[nodiscard]] Result<std::string> Get(store::DB& db, const base::Context& ctx, std::string_view shaHex, int size);

  // Requests now waiting for a token; notified on every change (tests wait on it).
  const std::atomic<int>& Waiting() const { return waiting_; }

 private:
  std::filesystem::path dir_;
  ThumbMaker make_;
  // Tokens of the gate: one held for each thumbnail being made.
  std::counting_semaphore<kThumbMakers> gate_{kThumbMakers};
  std::atomic<int> waiting_{0};
};

// ---- Barcode scans ----

// A frame or done call for a hash that is no stored video or GIF of a message
// the scans look at.
inline constexpr base::Sentinel kNotScannable{"not a stored video or GIF"};

// Largest photo file read (beyond it nothing is read) and largest frame upload.
inline constexpr size_t kMaxPhotoBytes = 64 << 20;
inline constexpr size_t kMaxFrameBytes = 8 << 20;
// A video the browser couldn't play is offered again after this long, while it
// has fewer than kUnplayableTries tries.
inline constexpr int64_t kUnplayableRetryMS = 3'600'000;
inline constexpr int kUnplayableTries = 3;

// The barcodes of a picture's bytes: decoded through the image checks (JPEG,
// PNG, GIF, WebP only; header read first; pixel limit) and read. The decoder's
// error when the bytes are no acceptable picture. Any thread.
[[nodiscard]] Result<std::vector<std::string>> ReadCodes(std::string_view bytes);

struct PhotoPass {
  int scanned = 0;     // photos given a final scan record
  bool found = false;  // some photo of the pass gave a code
};
// One pass of the background photo scan over at most n photos, newest message
// first: each eligible photo (a message of kind image, not merged away, in a
// chat kept in full, its file in the vault) without a scan record is first
// recorded as attempted ('error', no frames) in a write of its own, then read
// from the vault (at most kMaxPhotoBytes) and decoded, and its record replaced
// by the outcome ('found' with its codes at 0 ms, 'none', or 'error'), 1 frame,
// 1 try. The outcome is recorded even when ctx is cancelled meanwhile (an
// orderly stop ends the pass after it). An attempt left on record (the program
// went down while decoding) is picked once more; a photo whose attempts were
// left kPhotoAttempts times stays 'error' and is never picked again. A failed
// pick or write ends the pass quietly. The caller runs passes one at a time.
inline constexpr int kPhotoAttempts = 2;
PhotoPass scanPhotos(store::DB& db, const base::Context& ctx, int n);
// The background scan's passes one after another. Once a pass finds no photo
// left to read, the later ones only look at the change log's last entry and
// the version of the case inputs (which keep modes and codes read from media
// move) until one of them moves: a file row that came or changed its status, a
// message changed, a chat kept in full. One caller at a time.
class PhotoScan {
 public:
  PhotoPass Pass(store::DB& db, const base::Context& ctx, int n);

 private:
  std::optional<std::pair<int64_t, int64_t>> idleAt_;  // the marks when none were left
};
// Tests only: called with the photo's hash once its attempt is on record,
// before it is read.
inline std::function<void(std::string_view sha256)> photoAttempted;

// The video or GIF the browser should scan next: newest message first among
// eligible files without a scan record, or recorded 'unplayable' with fewer than
// kUnplayableTries tries and last scanned more than kUnplayableRetryMS ago
// (base::NowMS). nullopt when none or when the read fails.
struct NextVideo {
  std::string sha;  // 64 lower-case hex digits
  double dur = 0;   // seconds as stored, 0 when none
};
std::optional<NextVideo> nextVideo(store::DB& db, const base::Context& ctx);

// True when the 32-byte hash is an eligible stored video or GIF.
[[nodiscard]] Result<bool> scannableVideo(store::DB& db, const base::Context& ctx, std::string_view sha256);

// Records codes read from a frame at atMS: state 'found', 1 frame. kNotScannable
// unless the hash is an eligible stored video or GIF; the write's error.
[[nodiscard]] Status RecordFrame(store::DB& db, const base::Context& ctx, std::string_view sha256, int64_t atMS,
                                 const std::vector<std::string>& codes);

// Records the end of a video's scan: 'unplayable' when state is exactly that,
// else 'none', with the frames sent and no codes. kNotScannable as above; the
// write's error.
[[nodiscard]] Status RecordDone(store::DB& db, const base::Context& ctx, std::string_view sha256, int64_t frames,
                                std::string_view state);

struct ScanStatus {
  int64_t files = 0;       // files with at least one barcode
  int64_t codes = 0;       // barcodes read from files
  int64_t photosLeft = 0;  // photo files not scanned yet (an attempt to retry counts)
  int64_t videosLeft = 0;  // video and GIF files not scanned yet
};
// The counts of the scan status; a failed count is 0.
ScanStatus scanStatus(store::DB& db, const base::Context& ctx);

}  // namespace pel::media
