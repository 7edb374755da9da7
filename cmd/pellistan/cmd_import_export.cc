#include <fmt/format.h>

#include <chrono>

#include "cmd/pellistan/commands.h"
#include "internal/importexport/importexport.h"

namespace pel::cmd {
namespace {

using base::Fail;

// Seconds between the progress lines of a long write.
constexpr auto kProgressEvery = std::chrono::seconds(2);

// Progress of a long import on standard error: a line every few seconds while
// the write runs.
std::function<void(const importexport::Progress&)> progressLines(std::string path) {
  using clock = std::chrono::steady_clock;
  auto last = std::make_shared<clock::time_point>();
  return [path = std::move(path), last](const importexport::Progress& p) {
    if (p.Stage != "writing") return;
    const auto now = clock::now();
    if (p.Done == 0) {
      *last = now;
      return;
    }
    if (now - *last < kProgressEvery || p.Done == p.Total) return;
    *last = now;
    base::Logger()->info("{}: {} of {} entries written", path, p.Done, p.Total);
  };
}

void report(const std::string& path, const importexport::ImportResult& r, std::ostream& out) {
  out << fmt::format(
      "{} → {}: {} messages ({} new, {} already archived), {} quoted replies, {} media files stored, {} not in the "
      "export, {} deleted before capture\n",
      path, base::Quote(r.ChatName), r.Entries - r.System, r.Inserted, r.Merged, r.Quotes, r.MediaStored,
      r.MediaMissing, r.Deleted);
  if (!r.Unmentioned.empty()) {
    out << fmt::format("  {} files in the export aren't mentioned by any message and were not added: {}\n",
                       r.Unmentioned.size(), fmt::join(r.Unmentioned, ", "));
  }
  out << fmt::format("  times read in {}; dates {} ({})\n", r.TimeZone, importexport::orderWord(r.DateOrder),
                     r.DateWhy);
  for (const auto& w : r.Warnings) out << fmt::format("  ! {}\n", w);
  out << std::flush;
}

}  // namespace

base::Status cmdImportExport(const config& cfg, std::span<const std::string> args, std::ostream& out) {
  auto parsed = parseImportExportArgs(args);
  if (!parsed) return std::unexpected(parsed.error());
  importexport::Location zone = nullptr;  // this computer's
  if (!parsed->tz.empty()) {
    auto z = importexport::LoadLocation(parsed->tz);
    if (!z) return std::unexpected(z.error());
    zone = *z;
  }
  auto db = openDB(cfg);
  if (!db) return std::unexpected(db.error());
  CloseOnExit closer{*db};
  const auto ctx = base::Context::Background();
  for (const std::string& path : parsed->paths) {
    importexport::Options opts;
    opts.Chat = parsed->chat;
    opts.Location = zone;
    opts.Dates = parsed->dates;
    opts.OnProgress = progressLines(path);
    auto r = importexport::Import(ctx, **db, path, std::move(opts));
    if (!r) return Fail(path, r.error());
    report(path, *r, out);
  }
  return linkAndReport(**db, out);
}

}  // namespace pel::cmd
