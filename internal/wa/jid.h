#pragma once
// WhatsApp addresses ("JIDs") and the servers they live on. This header stands
// alone so that the importers and the web pages can name the servers too.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace pel::wa {

// Servers.
inline constexpr std::string_view kUserServer = "s.whatsapp.net";  // phone numbers
inline constexpr std::string_view kLegacyUserServer = "c.us";      // old name of the same
inline constexpr std::string_view kHiddenUserServer = "lid";       // hidden ids
inline constexpr std::string_view kGroupServer = "g.us";
inline constexpr std::string_view kBroadcastServer = "broadcast";
inline constexpr std::string_view kNewsletterServer = "newsletter";
// The user part of the status broadcast address, status@broadcast.
inline constexpr std::string_view kStatusBroadcastUser = "status";

inline constexpr base::Sentinel kBadJID{"invalid address"};

// An address: user@server, with the agent and device of one linked device
// ("user.agent:device@server") or the server alone ("s.whatsapp.net").
// Integrator is carried along but has no text form.
struct JID {
  std::string user;
  uint8_t agent = 0;
  uint16_t device = 0;
  uint16_t integrator = 0;
  std::string server;

  // The printed form: "user.agent:device@server", agent and device left out
  // when 0; the server alone when the user is empty; "" for the empty address.
  std::string String() const;
  // The address without agent and device (user, server and integrator kept).
  JID ToNonAD() const { return JID{user, 0, 0, integrator, server}; }
  bool Empty() const { return server.empty(); }
  bool operator==(const JID&) const = default;
};

// Parses the printed form. "" gives the empty address. Fails with kBadJID on
// white space or control bytes, more than one "@", an empty user or server
// around an "@", agent or device that are not decimal numbers in range, or
// characters outside letters, digits and "-_+" in the user and outside
// letters, digits, "-" and "." in the server.
[[nodiscard]] base::Result<JID> ParseJID(std::string_view s);

// user@server with nothing else.
inline JID NewJID(std::string_view user, std::string_view server) {
  return JID{std::string(user), 0, 0, 0, std::string(server)};
}
inline JID StatusBroadcastJID() { return NewJID(kStatusBroadcastUser, kBroadcastServer); }

}  // namespace pel::wa
