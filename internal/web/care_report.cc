// The problem report: the program's own notes as a zip, streamed while it is
// made.

#include <fmt/format.h>

#include "internal/care/care.h"
#include "internal/web/answers.h"
#include "internal/web/backups.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

// Every text inside j with its numbers masked.
void maskTexts(base::Json& j) {
  if (j.is_string()) {
    j = care::MaskNumbers(j.get<std::string>());
  } else if (j.is_structured()) {
    for (auto& v : j) maskTexts(v);
  }
}

std::string compilerName() {
#if defined(__clang__)
  return fmt::format("clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "unknown";
#endif
}

constexpr const char* kLogs[] = {"pellistan.log", "pellistan.old.log", "listener.log", "listener.old.log"};

}  // namespace

void apiProblemReport(Server::Impl& srv, Response& w, const Request& r) {
  const int64_t now = base::NowMS();
  w.SetHeader("Content-Type", "application/zip");
  w.SetHeader("Cache-Control", "no-store");
  w.SetHeader("Content-Disposition",
              "attachment; filename=\"Pellistan problem report " + care::ReportStamp(now) + ".zip\"");

  base::Json linkRec = base::Json::parse(base::DumpJSON(srv.link(false)), nullptr, false);
  if (linkRec.is_object()) {
    if (auto it = linkRec.find("account"); it != linkRec.end() && it->is_string())
      *it = care::MaskAccount(it->get<std::string>());
    linkRec.erase("name");
    linkRec.erase("qr");
    linkRec.erase("code");
  }
  care::ReportFacts facts = care::ReadReportFacts(*srv.face.DB, readingCtx(r.ctx));
  base::Json jobs;
  for (const auto& j : srv.jobs.all()) {
    care::JobFacts rec{j.ID, j.Kind, j.Done, !j.Err.empty(), j.Started, j.Finished};
    jobs.push_back(base::Json::parse(base::DumpJSON(care::ReportJob(rec))));
  }

  // base::Json keeps its keys in alphabetical order.
  base::Json summary;
  summary["version"] = Version();
  summary["os"] = "linux/amd64";
  summary["compiler"] = compilerName();
  summary["folder"] = srv.face.DB->Dir.string();
  summary["link"] = std::move(linkRec);
  summary["disk"] = base::Json::parse(
      base::DumpJSON(care::ToJSON(care::Disk(srv.face.DB->Dir, care::CurrentUsage(srv.face.DB->Dir, false).Total))));
  summary["usage"] = base::Json::parse(base::DumpJSON(care::ToJSON(care::CurrentUsage(srv.face.DB->Dir, false))));
  summary["counts"] = base::Json::parse(base::DumpJSON(facts.counts));
  summary["gaps"] = base::Json::parse(base::DumpJSON(facts.gaps));
  summary["notes"] = base::Json::parse(base::DumpJSON(facts.notes));
  summary["jobs"] = std::move(jobs);
  {
    reader rd(srv.face.DB, r.ctx);
    summary["backup"] = base::Json::parse(base::DumpJSON(srv.backups.state(rd)));
  }
  // Numbers can stand in any text (errors name addresses); the time the
  // report was made is the one text kept whole.
  maskTexts(summary);
  summary["made"] = care::LocalRFC3339(now);

  std::string json = summary.dump(2, ' ', false, base::Json::error_handler_t::replace) + "\n";
  std::filesystem::path logs = srv.face.DB->Dir / "logs";
  w.stream = [json = std::move(json), logs, now](BodyWriter& out) {
    // A 4096-byte buffer between the zip and the answer.
    std::string pending;
    auto send = [&](std::string_view b) {
      pending.append(b);
      if (pending.size() < 4096) return !out.Gone();
      bool ok = out.Write(pending);
      pending.clear();
      return ok;
    };
    {
      care::ZipStream zip(send, int64_t{32} << 20, 6);
      const int64_t at = now / 1000;
      (void)zip.Add("summary.json", json, true, at);
      for (const char* name : kLogs) {
        if (out.Gone()) break;
        if (auto tail = care::LogTail(logs / name, 4000)) (void)zip.Add(std::string("logs/") + name, *tail, true, at);
      }
      (void)zip.Add("README.txt", care::ReportReadme(now), true, at);
      (void)zip.Close();
    }
    if (!pending.empty()) out.Write(pending);
  };
}

}  // namespace pel::web
