#pragma once
// People: identities across phone-number, hidden-id and export-name addresses,
// their names, merges and the archive owner's own identity.
//
// Every function runs inside a Write (the write mutex serialises them all) and
// stamps what it writes with tx.Now unless a time is passed.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Address types of identity_address.
inline constexpr std::string_view kAddrPN = "pn";
inline constexpr std::string_view kAddrLID = "lid";
inline constexpr std::string_view kAddrExportName = "export_name";

// A new identity id: 32 lower-case hex digits, the first 12 the current time in
// milliseconds (its low 48 bits), the rest random. Ids sort roughly by creation.
std::string newID();

// The archive owner's identity, made (kind 'self') and recorded in meta
// self_identity on first need.
[[nodiscard]] Result<std::string> SelfIdentity(Tx& tx);

// The person behind an address, made when unknown (kind 'unknown' for an
// export_name, 'user' otherwise). Returns the canonical identity of the live
// owner. An empty address gives "" and makes nothing. validFrom 0 means tx.Now.
[[nodiscard]] Result<std::string> ResolveIdentity(Tx& tx, std::string_view addrType, std::string_view address,
                                                  std::string_view source, int64_t validFrom = 0);

// Gives the person identityID stands for an address. When another person owns
// the address live, that person (and everyone merged into them) is merged into
// this one, except that an export name owned by a real identity stays where it
// is. Both sides are taken canonical first, so merges never chain beyond one hop
// and an identity is never merged into itself. Empty id or address: no-op.
[[nodiscard]] Status AttachAddress(Tx& tx, std::string_view identityID, std::string_view addrType,
                                   std::string_view address, std::string_view source, int64_t validFrom = 0);

// True when a and b are surely different people: distinct canonical identities
// that both have a live pn, or both a live lid. Read failures answer false.
bool DifferentPeople(Tx& tx, std::string_view a, std::string_view b);

struct AddrKinds {
  bool pn = false;
  bool lid = false;
};
// Whether the identity, or an identity merged into it, has a live pn and a live
// lid; kind 'self' counts as both. Read failures count as nothing found.
AddrKinds addrKindsOf(Tx& tx, std::string_view identityID);

// True when the identity (canonical) or one merged into it has a live address
// other than an export name, or is the owner's.
bool IsRealIdentity(Tx& tx, std::string_view identityID);

// The identity this one stands for: its merged_into when set, else itself (also
// for an unknown id or a failed read). One hop; merges keep that enough.
std::string canonical(Tx& tx, std::string_view identityID);

// Records a name seen for an identity (trimmed). nameType: push_name,
// contact_name, export_name or group_member_name; chatID "" for a name not tied
// to a chat; ts 0 means tx.Now. Seen again, the first and last sightings widen.
// Empty id or name: no-op.
[[nodiscard]] Status AddName(Tx& tx, std::string_view identityID, std::string_view nameType, std::string_view name,
                             std::string_view chatID, int64_t ts = 0);

}  // namespace pel::store
