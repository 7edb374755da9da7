#pragma once
// Background jobs: an import, a backup or a check that runs on a thread of its
// own while the pages show its progress.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/base.h"

namespace pel::web {

class Server;
class CaseIndex;

// One background job as the pages see it.
struct job {
  int64_t ID = 0;
  std::string Kind;      // "export", "backup" or "check"
  std::string Title;     // what the job does, for the user
  std::string Progress;  // the current step; "Starting" at first, emptied at the end
  double Pct = 0;        // fraction done, 0 to 1
  std::string Result;    // what the job achieved, for the user
  std::string Err;       // why it failed, for the user
  bool Done = false;
  bool StopAsked = false;  // cancel asked it to stop
  bool Stopped = false;    // ended unfinished because cancel asked it to stop
  int64_t Started = 0;     // ms since the epoch
  int64_t Finished = 0;    // ms since the epoch, 0 while running
};
// The job's JSON record (keys id, kind, title, progress, pct, result, error,
// stopped, done, started, finished; the optional ones left out when empty, 0
// or false).
base::OrderedJson JobJSON(const job& j);

// A job's body: reports through setProgress and setResult, and returns a
// sentence for the user as its error.
using JobBody = std::function<base::Status(job&)>;

// The jobs of one server. After an import job the face's Relink runs and the
// case index is dropped. Any thread.
class Jobs {
 public:
  Jobs(const Server& face, CaseIndex& cases) : face_(face), cases_(cases) {}
  // Asks every running job to stop and waits for them.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  // Returns the new id at once; the body runs on a thread of its own.
  int64_t start(std::string_view kind, std::string_view title, JobBody body);
  // The context of a running job's body: cancelled by cancel, and for every
  // job when the server goes. A body passes it to its long work.
  base::Context context(const job& j);
  // What asking a job to stop found.
  enum class Stopping { asked, ended, none };
  // Asks the job to stop: asked when it runs, ended when it was a job of
  // this server that is done, none when no job ever had the id.
  Stopping cancel(int64_t id);
  void setProgress(job& j, std::string_view text, double pct);
  void setResult(job& j, std::string_view text);
  // Copies of the jobs, newest first, without those done 15 minutes ago or
  // earlier.
  std::vector<job> list();
  // Blocks until every job started so far is done (tests).
  void wait();
  // Every job since the start, oldest first, done long ago or not.
  std::vector<job> all();
  // Whether a job of kind "backup" (a backup, or an iPhone backup's import)
  // is not done.
  bool backupRunning();

 private:
  void run(const std::shared_ptr<job>& j, const JobBody& body);

  const Server& face_;
  CaseIndex& cases_;
  // mu_ guards jobs_, stops_, nextID_, running_ and threads_ (done_ waits on
  // it); a leaf, held only for short copies and updates, never across archive
  // work or a job's body. Backups::mu_ is taken before it.
  std::mutex mu_;
  std::vector<std::shared_ptr<job>> jobs_;
  // The running jobs' contexts and what cancels each, by job id.
  std::map<int64_t, std::pair<base::Context, std::function<void()>>> stops_;
  int64_t nextID_ = 0;
  int running_ = 0;  // jobs not yet done
  std::condition_variable done_;
  std::vector<std::jthread> threads_;
};

}  // namespace pel::web
