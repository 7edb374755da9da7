#pragma once
// The two wrappers around the route table: the loopback and same-origin guard
// (outermost) and the access gate, with the one-time tickets that open the
// program's window.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/web/http/http.h"

namespace pel::web {

// The guard: answers only requests whose Host is exactly 127.0.0.1, localhost or
// [::1] (with any port; one Host header), takes a change (any method but GET
// and HEAD) only from a page of this same server with a JSON or multipart body,
// and sets X-Frame-Options, Referrer-Policy and X-Content-Type-Options on what
// it lets through. It never reads the body; its refusals are plain text and
// close the connection.
HandlerFunc localOnly(HandlerFunc next);

// Whether the request names this computer: exactly one Host header, and it is
// 127.0.0.1, localhost or [::1] (with any port).
bool LoopbackHost(const Request& r);

// The locked page: 401, a short HTML page telling the user to open Pellistan
// from its icon, or without a window to ask for a one-time address with the
// open command (as a person can run it here).
void lockedPage(Response& w, std::string_view openCommand = "pellistan open");

// The target of /open's "to": the value when it is "/" followed by anything but
// "/" and holds no backslash, blank, DEL or control character; otherwise "/".
std::string openTarget(std::string_view to);

// Bytes equal in constant time (lengths compared first); false when either is
// empty.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Who a ticket was issued for: the program's own window, or an address that
// "pellistan open" printed for a browser.
enum class Opener { address, window };

// One-time tickets that /open exchanges for the access cookie, so that the key
// itself never stands on a command line. A ticket is good once, for a minute.
// Any thread.
class OpenTickets {
 public:
  // A new ticket: 32 lower-case hex digits from the secure random source.
  std::string Issue(Opener for_whom = Opener::address);
  // True, once, for a ticket issued less than a minute ago; opener, when
  // given, then says whom it was issued for.
  bool Redeem(std::string_view ticket, Opener* opener = nullptr);

 private:
  struct issued {
    int64_t at;  // ms
    Opener for_whom;
  };
  std::mutex mu_;  // guards live_
  std::map<std::string, issued, std::less<>> live_;
};

// What the program's own window carries beside the access cookie, made from a
// run's key: a window let in by the run before this one in the same data
// folder proves with it that the program opened it, and is let in again.
std::string windowToken(std::string_view key);

}  // namespace pel::web
