#include "internal/web/wording.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>

namespace pel::web {
namespace {

bool isSpace(char32_t r) {
  return r == ' ' || r == '\t' || r == '\n' || r == '\r' || r == '\v' || r == '\f' || r == 0x85 || r == 0xA0 ||
         r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// The whole number after the first "count": in the evidence, or 0.
int64_t evidenceCount(std::string_view evidence) {
  size_t at = evidence.find("\"count\":");
  if (at == std::string_view::npos) return 0;
  size_t i = at + 8;
  while (i < evidence.size() && (evidence[i] == ' ' || evidence[i] == '\t' || evidence[i] == '\n')) ++i;
  int64_t n = 0;
  bool any = false;
  while (i < evidence.size() && evidence[i] >= '0' && evidence[i] <= '9' && n < INT64_MAX / 10 - 9) {
    n = n * 10 + (evidence[i++] - '0');
    any = true;
  }
  return any ? n : 0;
}

}  // namespace

std::string plural(int64_t n, std::string_view singular, std::string_view pluralForm) {
  if (n == 1) return "1 " + std::string(singular);
  return std::to_string(n) + " " + std::string(pluralForm);
}

std::string prettyAddr(std::string_view addr) {
  if (addr.empty()) return "Unknown";
  size_t at = addr.find('@');
  if (at == std::string_view::npos || at == 0) return std::string(addr);
  std::string_view user = addr.substr(0, at), server = addr.substr(at + 1);
  if (server == "s.whatsapp.net") {
    if (user.starts_with("+")) user.remove_prefix(1);
    if (user.size() == 13 && user.starts_with("880"))
      return "+880 " + std::string(user.substr(3, 4)) + "-" + std::string(user.substr(7, 6));
    return "+" + std::string(user);
  }
  if (server == "lid") return "Someone in a group";
  return std::string(user);
}

std::string digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

std::string unknownKinds(std::string_view list) {
  std::vector<std::string> taken;
  while (taken.size() < 5) {
    size_t comma = list.find(',');
    std::string_view piece = base::TrimSpace(list.substr(0, comma));
    while (!piece.empty() && (piece.front() == '[' || piece.front() == ']')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '[' || piece.back() == ']')) piece.remove_suffix(1);
    if (!piece.empty() && std::find(taken.begin(), taken.end(), piece) == taken.end()) taken.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (taken.empty()) return "";
  std::string out = " (";
  for (size_t i = 0; i < taken.size(); ++i) out += (i ? ", " : "") + taken[i];
  return out + ")";
}

std::string gapText(std::string_view kind, int64_t n, std::string_view evidence) {
  if (kind == "dangling_ref")
    return plural(n, "reply or reaction points", "replies and reactions point") +
           " to older messages that aren't here yet. They're being asked for from your phone.";
  if (kind == "undecryptable")
    return n == 1 ? "1 message arrived scrambled; your phone has been asked to send it again."
                  : std::to_string(n) + " messages arrived scrambled; your phone has been asked to send them again.";
  if (kind == "unencodable")
    return plural(n, "message", "messages") + " arrived in a form Pellistan can't read. " +
           (n == 1 ? "It's kept exactly as it came, and the messages after it came through."
                   : "They're kept exactly as they came, and the messages after them came through.");
  if (kind == "history_start_unknown")
    return "This chat may go back further than the export shows. An iPhone backup fills in anything older.";
  if (kind == "deleted_before_capture") {
    int64_t c = evidenceCount(evidence);
    if (c == 0) c = n;
    if (c == 1)
      return "1 message was deleted before the archive saw it. Who sent it and when is kept; what it said is gone.";
    return std::to_string(c) +
           " messages were deleted before the archive saw them. Who sent them and when is kept; what they said is "
           "gone.";
  }
  if (kind == "history_message_failed" || kind == "history_normalise_failed")
    return plural(n, "batch", "batches") +
           " of older messages couldn't be read yet. They're kept safely and will be tried again.";
  if (kind == "history_download_failed")
    return plural(n, "batch", "batches") +
           " of older messages from your phone didn't download. An iPhone backup covers the same history.";
  if (auto [text, known] = importGapText(kind, n, evidence); known) return text;
  return fmt::format("{} ({})", kind, n);
}

base::Result<mediaTotals> mediaSummary(sqlite::Conn& c) {
  mediaTotals t;
  auto s = c.Each(
      "SELECT CASE WHEN t.fetch_status IN ('pending','retry_requested','not_imported','released') "
      "AND NOT EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=t.chat_id AND k.mode='full') "
      "THEN 'not_kept' ELSE t.fetch_status END, SUM(t.n) FROM media_total t WHERE t.n<>0 GROUP BY 1",
      [&](const sqlite::Stmt& st) {
        std::string_view state = st.TextView(0);
        int64_t n = st.Int(1);
        if (state == "stored") {
          t.Stored += n;
        } else if (state == "pending" || state == "retry_requested") {
          t.Pending += n;
        } else if (state == "missing_export") {
          t.NotYet += n;
        } else if (state == "not_in_backup") {
          t.NotOnPhone += n;
        } else if (state == "unreadable") {
          t.Unreadable += n;
        } else if (state == "not_imported") {
          t.Skipped += n;
        } else if (state == "not_kept") {
          t.NotKept += n;
        } else if (state == "expired" || state == "not_on_phone" || state == "unrecoverable") {
          t.Lost += n;
        } else {
          t.Other += n;
        }
      });
  if (!s) return base::Fail("media totals", s.error());
  auto bytes = c.QueryInt("SELECT COALESCE(SUM(size_bytes),0) FROM media_object");
  if (!bytes) return base::Fail("media bytes", bytes.error());
  t.Bytes = *bytes;
  return t;
}

std::string oneLine(std::string_view text, size_t n) {
  std::string joined;
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    size_t start = i;
    char32_t r = base::DecodeRune(text, i);
    if (isSpace(r)) {
      pendingSpace = !joined.empty();
      continue;
    }
    if (pendingSpace) joined.push_back(' ');
    pendingSpace = false;
    joined.append(text.substr(start, i - start));
  }
  size_t count = 0, cut = 0;
  for (size_t i = 0; i < joined.size(); ++count) {
    if (count == n) cut = i;
    base::DecodeRune(joined, i);
  }
  if (count <= n) return joined;
  return joined.substr(0, cut) + "\u2026";
}

std::vector<std::string> describeFeatures(const base::Json& f) {
  std::vector<std::string> out;
  if (!f.is_object()) return out;
  auto num = [&](const char* k) -> const base::Json* {
    auto it = f.find(k);
    return it != f.end() && it->is_number() ? &*it : nullptr;
  };
  auto yes = [&](const char* k) {
    auto it = f.find(k);
    return it != f.end() && it->is_boolean() && it->get<bool>();
  };
  if (auto* s = num("seconds")) out.push_back("Sent " + humanSeconds(s->get<double>()) + " apart");
  if (yes("same_sender")) out.emplace_back("Same person");
  if (auto* o = num("others_in_between")) {
    double v = o->get<double>();
    if (v == 0) {
      out.emplace_back("Nobody else wrote in between");
    } else {
      out.push_back(plural(static_cast<int64_t>(v), "message from someone else", "messages from others") +
                    " in between");
    }
  }
  if (auto* d = num("deleted_in_between"); d && d->get<double>() > 0) out.emplace_back("A deleted message in between");
  if (yes("text_has_barcode")) out.emplace_back("The text has a barcode");
  if (yes("text_before_media")) out.emplace_back("The text came first");
  return out;
}

std::string humanSeconds(double x) {
  if (x < 1.5) return "1 second";
  if (x < 90) return fmt::format("{:.0f} seconds", x);
  if (x < 3600) return fmt::format("{} min", static_cast<int64_t>(x + 30) / 60);
  return fmt::format("{:.1f} hours", x / 3600);
}

std::string zoneNameOf(std::string_view abbreviation, int64_t offsetSeconds) {
  int64_t h = offsetSeconds / 3600;
  int64_t m = std::llabs(offsetSeconds % 3600) / 60;
  std::string text = m == 0 ? fmt::format("UTC{:+d}", h) : fmt::format("UTC{:+d}:{:02d}", h, m);
  if (!abbreviation.empty() && abbreviation[0] != '+' && abbreviation[0] != '-')
    return std::string(abbreviation) + " (" + text + ")";
  return text;
}

std::string zoneName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return zoneNameOf(tm.tm_zone ? tm.tm_zone : "", tm.tm_gmtoff);
}

std::string names::get(const base::Context& ctx, std::string_view identityID, std::string_view addr) {
  std::string key = std::string(identityID) + "|" + std::string(addr);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (!identityID.empty() && db_) {
    auto conn = db_->Read(ctx);
    if (conn) return get(**conn, identityID, addr);
    if (!failure_) failure_ = conn.error();
    return prettyAddr(addr);
  }
  return cache_[key] = prettyAddr(addr);
}

std::string names::get(sqlite::Conn& c, std::string_view identityID, std::string_view addr) {
  std::string key = std::string(identityID) + "|" + std::string(addr);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  std::string name;
  if (!identityID.empty()) {
    auto got = c.QueryText(
        "SELECT name FROM identity_name WHERE identity_id IN (?, COALESCE((SELECT merged_into FROM identity WHERE "
        "identity_id=?), '')) OR identity_id IN (SELECT identity_id FROM identity WHERE merged_into=?) "
        "ORDER BY CASE name_type WHEN 'contact_name' THEN 0 WHEN 'export_name' THEN 1 WHEN 'push_name' THEN 2 "
        "ELSE 3 END, last_seen DESC, name, identity_id, chat_id LIMIT 1",
        identityID, identityID, identityID);
    if (got) {
      name = *got;
    } else if (!got.error().Is(sqlite::kNoRows)) {
      if (!failure_) failure_ = got.error();
      return prettyAddr(addr);  // not kept: a later read may find the name
    }
  }
  if (name.empty()) name = prettyAddr(addr);
  cache_[key] = name;
  return name;
}

}  // namespace pel::web
