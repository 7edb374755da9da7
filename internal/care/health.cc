// The health page's rows and the full archive check.

#include <fmt/format.h>

#include <algorithm>

#include "internal/care/care.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/raw.h"
#include "internal/store/vault.h"

namespace pel::care {
namespace {

// "1 file", "3 files".
std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

void gapRows(sqlite::Conn& c, const Words& words, std::vector<HealthRow>& out) {
  std::vector<HealthRow> rows;
  auto s = c.Each(
      "SELECT COALESCE(g.chat_id,''), COALESCE(ch.name,''), g.gap_type, g.status, COUNT(*), MAX(g.evidence) "
      "FROM gap g LEFT JOIN chat ch ON ch.chat_id=g.chat_id "
      "WHERE g.status IN ('open','recovering','unrecoverable') AND g.gap_type<>'media_missing' "
      "GROUP BY g.chat_id, g.gap_type, g.status ORDER BY g.gap_type",
      [&](const sqlite::Stmt& st) {
        HealthRow r;
        r.ChatID = st.Text(0);
        r.ChatName = st.Text(1);
        r.Kind = st.Text(2);
        r.Status = st.Text(3);
        r.N = st.Int(4);
        r.Text = words.gap(r.Kind, r.N, st.TextView(5));
        r.Actions = GapActions(r.Kind);
        rows.push_back(std::move(r));
      });
  if (s) out.insert(out.end(), rows.begin(), rows.end());
}

// The class of a status of media that isn't saved, in the order of its rows.
std::string_view mediaClass(std::string_view status) {
  if (status == "missing_export") return "media_missing";
  if (status == "not_in_backup") return "media_not_on_phone";
  if (status == "unreadable") return "media_unreadable";
  if (status == "not_imported") return "media_skipped";
  return "media_gone";
}

HealthRow mediaRow(std::string_view cls, int64_t n, std::string_view lastError) {
  HealthRow r;
  r.Kind = std::string(cls);
  r.N = n;
  r.Status = "open";
  if (cls == "media_missing") {
    r.Text = counted(n, "photo, video or file from a chat export isn't saved yet. The export didn't include it",
                     "photos, videos and files from a chat export aren't saved yet. The export didn't include them") +
             "; an iPhone backup usually does.";
  } else if (cls == "media_skipped") {
    r.Text = counted(n, "photo, video or file wasn't", "photos, videos and files weren't") +
             " brought in: the backup was read without its photos and files. " +
             (n == 1 ? "Bring the backup in again to save it." : "Bring it in again to save them.");
  } else if (cls == "media_unreadable") {
    r.Text = counted(n,
                     "photo, video or file is in an iPhone backup or chat export but couldn't be read, so it isn't "
                     "saved yet. It's",
                     "photos, videos and files are in an iPhone backup or chat export but couldn't be read, so they "
                     "aren't saved yet. They're") +
             " tried again the next time you bring that backup or export in.";
    if (!lastError.empty()) r.Text += fmt::format(" The reason given: {}.", lastError);
  } else if (cls == "media_not_on_phone") {
    r.Status = "unrecoverable";
    r.Text = counted(n, "photo, video or file wasn't", "photos, videos and files weren't") +
             " on the phone when the backup was made (cleared to save space, or never downloaded), so there's no copy "
             "to save.";
  } else {
    r.Status = "unrecoverable";
    r.Text = counted(n, "photo, video or file is", "photos, videos and files are") +
             " no longer available from WhatsApp or the phone.";
  }
  return r;
}

void mediaRows(sqlite::Conn& c, std::vector<HealthRow>& out) {
  struct group {
    std::string chat, name, cls, lastError;
    int64_t n = 0;
  };
  std::vector<group> groups;
  auto s = c.Each(
      "SELECT m.chat_id, COALESCE(ch.name,''), mm.fetch_status, COUNT(*), "
      "MAX(CASE WHEN mm.fetch_status='unreadable' THEN mm.last_error END) "
      "FROM message_media mm JOIN v_message m ON m.message_id=mm.message_id "
      "LEFT JOIN chat ch ON ch.chat_id=m.chat_id "
      "WHERE m.is_stub=0 AND mm.fetch_status IN "
      "('missing_export','not_in_backup','expired','not_on_phone','unrecoverable','unreadable','not_imported') "
      "AND (mm.fetch_status<>'not_imported' OR EXISTS "
      "(SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full')) "
      "GROUP BY m.chat_id, mm.fetch_status",
      [&](const sqlite::Stmt& st) {
        std::string chat = st.Text(0), cls(mediaClass(st.TextView(2)));
        auto it =
            std::find_if(groups.begin(), groups.end(), [&](const group& g) { return g.chat == chat && g.cls == cls; });
        if (it == groups.end()) {
          groups.push_back(group{chat, st.Text(1), cls, "", 0});
          it = groups.end() - 1;
        }
        it->n += st.Int(3);
        std::string e = st.Text(4);
        if (e > it->lastError) it->lastError = e;
      });
  if (!s) return;
  std::stable_sort(groups.begin(), groups.end(), [](const group& a, const group& b) {
    if (a.cls != b.cls) return a.cls < b.cls;
    return a.n > b.n;
  });
  for (const auto& g : groups) {
    HealthRow r = mediaRow(g.cls, g.n, g.lastError);
    r.ChatID = g.chat;
    r.ChatName = g.name;
    out.push_back(std::move(r));
  }
}

void unknownKindRows(sqlite::Conn& c, const Words& words, std::vector<HealthRow>& out) {
  std::vector<HealthRow> rows;
  auto s = c.Each(
      "SELECT m.chat_id, COALESCE(ch.name,''), COUNT(*), GROUP_CONCAT(DISTINCT COALESCE(m.body,'')) "
      "FROM v_message m LEFT JOIN chat ch ON ch.chat_id=m.chat_id "
      "WHERE m.kind='unknown' AND m.is_stub=0 GROUP BY m.chat_id ORDER BY COUNT(*) DESC, m.chat_id",
      [&](const sqlite::Stmt& st) {
        HealthRow r;
        r.ChatID = st.Text(0);
        r.ChatName = st.Text(1);
        r.Kind = "unknown_kind";
        r.Status = "open";
        r.N = st.Int(2);
        r.Text = counted(r.N, "message is", "messages are") + " of a kind the archive can't read yet" +
                 words.kinds(st.TextView(3)) +
                 ". Each is kept exactly as it arrived and is read once the archive learns that kind.";
        rows.push_back(std::move(r));
      });
  if (s) out.insert(out.end(), rows.begin(), rows.end());
}

void rawRows(sqlite::Conn& c, std::vector<HealthRow>& out) {
  auto counts = c.QueryRow(
      "SELECT (SELECT COUNT(*) FROM raw_event WHERE event_type='message' AND normalized_at IS NULL), "
      // An event kept with its bytes has a gap in its chat, worded there.
      "(SELECT COUNT(*) FROM raw_event r WHERE event_type='unencodable' AND NOT EXISTS (SELECT 1 FROM gap g "
      "WHERE g.gap_type='unencodable' AND json_extract(g.evidence, '$.raw_id')=r.raw_id))");
  if (!counts) return;
  int64_t pending = counts->Int(0), unencodable = counts->Int(1);
  if (pending > 0) {
    HealthRow r;
    r.Kind = "raw_only";
    r.Status = "recovering";
    r.N = pending;
    r.Text =
        counted(pending, "message was saved exactly as received but couldn't be added to its chat yet, so it doesn't",
                "messages were saved exactly as received but couldn't be added to their chats yet, so they don't") +
        " show in Chats or Search. Each start of Pellistan tries again (so does “pellistan replay”).";
    auto last = c.QueryText(
        "SELECT COALESCE((SELECT value FROM meta WHERE key >= 'normalise_error:' AND key < 'normalise_error;' "
        "ORDER BY key DESC LIMIT 1),'')");
    if (last && !last->empty()) r.Text += fmt::format(" The last error: {}.", *last);
    out.push_back(std::move(r));
  }
  if (unencodable > 0) {
    HealthRow r;
    r.Kind = "unencodable";
    r.Status = "unrecoverable";
    r.N = unencodable;
    r.Text = counted(unencodable, "message", "messages") +
             " arrived in a form that couldn't be stored; who sent it and when is kept in the log, not what it said.";
    out.push_back(std::move(r));
  }
}

}  // namespace

std::vector<HealthRow> HealthRows(store::DB& db, const base::Context& ctx, const Words& words) {
  std::vector<HealthRow> out;
  auto c = db.Read(ctx);
  if (!c) return out;
  gapRows(**c, words, out);
  mediaRows(**c, out);
  unknownKindRows(**c, words, out);
  rawRows(**c, out);
  return out;
}

base::OrderedJson ToJSON(const CheckOutcome& o) {
  base::OrderedJson j;
  j["at"] = o.at;
  j["records"] = o.records;
  if (o.files) j["files"] = *o.files;
  if (!o.problem.empty()) j["problem"] = o.problem;
  if (o.unnamed > 0) j["unnamed"] = o.unnamed;
  j["ok"] = o.ok();
  return j;
}

CheckOutcome CheckArchive(store::DB& db, const base::Context& ctx, const Progress& progress) {
  CheckOutcome o;
  if (progress) progress("Checking every saved record", 0.1);
  auto chain = store::VerifyChain(db, ctx);
  o.at = base::NowMS();
  if (chain) o.records = chain->checked;
  if (!chain) {
    o.problem = chain.error().Message();
  } else if (chain->bad != 0) {
    o.problem = fmt::format("Saved record {} was changed after it was written.", chain->bad);
  } else {
    if (progress) progress("Re-reading every saved file", 0.5);
    auto vault = store::VerifyVault(db, ctx);
    if (!vault) {
      o.problem = vault.error().Message();
    } else {
      o.files = vault->checked;
      o.unnamed = static_cast<int64_t>(vault->unnamed.size());
      if (!vault->bad.empty())
        o.problem = counted(static_cast<int64_t>(vault->bad.size()), "file has changed on disk since it was",
                            "files have changed on disk since they were") +
                    " saved.";
    }
  }
  // The archive file's own check, made now: the one made at start-up may be
  // hours old, and the page shows its damage beside this outcome.
  if (progress) progress("Checking the archive file", 0.9);
  auto file = db.QuickCheck(ctx, true);
  if (o.problem.empty()) {
    if (!file) {
      o.problem = "check the archive file: " + file.error().Message();
    } else if (!file->ok) {
      o.problem = "The archive file itself has damage in it.";
    }
  }
  std::string stored = base::DumpJSON(ToJSON(o));
  (void)db.Write(ctx, [&](store::Tx& tx) { return tx.SetMeta("last_check", stored); });
  return o;
}

std::string CheckResult(const CheckOutcome& o) {
  std::string out = fmt::format("All good: every message and {} are exactly as they were saved.",
                                counted(o.files.value_or(0), "file", "files"));
  if (o.unnamed > 0) {
    out += fmt::format(
        " {} in the vault {} to no message, as an import stopped before its end can leave; nothing "
        "uses {}.",
        counted(o.unnamed, "other file", "other files"), o.unnamed == 1 ? "belongs" : "belong",
        o.unnamed == 1 ? "it" : "them");
  }
  return out;
}

}  // namespace pel::care
