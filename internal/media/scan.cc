#include "internal/barcode/barcode.h"
#include "internal/imaging/imaging.h"
#include "internal/media/media.h"
#include "internal/store/media_code.h"
#include "internal/store/vault.h"

namespace pel::media {

using base::Fail;

namespace {

// The files the scans look at: those of messages not merged into another copy,
// in chats kept in full, stored in the vault. Followed by the kind condition.
constexpr std::string_view kEligible =
    " FROM message m JOIN message_media mm ON mm.message_id=m.message_id"
    " JOIN media_object mo ON mo.sha256=mm.sha256"
    " JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full'"
    " LEFT JOIN media_scan sc ON sc.sha256=mm.sha256"
    " WHERE m.merged_into IS NULL AND ";

std::string eligible(std::string_view select, std::string_view where) {
  return std::string(select) + std::string(kEligible) + std::string(where);
}

struct Photo {
  std::string sha256;
  std::string rel_path;
};

// A photo still to read: no scan record, or an attempt that never got its
// outcome (frames 0, 'error') fewer than kPhotoAttempts times. Follows kEligible.
const std::string kPhotoDue =
    "(sc.sha256 IS NULL OR (sc.state='error' AND sc.frames=0 AND sc.tries<" + std::to_string(kPhotoAttempts) + "))";

std::optional<Photo> nextPhoto(store::DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return std::nullopt;
  static const std::string q =
      eligible("SELECT mm.sha256, mo.rel_path", "m.kind='image' AND " + kPhotoDue + " ORDER BY m.ts_sent DESC LIMIT 1");
  auto r = (*c)->QueryRow(q);
  if (!r) return std::nullopt;
  return Photo{r->Text(0), r->Text(1)};
}

// The outcome of reading one photo: its state and codes.
struct Outcome {
  std::string state = "error";
  std::vector<std::string> codes;
};

Outcome readPhoto(store::DB& db, const Photo& p) {
  auto path = db.TheVault().Abs(p.rel_path, p.sha256);
  if (!path) return {};
  auto bytes = imaging::ReadPrefix(*path, kMaxPhotoBytes);
  if (!bytes) return {};
  auto codes = ReadCodes(*bytes);
  if (!codes) return {};
  return {"none", std::move(*codes)};
}

std::map<std::string, int64_t> at(const std::vector<std::string>& codes, int64_t ms) {
  std::map<std::string, int64_t> out;
  for (const auto& c : codes) out.emplace(c, ms);
  return out;
}

// The row the pass writes before decoding: 'error', no frames, a try per attempt.
constexpr std::string_view kDropAttempt = "DELETE FROM media_scan WHERE sha256=? AND state='error' AND frames=0";

}  // namespace

Result<std::vector<std::string>> ReadCodes(std::string_view bytes) {
  auto grey = imaging::DecodeGrey(bytes);
  if (!grey) return Fail(grey.error());
  return barcode::Read({grey->pixels.data(), grey->width, grey->height, 1, static_cast<size_t>(grey->width)});
}

PhotoPass scanPhotos(store::DB& db, const base::Context& ctx, int n) {
  PhotoPass pass;
  for (int i = 0; i < n && !ctx.Done(); ++i) {
    auto photo = nextPhoto(db, ctx);
    if (!photo) break;
    // The attempt is on record before any byte is decoded: a picture that
    // brings the program down is picked once more, then never again.
    if (!db.Write(ctx, [&](store::Tx& tx) { return store::RecordScan(tx, photo->sha256, "error", 0, {}); })) break;
    if (photoAttempted) photoAttempted(photo->sha256);
    Outcome out = readPhoto(db, *photo);
    // The outcome is written even when the program is stopping meanwhile: a
    // stop is no failure of the photo, and an attempt left on record would
    // count against it.
    const base::Context finish = base::Context::Background();
    auto w = db.Write(finish, [&](store::Tx& tx) -> Status {
      if (auto s = tx.Conn().Exec(kDropAttempt, sqlite::Blob{photo->sha256}); !s) return s;
      return store::RecordScan(tx, photo->sha256, out.state, 1, at(out.codes, 0));
    });
    if (!w) {
      // Give the photo back to the next pass rather than leave it as failed.
      (void)db.Write(finish, [&](store::Tx& tx) { return tx.Conn().Exec(kDropAttempt, sqlite::Blob{photo->sha256}); });
      break;
    }
    ++pass.scanned;
    pass.found = pass.found || !out.codes.empty();
  }
  return pass;
}

namespace {
// What moves when a photo may have come to be scanned; none when unreadable.
std::optional<std::pair<int64_t, int64_t>> arrivalMarks(store::DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return std::nullopt;
  auto r =
      (*c)->QueryRow("SELECT (SELECT COALESCE(MAX(seq), 0) FROM message_change), (SELECT v FROM case_input_version)");
  if (!r) return std::nullopt;
  return std::make_pair(r->Int(0), r->Int(1));
}
}  // namespace

PhotoPass PhotoScan::Pass(store::DB& db, const base::Context& ctx, int n) {
  // Read before the pass, so that a photo arriving while it runs is looked
  // for again.
  const auto marks = arrivalMarks(db, ctx);
  if (idleAt_ && marks && *idleAt_ == *marks) return {};
  idleAt_.reset();
  PhotoPass pass = scanPhotos(db, ctx, n);
  if (pass.scanned < n && !ctx.Done() && marks && !nextPhoto(db, ctx)) idleAt_ = marks;
  return pass;
}

std::optional<NextVideo> nextVideo(store::DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return std::nullopt;
  static const std::string q =
      eligible("SELECT mm.sha256, COALESCE(mm.duration_s,0)",
               "m.kind IN ('video','gif') AND (sc.sha256 IS NULL OR (sc.state='unplayable' AND sc.tries<? AND "
               "sc.scanned_at<?)) ORDER BY m.ts_sent DESC LIMIT 1");
  auto r = (*c)->QueryRow(q, kUnplayableTries, base::NowMS() - kUnplayableRetryMS);
  if (!r) return std::nullopt;
  return NextVideo{base::Hex(r->Text(0)), r->Double(1)};
}

Result<bool> scannableVideo(store::DB& db, const base::Context& ctx, std::string_view sha256) {
  auto c = db.Read(ctx);
  if (!c) return Fail("look up video", c.error());
  static const std::string q = eligible("SELECT 1", "m.kind IN ('video','gif') AND mm.sha256=? LIMIT 1");
  auto r = (*c)->QueryRow(q, sqlite::Blob{sha256});
  if (r) return true;
  if (r.error().Is(sqlite::kNoRows)) return false;
  return Fail("look up video", r.error());
}

namespace {

Status requireVideo(store::DB& db, const base::Context& ctx, std::string_view sha256) {
  auto ok = scannableVideo(db, ctx, sha256);
  if (!ok) return Fail(ok.error());
  if (!*ok) return Fail(base::Error(kNotScannable, std::string(kNotScannable.text) + ": " + base::Hex(sha256)));
  return {};
}

}  // namespace

Status RecordFrame(store::DB& db, const base::Context& ctx, std::string_view sha256, int64_t atMS,
                   const std::vector<std::string>& codes) {
  if (auto s = requireVideo(db, ctx, sha256); !s) return s;
  return db.Write(ctx, [&](store::Tx& tx) { return store::RecordScan(tx, sha256, "found", 1, at(codes, atMS)); });
}

Status RecordDone(store::DB& db, const base::Context& ctx, std::string_view sha256, int64_t frames,
                  std::string_view state) {
  if (auto s = requireVideo(db, ctx, sha256); !s) return s;
  std::string_view recorded = state == "unplayable" ? "unplayable" : "none";
  // A count the browser got wrong must not take frames away from the record.
  frames = std::max<int64_t>(frames, 0);
  return db.Write(ctx, [&](store::Tx& tx) { return store::RecordScan(tx, sha256, recorded, frames, {}); });
}

ScanStatus scanStatus(store::DB& db, const base::Context& ctx) {
  ScanStatus out;
  auto counts = store::MediaCodeCount(db, ctx);
  out.files = counts.files;
  out.codes = counts.codes;
  auto c = db.Read(ctx);
  if (!c) return out;
  // Kept by the archive in every write that changes them, so the page costs
  // the same whatever the archive's size.
  auto left = store::ScanLeft(**c);
  out.photosLeft = left.photos;
  out.videosLeft = left.videos;
  return out;
}

}  // namespace pel::media
