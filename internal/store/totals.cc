#include "internal/store/totals.h"

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace pel::store {

namespace {

constexpr const char* kLive = "merged_into IS NULL AND is_stub=0";
// Raised when the totals' meaning changes, so that older archives count again.
// 2: person_total, chat_source and chat_code. 3: day_total. 4: the words of
// the messages with files (message_fts_media). 5: the files to scan
// (scan_file, scan_left) and the chats' stored files (chat_file,
// chat_file_total).
constexpr int64_t kTotalsVersion = 5;

// The kind columns of chat_total, as the triggers count them.
constexpr const char* kKindSums =
    "SUM(kind='text'), SUM(kind='image' OR kind='sticker'), SUM(kind='video' OR kind='gif'), "
    "SUM(kind='ptt' OR kind='audio'), SUM(kind='document'), "
    "SUM(revoked_at IS NOT NULL OR deleted_marker=1 OR kind='revoked'), "
    "SUM(kind='location' OR kind='contact' OR kind='poll' OR kind='unknown' OR kind='album' OR kind='media' OR "
    "kind='system')";

// The statements that count one chat's rows into the totals but the days,
// each taking the chat as ?1.
std::vector<std::string> chatFills() {
  const std::string live = kLive;
  return {
      std::string("INSERT INTO chat_total(chat_id, messages, first_ts, last_ts, text, photo, video, voice, file, "
                  "deleted, other) SELECT chat_id, COUNT(*), MIN(ts_sent), MAX(ts_sent), ") +
          kKindSums + " FROM message WHERE chat_id=?1 AND " + live + " GROUP BY chat_id",
      "INSERT INTO sender_total(sender, chat_id, n) SELECT COALESCE(sender_identity_id, ''), chat_id, COUNT(*) FROM "
      "message WHERE chat_id=?1 AND from_me=0 AND " +
          live + " GROUP BY 1",
      "INSERT INTO media_total(chat_id, kind, fetch_status, is_stub, n) SELECT m.chat_id, m.kind, mm.fetch_status, "
      "m.is_stub, COUNT(*) FROM message m JOIN message_media mm ON mm.message_id=m.message_id WHERE m.chat_id=?1 AND "
      "m.merged_into IS NULL GROUP BY 2, 3, 4",
      "INSERT INTO person_total(chat_id, from_me, sender, addr, n, media, first_ts, last_ts) SELECT chat_id, from_me, "
      "CASE WHEN from_me=1 THEN '' ELSE COALESCE(sender_identity_id, '') END, CASE WHEN from_me=1 THEN '' ELSE "
      "COALESCE(sender_addr, '') END, COUNT(*), SUM(kind='image' OR kind='video' OR kind='gif' OR kind='sticker' OR "
      "kind='document' OR kind='ptt' OR kind='audio'), MIN(ts_sent), MAX(ts_sent) FROM message WHERE chat_id=?1 AND " +
          live + " GROUP BY 2, 3, 4",
      // The first message of a source is the earliest, then the lowest id
      // among the earliest.
      "INSERT INTO chat_source(chat_id, source, n, first_ts, first_id) SELECT ?1, g.source, g.n, g.t, (SELECT "
      "MIN(x.message_id) FROM message x JOIN message_source s ON s.message_id=x.message_id WHERE x.chat_id=?1 AND "
      "x.ts_sent=g.t AND s.source=g.source) FROM (SELECT s.source, COUNT(*) AS n, MIN(x.ts_sent) AS t FROM message x "
      "JOIN message_source s ON s.message_id=x.message_id WHERE x.chat_id=?1 GROUP BY s.source) g",
      "INSERT INTO chat_code(chat_id, value, n) SELECT m.chat_id, e.value, COUNT(*) FROM message m JOIN "
      "message_entity e ON e.message_id=m.message_id WHERE m.chat_id=?1 AND m.merged_into IS NULL GROUP BY e.value",
  };
}

// The files to scan and the chats' stored files, counted from the rows as the
// schema's triggers keep them.
constexpr std::string_view kFileFills =
    "INSERT INTO scan_file(sha256, photos, videos) SELECT mm.sha256, SUM(m.kind='image'), "
    "SUM(m.kind IN ('video','gif')) FROM message m JOIN message_media mm ON mm.message_id=m.message_id "
    "JOIN chat_keep k ON k.chat_id=m.chat_id AND k.mode='full' WHERE m.merged_into IS NULL AND mm.sha256 IS NOT NULL "
    "AND m.kind IN ('image','video','gif') GROUP BY mm.sha256;"
    "INSERT INTO scan_left(id, photos, videos) SELECT 1, "
    "(SELECT COUNT(*) FROM scan_file f LEFT JOIN media_scan sc ON sc.sha256=f.sha256 WHERE f.photos>0 AND "
    "(sc.sha256 IS NULL OR (sc.state='error' AND sc.frames=0 AND sc.tries<2))), "
    "(SELECT COUNT(*) FROM scan_file f LEFT JOIN media_scan sc ON sc.sha256=f.sha256 WHERE f.videos>0 AND "
    "sc.sha256 IS NULL) WHERE true ON CONFLICT(id) DO UPDATE SET photos=excluded.photos, videos=excluded.videos;"
    "INSERT INTO chat_file(chat_id, sha256, refs) SELECT m.chat_id, mm.sha256, COUNT(*) FROM message_media mm "
    "JOIN message m ON m.message_id=mm.message_id WHERE mm.fetch_status='stored' AND mm.sha256 IS NOT NULL "
    "GROUP BY 1, 2;"
    "INSERT INTO chat_file_total(chat_id, bytes, files) SELECT f.chat_id, SUM(mo.size_bytes), COUNT(*) "
    "FROM chat_file f JOIN media_object mo ON mo.sha256=f.sha256 GROUP BY f.chat_id;";

Status fillDays(sqlite::Conn& c, const std::string& chat, int64_t offsetMS) {
  return c.Exec(std::string("INSERT INTO chat_day_total(chat_id, day, n) SELECT chat_id, (ts_sent + ?) / 86400000, "
                            "COUNT(*) FROM message WHERE chat_id=? AND ") +
                    kLive + " GROUP BY 2",
                offsetMS, chat);
}

}  // namespace

int64_t LocalOffsetMS() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return static_cast<int64_t>(tm.tm_gmtoff) * 1000;
}

std::optional<int64_t> TotalsDayOffset(sqlite::Conn& c) {
  auto v = c.QueryInt("SELECT day_offset FROM totals_state WHERE id=1");
  if (!v) return std::nullopt;
  return *v;
}

Status FillTotals(Tx& tx, int64_t offsetMS, const std::function<void(double)>& progress) {
  auto& c = tx.Conn();
  // day_total first: it follows chat_day_total's rows, so emptying that one
  // then finds nothing left to take away.
  for (const char* t : {"day_total", "chat_total", "chat_day_total", "sender_total", "media_total", "person_total",
                        "chat_source", "chat_code", "scan_file", "chat_file", "chat_file_total"}) {
    if (auto s = c.ExecScript(std::string("DELETE FROM ") + t); !s) return s;
  }
  if (auto s = c.Exec("INSERT INTO totals_state(id, version, day_offset) VALUES(1, ?, ?) ON CONFLICT(id) DO UPDATE "
                      "SET version=excluded.version, day_offset=excluded.day_offset",
                      kTotalsVersion, offsetMS);
      !s) {
    return s;
  }
  std::vector<std::string> chats;
  if (auto s =
          c.Each("SELECT DISTINCT chat_id FROM message", [&](const sqlite::Stmt& r) { chats.push_back(r.Text(0)); });
      !s) {
    return s;
  }
  // A chat at a time through the chat's time index, so progress can be told.
  const std::vector<std::string> fills = chatFills();
  for (size_t i = 0; i < chats.size(); ++i) {
    const std::string& chat = chats[i];
    for (const auto& sql : fills)
      if (auto s = c.Exec(sql, chat); !s) return s;
    if (auto s = fillDays(c, chat, offsetMS); !s) return s;
    if (progress && (i + 1) % 64 == 0) progress(0.9 * static_cast<double>(i + 1) / static_cast<double>(chats.size()));
  }
  // The files, each hash once over all chats.
  if (auto s = c.ExecScript(kFileFills); !s) return s;
  // The media words last: one statement over the messages with files.
  if (auto s = c.ExecScript("INSERT INTO message_fts_media(message_fts_media) VALUES('delete-all');"
                            "INSERT INTO message_fts_media(rowid, body, caption, file_name) SELECT t.message_id, "
                            "t.body, t.caption, t.file_name FROM message_media mm JOIN message_text t "
                            "ON t.message_id=mm.message_id");
      !s) {
    return s;
  }
  if (progress) progress(1.0);
  return {};
}

Status FillDayTotals(Tx& tx, int64_t offsetMS) {
  auto& c = tx.Conn();
  if (auto s = c.ExecScript("DELETE FROM day_total; DELETE FROM chat_day_total"); !s) return s;
  if (auto s = c.Exec("UPDATE totals_state SET day_offset=? WHERE id=1", offsetMS); !s) return s;
  std::vector<std::string> chats;
  if (auto s =
          c.Each("SELECT DISTINCT chat_id FROM message", [&](const sqlite::Stmt& r) { chats.push_back(r.Text(0)); });
      !s) {
    return s;
  }
  for (const auto& chat : chats) {
    if (auto s = fillDays(c, chat, offsetMS); !s) return s;
  }
  return {};
}

Status UpgradeTotals(DB& db) {
  const int64_t offset = LocalOffsetMS();
  std::optional<int64_t> version, dayOffset;
  {
    auto c = db.Read(base::Context());
    if (!c) return std::unexpected(c.error());
    if (auto v = (*c)->QueryRow("SELECT version, day_offset FROM totals_state WHERE id=1")) {
      version = v->Int(0);
      dayOffset = v->Int(1);
    }
  }
  if (version == kTotalsVersion - 1) {
    // Filled but for the files: those alone are counted, not every total again.
    base::Logger()->info("counting the files to scan and each chat's stored files once");
    auto s = db.Write(base::Context(), [&](Tx& tx) -> Status {
      auto& c = tx.Conn();
      if (auto d = c.ExecScript("DELETE FROM scan_file; DELETE FROM chat_file; DELETE FROM chat_file_total;"); !d)
        return d;
      if (auto f = c.ExecScript(kFileFills); !f) return f;
      return c.Exec("UPDATE totals_state SET version=? WHERE id=1", kTotalsVersion);
    });
    if (!s) return s;
    version = kTotalsVersion;
  }
  if (version != kTotalsVersion) {
    return db.Write(base::Context(), [&](Tx& tx) -> Status {
      // A new archive has nothing to count and nothing to tell.
      auto any = tx.Conn().QueryInt("SELECT EXISTS (SELECT 1 FROM message)");
      if (!any) return std::unexpected(any.error());
      const bool tell = *any != 0;
      if (tell) base::Logger()->info("counting the archive's totals once");
      int last = -1;
      auto s = FillTotals(tx, offset, [&](double f) {
        if (!tell) return;
        int pct = static_cast<int>(f * 100);
        if (pct / 10 == last / 10) return;
        last = pct;
        base::Logger()->info("counting the archive's totals: {}%", pct);
      });
      return s;
    });
  }
  if (dayOffset == offset) return {};
  base::Logger()->info("counting messages per day again for the local time zone");
  return db.Write(base::Context(), [&](Tx& tx) { return FillDayTotals(tx, offset); });
}

}  // namespace pel::store
