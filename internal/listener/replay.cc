// Replay: message events saved raw-only are normalised again from the raw
// log, and messages filed as "unknown" are re-read once per reader version.

#include <mutex>

#include "internal/listener/internal.h"
#include "internal/store/raw.h"

namespace pel::listener {

namespace {

constexpr std::string_view kReaderVersion = "2";
constexpr std::string_view kCrashedReason =
    "normalising this event stopped Pellistan more than once, so it is kept as received and not tried again";

struct RawRow {
  int64_t rawID = 0;
  std::string source;
  std::string payload;
};

// Reads the rows of a fixed query into memory; unreadable rows are skipped.
template <typename... A>
Result<std::vector<RawRow>> readRows(const base::Context& ctx, store::DB& db, std::string_view sql, const A&... args) {
  auto lease = db.Read(ctx);
  if (!lease) return base::Fail(lease.error());
  std::vector<RawRow> rows;
  auto s = (*lease)->Each(
      sql,
      [&](const sqlite::Stmt& st) {
        if (st.IsNull(0) || st.IsNull(2)) return;
        rows.push_back(RawRow{st.Int(0), st.Text(1), st.Text(2)});
      },
      args...);
  if (!s) return base::Fail(s.error());
  return rows;
}

// Records which message the row's event is, when it decodes: the raw
// journal's events come here first, and one that never files still counts as
// held.
base::Status recordKeyOf(store::Tx& tx, const RawRow& row) {
  auto ev = DecodeMessage(row.payload);
  return ev ? recordRawKey(tx, ev->Info, row.rawID) : base::Ok();
}

std::string rawKey(std::string_view prefix, int64_t rawID) { return std::string(prefix) + std::to_string(rawID); }

// Normalises one raw event in its own write, with after (inside the same
// write) when that succeeded. The in-flight marker names it meanwhile.
base::Status normaliseRow(const base::Context& ctx, store::DB& db, const Self& self, const RawRow& row,
                          InFlightFile& marker, const std::string& entry,
                          const std::function<base::Status(store::Tx&, const wa::MessageEvent&)>& after) {
  auto ev = DecodeMessage(row.payload);
  if (!ev) return base::Fail(ev.error());
  return db.Write(ctx, [&](store::Tx& tx) -> base::Status {
    {
      // Only the normalisation itself: not the wait for the write lock.
      marker.Begin(entry);
      struct End {
        InFlightFile& f;
        const std::string& e;
        ~End() { f.End(e); }
      } end{marker, entry};
      if (auto s = NormaliseMessage(tx, *ev, row.source, row.rawID, self); !s) return s;
    }
    return after(tx, *ev);
  });
}

Result<int> countCrashed(const base::Context& ctx, store::DB& db) {
  auto lease = db.Read(ctx);
  if (!lease) return base::Fail(lease.error());
  auto n = (*lease)->QueryInt(
      "SELECT count(*) FROM meta JOIN raw_event r ON r.raw_id = CAST(substr(meta.key, 19) AS INTEGER) "
      "WHERE meta.key >= 'normalise_crashed:' AND meta.key < 'normalise_crashed;' AND r.normalized_at IS NULL");
  if (!n) return base::Fail(n.error());
  return static_cast<int>(*n);
}

// The process-wide lock that keeps replays one at a time, so that the marker
// file has one writer.
std::mutex& replayMutex() {
  static std::mutex mu;
  return mu;
}

std::pair<int, int> reread(const base::Context& ctx, store::DB& db, const Self& self, InFlightFile& marker) {
  if (db.Meta("reader_version") == kReaderVersion) return {0, 0};
  // Rows tried under this reader version are not read again: one that no
  // reader can decode must not make every start re-read all the others.
  auto rows = readRows(ctx, db,
                       "SELECT DISTINCT r.raw_id, r.source, r.payload FROM raw_event r "
                       "JOIN message m ON m.raw_id = r.raw_id "
                       "WHERE m.kind = 'unknown' AND m.is_stub = 0 AND r.event_type = 'message' "
                       "AND NOT EXISTS (SELECT 1 FROM meta WHERE meta.key = 'reread_tried:' || r.raw_id "
                       "AND meta.value = ?) "
                       "ORDER BY r.raw_id",
                       kReaderVersion);
  if (!rows) return {0, 1};
  int normalised = 0, failed = 0;
  auto markTried = [&](store::Tx& tx, int64_t rawID) {
    return tx.SetMeta(rawKey("reread_tried:", rawID), kReaderVersion);
  };
  for (const auto& row : *rows) {
    const std::string entry = rawKey("reread ", row.rawID);
    if (marker.GiveUp(entry)) {
      (void)db.Write(ctx, [&](store::Tx& tx) { return markTried(tx, row.rawID); });
      marker.Forget(entry);
      ++failed;
      continue;
    }
    auto s = normaliseRow(ctx, db, self, row, marker, entry,
                          [&](store::Tx& tx, const wa::MessageEvent&) { return markTried(tx, row.rawID); });
    if (s) {
      ++normalised;
      continue;
    }
    ++failed;
    // A payload that can't be decoded will never decode: it counts as tried.
    // A failed write may succeed next time.
    if (!DecodeMessage(row.payload)) (void)db.Write(ctx, [&](store::Tx& tx) { return markTried(tx, row.rawID); });
  }
  if (failed == 0) {
    (void)db.Write(ctx, [&](store::Tx& tx) -> base::Status {
      if (auto s = tx.SetMeta("reader_version", kReaderVersion); !s) return s;
      return tx.Conn().Exec("DELETE FROM meta WHERE key >= 'reread_tried:' AND key < 'reread_tried;'");
    });
  }
  return {normalised, failed};
}

// Whether the message carries one of the contents whose wire numbers earlier
// versions had wrong: those were read as nothing and filed no row.
bool renumberedContent(const wa::proto::Message& raw) {
  wa::proto::Message scratch;
  const wa::proto::Message* m = unwrapFutureProof(&raw, scratch);
  return m && (m->has_albummessage() || m->has_pollresultsnapshotmessage() || m->has_pollcreationmessagev5() ||
               m->has_enceventresponsemessage());
}

// Once per archive: message events normalised without a message row whose
// content is one of those read with the wrong numbers are normalised again.
std::pair<int, int> rereadRenumbered(const base::Context& ctx, store::DB& db, const Self& self, InFlightFile& marker) {
  constexpr std::string_view kKey = "wire_numbers", kDone = "whatsapp";
  if (db.Meta(kKey) == kDone) return {0, 0};
  int normalised = 0, failed = 0;
  int64_t cursor = 0;
  for (;;) {
    auto rows = readRows(ctx, db,
                         "SELECT r.raw_id, r.source, r.payload FROM raw_event r "
                         "WHERE r.event_type = 'message' AND r.normalized_at IS NOT NULL AND r.raw_id > ? "
                         "AND NOT EXISTS (SELECT 1 FROM message m WHERE m.raw_id = r.raw_id) "
                         "ORDER BY r.raw_id LIMIT 500",
                         cursor);
    if (!rows) return {normalised, failed + 1};
    if (rows->empty()) break;
    for (const auto& row : *rows) {
      cursor = row.rawID;
      auto ev = DecodeMessage(row.payload);
      if (!ev || !renumberedContent(ev->RawMessage)) continue;
      const std::string entry = rawKey("renumbered ", row.rawID);
      if (marker.GiveUp(entry)) {
        marker.Forget(entry);
        ++failed;
        continue;
      }
      auto s = normaliseRow(ctx, db, self, row, marker, entry,
                            [](store::Tx&, const wa::MessageEvent&) { return base::Ok(); });
      if (s) {
        ++normalised;
      } else {
        ++failed;
      }
    }
  }
  if (failed == 0) (void)db.Write(ctx, [&](store::Tx& tx) { return tx.SetMeta(kKey, kDone); });
  return {normalised, failed};
}

}  // namespace

Result<Self> selfFromDB(store::DB& db) {
  base::Context ctx;
  const std::string id = db.Meta("self_identity");
  auto lease = db.Read(ctx);
  if (!lease) return base::Fail(lease.error());
  Self self;
  auto s = (*lease)->Each(
      "SELECT addr_type, address FROM identity_address WHERE identity_id = ? AND addr_type IN ('pn', 'lid') "
      "AND valid_to IS NULL",
      [&](const sqlite::Stmt& st) {
        auto addr = wa::ParseJID(st.Text(1));
        if (!addr) return;
        (st.Text(0) == "pn" ? self.PN : self.LID) = addr->ToNonAD();
      },
      id);
  if (!s) return base::Fail(s.error());
  return self;
}

std::pair<int, int> rereadUnknown(const base::Context& ctx, store::DB& db, const Self& self) {
  InFlightFile marker(replayMarkerPath(db.Dir));
  return reread(ctx, db, self, marker);
}

ReplayReport replayBatches(const base::Context& ctx, store::DB& db, const std::function<void(size_t)>& onBatch) {
  std::lock_guard lock(replayMutex());
  ReplayReport r;
  auto self = selfFromDB(db);
  if (!self) {
    r.error = self.error();
    return r;
  }
  if (auto st = forgetOldCrashMarks(db); !st) {
    r.error = st.error();
    return r;
  }
  InFlightFile marker(replayMarkerPath(db.Dir));
  std::tie(r.normalised, r.failed) = reread(ctx, db, *self, marker);
  {
    auto [n, f] = rereadRenumbered(ctx, db, *self, marker);
    r.normalised += n;
    r.failed += f;
  }
  // Events whose normalisation stopped the process are not tried again, but
  // they are still failing.
  if (auto crashed = countCrashed(ctx, db); crashed) {
    r.failed += *crashed;
  } else {
    r.error = crashed.error();
    return r;
  }
  int64_t cursor = 0;
  for (;;) {
    // Events whose normalisation once stopped the process are left out.
    auto rows =
        readRows(ctx, db,
                 "SELECT raw_id, source, payload FROM raw_event "
                 "WHERE event_type = 'message' AND normalized_at IS NULL AND raw_id > ? "
                 "AND NOT EXISTS (SELECT 1 FROM meta WHERE meta.key = 'normalise_crashed:' || raw_event.raw_id) "
                 "ORDER BY raw_id LIMIT 500",
                 cursor);
    if (!rows) {
      r.error = rows.error();
      return r;
    }
    if (onBatch) onBatch(rows->size());
    if (rows->empty()) return r;
    for (const auto& row : *rows) {
      cursor = row.rawID;
      const std::string errKey = rawKey("normalise_error:", row.rawID);
      const std::string entry = rawKey("raw ", row.rawID);
      if (marker.GiveUp(entry)) {
        (void)db.Write(ctx, [&](store::Tx& tx) -> base::Status {
          if (auto k = recordKeyOf(tx, row); !k) return k;
          if (auto s = tx.SetMeta(errKey, kCrashedReason); !s) return s;
          return tx.SetMeta(rawKey("normalise_crashed:", row.rawID), "1");
        });
        marker.Forget(entry);
        ++r.failed;
        continue;
      }
      // An event the raw journal kept during a long write comes here first:
      // which message it is gets recorded with whatever becomes of it.
      auto s = normaliseRow(ctx, db, *self, row, marker, entry,
                            [&](store::Tx& tx, const wa::MessageEvent& ev) -> base::Status {
                              if (auto k = recordRawKey(tx, ev.Info, row.rawID); !k) return k;
                              if (auto d = tx.Conn().Exec("DELETE FROM meta WHERE key = ?", errKey); !d) return d;
                              return store::MarkNormalized(tx, row.rawID);
                            });
      if (s) {
        ++r.normalised;
      } else {
        (void)db.Write(ctx, [&](store::Tx& tx) -> base::Status {
          if (auto k = recordKeyOf(tx, row); !k) return k;
          return tx.SetMeta(errKey, s.error().Message());
        });
        ++r.failed;
      }
    }
  }
}

ReplayReport Replay(const base::Context& ctx, store::DB& db) { return replayBatches(ctx, db, nullptr); }

}  // namespace pel::listener
