#include "cmd/pellistan/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <thread>

#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/desktop_seam.h"
#include "cmd/pellistan/instance.h"
#include "internal/desktop/desktop.h"
#include "internal/web/web.h"

namespace pel::cmd {
namespace {

constexpr uint64_t kLogRotateBytes = 10ull << 20;

// The standard error the process started with, kept once the log takes fd 2.
int lastResortFd = -1;

// The run's web server. It is never destroyed: jobs still running when the run
// ends hold it, and end with the process.
web::Server* runServer = nullptr;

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

// The run's context bound to the interrupt and terminate signals. The signals
// are blocked in every thread and taken by one thread with sigwait, which
// ends the context; no work happens in a signal handler.
class signalBinding {
 public:
  signalBinding() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
  }
  // Starts taking the signals: each interrupt or terminate calls stop.
  void Bind(std::function<void()> stop) {
    thread_ = std::thread([this, stop = std::move(stop)] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig == SIGUSR1 && released_) return;
        if (sig == SIGINT || sig == SIGTERM) stop();
      }
    });
  }
  void Release() {
    if (!thread_.joinable()) return;
    released_ = true;
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }
  ~signalBinding() { Release(); }

 private:
  sigset_t set_{};
  std::thread thread_;
  std::atomic<bool> released_{false};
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
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      if (!first) first = base::Error("create " + dir.string() + ": " + ec.message());
      continue;
    }
    auto path = dir / "pellistan.log";
    auto size = std::filesystem::file_size(path, ec);
    if (!ec && size > kLogRotateBytes) std::filesystem::rename(path, dir / "pellistan.old.log", ec);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (!first) first = base::OSError("open", path, errno);
      continue;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (lastResortFd < 0) lastResortFd = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
    return path.string();
  }
  return base::Fail(*first);
}

base::Status serve(const config& cfg, std::span<const std::string> args) {
  auto flags = parseServeFlags(args);
  if (!flags) return std::unexpected(flags.error());
  const std::filesystem::path dataDir = cfg.DataDir;
  signalBinding signals;  // blocks the signals before any thread starts

  auto found = findPort(dataDir, cfg.Port, cfg.PortChosen, flags->openWindow);
  if (!found) return std::unexpected(found.error());
  if (!found->http) return base::Ok();  // another copy serves this folder
  web::HttpServer& http = *found->http;
  const int port = found->port;
  const std::string pages = "http://127.0.0.1:" + std::to_string(port) + "/";

  auto tickets = std::make_shared<web::OpenTickets>();
  std::string key = newInstanceKey(dataDir);
  auto show = [port, tickets] {
    if (auto s = desktopSeam().OpenApp(openAddress(port, tickets->Issue())); !s)
      base::Logger()->warn("Couldn't open the window: {}", s.error().Message());
  };
  appHandler outer(show, key, ownerOf(dataDir));
  http.Start(outer.AsHandler());
  base::Logger()->info("Pellistan {} starting (archive {}, pages {})", kVersion, cfg.DataDir, pages);

  auto db = openDB(cfg);
  if (!db) {
    http.Shutdown(std::chrono::seconds(0));
    return std::unexpected(db.error());
  }

  auto [ctx, stop] = base::Context::Background().WithCancel();
  signals.Bind(stop);
  event stopped;
  outer.SetQuit(stop);

  // Live capture isn't part of this build: serving runs as with --no-listener.
  if (flags->listener) base::Logger()->info("Live capture isn't in this build; serving the pages only");

  // The server outlives serve: running jobs end with the process.
  runServer = new web::Server();
  web::Server* srv = runServer;
  srv->DB = *db;
  srv->Desktop = desktopControl();
  srv->AccessKey = key;
  srv->Tickets = tickets;
  srv->Relink = relinker(*db);
  web::SetVersion(kVersion);
  outer.SetHandler(srv->Handler());

  waitGroup tasks;
  tasks.Go([ctx, d = *db] { quickCheckLater(ctx, *d); });
  tasks.Go([ctx, d = *db] { replayOnStart(ctx, d); });
  tasks.Go([ctx, relink = srv->Relink] { relinkLoop(ctx, relink); });
  base::Logger()->info("Pellistan {} is running", kVersion);

  if (flags->openWindow) show();

  event trayDone;
  std::thread tray([&, ctx] {
    desktopSeam().RunTray(ctx, show, [&] {
      stop();
      stopped.WaitFor(std::chrono::seconds(20));
    });
    trayDone.Give();
  });
  tray.detach();

  while (ctx.SleepFor(std::chrono::hours(24))) {
  }

  base::Logger()->info("Stopping\u2026");
  http.Shutdown(std::chrono::seconds(3));
  if (!tasks.waitFor(std::chrono::seconds(5)))
    base::Logger()->warn("Background work didn't finish in time; closing the archive anyway");
  (*db)->Close();
  base::Logger()->info("Stopped.");
  stopped.Give();
  trayDone.WaitFor(std::chrono::seconds(3));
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
  if (!desktop::ShowError("Pellistan", message)) std::cerr << message << std::endl;
  return 1;
}

}  // namespace pel::cmd
