// The replay command: message events saved raw-only are normalised again.
#include <fmt/format.h>

#include "cmd/pellistan/commands.h"
#include "internal/listener/listener.h"

namespace pel::cmd {

base::Status cmdReplay(const config& cfg, std::ostream& out) {
  auto db = openDB(cfg);
  if (!db) return std::unexpected(db.error());
  CloseOnExit close{*db};
  auto r = listener::Replay(base::Context::Background(), **db);
  if (r.error) return std::unexpected(*r.error);
  out << fmt::format("Re-processed {} saved messages; {} still failing\n", r.normalised, r.failed) << std::flush;
  return {};
}

}  // namespace pel::cmd
