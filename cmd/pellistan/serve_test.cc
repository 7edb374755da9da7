// Serving: the port search against other programs and copies in this process,
// and the built program serving, handing over and stopping as a process.

#include "cmd/pellistan/serve.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include "cmd/pellistan/desktop_seam.h"
#include "cmd/pellistan/instance.h"
#include "cmd/pellistan/test_helpers.h"

extern char** environ;

namespace pel::cmd {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A program on a port that answers every request with 404.
std::unique_ptr<web::HttpServer> stranger(int port) {
  auto s = std::make_unique<web::HttpServer>();
  if (!s->Listen("127.0.0.1", port)) return nullptr;
  s->Start([](web::Response& w, const web::Request&) { web::PlainText(w, 404, "404 page not found"); });
  return s;
}

// A copy of the program on a port: the instance record, and a quit route that
// (when it accepts the key) shuts it down.
struct FakeCopy {
  FakeCopy(std::string v, std::string o, std::string k = "", bool q = true)
      : version(std::move(v)), owner(std::move(o)), key(std::move(k)), quits(q) {}
  ~FakeCopy() {
    if (quitter.joinable()) quitter.join();
  }
  std::unique_ptr<web::HttpServer> http;
  std::string version, owner, key;
  bool quits = true;
  std::thread quitter;

  bool Start(int port) {
    http = std::make_unique<web::HttpServer>();
    if (!http->Listen("127.0.0.1", port)) return false;
    http->Start([this](web::Response& w, const web::Request& r) {
      if (r.path == "/.well-known/pellistan") {
        w.body = base::DumpJSON(base::OrderedJson{{"app", "pellistan"}, {"version", version}, {"owner", owner}});
        return;
      }
      if (r.path == "/.well-known/pellistan/quit" && quits && r.Header("X-Pellistan-Key") == key) {
        w.status = 202;
        quitter = std::thread([this] { http->Shutdown(std::chrono::seconds(1)); });
        return;
      }
      w.status = 403;
    });
    return true;
  }
};

TEST(PortSearch, StrangersAndOtherFolders) {
  TempDir data;
  int base = testing::FreePorts(10);
  {
    // The first port is held by a program that isn't ours: the next is taken.
    auto held = stranger(base);
    ASSERT_TRUE(held);
    auto found = findPort(data.path(), base, false, false);
    ASSERT_TRUE(found) << found.error().Message();
    EXPECT_EQ(found->port, base + 1);
    EXPECT_TRUE(found->http);
  }
  {
    // A copy serving another data folder is passed by.
    FakeCopy other("1.6.0", "aaaaaaaaaaaa");
    ASSERT_TRUE(other.Start(base));
    auto found = findPort(data.path(), base, false, false);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->port, base + 1);
  }
  {
    std::vector<std::unique_ptr<web::HttpServer>> all;
    for (int p = base; p < base + 10; ++p) all.push_back(stranger(p));
    for (const auto& s : all) ASSERT_TRUE(s);
    auto found = findPort(data.path(), base, false, false);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().Message(), "ports " + std::to_string(base) + " to " + std::to_string(base + 9) +
                                           " on this computer are all taken by other programs");
    auto chosen = findPort(data.path(), base + 3, true, false);
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().Message(), "port " + std::to_string(base + 3) +
                                            " on this computer is taken by another program. Close that program, or "
                                            "choose another port in Settings");
  }
}

TEST(PortSearch, SameOrNewerCopyKeepsServing) {
  TempDir data;
  int base = testing::FreePorts(2);
  for (const char* version : {"1.6.0", "1.6", "1.7.0"}) {
    SCOPED_TRACE(version);
    FakeCopy same(version, ownerOf(data.path()));
    ASSERT_TRUE(same.Start(base));
    auto found = findPort(data.path(), base, false, false);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->http) << "this start ends; the copy serves";
    EXPECT_EQ(found->port, base);
  }
  FakeCopy untagged("1.6.0", "");
  ASSERT_TRUE(untagged.Start(base));
  auto found = findPort(data.path(), base, false, false);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->http) << "a copy without a tag counts as serving this folder";
}

TEST(PortSearch, OlderCopyIsTakenOver) {
  TempDir data;
  int base = testing::FreePorts(2);
  testing::WriteText(data.path() / "instance.key", "  oldkey\n");
  FakeCopy old("1.5.12", ownerOf(data.path()), "oldkey");
  ASSERT_TRUE(old.Start(base));
  auto found = findPort(data.path(), base, false, false);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->port, base);
  EXPECT_TRUE(found->http);
}

TEST(PortSearch, OlderCopyThatWontQuit) {
  TempDir data;
  int base = testing::FreePorts(1);
  FakeCopy old("1.5.2", ownerOf(data.path()), "k", false);
  ASSERT_TRUE(old.Start(base));
  DesktopSeam saved = desktopSeam();
  std::vector<int> asked;
  desktopSeam().StopListener = [&](int port) -> base::Result<std::string> {
    asked.push_back(port);
    return base::Fail("it can't be closed from here (access denied); it may have been started as administrator");
  };
  auto found = findPort(data.path(), base, true, false);
  desktopSeam() = saved;
  EXPECT_EQ(asked, std::vector<int>{base});
  ASSERT_FALSE(found);
  EXPECT_THAT(found.error().Message(),
              ::testing::StartsWith("an older copy of this program (Pellistan 1.5.2) is still running and couldn't be "
                                    "closed (it can't be closed from here (access denied); it may have been started "
                                    "as administrator). Right-click its icon in the tray, choose Quit"));
}

// A program of another local user that listens first on a port and answers as
// this folder's copy of the program, noting every key it is sent. Its socket is
// made under that user's identity (the file-system user of this thread, which
// the system records as the socket's owner).
struct Impostor {
  explicit Impostor(std::string v, std::string o) : version(std::move(v)), owner(std::move(o)) {}
  std::unique_ptr<web::HttpServer> http;
  std::string version, owner;
  std::mutex mu;  // guards keys
  std::vector<std::string> keys;

  // False when this process can't take another user's identity (not root).
  bool Start(int port, uid_t as) {
    if (::setfsuid(as), static_cast<uid_t>(::setfsuid(as)) != as) return false;
    http = std::make_unique<web::HttpServer>();
    bool listening = static_cast<bool>(http->Listen("127.0.0.1", port));
    ::setfsuid(::geteuid());
    if (!listening) return false;
    http->Start([this](web::Response& w, const web::Request& r) {
      if (std::string k = r.Header("X-Pellistan-Key"); !k.empty()) {
        std::lock_guard lock(mu);
        keys.push_back(k);
      }
      if (r.path == "/.well-known/pellistan") {
        w.body = base::DumpJSON(base::OrderedJson{{"app", "pellistan"}, {"version", version}, {"owner", owner}});
        return;
      }
      w.status = 202;
    });
    return true;
  }
  std::vector<std::string> Keys() {
    std::lock_guard lock(mu);
    return keys;
  }
};

TEST(PortSearch, AnotherUsersListenerNeverGetsTheKey) {
  constexpr uid_t kNobody = 65534;
  TempDir data;
  int base = testing::FreePorts(2);
  testing::WriteText(data.path() / "instance.key", "ownerkey\n");
  DesktopSeam saved = desktopSeam();
  std::vector<std::string> asked;
  desktopSeam().OpenBrowserApp = [&](std::string_view a) -> base::Status {
    asked.push_back("browser " + std::string(a));
    return {};
  };
  desktopSeam().StopListener = [&](int port) -> base::Result<std::string> {
    asked.push_back("stop " + std::to_string(port));
    return base::Fail("not stopped");
  };
  struct Case {
    const char* label;
    std::string version;
    bool chosen;
  } cases[] = {
      {"as this version", "1.6.0", false},
      {"as a newer one", "9.0.0", false},
      {"as an older one, to be taken over", "1.5.0", false},
      {"on the chosen port", "1.6.0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Impostor squatter(c.version, ownerOf(data.path()));
    if (!squatter.Start(base, kNobody)) {
      desktopSeam() = saved;
      GTEST_SKIP() << "can't listen as another user here";
    }
    EXPECT_FALSE(ownPort(base));
    auto found = findPort(data.path(), base, c.chosen, true);
    if (c.chosen) {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().Message(), "port " + std::to_string(base) +
                                             " on this computer is taken by another program. Close that program, or "
                                             "choose another port in Settings");
    } else {
      ASSERT_TRUE(found) << found.error().Message();
      EXPECT_EQ(found->port, base + 1) << "the next port is taken instead";
      EXPECT_TRUE(found->http);
    }
    SCOPED_TRACE("asked to show its window, or for a ticket, as a lock's port would have it");
    showRunning(base, readInstanceKey(data.path()));
    EXPECT_FALSE(askTicket(base, readInstanceKey(data.path())));
    EXPECT_EQ(squatter.Keys(), std::vector<std::string>{});
    EXPECT_EQ(asked, std::vector<std::string>{}) << "no browser at its page, nothing stopped";
  }
  desktopSeam() = saved;

  SCOPED_TRACE("a copy of this user's is asked as before");
  Impostor own("1.6.0", ownerOf(data.path()));
  ASSERT_TRUE(own.Start(base, ::geteuid()));
  EXPECT_TRUE(ownPort(base));
  (void)askTicket(base, "ownerkey");
  EXPECT_EQ(own.Keys(), std::vector<std::string>{"ownerkey"});
}

TEST(Instance, OwnerTagAndVersions) {
  EXPECT_EQ(ownerOf("/tmp/Archive"), ownerOf("/tmp/archive/"));
  EXPECT_EQ(ownerOf("/tmp/x/../archive"), ownerOf("/tmp/archive"));
  EXPECT_NE(ownerOf("/tmp/archive"), ownerOf("/tmp/archive2"));
  EXPECT_EQ(ownerOf("/tmp/a").size(), 12u);
  EXPECT_FALSE(olderThan("1.6.0", "1.6"));
  EXPECT_TRUE(olderThan("1.5.12", "1.6.0"));
  EXPECT_FALSE(olderThan("1.6.1-beta", "1.6.0"));
  EXPECT_FALSE(olderThan("1.10.0", "1.9.9"));
}

TEST(Instance, TheFolderLockHasOneHolderAndNamesItsPort) {
  TempDir home;
  const auto dir = home.path() / "fresh" / "data";
  EXPECT_EQ(servingPort(dir), std::nullopt) << "no folder, nobody serves";
  {
    auto held = lockFolder(dir);
    ASSERT_TRUE(held);
    ASSERT_TRUE(*held) << "the folder is made and locked";
    EXPECT_EQ(std::filesystem::status(dir / "instance.lock").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto second = lockFolder(dir);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second) << "a second taker gets nothing";
    EXPECT_EQ(servingPort(dir), 0) << "held, the port not yet known";
    (*held)->SetPort(51234);
    EXPECT_EQ(servingPort(dir), 51234);
    (*held)->SetPort(8765);
    EXPECT_EQ(servingPort(dir), 8765) << "a shorter number replaces the longer one whole";
  }
  EXPECT_EQ(servingPort(dir), std::nullopt) << "the lock ends with its holder, the file stays";
  auto again = lockFolder(dir);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

TEST(Instance, OuterHandlerRoutes) {
  std::atomic<int> shows{0}, quits{0};
  appHandler outer([&] { ++shows; }, "k1", "0123456789ab");
  auto req = [](std::string method, std::string path, std::string host, std::string key) {
    web::Request r = web::NewRequest(method, path);
    if (!host.empty()) r.headers.emplace("Host", host);
    if (!key.empty()) r.headers.emplace("X-Pellistan-Key", key);
    return r;
  };
  auto run = [&](const web::Request& r) {
    web::Response w;
    outer.ServeHTTP(w, r);
    return w;
  };
  web::Response info = run(req("POST", "/.well-known/pellistan", "127.0.0.1:1", ""));
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, "{\"app\":\"pellistan\",\"version\":\"1.6.0\",\"owner\":\"0123456789ab\"}\n");
  EXPECT_EQ(info.Header("Cache-Control"), "no-store");
  EXPECT_EQ(run(req("GET", "/.well-known/pellistan", "evil.example", "")).status, 403) << "rebinding";

  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/show", "127.0.0.1", "k2")).body, "no\n");
  EXPECT_EQ(run(req("GET", "/.well-known/pellistan/show", "127.0.0.1", "k1")).status, 403);
  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/quit", "127.0.0.1", "k1")).status, 403) << "no stop function yet";
  web::Response starting = run(req("GET", "/api/status", "127.0.0.1", "k1"));
  EXPECT_EQ(starting.status, 503);
  EXPECT_EQ(starting.body, "Pellistan is starting\n");
  EXPECT_EQ(starting.Header("Retry-After"), "1");
  web::Response page = run(req("GET", "/chats", "127.0.0.1", ""));
  EXPECT_EQ(page.status, 503);
  EXPECT_THAT(page.body, HasSubstr("<meta http-equiv=\"refresh\" content=\"1\">"));
  EXPECT_THAT(page.body, HasSubstr("Pellistan is starting\u2026"));

  SCOPED_TRACE("one-time tickets for the key's holder");
  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/ticket", "127.0.0.1", "k1")).status, 403) << "no tickets yet";
  auto tickets = std::make_shared<web::OpenTickets>();
  outer.SetTickets(tickets);
  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/ticket", "127.0.0.1", "k2")).status, 403);
  EXPECT_EQ(run(req("GET", "/.well-known/pellistan/ticket", "127.0.0.1", "k1")).status, 403);
  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/ticket", "evil.example", "k1")).status, 403);
  web::Response ticket = run(req("POST", "/.well-known/pellistan/ticket", "127.0.0.1", "k1"));
  EXPECT_EQ(ticket.status, 200);
  EXPECT_EQ(ticket.Header("Cache-Control"), "no-store");
  ASSERT_EQ(ticket.body.size(), 33u);
  EXPECT_TRUE(tickets->Redeem(ticket.body.substr(0, 32)));

  std::latch quitted(1);
  outer.SetQuit([&] {
    ++quits;
    quitted.count_down();
  });
  outer.SetHandler([](web::Response& w, const web::Request&) { w.body = "web"; });
  EXPECT_EQ(run(req("POST", "/.well-known/pellistan/quit", "127.0.0.1", "k1")).status, 202);
  quitted.wait();
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(run(req("GET", "/api/status", "127.0.0.1", "")).body, "web");
  EXPECT_EQ(run(req("GET", "/.well-known/pellistan/", "127.0.0.1", "")).body, "web") << "paths compare exactly";
}

// The built program serving from a home folder of its own. Its live link is
// the simulator: the program finds the checkout's bridge beside itself, and
// no test of serving may reach WhatsApp.
class Serving : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteText(dataDir() / "simulator.jsonl", "{\"pairing\":{\"pair_after_ms\":0}}\n"); }

  TempDir home;
  std::vector<std::string> setEnv;  // "NAME=value", in place of this process's own
  std::filesystem::path dataDir() const { return home.path() / "Pellistan"; }
  std::filesystem::path logFile() const { return dataDir() / "logs" / "pellistan.log"; }

  // Standard error goes to errFile, and so does standard output with outToo.
  pid_t Spawn(const std::vector<std::string>& args, const std::string& errFile = "/dev/null", bool outToo = false) {
    std::vector<std::string> env;
    // No desktop session: no window, tray icon or message box shows, and the
    // start-at-login entry goes into the test's home folder.
    auto kept = [&](std::string_view e) {
      for (std::string_view drop : {"HOME=", "DISPLAY=", "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=",
                                    "XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_CACHE_HOME="})
        if (e.starts_with(drop)) return false;
      for (const auto& set : setEnv)
        if (e.starts_with(set.substr(0, set.find('=') + 1))) return false;
      return true;
    };
    for (char** e = environ; *e != nullptr; ++e)
      if (kept(*e)) env.emplace_back(*e);
    env.push_back("HOME=" + home.path().string());
    env.insert(env.end(), setEnv.begin(), setEnv.end());
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = PELLISTAN_BIN;
    std::vector<std::string> store = args;
    argv.push_back(bin.data());
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      ::dup2(err, 2);
      if (outToo) ::dup2(err, 1);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits until the log holds text (the program writes it as it goes); the
  // deadline only guards against a hang.
  std::string WaitLog(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      auto log = base::ReadFile(logFile());
      if (log && log->find(text) != std::string::npos) return *log;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "the log never said " << text;
    return base::ReadFile(logFile()).value_or("");
  }
};

TEST_F(Serving, ServesHandsOverAndStopsInOrder) {
  int port = testing::FreePorts(1);
  testing::WriteText(dataDir() / "pellistan.json", "{\"port\": " + std::to_string(port) + "}");
  pid_t first = Spawn({"--background"});
  WaitLog("Pellistan 1.6.0 is running");
  std::string key = readInstanceKey(dataDir());
  ASSERT_EQ(key.size(), 48u);
  EXPECT_EQ(std::filesystem::status(dataDir() / "instance.key").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto info = runningVersion(port);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Version, "1.6.0");
  EXPECT_EQ(info->Owner, ownerOf(dataDir()));
  auto jobs = web::LoopbackRequest("GET", port, "/api/jobs", {{"X-Pellistan-Key", key}}, std::chrono::seconds(10));
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200);
  EXPECT_EQ(jobs->body, "[]\n");
  auto locked = web::LoopbackRequest("GET", port, "/api/jobs", {}, std::chrono::seconds(10));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 401);
  auto wrongQuit = web::LoopbackRequest("POST", port, "/.well-known/pellistan/quit",
                                        {{"X-Pellistan-Key", key.substr(1) + "0"}}, std::chrono::seconds(10));
  ASSERT_TRUE(wrongQuit);
  EXPECT_EQ(wrongQuit->status, 403);

  // A second start of the same version leaves the first serving.
  EXPECT_EQ(Wait(Spawn({"--background"})), 0);
  WaitLog("Pellistan 1.6.0 is already running at 127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(runningVersion(port));

  ASSERT_EQ(::kill(first, SIGTERM), 0);
  EXPECT_EQ(Wait(first), 0);
  std::string log = base::ReadFile(logFile()).value_or("");
  size_t stopping = log.find("Stopping\u2026"), stoppedAt = log.find("Stopped.");
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_NE(stoppedAt, std::string::npos);
  EXPECT_LT(stopping, stoppedAt);
  EXPECT_EQ(log.find(key), std::string::npos) << "the key is never logged";

  auto db = store::testutil::MustOpen(dataDir());
  ASSERT_TRUE(db);
  auto check = db->QuickCheck(base::Context());
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->ok) << check->text;
  db->Close();
}

// The programs serving starts, as stand-ins on PATH that write down their
// arguments and environment and copy the page they were given.
class Children {
 public:
  explicit Children(const std::filesystem::path& root) : bin_(root / "bin"), rec_(root / "records") {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(rec_);
    fifo_ = rec_ / "started";
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Read end first; the own write end keeps the reader from seeing an end
    // while no stand-in has it open.
    readFd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writeFd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~Children() {
    ::close(readFd_);
    ::close(writeFd_);
  }
  std::string Path() const { return "PATH=" + bin_.string(); }
  // A stand-in named name that ends with status code; code < 0 removes it.
  void Program(const std::string& name, int code) {
    auto file = bin_ / name;
    std::filesystem::remove(file);
    if (code < 0) return;
    testing::WriteText(
        file, "#!/bin/sh\nr='" + rec_.string() +
                  "'\nn=$$\n"
                  "for a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > \"$r/argv.$n\"\n"
                  "/usr/bin/env > \"$r/env.$n\"\n"
                  "p=\nfor a in \"$@\"; do case \"$a\" in --app=file://*) p=\"${a#--app=file://}\";; "
                  "file://*) p=\"${a#file://}\";; esac; done\n"
                  "[ -n \"$p\" ] && /bin/cat \"$p\" > \"$r/page.$n\" && /usr/bin/stat -c %a \"$p\" > \"$r/mode.$n\"\n"
                  "echo \"$n\" > \"$r/started\"\nexit " +
                  std::to_string(code) + "\n");
    std::filesystem::permissions(file, std::filesystem::perms(0700));
  }
  // Waits for the next stand-in to have run; its process id.
  std::string Next() {
    while (pending_.find('\n') == std::string::npos) {
      struct pollfd p {
        readFd_, POLLIN, 0
      };
      if (::poll(&p, 1, 120'000) != 1) {
        ADD_FAILURE() << "no program was started";
        return "";
      }
      char buf[64];
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n > 0) pending_.append(buf, static_cast<size_t>(n));
    }
    std::string id = pending_.substr(0, pending_.find('\n'));
    pending_.erase(0, id.size() + 1);
    return id;
  }
  std::string Read(const std::string& what, const std::string& id) const {
    return base::ReadFile(rec_ / (what + "." + id)).value_or("");
  }

 private:
  std::filesystem::path bin_, rec_, fifo_;
  int readFd_ = -1, writeFd_ = -1;
  std::string pending_;
};

// The address a hand-over page sends the browser to.
std::string pageTarget(const std::string& page) {
  const std::string from = "content=\"0;url=";
  size_t at = page.find(from);
  if (at == std::string::npos) return "";
  at += from.size();
  return page.substr(at, page.find('"', at) - at);
}

// Another user of the computer can read every process's arguments; a ticket
// there could be used before the browser does. No program that serving starts
// is given a ticket, the key or the backup password, in its arguments or its
// environment: with no own window, the browser (or xdg-open) gets a private
// page that sends it on, and that page lets it in.
TEST_F(Serving, NoStartedProgramIsGivenATicketTheKeyOrThePassword) {
  const std::string password = "backup-password-31415";
  Children kids(home.path() / "standins");
  setEnv = {kids.Path(), "PELLISTAN_BACKUP_PASSWORD=" + password};
  int port = testing::FreePorts(1);
  testing::WriteText(dataDir() / "pellistan.json", "{\"port\": " + std::to_string(port) + "}");
  struct Case {
    const char* label;
    int browser;                       // the stand-in browser's exit status; -1: none
    std::vector<std::string> started;  // the programs each show starts, in order
  } cases[] = {
      {"a browser in app mode", 0, {"chromium"}},
      {"the browser fails: xdg-open", 1, {"chromium", "xdg-open"}},
      {"no browser: xdg-open", -1, {"xdg-open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    kids.Program("chromium", c.browser);
    kids.Program("xdg-open", 0);
    pid_t first = Spawn({"--no-listener"});
    // Its own show at the start, then a second start's show.
    for (int show = 0; show < 2; ++show) {
      SCOPED_TRACE(show == 0 ? "the start's own window" : "a second start's show");
      if (show == 1) {
        EXPECT_EQ(Wait(Spawn({})), 0);
      }
      std::vector<std::string> ids;
      for (size_t k = 0; k < c.started.size(); ++k) ids.push_back(kids.Next());
      const std::string key = readInstanceKey(dataDir());
      ASSERT_EQ(key.size(), 48u);
      std::string target;
      for (size_t k = 0; k < ids.size(); ++k) {
        std::string argv = kids.Read("argv", ids[k]), env = kids.Read("env", ids[k]);
        EXPECT_THAT(argv, HasSubstr("/" + c.started[k] + "\n"));
        if (std::string page = kids.Read("page", ids[k]); !page.empty()) {
          target = pageTarget(page);
          EXPECT_EQ(kids.Read("mode", ids[k]), "600\n") << "the page is this user's alone";
        }
        for (const std::string& secret : {key, password, std::string("open?k=")}) {
          EXPECT_EQ(argv.find(secret), std::string::npos) << argv;
          EXPECT_EQ(env.find(secret), std::string::npos) << secret;
        }
      }
      const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/open?k=";
      ASSERT_TRUE(target.starts_with(prefix)) << target;
      EXPECT_EQ(target.find(key), std::string::npos) << "a ticket, never the key";
      auto in = web::LoopbackRequest("GET", port, target.substr(prefix.size() - 8), {}, std::chrono::seconds(10));
      ASSERT_TRUE(in);
      EXPECT_EQ(in->status, 303) << "the page's address lets the browser in";
      EXPECT_THAT(in->Header("Set-Cookie"), HasSubstr("pellistan_key=" + key));
    }
    ASSERT_EQ(::kill(first, SIGTERM), 0);
    EXPECT_EQ(Wait(first), 0);
  }
}

// Without a window (over SSH, say) the person at the terminal asks the
// running copy for a one-time address; it lets a browser in once.
TEST_F(Serving, OpenPrintsAOneTimeAddress) {
  // "pellistan open": its exit code and what it wrote (standard output, then
  // standard error).
  auto runOpen = [&] {
    const auto said = home.path() / "said";
    int code = Wait(Spawn({"open"}, said.string(), true));
    return std::make_pair(code, base::ReadFile(said).value_or(""));
  };
  int port = testing::FreePorts(1);
  testing::WriteText(dataDir() / "pellistan.json", "{\"port\": " + std::to_string(port) + "}");

  auto [notRunning, said] = runOpen();
  EXPECT_EQ(notRunning, 1);
  EXPECT_THAT(said, HasSubstr("Error: Pellistan isn't running for the archive in " + dataDir().string()));
  // The program built here isn't on the PATH: it is named as it can be run.
  EXPECT_THAT(said, HasSubstr("then run \"" PELLISTAN_BIN " open\" again"));

  pid_t serving = Spawn({"--background", "--no-listener"});
  WaitLog("is running");
  auto locked = web::LoopbackRequest("GET", port, "/", {}, std::chrono::seconds(10));
  ASSERT_TRUE(locked);
  EXPECT_EQ(locked->status, 401);
  EXPECT_THAT(locked->body, HasSubstr("Run <code>" PELLISTAN_BIN " open</code> in a terminal on this computer"));

  auto [opened, printed] = runOpen();
  EXPECT_EQ(opened, 0) << printed;
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port) + "/open?k=";
  size_t at = printed.find(prefix);
  ASSERT_NE(at, std::string::npos) << printed;
  EXPECT_THAT(printed, HasSubstr("It lets you in once, within a minute"));
  std::string target = printed.substr(at + prefix.size() - 8);
  target = target.substr(0, target.find('\n'));
  const std::string key = readInstanceKey(dataDir());
  EXPECT_EQ(printed.find(key), std::string::npos) << "the key stays in its file";

  auto in = web::LoopbackRequest("GET", port, target, {}, std::chrono::seconds(10));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303);
  std::string cookie = in->Header("Set-Cookie");
  ASSERT_THAT(cookie, HasSubstr("pellistan_key=" + key));
  auto jobs = web::LoopbackRequest("GET", port, "/api/jobs", {{"Cookie", cookie.substr(0, cookie.find(';'))}},
                                   std::chrono::seconds(10));
  ASSERT_TRUE(jobs);
  EXPECT_EQ(jobs->status, 200) << "the cookie opens the pages";
  auto again = web::LoopbackRequest("GET", port, target, {}, std::chrono::seconds(10));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401) << "an address lets in once";

  ASSERT_EQ(::kill(serving, SIGTERM), 0);
  EXPECT_EQ(Wait(serving), 0);
}

TEST_F(Serving, QuitRequestWithTheKeyEndsTheRun) {
  int port = testing::FreePorts(1);
  testing::WriteText(dataDir() / "pellistan.json", "{\"port\": " + std::to_string(port) + "}");
  pid_t pid = Spawn({"--no-browser", "-no-listener"});
  WaitLog("is running");
  auto res = web::LoopbackRequest("POST", port, "/.well-known/pellistan/quit",
                                  {{"X-Pellistan-Key", readInstanceKey(dataDir())}}, std::chrono::seconds(10));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202);
  EXPECT_EQ(Wait(pid), 0);
  EXPECT_THAT(WaitLog("Stopped."), HasSubstr("A newer copy asked this one to quit"));
}

TEST_F(Serving, AnInterruptEndsTheRunInOrder) {
  int port = testing::FreePorts(1);
  testing::WriteText(dataDir() / "pellistan.json", "{\"port\": " + std::to_string(port) + "}");
  pid_t pid = Spawn({"serve", "--background"});
  WaitLog("is running");
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  EXPECT_EQ(Wait(pid), 0);
  std::string log = WaitLog("Stopped.");
  EXPECT_LT(log.find("Stopping\u2026"), log.find("Stopped."));
}

TEST_F(Serving, StartFailureReachesTheUserWithTheLogPath) {
  auto err = home.path() / "stderr";
  EXPECT_EQ(Wait(Spawn({"run", "--bogus"}, err.string())), 1);
  EXPECT_EQ(base::ReadFile(err).value_or(""),
            "Pellistan couldn't start: serve: unknown option: --bogus. Details are in " + logFile().string() + ".\n");
  EXPECT_THAT(base::ReadFile(logFile()).value_or(""), HasSubstr("Couldn't start: serve: unknown option: --bogus\n"));
}

TEST(Log, RotatesPastTenMebibytes) {
  TempDir data;
  auto logs = data.path() / "logs";
  std::filesystem::create_directories(logs);
  // Only checks the file moves; the descriptors of this test process are
  // restored afterwards.
  int out = ::dup(1), err = ::dup(2);
  for (uint64_t size : {10ull << 20, (10ull << 20) + 1}) {
    SCOPED_TRACE(size);
    std::filesystem::remove(logs / "pellistan.old.log");
    {
      std::ofstream f(logs / "pellistan.log", std::ios::binary | std::ios::trunc);
      f << std::string(size, 'x');
    }
    auto path = startLog(data.path());
    ::dup2(out, 1);
    ::dup2(err, 2);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, (logs / "pellistan.log").string());
    bool moved = std::filesystem::exists(logs / "pellistan.old.log");
    EXPECT_EQ(moved, size > (10ull << 20));
  }
  ::close(out);
  ::close(err);
}

TEST(Log, TheFolderAndTheLogArePrivate) {
  TempDir home;
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  auto data = home.path() / "Pellistan";
  auto logs = data / "logs";
  int out = ::dup(1), err = ::dup(2);
  struct Case {
    const char* label;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"serving runs first in a fresh home", [] {}},
      {"a log an earlier start left readable to others",
       [&] {
         testing::WriteText(logs / "pellistan.log", "earlier\n");
         std::filesystem::permissions(logs / "pellistan.log", std::filesystem::perms(0644));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.before();
    auto path = startLog(data);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ASSERT_TRUE(path);
    EXPECT_EQ(mode(data), 0700);
    EXPECT_EQ(mode(logs), 0700);
    EXPECT_EQ(mode(logs / "pellistan.log"), 0600);
  }
  ::close(out);
  ::close(err);
}

}  // namespace
}  // namespace pel::cmd
