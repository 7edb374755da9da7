#include "internal/store/media_rows.h"

#include <algorithm>
#include <optional>

#include "internal/store/conflict.h"

namespace pel::store {

namespace {

using Bytes = std::optional<std::string>;

Bytes opt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}
std::optional<int64_t> optNum(int64_t v) {
  if (v == 0) return std::nullopt;
  return v;
}
std::optional<double> optNum(double v) {
  if (v == 0) return std::nullopt;
  return v;
}
std::optional<sqlite::Blob> blob(const Bytes& b) {
  if (!b) return std::nullopt;
  return sqlite::Blob{*b};
}
template <typename T>
std::optional<T> fill(const std::optional<T>& stored, const std::optional<T>& incoming) {
  return stored ? stored : incoming;
}
template <typename T>
std::optional<T> newest(const std::optional<T>& stored, const std::optional<T>& incoming) {
  return incoming ? incoming : stored;
}

std::optional<int64_t> hashMatch(const Bytes& sha, const Bytes& declared) {
  if (!sha || !declared) return std::nullopt;
  return *sha == *declared ? 1 : 0;
}

// Every column of a media row that a copy can change.
struct MediaRow {
  Bytes media_type, mime_type, file_name, wa_file_sha256, wa_enc_sha256, media_key, direct_path, url;
  std::optional<int64_t> file_length, width, height;
  std::optional<double> duration_s;
  int64_t is_ptt = 0;
  Bytes sha256;
  std::string fetch_status;
  Bytes last_error;
  std::optional<int64_t> hash_match;

  bool operator==(const MediaRow&) const = default;
};

constexpr std::string_view kRowColumns =
    "media_type, mime_type, file_name, wa_file_sha256, wa_enc_sha256, media_key, direct_path, url, "
    "file_length, width, height, duration_s, is_ptt, sha256, fetch_status, last_error, hash_match";

MediaRow readRow(const sqlite::Row& r) {
  MediaRow m;
  m.media_type = r.OptText(0);
  m.mime_type = r.OptText(1);
  m.file_name = r.OptText(2);
  m.wa_file_sha256 = r.OptText(3);
  m.wa_enc_sha256 = r.OptText(4);
  m.media_key = r.OptText(5);
  m.direct_path = r.OptText(6);
  m.url = r.OptText(7);
  m.file_length = r.OptInt(8);
  m.width = r.OptInt(9);
  m.height = r.OptInt(10);
  if (!r.IsNull(11)) m.duration_s = r.Double(11);
  m.is_ptt = r.Int(12);
  m.sha256 = r.OptText(13);
  m.fetch_status = r.Text(14);
  m.last_error = r.OptText(15);
  m.hash_match = r.OptInt(16);
  return m;
}

// The row a copy describes on its own, before anything stored is weighed.
MediaRow incomingRow(const Media& in) {
  MediaRow m;
  m.media_type = opt(in.MediaType);
  m.mime_type = opt(in.Mime);
  m.file_name = opt(in.FileName);
  m.wa_file_sha256 = opt(in.FileSHA256);
  m.wa_enc_sha256 = opt(in.FileEncSHA);
  m.media_key = opt(in.MediaKey);
  m.direct_path = opt(in.DirectPath);
  m.url = opt(in.URL);
  m.file_length = optNum(in.FileLength);
  m.width = optNum(static_cast<int64_t>(in.Width));
  m.height = optNum(static_cast<int64_t>(in.Height));
  m.duration_s = optNum(in.DurationS);
  m.is_ptt = in.IsPTT ? 1 : 0;
  m.sha256 = opt(in.StoredSHA);
  return m;
}

Status insertRow(Tx& tx, int64_t messageID, const MediaRow& m) {
  return tx.Conn().Exec(
      "INSERT INTO message_media(message_id, media_type, mime_type, file_name, wa_file_sha256, wa_enc_sha256, "
      "media_key, direct_path, url, file_length, width, height, duration_s, is_ptt, sha256, fetch_status, "
      "last_error, hash_match) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      messageID, m.media_type, m.mime_type, m.file_name, blob(m.wa_file_sha256), blob(m.wa_enc_sha256),
      blob(m.media_key), m.direct_path, m.url, m.file_length, m.width, m.height, m.duration_s, m.is_ptt, blob(m.sha256),
      m.fetch_status, m.last_error, m.hash_match);
}

Status updateRow(Tx& tx, int64_t messageID, const MediaRow& m) {
  return tx.Conn().Exec(
      "UPDATE message_media SET media_type=?, mime_type=?, file_name=?, wa_file_sha256=?, wa_enc_sha256=?, "
      "media_key=?, direct_path=?, url=?, file_length=?, width=?, height=?, duration_s=?, is_ptt=?, sha256=?, "
      "fetch_status=?, last_error=?, hash_match=? WHERE message_id=?",
      m.media_type, m.mime_type, m.file_name, blob(m.wa_file_sha256), blob(m.wa_enc_sha256), blob(m.media_key),
      m.direct_path, m.url, m.file_length, m.width, m.height, m.duration_s, m.is_ptt, blob(m.sha256), m.fetch_status,
      m.last_error, m.hash_match, messageID);
}

}  // namespace

std::string incomingStatus(const Media& media) {
  if (!media.StoredSHA.empty()) return std::string(kFetchStored);
  if (!media.FetchStatus.empty()) return media.FetchStatus;
  if (!media.MediaKey.empty() && !media.DirectPath.empty()) return std::string(kFetchPending);
  return {};
}

std::string firstStatus(const Media& media) {
  std::string s = incomingStatus(media);
  return s.empty() ? std::string(kFetchPending) : s;
}

std::string nextStatus(std::string_view current, std::string_view incoming) {
  if (current == kFetchStored || incoming.empty()) return std::string(current);
  if (incoming == kFetchPending) return std::string(incoming);
  if (current == kFetchMissingExport) return std::string(incoming);
  if (incoming == kFetchNotImported) return std::string(current);
  if (current == kFetchNotImported) return std::string(incoming);
  if (incoming == kFetchUnreadable && (current == kFetchNotInBackup || current == kFetchUnreadable)) {
    return std::string(incoming);
  }
  return std::string(current);
}

Status upsertMedia(Tx& tx, int64_t messageID, const Media& media) {
  const std::string s0 = incomingStatus(media);
  const MediaRow in = incomingRow(media);
  auto& c = tx.Conn();

  auto read = c.QueryRow("SELECT " + std::string(kRowColumns) + " FROM message_media WHERE message_id=?", messageID);
  if (!read) {
    if (!read.error().Is(kNoRows)) return std::unexpected(read.error());
    MediaRow row = in;
    row.fetch_status = s0.empty() ? std::string(kFetchPending) : s0;
    if (s0 == kFetchUnreadable) row.last_error = opt(media.FetchError);
    row.hash_match = hashMatch(row.sha256, row.wa_file_sha256);
    return insertRow(tx, messageID, row);
  }
  const MediaRow old = readRow(*read);

  const Bytes declared = fill(old.wa_file_sha256, in.wa_file_sha256);
  const bool keyAndPath = (old.media_key && old.direct_path) || (in.media_key && in.direct_path);
  const std::string_view pendingOrStored = keyAndPath ? kFetchPending : kFetchStored;
  const std::string& stored = media.StoredSHA;

  MediaRow row = old;
  if (!stored.empty() && !old.sha256) {
    // A file arrives for a row that had none; a declared hash that disagrees
    // means the file should still be fetched from WhatsApp, where that is possible.
    row.sha256 = stored;
    row.fetch_status = kFetchStored;
    if (declared && *declared != stored) {
      conflict(tx, messageID, "media_sha256", "declared " + base::Hex(*declared), base::Hex(stored), 0);
      row.fetch_status = pendingOrStored;
    }
  } else if (!stored.empty() && *old.sha256 != stored) {
    conflict(tx, messageID, "media_sha256", base::Hex(*old.sha256), base::Hex(stored), 0);
    if (declared && *declared == stored) row.sha256 = stored;
  } else if (stored.empty() && old.sha256 && !old.wa_file_sha256 && in.wa_file_sha256 &&
             *in.wa_file_sha256 != *old.sha256) {
    conflict(tx, messageID, "media_sha256", base::Hex(*old.sha256), "declared " + base::Hex(*in.wa_file_sha256), 0);
    if (keyAndPath) row.fetch_status = kFetchPending;
  } else {
    row.fetch_status = nextStatus(old.fetch_status, s0);
  }

  if (row.fetch_status == kFetchStored && old.fetch_status == kFetchUnreadable) row.last_error.reset();
  if (row.fetch_status == kFetchUnreadable && !media.FetchError.empty()) row.last_error = media.FetchError;

  row.media_type = fill(old.media_type, in.media_type);
  row.mime_type = fill(old.mime_type, in.mime_type);
  row.file_name = fill(old.file_name, in.file_name);
  row.wa_file_sha256 = declared;
  row.file_length = fill(old.file_length, in.file_length);
  row.width = fill(old.width, in.width);
  row.height = fill(old.height, in.height);
  row.duration_s = fill(old.duration_s, in.duration_s);
  row.wa_enc_sha256 = newest(old.wa_enc_sha256, in.wa_enc_sha256);
  row.media_key = newest(old.media_key, in.media_key);
  row.direct_path = newest(old.direct_path, in.direct_path);
  row.url = newest(old.url, in.url);
  row.is_ptt = std::max(old.is_ptt, in.is_ptt);
  row.hash_match = hashMatch(row.sha256, row.wa_file_sha256);

  // Most copies of a known message bring nothing new; they cost no write.
  if (row == old) return {};
  return updateRow(tx, messageID, row);
}

}  // namespace pel::store
