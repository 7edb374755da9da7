#include "internal/store/raw.h"

namespace pel::store {

using base::Fail;

std::string ChainHash(std::string_view prevChain, std::string_view payloadHash, int64_t receivedAt) {
  std::string input;
  input.reserve(72);
  input.append(prevChain);
  input.append(payloadHash);
  auto u = static_cast<uint64_t>(receivedAt);
  for (int shift = 56; shift >= 0; shift -= 8) input.push_back(static_cast<char>((u >> shift) & 0xff));
  return base::Sha256(input);
}

Result<int64_t> AppendRaw(Tx& tx, std::string_view source, std::string_view eventType, std::string_view payload) {
  return AppendRawAt(tx, source, eventType, payload, tx.Now);
}

Result<int64_t> AppendRawAt(Tx& tx, std::string_view source, std::string_view eventType, std::string_view payload,
                            int64_t receivedAt) {
  std::string payloadHash = base::Sha256(payload);
  std::string head = base::Unhex(tx.meta("raw_chain_head")).value_or(std::string());
  std::string chain = ChainHash(head, payloadHash, receivedAt);
  auto& c = tx.Conn();
  auto ins = c.Exec(
      "INSERT INTO raw_event(source,event_type,received_at,payload,payload_sha256,chain_sha256) "
      "VALUES(?,?,?,?,?,?)",
      source, eventType, receivedAt, sqlite::Blob{payload}, sqlite::Blob{payloadHash}, sqlite::Blob{chain});
  if (!ins) return Fail("append raw", ins.error());
  int64_t id = c.LastInsertId();
  if (auto s = tx.SetMeta("raw_chain_head", base::Hex(chain)); !s) return std::unexpected(s.error());
  return id;
}

Status MarkNormalized(Tx& tx, int64_t rawID) {
  return tx.Conn().Exec("UPDATE raw_event SET normalized_at=? WHERE raw_id=?", tx.Now, rawID);
}

Result<ChainCheck> VerifyChain(DB& db, const base::Context& ctx) {
  auto c = db.Read(ctx);
  if (!c) return std::unexpected(c.error());
  ChainCheck out;
  std::string prev;
  auto s =
      (*c)->Each("SELECT raw_id, received_at, payload, payload_sha256, chain_sha256 FROM raw_event ORDER BY raw_id",
                 [&](const sqlite::Stmt& row) -> Status {
                   if (out.bad != 0) return {};
                   std::string payloadHash = base::Sha256(row.BlobView(2));
                   std::string want = ChainHash(prev, payloadHash, row.Int(1));
                   ++out.checked;
                   if (row.BlobView(3) != payloadHash || row.BlobView(4) != want) {
                     out.bad = row.Int(0);
                     return Fail(base::kNotFound);  // stops the walk; not an error to the caller
                   }
                   prev.assign(row.BlobView(4));
                   return {};
                 });
  if (!s && out.bad == 0) return std::unexpected(s.error());
  return out;
}

}  // namespace pel::store
