#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "internal/desktop/desktop.h"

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

base::Status ShowError(std::string_view title, std::string_view text) {
  (void)title;  // a line on standard error has no frame to put it in
  std::string line = withoutNUL(text) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(base::OSError("write", "standard error", n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

bool AttachParentConsole() {
  // There is no console to attach to here: standard error is usable when it is
  // open for writing, whatever it leads to.
  int flags = ::fcntl(STDERR_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

}  // namespace pel::desktop
