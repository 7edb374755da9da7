#include "internal/store/mime.h"

#include <algorithm>
#include <utility>

#include "internal/base/text.h"

namespace pel::store {

namespace {

// Sorted by type for the binary search below. One extension per type: the one
// people expect to see on such a file.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/ogg", ".ogg"},
    {"application/pdf", ".pdf"},
    {"application/rtf", ".rtf"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.oasis.opendocument.presentation", ".odp"},
    {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
    {"application/vnd.oasis.opendocument.text", ".odt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-rar-compressed", ".rar"},
    {"application/x-tar", ".tar"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"audio/3gpp", ".3gp"},
    {"audio/aac", ".aac"},
    {"audio/amr", ".amr"},
    {"audio/flac", ".flac"},
    {"audio/m4a", ".m4a"},
    {"audio/mp3", ".mp3"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/opus", ".opus"},
    {"audio/wav", ".wav"},
    {"audio/wave", ".wav"},
    {"audio/webm", ".webm"},
    {"audio/x-aac", ".aac"},
    {"audio/x-flac", ".flac"},
    {"audio/x-m4a", ".m4a"},
    {"audio/x-ms-wma", ".wma"},
    {"audio/x-wav", ".wav"},
    {"image/avif", ".avif"},
    {"image/bmp", ".bmp"},
    {"image/gif", ".gif"},
    {"image/heic", ".heic"},
    {"image/heif", ".heif"},
    {"image/jpeg", ".jpg"},
    {"image/jpg", ".jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/tiff", ".tif"},
    {"image/webp", ".webp"},
    {"image/x-icon", ".ico"},
    {"image/x-ms-bmp", ".bmp"},
    {"text/calendar", ".ics"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/markdown", ".md"},
    {"text/plain", ".txt"},
    {"text/vcard", ".vcf"},
    {"text/x-vcard", ".vcf"},
    {"text/xml", ".xml"},
    {"video/3gpp", ".3gp"},
    {"video/3gpp2", ".3g2"},
    {"video/avi", ".avi"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-m4v", ".m4v"},
    {"video/x-matroska", ".mkv"},
    {"video/x-ms-wmv", ".wmv"},
    {"video/x-msvideo", ".avi"},
};
static_assert(std::ranges::is_sorted(kTypes));

}  // namespace

std::string ExtForMime(std::string_view mime) {
  std::string_view base = mime.substr(0, mime.find(';'));
  std::string key = base::AsciiLower(base::TrimSpace(base));
  if (key.empty()) return {};
  auto it = std::ranges::lower_bound(kTypes, std::string_view(key), {},
                                     &std::pair<std::string_view, std::string_view>::first);
  if (it == std::end(kTypes) || it->first != key) return {};
  return std::string(it->second);
}

}  // namespace pel::store
