#pragma once
// Barcodes read from inside photos and videos: the scan record of each file, the
// codes found in it, and their copies onto the messages that carry the file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// A scan record the archive refuses: a hash that is not 32 bytes, an unknown
// state, or a value that is not a unit barcode.
inline constexpr base::Sentinel kBadScan{"bad barcode scan record"};

// Records one scan of a file: each code (value → position in ms) is filed once per
// file and value, upper-cased; the file's media_scan row is made or updated (state
// "found" when codes are given, else `state`, which must be "none", "unplayable"
// or "error"; a "found" row stays "found"; frames add up; tries + 1; scanned_at
// Now); then SyncMediaCodes. Values come from outside (frames the browser sends
// back), so each must wholly be a unit barcode — 7 digits, 2 letters, 4 digits —
// or nothing is written and kBadScan is returned. Inside a Write only.
[[nodiscard]] Status RecordScan(Tx& tx, std::string_view sha256, std::string_view state, int64_t frames,
                                const std::map<std::string, int64_t>& codes);

// Copies every code of media_code onto every message whose media row holds that
// file, as message_entity rows of kind 'barcode' (existing rows untouched). Covers
// the whole archive, so messages that arrived after the scan get the codes too.
// Inside a Write only.
[[nodiscard]] Status SyncMediaCodes(Tx& tx);

struct MediaCodeCounts {
  int64_t files = 0;  // distinct files with at least one barcode
  int64_t codes = 0;  // media_code rows
};
// Counts of media_code; zeros when the read fails. Any thread.
MediaCodeCounts MediaCodeCount(DB& db, const base::Context& ctx);

// A photo whose scan was begun (state "error", no frames) but never got its
// outcome is picked again until it has this many tries; the kept count of
// photos left (ScanLeft) follows the same rule.
inline constexpr int kPhotoScanAttempts = 2;

struct ScanLeftCounts {
  int64_t photos = 0;  // file hashes of photos still to scan
  int64_t videos = 0;  // file hashes of videos and GIFs without a scan record
};
// The files the scans look at that are still to scan, as the archive keeps
// them in every write: hashes of the media rows of messages not merged into
// another copy, in chats kept in full, of kind image, and of kind video or
// gif. Zeros when the read fails. Any thread.
ScanLeftCounts ScanLeft(sqlite::Conn& c);

}  // namespace pel::store
