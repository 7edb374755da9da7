// The settings page's facts and its start-at-login switch, and showing a folder
// in the file manager.

#include "internal/web/answers.h"
#include "internal/web/downloads.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"

namespace pel::web {

base::Status Desktop::OpenFolder(std::string_view) { return base::Fail("folders can't be shown on this desktop"); }

base::Status Desktop::AutostartPossible() { return {}; }

base::Result<std::string> Desktop::PickFolder(const base::Context&) {
  return base::Fail("there's no folder box on this desktop");
}
std::vector<BackupPlace> Desktop::BackupPlaces(const std::filesystem::path&) { return {}; }

base::Status openFolder(Desktop* desktop, std::string_view folder) {
  if (!desktop) return base::Fail("no desktop to show folders on");
  return desktop->OpenFolder(folder);
}

namespace {

constexpr std::string_view kFromTemp =
    "Pellistan is running from a temporary folder, so it can't start when you log in: the folder may be gone by "
    "then. Move the pellistan program file to a folder of its own and start it from there.";

}  // namespace

void apiSettings(Server::Impl& srv, Response& w, const Request& r) {
  base::OrderedJson out;
  out["dir"] = srv.face.DB->Dir.string();
  out["version"] = Version();
  out["source"] = HasSource();
  // Said only where the keys are not encrypted: nothing to change then but
  // the computer the program runs on.
  if (auto live = srv.live(); live && live->KeysAtRest() == wa::KeysAtRest::Unencrypted) out["keysEncrypted"] = false;
  bool fromTemp = false;
  if (srv.face.Desktop) {
    if (srv.face.Desktop->StartedByWindows()) out["startupByWindows"] = true;
    if (srv.face.Desktop->Supported()) {
      // A switch that can only be refused isn't offered; the page says why.
      auto possible = srv.face.Desktop->AutostartPossible();
      fromTemp = !possible && possible.error().Is(kRunningFromTemp);
      if (fromTemp) {
        out["autostartRefused"] = kFromTemp;
      } else if (auto on = srv.face.Desktop->Autostart()) {
        out["autostart"] = *on;
      }
    }
  }
  if (r.method != "POST") {
    writeJSON(w, out);
    return;
  }

  auto body = readJSON(r);
  if (!body || !(body->is_object() || body->is_null())) {
    apiError(w, 400, "bad request");
    return;
  }
  const base::Json* openStartup = body->is_object() ? jsonField(*body, "openStartup") : nullptr;
  const base::Json* autostart = body->is_object() ? jsonField(*body, "autostart") : nullptr;
  if ((openStartup && !openStartup->is_null() && !openStartup->is_boolean()) ||
      (autostart && !autostart->is_null() && !autostart->is_boolean())) {
    apiError(w, 400, "bad request");
    return;
  }
  if (openStartup && openStartup->is_boolean() && openStartup->get<bool>()) {
    if (!srv.face.Desktop || !srv.face.Desktop->StartedByWindows()) {
      apiError(w, 409, "Not available here.");
      return;
    }
    if (auto s = srv.face.Desktop->OpenStartupSettings(); !s && s.error().Is(kNoStartupSettings)) {
      apiError(w, 409, "Not available here.");
      return;
    } else if (!s) {
      failed(w, r, 500,
             "The system's startup settings didn't open. Open them from your desktop's settings, under the "
             "programs started at log-in.",
             s.error());
      return;
    }
  }
  if (autostart && autostart->is_boolean()) {
    if (!srv.face.Desktop || !srv.face.Desktop->Supported()) {
      apiError(w, 409, "Starting automatically isn't available in this copy.");
      return;
    }
    bool on = autostart->get<bool>();
    if (on && fromTemp) {
      apiError(w, 409, kFromTemp);
      return;
    }
    if (auto s = srv.face.Desktop->SetAutostart(on); !s && s.error().Is(kRunningFromTemp)) {
      apiError(w, 409, kFromTemp);
      return;
    } else if (!s) {
      failed(w, r, 500, "The system didn't accept that change. Try again in a moment.", s.error());
      return;
    }
    out.erase("autostartRefused");
    out["autostart"] = on;
  }
  writeJSON(w, out);
}

}  // namespace pel::web
