#include <iostream>
#include <string>
#include <vector>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/cmd_import_backup.h"
#include "cmd/pellistan/config.h"
#include "internal/desktop/desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  pel::cmd::hidePasswordArgs({argv + 1, static_cast<size_t>(argc - 1)});
  pel::cmd::Console ui{pel::desktop::AttachParentConsole, pel::desktop::ShowError};
  return pel::cmd::runMain(pel::cmd::loadConfig(), args, std::cout, std::cerr, ui);
}
