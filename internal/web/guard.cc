#include "internal/web/guard.h"

#include "internal/base/hash.h"
#include "internal/web/answers.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

void refuse(Response& w, int status, std::string_view text) {
  PlainText(w, status, text);
  w.closeConnection = true;
}

bool loopbackHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.ends_with("]")) host = host.substr(0, host.rfind(':'));
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The scheme and the host part (host and port as written) of an absolute URL;
// false when it isn't one.
bool splitURL(std::string_view url, std::string& scheme, std::string& host) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  scheme = base::AsciiLower(url.substr(0, sep));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  host = std::string(authority);
  return true;
}

bool sameOrigin(const Request& r) {
  std::string from = r.Header("Origin");
  if (from.empty()) from = r.Header("Referer");
  if (from.empty()) return false;
  std::string scheme, host;
  if (!splitURL(from, scheme, host)) return false;
  if (scheme != "http" && scheme != "https") return false;
  return !host.empty() && base::AsciiLower(host) == base::AsciiLower(r.Header("Host"));
}

bool acceptedBody(const Request& r) {
  std::string type = r.Header("Content-Type");
  std::string media = base::AsciiLower(base::TrimSpace(std::string_view(type).substr(0, type.find(';'))));
  return media == "application/json" || media == "multipart/form-data";
}

constexpr std::string_view kLockedPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Pellistan</title></head>"
    "<body style=\"font:16px system-ui,sans-serif;margin:3em;max-width:36em;color:#333\">"
    "<h1 style=\"font-size:20px\">Open Pellistan from its icon</h1>"
    "<p>To keep your chats safe, Pellistan's pages open only from the program itself: start Pellistan from your "
    "app menu, or choose Open Pellistan from its icon in the tray. This keeps other programs, and other people "
    "using this computer, out of your archive.</p>"
    "<p>No window here (over SSH, or on a computer without a desktop)? Run <code>{}</code> in a "
    "terminal on this computer and open the address it prints in this browser. Each address lets you in once, "
    "within a minute.</p></body></html>\n";

constexpr int64_t kTicketLifeMS = 60'000;

}  // namespace

bool LoopbackHost(const Request& r) { return r.HeaderCount("Host") == 1 && loopbackHost(r.Header("Host")); }

HandlerFunc localOnly(HandlerFunc next) {
  return [next = std::move(next)](Response& w, const Request& r) {
    if (!LoopbackHost(r)) {
      refuse(w, 403, "Pellistan only answers on this computer");
      return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      if (!sameOrigin(r)) {
        refuse(w, 403, "cross-site request refused");
        return;
      }
      if (!acceptedBody(r)) {
        refuse(w, 415, "unsupported request type");
        return;
      }
    }
    w.SetHeader("X-Frame-Options", "DENY");
    w.SetHeader("Referrer-Policy", "same-origin");
    w.SetHeader("X-Content-Type-Options", "nosniff");
    next(w, r);
  };
}

void lockedPage(Response& w, std::string_view openCommand) {
  w.status = 401;
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.SetHeader("Cache-Control", "no-store");
  w.body.assign(kLockedPage);
  w.body.replace(w.body.find("{}"), 2, htmlText(openCommand));
}

std::string openTarget(std::string_view to) {
  if (to.size() < 2 || to[0] != '/' || to[1] == '/') return "/";
  for (unsigned char c : to)
    if (c <= 0x20 || c == 0x7f || c == '\\') return "/";
  return std::string(to);
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string OpenTickets::Issue(Opener for_whom) {
  std::string t = base::Hex(base::RandomBytes(16));
  int64_t now = base::NowMS();
  std::lock_guard lock(mu_);
  std::erase_if(live_, [&](const auto& kv) { return now - kv.second.at >= kTicketLifeMS; });
  live_[t] = {now, for_whom};
  return t;
}

bool OpenTickets::Redeem(std::string_view ticket, Opener* opener) {
  std::lock_guard lock(mu_);
  auto it = live_.find(ticket);
  if (it == live_.end()) return false;
  issued got = it->second;
  live_.erase(it);
  if (base::NowMS() - got.at >= kTicketLifeMS) return false;
  if (opener) *opener = got.for_whom;
  return true;
}

std::string windowToken(std::string_view key) {
  if (key.empty()) return "";
  return base::Hex(base::Sha256("pellistan window " + std::string(key)));
}

bool Server::keyMatches(std::string_view text) const { return constantTimeEqual(text, AccessKey); }

namespace {

constexpr std::string_view kCookieTail = "; Path=/; HttpOnly; SameSite=Strict";

void setAccessCookies(Response& w, const std::string& key, bool window) {
  w.AddHeader("Set-Cookie", "pellistan_key=" + key + std::string(kCookieTail));
  if (window) w.AddHeader("Set-Cookie", "pellistan_window=" + windowToken(key) + std::string(kCookieTail));
}

}  // namespace

HandlerFunc Server::locked(HandlerFunc next) {
  return [this, next = std::move(next)](Response& w, const Request& r) {
    if (r.path == "/open") {
      std::string k = r.Query("k");
      Opener opener = Opener::address;
      if (k.empty() || !Tickets || AccessKey.empty() || !Tickets->Redeem(k, &opener)) {
        lockedPage(w, OpenCommand);
        w.closeConnection = true;
        return;
      }
      setAccessCookies(w, AccessKey, opener == Opener::window);
      w.SetHeader("Cache-Control", "no-store");
      w.SetHeader("Referrer-Policy", "no-referrer");
      w.SetHeader("Location", openTarget(r.Query("to")));
      w.status = 303;
      return;
    }
    bool in = keyMatches(r.Header("X-Pellistan-Key"));
    if (!in) {
      auto cookie = r.Cookie("pellistan_key");
      in = cookie && keyMatches(*cookie);
    }
    if (in) {
      next(w, r);
      return;
    }
    // The program's own window outlives a restart when it is a browser's: the
    // run before let it in, so this one does too, and hands it this run's key.
    if (auto window = r.Cookie("pellistan_window"); window && !AccessKey.empty()) {
      bool ours = constantTimeEqual(*window, windowToken(AccessKey));
      bool before = !ours && !PreviousKey.empty() && PreviousKey != AccessKey &&
                    constantTimeEqual(*window, windowToken(PreviousKey));
      if (ours || before) {
        if (before) setAccessCookies(w, AccessKey, true);
        next(w, r);
        return;
      }
    }
    if (r.path.starts_with("/api/")) {
      // The command the locked page names too, so a page locked out by a
      // restart can say how to get back in from where the person is.
      apiError(w, 401, "Open Pellistan from its icon to use it.", {{"open", OpenCommand}});
    } else {
      lockedPage(w, OpenCommand);
    }
    w.closeConnection = true;
  };
}

}  // namespace pel::web
