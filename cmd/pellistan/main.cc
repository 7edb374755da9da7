#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/cmd_import_backup.h"
#include "cmd/pellistan/config.h"
#include "internal/base/log.h"
#include "internal/desktop/desktop.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  pel::cmd::hidePasswordArgs({argv + 1, static_cast<size_t>(argc - 1)});
  pel::cmd::Console ui{pel::desktop::AttachParentConsole, pel::desktop::ShowError};
  const int rc = pel::cmd::runMain(pel::cmd::loadConfig(), args, std::cout, std::cerr, ui);
  // The archive is closed and the log written. A stopped server's threads (a
  // linked client's, a job's) may still be at work: the process ends here,
  // without destroying what they may still use.
  pel::base::Logger()->flush();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(rc);
}
