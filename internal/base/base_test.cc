#include "internal/base/base.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "internal/base/release.h"

namespace pel::base {
namespace {

inline constexpr Sentinel kTestGone{"gone"};
inline constexpr Sentinel kTestOther{"gone"};  // same text, other identity

TEST(Error, WrapKeepsTextAndIdentity) {
  Error e = Error(kTestGone).Wrap("read row").Wrap("open archive in /x");
  EXPECT_EQ(e.Message(), "open archive in /x: read row: gone");
  EXPECT_TRUE(e.Is(kTestGone));
  EXPECT_FALSE(e.Is(kTestOther)) << "sentinels compare by identity, not by text";
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "read row: gone");
  EXPECT_FALSE(Error("gone").Is(kTestGone));
}

// The reason of a failure leaves out the contexts that say where (and so the
// names they carry) and a sentinel's own text stands for its custom one.
TEST(Error, ReasonLeavesTheContextsOut) {
  struct row {
    const char* label;
    Error e;
    std::string want;
  } rows[] = {
      {"a plain error", Error("disk full"), "disk full"},
      {"wrapped twice", Error("Not a zip archive").Wrap("open zip /up/Chat with Salma.zip").Wrap("import"),
       "Not a zip archive"},
      {"a system error names no path", OSError("read", "/up/Chat with Salma.txt", EIO), "Input/output error"},
      {"a sentinel alone", Error(kTestGone), "gone"},
      {"a sentinel's own text stands for a custom one", Error(kTestGone, "gone: Chat with Salma.txt"), "gone"},
      {"a sentinel wrapped", Error(kTestGone, "gone: Salma").Wrap("open Salma.txt"), "gone"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(r.e.Reason(), r.want);
  }
}

TEST(Error, FailBuildsUnexpected) {
  auto f = []() -> Result<int> { return Fail("context", Error(kCancelled)); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "context: context canceled");
  EXPECT_TRUE(r.error().Is(kCancelled));
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  auto [child, cancel] = root.WithCancel();
  auto grandchild = child.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(grandchild.Done());
  cancel();
  EXPECT_TRUE(child.Err().error().Is(kCancelled));
  EXPECT_TRUE(grandchild.Err().error().Is(kCancelled));
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineEndsSleepEarly) {
  auto ctx = Context().WithTimeout(std::chrono::milliseconds(20));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(ctx.Err().error().Is(kDeadline));
}

TEST(Context, SleepWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_FALSE(ctx.SleepFor(std::chrono::seconds(10)));
  EXPECT_TRUE(Context().SleepFor(std::chrono::milliseconds(1)));
}

TEST(Context, FromTokenFollowsJthreadStop) {
  std::stop_source src;
  auto ctx = Context::FromToken(src.get_token());
  EXPECT_FALSE(ctx.Done());
  src.request_stop();
  EXPECT_TRUE(ctx.Done());
}

TEST(Text, SanitizeUTF8) {
  struct Case {
    const char* label;
    std::string in, want;
  } cases[] = {
      {"ascii", "abc", "abc"},
      {"bengali", "\xe0\xa6\x95", "\xe0\xa6\x95"},
      {"lone continuation", "a\x80z", "a\xef\xbf\xbdz"},
      {"truncated sequence", "a\xe0\xa6", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"emoji", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SanitizeUTF8(c.in), c.want);
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want);
  }
}

TEST(Text, HexRoundTripAndRejects) {
  EXPECT_EQ(Hex(std::string("\x00\xff\x10", 3)), "00ff10");
  EXPECT_EQ(Unhex("00FF10"), std::string("\x00\xff\x10", 3));
  EXPECT_FALSE(Unhex("abc"));
  EXPECT_FALSE(Unhex("zz"));
}

TEST(Base64, RoundTripAndRefusals) {
  for (std::string s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    SCOPED_TRACE(s);
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  for (const char* bad : {"Zm8", "Zm8==", "Z=m8", "Zm9v\n", "Zm9v!A==", "=AAA", " Zm8", "Zm 8", "Zm8\t", "===="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Base64Decode(bad).has_value());
  }
}

TEST(Text, Quote) {
  EXPECT_EQ(Quote("frob"), "\"frob\"");
  EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
  EXPECT_EQ(Quote("\xe0\xa6\x95"), "\"\xe0\xa6\x95\"");
  EXPECT_EQ(Quote("\x01"), "\"\\x01\"");
}

TEST(Hash, KnownAnswers) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256Hasher h;
  h.Update("a");
  h.Update("bc");
  EXPECT_EQ(Hex(h.Final()), Sha256Hex("abc"));
}

TEST(Json, InvalidUTF8NeverThrows) {
  Json j = {{"text", std::string("ok\xff")}};
  EXPECT_EQ(DumpJSON(j), "{\"text\":\"ok\xef\xbf\xbd\"}");
  EXPECT_FALSE(ParseJSON("{bad"));
  EXPECT_EQ((*ParseJSON("{\"a\":1}"))["a"], 1);
}

TEST(Clock, ScopedClockFixesNow) {
  {
    ScopedClock fixed([] { return int64_t{1234}; });
    EXPECT_EQ(NowMS(), 1234);
  }
  EXPECT_GT(NowMS(), 1600000000000);
}

TEST(Fs, WriteFileAtomicIsPrivateAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("pel-base-test-" + Hex(RandomBytes(6)));
  ASSERT_TRUE(MakeDirs(dir / "a" / "b"));
  EXPECT_EQ(std::filesystem::status(dir / "a").permissions(), std::filesystem::perms::owner_all);
  ASSERT_TRUE(WriteFileAtomic(dir / "a" / "f.txt", "hello"));
  EXPECT_EQ(*ReadFile(dir / "a" / "f.txt"), "hello");
  EXPECT_FALSE(std::filesystem::exists(dir / "a" / "f.txt.tmp"));
  EXPECT_FALSE(ReadFile(dir / "a")) << "a folder is not a file";
  EXPECT_FALSE(ReadFile(dir / "missing"));
  auto perms = std::filesystem::status(dir / "a" / "f.txt").permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// A temporary file goes with its object unless released; moving it hands the
// file on without removing it.
TEST(Fs, TempFileGoesUnlessReleased) {
  auto dir = std::filesystem::temp_directory_path() / ("pel-base-test-" + Hex(RandomBytes(6)));
  ASSERT_TRUE(MakeDirs(dir));
  std::string kept, dropped;
  {
    auto a = TempFile::Create(dir, "x-");
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(std::filesystem::status(a->Path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(::write(a->Fd(), "ab", 2), 2);
    TempFile moved = std::move(*a);
    dropped = moved.Path();
    EXPECT_TRUE(std::filesystem::exists(dropped)) << "a move removes nothing";
    auto b = TempFile::Create(dir, "x-");
    ASSERT_TRUE(b);
    kept = b->Path();
    EXPECT_NE(kept, dropped);
    ASSERT_TRUE(b->Close());
    std::filesystem::rename(kept, kept + ".done");
    b->Release();
  }
  EXPECT_FALSE(std::filesystem::exists(dropped));
  EXPECT_TRUE(std::filesystem::exists(kept + ".done"));
  auto missing = TempFile::Create(dir / "none", "x-");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("create temporary file in " + (dir / "none").string() + ": ", 0), 0u)
      << missing.error().Message();
  std::filesystem::remove_all(dir);
}

// Runs spec with the child's descriptor 3 on a pipe and answers what the child
// wrote there and how it ended.
struct spawned {
  std::string out;
  int status = -1;
};
spawned runWithPipe(SpawnSpec spec) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  spec.fds.push_back({3, p[1]});
  auto pid = Spawn(spec);
  ::close(p[1]);
  spawned r;
  if (!pid) {
    ADD_FAILURE() << pid.error().Message();
    ::close(p[0]);
    return r;
  }
  char buf[256];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  ::close(p[0]);
  while (::waitpid(*pid, &r.status, 0) < 0 && errno == EINTR) {
  }
  return r;
}

SpawnSpec shell(std::string script) {
  SpawnSpec s;
  s.argv = {"/bin/sh", "-c", std::move(script)};
  return s;
}

// The child sees what it was given and nothing of ours it was not: its
// environment exactly, its named descriptors, no other open descriptor, no
// blocked or ignored signal, and the process group asked for.
TEST(Spawn, ChildGetsWhatItIsGivenAndNoMore) {
  // A descriptor of ours without close-on-exec, which the child must not get.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  int high = ::dup2(stray, 9);
  ASSERT_EQ(high, 9);
  // Blocked and ignored here, as a thread that waits for signals has them.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  struct sigaction ign {
  }, prev{};
  ign.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ign, &prev), 0);

  struct row {
    const char* label;
    SpawnSpec spec;
    std::string want;
  } rows[] = {
      {"environment exactly",
       [] {
         auto s = shell("printf '%s|%s' \"$ONLY\" \"${HOME-unset}\" >&3");
         s.env = {"ONLY=given"};
         return s;
       }(),
       "given|unset"},
      {"stdin from /dev/null", [] { return shell("cat >&3; echo end >&3"); }(), "end\n"},
      {"unnamed descriptor closed",
       [] { return shell("if { true <&9; } 2>/dev/null; then echo open >&3; else echo closed >&3; fi"); }(),
       "closed\n"},
      // Of the standard signals: the C library keeps the real-time ones above.
      {"no signal blocked or ignored",
       [] {
         return shell(
             "for v in $(awk '/^Sig(Blk|Ign):/ {print $2}' /proc/self/status); do "
             "echo $(( 0x$v & 0x7fffffff )); done >&3");
       }(),
       "0\n0\n"},
      {"same group",
       [] { return shell("[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = \"$PARENT_GROUP\" ] && echo same >&3"); }(), "same\n"},
      {"own group",
       [] {
         auto s = shell("[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader >&3");
         s.group = SpawnSpec::Group::kOwnGroup;
         return s;
       }(),
       "leader\n"},
      {"own session",
       [] {
         auto s = shell("[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo session >&3");
         s.group = SpawnSpec::Group::kOwnSession;
         return s;
       }(),
       "session\n"},
      {"found on PATH",
       [] {
         SpawnSpec s;
         s.argv = {"sh", "-c", "echo found >&3"};
         s.searchPath = true;
         return s;
       }(),
       "found\n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.label);
    if (std::string_view(r.label) == "same group") r.spec.env = {"PARENT_GROUP=" + std::to_string(::getpgrp())};
    if (r.spec.env.empty()) r.spec.env = {"PATH=/usr/bin:/bin"};
    spawned got = runWithPipe(r.spec);
    EXPECT_EQ(got.out, r.want);
    EXPECT_TRUE(WIFEXITED(got.status) && WEXITSTATUS(got.status) == 0) << got.status;
  }
  ::sigaction(SIGUSR2, &prev, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(stray);
  ::close(high);
}

TEST(Spawn, FailureNamesTheProgram) {
  struct row {
    const char* label;
    SpawnSpec spec;
    std::string want;
  } rows[] = {
      {"missing path",
       [] {
         SpawnSpec s;
         s.argv = {"/nonexistent/pel-prog"};
         return s;
       }(),
       "start /nonexistent/pel-prog: No such file or directory"},
      {"missing on PATH",
       [] {
         SpawnSpec s;
         s.argv = {"pel-no-such-program"};
         s.searchPath = true;
         return s;
       }(),
       "start pel-no-such-program: No such file or directory"},
      {"nothing named", SpawnSpec{}, "start: no program named"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto pid = Spawn(r.spec);
    ASSERT_FALSE(pid);
    EXPECT_EQ(pid.error().Message(), r.want);
  }
}

}  // namespace
// A release asked for while the program ends, after the releases asked for
// before were joined (an exit handler registered before the first release
// runs after that join), is still made, and touches nothing the end freed:
// in the sanitizer builds the child would report it and fail.
TEST(ReleaseElsewhere, ARequestWhileTheProgramEndsIsStillMade) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    static int told = out[1];
    struct Tell {
      Tell(char what, int doneFd = -1) : c(what), done(doneFd) {}
      Tell(const Tell&) = delete;
      char c;
      int done;  // written once told, where given
      ~Tell() {
        (void)!write(told, &c, 1);
        if (done >= 0) (void)!write(done, &c, 1);
      }
    };
    std::atexit([] {
      int done[2];
      if (pipe(done) != 0) std::_Exit(3);
      base::ReleaseElsewhere(std::make_shared<Tell>('b', done[1]));
      // Its thread is left to end with the program: wait until it has told.
      char c = 0;
      if (read(done[0], &c, 1) != 1) std::_Exit(4);
    });
    base::ReleaseElsewhere(std::make_shared<Tell>('a'));
    std::exit(0);
  }
  close(out[1]);
  std::string got;
  char buf[8];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "ab");
}

}  // namespace pel::base
