#pragma once
// The append-only raw log and its SHA-256 chain.

#include <cstdint>
#include <string_view>

#include "internal/store/db.h"

namespace pel::store {

// Appends one event: payload hash, chain hash over the previous head, the hash and
// the transaction's Now, then moves meta raw_chain_head. Inside a Write only.
[[nodiscard]] Result<int64_t> AppendRaw(Tx& tx, std::string_view source, std::string_view eventType,
                                        std::string_view payload);

// AppendRaw for an event received at receivedAt (ms), before the transaction
// began: a live event the raw journal kept while a long write held the archive.
[[nodiscard]] Result<int64_t> AppendRawAt(Tx& tx, std::string_view source, std::string_view eventType,
                                          std::string_view payload, int64_t receivedAt);

// Marks a raw event as derived into archive rows (normalized_at = Now). An unknown
// id changes nothing.
[[nodiscard]] Status MarkNormalized(Tx& tx, int64_t rawID);

struct ChainCheck {
  int64_t checked = 0;  // rows read, including a bad one
  int64_t bad = 0;      // raw id of the first row that fails, 0 when all hold
};
// Re-hashes the whole log in one read; a broken chain is reported by its first bad
// row, not as an error. Memory stays constant. Not inside a Write.
[[nodiscard]] Result<ChainCheck> VerifyChain(DB& db, const base::Context& ctx);

// The chain hash of a row: SHA-256 of previous chain hash (absent for the first
// row), payload hash and received_at as 8 big-endian bytes.
std::string ChainHash(std::string_view prevChain, std::string_view payloadHash, int64_t receivedAt);

}  // namespace pel::store
