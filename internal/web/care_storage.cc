// The storage page: the room the data folder takes, the drive, the chats whose
// files take most, held files, and the backup settings; and its actions.

#include <filesystem>

#include "internal/care/care.h"
#include "internal/store/hold.h"
#include "internal/web/answers.h"
#include "internal/web/fields.h"
#include "internal/web/records.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"

namespace pel::web {
namespace {

constexpr int64_t kPauseBelow = 524'288'000;
constexpr std::string_view kNothingToDo = "Nothing to do.";

base::Result<base::OrderedJson> chatSizes(reader& rd, people& pp) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  base::OrderedJson rows = base::OrderedJson::array();
  auto s = (*c)->Each(
      "SELECT t.chat_id, COALESCE(ch.name,''), SUM(t.size_bytes), COUNT(*), "
      "EXISTS(SELECT 1 FROM chat_keep k WHERE k.chat_id=t.chat_id AND k.mode='full') "
      "FROM (SELECT DISTINCT m.chat_id, mm.sha256, mo.size_bytes FROM message_media mm "
      "JOIN message m ON m.message_id=mm.message_id JOIN media_object mo ON mo.sha256=mm.sha256 "
      "WHERE mm.fetch_status='stored') t LEFT JOIN chat ch ON ch.chat_id=t.chat_id "
      "GROUP BY t.chat_id ORDER BY 3 DESC, t.chat_id LIMIT 12",
      [&](const sqlite::Stmt& st) {
        rows.push_back(base::OrderedJson{{"id", st.Text(0)},
                                         {"name", st.Text(1)},
                                         {"bytes", st.Int(2)},
                                         {"files", st.Int(3)},
                                         {"tracked", st.Int(4) != 0}});
      });
  if (!s) return std::unexpected(s.error());
  for (auto& r : rows) r["name"] = pp.chatTitle(r["id"].get<std::string>(), r["name"].get<std::string>());
  return rows;
}

base::OrderedJson held(reader& rd) {
  base::OrderedJson o{{"files", 0}, {"bytes", 0}};
  auto c = rd.conn();
  if (!c) return o;
  auto row = (*c)->QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(mo.size_bytes),0) FROM media_hold h "
      "JOIN message_media mm ON mm.message_id=h.message_id JOIN media_object mo ON mo.sha256=mm.sha256");
  if (row) o = base::OrderedJson{{"files", row->Int(0)}, {"bytes", row->Int(1)}};
  return o;
}

}  // namespace

std::vector<care::Mount> Backups::mounts() { return s_.face.MountTable ? s_.face.MountTable() : care::Mounts(); }

base::OrderedJson Backups::state() {
  care::BackupInfo b = care::BackupState(*s_.face.DB);
  b.Running = s_.jobs.backupRunning();
  return care::ToJSON(b);
}

void apiStorage(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  base::OrderedJson out;
  out["usage"] = care::ToJSON(care::CurrentUsage(srv.face.DB->Dir, r.Query("fresh") == "1"));
  out["disk"] = care::ToJSON(care::Disk(srv.face.DB->Dir, care::CurrentUsage(srv.face.DB->Dir, false).Total));
  out["dir"] = srv.face.DB->Dir.string();
  // Summing every stored file by chat reads all media rows: kept while the
  // archive stands. A failed count shows no chats, as before.
  auto chats = srv.memos.json("storage-chats", [&] { return chatSizes(rd, pp); });
  out["chats"] = chats ? base::OrderedJson::parse(*chats, nullptr, false) : base::OrderedJson::array();
  if (out["chats"].is_discarded()) out["chats"] = base::OrderedJson::array();
  out["pauseBelow"] = kPauseBelow;
  out["held"] = held(rd);
  out["holdDays"] = store::HoldDays(*srv.face.DB);
  out["holdChoices"] = store::HoldChoices;
  base::OrderedJson places = base::OrderedJson::array();
  if (srv.face.Desktop) {
    for (const auto& p : srv.face.Desktop->BackupPlaces(srv.face.DB->Dir))
      places.push_back(base::OrderedJson{{"kind", p.kind}, {"label", p.label}, {"path", p.path}});
  }
  out["places"] = std::move(places);
  out["canPick"] = true;
  out["backup"] = srv.backups.state();
  writeJSON(w, out);
}

void apiStorageAction(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readJSON(r);
  if (!body || !body->is_object()) {
    apiError(w, 400, kNothingToDo);
    return;
  }
  auto field = [&](std::string_view key) -> const base::Json* {
    const base::Json* f = jsonField(*body, key);
    return f && !f->is_null() ? f : nullptr;
  };
  auto text = [&](std::string_view key) {
    const base::Json* f = field(key);
    return f && f->is_string() ? f->get<std::string>() : std::string();
  };
  auto ok = [&] { writeJSON(w, base::OrderedJson{{"ok", true}}); };
  std::string action = text("action");
  const base::Json* autoField = field("auto");
  if (autoField && !autoField->is_boolean()) autoField = nullptr;

  if (action == "hold") {
    int64_t days = 0;
    if (!field("days") || !intField(*body, "days", days)) {
      apiError(w, 400, kNothingToDo);
      return;
    }
    if (auto s = store::SetHoldDays(*srv.face.DB, r.ctx, days); !s) {
      apiError(w, 400, s.error().Message());
      return;
    }
    ok();
  } else if (action == "open") {
    if (auto s = openFolder(srv.face.Desktop.get(), srv.face.DB->Dir.string()); !s) {
      failed(w, r, 500, "The folder couldn't be opened. It's " + srv.face.DB->Dir.string() + ".", s.error());
      return;
    }
    ok();
  } else if (action == "pick") {
    base::Result<std::string> dir = srv.face.Desktop ? srv.face.Desktop->PickFolder(r.ctx) : base::Fail("no desktop");
    if (!dir && dir.error().Is(kNoFolderChosen)) dir = std::string();
    if (!dir) {
      failed(w, r, 500,
             "The folder box couldn't be shown here. Type the folder instead, for example /media/you/USB/Backups.",
             dir.error());
      return;
    }
    writeJSON(w, base::OrderedJson{{"dir", *dir}});
  } else if (action == "backup") {
    constexpr std::string_view kRunning = "A backup is already running. Let it finish first.";
    // Looked at first, so that a refused request doesn't even make the folder.
    if (srv.jobs.backupRunning()) {
      apiError(w, 409, kRunning);
      return;
    }
    auto dir = care::BackupTarget(text("dir"), srv.face.DB->Dir, srv.backups.mounts());
    if (!dir) {
      apiError(w, 400, dir.error().Message());
      return;
    }
    // The settings are stored only when the backup starts: a refused request
    // changes nothing.
    int64_t id = srv.backups.start(*dir, [&] {
      bool on = autoField ? autoField->get<bool>() : srv.face.DB->Meta("backup_auto") == "1";
      (void)srv.face.DB->Write(r.ctx, [&](store::Tx& tx) -> base::Status {
        if (auto s = tx.SetMeta("backup_dir", *dir); !s) return s;
        return tx.SetMeta("backup_auto", on ? "1" : "0");
      });
    });
    if (id == 0) {
      apiError(w, 409, kRunning);
      return;
    }
    care::RememberVolume(*srv.face.DB, *dir, srv.backups.mounts());
    writeJSON(w, base::OrderedJson{{"job", id}});
  } else if (action == "backup-auto") {
    if (!autoField) {
      apiError(w, 400, kNothingToDo);
      return;
    }
    bool on = autoField->get<bool>();
    (void)srv.face.DB->Write(r.ctx, [&](store::Tx& tx) { return tx.SetMeta("backup_auto", on ? "1" : "0"); });
    ok();
  } else if (action == "copies") {
    std::string copies = text("copies");
    if (copies != "none" && copies != "tracked" && copies != "chosen") {
      apiError(w, 400, kNothingToDo);
      return;
    }
    base::Json chats;  // null when the page sent none
    if (const base::Json* list = field("chats"); list && list->is_array()) {
      chats = base::Json::array();
      for (const auto& v : *list)
        if (v.is_string()) chats.push_back(v);
      if (chats.empty()) chats = nullptr;
    }
    std::string json = chats.dump();
    (void)srv.face.DB->Write(r.ctx, [&](store::Tx& tx) -> base::Status {
      if (auto s = tx.SetMeta("backup_copies", copies); !s) return s;
      return tx.SetMeta("backup_copy_chats", json);
    });
    ok();
  } else if (action == "clear-previews") {
    std::error_code ec;
    std::filesystem::remove_all(srv.face.DB->Dir / "thumbs", ec);
    if (ec) {
      failed(w, r, 500, "The previews couldn't all be cleared; try again with nothing open.",
             base::Error("clear previews: " + ec.message()));
      return;
    }
    care::ForgetUsage();
    ok();
  } else if (action == "dismiss-failure") {
    if (auto s = srv.face.DB->Write(r.ctx, [&](store::Tx& tx) { return tx.SetMeta("last_failed_job", ""); }); !s) {
      failed(w, r, 500, "Couldn't save that.", s.error());
      return;
    }
    ok();
  } else {
    apiError(w, 400, kNothingToDo);
  }
}

}  // namespace pel::web
