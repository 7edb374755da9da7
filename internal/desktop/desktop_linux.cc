#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/desktop/desktop.h"
#include "internal/desktop/gui.h"
#include "internal/desktop/message.h"
#include "internal/desktop/process.h"

namespace pel::desktop {
namespace {

std::string withoutNUL(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\0') out += c;
  }
  return out;
}

}  // namespace

base::Status showErrorWith(std::string_view title, std::string_view text, const base::Status& display,
                           const Runner& run) {
  if (!display) return base::Fail("no message box", display.error());
  // The text is the program's own error, which may hold anything: it goes in
  // as one argument and without markup.
  command c{"zenity", {"--error", "--no-markup", "--title=" + withoutNUL(title), "--text=" + withoutNUL(text)}};
  auto r = run(base::Context::Background(), c, std::chrono::hours(24 * 365));
  if (!r.err) return base::Fail("no message box", r.err.error());
  // 0: closed with its button; 1: closed with the window's own close button.
  if (r.exit_code != 0 && r.exit_code != 1) {
    return base::Fail("no message box: zenity failed with exit status " + std::to_string(r.exit_code));
  }
  return {};
}

base::Status ShowError(std::string_view title, std::string_view text) {
  // Starting GTK here proves that the display can be opened, which zenity's
  // exit status alone wouldn't tell apart from a closed box.
  return showErrorWith(title, text, gui::Start(), runCapture);
}

bool AttachParentConsole() {
  // There is no console to attach to here: standard error is usable when it is
  // open for writing, whatever it leads to.
  int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

base::Status OpenURI(std::string_view uri) {
  if (!uri.starts_with("ms-settings:"))
    return base::Fail("desktop: only the system's settings pages can be opened this way");
  return base::Fail("desktop: " + quoteText(uri) + " can't be opened on this computer");
}

base::Status OpenFolder(const std::filesystem::path& folder) {
  auto c = folderCommand(folder);
  if (!c) return base::Fail(c.error());
  // xdg-open hands the folder to the desktop's file manager and ends; one that
  // finds no way to open it ends at once with a failure.
  return startWatched(*c, helperSettle());
}

}  // namespace pel::desktop
