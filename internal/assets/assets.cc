#include "internal/assets/assets.h"

#include <algorithm>

namespace pel::assets {

// The generated table (ui_files.cc): kFileCount files and an empty row after
// them.
extern const bool kBuilt;
extern const File kFiles[];
extern const size_t kFileCount;

std::span<const File> Files() { return {kFiles, kFileCount}; }

const File* Find(std::string_view path) {
  auto files = Files();
  auto it =
      std::lower_bound(files.begin(), files.end(), path, [](const File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool Built() { return kBuilt; }

namespace {

// Whether the Accept-Encoding list takes the coding (by name, or "*"), with a
// weight above zero.
bool accepts(std::string_view list, std::string_view coding) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi), params = semi == std::string_view::npos ? "" : item.substr(semi + 1);
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    name = trim(name);
    bool same = name.size() == coding.size() &&
                std::equal(name.begin(), name.end(), coding.begin(),
                           [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
    if (!same && name != "*") continue;
    params = trim(params);
    if (params.starts_with("q=") || params.starts_with("Q=")) {
      std::string_view q = trim(params.substr(2));
      // q=0, q=0.0, q=0.00 … refuse the coding.
      if (!q.empty() && q.find_first_not_of("0.") == std::string_view::npos) return false;
    }
    return true;
  }
  return false;
}

std::string tagged(std::string_view etag, std::string_view suffix) {
  if (etag.size() < 2) return std::string(etag);
  return std::string(etag.substr(0, etag.size() - 1)) + "-" + std::string(suffix) + "\"";
}

}  // namespace

Encoded Pick(const File& f, std::string_view acceptEncoding) {
  if (!f.br.empty() && accepts(acceptEncoding, "br")) return {f.br, "br", tagged(f.etag, "br")};
  if (!f.gzip.empty() && accepts(acceptEncoding, "gzip")) return {f.gzip, "gzip", tagged(f.etag, "gz")};
  return {f.data, "", std::string(f.etag)};
}

}  // namespace pel::assets
