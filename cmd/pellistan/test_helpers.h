#pragma once
// Test helpers of the program's tests: settings files and small archives.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/pellistan/config.h"
#include "cmd/pellistan/scoped_env.h"
#include "internal/base/base.h"
#include "internal/store/db.h"
#include "internal/store/raw.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/store/vault.h"
#include "internal/web/http/http_server.h"

namespace pel::cmd::testing {

using store::testutil::TempDir;

inline void WriteText(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  auto s = base::WriteFileAtomic(file, text);
  ASSERT_TRUE(s) << s.error().Message();
}

// What an archive made for a test holds.
struct ArchiveContents {
  int rawEvents = 0;            // raw log rows, raw ids 1…n
  int alteredEvent = 0;         // raw id whose payload is changed afterwards; 0 for none
  int files = 0;                // media files stored and recorded
  int damagedFile = -1;         // index of a file whose bytes are changed afterwards
  int deletedFile = -1;         // index of a file removed from the vault afterwards
  std::string newestVersion{};  // meta newest_app_version, when not empty
};

// Makes the archive in dir and closes it again. Returns the hex hashes of the
// stored files in order.
inline std::vector<std::string> MakeArchive(const std::filesystem::path& dir, const ArchiveContents& contents) {
  std::vector<std::string> hashes;
  auto db = store::testutil::MustOpen(dir);
  if (!db) return hashes;
  auto write = [&](const std::function<base::Status(store::Tx&)>& fn) { store::testutil::MustWrite(*db, fn); };
  for (int i = 1; i <= contents.rawEvents; ++i) {
    write([&](store::Tx& tx) -> base::Status {
      auto r = store::AppendRaw(tx, "md_live", "message", "event " + std::to_string(i));
      if (!r) return std::unexpected(r.error());
      return {};
    });
  }
  if (contents.alteredEvent > 0) {
    write([&](store::Tx& tx) {
      return tx.Conn().Exec("UPDATE raw_event SET payload=X'00' WHERE raw_id=?", int64_t{contents.alteredEvent});
    });
  }
  std::vector<std::string> relPaths;
  for (int i = 0; i < contents.files; ++i) {
    std::istringstream in("photo bytes " + std::to_string(i));
    auto put = db->TheVault().Put(in, "", "image/jpeg");
    EXPECT_TRUE(put) << (put ? "" : put.error().Message());
    if (!put) continue;
    write([&](store::Tx& tx) {
      return store::RegisterObject(tx, put->sha256, put->size_bytes, "image/jpeg", put->rel_path);
    });
    hashes.push_back(base::Hex(put->sha256));
    relPaths.push_back(put->rel_path);
  }
  if (contents.damagedFile >= 0 && contents.damagedFile < static_cast<int>(relPaths.size())) {
    auto path = db->TheVault().Root / relPaths[static_cast<size_t>(contents.damagedFile)];
    std::filesystem::permissions(path, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    WriteText(path, "changed bytes");
  }
  if (contents.deletedFile >= 0 && contents.deletedFile < static_cast<int>(relPaths.size()))
    std::filesystem::remove(db->TheVault().Root / relPaths[static_cast<size_t>(contents.deletedFile)]);
  if (!contents.newestVersion.empty()) {
    write([&](store::Tx& tx) { return tx.SetMeta("newest_app_version", contents.newestVersion); });
  }
  db->Close();
  return hashes;
}

// A home folder of its own for the commands that look for iPhone backups
// there (the other places and the backup password unset, the zone fixed), and
// the settings of a data folder in it that doesn't exist yet.
struct BackupHome {
  TempDir home;
  ScopedEnv h{"HOME", home.path().string()};
  ScopedEnv u{"USERPROFILE", std::nullopt};
  ScopedEnv a{"APPDATA", std::nullopt};
  ScopedEnv x{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv p{"PELLISTAN_BACKUP_PASSWORD", std::nullopt};
  ScopedEnv tz;
  config cfg;
  std::filesystem::path backupsRoot = home.path() / "Apple" / "MobileSync" / "Backup";
  explicit BackupHome(std::string zone) : tz("TZ", zone) { cfg.DataDir = (home.path() / "Pellistan").string(); }
};

// count loopback ports in a row, free now and kept from every other test on
// this computer while this process lives; the first of them.
//
// The ports lie below the range the system hands out for port 0 and for
// outgoing connections, so nothing takes one but a program told to. Each is
// held by a listening socket on 127.0.0.2 (the program only ever listens on
// 127.0.0.1), so two tests that reserve at once, in this process or another
// (the browser tests' harness reserves the same way), never get the same port.
inline int FreePorts(int count) {
  constexpr int kFirst = 10000, kEnd = 20000;
  int end = kEnd;
  if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) {
    int low = 0;
    if (range >> low && low < end) end = low;
  }
  if (end - kFirst < count) {
    ADD_FAILURE() << "no ports below the system's own range (from " << end << ")";
    return 0;
  }
  auto hold = [](int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7f000002);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int base = kFirst + static_cast<int>(rng() % static_cast<unsigned>(end - kFirst - count + 1));
    std::vector<int> held;
    bool free = true;
    for (int p = base; p < base + count && free; ++p) {
      int fd = hold(p);
      if (fd >= 0) held.push_back(fd);
      web::HttpServer probe;
      free = fd >= 0 && static_cast<bool>(probe.Listen("127.0.0.1", p));
    }
    if (free) return base;  // the holds end with the process
    for (int fd : held) ::close(fd);
  }
  ADD_FAILURE() << "no free ports";
  return 0;
}

// The program's log lines while a LogCapture lives, one per line without the
// date. The sink joins the logger once, before any test runs, so that threads
// of earlier tests never race with the change.
class LogCapture {
 public:
  LogCapture() { active(true); }
  ~LogCapture() { active(false); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() const {
    std::lock_guard lock(shared().mu);
    return shared().text;
  }

 private:
  struct state {
    std::mutex mu;  // guards on and text
    bool on = false;
    std::string text;
  };
  static state& shared() {
    static state s;
    return s;
  }
  static void active(bool on) {
    std::lock_guard lock(shared().mu);
    shared().on = on;
    shared().text.clear();
  }

  class sink : public spdlog::sinks::base_sink<std::mutex> {
   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(shared().mu);
      if (shared().on) shared().text.append(msg.payload.data(), msg.payload.size()).push_back('\n');
    }
    void flush_() override {}
  };
  class installer : public ::testing::Environment {
   public:
    void SetUp() override { base::Logger()->sinks().push_back(std::make_shared<sink>()); }
  };

 public:
  static inline ::testing::Environment* const kInstalled = ::testing::AddGlobalTestEnvironment(new installer);
};

}  // namespace pel::cmd::testing
