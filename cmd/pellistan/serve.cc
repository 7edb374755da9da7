#include "cmd/pellistan/serve.h"

#include <iostream>

#include "cmd/pellistan/commands.h"
#include "internal/desktop/desktop.h"

namespace pel::cmd {

// Serving is not in this build yet: a start that fails at once, reported the
// way every failed start is (a box, else standard error).
int runServe(const config& cfg, std::span<const std::string> args) {
  (void)cfg;
  (void)args;
  std::string message = "Pellistan couldn't start: " + notInThisBuild("serve").Message() + ".";
  if (!desktop::ShowError("Pellistan", message)) std::cerr << message << std::endl;
  return 1;
}

}  // namespace pel::cmd
