#include "internal/web/names.h"

#include "internal/base/base.h"
#include "internal/base/unicode.h"
#include "internal/web/records.h"

namespace pel::web {

std::string names::get(std::string_view identityID, std::string_view address) {
  std::string key = std::string(identityID) + "|" + std::string(address);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  std::string name;
  if (!identityID.empty()) {
    if (auto c = rd_.conn()) {
      auto r = (*c)->QueryText(
          "SELECT name FROM identity_name WHERE identity_id IN (?1, COALESCE((SELECT merged_into FROM identity "
          "WHERE identity_id=?1), '')) OR identity_id IN (SELECT identity_id FROM identity WHERE merged_into=?1) "
          "ORDER BY CASE name_type WHEN 'contact_name' THEN 0 WHEN 'export_name' THEN 1 WHEN 'push_name' THEN 2 "
          "ELSE 3 END, last_seen DESC LIMIT 1",
          identityID);
      if (r) name = *r;
    }
  }
  if (name.empty()) name = prettyAddr(address);
  cache_.emplace(std::move(key), name);
  return name;
}

std::string prettyAddr(std::string_view addr) {
  if (addr.empty()) return "Unknown";
  size_t at = addr.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(addr);
  std::string_view user = addr.substr(0, at);
  std::string_view server = addr.substr(at);
  if (server == kUserServer) {
    if (!user.empty() && user.front() == '+') user.remove_prefix(1);
    if (user.size() == 13 && base::HasPrefix(user, "880")) {
      return "+880 " + std::string(user.substr(3, 4)) + "-" + std::string(user.substr(7));
    }
    return "+" + std::string(user);
  }
  if (server == kLIDServer) return "Someone in a group";
  return std::string(user);
}

std::string digits(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string oneLine(std::string_view text, size_t n) {
  std::u32string runes = base::Runes(text);
  std::u32string joined;
  bool gap = false;
  for (char32_t r : runes) {
    if (base::IsSpace(r)) {
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(U' ');
    gap = false;
    joined.push_back(r);
  }
  if (joined.size() <= n) return base::FromRunes(joined);
  return base::FromRunes(std::u32string_view(joined).substr(0, n)) + "…";
}

}  // namespace pel::web
