#include "internal/desktop/window.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/desktop/desktop.h"
#include "internal/desktop/gui.h"
#include "internal/desktop/tray.h"

// Under the leak checker: the GUI libraries keep caches (fonts above all) for
// the life of the process and never free them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\nleak:libcairo.so\nleak:libharfbuzz.so\nleak:libX11.so\n";
}

namespace pel::desktop {
namespace {

TEST(CheckURL, OnlyTheProgramsOwnPages) {
  struct Case {
    const char* label;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"pages on 127.0.0.1", "http://127.0.0.1:8765/", true},
      {"the open route with its key", "http://localhost:8765/open?k=abc", true},
      {"lowest port", "http://127.0.0.1:1/x", true},
      {"highest port", "http://127.0.0.1:65535/", true},
      {"https", "https://127.0.0.1:8765/", false},
      {"no port", "http://127.0.0.1/", false},
      {"no slash after the port", "http://127.0.0.1:8765", false},
      {"port 0", "http://127.0.0.1:0/", false},
      {"leading zero", "http://localhost:08765/", false},
      {"port too big", "http://127.0.0.1:65536/", false},
      {"user info after the port", "http://127.0.0.1:8765@evil.example/", false},
      {"backslash after the port", "http://127.0.0.1:8765\\@evil.example/", false},
      {"a longer host", "http://127.0.0.1.evil.example:80/", false},
      {"another host", "http://example.com:8765/", false},
      {"upper-case scheme", "HTTP://127.0.0.1:8765/", false},
      {"space", "http://127.0.0.1:8765/a b", false},
      {"tab", "http://127.0.0.1:8765/a\tb", false},
      {"double quote", "http://127.0.0.1:8765/\"", false},
      {"line feed", "http://127.0.0.1:8765/\n", false},
      {"carriage return", "http://127.0.0.1:8765/\r", false},
      {"file address", "file:///etc/passwd", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = checkURL(c.url);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().Message(), "desktop: not a web address: " + quoteText(c.url));
    }
  }
  EXPECT_EQ(checkURL("http://127.0.0.1:8765/a b").error().Message(),
            "desktop: not a web address: \"http://127.0.0.1:8765/a b\"");
  EXPECT_EQ(checkURL("http://127.0.0.1:8765/\n").error().Message(),
            "desktop: not a web address: \"http://127.0.0.1:8765/\\n\"");
}

Finder knows(std::map<std::string, std::string> programs) {
  return [programs](std::string_view name) {
    auto it = programs.find(std::string(name));
    return it == programs.end() ? std::string() : it->second;
  };
}

TEST(BrowserCandidates, AppModeWithThePrivateProfileThenXdgOpen) {
  const std::string url = "http://127.0.0.1:8765/open?k=1";
  const std::filesystem::path profile = "/home/ann/.cache/Pellistan/Browser";
  const command app_args{
      "", {"--app=" + url, "--user-data-dir=" + profile.string(), "--no-first-run", "--no-default-browser-check"}};
  auto app = [&](std::string path) {
    command c = app_args;
    c.Name = path;
    return c;
  };
  const command xdg{"xdg-open", {url}};
  struct Case {
    const char* label;
    std::map<std::string, std::string> programs;
    std::vector<command> want;
  };
  const Case cases[] = {
      {"no browser", {}, {xdg}},
      {"chromium", {{"chromium", "/usr/bin/chromium"}}, {app("/usr/bin/chromium"), xdg}},
      {"edge before chrome",
       {{"google-chrome", "/usr/bin/google-chrome"}, {"microsoft-edge", "/usr/bin/microsoft-edge"}},
       {app("/usr/bin/microsoft-edge"), xdg}},
      {"chrome's stable name", {{"google-chrome-stable", "/opt/chrome"}}, {app("/opt/chrome"), xdg}},
      {"a browser that isn't of the family is never asked", {{"firefox", "/usr/bin/firefox"}}, {xdg}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<base::Error> skipped;
    EXPECT_EQ(browserCandidates(url, knows(c.programs), profile, &skipped), c.want);
    EXPECT_TRUE(skipped.empty());
  }

  SCOPED_TRACE("no profile folder: the browser is skipped with the reason");
  std::vector<base::Error> skipped;
  auto got = browserCandidates(url, knows({{"chromium", "/usr/bin/chromium"}}),
                               base::Result<std::filesystem::path>(base::Fail("no cache folder")), &skipped);
  EXPECT_EQ(got, std::vector<command>{xdg});
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Message(), "/usr/bin/chromium: no cache folder");
}

// A ticket in a browser's arguments could be read and used first by any user
// of the computer: the browser is handed a page only this user can read.
TEST(BrowserTarget, AnAddressWithAQueryGoesThroughAPrivatePage) {
  char tmpl[] = "/tmp/pel-handover-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::string ticket = "0123456789abcdef0123456789abcdef";
  const std::string url = "http://127.0.0.1:8765/open?k=" + ticket + "&to=/chats";

  SCOPED_TRACE("an address without a query is given as it is");
  std::vector<base::Error> skipped;
  EXPECT_EQ(browserTarget("http://127.0.0.1:8765/", dir, &skipped), "http://127.0.0.1:8765/");
  EXPECT_TRUE(std::filesystem::is_empty(dir));

  SCOPED_TRACE("a page from an earlier start, gone stale, is removed");
  const auto stale = dir / "open-stale.html";
  { std::ofstream(stale) << "old"; }
  std::filesystem::last_write_time(stale, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(3));

  SCOPED_TRACE("an address with a ticket");
  std::string target = browserTarget(url, dir, &skipped);
  EXPECT_TRUE(skipped.empty());
  ASSERT_TRUE(target.starts_with("file://" + dir.string() + "/open-")) << target;
  EXPECT_EQ(target.find(ticket), std::string::npos);
  std::filesystem::path page = target.substr(7);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(page);
  ASSERT_TRUE(text);
  const std::string escaped = "http://127.0.0.1:8765/open?k=" + ticket + "&amp;to=/chats";
  EXPECT_NE(text->find("<meta http-equiv=\"refresh\" content=\"0;url=" + escaped + "\">"), std::string::npos) << *text;
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(browserCandidates(target, knows({}), std::filesystem::path("/p"), nullptr),
            (std::vector<command>{{"xdg-open", {target}}}));

  SCOPED_TRACE("no private folder: the address without its query, and the reason");
  std::string plain = browserTarget(url, base::Result<std::filesystem::path>(base::Fail("no cache folder")), &skipped);
  EXPECT_EQ(plain, "http://127.0.0.1:8765/open");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Message(), "hand the address to a browser: no cache folder");
  std::filesystem::remove_all(dir);
}

TEST(OpenWith, OwnWindowThenEachCandidateInOrder) {
  const std::string url = "http://127.0.0.1:8765/";
  const std::vector<command> candidates = {{"/usr/bin/chromium", {"--app=" + url}}, {"xdg-open", {url}}};
  struct Case {
    const char* label;
    std::string url;
    bool own_ok;
    std::set<std::string> failing;  // programs whose start fails
    bool keep_errors;
    std::vector<std::string> want_started;  // in order of the attempts
    bool want_own_asked;
    std::string want_error;  // "" for success
  };
  const Case cases[] = {
      {"own window shows it", url, true, {}, true, {}, true, ""},
      {"own window fails: the browser", url, false, {}, true, {"/usr/bin/chromium"}, true, ""},
      {"browser fails: xdg-open", url, false, {"/usr/bin/chromium"}, true, {"/usr/bin/chromium", "xdg-open"}, true, ""},
      {"nothing starts: the causes, one per line",
       url,
       false,
       {"/usr/bin/chromium", "xdg-open"},
       true,
       {"/usr/bin/chromium", "xdg-open"},
       true,
       "open http://127.0.0.1:8765/: skipped one\nstart /usr/bin/chromium: failed\nstart xdg-open: failed"},
      {"the errors never name a ticket",
       "http://127.0.0.1:8765/open?k=secret",
       false,
       {"/usr/bin/chromium", "xdg-open"},
       false,
       {"/usr/bin/chromium", "xdg-open"},
       true,
       "open http://127.0.0.1:8765/open: no browser started"},
      {"nothing starts for a leaving start",
       url,
       false,
       {"/usr/bin/chromium", "xdg-open"},
       false,
       {"/usr/bin/chromium", "xdg-open"},
       true,
       "open http://127.0.0.1:8765/: no browser started"},
      {"refused address: nothing is tried",
       "http://127.0.0.1:8765/\"",
       true,
       {},
       true,
       {},
       false,
       "desktop: not a web address: \"http://127.0.0.1:8765/\\\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> started;
    bool own_asked = false;
    auto own = [&](const std::string& u) -> base::Status {
      own_asked = true;
      EXPECT_EQ(u, c.url);
      if (c.own_ok) return {};
      return base::Fail("no display");
    };
    Starter start = [&](const command& cmd) -> base::Status {
      started.push_back(cmd.Name);
      if (c.failing.contains(cmd.Name)) return base::Fail("start " + cmd.Name + ": failed");
      return {};
    };
    auto got = openWith(c.url, own, candidates, {base::Error("skipped one")}, start, c.keep_errors);
    EXPECT_EQ(started, c.want_started);
    EXPECT_EQ(own_asked, c.want_own_asked);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want_error);
  }
}

// An own window that records what it was asked to show.
struct fakeWindow : window {
  explicit fakeWindow(uintptr_t h) : handle(h) {}
  void Show(const std::string& url) override {
    std::lock_guard lock(mu);
    shown.push_back(url);
  }
  uintptr_t Handle() const override { return handle; }
  std::mutex mu;
  std::vector<std::string> shown;
  uintptr_t handle;
};

struct fakeHost : windowHost {
  base::Status Ready() override {
    readies++;
    return ready;
  }
  base::Result<std::filesystem::path> DataPath() override { return std::filesystem::path("/cache/Pellistan/WebView"); }
  base::Result<std::shared_ptr<window>> Create(const std::filesystem::path& data, const std::string& url,
                                               std::function<void()> closed) override {
    creates++;
    data_paths.push_back(data);
    if (before_create) before_create();
    if (fail_create) return base::Fail("no GPU");
    last = std::make_shared<fakeWindow>(creates);
    last->shown.push_back(url);
    close = closed;
    if (close_at_once) closed();
    return std::shared_ptr<window>(last);
  }
  base::Status ready;
  bool fail_create = false;
  bool close_at_once = false;
  std::function<void()> before_create;
  std::atomic<int> readies{0}, creates{0};
  std::vector<std::filesystem::path> data_paths;
  std::shared_ptr<fakeWindow> last;
  std::function<void()> close;
};

TEST(OwnWindow, NoneOpenNoneAgainOnClose) {
  auto host = std::make_shared<fakeHost>();
  ownWindows w(host);
  EXPECT_EQ(w.Handle(), 0u);
  ASSERT_TRUE(w.Show("http://127.0.0.1:8765/a"));
  EXPECT_EQ(host->creates, 1);
  EXPECT_EQ(w.Handle(), 1u);

  SCOPED_TRACE("open: only navigates and raises");
  ASSERT_TRUE(w.Show("http://127.0.0.1:8765/b"));
  EXPECT_EQ(host->creates, 1);
  EXPECT_EQ(host->last->shown, (std::vector<std::string>{"http://127.0.0.1:8765/a", "http://127.0.0.1:8765/b"}));

  SCOPED_TRACE("closed by the user: the next request makes a new window with the same profile");
  auto first_close = host->close;
  first_close();
  EXPECT_EQ(w.Handle(), 0u);
  ASSERT_TRUE(w.Show("http://127.0.0.1:8765/c"));
  EXPECT_EQ(host->creates, 2);
  EXPECT_EQ(w.Handle(), 2u);
  EXPECT_EQ(host->data_paths[0], host->data_paths[1]);

  SCOPED_TRACE("a stray second close of the first window doesn't forget the second");
  first_close();
  EXPECT_EQ(w.Handle(), 2u);
}

TEST(OwnWindow, NotInstalledIsAskedAgainEveryTime) {
  auto host = std::make_shared<fakeHost>();
  host->ready = base::Fail("no display to show a window on");
  ownWindows w(host);
  for (int i = 1; i <= 2; i++) {
    auto got = w.Show("http://127.0.0.1:8765/");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "no display to show a window on");
    EXPECT_EQ(host->readies, i);
  }
  host->ready = {};
  EXPECT_TRUE(w.Show("http://127.0.0.1:8765/"));
  EXPECT_EQ(host->creates, 1);
}

TEST(OwnWindow, AFailedStartIsFinal) {
  auto host = std::make_shared<fakeHost>();
  host->fail_create = true;
  ownWindows w(host);
  auto first = w.Show("http://127.0.0.1:8765/");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "WebView2 didn't start: no GPU");
  host->fail_create = false;
  auto second = w.Show("http://127.0.0.1:8765/");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "WebView2 didn't start before");
  EXPECT_EQ(host->creates, 1);
  EXPECT_EQ(host->readies, 1);
}

TEST(OwnWindow, AWindowClosedWhileBeingMadeIsNotKept) {
  auto host = std::make_shared<fakeHost>();
  host->close_at_once = true;
  ownWindows w(host);
  ASSERT_TRUE(w.Show("http://127.0.0.1:8765/"));
  EXPECT_EQ(w.Handle(), 0u);
  host->close_at_once = false;
  ASSERT_TRUE(w.Show("http://127.0.0.1:8765/"));
  EXPECT_EQ(host->creates, 2);
  EXPECT_EQ(w.Handle(), 2u);
}

TEST(OwnWindow, RequestsDuringCreationMakeOneWindow) {
  auto host = std::make_shared<fakeHost>();
  std::latch creating(1), release(1);
  host->before_create = [&] {
    creating.count_down();
    release.wait();
  };
  ownWindows w(host);
  std::thread first([&] { EXPECT_TRUE(w.Show("http://127.0.0.1:8765/1")); });
  creating.wait();
  std::thread second([&] { EXPECT_TRUE(w.Show("http://127.0.0.1:8765/2")); });
  release.count_down();
  first.join();
  second.join();
  EXPECT_EQ(host->creates, 1);
  EXPECT_EQ(host->last->shown, (std::vector<std::string>{"http://127.0.0.1:8765/1", "http://127.0.0.1:8765/2"}));
}

// A page server on a free loopback port: every request gets the same page.
class pageServer {
 public:
  explicit pageServer(std::string html) : html_(std::move(html)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), n), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~pageServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[2048];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::read(c, buf, sizeof buf);
        if (got <= 0) break;
        request.append(buf, static_cast<size_t>(got));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                           std::to_string(html_.size()) + "\r\n\r\n" + html_;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }
  std::string html_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An X server of its own on a display it picks itself; no display when Xvfb
// can't be started here. It ends with this process: the GUI thread stays
// connected to it until then, and GTK ends the process when its display goes.
const std::string& testDisplay() {
  static const std::string display = [] {
    int fds[2];
    if (::pipe(fds) != 0) return std::string();
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(0);
      ::dup2(fds[1], 1);
      if (!std::getenv("PEL_XVFB_LOG")) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
      }
      ::execlp("Xvfb", "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1400x1000x24", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;  // written once it takes clients
    ::close(fds[0]);
    return number.empty() ? number : ":" + number;
  }();
  return display;
}

// A start without a display is not the last word: once there is one, the GUI
// starts (any test may have tried without a display first).
TEST(GUIStart, LooksAgainAfterAFailure) {
  const std::string& display = testDisplay();
  if (display.empty()) GTEST_SKIP() << "Xvfb can't be started here";
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto without = gui::Start();
  if (without) GTEST_SKIP() << "the GUI of this process was started by an earlier test";
  EXPECT_EQ(without.error().Message(), "no display to show a window on");
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto with = gui::Start();
  EXPECT_TRUE(with) << with.error().Message();
  ::unsetenv("DISPLAY");
  EXPECT_TRUE(gui::Start()) << "a started GUI stays started";
}

// A bus daemon of its own for this process, on an address it prints; ends
// with this process (GLib's shared connection ends the process when its bus
// goes, so it is never stopped earlier). Empty when it can't be started.
std::string testSessionBus() {
  int fds[2];
  if (::pipe(fds) != 0) return "";
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    ::dup2(fds[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string address;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;  // printed once it takes clients
  ::close(fds[0]);
  return address;
}

// The tray host's left click reaches the icon as the item's Activate call on
// the session bus; the icon turns it into its left-click callback.
TEST(TrayIcon, ALeftClickIsTheHostsActivateCall) {
  const std::string& display = testDisplay();
  if (display.empty()) GTEST_SKIP() << "Xvfb can't be started here";
  if (findProgram("dbus-send").empty()) GTEST_SKIP() << "no dbus-send here";
  const std::string bus = testSessionBus();
  if (bus.empty()) GTEST_SKIP() << "no bus daemon here";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  auto started = gui::Start();
  ASSERT_TRUE(started) << started.error().Message();

  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  int clicks = 0;
  auto tray = statusNotifierTray();
  tray->SetLeftClick([&] {
    std::lock_guard lock(mu);
    clicks++;
    cv.notify_all();
  });
  std::thread run([&] {
    tray->Run(
        [&] {
          std::lock_guard lock(mu);
          up = true;
          cv.notify_all();
        },
        [] {});
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return up; }));
  }
  // This process's name on the bus, found by its process id.
  auto names = runCapture(base::Context(),
                          {"dbus-send",
                           {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.ListNames"}},
                          std::chrono::minutes(1));
  ASSERT_TRUE(names.err);
  std::vector<std::string> own;
  for (size_t at = names.out.find("\":"); at != std::string::npos; at = names.out.find("\":", at + 1)) {
    const std::string name = names.out.substr(at + 1, names.out.find('"', at + 1) - at - 1);
    auto pid = runCapture(base::Context(),
                          {"dbus-send",
                           {"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + name}},
                          std::chrono::minutes(1));
    if (pid.err && pid.out.find("uint32 " + std::to_string(::getpid()) + "\n") != std::string::npos) {
      own.push_back(name);
    }
  }
  ASSERT_FALSE(own.empty()) << names.out;
  // Another call is no click; the host's Activate is.
  for (const std::string method :
       {"org.kde.StatusNotifierItem.SecondaryActivate", "org.kde.StatusNotifierItem.Activate"}) {
    for (const auto& name : own) {
      (void)runCapture(base::Context(),
                       {"dbus-send",
                        {"--session", "--print-reply", "--dest=" + name, "/org/ayatana/NotificationItem/pellistan",
                         method, "int32:10", "int32:10"}},
                       std::chrono::minutes(1));
    }
  }
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return clicks > 0; }));
  }
  tray->Quit();
  run.join();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  std::lock_guard lock(mu);
  EXPECT_EQ(clicks, 1);
}

TEST(WebKitWindow, ShowsAPageServedOnLoopback) {
  const std::string& display = testDisplay();
  if (display.empty()) GTEST_SKIP() << "Xvfb can't be started here";
  auto home = std::filesystem::temp_directory_path() / ("pel-window-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("DISPLAY", display.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);

  pageServer pages(
      "<!doctype html><html><body style=\"margin:0;background:#c01020\">"
      "<h1 style=\"color:#fff\">Pellistan</h1></body></html>");
  auto host = webkitHost();
  ASSERT_TRUE(host->Ready()) << host->Ready().error().Message();
  auto data = host->DataPath();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_EQ(*data, home / "cache" / "Pellistan" / "WebView");
  std::string url = "http://127.0.0.1:" + std::to_string(pages.port()) + "/";
  ASSERT_TRUE(checkURL(url));
  auto w = host->Create(*data, url, [] {});
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_NE((*w)->Handle(), 0u);

  auto shot = snapshotWhenLoaded(**w);
  ASSERT_TRUE(shot) << shot.error().Message();
  ASSERT_GT(shot->width, 100);
  ASSERT_GT(shot->height, 100);
  // The page's own background, not an empty (white) or error page.
  uint32_t middle = shot->argb[static_cast<size_t>(shot->height / 2) * shot->width + shot->width / 2];
  EXPECT_EQ(middle & 0xffffff, 0xc01020u) << std::hex << middle;
  // home stays: the window's engine keeps writing its caches there until the
  // process ends.
}

}  // namespace
}  // namespace pel::desktop
