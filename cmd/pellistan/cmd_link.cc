// The link command, and the relinking every import ends with.
#include <fmt/format.h>

#include "cmd/pellistan/commands.h"
#include "internal/linker/linker.h"
#include "internal/store/export_link.h"

namespace pel::cmd {

base::Status linkAndReport(store::DB& db, std::ostream& out) {
  const auto ctx = base::Context::Background();
  auto joined = store::RecheckExportLinks(db, ctx);
  if (!joined) return std::unexpected(joined.error());
  if (!joined->empty()) {
    out << fmt::format("joined {} chat exports to the chats they share messages with\n", joined->size()) << std::flush;
  }
  auto st = linker::Run(ctx, db, {});
  if (!st) return std::unexpected(st.error());
  out << linkedSummary(*st) << "\n" << std::flush;
  return {};
}

std::string linkedSummary(const linker::Stats& st) {
  return fmt::format("Linked: {} reply quotes, {} albums ({} files), {} captions; {} unsure links waiting in Review",
                     st.Replies + st.ExportQuotes, st.Albums, st.AlbumMembers, st.Describes, st.Review);
}

base::Status cmdLink(const config& cfg, std::ostream& out) {
  auto db = openDB(cfg);
  if (!db) return std::unexpected(db.error());
  auto s = linkAndReport(**db, out);
  (*db)->Close();
  return s;
}

}  // namespace pel::cmd
