#include <algorithm>

#include "internal/media/media.h"
#include "internal/store/mime.h"
#include "internal/store/vault.h"

namespace pel::media {

namespace fs = std::filesystem;
using base::Fail;

namespace {

std::string_view beforeSemicolon(std::string_view mime) { return mime.substr(0, mime.find(';')); }

// The white space the name trimming removes at both ends: ASCII's and Unicode's.
bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool plainNumber(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

}  // namespace

Object mediaObject(store::DB& db, const base::Context& ctx, std::string_view shaHex) {
  auto c = db.Read(ctx);
  if (!c) return {};
  return mediaObject(**c, shaHex);
}

Object mediaObject(sqlite::Conn& c, std::string_view shaHex) {
  auto sha = base::Unhex(shaHex);
  if (shaHex.size() != 64 || !sha || sha->size() != 32) return {};
  auto r = c.QueryRow("SELECT rel_path, COALESCE(mime_type,'') FROM media_object WHERE sha256=?", sqlite::Blob{*sha});
  if (!r) return {};
  return {r->Text(0), r->Text(1)};
}

std::string mediaPath(store::DB& db, const base::Context& ctx, std::string_view shaHex) {
  return mediaObject(db, ctx, base::AsciiLower(shaHex)).rel_path;
}

Result<StoredFile> Stored(store::DB& db, const base::Context& ctx, std::string_view shaHex) {
  auto c = db.Read(ctx);
  if (!c) return Fail(base::Error(base::kNotFound, "no stored file " + base::AsciiLower(shaHex)));
  return Stored(db, **c, shaHex);
}

Result<StoredFile> Stored(store::DB& db, sqlite::Conn& c, std::string_view shaHex) {
  std::string hex = base::AsciiLower(shaHex);
  Object o = mediaObject(c, hex);
  if (o.rel_path.empty()) return Fail(base::Error(base::kNotFound, "no stored file " + hex));
  // The row's path must be the vault's own name for this very hash, and what it
  // names must really lie inside the vault: an archive from elsewhere could
  // otherwise point at any file of the user.
  auto abs = db.TheVault().Abs(o.rel_path, *base::Unhex(hex));
  if (!abs) return Fail(base::Error(base::kNotFound, "stored file " + hex + ": " + abs.error().Message()));
  std::error_code ec;
  fs::path real = fs::canonical(*abs, ec);
  fs::path root = ec ? fs::path() : fs::canonical(db.TheVault().Root, ec);
  if (ec) return Fail(base::Error(base::kNotFound, "stored file " + hex + " is missing: " + ec.message()));
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end() || !fs::is_regular_file(real, ec)) {
    return Fail(base::Error(base::kNotFound, "stored file " + hex + " is not a file inside the vault"));
  }
  return StoredFile{real, o.rel_path, o.mime_type};
}

bool inlineMedia(std::string_view mime) {
  std::string t = base::AsciiLower(base::TrimSpace(beforeSemicolon(mime)));
  static constexpr std::string_view kImages[] = {"image/bmp",  "image/gif",  "image/png",  "image/jpeg",
                                                 "image/webp", "image/avif", "image/heic", "image/heif"};
  if (std::ranges::find(kImages, t) != std::end(kImages)) return true;
  return (t.starts_with("video/") || t.starts_with("audio/")) && t.find("xml") == std::string::npos;
}

std::string extFor(std::string_view path) {
  for (size_t i = path.size(); i-- > 0;) {
    char c = path[i];
    if (c == '/' || c == '\\') return "";
    if (c != '.') continue;
    std::string_view ext = path.substr(i);
    if (ext.size() > 6 || ext.find_first_of("\";") != std::string_view::npos) return "";
    return base::AsciiLower(ext);
  }
  return "";
}

std::string cleanName(std::string_view name) {
  // Trim at both ends.
  size_t begin = 0, end = name.size();
  while (begin < end) {
    size_t i = begin;
    if (!isSpace(base::DecodeRune(name, i))) break;
    begin = i;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!isSpace(base::DecodeRune(name, i)) || i != end) break;
    end = start;
  }
  std::string out;
  size_t runes = 0;
  for (size_t i = begin; i < end && runes < 100; ++runes) {
    char32_t r = base::DecodeRune(name, i);
    if (r < 0x20 ||
        (r < 0x80 && std::string_view("/\\:*?<>|\"").find(static_cast<char>(r)) != std::string_view::npos)) {
      r = '-';
    }
    base::AppendRune(out, r);
  }
  return out;
}

std::string withExt(std::string_view name, std::string_view ext) {
  if (ext.empty() ||
      (name.size() >= ext.size() && base::AsciiLower(name.substr(name.size() - ext.size())) == base::AsciiLower(ext))) {
    return std::string(name);
  }
  return std::string(name) + std::string(ext);
}

std::string downloadName(std::string_view asked, std::string_view shaHex, std::string_view relPath,
                         std::string_view mime) {
  std::string name = cleanName(asked);
  if (name.empty()) name = "Pellistan file " + base::AsciiLower(shaHex.substr(0, 12));
  std::string ext = extFor(relPath);
  if (ext.empty() || ext == ".bin") ext = extFor(store::ExtForMime(mime));
  return withExt(name, ext);
}

std::vector<std::string>& csvSafe(std::vector<std::string>& cells) {
  for (auto& cell : cells) {
    if (cell.empty()) continue;
    char c = cell[0];
    if ((c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r') && !plainNumber(cell)) {
      cell.insert(cell.begin(), '\'');
    }
  }
  return cells;
}

int thumbSize(std::string_view query) {
  size_t i = 0;
  bool negative = false;
  if (i < query.size() && (query[i] == '+' || query[i] == '-')) negative = query[i++] == '-';
  if (i == query.size() || query.size() - i > 9) return 480;
  int v = 0;
  for (; i < query.size(); ++i) {
    if (query[i] < '0' || query[i] > '9') return 480;
    v = v * 10 + (query[i] - '0');
  }
  if (negative) v = -v;
  return v < 64 || v > 1600 ? 480 : v;
}

bool thumbable(std::string_view mime, std::string_view path) {
  std::string t = base::AsciiLower(beforeSemicolon(mime));
  static constexpr std::string_view kTypes[] = {"image/gif", "image/jpg", "image/png", "image/jpeg", "image/webp"};
  if (std::ranges::find(kTypes, t) != std::end(kTypes)) return true;
  static constexpr std::string_view kExts[] = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
  return std::ranges::find(kExts, extFor(path)) != std::end(kExts);
}

}  // namespace pel::media
