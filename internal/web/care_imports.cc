// The import pages: what can be and has been brought in, and the jobs that
// bring in an iPhone backup or an uploaded chat export.

#include <filesystem>

#include "internal/care/care.h"
#include "internal/importexport/importexport.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/iosimport/iosimport.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

constexpr std::string_view kChooseBackup = "Choose a backup first.";
constexpr std::string_view kUploadLowDisk =
    "There isn't enough free space on the archive's drive for these files. Free some space and try again.";

base::OrderedJson lastFailure(std::string_view stored) {
  auto o = base::ParseJSON(stored);
  if (!o || !o->is_object()) return nullptr;
  auto title = o->find("title");
  if (title == o->end() || !title->is_string() || title->get<std::string>().empty()) return nullptr;
  auto error = o->find("error");
  auto at = o->find("at");
  base::OrderedJson out;
  out["title"] = title->get<std::string>();
  out["error"] = error != o->end() && error->is_string() ? error->get<std::string>() : std::string();
  out["at"] = at != o->end() && at->is_number_integer() ? at->get<int64_t>() : int64_t{0};
  return out;
}

}  // namespace

void apiImports(Server::Impl& srv, Response& w, const Request& r) {
  const base::Context ctx = readingCtx(r.ctx);
  auto roots = iosbackup::DefaultBackupRoots();
  base::OrderedJson backups = base::OrderedJson::array();
  for (const auto& b : care::Backups(*srv.face.DB, ctx, roots)) {
    base::OrderedJson o;
    o["dir"] = b.Dir;
    o["device"] = b.Device;
    if (!b.Model.empty()) o["model"] = b.Model;
    if (!b.IOS.empty()) o["ios"] = b.IOS;
    o["date"] = b.Date;
    o["encrypted"] = b.Encrypted;
    if (b.Imported != 0) o["imported"] = b.Imported;
    backups.push_back(std::move(o));
  }
  base::OrderedJson runs = base::OrderedJson::array();
  for (const auto& run : care::Runs(*srv.face.DB, ctx))
    runs.push_back(base::OrderedJson{{"kind", run.Kind}, {"name", run.Name}, {"at", run.At}, {"summary", run.Summary}});
  base::OrderedJson jobs = base::OrderedJson::array();
  for (const auto& j : srv.jobs.list()) jobs.push_back(JobJSON(j));

  base::OrderedJson out;
  out["backups"] = std::move(backups);
  out["runs"] = std::move(runs);
  out["jobs"] = std::move(jobs);
  out["roots"] = roots;
  if (auto failure = lastFailure(srv.face.DB->Meta(ctx, "last_failed_job")); !failure.is_null())
    out["lastFailure"] = failure;
  writeJSON(w, out);
}

void apiImportBackup(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string dir, password;
  if (!body || !textField(*body, "dir", dir) || !textField(*body, "password", password)) {
    apiError(w, 400, kChooseBackup);
    return;
  }
  dir = std::string(base::TrimSpace(dir));
  if (dir.empty()) {
    apiError(w, 400, kChooseBackup);
    return;
  }
  // A folder that can't be read still starts the job: the importer words why.
  if (auto info = iosbackup::ReadInfo(dir); info && info->Encrypted && password.empty()) {
    apiError(w, 400, "This backup is protected with a password. Type it in to bring the messages in.");
    return;
  }
  int64_t id =
      srv.jobs.start("backup", "Bringing in your iPhone backup", [&srv, dir, password](job& j) -> base::Status {
        iosimport::Options opts;
        opts.password = password;
        opts.progress = [&](std::string_view stage, int64_t done, int64_t total, int64_t stored, int64_t, int64_t) {
          auto [text, pct] = care::BackupProgress(stage, done, total, stored);
          srv.jobs.setProgress(j, text, pct);
        };
        auto res = iosimport::Import(base::Context::Background(), *srv.face.DB, dir, opts);
        if (!res) {
          base::Logger()->warn("iPhone backup {}: {}", dir, res.error().Message());
          return base::Fail(care::BackupFailure(res.error()));
        }
        srv.jobs.setResult(j, care::BackupResult(*res));
        return {};
      });
  writeJSON(w, base::OrderedJson{{"job", id}});
}

void apiImportExport(Server::Impl& srv, Response& w, const Request& r) {
  auto folder = care::UploadFolder::Make(srv.face.DB->Dir);
  if (!folder && folder.error().Is(care::kUploadLowDisk)) {
    apiError(w, 507, kUploadLowDisk);
    return;
  }
  if (!folder) {
    failed(w, r, 500, kReadFailed, folder.error());
    return;
  }
  std::shared_ptr<care::UploadFolder> up = std::move(*folder);
  if (auto length = parseInt(r.Header("Content-Length")); length && *length > 0) {
    if (!up->Fits(static_cast<uint64_t>(*length))) {
      w.closeConnection = true;
      apiError(w, 507, kUploadLowDisk);
      return;
    }
  }
  auto form = r.ReadForm(UINT64_MAX, [&](const FormPartHead& part) -> BodySink {
    if (part.name != "files") return {};
    return up->Start(part.filename);
  });
  base::Status finished = form ? up->Finish() : base::Status{};
  if (up->Failure() && up->Failure()->Is(care::kUploadLowDisk)) {
    w.closeConnection = true;
    apiError(w, 507, kUploadLowDisk);
    return;
  }
  if (!form || !finished || up->Failure()) {
    // A file's failure stopped the form, and is logged by its reason alone:
    // the log names no file of the upload (a file's name often names a chat).
    failed(w, r, 400, "The files couldn't be read. Try choosing them again.",
           up->Failure() ? base::Error(up->Failure()->Reason())
           : !form       ? form.error()
                         : base::Error(finished.error().Reason()));
    return;
  }
  if (up->Names().empty()) {
    apiError(w, 400, "Choose the exported chat first (the .zip or .txt file).");
    return;
  }
  std::string chat, dates;
  for (const auto& field : *form) {
    if (field.name == "chat" && chat.empty()) chat = std::string(base::TrimSpace(field.value));
    if (field.name == "dates" && dates.empty()) dates = std::string(base::TrimSpace(field.value));
  }
  if (!dates.empty() && dates != "dmy" && dates != "mdy") {
    apiError(w, 400, "Choose day first or month first for the dates.");
    return;
  }
  std::filesystem::path path = up->ImportPath();
  std::string display = up->DisplayName();
  int64_t id = srv.jobs.start("export", "Bringing in " + display,
                              [&srv, up, path, chat, dates, display](job& j) -> base::Status {
                                // The upload's folder goes on every way out of the job.
                                struct removeAtEnd {
                                  care::UploadFolder& u;
                                  ~removeAtEnd() { u.Remove(); }
                                } cleanup{*up};
                                srv.jobs.setProgress(j, "Reading the chat", 0);
                                importexport::Options opts;
                                opts.Chat = chat;
                                opts.FileName = display;
                                opts.Dates = dates;
                                const base::Context ctx = srv.jobs.context(j);
                                auto res = importexport::Import(ctx, *srv.face.DB, path, opts);
                                if (!res) {
                                  // The log reaches the problem report: it names the job and what went
                                  // wrong, never a file (its name often names a chat), the chat, nor a
                                  // line the reader quotes.
                                  base::Logger()->warn("job {} chat export: {}", j.ID, res.error().Reason());
                                  // Asked to stop: whatever the import was doing then failed for it.
                                  return base::Fail(care::ExportFailure(ctx.Done() ? ctx.Err().error() : res.error()));
                                }
                                srv.jobs.setResult(j, care::ExportResult(*res));
                                srv.cases.forget();
                                return {};
                              });
  writeJSON(w, base::OrderedJson{{"job", id}});
}

}  // namespace pel::web
