#pragma once
// The web server's state and the operations every page handler shares: the
// route table (Handler), the JSON answers and memos, and background jobs.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/base.h"
#include "internal/care/care.h"
#include "internal/media/media.h"
#include "internal/store/db.h"
#include "internal/web/chats.h"
#include "internal/web/deleted_keys.h"
#include "internal/web/guard.h"
#include "internal/web/http.h"
#include "internal/web/live.h"
#include "internal/web/media_keys.h"
#include "internal/web/posts_kept.h"
#include "internal/web/unit_keys.h"

namespace pel::listener {
class Listener;
}
namespace pel::cases {
struct Index;
class Builder;
}
namespace pel::media {
class Thumbs;
}

namespace pel::web {

struct searchTally;
struct matchOrder;

// The program's version as the pages and downloads show it: "dev" until the
// shell sets it, before it builds the handler.
std::string Version();
void SetVersion(std::string_view v);

// OpenStartupSettings: this system has no settings page for the programs
// started at log-in.
inline constexpr base::Sentinel kNoStartupSettings{"no settings page for the programs started at log-in"};
// PickFolder: the user closed the folder box without a folder.
inline constexpr base::Sentinel kNoFolderChosen{"no folder chosen"};

// A suggested backup folder: kind "gdrive", "drive" or "onedrive", the
// words shown, and the path (which need not exist yet).
struct BackupPlace {
  std::string kind, label, path;
};

// What the web server needs of the desktop; the shell answers it through the
// desktop layer. Any thread.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Whether the program starts at login.
  virtual base::Result<bool> Autostart() = 0;
  // Opens the system's settings page for programs started at log-on;
  // kNoStartupSettings when there is none.
  virtual base::Status OpenStartupSettings() = 0;
  // Switches starting at login on or off.
  virtual base::Status SetAutostart(bool on) = 0;
  // True when the system itself manages this copy's start (a packaged install).
  virtual bool StartedByWindows() = 0;
  // Whether SetAutostart can be used.
  virtual bool Supported() = 0;
  // Shows a folder in the system's file manager and returns without waiting
  // for it. A desktop that can't fails.
  virtual base::Status OpenFolder(std::string_view folder);
  // Shows the folder box and answers the chosen folder; kNoFolderChosen when
  // the user closed it. A desktop without one fails.
  virtual base::Result<std::string> PickFolder(const base::Context& ctx);
  // Suggested backup folders for the data folder; none by default.
  virtual std::vector<BackupPlace> BackupPlaces(const std::filesystem::path& dataDir);
};

// Shows a folder in the file manager through desktop (care_settings.cc): the
// error of starting it; none once it runs. No desktop fails.
[[nodiscard]] base::Status openFolder(Desktop* desktop, std::string_view folder);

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
  bool StopAsked = false;  // cancelJob asked it to stop
  bool Stopped = false;    // ended unfinished because cancelJob asked it to stop
  int64_t Started = 0;   // ms since the epoch
  int64_t Finished = 0;  // ms since the epoch, 0 while running
};
// The job's JSON record (keys id, kind, title, progress, pct, result, error,
// stopped, done, started, finished; the optional ones left out when empty, 0
// or false).
base::OrderedJson JobJSON(const job& j);

// A job's body: reports through setProgress and setResult, and returns a
// sentence for the user as its error.
using JobBody = std::function<base::Status(job&)>;

class Server {
 public:
  Server() = default;
  // Waits for running jobs (tests end them this way; serving never destroys its
  // server).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set by the shell before Handler is built and never changed afterwards, so
  // handlers read them without a lock.
  std::shared_ptr<store::DB> DB;
  std::shared_ptr<listener::Listener> Listener;  // none without live capture
  std::shared_ptr<web::Desktop> Desktop;
  std::string AccessKey;  // this run's key, 48 lower-case hex digits
  // Where the pages are served, "127.0.0.1:" and the port; links written into
  // downloaded files point here. Empty: "127.0.0.1".
  std::string Addr;
  // The tickets that /open takes in place of the key (the shell issues them
  // when it opens the window). None: /open lets nobody in.
  std::shared_ptr<OpenTickets> Tickets;
  // The relinking that follows every successful import job: the archive's
  // export-link recheck, then the linker over all chats. Errors are the
  // callee's to log. Unset: nothing runs.
  std::function<void(const base::Context&)> Relink;
  // Stand-ins for live capture and the case-index build (tests). LiveLink
  // unset: the Listener above. Cases unset: the server's own cases::Builder.
  std::shared_ptr<web::Live> LiveLink;
  std::shared_ptr<web::Complaints> Cases;
  // The mount table the backup folder's checks read (tests give their own).
  // Unset: the system's.
  std::function<std::vector<care::Mount>()> MountTable;
  // How many matches the searches' kept orders hold at most together, 16
  // bytes each; the newest search keeps its order whatever its size.
  int64_t SearchOrderBudget = 4'000'000;

  // The whole HTTP handler: the route table inside the access gate inside the
  // loopback guard. An empty AccessKey installs a gate that refuses everything.
  // Build once, after the fields above are set.
  HandlerFunc Handler();
  // The route table alone, for tests of the routes.
  std::vector<std::string> Routes();

  // The access gate around next (guard.cc).
  HandlerFunc locked(HandlerFunc next);
  // Whether text is this run's key: false for an empty text or an empty key;
  // compared in constant time.
  bool keyMatches(std::string_view text) const;

  // JSON memos keyed on the archive's change generation (answers.cc): the
  // bytes of compute()'s value, reused while the generation stands and for
  // less than 120 s. Escapes <, > and &. Only a computation that finished is
  // stored: when compute fails (a read error, the request's deadline) the
  // older memo of the name is answered if there is one, else compute's error.
  [[nodiscard]] base::Result<std::string> memoJSON(std::string_view name,
                                                   const std::function<base::Result<base::OrderedJson>()>& compute);
  // The same for a compute that gives the encoded bytes itself, escaped as
  // memoJSON escapes them; the bytes are shared with the memo, never copied.
  using memoBytes = std::shared_ptr<const std::string>;
  [[nodiscard]] base::Result<memoBytes> memoRaw(std::string_view name,
                                                const std::function<base::Result<std::string>()>& compute);
  void forget(std::string_view name);
  // Begins reading what the media grid, the units list and the posts view
  // keep of the messages (media_keys.h, unit_keys.h, posts_kept.h) in the
  // background, so that the first requests find it; with wait, returns once
  // it is read. Serving calls it once the archive is open.
  void PrepareKeys(bool wait = false);
  // Drops the kept case index: the next caseIndex builds afresh. Waits for a
  // build in progress, whose result is then dropped. Never inside a Write.
  void forgetCases();
  // After a decision's write (seen: what it saw): applies it to the kept
  // index in place when nothing else the index reads changed meanwhile, else
  // drops the index as forgetCases does. Either way the next caseIndex
  // reflects the decision.
  void decided(const cases::Versions& seen);
  // The case index: the kept one while the archive is unchanged or it is
  // younger than 60 s, else a new build (one build for all who wait). A
  // failed build returns its error and keeps the older index. The build runs
  // on a context of its own, so a request that goes away doesn't fail it for
  // the others. Never inside a Write. ctx is the caller's; the build's reads
  // end when the archive closes.
  [[nodiscard]] base::Result<std::shared_ptr<const cases::Index>> caseIndex(const base::Context& ctx);
  // The message ids of a case's evidence, in its order, and the case's title
  // ("Case", " SR " and the SR, a blank and the barcode); none and "" when
  // the index can't be had or no case has the key (cases_export.cc).
  std::pair<std::vector<int64_t>, std::string> caseMessageIDs(const base::Context& ctx, std::string_view key);
  // Live capture as the pages use it: LiveLink, else the Listener; null
  // without live capture.
  std::shared_ptr<web::Live> live() const;

  // The background barcode scan of photos (scans.cc): a pass of scanPhotos
  // every 15 s, the first 15 s after the start, until ctx ends. The shell runs
  // it once on a thread of its own.
  void ScanPhotos(const base::Context& ctx);
  // One pass over at most n photos; drops the case index when one gave a code.
  void scanPhotos(const base::Context& ctx, int n);

  // Background jobs (jobs.cc). startJob returns the new id at once; the body
  // runs on a thread of its own.
  int64_t startJob(std::string_view kind, std::string_view title, JobBody body);
  // The context of a running job's body: cancelled by cancelJob, and for every
  // job when the server goes. A body passes it to its long work.
  base::Context jobContext(const job& j);
  // What asking a job to stop found.
  enum class Stopping { asked, ended, none };
  // Asks the job to stop: asked when it runs, ended when it was a job of
  // this server that is done, none when no job ever had the id.
  Stopping cancelJob(int64_t id);
  void setProgress(job& j, std::string_view text, double pct);
  void setResult(job& j, std::string_view text);
  // Copies of the jobs, newest first, without those done 15 minutes ago or
  // earlier.
  std::vector<job> jobList();
  // Blocks until every job started so far is done (tests).
  void waitJobs();
  // Every job since the start, oldest first, done long ago or not.
  std::vector<job> allJobs();
  // Whether a job of kind "backup" (a backup, or an iPhone backup's import)
  // is not done.
  bool backupRunning();

  // The archive backup (care_backup.cc). startBackup starts the job into the
  // cleaned folder and answers its id, or 0 while a job of kind "backup"
  // runs; the look and the start are one step, so two never overlap.
  // beforeStart runs inside that step once the backup is sure to start (the
  // settings of the request that asked for it), never for a refused one.
  int64_t startBackup(const std::string& folder, const std::function<void()>& beforeStart = {});
  // The daily backup: autoBackupTick every 10 minutes, the first 10 minutes
  // after the start, until ctx ends. The shell runs it on a thread of its own.
  void AutoBackup(const base::Context& ctx);
  // One look of the daily backup: the job's id when it started one, else 0.
  int64_t autoBackupTick();
  // The mount table of MountTable, else the system's.
  std::vector<care::Mount> mounts();
  // The backup settings and last result, with running (care_storage.cc).
  base::OrderedJson backupState();
  // Makes the chat's copy zip at target through the export handler, as its
  // download would be (care_backup.cc).
  [[nodiscard]] base::Status writeChatCopy(const base::Context& ctx, std::string_view chatID, std::string_view title,
                                           const std::filesystem::path& target);

  // ---- Page handlers, in the order of the route table. Each group lives in
  // the file named beside it.
  // link.cc
  void apiStatus(Response& w, const Request& r);
  void apiLink(Response& w, const Request& r);
  void apiLinkAction(Response& w, const Request& r);
  // home.cc
  void apiHome(Response& w, const Request& r);
  // chats.cc
  void apiChats(Response& w, const Request& r);
  void apiChat(Response& w, const Request& r);
  // chat_actions.cc
  void apiChatKeep(Response& w, const Request& r);
  void apiChatPin(Response& w, const Request& r);
  void apiChatRole(Response& w, const Request& r);
  void apiChatHistory(Response& w, const Request& r);
  // scans.cc
  void apiScanNext(Response& w, const Request& r);
  void apiScanStatus(Response& w, const Request& r);
  void apiScanFrame(Response& w, const Request& r);
  void apiScanDone(Response& w, const Request& r);
  // people.cc
  void apiPersonTrack(Response& w, const Request& r);
  void apiPeople(Response& w, const Request& r);
  void apiPersonDetail(Response& w, const Request& r);
  // messages.cc
  void apiMessages(Response& w, const Request& r);
  void apiFind(Response& w, const Request& r);
  // message_details.cc
  void apiMessage(Response& w, const Request& r);
  void apiThread(Response& w, const Request& r);
  // search.cc
  void apiSearch(Response& w, const Request& r);
  void apiSuggest(Response& w, const Request& r);
  // Every sender's shown messages summed over the chats, by sender, as of
  // the connection's moment, when chat_version numbers that many chats and
  // their numbers add up to versions (kept while those stand, when oneMoment).
  using senderSumList = std::vector<std::pair<std::string, int64_t>>;
  base::Result<std::shared_ptr<const senderSumList>> senderSums(sqlite::Conn& c, int64_t chats, int64_t versions,
                                                                bool oneMoment);
  // Every chat with a message (aliases too), by rowid, titled as pp names
  // it; kept while peopleVersion (people::preload's answer) stands, each chat
  // read again once its number in chat_version moves.
  struct suggestChat {
    int64_t row = 0;
    std::string id, title, lower;  // lower: the title lower-cased
    bool group = false;
  };
  struct suggestChatList {
    int64_t people = -1;                               // the people version the titles stand for
    int64_t versions = 0;                              // the chats' numbers summed
    std::unordered_map<std::string, int64_t> numbers;  // chat_version as read
    std::vector<suggestChat> chats;
  };
  base::Result<std::shared_ptr<const suggestChatList>> suggestChats(sqlite::Conn& c, people& pp, int64_t peopleVersion,
                                                                    bool oneMoment);
  // media_grid.cc
  void apiMedia(Response& w, const Request& r);
  // units.cc
  void apiUnits(Response& w, const Request& r);
  void apiUnit(Response& w, const Request& r);
  // review.cc
  void apiReview(Response& w, const Request& r);
  void apiReviewDecide(Response& w, const Request& r);
  // media_files.cc, thumbs.cc
  void media(Response& w, const Request& r);
  void thumb(Response& w, const Request& r);
  // cases.cc, posts.cc (complaint cases)
  void apiPosts(Response& w, const Request& r);
  void apiCases(Response& w, const Request& r);
  void apiCaseRepeats(Response& w, const Request& r);
  void apiCaseRepeat(Response& w, const Request& r);
  void apiCaseSummary(Response& w, const Request& r);
  void apiCase(Response& w, const Request& r);
  void apiCaseSave(Response& w, const Request& r);
  void apiCaseMedia(Response& w, const Request& r);
  void apiUnread(Response& w, const Request& r);
  void apiCaseReview(Response& w, const Request& r);
  void apiFailureTypes(Response& w, const Request& r);  // GET and POST
  void exportCases(Response& w, const Request& r);
  // api.cc, storage.cc, export.cc (archive care)
  void apiImports(Response& w, const Request& r);
  void apiImportBackup(Response& w, const Request& r);
  void apiImportExport(Response& w, const Request& r);
  void apiHealth(Response& w, const Request& r);
  void apiHealthCheck(Response& w, const Request& r);
  void apiGapAction(Response& w, const Request& r);
  void apiStorage(Response& w, const Request& r);
  void apiStorageAction(Response& w, const Request& r);
  void apiProblemReport(Response& w, const Request& r);
  void apiSettings(Response& w, const Request& r);  // GET and POST
  void exportCopy(Response& w, const Request& r);   // GET /export
  // routes.cc
  void apiJobs(Response& w, const Request& r);
  void apiJobCancel(Response& w, const Request& r);  // POST {id}: asks a running job to stop
  void apiUnknown(Response& w, const Request& r);
  // source.cc
  void apiSource(Response& w, const Request& r);
  void apiNotices(Response& w, const Request& r);
  // app.cc
  void app(Response& w, const Request& r);

 private:
  struct memo {
    int64_t gen = 0;
    int64_t at = 0;  // ms, from base::NowMS
    memoBytes v;     // never null
  };
  void runJob(const std::shared_ptr<job>& j, const JobBody& body);

  // The total, facets and months of one search filter at one change
  // generation (search.cc).
  // A filter without lists also keeps what its matches add up to, and where
  // the archive stood then, so that after a write only the messages written
  // since are counted.
  struct searchMemo {
    std::string key;  // the filter, normalised
    int64_t gen = 0;
    base::OrderedJson v;
    std::shared_ptr<const searchTally> tally;
    // Every match in the answer's order, kept by the newest memos only
    // (SearchOrderBudget).
    std::shared_ptr<const matchOrder> order;
    int64_t seq = 0, maxID = 0;  // the change log's last entry, the greatest message id
    std::string full;            // the chats kept in full
  };

  // mu guards jobs_, jobStops_, nextID_, memos_ and searchMemos_; held only for short
  // copies and updates, never across archive work or a job's body.
  std::mutex mu_;
  std::vector<std::shared_ptr<job>> jobs_;
  // The running jobs' contexts and what cancels each, by job id (under mu_).
  std::map<int64_t, std::pair<base::Context, std::function<void()>>> jobStops_;
  int64_t nextID_ = 0;
  std::map<std::string, memo, std::less<>> memos_;
  std::deque<searchMemo> searchMemos_;  // newest last, a few at most
  int running_ = 0;  // jobs not yet done
  std::condition_variable jobsDone_;
  std::vector<std::jthread> jobThreads_;

  // backupMu_ is held while looking for a running backup and starting one,
  // and guards the daily backup's back-off below. Taken before mu_ and
  // before the archive's write mutex.
  std::mutex backupMu_;
  care::Backoff autoBackoff_;

  // caseMu guards cix_, cixGen_, cixInputs_ and caseBuilder_ and is held through a whole
  // build. Taken before the archive's write mutex, never while holding it or mu_.
  std::mutex caseMu_;
  std::shared_ptr<const cases::Index> cix_;
  int64_t cixGen_ = 0;  // the generation read before cix_ was built
  int64_t cixInputs_ = -1;  // the version of the other inputs read before cix_ was built
  // Keeps the reading of the candidate messages between builds; forgetCases
  // drops the index, never the reading.
  std::shared_ptr<cases::Builder> caseBuilder_;

  // The posts view's answers (posts.cc), each by its role and query and for
  // the change generation it was read at; newest last, a few at most.
  struct postsMemo {
    std::string key;
    int64_t gen = 0;
    int64_t at = 0;  // when it was read, ms
    std::string body;
  };
  // postsMu_ guards posts_; held only to look up and insert.
  std::mutex postsMu_;
  std::deque<postsMemo> posts_;
  // The posts view's readings of the chats of each role, kept up from the
  // change log.
  postsReading postsTests_, postsOther_;
  // The case list's figures by filter for the present index (cases_list.cc).
  struct caseListMemo;
  std::shared_ptr<caseListMemo> caseList(const std::shared_ptr<const cases::Index>& ix, const Request& r);
  using caseLists = std::deque<std::pair<std::string, std::shared_ptr<caseListMemo>>>;
  // Keeps the memo as the figures of key over ix; returns the lists it drops.
  caseLists publish(const std::shared_ptr<const cases::Index>& ix, const std::string& key,
                    const std::shared_ptr<caseListMemo>& m);
  static void releaseAside(caseLists&& dropped);
  // caseListMu_ guards caseListIx_, caseLists_ (a few filters' figures,
  // oldest first, all of caseListIx_) and caseListsBefore_ (those of the index
  // before it, from which a decision's figures are carried over); held only to
  // look up and insert.
  std::mutex caseListMu_;
  std::shared_ptr<const cases::Index> caseListIx_;
  caseLists caseLists_, caseListsBefore_;

  // photoScanMu_ guards photoScan_, held through one pass of the photo scan
  // (passes run one at a time); never taken while holding another lock.
  std::mutex photoScanMu_;
  media::PhotoScan photoScan_;

  // The chat list's rows as last made, for the next list.
  chatRows chatRows_;
  peopleKept peopleKept_;
  // suggestMu_ guards what senderSums and suggestChats keep: the sums with
  // the chats' numbers they were read at (how many chats are numbered and
  // their numbers summed), and the chats.
  std::mutex suggestMu_;
  struct {
    int64_t chats = -1, versions = -1;
    std::shared_ptr<const senderSumList> sums;
  } senderSums_;
  std::shared_ptr<const suggestChatList> suggestChats_;
  // What the media grid reads of every message with a file row, and the
  // units list of every message that names a value.
  mediaKeys gridKeys_;
  unitKeys unitKeys_;
  deletedKeys deletedKeys_;

  // The thumbnail cache and its gate (thumbs.cc), made on first use since the
  // data folder is known only once DB is set.
  media::Thumbs& thumbs();
  std::once_flag thumbsOnce_;
  std::shared_ptr<media::Thumbs> thumbs_;

  // savedMu_ guards saved_: the newest ts_archived as of a change generation
  // and the largest message id it covers (link.cc).
  std::mutex savedMu_;
  struct savedMark {
    int64_t gen = -1;
    int64_t maxID = 0;
    int64_t ts = 0;
  } saved_;
  // checkedMu_ guards checked_: the count of links waiting for review as of a
  // change generation (link.cc). Status is polled far more often than the
  // linker writes, and the count walks every waiting link.
  std::mutex checkedMu_;
  struct {
    int64_t gen = -1;
    int64_t n = 0;
  } checked_;
  int64_t toCheck(const base::Context& ctx);

 public:
  // When the archive last saved a message (ms; 0 when never or unreadable):
  // the newest ts_archived, read anew only for messages added since the last
  // look, and only when the change generation moved.
  int64_t lastSaved(const base::Context& ctx);
  // The link record for the pages (link.cc), with the QR code when asked.
  base::OrderedJson link(bool withQR);
};

}  // namespace pel::web
