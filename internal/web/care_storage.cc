// The storage page: the room the data folder takes, the drive, the chats whose
// files take most, held files, and the backup settings; and its actions.

#include <expected>
#include <filesystem>
#include <optional>

#include "internal/care/care.h"
#include "internal/store/hold.h"
#include "internal/web/answers.h"
#include "internal/web/backups.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/memos.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

constexpr int64_t kPauseBelow = 524'288'000;
constexpr std::string_view kNothingToDo = "Nothing to do.";

base::Result<base::OrderedJson> chatSizes(reader& rd, people& pp) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  base::OrderedJson rows = base::OrderedJson::array();
  // Each chat's stored files, each once, as the archive keeps them in every
  // write: one row a chat, whatever live capture adds.
  auto s = (*c)->Each(
      "SELECT t.chat_id, COALESCE(ch.name,''), t.bytes, t.files, "
      "EXISTS(SELECT 1 FROM chat_keep k WHERE k.chat_id=t.chat_id AND k.mode='full') "
      "FROM chat_file_total t LEFT JOIN chat ch ON ch.chat_id=t.chat_id "
      "WHERE t.files>0 ORDER BY 3 DESC, t.chat_id LIMIT 12",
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
  // Read from the holds: left to itself SQLite may walk every media row to
  // find the few held.
  auto row = (*c)->QueryRow(
      "SELECT COUNT(*), COALESCE(SUM(mo.size_bytes),0) FROM media_hold h "
      "CROSS JOIN message_media mm ON mm.message_id=h.message_id JOIN media_object mo ON mo.sha256=mm.sha256");
  if (row) o = base::OrderedJson{{"files", row->Int(0)}, {"bytes", row->Int(1)}};
  return o;
}

}  // namespace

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
  auto c = rd.conn();
  out["holdDays"] = c ? store::HoldDays(**c) : store::kDefaultHoldDays;
  out["holdChoices"] = store::HoldChoices;
  base::OrderedJson places = base::OrderedJson::array();
  if (srv.face.Desktop) {
    for (const auto& p : srv.face.Desktop->BackupPlaces(srv.face.DB->Dir))
      places.push_back(base::OrderedJson{{"kind", p.kind}, {"label", p.label}, {"path", p.path}});
  }
  out["places"] = std::move(places);
  out["canPick"] = true;
  out["backup"] = srv.backups.state(rd);
  writeJSON(w, out);
}

namespace {

// What the storage page asks to do, read out of its request.
struct storageAsk {
  std::string action;
  std::optional<int64_t> days;  // "hold": the days to hold files
  std::string dir;              // "backup": the folder
  std::optional<bool> autoOn;   // "backup", "backup-auto": back up by itself
  std::string copies;           // "copies": none, tracked or chosen
  base::Json chats;             // "copies": the chosen chats; null when the page sent none
};

// The request out of its body; nullopt when a member has the wrong type, so
// that nothing of such a request is saved.
std::optional<storageAsk> storageAskOf(const base::Json& body) {
  storageAsk ask;
  int64_t days = 0;
  bool on = false;
  if (!textField(body, "action", ask.action) || !textField(body, "dir", ask.dir) ||
      !textField(body, "copies", ask.copies) || !intField(body, "days", days) || !boolField(body, "auto", on))
    return std::nullopt;
  auto given = [&](std::string_view key) {
    const base::Json* f = jsonField(body, key);
    return f && !f->is_null();
  };
  if (given("days")) ask.days = days;
  if (given("auto")) ask.autoOn = on;
  if (given("chats")) {
    const base::Json& list = *jsonField(body, "chats");
    if (!list.is_array()) return std::nullopt;
    for (const auto& v : list)
      if (!v.is_string()) return std::nullopt;
    if (!list.empty()) ask.chats = list;
  }
  return ask;
}

// Why an action was refused: the status and sentence of the answer, and the
// cause to log where the program failed rather than the request.
struct storageFault {
  int status = 400;
  std::string sentence;
  std::optional<base::Error> cause;
};

std::unexpected<storageFault> refused(int status, std::string sentence) {
  return std::unexpected(storageFault{status, std::move(sentence), std::nullopt});
}
std::unexpected<storageFault> broke(std::string sentence, base::Error cause) {
  return std::unexpected(storageFault{500, std::move(sentence), std::move(cause)});
}

// Does what the storage page asked; the answer to send.
std::expected<base::OrderedJson, storageFault> storageAction(Server::Impl& srv, const base::Context& ctx,
                                                             const storageAsk& ask) {
  const base::OrderedJson ok{{"ok", true}};
  const std::string& action = ask.action;
  if (action == "hold") {
    if (!ask.days) return refused(400, std::string(kNothingToDo));
    if (auto s = store::SetHoldDays(*srv.face.DB, ctx, *ask.days); !s) return refused(400, s.error().Message());
    return ok;
  }
  if (action == "open") {
    if (auto s = openFolder(srv.face.Desktop.get(), srv.face.DB->Dir.string()); !s)
      return broke("The folder couldn't be opened. It's " + srv.face.DB->Dir.string() + ".", s.error());
    return ok;
  }
  if (action == "pick") {
    base::Result<std::string> dir = srv.face.Desktop ? srv.face.Desktop->PickFolder(ctx) : base::Fail("no desktop");
    if (!dir && dir.error().Is(kNoFolderChosen)) dir = std::string();
    if (!dir) {
      return broke(
          "The folder box couldn't be shown here. Type the folder instead, for example /media/you/USB/Backups.",
          dir.error());
    }
    return base::OrderedJson{{"dir", *dir}};
  }
  if (action == "backup") {
    constexpr std::string_view kRunning = "A backup is already running. Let it finish first.";
    // Looked at first, so that a refused request doesn't even make the folder.
    if (srv.jobs.backupRunning()) return refused(409, std::string(kRunning));
    auto dir = care::BackupTarget(ask.dir, srv.face.DB->Dir, srv.backups.mounts());
    if (!dir) return refused(400, dir.error().Message());
    // The settings are stored only when the backup starts: a refused request
    // changes nothing.
    int64_t id = srv.backups.start(*dir, [&] {
      (void)srv.face.DB->Write(ctx, [&](store::Tx& tx) -> base::Status {
        // Read inside the write: the stored choice stays unless one was sent.
        bool on = ask.autoOn ? *ask.autoOn : tx.meta("backup_auto") == "1";
        if (auto s = tx.SetMeta("backup_dir", *dir); !s) return s;
        return tx.SetMeta("backup_auto", on ? "1" : "0");
      });
    });
    if (id == 0) return refused(409, std::string(kRunning));
    care::RememberVolume(*srv.face.DB, *dir, srv.backups.mounts());
    return base::OrderedJson{{"job", id}};
  }
  if (action == "backup-auto") {
    if (!ask.autoOn) return refused(400, std::string(kNothingToDo));
    bool on = *ask.autoOn;
    (void)srv.face.DB->Write(ctx, [&](store::Tx& tx) { return tx.SetMeta("backup_auto", on ? "1" : "0"); });
    return ok;
  }
  if (action == "copies") {
    const std::string& copies = ask.copies;
    if (copies != "none" && copies != "tracked" && copies != "chosen") return refused(400, std::string(kNothingToDo));
    std::string json = ask.chats.dump();
    (void)srv.face.DB->Write(ctx, [&](store::Tx& tx) -> base::Status {
      if (auto s = tx.SetMeta("backup_copies", copies); !s) return s;
      return tx.SetMeta("backup_copy_chats", json);
    });
    return ok;
  }
  if (action == "clear-previews") {
    std::error_code ec;
    std::filesystem::remove_all(srv.face.DB->Dir / "thumbs", ec);
    if (ec) {
      return broke("The previews couldn't all be cleared; try again with nothing open.",
                   base::Error("clear previews: " + ec.message()));
    }
    care::ForgetUsage();
    return ok;
  }
  if (action == "dismiss-failure") {
    if (auto s = srv.face.DB->Write(ctx, [&](store::Tx& tx) { return tx.SetMeta("last_failed_job", ""); }); !s)
      return broke("Couldn't save that.", s.error());
    return ok;
  }
  return refused(400, std::string(kNothingToDo));
}

}  // namespace

void apiStorageAction(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  auto ask = body ? storageAskOf(*body) : std::nullopt;
  if (!ask) return apiError(w, 400, kNothingToDo);
  auto got = storageAction(srv, r.ctx, *ask);
  if (!got) {
    if (got.error().cause) return failed(w, r, got.error().status, got.error().sentence, *got.error().cause);
    return apiError(w, got.error().status, got.error().sentence);
  }
  writeJSON(w, *got);
}

}  // namespace pel::web
