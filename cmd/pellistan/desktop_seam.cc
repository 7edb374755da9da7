#include "cmd/pellistan/desktop_seam.h"

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace pel::cmd {
namespace {

// xdg-open with the address; the address must be a plain web address.
base::Status openInBrowser(std::string_view address) {
  bool web = address.starts_with("http://") || address.starts_with("https://");
  if (!web || address.find_first_of(" \t\r\n\"'") != std::string_view::npos)
    return base::Fail("desktop: not a web address: " + base::Quote(address));
  std::string prog = "xdg-open", arg(address);
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0)
    return base::Fail("open the pages: no browser started");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return base::Fail("open the pages: no browser started");
  return base::Ok();
}

// "Start with Windows" has no equivalent wired up on this system yet.
class noAutostart : public web::Desktop {
 public:
  base::Result<bool> Autostart() override { return false; }
  base::Status OpenStartupSettings() override { return base::Fail("start-up settings aren't available on this system"); }
  base::Status SetAutostart(bool) override { return base::Fail("starting with the system isn't available here yet"); }
  bool StartedByWindows() override { return false; }
  bool Supported() override { return false; }
};

}  // namespace

DesktopSeam& desktopSeam() {
  static DesktopSeam seam{
      .OpenApp = openInBrowser,
      .OpenBrowserApp = openInBrowser,
      .StopListener = [](int port) -> base::Result<std::vector<std::string>> {
        return base::Fail("closing what holds port " + std::to_string(port) + " isn't available on this system");
      },
      // No notification area here: the run lasts until its context ends.
      .RunTray = [](const base::Context& ctx, std::function<void()>, std::function<void()>) {
        while (ctx.SleepFor(std::chrono::hours(1))) {
        }
      },
  };
  return seam;
}

std::shared_ptr<web::Desktop> desktopControl() { return std::make_shared<noAutostart>(); }

std::function<void(const base::Context&)> relinker(const std::shared_ptr<store::DB>&) {
  return [](const base::Context&) {};
}

base::Result<ReplayCount> replayPending(const base::Context&, const std::shared_ptr<store::DB>&) {
  return ReplayCount{};
}

}  // namespace pel::cmd
