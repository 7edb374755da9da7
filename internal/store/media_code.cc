#include "internal/store/media_code.h"

#include <re2/re2.h>

#include <cctype>

namespace pel::store {

using base::Fail;

namespace {

// Longer than any barcode; spares the pattern from running over huge inputs.
constexpr size_t kMaxCodeLen = 64;

bool unitBarcode(std::string_view value) {
  static const RE2 barcodePattern(R"((?i)\b(\d{7}[A-Z]{2}\d{4})\b)");
  return value.size() <= kMaxCodeLen && RE2::FullMatch(value, barcodePattern);
}

base::Error badScan(const std::string& why) { return base::Error(kBadScan, "record scan: " + why); }

}  // namespace

Status RecordScan(Tx& tx, std::string_view sha256, std::string_view state, int64_t frames,
                  const std::map<std::string, int64_t>& codes) {
  if (sha256.size() != 32) return Fail(badScan("file hash is not 32 bytes"));
  if (state != "found" && state != "none" && state != "unplayable" && state != "error") {
    return Fail(badScan("unknown state " + base::Quote(state.substr(0, kMaxCodeLen))));
  }
  for (const auto& [value, at] : codes) {
    if (!unitBarcode(value)) return Fail(badScan(base::Quote(value.substr(0, kMaxCodeLen)) + " is not a barcode"));
  }
  auto& c = tx.Conn();
  for (const auto& [value, at] : codes) {
    std::string upper = value;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (auto s = c.Exec("INSERT INTO media_code(sha256,value,at_ms) VALUES(?,?,?) ON CONFLICT DO NOTHING",
                        sqlite::Blob{sha256}, upper, at);
        !s) {
      return Fail("record scan", s.error());
    }
  }
  std::string_view recorded = codes.empty() ? state : "found";
  if (auto s =
          c.Exec("INSERT INTO media_scan(sha256,state,frames,tries,scanned_at) VALUES(?,?,?,1,?) "
                 "ON CONFLICT(sha256) DO UPDATE SET "
                 "state=CASE WHEN media_scan.state='found' THEN 'found' ELSE excluded.state END, "
                 "frames=media_scan.frames+excluded.frames, tries=media_scan.tries+1, scanned_at=excluded.scanned_at",
                 sqlite::Blob{sha256}, recorded, frames, tx.Now);
      !s) {
    return Fail("record scan", s.error());
  }
  return SyncMediaCodes(tx);
}

Status SyncMediaCodes(Tx& tx) {
  auto s = tx.Conn().Exec(
      "INSERT INTO message_entity(message_id,kind,value) "
      "SELECT mm.message_id, 'barcode', mc.value FROM media_code mc JOIN message_media mm ON mm.sha256=mc.sha256 "
      "WHERE true ON CONFLICT DO NOTHING");
  if (!s) return Fail("copy barcodes onto messages", s.error());
  return {};
}

MediaCodeCounts MediaCodeCount(DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return {};
  auto r = (*c)->QueryRow("SELECT COUNT(DISTINCT sha256), COUNT(*) FROM media_code");
  if (!r) return {};
  return {r->Int(0), r->Int(1)};
}

ScanLeftCounts ScanLeft(sqlite::Conn& c) {
  auto r = c.QueryRow("SELECT photos, videos FROM scan_left WHERE id=1");
  if (!r) return {};
  return {r->Int(0), r->Int(1)};
}

}  // namespace pel::store
