// The backup service: the backup job, the daily backup, the backup settings
// and last result, and the readable copies a backup writes through the chat
// copy that the download of a copy makes too.

#include "internal/web/backups.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

#include "internal/care/care.h"
#include "internal/web/answers.h"
#include "internal/web/care_copy.h"
#include "internal/web/handlers_care.h"
#include "internal/web/impl.h"
#include "internal/web/jobs.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {
namespace {

using namespace std::chrono_literals;

// An answer's body written into a file; the first failed write is kept.
class fileWriter final : public BodyWriter {
 public:
  fileWriter(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  bool Write(std::string_view piece) override {
    while (!err_ && !piece.empty()) {
      if (care::writeFault) {
        if (int err = care::writeFault(path_, piece.size()); err != 0) {
          err_ = err;
          break;
        }
      }
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        err_ = errno ? errno : EIO;
      else
        piece.remove_prefix(static_cast<size_t>(n));
    }
    return !err_;
  }
  bool Gone() const override { return err_ != 0; }
  int err() const { return err_; }

 private:
  int fd_;
  std::filesystem::path path_;
  int err_ = 0;
};

}  // namespace

base::Status Backups::writeChatCopy(const base::Context& ctx, std::string_view chatID, std::string_view title,
                                    const std::filesystem::path& target) {
  std::filesystem::path part = target.string() + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(care::BackupWriteError("create", part, errno));
  chatCopyAsk ask;
  ask.f.chats = {std::string(chatID)};
  ask.title = std::string(base::TrimSpace(title));
  Response w;
  if (auto made = chatCopy(s_, ctx, ask, w); !made) {
    // Refused as its download would be.
    base::Logger()->warn("chat copy: {}", made.error().Message());
    w.status = 400;
  }
  fileWriter out(fd, part);
  if (w.stream) {
    w.stream(out);
  } else {
    out.Write(w.body);
  }
  base::Status s;
  if (out.err()) s = std::unexpected(care::BackupWriteError("write", part, out.err()));
  if (s && ::fsync(fd) != 0) s = std::unexpected(care::BackupWriteError("sync", part, errno));
  if (::close(fd) != 0 && s) s = std::unexpected(care::BackupWriteError("close", part, errno));
  if (s && (w.status != 200 || w.Header("Content-Type").find("zip") == std::string::npos))
    s = base::Fail(fmt::format("the copy wasn't made ({})", w.status));
  if (s && ::rename(part.c_str(), target.c_str()) != 0) s = std::unexpected(base::OSError("rename", part, errno));
  if (!s) ::unlink(part.c_str());
  return s;
}

std::vector<care::Mount> Backups::mounts() { return s_.face.MountTable ? s_.face.MountTable() : care::Mounts(); }

base::OrderedJson Backups::state(reader& rd) {
  auto c = rd.conn();
  care::BackupInfo b = c ? care::BackupState(**c) : care::BackupInfo{};
  b.Running = s_.jobs.backupRunning();
  return care::ToJSON(b);
}

int64_t Backups::start(const std::string& folder, const std::function<void()>& beforeStart) {
  std::lock_guard lock(mu_);
  if (s_.jobs.backupRunning()) return 0;
  if (beforeStart) beforeStart();
  return s_.jobs.start("backup", "Backing up the archive", [this, folder](job& j) -> base::Status {
    care::ChatCopier copier;
    copier.title = [this](std::string_view id, std::string_view name) {
      reader rd(s_.face.DB, base::Context::Background());
      people pp(rd);
      return pp.chatTitle(id, name);
    };
    copier.write = [this](const base::Context& ctx, std::string_view id, std::string_view title,
                          const std::filesystem::path& target) { return writeChatCopy(ctx, id, title, target); };
    care::BackupCounts counts;
    // A context of its own: the backup goes on after the page is closed.
    auto result = care::BackupArchive(
        *s_.face.DB, base::Context::Background(), folder,
        [&](std::string_view text, double pct) { s_.jobs.setProgress(j, text, pct); }, copier, counts);
    care::StoreBackupRecord(*s_.face.DB, counts, result, base::NowMS());
    if (!result) return result;
    std::string text = fmt::format("Backed up to {}: the messages and {}.",
                                   (std::filesystem::path(folder) / care::kBackupFolderName).string(),
                                   plural(counts.Files, "photo or file", "photos and files"));
    if (counts.CopiesMade > 0)
      text +=
          fmt::format(" Readable copies of {} are in its Chats folder.", plural(counts.CopiesMade, "chat", "chats"));
    s_.jobs.setResult(j, text);
    return {};
  });
}

int64_t Backups::autoTick() {
  care::BackupInfo state = care::BackupState(*s_.face.DB);
  state.Running = s_.jobs.backupRunning();
  std::optional<std::string> folder;
  {
    std::lock_guard lock(mu_);
    folder = care::DailyBackupDue(*s_.face.DB, state, base::NowMS(), mounts(), autoBackoff_);
  }
  if (!folder) return 0;
  if (s_.face.DB->Meta("backup_volume").empty()) care::RememberVolume(*s_.face.DB, *folder, mounts());
  return start(*folder);
}

void Server::AutoBackup(const base::Context& ctx) {
  while (ctx.SleepFor(10min)) (void)m_->backups.autoTick();
}

}  // namespace pel::web
