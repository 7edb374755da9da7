#include "internal/store/people.h"

#include "internal/base/unicode.h"

namespace pel::store {

namespace {

// Names come from phones and exports, where no-break and other Unicode spaces
// pad them as often as ASCII blanks do.
std::string_view trimName(std::string_view s) {
  size_t first = s.size(), last = 0;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    if (!base::IsSpace(base::DecodeRune(s, i))) {
      if (first == s.size()) first = at;
      last = i;
    }
  }
  if (first == s.size()) return {};
  return s.substr(first, last - first);
}

// The live owner of an address as stored (not made canonical); "" when nobody.
Result<std::string> liveOwner(Tx& tx, std::string_view addrType, std::string_view address) {
  auto r = tx.Conn().QueryText(
      "SELECT identity_id FROM identity_address WHERE addr_type=? AND address=? AND valid_to IS NULL", addrType,
      address);
  if (!r) {
    if (r.error().Is(kNoRows)) return std::string();
    return std::unexpected(r.error());
  }
  return *r;
}

}  // namespace

std::string newID() {
  std::string b = base::RandomBytes(16);
  b.resize(16, '\0');
  const uint64_t ms = static_cast<uint64_t>(NowMS());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<char>((ms >> (8 * (5 - i))) & 0xFF);
  return base::Hex(b);
}

Result<std::string> SelfIdentity(Tx& tx) {
  if (std::string id = tx.meta("self_identity"); !id.empty()) return id;
  std::string id = newID();
  if (auto s = tx.Conn().Exec("INSERT INTO identity(identity_id, kind, created_at) VALUES(?, 'self', ?)", id, tx.Now);
      !s) {
    return std::unexpected(s.error());
  }
  if (auto s = tx.SetMeta("self_identity", id); !s) return std::unexpected(s.error());
  return id;
}

Result<std::string> ResolveIdentity(Tx& tx, std::string_view addrType, std::string_view address,
                                    std::string_view source, int64_t validFrom) {
  if (address.empty()) return std::string();
  auto owner = liveOwner(tx, addrType, address);
  if (!owner) return std::unexpected(owner.error());
  if (!owner->empty()) return canonical(tx, *owner);

  std::string id = newID();
  auto& c = tx.Conn();
  if (auto s = c.Exec("INSERT INTO identity(identity_id, kind, created_at) VALUES(?, ?, ?)", id,
                      addrType == kAddrExportName ? "unknown" : "user", tx.Now);
      !s) {
    return std::unexpected(s.error());
  }
  if (auto s = c.Exec(
          "INSERT INTO identity_address(identity_id, addr_type, address, valid_from, source) VALUES(?, ?, ?, ?, ?)", id,
          addrType, address, validFrom != 0 ? validFrom : tx.Now, source);
      !s) {
    return std::unexpected(s.error());
  }
  return id;
}

Status AttachAddress(Tx& tx, std::string_view identityID, std::string_view addrType, std::string_view address,
                     std::string_view source, int64_t validFrom) {
  if (identityID.empty() || address.empty()) return {};
  // The survivor must itself be canonical: merging into an identity that was
  // merged away would leave chains longer than the one hop every reader follows,
  // and attaching an address to the identity it already belongs to through a
  // merge would merge that identity into itself.
  const std::string self = canonical(tx, identityID);
  auto owner = liveOwner(tx, addrType, address);
  if (!owner) return std::unexpected(owner.error());
  auto& c = tx.Conn();
  if (owner->empty()) {
    return c.Exec(
        "INSERT INTO identity_address(identity_id, addr_type, address, valid_from, source) VALUES(?, ?, ?, ?, ?) "
        "ON CONFLICT DO NOTHING",
        self, addrType, address, validFrom != 0 ? validFrom : tx.Now, source);
  }
  const std::string other = canonical(tx, *owner);
  if (other == self) return {};
  if (addrType == kAddrExportName && IsRealIdentity(tx, other)) return {};
  if (auto s = c.Exec("UPDATE identity SET merged_into=?, merged_at=? WHERE identity_id=?", self, tx.Now, other); !s) {
    return s;
  }
  return c.Exec("UPDATE identity SET merged_into=?, merged_at=? WHERE merged_into=?", self, tx.Now, other);
}

bool DifferentPeople(Tx& tx, std::string_view a, std::string_view b) {
  const std::string ca = canonical(tx, a), cb = canonical(tx, b);
  if (ca.empty() || cb.empty() || ca == cb) return false;
  const AddrKinds ka = addrKindsOf(tx, ca), kb = addrKindsOf(tx, cb);
  return (ka.pn && kb.pn) || (ka.lid && kb.lid);
}

AddrKinds addrKindsOf(Tx& tx, std::string_view identityID) {
  AddrKinds k;
  auto& c = tx.Conn();
  if (auto r =
          c.QueryRow("SELECT COALESCE(SUM(addr_type='pn'),0), COALESCE(SUM(addr_type='lid'),0) FROM identity_address "
                     "WHERE valid_to IS NULL AND identity_id IN "
                     "(SELECT identity_id FROM identity WHERE identity_id=? OR merged_into=?)",
                     identityID, identityID)) {
    k.pn = r->Int(0) > 0;
    k.lid = r->Int(1) > 0;
  }
  if (auto kind = c.QueryText("SELECT kind FROM identity WHERE identity_id=?", identityID); kind && *kind == "self") {
    k.pn = k.lid = true;
  }
  return k;
}

bool IsRealIdentity(Tx& tx, std::string_view identityID) {
  const std::string id = canonical(tx, identityID);
  auto& c = tx.Conn();
  auto n = c.QueryInt(
      "SELECT COUNT(*) FROM identity_address WHERE valid_to IS NULL AND addr_type<>'export_name' AND identity_id IN "
      "(SELECT identity_id FROM identity WHERE identity_id=? OR merged_into=?)",
      id, id);
  if (n && *n > 0) return true;
  auto kind = c.QueryText("SELECT kind FROM identity WHERE identity_id=?", id);
  return kind && *kind == "self";
}

std::string canonical(Tx& tx, std::string_view identityID) {
  auto r = tx.Conn().QueryText("SELECT COALESCE(merged_into,'') FROM identity WHERE identity_id=?", identityID);
  if (r && !r->empty()) return *r;
  return std::string(identityID);
}

Status AddName(Tx& tx, std::string_view identityID, std::string_view nameType, std::string_view name,
               std::string_view chatID, int64_t ts) {
  name = trimName(name);
  if (identityID.empty() || name.empty()) return {};
  if (ts == 0) ts = tx.Now;
  return tx.Conn().Exec(
      "INSERT INTO identity_name(identity_id, name_type, name, chat_id, first_seen, last_seen) "
      "VALUES(?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(identity_id, name_type, name, chat_id) DO UPDATE SET "
      "first_seen=MIN(first_seen, excluded.first_seen), last_seen=MAX(last_seen, excluded.last_seen)",
      identityID, nameType, name, chatID, ts, ts);
}

}  // namespace pel::store
