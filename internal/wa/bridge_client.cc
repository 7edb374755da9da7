// The bridge's client: one child process at a time, spoken to in JSON lines
// (bridge/PROTOCOL.md), supervised from three threads of its own: the event
// pipe's reader, which answers the session store's requests itself, the
// handler's thread, which delivers events in order, and the reader of the
// child's stdout and stderr.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <thread>

#include "internal/base/hash.h"
#include "internal/wa/bridge.h"
#include "internal/wa/bridge_history.h"
#include "internal/wa/bridge_media.h"
#include "internal/wa/internal.h"
#include "internal/wa/session_link.h"

namespace pel::wa {

namespace {

using base::Json;

constexpr size_t kMaxLine = 64u << 20;
// How many events and requests may wait for the handler before the event
// pipe is read no further: the bridge then waits on the pipe, and what it
// sends waits with it, instead of piling up here.
constexpr size_t kMaxQueued = 256;
// A line buffer grown past this by one long line is given back once it is
// nearly empty again.
constexpr size_t kKeepBuffer = 1u << 20;
constexpr size_t kMaxOutputLine = 500;
constexpr int kMaxOutputLines = 10000;
constexpr auto kStoreDeadline = std::chrono::seconds(30);
// The longest a download or the joined groups may take when the caller's
// context sets no deadline, and how much longer the client waits for the
// bridge's answer, which the bridge gives by its own deadline.
constexpr auto kDownloadDeadline = std::chrono::minutes(30);
constexpr auto kGroupsDeadline = std::chrono::seconds(120);
constexpr auto kAnswerMargin = std::chrono::seconds(10);

bool longToken(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
}

// A descriptor moved above the standard ones and 3 and 4, so that the child's
// dup2 onto 3 and 4 never meets itself.
int high(int fd) {
  int h = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return h;
}

// Reads fd to its end, handing each chunk to fn until fn answers false.
template <typename F>
void readAll(int fd, F&& fn) {
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || !fn(std::string_view(chunk, static_cast<size_t>(n)))) return;
  }
}

}  // namespace

std::string RedactBridgeOutput(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size() && out.size() < kMaxOutputLine) {
    size_t j = i;
    while (j < line.size() && longToken(line[j])) j++;
    if (j - i >= 16) {
      out += "[" + std::to_string(j - i) + " chars]";
      i = j;
    } else if (j > i) {
      out.append(line.substr(i, j - i));
      i = j;
    } else {
      out += line[i++];
    }
  }
  if (out.size() > kMaxOutputLine) out.resize(kMaxOutputLine);
  if (i < line.size()) out += "…";
  return out;
}

namespace {

// An answer to one of the program's commands.
struct Answer {
  bool done = false;
  bool ok = false;
  Json result;
  std::string kind, text;
};

// One item for the handler's thread: an event, and the bridge's request to
// answer with the handler's verdict (0: none).
struct Item {
  Event ev;
  int64_t req = 0;
};

// One child process and what it carries.
struct Proc {
  pid_t pid = -1;
  int cmdFd = -1;  // our end of its fd 3
  int evFd = -1;   // our end of its fd 4
  int outFd = -1;  // its stdout and stderr
  std::shared_ptr<Logger> log;

  std::mutex writeMu;  // guards writes to cmdFd and its closing

  std::mutex mu;  // guards every field below
  std::condition_variable_any cv;
  std::map<int64_t, Answer> answers;  // commands waiting for their answer
  int64_t nextID = 1;
  bool exited = false;     // the child has exited (not yet reaped, or reaped)
  bool dead = false;       // the event pipe ended: no more answers or events
  bool byProgram = false;  // ended by Disconnect: its later events are dropped
  bool connected = false;  // its connection is open
  bool wanted = false;     // the program asked it to connect
  std::string broken;      // why it was ended, when it misbehaved
  std::deque<Item> items;
  bool itemsDone = false;
  // The handler's thread waits for an answer of its own: the pipe must be
  // read on, past the queue's bound, to find it.
  std::thread::id deliverer;
  int handlerWaits = 0;

  ~Proc() {
    for (int fd : {cmdFd, evFd, outFd}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Writes one line whole; false when the bridge can't take it.
  bool send(const Json& j) {
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    std::lock_guard lock(writeMu);
    if (cmdFd < 0) return false;
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::send(cmdFd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // Closes the command pipe; the bridge exits when it sees the end.
  void closeCommands() {
    std::lock_guard lock(writeMu);
    if (cmdFd >= 0) ::shutdown(cmdFd, SHUT_WR);
  }

  // Ends a misbehaving bridge at once.
  void kill(std::string why) {
    std::lock_guard lock(mu);
    if (broken.empty()) broken = std::move(why);
    if (!exited) ::kill(pid, SIGKILL);
  }

  // Queues an item for the handler's thread. The event pipe's reader waits
  // here while the queue is full, so the pipe is read no faster than the
  // handler takes what came; it never waits while the handler waits for an
  // answer, which only the reader can hand it.
  void push(Item it, bool fromReader) {
    std::unique_lock lock(mu);
    auto room = [&] { return items.size() < kMaxQueued || handlerWaits > 0 || itemsDone || byProgram; };
    if (fromReader && !room()) {
      lock.unlock();
      log->Debugf("{} events wait for the handler; the bridge's pipe is read on as they are taken", kMaxQueued);
      lock.lock();
      cv.wait(lock, room);
    }
    if (itemsDone) return;
    items.push_back(std::move(it));
    lock.unlock();
    cv.notify_all();
  }
};

Result<std::shared_ptr<Proc>> spawnBridge(const BridgeConfig& cfg, const std::shared_ptr<Logger>& log) {
  // Checked at every start: the files may have changed since the last.
  if (auto st = detail::CheckBridgeFiles(cfg); !st) return base::Fail(st.error());
  int cmd[2], ev[2], out[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, cmd) != 0)
    return base::Fail(base::OSError("socketpair", "bridge", errno));
  if (::pipe2(ev, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(cmd[0]);
    ::close(cmd[1]);
    return base::Fail(base::OSError("pipe", "bridge", e));
  }
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {cmd[0], cmd[1], ev[0], ev[1]}) ::close(fd);
    return base::Fail(base::OSError("pipe", "bridge", e));
  }
  int childCmd = high(cmd[1]), childEv = high(ev[1]), childOut = high(out[1]);
  auto p = std::make_shared<Proc>();
  p->cmdFd = cmd[0];
  p->evFd = ev[0];
  p->outFd = out[0];
  p->log = log;

  base::SpawnSpec spec;
  spec.argv = {cfg.runtime, cfg.script};
  spec.argv.insert(spec.argv.end(), cfg.args.begin(), cfg.args.end());
  spec.fds = {{0, base::SpawnFd::kDevNull}, {1, childOut}, {2, childOut}, {3, childCmd}, {4, childEv}};
  // Its own process group: a terminal's Ctrl+C reaches the program, which
  // ends the bridge in its own time.
  spec.group = base::SpawnSpec::Group::kOwnGroup;
  // A small environment of its own: nothing of the program's passes but
  // where home is and whether debug lines are wanted.
  std::vector<std::string> envs{"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  if (const char* home = ::getenv("HOME")) envs.push_back(std::string("HOME=") + home);
  if (log->DebugOn()) envs.push_back("PELLISTAN_DEBUG=1");
  // Only a test sets this; the bridge then takes a fake WhatsApp's root key
  // on a loopback address.
  if (const char* t = ::getenv("PELLISTAN_FAKE_WHATSAPP"); t && std::string_view(t) == "1") {
    envs.push_back("PELLISTAN_FAKE_WHATSAPP=1");
  }
  spec.env = std::move(envs);
  auto pid = base::Spawn(spec);
  for (int fd : {childCmd, childEv, childOut}) ::close(fd);
  if (!pid) return base::Fail(pid.error());
  p->pid = *pid;
  return p;
}

// A version as the bridge writes it: [major, minor, patch].
std::optional<WAVersion> versionFromJSON(const Json& j) {
  if (!j.is_array() || j.size() != 3 || !std::all_of(j.begin(), j.end(), [](const Json& n) {
        return n.is_number_unsigned() && n.get<uint64_t>() <= UINT32_MAX;
      })) {
    return std::nullopt;
  }
  return WAVersion{j[0].get<uint32_t>(), j[1].get<uint32_t>(), j[2].get<uint32_t>()};
}

// The error a failed command answers, as the interface's errors.
base::Error commandError(std::string_view cmd, const Answer& a) {
  if (a.kind == "not_connected") return base::Error(kNotConnected);
  if (a.kind == "not_logged_in") return base::Error(kNotLoggedIn);
  if (a.kind == "already_paired") return base::Error(kAlreadyPaired);
  if (a.kind == "http404") return base::Error(kMediaNotFound);
  if (a.kind == "http410") return base::Error(kMediaGone);
  if (a.kind == "hash_mismatch") return base::Error(kHashMismatch, std::string(cmd) + ": " + a.text);
  if (a.kind == "connect_failed") return base::Error(kUnreachable, std::string(cmd) + ": " + a.text);
  for (std::string_view close :
       {"logged_out", "stream_replaced", "client_outdated", "temporary_ban", "connect_failure"}) {
    if (a.kind == close) return base::Error(kRefused, std::string(cmd) + ": " + a.text);
  }
  return base::Error(std::string(cmd) + ": " + a.text);
}

// A failed start or connect of a bridge that has ended meanwhile, by no
// doing of the program's, is the client's own stop.
base::Error connectError(Proc& p, const base::Error& e) {
  std::lock_guard lock(p.mu);
  if (p.dead && !p.byProgram && !e.Is(kUnreachable)) {
    return base::Error(kClientStopped, "the WhatsApp link's bridge " + (p.broken.empty() ? "ended" : p.broken));
  }
  return e;
}

class BridgeClient final : public Client, public std::enable_shared_from_this<BridgeClient> {
 public:
  BridgeClient(std::shared_ptr<Device> dev, std::shared_ptr<Logger> log, BridgeConfig cfg)
      : dev_(std::move(dev)), log_(log ? std::move(log) : NoopLogger()), cfg_(std::move(cfg)) {}
  ~BridgeClient() override { Disconnect(); }

  std::shared_ptr<Device> Store() override { return dev_; }

  void SetHandler(EventHandler h) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }

  Status Connect(const base::Context& ctx) override {
    if (IsConnected()) return base::Ok();
    auto p = process(ctx);
    if (!p) return base::Fail("connect", p.error());
    {
      std::lock_guard lock((*p)->mu);
      (*p)->wanted = true;
    }
    auto creds = detail::LoadLinkCreds(*dev_, ctx);
    if (!creds) return base::Fail("connect", creds.error());
    if (!*creds) {
      auto made = call(*p, ctx, "new_creds", Json::object(), cfg_.connectDeadline);
      if (!made) return base::Fail("connect", made.error());
      if (!made->contains("creds") || !(*made)["creds"].is_string()) {
        (*p)->kill("answered new_creds without credentials");
        return base::Fail("connect: the bridge gave no credentials");
      }
      std::string text = (*made)["creds"].get<std::string>();
      if (auto st = detail::SaveLinkCreds(*dev_, ctx, text); !st) return base::Fail("connect", st.error());
      *creds = std::move(text);
    }
    const WAVersion v = GetWAVersion();
    const DeviceProps props = GetDeviceProps();
    Json args = {{"creds", **creds},
                 {"version", {v.major, v.minor, v.patch}},
                 {"browser", {props.os, "Desktop", props.version.String()}}};
    // Limits of 0 leave the library's own.
    if (props.fullSyncDaysLimit || props.fullSyncSizeMbLimit || props.storageQuotaMb) {
      args["history_limits"] = {{"full_sync_days", props.fullSyncDaysLimit},
                                {"full_sync_size_mb", props.fullSyncSizeMbLimit},
                                {"storage_quota_mb", props.storageQuotaMb}};
    }
    if (!cfg_.url.empty()) args["url"] = cfg_.url;
    if (!cfg_.testRoot.empty()) args["root"] = cfg_.testRoot;
    if (!cfg_.testMediaURL.empty()) args["media_url"] = cfg_.testMediaURL;
    if (cfg_.testQRTimeout.count() > 0) args["qr_timeout_ms"] = cfg_.testQRTimeout.count();
    args["confirm_ms"] = cfg_.confirmDeadline.count();
    auto r = call(*p, ctx, "connect", args, cfg_.connectDeadline);
    if (!r) return base::Fail(connectError(**p, r.error()));
    return base::Ok();
  }

  void Disconnect() override {
    std::shared_ptr<Proc> p;
    std::shared_ptr<QRChannel> qr;
    {
      std::lock_guard lock(mu_);
      p = std::move(proc_);
      qr = std::move(qr_);
    }
    if (qr) qr->Close();
    if (!p) return;
    {
      std::lock_guard lock(p->mu);
      p->byProgram = true;
      p->connected = false;
    }
    p->cv.notify_all();
    p->closeCommands();
  }

  bool IsConnected() override {
    auto p = current();
    if (!p) return false;
    std::lock_guard lock(p->mu);
    return p->connected && !p->dead;
  }

  bool IsLoggedIn() override { return IsConnected() && dev_->ID().has_value(); }

  void ResetConnection() override {
    // Called from the handler too: the answer is not waited for.
    if (auto p = current()) {
      int64_t id = 0;
      {
        std::lock_guard lock(p->mu);
        id = p->nextID++;
        p->connected = false;
      }
      if (!p->send(Json{{"id", id}, {"cmd", "reset"}})) p->kill("took no reset");
    }
  }

  Result<std::shared_ptr<QRChannel>> GetQRChannel(const base::Context&) override {
    if (dev_->ID() || IsConnected()) return base::Fail(kQRAfterConnect);
    auto ch = std::make_shared<QRChannel>();
    std::shared_ptr<QRChannel> old;
    {
      std::lock_guard lock(mu_);
      old = std::exchange(qr_, ch);
    }
    if (old) old->Close();
    return ch;
  }

  Result<std::string> PairPhone(const base::Context& ctx, std::string_view phone, bool, std::string_view clientType,
                                std::string_view clientDisplayName) override {
    // The library always asks for the code to be shown on the phone.
    if (dev_->ID()) return base::Fail(kAlreadyPaired);
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    auto r =
        call(p, ctx, "pair_phone", Json{{"phone", phone}, {"client_type", clientType}, {"display", clientDisplayName}},
             cfg_.commandDeadline);
    if (!r) return base::Fail(r.error());
    if (!r->contains("code") || !(*r)["code"].is_string()) return base::Fail("pair_phone: no code in the answer");
    return (*r)["code"].get<std::string>();
  }

  // The bridge writes the blob's exact bytes to a file of ours; the record
  // is read from there.
  Result<proto::HistorySync> DownloadHistorySync(const base::Context& ctx, const proto::HistorySyncNotification& n,
                                                 bool) override {
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    auto file = detail::HistoryFile::Make(cfg_.privateDir);
    if (!file) return base::Fail("download history", file.error());
    const auto deadline = detail::HistoryDeadline(ctx);
    auto r = call(p, ctx, "download_history", detail::DownloadHistoryArgs(n, (*file)->path(), deadline),
                  deadline + detail::kHistoryAnswerGrace);
    if (!r) return base::Fail(r.error());
    return (*file)->Read();
  }
  Status SendServerErrorReceipt(const base::Context& ctx, std::string_view messageID,
                                std::string_view mediaKey) override {
    return command(ctx, "server_error_receipt", detail::ServerErrorReceiptArgs(messageID, mediaKey));
  }
  Status SendProtocolMessageReceipt(const base::Context& ctx, std::string_view messageID,
                                    std::string_view type) override {
    return command(ctx, "protocol_receipt", detail::ProtocolReceiptArgs(messageID, type));
  }
  // WhatsApp has no call that deletes a blob from its media servers that the
  // library knows of; the blob expires there by itself.
  Status DeleteMedia(const base::Context&, std::string_view, std::string_view, std::string_view,
                     std::string_view) override {
    return base::Fail(kNotOffered);
  }

  Result<std::vector<GroupInfo>> GetJoinedGroups(const base::Context& ctx) override {
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    const auto left = detail::TimeLeft(ctx, kGroupsDeadline);
    auto r = call(p, ctx, "joined_groups", Json{{"deadline_ms", left.count()}}, left + kAnswerMargin);
    if (!r) return base::Fail(r.error());
    if (!r->is_array()) return base::Fail("joined_groups: the answer is not a list");
    std::vector<GroupInfo> out;
    for (const auto& g : *r) {
      auto parsed = detail::GroupFromJSON(g);
      if (!parsed) return base::Fail("joined_groups", parsed.error());
      out.push_back(std::move(*parsed));
    }
    return out;
  }

  proto::Message BuildHistorySyncRequest(const MessageInfo& anchor, int count) override {
    return detail::HistorySyncRequest(anchor, count);
  }
  proto::Message BuildUnavailableMessageRequest(const JID& chat, const JID& sender, std::string_view id) override {
    return detail::UnavailableMessageRequest(dev_->ID(), chat, sender, id);
  }
  Status SendPeerMessage(const base::Context& ctx, const proto::Message& m) override {
    if (!dev_->ID()) return base::Fail(kNotLoggedIn);
    return command(ctx, "peer_message", detail::PeerMessageArgs(m));
  }
  Status DownloadMediaWithPathToFile(const base::Context& ctx, const MediaDownload& d, int fd) override {
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    const auto left = detail::TimeLeft(ctx, kDownloadDeadline);
    auto r = call(p, ctx, "download_media", detail::MediaDownloadArgs(d, fd, left), left + kAnswerMargin);
    if (!r) return base::Fail(r.error());
    return detail::CheckDownloaded(fd, d);
  }
  Status SendMediaRetryReceipt(const base::Context& ctx, const MessageInfo& info, std::string_view mediaKey) override {
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    auto r = call(p, ctx, "media_retry_receipt", detail::MediaRetryReceiptArgs(info, mediaKey), cfg_.commandDeadline);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
  Result<proto::MediaRetryNotification> DecryptMediaRetryNotification(const MediaRetryEvent& ev,
                                                                      std::string_view mediaKey) override {
    if (ev.ErrorCode) return base::Fail(detail::MediaRetryError(*ev.ErrorCode));
    // The answer came through the bridge, which opens it with the library.
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    auto r = call(p, base::Context::Background(), "decrypt_media_retry", detail::DecryptMediaRetryArgs(ev, mediaKey),
                  cfg_.commandDeadline);
    if (!r) return base::Fail(r.error());
    return detail::MediaRetryFromJSON(*r);
  }
  // WhatsApp Web's current version, asked of this client's bridge (started
  // when none runs, and kept for the connection that follows), or, with
  // endAfter, of a bridge of its own that is ended afterwards.
  Result<WAVersion> LatestVersion(const base::Context& ctx, bool endAfter) {
    auto p = process(ctx);
    if (!p) return base::Fail(p.error());
    auto r = call(*p, ctx, "latest_version", Json::object(), cfg_.commandDeadline);
    if (endAfter) Disconnect();
    if (!r) return base::Fail(r.error());
    auto v = versionFromJSON(*r);
    if (!v) return base::Fail("latest_version: the answer is not a version");
    return *v;
  }

  Result<MessageEvent> ParseWebMessage(const JID& chat, const proto::WebMessageInfo& web) override {
    auto own = dev_->ID();
    if (!own) return base::Fail(kNotLoggedIn);
    return wa::ParseWebMessage(own->ToNonAD(), chat, web);
  }

 private:
  // A command whose answer is only whether it went.
  Status command(const base::Context& ctx, std::string_view cmd, Json args) {
    auto p = current();
    if (!p) return base::Fail(kNotConnected);
    auto r = call(p, ctx, cmd, std::move(args), cfg_.commandDeadline);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  std::shared_ptr<Proc> current() {
    std::lock_guard lock(mu_);
    return proc_;
  }

  // The running bridge, started (and its library version checked) when
  // there is none.
  Result<std::shared_ptr<Proc>> process(const base::Context& ctx) {
    std::lock_guard start(startMu_);
    if (auto p = current()) {
      std::lock_guard lock(p->mu);
      if (!p->dead) return p;
    }
    auto p = spawnBridge(cfg_, log_);
    if (!p) return base::Fail(p.error());
    std::weak_ptr<BridgeClient> weak = weak_from_this();
    std::thread([weak, p = *p] { readEvents(weak, p); }).detach();
    std::thread([p = *p] { readOutput(p); }).detach();
    std::thread([weak, p = *p] { deliver(weak, p); }).detach();
    {
      std::lock_guard lock(mu_);
      proc_ = *p;
    }
    auto hello = call(*p, ctx, "hello", Json::object(), cfg_.connectDeadline);
    if (!hello) return base::Fail("start the bridge", connectError(**p, hello.error()));
    std::string lib = hello->is_object() ? hello->value("library", "") : "";
    if (lib != kBridgeLibraryVersion) {
      (*p)->kill("runs the wrong library");
      return base::Fail("the bridge runs library " + base::Quote(lib) + ", this program needs " +
                        std::string(kBridgeLibraryVersion));
    }
    log_->Infof("the WhatsApp link's bridge runs library {} on Node {}", lib, hello->value("node", "?"));
    // The link never speaks as a WhatsApp Web older than its library's own.
    if (auto v = versionFromJSON(hello->value("wa_version", Json())); v && RaiseWAVersion(*v)) {
      log_->Infof("speaking as WhatsApp Web {}, the link library's own", v->String());
    }
    return *p;
  }

  // Sends a command and waits for its answer. A deadline passed ends the
  // bridge; the context's end only stops the wait.
  Result<Json> call(const std::shared_ptr<Proc>& p, const base::Context& ctx, std::string_view cmd, Json args,
                    std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    int64_t id = 0;
    {
      std::lock_guard lock(p->mu);
      if (p->dead) return base::Fail(kNotConnected);
      id = p->nextID++;
      p->answers[id];
    }
    args["id"] = id;
    args["cmd"] = cmd;
    if (!p->send(args)) {
      p->kill("took no command");
      std::lock_guard lock(p->mu);
      p->answers.erase(id);
      return base::Fail(kNotConnected);
    }
    std::unique_lock lock(p->mu);
    auto token = ctx.Token();
    auto ready = [&] { return p->answers[id].done || p->dead || p->byProgram; };
    auto dl = ctx.Deadline();
    const bool fromHandler = std::this_thread::get_id() == p->deliverer;
    if (fromHandler && p->handlerWaits++ == 0) p->cv.notify_all();
    bool got = p->cv.wait_until(lock, token, dl && *dl < until ? *dl : until, ready);
    if (fromHandler) p->handlerWaits--;
    Answer a = std::move(p->answers[id]);
    p->answers.erase(id);
    if (a.done) {
      if (a.ok) return std::move(a.result);
      return base::Fail(commandError(cmd, a));
    }
    if (p->dead || p->byProgram) return base::Fail(kNotConnected);
    lock.unlock();
    if (!got && std::chrono::steady_clock::now() >= until) {
      p->kill("left " + std::string(cmd) + " unanswered for " + std::to_string(limit.count()) + " ms");
      return base::Fail(std::string(cmd) + ": the bridge did not answer in time");
    }
    if (auto e = ctx.Err(); !e) return base::Fail(e.error());
    return base::Fail(std::string(cmd) + ": the bridge did not answer in time");
  }

  // ---- The event pipe ----

  static void readEvents(std::weak_ptr<BridgeClient> weak, std::shared_ptr<Proc> p) {
    std::string buf;
    bool broken = false;
    readAll(p->evFd, [&](std::string_view chunk) {
      buf.append(chunk);
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(buf.data() + start, nl - start);
        auto j = base::ParseJSON(line);
        if (!j || !j->is_object()) {
          p->kill("sent a line that is not a JSON object");
          broken = true;
          return false;
        }
        if (auto self = weak.lock()) self->onLine(p, *j);
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        p->kill("sent a line longer than the protocol allows");
        broken = true;
        return false;
      }
      if (buf.capacity() > kKeepBuffer && buf.size() < kKeepBuffer / 4) buf.shrink_to_fit();
      return true;
    });
    if (!broken && !buf.empty()) p->kill("ended on a torn line");
    reap(weak, p);
  }

  static void reap(const std::weak_ptr<BridgeClient>& weak, const std::shared_ptr<Proc>& p) {
    // Waits without reaping first, so that a late kill can't reach another
    // process that got the same id.
    auto waitExit = [&](bool block) {
      siginfo_t si{};
      for (;;) {
        int rc = ::waitid(P_PID, static_cast<id_t>(p->pid), &si, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
        if (rc == 0) return si.si_pid == p->pid;
        if (errno != EINTR) return true;
      }
    };
    BridgeConfig cfg;
    if (auto self = weak.lock()) cfg = self->cfg_;
    auto until = std::chrono::steady_clock::now() + cfg.exitWait;
    bool gone = waitExit(false);
    while (!gone && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      gone = waitExit(false);
    }
    if (!gone) {
      p->kill("did not exit when its pipe closed");
      waitExit(true);
    }
    int status = 0;
    std::string why;
    bool byProgram = false, wasConnected = false, wanted = false;
    {
      std::lock_guard lock(p->mu);
      p->exited = true;
      ::waitpid(p->pid, &status, 0);
      p->dead = true;
      why = p->broken;
      byProgram = p->byProgram;
      wasConnected = p->connected;
      wanted = p->wanted;
      p->connected = false;
    }
    p->cv.notify_all();
    auto self = weak.lock();
    if (!self) {
      std::lock_guard lock(p->mu);
      p->itemsDone = true;
      p->cv.notify_all();
      return;
    }
    if (byProgram) self->log_->Debugf("the WhatsApp link's bridge has exited");
    if (!byProgram) {
      std::string how = !why.empty()          ? why
                        : WIFEXITED(status)   ? "exited with status " + std::to_string(WEXITSTATUS(status))
                        : WIFSIGNALED(status) ? "was ended by signal " + std::to_string(WTERMSIG(status))
                                              : "stopped";
      self->log_->Warnf("the WhatsApp link's bridge {}; its connection is closed", how);
      std::shared_ptr<QRChannel> qr;
      {
        std::lock_guard lock(self->mu_);
        if (self->proc_ == p) qr = self->qr_;
      }
      if (qr && !qr->Closed()) {
        qr->Push(QRItem{"error", "", 0, base::Error(kClientStopped, "the WhatsApp link's bridge " + how)});
        qr->Close();
      }
      // Nothing reconnects an ended bridge by itself: the next Connect starts
      // a new one.
      if (wasConnected || wanted) p->push(Item{DisconnectedEvent{.Stopped = true}, 0}, false);
    }
    {
      std::lock_guard lock(self->mu_);
      if (self->proc_ == p) self->proc_.reset();
    }
    {
      std::lock_guard lock(p->mu);
      p->itemsDone = true;
    }
    p->cv.notify_all();
  }

  void onLine(const std::shared_ptr<Proc>& p, const Json& j) {
    if (auto re = j.find("re"); re != j.end() && re->is_number_integer()) {
      {
        std::lock_guard lock(p->mu);
        auto it = p->answers.find(re->get<int64_t>());
        if (it == p->answers.end()) return;
        Answer& a = it->second;
        a.done = true;
        a.ok = j.value("ok", false);
        if (a.ok) {
          a.result = j.contains("result") ? j["result"] : Json();
        } else if (auto e = j.find("error"); e != j.end() && e->is_object()) {
          a.kind = e->value("kind", "failed");
          a.text = e->value("text", "failed");
        } else {
          a.kind = "failed";
          a.text = "failed";
        }
      }
      p->cv.notify_all();
      return;
    }
    if (auto req = j.find("req"); req != j.end() && req->is_number_integer())
      return onRequest(p, req->get<int64_t>(), j);
    if (auto lv = j.find("log"); lv != j.end() && lv->is_string()) return onLog(j);
    if (auto ev = j.find("ev"); ev != j.end() && ev->is_string()) return onEvent(p, ev->get<std::string>(), j);
    p->kill("sent a line of no known kind");
  }

  void answer(const std::shared_ptr<Proc>& p, int64_t req, const Status& st, Json result = nullptr) {
    Json a = {{"re", req}, {"ok", st.has_value()}};
    if (st) {
      a["result"] = std::move(result);
    } else {
      a["error"] = {{"kind", "failed"}, {"text", st.error().Message()}};
    }
    p->send(a);
  }

  // The session store's requests are answered here, in the order they come;
  // messages wait for the handler's verdict on its thread.
  void onRequest(const std::shared_ptr<Proc>& p, int64_t req, const Json& j) {
    const std::string op = j.value("op", "");
    if (!dev_) return answer(p, req, base::Fail("no device"));
    base::Context ctx = base::Context::Background().WithTimeout(kStoreDeadline);
    if (op == "kv_get") {
      std::vector<std::string> ids;
      if (auto it = j.find("ids"); it != j.end() && it->is_array()) {
        for (const auto& id : *it) {
          if (id.is_string()) ids.push_back(id.get<std::string>());
        }
      }
      auto r = detail::GetLinkKeys(*dev_, ctx, j.value("type", ""), ids);
      return r ? answer(p, req, base::Ok(), std::move(*r)) : answer(p, req, base::Fail(r.error()));
    }
    if (op == "kv_set") {
      return answer(p, req, detail::SetLinkKeys(*dev_, ctx, j.contains("data") ? j["data"] : Json()));
    }
    if (op == "creds_set") {
      auto it = j.find("creds");
      if (it == j.end() || !it->is_string()) return answer(p, req, base::Fail("creds_set without credentials"));
      return answer(p, req, detail::SaveLinkCreds(*dev_, ctx, it->get<std::string>()));
    }
    if (op == "message" || op == "undecryptable") {
      Json e = j;
      e["type"] = op;
      auto ev = EventFromJSON(e);
      if (!ev) {
        log_->Errorf("the bridge sent a {} that can't be read: {}", op, ev.error().Message());
        return answer(p, req, base::Ok(), Json{{"saved", false}});
      }
      // The exact bytes, when the bridge has them, are the message.
      if (auto raw = j.find("raw"); raw != j.end() && raw->is_string()) {
        auto* m = std::get_if<MessageEvent>(&*ev);
        auto bytes = base::Base64Decode(raw->get<std::string>());
        if (!m || !bytes) {
          log_->Errorf("the bridge sent a {} whose bytes aren't Base64", op);
          return answer(p, req, base::Ok(), Json{{"saved", false}});
        }
        // Bytes that are no WhatsApp message (the bridge says so, or they
        // don't parse) go to the handler too, as they came, to be kept as
        // such: answered "not saved", the stanza would come first again at
        // every reconnect, and nothing behind it would ever arrive.
        std::string why;
        if (auto u = j.find("unreadable"); u != j.end() && u->is_string()) why = u->get<std::string>();
        if (why.empty() && !m->RawMessage.ParseFromString(*bytes)) why = "its bytes are not a WhatsApp message";
        // The phone's bytes go on as they came: parsing and encoding again
        // would reorder fields.
        m->RawBytes = std::move(*bytes);
        if (why.empty()) {
          UnwrapRaw(*m);
        } else {
          m->RawMessage.Clear();
          m->Unreadable = std::move(why);
        }
      }
      p->push(Item{std::move(*ev), req}, true);
      return;
    }
    answer(p, req, base::Fail("unknown request " + base::Quote(op)));
  }

  void onLog(const Json& j) {
    const std::string level = j.value("log", "");
    const std::string module = j.value("module", "");
    const std::string text = j.value("text", "");
    Level lv = level == "error"  ? Level::Error
               : level == "warn" ? Level::Warn
               : level == "info" ? Level::Info
                                 : Level::Debug;
    if (lv == Level::Debug && !log_->DebugOn()) return;
    std::shared_ptr<Logger> sub;
    {
      std::lock_guard lock(mu_);
      const std::string name =
          module.rfind("client", 0) == 0 ? module.substr(std::min<size_t>(module.size(), 7)) : module;
      if (name.empty()) {
        sub = log_;
      } else if (auto it = subLogs_.find(name); it != subLogs_.end()) {
        sub = it->second;
      } else {
        sub = log_->Sub(name);
        subLogs_.emplace(name, sub);
      }
    }
    sub->Write(lv, text);
  }

  void onEvent(const std::shared_ptr<Proc>& p, const std::string& name, const Json& j) {
    {
      std::lock_guard lock(p->mu);
      if (p->byProgram) return;
    }
    std::shared_ptr<QRChannel> qr;
    {
      std::lock_guard lock(mu_);
      qr = qr_;
    }
    if (name == "qr") {
      if (qr) qr->Push(QRItem{"code", j.value("code", ""), 0, std::nullopt});
      return;
    }
    if (name == "pair_success" || name == "qr_timeout") {
      if (qr) {
        qr->Push(QRItem{name == "pair_success" ? "success" : "timeout", "", 0, std::nullopt});
        qr->Close();
      }
      return;
    }
    Json e = j;
    e.erase("ev");
    e["type"] = name;
    auto ev = EventFromJSON(e);
    if (!ev) {
      ev = OtherEvent{name};
    }
    const bool ends =
        std::holds_alternative<LoggedOutEvent>(*ev) || std::holds_alternative<StreamReplacedEvent>(*ev) ||
        std::holds_alternative<ClientOutdatedEvent>(*ev) || std::holds_alternative<TemporaryBanEvent>(*ev) ||
        std::holds_alternative<ConnectFailureEvent>(*ev) || std::holds_alternative<DisconnectedEvent>(*ev);
    {
      std::lock_guard lock(p->mu);
      if (std::holds_alternative<ConnectedEvent>(*ev)) p->connected = true;
      if (ends) p->connected = false;
    }
    if (ends && !std::holds_alternative<DisconnectedEvent>(*ev) && qr && !qr->Closed()) {
      qr->Push(QRItem{"error", "", 0, base::Error("WhatsApp ended the pairing (" + name + ")")});
      qr->Close();
    }
    p->push(Item{std::move(*ev), 0}, true);
  }

  // ---- The handler's thread ----

  static void deliver(std::weak_ptr<BridgeClient> weak, std::shared_ptr<Proc> p) {
    // Nothing waits for this thread, and the handler hashes what it saves.
    const base::ThreadHashState hashing;
    {
      std::lock_guard lock(p->mu);
      p->deliverer = std::this_thread::get_id();
    }
    for (;;) {
      Item it;
      {
        std::unique_lock lock(p->mu);
        p->cv.wait(lock, [&] { return !p->items.empty() || p->itemsDone; });
        if (p->items.empty()) return;
        it = std::move(p->items.front());
        p->items.pop_front();
        // The reader may be waiting for room.
        if (p->items.size() + 1 == kMaxQueued) p->cv.notify_all();
        if (p->byProgram) continue;
      }
      auto self = weak.lock();
      if (!self) return;
      EventHandler h;
      bool replaced = false;
      {
        std::lock_guard lock(self->mu_);
        h = self->handler_;
        replaced = self->proc_ && self->proc_ != p;
      }
      // A bridge started since carries the connection now: this one's end
      // is no news.
      if (auto* d = std::get_if<DisconnectedEvent>(&it.ev); d && d->Stopped && replaced) continue;
      bool ok = h ? h(it.ev) : !NeedsAck(it.ev);
      if (!it.req) continue;
      Json verdict{{"saved", ok}};
      if (auto* u = std::get_if<UndecryptableEvent>(&it.ev); u && ok && u->Held) verdict["held"] = true;
      p->send(Json{{"re", it.req}, {"ok", true}, {"result", std::move(verdict)}});
    }
  }

  // ---- The child's stdout and stderr ----

  static void readOutput(std::shared_ptr<Proc> p) {
    std::string buf;
    int lines = 0;
    auto line = [&](std::string_view l) {
      if (!p->log->DebugOn() || lines > kMaxOutputLines) return;
      if (++lines > kMaxOutputLines) {
        p->log->Debugf("the bridge's further output is dropped");
        return;
      }
      p->log->Debugf("bridge output: {}", RedactBridgeOutput(l));
    };
    readAll(p->outFd, [&](std::string_view chunk) {
      buf.append(chunk);
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        line(std::string_view(buf).substr(start, nl - start));
      }
      buf.erase(0, start);
      if (buf.size() > 4 * kMaxOutputLine) {
        line(buf);
        buf.clear();
      }
      return true;
    });
    if (!buf.empty()) line(buf);
  }

  std::shared_ptr<Device> dev_;
  std::shared_ptr<Logger> log_;
  const BridgeConfig cfg_;

  std::mutex startMu_;  // serialises starting a bridge; taken before mu_
  std::mutex mu_;       // guards every field below
  EventHandler handler_;
  std::shared_ptr<Proc> proc_;
  std::shared_ptr<QRChannel> qr_;
  std::map<std::string, std::shared_ptr<Logger>> subLogs_;
};

}  // namespace

std::shared_ptr<Client> NewBridgeClient(std::shared_ptr<Device> dev, std::shared_ptr<Logger> log, BridgeConfig cfg) {
  return std::make_shared<BridgeClient>(std::move(dev), std::move(log), std::move(cfg));
}

VersionLookup BridgeVersionLookup(BridgeConfig cfg) {
  return [cfg](const base::Context& ctx) -> Result<WAVersion> {
    BridgeConfig c = cfg;
    // The lookup's own limit is the context's; the bridge answers within it.
    c.commandDeadline = std::chrono::milliseconds(15000);
    auto b = std::make_shared<BridgeClient>(nullptr, NoopLogger(), c);
    return b->LatestVersion(ctx, true);
  };
}

ClientFactory BridgeFactory(BridgeConfig cfg) {
  return [cfg](std::shared_ptr<Device> dev, const ClientOptions& opts, std::shared_ptr<Logger> log) {
    BridgeConfig conf = cfg;
    if (!opts.privateDir.empty()) conf.privateDir = opts.privateDir;
    auto c = std::make_shared<BridgeClient>(std::move(dev), std::move(log), std::move(conf));
    // From now on the version is looked up by the bridge this client
    // connects with, started early for it when none runs yet.
    std::weak_ptr<BridgeClient> weak = c;
    SetVersionLookup([weak, fallback = BridgeVersionLookup(cfg)](const base::Context& ctx) -> Result<WAVersion> {
      if (auto live = weak.lock()) return live->LatestVersion(ctx, false);
      return fallback(ctx);
    });
    return std::shared_ptr<Client>(std::move(c));
  };
}

}  // namespace pel::wa
