// The health page and the full archive check.

#include <filesystem>

#include "internal/care/care.h"
#include "internal/web/answers.h"
#include "internal/web/counts.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

int64_t fileSize(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<int64_t>(n);
}

}  // namespace

void apiHealth(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  auto rows = care::HealthRows(*srv.face.DB, rd.ctx(), care::Words{gapText, unknownKinds});
  base::OrderedJson missing = base::OrderedJson::array();
  for (const auto& row : rows) {
    base::OrderedJson o;
    if (!row.ChatID.empty()) o["chat"] = pp.chatTitle(row.ChatID, row.ChatName);
    if (!row.ChatID.empty()) o["chatId"] = row.ChatID;
    o["kind"] = row.Kind;
    o["text"] = row.Text;
    o["n"] = row.N;
    o["status"] = row.Status;
    if (!row.Actions.empty()) o["actions"] = row.Actions;
    missing.push_back(std::move(o));
  }
  int64_t messages = 0;
  mediaTotals media;
  if (auto c = rd.conn()) {
    // The kept per-chat totals count exactly the live messages that aren't
    // stubs; counting the rows would read the whole message table.
    if (auto t = keptTotals(**c, "")) messages = t->messages;
    if (auto m = mediaSummary(**c)) media = *m;
  }

  base::OrderedJson out;
  out["missing"] = std::move(missing);
  out["messages"] = messages;
  out["dbBytes"] = fileSize(srv.face.DB->Dir / "archive.db") + fileSize(srv.face.DB->Dir / "archive.db-wal");
  out["mediaBytes"] = media.Bytes;
  out["files"] = media.Stored;
  out["dir"] = srv.face.DB->Dir.string();
  auto last = base::OrderedJson::parse(rd.meta("last_check"), nullptr, false);
  out["lastCheck"] = last.is_object() ? last : base::OrderedJson();
  if (std::string quick = rd.meta("quick_check"); !quick.empty() && quick != "ok") out["fileProblem"] = quick;
  writeJSON(w, out);
}

void apiHealthCheck(Server::Impl& srv, Response& w, const Request&) {
  int64_t id = srv.jobs.start("check", "Checking the archive", [&srv](job& j) -> base::Status {
    auto outcome = care::CheckArchive(*srv.face.DB, base::Context::Background(),
                                      [&](std::string_view text, double pct) { srv.jobs.setProgress(j, text, pct); });
    if (!outcome.ok()) return base::Fail(outcome.problem);
    srv.jobs.setResult(j, care::CheckResult(outcome));
    return {};
  });
  writeJSON(w, base::OrderedJson{{"job", id}});
}

}  // namespace pel::web
