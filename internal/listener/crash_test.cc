// The process dies in the middle of a stream of message events (SIGKILL), or
// inside normalisation itself; after a restart and WhatsApp's redelivery every
// message is in the archive once and the raw chain holds.
//
// The dying process is this test binary run again with PEL_CRASH_DIR set: it
// runs CrashChild.Run only, which reports every acknowledged event on the pipe
// given as descriptor 3.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>

#include "internal/listener/internal.h"
#include "internal/listener/testutil.h"
#include "internal/listener/workers.h"
#include "internal/store/raw.h"

extern char** environ;

namespace pel::listener {
namespace {

using testutil::Event;
using testutil::EventFields;
using testutil::Live;

constexpr int kEvents = 60;
constexpr int kReportFD = 3;

EventFields nth(int i) {
  EventFields s;
  s.chat = std::string(testutil::kGroup);
  s.id = i == 1 ? "POISON" : "M" + std::to_string(i);
  s.msg = "conversation: 'message " + std::to_string(i) + "'";
  s.ts = testutil::kTs + i;
  return s;
}

constexpr int kBlobMessages = 2 * static_cast<int>(kHistoryChunk) + 100;
constexpr int kReplayEvents = 1200;

// A history blob of kBlobMessages recent messages over two chats.
wa::proto::HistorySync bigBlob() {
  wa::proto::HistorySync h;
  h.set_synctype(wa::proto::RECENT);
  const int64_t now = base::NowMS() / 1000;
  for (int c = 0; c < 2; ++c) {
    auto* conv = h.add_conversations();
    const std::string chat = c == 0 ? std::string(testutil::kAnn) : std::string(testutil::kBob);
    conv->set_id(chat);
    for (int i = c; i < kBlobMessages; i += 2) {
      auto* web = conv->add_messages()->mutable_message();
      web->mutable_key()->set_remotejid(chat);
      web->mutable_key()->set_id("H" + std::to_string(i));
      web->mutable_message()->set_conversation("from the phone " + std::to_string(i));
      web->set_messagetimestamp(static_cast<uint64_t>(now - 3600 - i));
    }
  }
  return h;
}

// Tells the parent that the child stands where it is to be killed, and waits.
[[noreturn]] void reportAndWait() {
  char b = 1;
  if (::write(kReportFD, &b, 1) != 1) std::abort();
  for (;;) ::pause();
}

// The child's side: delivers the events from the one named by PEL_CRASH_FROM,
// writes a byte for each acknowledged one, and waits to be killed. In mode
// "poison" normalising the event POISON kills the process.
TEST(CrashChild, Run) {
  const char* dir = std::getenv("PEL_CRASH_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash tests";
  const std::string mode = std::getenv("PEL_CRASH_MODE");
  const int from = std::atoi(std::getenv("PEL_CRASH_FROM"));
  Live h(dir);
  if (mode == "blob saved" || mode == "blob filing") {
    // The blob is kept in the raw log (and so acknowledged); it dies before
    // or inside the second chunk of its filing.
    h.start();
    auto saved = saveHistoryBlob(h.l_->impl(), bigBlob(), "md_history", 0, "");
    ASSERT_TRUE(saved.has_value());
    if (mode == "blob saved") reportAndWait();
    int chunks = 0;
    h.setHook([&](Fault f, std::string_view) -> base::Status {
      if (f == Fault::HistoryChunk && ++chunks == 2) reportAndWait();
      return {};
    });
    (void)normaliseHistory(h.l_->impl(), saved->rawID, "md_history", saved->payload, "");
    ADD_FAILURE() << "the filing ended";
    for (;;) ::pause();
  }
  if (mode == "replay") {
    // Events saved raw-only; replay dies after its first batch of 500.
    std::vector<std::string> payloads;
    for (int i = 0; i < kReplayEvents; ++i) {
      EventFields f = nth(i + 100);
      auto p = encodeMessage(Event(f));
      ASSERT_TRUE(p.has_value());
      payloads.push_back(*p);
    }
    store::testutil::MustWrite(*h.db_, [&](store::Tx& tx) -> base::Status {
      for (const auto& p : payloads) {
        if (auto r = store::AppendRaw(tx, "md_live", "message", p); !r) return base::Fail(r.error());
      }
      return {};
    });
    int batches = 0;
    (void)replayBatches(base::Context(), *h.db_, [&](size_t) {
      if (++batches == 2) reportAndWait();
    });
    ADD_FAILURE() << "the replay ended";
    for (;;) ::pause();
  }
  if (mode == "behind") {
    // A long write holds the archive while event `from` arrives: once its
    // handler sleeps on the write lock, that is reported and the child waits
    // to be killed there.
    h.start();
    std::latch inside(1);
    std::thread([&] {
      (void)h.db_->Write(base::Context(), [&](store::Tx&) -> base::Status {
        inside.count_down();
        for (;;) ::pause();
      });
    }).detach();
    inside.wait();
    std::atomic<pid_t> tid{0};
    std::thread([&] {
      tid = ::gettid();
      h.client()->Deliver(Event(nth(from)));
    }).detach();
    while (tid.load() == 0) std::this_thread::yield();
    const std::string syscallFile = "/proc/self/task/" + std::to_string(tid.load()) + "/syscall";
    const std::string futex = std::to_string(SYS_futex) + " ";
    for (;;) {
      auto now = base::ReadFile(syscallFile);
      if (now && now->starts_with(futex)) break;
      std::this_thread::yield();
    }
    char b = 1;
    ASSERT_EQ(::write(kReportFD, &b, 1), 1);
    for (;;) ::pause();
  }
  if (mode == "poison") {
    h.setHook([](Fault f, std::string_view id) -> base::Status {
      if (f == Fault::Normalise && id == "POISON") ::raise(SIGKILL);
      return {};
    });
  }
  h.start();
  for (int i = from; i < kEvents; ++i) {
    if (h.client()->Deliver(Event(nth(i)))) {
      char b = 1;
      ASSERT_EQ(::write(kReportFD, &b, 1), 1);
    }
  }
  for (;;) ::pause();
}

class CrashTest : public ::testing::Test {
 protected:
  // Runs the child from event `from` and kills it once it has acknowledged
  // `acks` events; fewer when it dies first. Returns the count it reported.
  int runChild(const std::string& mode, int from, int acks, std::filesystem::path dir = {}) {
    if (dir.empty()) dir = dir_.path();
    // Both ends close in the child but for the copy made at kReportFD, and
    // sit above it so that the copy never lands on one of them.
    int raw[2];
    EXPECT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    int fds[2] = {::fcntl(raw[0], F_DUPFD_CLOEXEC, 10), ::fcntl(raw[1], F_DUPFD_CLOEXEC, 10)};
    ::close(raw[0]);
    ::close(raw[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], kReportFD);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("PEL_CRASH_DIR=" + dir.string());
    env.push_back("PEL_CRASH_MODE=" + mode);
    env.push_back("PEL_CRASH_FROM=" + std::to_string(from));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=CrashChild.Run";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    EXPECT_EQ(rc, 0);
    int seen = 0;
    char b;
    while (seen < acks && ::read(fds[0], &b, 1) == 1) ++seen;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status)) << "the child ended by itself: " << status;
    return seen;
  }

  store::testutil::TempDir dir_;
};

TEST_F(CrashTest, KilledInTheMiddleOfAStream) {
  // Event 1 is an ordinary message here: no hook in this mode.
  const int acked = runChild("stream", 0, 25);
  ASSERT_EQ(acked, 25);

  // The restart: WhatsApp hands over again what was not acknowledged (and,
  // as the kill may fall between an acknowledgement and its report, perhaps a
  // message that was).
  Live h(dir_.path());
  h.start();
  for (int i = acked; i < kEvents; ++i) EXPECT_TRUE(h.client()->Deliver(Event(nth(i))));
  EXPECT_EQ(h.rows("SELECT COUNT(*), COUNT(DISTINCT stanza_id) FROM message"),
            std::to_string(kEvents) + "|" + std::to_string(kEvents) + "\n");
  EXPECT_EQ(h.rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "0\n");
  auto chain = store::VerifyChain(*h.db_, base::Context());
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->bad, 0);
  EXPECT_GE(chain->checked, kEvents);
}

TEST_F(CrashTest, AMessageWaitingBehindALongWriteIsNotBlamedForTheKill) {
  // Killed twice while message 0 waited for the archive's write lock: the
  // message had not been normalised, so it is filed at the restart.
  EXPECT_EQ(runChild("behind", 0, 1), 1);
  EXPECT_EQ(runChild("behind", 0, 1), 1);
  Live h(dir_.path());
  h.start();
  EXPECT_TRUE(h.client()->Deliver(Event(nth(0))));
  EXPECT_EQ(h.rows("SELECT stanza_id, kind FROM message"), "M0|text\n");
  EXPECT_EQ(h.rows("SELECT key FROM meta WHERE key LIKE 'normalise_%'"), "");
  EXPECT_EQ(h.rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "0\n");
}

// Killed at each point where an acknowledged event is kept but not yet
// filed: after the restart does what it does at a start, every such event is
// in the archive once and the raw chain holds.
TEST_F(CrashTest, EveryAcknowledgedEventSurvivesAKill) {
  struct Row {
    std::string mode;
    int messages;  // message rows expected after the restart
  };
  const Row rows[] = {
      {"blob saved", kBlobMessages},
      {"blob filing", kBlobMessages},
      {"replay", kReplayEvents},
      {"behind", 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    store::testutil::TempDir dir;
    EXPECT_EQ(runChild(r.mode, 0, 1, dir.path()), 1);
    Live h(dir.path());
    h.start();
    if (r.mode == "behind") {
      EXPECT_TRUE(h.client()->Deliver(Event(nth(0))));  // WhatsApp hands it over again
    }
    // What a start does: the history worker files the blobs not yet filed,
    // and the saved messages are replayed.
    for (const auto& job : historyJobs(h.l_->impl(), HistoryKind::Blobs, 10)) {
      auto st = normaliseHistory(h.l_->impl(), job.rawID, job.source, job.payload, "");
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    }
    auto rep = Replay(base::Context(), *h.db_);
    EXPECT_FALSE(rep.error.has_value());
    EXPECT_EQ(rep.failed, 0);
    EXPECT_EQ(h.rows("SELECT COUNT(*), COUNT(DISTINCT stanza_id) FROM message"),
              std::to_string(r.messages) + "|" + std::to_string(r.messages) + "\n");
    EXPECT_EQ(h.rows("SELECT COUNT(*) FROM raw_event WHERE normalized_at IS NULL"), "0\n");
    EXPECT_EQ(h.rows("SELECT COUNT(*) FROM meta WHERE key LIKE 'history_resume:%' OR key LIKE 'normalise_%'"), "0\n");
    auto chain = store::VerifyChain(*h.db_, base::Context());
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(chain->bad, 0);
    h.l_->Stop();
  }
}

TEST_F(CrashTest, APoisonMessageIsSavedRawOnlyAfterItStoppedTheProcessTwice) {
  // The first run dies inside the normalisation of POISON; so does the
  // second, which tries it again (a kill from outside could have struck an
  // innocent message just as well).
  EXPECT_EQ(runChild("poison", 0, kEvents), 1);
  EXPECT_EQ(runChild("poison", 1, kEvents - 1), 0);
  // The third keeps POISON as received, and the rest goes on.
  EXPECT_EQ(runChild("poison", 1, kEvents - 1), kEvents - 1);

  Live h(dir_.path());
  EXPECT_EQ(h.rows("SELECT COUNT(*), COUNT(DISTINCT stanza_id) FROM message"),
            std::to_string(kEvents - 1) + "|" + std::to_string(kEvents - 1) + "\n");
  EXPECT_EQ(h.rows("SELECT key FROM meta WHERE key LIKE 'normalise_%'"), "normalise_crashed:2\nnormalise_error:2\n");
  auto marker = base::ReadFile(liveMarkerPath(dir_.path()));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->find("POISON"), std::string::npos);
  // Replay leaves it alone too, and counts it as failing.
  auto r = Replay(base::Context(), *h.db_);
  EXPECT_EQ(r.normalised, 0);
  EXPECT_EQ(r.failed, 1);
}

}  // namespace
}  // namespace pel::listener
