#include "cmd/pellistan/serve.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <thread>

#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/desktop_seam.h"
#include "cmd/pellistan/instance.h"
#include "internal/desktop/desktop.h"
#include "internal/desktop/keyring.h"
#include "internal/iosimport/iosimport.h"
#include "internal/listener/listener.h"
#include "internal/web/web.h"

namespace pel::cmd {
namespace {

constexpr uint64_t kLogRotateBytes = 10ull << 20;

// Names the open command as it runs here: a copy built in a checkout is not
// on the PATH.
std::string noWindowHere() {
  return "Couldn't open a window for the pages (no browser could be started here). To open them in a browser on "
         "this computer, run \"" +
         selfCommand("open") + "\" in a terminal: it prints an address that lets you in once, within a minute.";
}

// The standard error the process started with, kept once the log takes fd 2.
int lastResortFd = -1;
// The terminal the program was started from (its standard output or error
// before they went to the log), or -1: the start line and the errors a user
// must see go there as well.
std::atomic<int> terminalFd{-1};

void toTerminal(std::string_view text) {
  int fd = terminalFd.load();
  if (fd < 0) return;
  std::string line(text);
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The runs' web servers. They are never destroyed: jobs and the photo scan
// still running when a run ends use theirs, and end with the process.
std::vector<web::Server*>* runServers = new std::vector<web::Server*>();

struct ServeFlags {
  bool openWindow = true;
  bool listener = true;
};

base::Result<ServeFlags> parseServeFlags(std::span<const std::string> args) {
  ServeFlags f;
  for (const auto& a : args) {
    std::string_view s = a;
    if (s.starts_with("--")) {
      s.remove_prefix(2);
    } else if (s.starts_with("-")) {
      s.remove_prefix(1);
    } else {
      return base::Fail("serve: unexpected argument " + base::Quote(a));
    }
    if (s == "background" || s == "no-browser") {
      f.openWindow = false;
    } else if (s == "no-listener") {
      f.listener = false;
    } else {
      return base::Fail("serve: unknown option: " + a);
    }
  }
  return f;
}

// Counts the serving tasks so that the stop can wait for them a limited time.
class waitGroup {
 public:
  void Go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++n_;
    }
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--n_ == 0) done_.notify_all();
    });
  }
  // Whether every task finished within the limit; those that didn't are left
  // to end with the process.
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    bool all = done_.wait_for(lock, limit, [&] { return n_ == 0; });
    lock.unlock();
    for (auto& t : threads_) {
      if (all) {
        t.join();
      } else {
        t.detach();
      }
    }
    threads_.clear();
    return all;
  }

 private:
  std::mutex mu_;  // guards n_
  std::condition_variable done_;
  int n_ = 0;
  std::vector<std::thread> threads_;
};

// The write end of the running binding's pipe; -1 when none.
std::atomic<int> signalPipe{-1};

void onSignal(int) {
  int saved = errno;
  if (int fd = signalPipe.load(); fd >= 0) (void)!::write(fd, "s", 1);
  errno = saved;
}

// The run's context bound to the interrupt and terminate signals. Libraries
// start threads of their own before main (the web engine does), so the
// signals can't be blocked in every thread and taken with sigwait; instead the
// handler only writes a byte to a pipe, and one thread reads it and ends the
// context. No other work happens in the handler.
class signalBinding {
 public:
  signalBinding() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;  // then the signals keep their default
    ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);      // the handler never blocks
    signalPipe.store(fds_[1]);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &oldInt_);
    ::sigaction(SIGTERM, &sa, &oldTerm_);
    installed_ = true;
  }
  // Starts taking the signals, also those that came since construction: each
  // interrupt or terminate calls stop.
  void Bind(std::function<void()> stop) {
    if (!installed_) return;
    thread_ = std::thread([fd = fds_[0], stop = std::move(stop)] {
      for (;;) {
        char c = 0;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1 || c == 'q') return;
        stop();
      }
    });
  }
  // Gives the signals back their former handling.
  void Release() {
    if (!installed_) return;
    installed_ = false;
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipe.store(-1);
    if (thread_.joinable()) {
      (void)!::write(fds_[1], "q", 1);
      thread_.join();
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  ~signalBinding() { Release(); }
  signalBinding(const signalBinding&) = delete;
  signalBinding& operator=(const signalBinding&) = delete;

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction oldInt_ {
  }, oldTerm_{};
  std::thread thread_;
};

// One-shot signal between tasks.
class event {
 public:
  void Give() {
    std::lock_guard lock(mu_);
    given_ = true;
    cv_.notify_all();
  }
  bool WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return given_; });
  }

 private:
  std::mutex mu_;  // guards given_
  std::condition_variable cv_;
  bool given_ = false;
};

void quickCheckLater(const base::Context& ctx, store::DB& db) {
  if (!ctx.SleepFor(std::chrono::minutes(2))) return;
  auto r = db.QuickCheck(ctx);
  if (!r) {
    if (!ctx.Done()) base::Logger()->warn("Checking the archive file: {}", r.error().Message());
    return;
  }
  if (!r->ok) base::Logger()->warn("The archive file check found a problem: {}", r->text);
}

void replayOnStart(const base::Context& ctx, const std::shared_ptr<store::DB>& db) {
  auto r = replayPending(ctx, db);
  if (r && (r->done > 0 || r->failing > 0))
    base::Logger()->info("Re-processed {} saved messages ({} still failing; see the listener log)", r->done,
                         r->failing);
}

void relinkLoop(const base::Context& ctx, const std::function<void(const base::Context&)>& relink) {
  do {
    relink(ctx);
  } while (ctx.SleepFor(std::chrono::minutes(10)));
}

// "5 March 2024", in the computer's zone.
std::string longDate(std::chrono::system_clock::time_point t) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return fmt::format("{} {} {}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
}

// The error's text without trailing full stops and blanks.
std::string trimmedReason(std::string s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

base::Result<std::string> startLog(const std::filesystem::path& dataDir) {
  std::filesystem::path dirs[] = {dataDir / "logs", std::filesystem::temp_directory_path()};
  std::optional<base::Error> first;
  for (const auto& dir : dirs) {
    // Serving may be the first to make the data folder: private, like every
    // folder of the archive, and so is the log.
    if (auto made = base::MakeDirs(dir); !made) {
      if (!first) first = made.error();
      continue;
    }
    std::error_code ec;
    auto path = dir / "pellistan.log";
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogRotateBytes) std::filesystem::rename(path, dir / "pellistan.old.log", ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (!first) first = base::OSError("open", path, errno);
      continue;
    }
    // A log made by an earlier start may be readable to others.
    (void)::fchmod(fd, 0600);
    std::fflush(stdout);
    std::fflush(stderr);
    if (lastResortFd < 0) lastResortFd = ::dup(2);
    if (terminalFd.load() < 0) {
      for (int std_fd : {1, 2}) {
        if (::isatty(std_fd)) {
          terminalFd = ::fcntl(std_fd, F_DUPFD_CLOEXEC, 3);
          break;
        }
      }
    }
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    return path.string();
  }
  return base::Fail(*first);
}

void setTerminal(int fd) { terminalFd = fd; }

std::string_view trayLine(std::optional<listener::State> state) {
  if (!state) return "Not connected to WhatsApp (pages only)";
  switch (*state) {
    case listener::State::Connected:
      return "Saving new messages";
    case listener::State::CannotConnect:
      return "Can't connect to WhatsApp (pages only)";
    case listener::State::LoggedOut:
    case listener::State::QRExpired:
    case listener::State::NeedsPairing:
      return "Needs linking: open to scan the code";
    default:
      return "Offline: will reconnect by itself";
  }
}

void pushStatus(const std::function<std::optional<listener::State>()>& state, const std::function<bool()>& nextTick,
                desktop::StatusQueue& queue) {
  std::string_view last;
  do {
    std::string_view line = trayLine(state());
    if (line != last) {
      queue.Send(std::string(line));
      last = line;
    }
  } while (nextTick());
}

void setDefaultAutostart(const std::filesystem::path& dataDir, std::chrono::system_clock::time_point now) {
  const DesktopSeam& d = desktopSeam();
  if (d.Packaged()) return;
  const auto decided = dataDir / "autostart-decided.txt";
  std::error_code ec;
  if (!std::filesystem::exists(decided, ec)) {
    auto on = d.SetAutostart(true);
    if (!on && on.error().Is(desktop::kRunningFromTemp)) {
      base::Logger()->info("Start at login: not set up, because this copy runs from a temporary folder");
      return;
    }
    if (on) {
      base::Logger()->info("Start at login: turned on (first run)");
    } else {
      base::Logger()->warn("Start at login: couldn't turn it on: {}", on.error().Message());
    }
    std::string text = "Pellistan set up \"Start at login\" when it first ran, on " + longDate(now) +
                       ".\r\nFrom now on that setting stays as you choose it in Settings. Delete this file to have it "
                       "turned on again at the next start.\r\n";
    // A note for people, readable like any other document of theirs.
    base::Status w = base::WriteFileAtomic(decided, text);
    if (w) {
      std::filesystem::permissions(decided, std::filesystem::perms(0644), ec);
      if (ec) w = base::Fail(base::OSError("change the mode of", decided, ec.value()));
    }
    if (!w) base::Logger()->warn("Start at login: couldn't record the choice: {}", w.error().Message());
    return;
  }
  auto on = d.Autostart();
  if (!on || !*on) return;  // the user's choice stands
  if (auto again = d.SetAutostart(true); !again && !again.error().Is(desktop::kRunningFromTemp))
    base::Logger()->warn("Start at login: couldn't update it: {}", again.error().Message());
}

base::Status serve(const config& cfg, std::span<const std::string> args) {
  auto flags = parseServeFlags(args);
  if (!flags) return std::unexpected(flags.error());
  const std::filesystem::path dataDir = cfg.DataDir;
  signalBinding signals;  // signals from here on end the run once it has a context

  // One copy serves a data folder, whatever port each copy's settings name.
  auto lock = lockFolder(dataDir);
  // A holder that ended while this start looked leaves the folder free again.
  if (lock && !*lock && !handOver(dataDir, flags->openWindow, std::chrono::seconds(45))) lock = lockFolder(dataDir);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) return base::Ok();  // another copy serves this folder
  auto found = findPort(dataDir, cfg.Port, cfg.PortChosen, flags->openWindow);
  if (!found) return std::unexpected(found.error());
  if (!found->http) return base::Ok();  // another copy serves this folder
  web::HttpServer& http = *found->http;
  const int port = found->port;
  const std::string pages = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto tickets = std::make_shared<web::OpenTickets>();
  // The run before's key, read before this run's replaces it: the window it
  // opened is let in again.
  std::string previousKey = readInstanceKey(dataDir);
  std::string key = newInstanceKey(dataDir);
  std::function<void()> show = [port, tickets] {
    if (auto s = desktopSeam().OpenApp(openAddress(port, tickets->Issue(web::Opener::window))); !s) {
      base::Logger()->warn("Couldn't open the window: {}", s.error().Message());
      toTerminal(noWindowHere());
    }
  };
  appHandler outer(show, key, ownerOf(dataDir));
  outer.SetTickets(tickets);
  (*lock)->SetPort(port);
  http.Start(outer.AsHandler());
  base::Logger()->info("Pellistan {} starting (archive {}, pages {})", kVersion, cfg.DataDir, pages);

  auto opened = openDB(cfg);
  if (!opened) {
    http.Shutdown(std::chrono::seconds(0));
    return std::unexpected(opened.error());
  }
  std::shared_ptr<store::DB> db = *opened;
  // Private folders of iPhone-backup imports that a crash left behind.
  iosimport::SweepLeftovers(dataDir / "tmp");

  auto [ctx, stop] = base::Context::Background().WithCancel();
  signals.Bind(stop);
  outer.SetQuit(stop);

  std::shared_ptr<listener::Listener> live;
  if (flags->listener) {
    listener::Options lo;
    lo.backfill = cfg.Backfill.value_or(true);
    lo.bridgeDir = cfg.BridgeDir;
    lo.keyring = wa::Keyring{desktop::LoadSecret, desktop::SaveSecret, desktop::DeleteSecret};
    auto made = listener::Listener::New(db, std::move(lo));
    base::Status started = made ? (*made)->Start(ctx) : base::Status(std::unexpected(made.error()));
    if (!started) {
      if (made) (*made)->Stop();
      signals.Release();
      db->Close();
      http.Shutdown(std::chrono::seconds(0));
      return started;
    }
    live = *made;
  }

  // The server outlives serve: running jobs end with the process.
  auto* srv = runServers->emplace_back(new web::Server());
  srv->DB = db;
  srv->Listener = live;
  srv->Desktop = desktopControl();
  srv->AccessKey = key;
  srv->PreviousKey = previousKey;
  srv->Addr = "127.0.0.1:" + std::to_string(port);
  srv->Tickets = tickets;
  srv->OpenCommand = selfCommand("open");
  srv->Relink = relinker(db);
  web::SetVersion(kVersion);
  srv->PrepareKeys();
  outer.SetHandler(srv->Handler());

  // Work that runs beside serving ends with ctx and is waited for before the
  // archive closes: a thread still at work once the program ends would use
  // what its end has freed.
  waitGroup tasks;
  tasks.Go([srv, ctx] { srv->AutoBackup(ctx); });
  tasks.Go([srv, ctx] { srv->ScanPhotos(ctx); });
  tasks.Go([srv, ctx] { srv->PrepareCases(ctx); });
  tasks.Go([ctx, db] { quickCheckLater(ctx, *db); });
  tasks.Go([ctx, db] { replayOnStart(ctx, db); });
  tasks.Go([ctx, relink = srv->Relink] { relinkLoop(ctx, relink); });
  base::Logger()->info("Pellistan {} is running", kVersion);
  toTerminal(
      fmt::format("Pellistan {} is running at {}\nArchive: {}\nTo stop it, press Ctrl+C here or choose Quit "
                  "from its icon in the tray.",
                  kVersion, pages, cfg.DataDir));

  setDefaultAutostart(dataDir, std::chrono::system_clock::now());
  if (flags->openWindow) show();

  // The tray's thread may outlive this function by its grace; what it uses is
  // shared with it.
  auto status = std::make_shared<desktop::StatusQueue>();
  auto stopped = std::make_shared<event>();
  auto trayDone = std::make_shared<event>();
  tasks.Go([ctx, live, status] {
    std::function<std::optional<listener::State>()> state = [] { return std::optional<listener::State>(); };
    if (live) state = [live] { return std::optional(live->Status().State); };
    pushStatus(
        state, [ctx] { return ctx.SleepFor(std::chrono::seconds(2)); }, *status);
  });
  std::thread([ctx, show, stop, status, stopped, trayDone] {
    auto quitAndWait = [stop, stopped] {
      stop();
      stopped->WaitFor(std::chrono::seconds(20));  // the menu stays until the archive is closed
    };
    if (auto s = desktopSeam().RunTray(ctx, show, quitAndWait, status); !s)
      base::Logger()->warn("Tray icon: {}", s.error().Message());
    trayDone->Give();
  }).detach();

  while (ctx.SleepFor(std::chrono::hours(24))) {
  }

  base::Logger()->info("Stopping\u2026");
  if (live) live->Stop();
  http.Shutdown(std::chrono::seconds(3));
  if (!tasks.waitFor(std::chrono::seconds(5)))
    base::Logger()->warn("Background work didn't finish in time; closing the archive anyway");
  db->Close();
  base::Logger()->info("Stopped.");
  stopped->Give();
  trayDone->WaitFor(std::chrono::seconds(3));
  signals.Release();
  return base::Ok();
}

int runServe(const config& cfg, std::span<const std::string> args) {
  auto logPath = startLog(cfg.DataDir);
  if (!logPath) base::Logger()->warn("No log file: {}", logPath.error().Message());
  base::Status s;
  try {
    s = serve(cfg, args);
  } catch (const std::exception& e) {
    base::Logger()->error("Panic: {}", e.what());
    s = base::Fail(std::string("an internal error (") + e.what() + ")");
  }
  if (s) return 0;
  base::Logger()->error("Couldn't start: {}", s.error().Message());
  base::Logger()->flush();
  std::string message = "Pellistan couldn't start: " + trimmedReason(s.error().Message()) + ".";
  if (logPath) message += " Details are in " + *logPath + ".";
  // The message goes where the user sees it: standard error as it was at start.
  if (lastResortFd >= 0) {
    std::fflush(stderr);
    ::dup2(lastResortFd, 2);
  }
  const bool boxShown = desktop::ShowError("Pellistan", message).has_value();
  if (terminalFd.load() >= 0) {
    toTerminal(message);
  } else if (!boxShown) {
    std::cerr << message << std::endl;
  }
  return 1;
}

}  // namespace pel::cmd
