#include "internal/wa/jid.h"

#include <charconv>

#include "internal/base/text.h"

namespace pel::wa {

namespace {

bool userChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' || c == '+';
}
bool serverChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
}

template <typename T>
bool number(std::string_view s, T& out) {
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > static_cast<unsigned>(T(~T(0)))) return false;
  out = static_cast<T>(v);
  return true;
}

bool validServer(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!serverChar(c)) return false;
  }
  return true;
}

}  // namespace

std::string JID::String() const {
  if (user.empty()) return server;
  std::string out = user;
  if (agent != 0) out += "." + std::to_string(agent);
  if (device != 0) out += ":" + std::to_string(device);
  out += "@";
  out += server;
  return out;
}

base::Result<JID> ParseJID(std::string_view s) {
  auto bad = [&] { return base::Fail(base::Error(kBadJID, "invalid address " + base::Quote(s))); };
  JID j;
  auto at = s.find('@');
  if (at == std::string_view::npos) {
    if (s.empty()) return j;
    if (!validServer(s)) return bad();
    j.server = std::string(s);
    return j;
  }
  if (s.find('@', at + 1) != std::string_view::npos) return bad();
  std::string_view user = s.substr(0, at);
  std::string_view server = s.substr(at + 1);
  if (!validServer(server)) return bad();
  if (auto colon = user.find(':'); colon != std::string_view::npos) {
    if (!number(user.substr(colon + 1), j.device)) return bad();
    user = user.substr(0, colon);
  }
  if (auto dot = user.find('.'); dot != std::string_view::npos) {
    if (!number(user.substr(dot + 1), j.agent)) return bad();
    user = user.substr(0, dot);
  }
  if (user.empty()) return bad();
  for (char c : user) {
    if (!userChar(c)) return bad();
  }
  j.user = std::string(user);
  j.server = std::string(server);
  return j;
}

}  // namespace pel::wa
