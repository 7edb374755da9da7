#include "cmd/pellistan/desktop_seam.h"

#include "cmd/pellistan/commands.h"
#include "internal/linker/linker.h"
#include "internal/listener/listener.h"
#include "internal/store/export_link.h"

namespace pel::cmd {
namespace {

// The desktop's refusal of a copy run from a temporary folder, as the web
// server knows it.
base::Status fromTemp(base::Status s) {
  if (!s && s.error().Is(desktop::kRunningFromTemp))
    return base::Fail(base::Error(web::kRunningFromTemp, s.error().Message()));
  return s;
}

// Start at login as the settings page sees it, over the seam.
class seamDesktop : public web::Desktop {
 public:
  base::Result<bool> Autostart() override { return desktopSeam().Autostart(); }
  // The "ms-settings:" page can never open here; the desktop's own page can.
  base::Status OpenStartupSettings() override {
    auto s = desktopSeam().OpenStartupSettings();
    if (!s && s.error().Is(desktop::kNoStartupSettings)) return base::Fail(web::kNoStartupSettings);
    return s;
  }
  base::Status SetAutostart(bool on) override { return fromTemp(desktopSeam().SetAutostart(on)); }
  base::Status AutostartPossible() override {
    auto& possible = desktopSeam().AutostartPossible;
    return possible ? fromTemp(possible()) : base::Status{};
  }
  // A package's start at login is the system's to manage.
  bool StartedByWindows() override { return desktopSeam().Packaged(); }
  bool Supported() override { return !desktopSeam().Packaged(); }
  base::Status OpenFolder(std::string_view folder) override {
    auto& open = desktopSeam().OpenFolder;
    if (!open) return base::Fail("desktop: folders can't be shown here");
    return open(folder);
  }
  base::Result<std::string> PickFolder(const base::Context& ctx) override {
    auto& pick = desktopSeam().PickFolder;
    if (!pick) return base::Fail("desktop: there's no folder box here");
    auto r = pick(ctx);
    if (!r && r.error().Is(desktop::kNoFolderChosen)) return base::Fail(web::kNoFolderChosen);
    return r;
  }
  std::vector<web::BackupPlace> BackupPlaces(const std::filesystem::path& dataDir) override {
    auto& places = desktopSeam().BackupPlaces;
    std::vector<web::BackupPlace> out;
    if (!places) return out;
    for (const auto& p : places(dataDir)) out.push_back({p.kind, p.label, p.path});
    return out;
  }
};

}  // namespace

DesktopSeam& desktopSeam() {
  static DesktopSeam seam{
      .OpenApp = [](std::string_view address) { return desktop::OpenApp(address); },
      .OpenBrowserApp = [](std::string_view address) { return desktop::OpenBrowserApp(address); },
      .StopListener = [](int port) { return desktop::StopListener(port); },
      .RunTray =
          [](const base::Context& ctx, std::function<void()> show, std::function<void()> quit,
             std::shared_ptr<desktop::StatusQueue> status) {
            return desktop::RunTray(ctx, std::move(show), std::move(quit), std::move(status));
          },
      .Autostart = [] { return desktop::Autostart(); },
      .SetAutostart = [](bool on) { return desktop::SetAutostart(on); },
      .AutostartPossible = [] { return desktop::AutostartPossible(); },
      .Packaged = [] { return desktop::Packaged(); },
      .OpenStartupSettings = [] { return desktop::OpenStartupSettings(); },
      .OpenFolder = [](std::string_view folder) { return desktop::OpenFolder(std::filesystem::path(folder)); },
      .PickFolder = [](const base::Context& ctx) { return desktop::PickFolder(ctx); },
      .BackupPlaces = [](const std::filesystem::path& dataDir) { return desktop::BackupPlaces(dataDir); },
  };
  return seam;
}

std::shared_ptr<web::Desktop> desktopControl() { return std::make_shared<seamDesktop>(); }

std::function<void(const base::Context&)> relinker(const std::shared_ptr<store::DB>& db) {
  return [db](const base::Context& ctx) {
    auto joined = store::RecheckExportLinks(*db, ctx);
    if (!joined) {
      if (!ctx.Done()) base::Logger()->warn("Export links: {}", joined.error().Message());
    } else if (!joined->empty()) {
      base::Logger()->info("Joined {} chat exports to the chats they share messages with", joined->size());
    }
    auto st = linker::Run(ctx, *db, {});
    if (!st) {
      if (!ctx.Done()) base::Logger()->warn("Linker: {}", st.error().Message());
      return;
    }
    if (st->Replies + st->ExportQuotes + st->Albums + st->Describes + st->Review > 0)
      base::Logger()->info("{}", linkedSummary(*st));
  };
}

base::Result<ReplayCount> replayPending(const base::Context& ctx, const std::shared_ptr<store::DB>& db) {
  auto r = listener::Replay(ctx, *db);
  if (r.error) return std::unexpected(*r.error);
  return ReplayCount{r.normalised, r.failed};
}

}  // namespace pel::cmd
