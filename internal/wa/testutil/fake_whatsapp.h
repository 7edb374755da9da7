#pragma once
// Test and benchmark helper: the fake WhatsApp (bridge/test/fakewa/serve.ts)
// run as a program of its own on loopback, driven over its stdin and stdout.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"

extern char** environ;

namespace pel::wa::testutil {

using base::Json;

// Its ready line, then one answer for each command.
class FakeWhatsAppProgram {
 public:
  FakeWhatsAppProgram(const std::string& node, const std::string& serve) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string n = node, sv = serve;
    std::vector<char*> argv{n.data(), sv.data(), nullptr};
    if (::posix_spawn(&pid_, node.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_.is_object() || done_; });
  }
  ~FakeWhatsAppProgram() {
    ::close(in_);
    if (reader_.joinable()) reader_.join();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }

  std::string url() {
    std::lock_guard lock(mu_);
    return ready_.value("url", "");
  }
  std::string root() {
    std::lock_guard lock(mu_);
    return ready_.value("root", "");
  }
  // The fake's media server, http://127.0.0.1:<port>: media and history blobs.
  std::string mediaURL() {
    std::lock_guard lock(mu_);
    return ready_.value("media_url", "");
  }

  // Runs a command and waits for its answer: {"ok", "result"} or
  // {"ok": false, "error"}; null when the fake has exited.
  Json Ask(Json cmd) {
    int64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = nextID_++;
    }
    cmd["id"] = id;
    const std::string line = cmd.dump() + "\n";
    {
      std::lock_guard lock(writeMu_);
      if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return Json();
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answers_.contains(id) || done_; });
    if (!answers_.contains(id)) return Json();
    Json a = std::move(answers_[id]);
    answers_.erase(id);
    return a;
  }

 private:
  void read() {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        Json j = Json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        std::lock_guard lock(mu_);
        if (j.contains("ready")) {
          ready_ = j;
        } else if (j.contains("re") && j["re"].is_number_integer()) {
          answers_[j["re"].get<int64_t>()] = j;
        }
        cv_.notify_all();
      }
    }
    ::close(out_);
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::thread reader_;
  std::mutex writeMu_;  // serialises commands on the fake's stdin
  std::mutex mu_;       // guards ready_, answers_, nextID_ and done_
  std::condition_variable cv_;
  Json ready_;
  std::map<int64_t, Json> answers_;
  int64_t nextID_ = 1;
  bool done_ = false;
};

}  // namespace pel::wa::testutil
