// Clients that go away, flood or squat, against the whole program's handler
// over a real socket: none of them ends the server, stalls its pages or keeps
// the owner out.

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "internal/care/care.h"
#include "internal/web/testutil.h"
#include "internal/web/http/wire_test.h"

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
           "\r\nX-Pellistan-Key: " + kKey + "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
           std::to_string(length) +
           "\r\n\r\n--XyZ\r\nContent-Disposition: form-data; name=\"files\"; filename=\"VID-1.mp4\"\r\n"
           "Content-Type: video/mp4\r\n\r\n";
  }
  // The status of GET /api/status, 0 without an answer.
  int status() const {
    auto got = LoopbackSend(srv.Port(), {"GET", "/api/status", {{"X-Pellistan-Key", kKey}}, ""},
                            std::chrono::seconds(20));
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

}  // namespace
}  // namespace pel::web::testutil
