// Clients that go away, flood or squat, against the whole program's handler
// over a real socket: none of them ends the server, stalls its pages or keeps
// the owner out.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/care/care.h"
#include "internal/web/http/wire_test.h"
#include "internal/web/live.h"
#include "internal/web/records.h"
#include "internal/web/testutil.h"

namespace pel::web::testutil {
namespace {

// The program's handler on a loopback port.
struct Outside : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
    srv.Start(f.handler);
  }
  void TearDown() override { srv.Shutdown(std::chrono::seconds(5)); }

  std::string host() const { return "127.0.0.1:" + std::to_string(srv.Port()); }
  // The head of a keyed upload from the page, the first part's head with it.
  std::string uploadHead(uint64_t length) const {
    return "POST /api/imports/export HTTP/1.1\r\nHost: " + host() + "\r\nOrigin: http://" + host() +
           "\r\nX-Pellistan-Key: " + kKey +
           "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"VID-1.mp4\"\r\n"
           "Content-Type: video/mp4\r\n\r\n";
  }
  // The status of GET /api/status, 0 without an answer.
  int status() const {
    auto got =
        LoopbackSend(srv.Port(), {"GET", "/api/status", {{"X-Pellistan-Key", kKey}}, ""}, std::chrono::seconds(20));
    return got ? got->status : 0;
  }

  Fixture f;
  HttpServer srv;
};

// The drive has room for every upload's promised length, whatever this
// machine's disk holds; put back when the test ends.
struct roomyDrive {
  roomyDrive() {
    care::uploadDiskFree = [](const std::filesystem::path&) -> base::Result<store::DiskSpace> {
      return store::DiskSpace{uint64_t{1} << 50, uint64_t{1} << 50};
    };
  }
  ~roomyDrive() { care::uploadDiskFree = store::DiskFree; }
};

TEST_F(Outside, UploadsCutMidBodyNeverEndTheServer) {
  roomyDrive room;
  const std::string piece(size_t{1} << 20, 'v');
  for (int n : {5, 10, 40}) {
    SCOPED_TRACE(std::to_string(n) + " uploads at once");
    std::vector<std::thread> clients;
    for (int i = 0; i < n; ++i) {
      clients.emplace_back([&, i] {
        RawConn c(srv.Port());
        ASSERT_TRUE(c.ok());
        // A 300 MB file, cut after one to six MiB of it.
        if (!c.Send(uploadHead(300'000'000))) return;
        for (int k = 0; k <= i % 6; ++k)
          if (!c.Send(piece)) return;
        if (i % 2 == 0) {
          c.Reset();
        } else {
          c.Close();
        }
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(status(), 200);
  }
}

// Threads that each hold one of the archive's read connections until let go:
// the pool as busy pages and jobs leave it.
class heldPool {
 public:
  heldPool(store::DB& db, int n) {
    for (int i = 0; i < n; ++i) {
      threads_.emplace_back([this, &db] {
        auto lease = db.Read(base::Context());
        std::unique_lock lock(mu_);
        if (lease) ++held_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return free_; });
      });
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ == n; });
  }
  ~heldPool() {
    {
      std::lock_guard lock(mu_);
      free_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  std::mutex mu_;  // guards held_ and free_
  std::condition_variable cv_;
  int held_ = 0;
  bool free_ = false;
  std::vector<std::thread> threads_;
};

// Live capture as it reads the archive: its mode and a chat's progress
// through connections of its own.
class readingLive final : public Live {
 public:
  explicit readingLive(store::DB& db) : db_(db) {}
  listener::Status Status() override { return {}; }
  std::string PhoneRequests() override { return db_.Meta(readingCtx(base::Context()), "phone_requests"); }
  base::Status SetPhoneRequests(std::string_view) override { return {}; }
  base::Status Repair() override { return {}; }
  void RetryPairing() override {}
  base::Result<std::string> PairWithPhone(std::string_view) override { return std::string(); }
  base::Status AskNow(const base::Context&, std::string_view) override { return {}; }
  HistoryProgress Progress(const base::Context& ctx, std::string_view chat) override {
    return {.state = db_.Meta(ctx, "history_state:" + std::string(chat))};
  }

 private:
  store::DB& db_;
};

// Sixteen requests at once of each route that reads settings, while all read
// connections but one are held: they take turns on the one left, and every one
// is answered. A handler that held a connection and asked for a second would
// wait for it for good, and so would every request behind it.
TEST_F(Outside, RoutesThatReadSettingsAreAllAnsweredWhileThePoolIsHeld) {
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [](store::Tx& tx) -> base::Status {
    if (auto s = tx.Conn().Exec("INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) "
                                "VALUES('g@g.us','group','Team',1,'md_live')");
        !s)
      return s;
    if (auto s = tx.Conn().Exec("INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('g@g.us','full',1,'you')");
        !s)
      return s;
    return tx.SetMeta("last_failed_job", R"({"at":1,"error":"e","title":"t"})");
  }));
  f.srv.LiveLink = std::make_shared<readingLive>(*f.srv.DB);
  struct Route {
    std::string method, target, body;
  } routes[] = {
      {"GET", "/api/home", ""},
      {"GET", "/api/link", ""},
      {"GET", "/api/storage", ""},
      {"GET", "/api/imports", ""},
      {"GET", "/api/health", ""},
      {"GET", "/api/status", ""},
      {"GET", "/api/cases", ""},
      {"GET", "/api/chat?id=g%40g.us", ""},
      {"GET", "/api/chats", ""},
      {"GET", "/api/problem-report", ""},
      {"GET", "/api/failure-types", ""},
      {"GET", "/api/settings", ""},
      {"POST", "/api/storage", R"({"action":"backup-auto","auto":true})"},
  };
  constexpr int kAtOnce = 16;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.method + " " + route.target);
    heldPool held(*f.srv.DB, store::DB::kReaders - 1);
    std::vector<int> statuses(kAtOnce);
    std::vector<std::thread> clients;
    for (int i = 0; i < kAtOnce; ++i) {
      clients.emplace_back([&, i] {
        ClientHeaders h{{"X-Pellistan-Key", kKey}};
        if (route.method == "POST") {
          h.push_back({"Origin", "http://" + host()});
          h.push_back({"Content-Type", "application/json"});
        }
        auto got = LoopbackSend(srv.Port(), {route.method, route.target, h, route.body}, std::chrono::seconds(60));
        statuses[static_cast<size_t>(i)] = got ? got->status : 0;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(statuses, std::vector<int>(kAtOnce, 200));
  }
}

}  // namespace
}  // namespace pel::web::testutil
