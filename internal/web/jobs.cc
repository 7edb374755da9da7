#include "internal/web/jobs.h"

#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>

#include "internal/store/db.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

constexpr int64_t kListedForMS = 15 * 60 * 1000;

// The failure object stored under "last_failed_job", HTML characters escaped.
std::string failureObject(const job& j) {
  base::OrderedJson o;
  o["at"] = j.Finished;
  o["error"] = j.Err;
  o["title"] = j.Title;
  return escapeHTMLInJSON(base::DumpJSON(o));
}

}  // namespace

base::OrderedJson JobJSON(const job& j) {
  base::OrderedJson o;
  o["id"] = j.ID;
  o["kind"] = j.Kind;
  o["title"] = j.Title;
  if (!j.Progress.empty()) o["progress"] = j.Progress;
  if (j.Pct != 0) o["pct"] = j.Pct;
  if (!j.Result.empty()) o["result"] = j.Result;
  if (!j.Err.empty()) o["error"] = j.Err;
  if (j.Stopped) o["stopped"] = true;
  o["done"] = j.Done;
  o["started"] = j.Started;
  if (j.Finished != 0) o["finished"] = j.Finished;
  return o;
}

Jobs::~Jobs() {
  {
    std::lock_guard lock(mu_);
    for (auto& [id, stop] : stops_) stop.second();
  }
  wait();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

int64_t Jobs::start(std::string_view kind, std::string_view title, JobBody body) {
  auto j = std::make_shared<job>();
  std::lock_guard lock(mu_);
  j->ID = ++nextID_;
  j->Kind = std::string(kind);
  j->Title = std::string(title);
  j->Progress = "Starting";
  j->Started = base::NowMS();
  jobs_.push_back(j);
  stops_.emplace(j->ID, base::Context::Background().WithCancel());
  ++running_;
  threads_.emplace_back([this, j, body = std::move(body)] { run(j, body); });
  return j->ID;
}

void Jobs::run(const std::shared_ptr<job>& j, const JobBody& body) {
  base::Status result;
  try {
    result = body(*j);
  } catch (...) {
    std::string what = base::CurrentExceptionText();
    base::Logger()->error("job {} panicked: {}", j->Kind, what);
    result = base::Fail(
        fmt::format("something went wrong inside Pellistan ({}); nothing was changed by the failed part", what));
  }
  if (result && j->Kind != "check" && j->Kind != "backup") {
    setProgress(*j, "Matching photos with the messages about them", 0.98);
    if (face_.Relink) {
      try {
        face_.Relink(base::Context::Background());
      } catch (...) {
        base::Logger()->error("job {} relink: {}", j->Kind, base::CurrentExceptionText());
      }
    }
    // An import changes the shape of the archive: the planner's statistics
    // follow it.
    if (face_.DB) {
      if (auto s = face_.DB->Optimize(base::Context::Background()); !s)
        base::Logger()->warn("job {} optimize: {}", j->Kind, s.error().Message());
    }
  }
  cases_.forget();
#if defined(__GLIBC__)
  // An import's or a backup's working state (the export's text and entries,
  // the linker's rows, the write's page cache) is large and freed by now;
  // its pages go back to the system rather than stay in this thread's arena.
  ::malloc_trim(0);
#endif
  job done;
  {
    std::lock_guard lock(mu_);
    j->Done = true;
    j->Finished = base::NowMS();
    j->Progress.clear();
    if (!result) j->Err = result.error().Message();
    // A job that gave up because the user asked it to stop did what was
    // asked: that is no failure to warn about. One the server's end stopped
    // is, since the user learns of it only from the warning.
    j->Stopped = !result && j->StopAsked;
    done = *j;
  }
  if (done.Kind != "check" && !done.Stopped && face_.DB) {
    std::string value = result ? std::string() : failureObject(done);
    if (!result || !face_.DB->Meta("last_failed_job").empty()) {
      (void)face_.DB->Write(base::Context::Background(),
                            [&](store::Tx& tx) { return tx.SetMeta("last_failed_job", value); });
    }
  }
  std::lock_guard lock(mu_);
  stops_.erase(j->ID);
  --running_;
  done_.notify_all();
}

base::Context Jobs::context(const job& j) {
  std::lock_guard lock(mu_);
  auto it = stops_.find(j.ID);
  return it == stops_.end() ? base::Context() : it->second.first;
}

Jobs::Stopping Jobs::cancel(int64_t id) {
  std::lock_guard lock(mu_);
  // Ids are handed out one after another from 1 and never reused.
  if (id <= 0 || id > nextID_) return Stopping::none;
  auto it = stops_.find(id);
  if (it == stops_.end()) return Stopping::ended;
  jobs_[id - 1]->StopAsked = true;
  it->second.second();
  return Stopping::asked;
}

void Jobs::setProgress(job& j, std::string_view text, double pct) {
  std::lock_guard lock(mu_);
  j.Progress = std::string(text);
  j.Pct = pct;
}

void Jobs::setResult(job& j, std::string_view text) {
  std::lock_guard lock(mu_);
  j.Result = std::string(text);
}

std::vector<job> Jobs::list() {
  std::lock_guard lock(mu_);
  int64_t cutoff = base::NowMS() - kListedForMS;
  std::vector<job> out;
  for (auto it = jobs_.rbegin(); it != jobs_.rend(); ++it) {
    const job& j = **it;
    if (j.Done && j.Finished <= cutoff) continue;
    out.push_back(j);
  }
  return out;
}

std::vector<job> Jobs::all() {
  std::lock_guard lock(mu_);
  std::vector<job> out;
  for (const auto& j : jobs_) out.push_back(*j);
  return out;
}

bool Jobs::backupRunning() {
  std::lock_guard lock(mu_);
  return std::ranges::any_of(jobs_, [](const auto& j) { return j->Kind == "backup" && !j->Done; });
}

void Jobs::wait() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace pel::web
