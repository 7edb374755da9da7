// The archive backup: the database, the vault, the note on restoring and the
// readable copies; and when the daily backup is due.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <set>

#include "internal/care/care.h"
#include "internal/media/media.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/store/vault.h"

namespace pel::care {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDayMS = 86'400'000;
constexpr int64_t kHourMS = 3'600'000;
// Vault files copied between two syncs of the backup's file system.
constexpr size_t kBatchFiles = 500;
constexpr int64_t kBatchBytes = int64_t{256} << 20;

std::string counted(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

fs::path withPart(const fs::path& p) { return fs::path(p.string() + ".part"); }

base::Error writeError(std::string_view op, const fs::path& target, int err) {
  return BackupWriteError(op, target, err);
}

// Writes all of data to fd, the file at target.
Status writeAll(int fd, const char* data, size_t n, const fs::path& target) {
  while (n > 0) {
    if (writeFault) {
      if (int err = writeFault(target, n); err != 0) return std::unexpected(writeError("write", target, err));
    }
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return std::unexpected(writeError("write", target, w < 0 ? errno : EIO));
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies the rest of in (source) into out (target): the kernel's copy where
// the file systems allow it, else through a buffer.
Status copyBytes(int in, int out, const fs::path& source, const fs::path& target) {
  bool kernel = !writeFault;
  for (;;) {
    if (kernel) {
      ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT) return std::unexpected(writeError("write", target, errno));
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
        return std::unexpected(base::OSError("copy " + source.string() + " to", target, errno));
      kernel = false;
    }
    char buf[1 << 16];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return std::unexpected(base::Error(kBackupSourceUnreadable, base::OSError("read", source, errno).Message()));
    if (n == 0) return {};
    if (auto s = writeAll(out, buf, static_cast<size_t>(n), target); !s) return s;
  }
}

// Writes text to path through a synced part (0600).
Status writeFile(const fs::path& path, std::string_view text) {
  fs::path part = withPart(path);
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::OSError("create", part, errno));
  bool ok = writeAll(fd, text.data(), text.size(), part).has_value() && ::fsync(fd) == 0;
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok || ::rename(part.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    ::unlink(part.c_str());
    return std::unexpected(base::OSError("write", path, err));
  }
  return {};
}

std::string localTime(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{} {:02d}:{:02d}", LongDay(ms), tm.tm_hour, tm.tm_min);
}

struct object {
  std::string rel;
  int64_t size = 0;
};

// The vault files a database names (the backup's own copy, so every object in
// it is looked at).
Result<std::vector<object>> objectsOf(const fs::path& dbFile) {
  auto conn = sqlite::Conn::Open(store::SQLiteURI(dbFile), true);
  if (!conn) return std::unexpected(conn.error());
  std::vector<object> out;
  auto s = (*conn)->Each("SELECT rel_path, size_bytes FROM media_object WHERE rel_path IS NOT NULL",
                         [&](const sqlite::Stmt& st) {
                           out.push_back({st.Text(0), st.Int(1)});
                         });
  if (!s) return std::unexpected(s.error());
  return out;
}

// Whether the live archive still names the vault file (a file let go since
// the copy was made isn't missing).
bool stillNamed(store::DB& db, const base::Context& ctx, const std::string& rel) {
  auto lease = db.Read(ctx);
  if (!lease) return true;
  auto n = (*lease)->QueryInt("SELECT COUNT(*) FROM media_object WHERE rel_path=?", rel);
  return !n || *n > 0;
}

struct chatRow {
  std::string id, name;
  int64_t last = 0, n = 0;
};

Status writeChatCopies(store::DB& db, const base::Context& ctx, const fs::path& backupDir, BackupCounts& counts,
                       const Progress& progress, const ChatCopier& copier) {
  CopySettings settings = ReadCopySettings(db);
  if (settings.mode != "tracked" && settings.mode != "chosen") return {};
  std::vector<chatRow> chats;
  {
    auto lease = db.Read(ctx);
    if (!lease) return std::unexpected(lease.error());
    auto s = (*lease)->Each(
        "SELECT c.chat_id, COALESCE(c.name,''), COALESCE(MAX(m.ts_sent),0), COUNT(m.message_id) "
        "FROM chat c JOIN chat_keep k ON k.chat_id=c.chat_id AND k.mode='full' "
        "LEFT JOIN v_message m ON m.chat_id=c.chat_id AND m.is_stub=0 "
        "WHERE c.chat_id NOT IN (SELECT alias FROM chat_alias) GROUP BY c.chat_id ORDER BY c.chat_id",
        [&](const sqlite::Stmt& st) {
          chats.push_back({st.Text(0), st.Text(1), st.Int(2), st.Int(3)});
        });
    if (!s) return std::unexpected(s.error());
  }
  std::set<std::string> chosen(settings.chats.begin(), settings.chats.end());
  std::erase_if(chats,
                [&](const chatRow& c) { return c.n == 0 || (settings.mode == "chosen" && !chosen.contains(c.id)); });
  if (chats.empty()) return {};
  fs::path dir = backupDir / "Chats";
  if (auto s = base::MakeDirs(dir); !s) return s;

  std::set<std::string> given;
  for (size_t i = 0; i < chats.size(); i++) {
    if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
    const chatRow& c = chats[i];
    std::string title = copier.title ? copier.title(c.id, c.name) : c.name;
    if (progress) progress(fmt::format("Readable copy of {} ({} of {})", title, i + 1, chats.size()), 0.98);
    std::string name = media::cleanName(title);
    if (name.empty()) name = "Chat";
    if (given.contains(base::AsciiLower(name))) name += " (" + ShortID(c.id) + ")";
    given.insert(base::AsciiLower(name));
    fs::path target = dir / (name + ".zip");
    // The file's name is part of the mark: after titles change, another
    // chat's old copy under this name isn't this chat's.
    std::string mark = fmt::format("{}:{}:{}", c.last, c.n, name);
    std::error_code ec;
    std::string key = "backup_copy:" + c.id;
    if (!(fs::exists(target, ec) && db.Meta(key) == mark)) {
      if (!copier.write) return base::Fail("no way to make readable copies");
      if (auto s = copier.write(ctx, c.id, title, target); !s)
        return base::Fail(fmt::format("the readable copy of {} couldn't be made", title), s.error());
      (void)db.Write(ctx, [&](store::Tx& tx) { return tx.SetMeta(key, mark); });
    }
    counts.CopiesMade++;
  }
  return {};
}

}  // namespace

std::function<void(std::string_view)> backupStepHook;
std::function<int(const std::filesystem::path&, size_t)> writeFault;

namespace {

// Copies source into target's part, synced first when sync is set, and
// renames it to target when rename is set; else leaves the part for the
// caller. The part is removed on failure.
Status copyInto(const fs::path& source, const fs::path& target, bool sync, bool rename) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    if (errno == ENOENT) return base::Fail(source.string(), base::Error(kMissingSource));
    return std::unexpected(base::Error(kBackupSourceUnreadable, base::OSError("open", source, errno).Message()));
  }
  auto done = [&](Status s) {
    ::close(in);
    return s;
  };
  if (auto s = base::MakeDirs(target.parent_path()); !s)
    return done(std::unexpected(base::Error(kBackupUnwritable, s.error().Message())));
  fs::path part = withPart(target);
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return done(std::unexpected(writeError("create", part, errno)));
  Status s = copyBytes(in, out, source, part);
  if (s && sync && ::fsync(out) != 0) s = std::unexpected(writeError("sync", part, errno));
  if (::close(out) != 0 && s) s = std::unexpected(writeError("close", part, errno));
  if (s && rename && ::rename(part.c_str(), target.c_str()) != 0)
    s = std::unexpected(writeError("rename", part, errno));
  if (!s) ::unlink(part.c_str());
  return done(s);
}

// Vault files copied into their parts and not yet renamed. They are made
// durable together (one sync of the file system instead of one per file)
// before any of them takes its name: a file of the right size after a power
// cut must hold its bytes, since a later backup won't copy it again.
struct partBatch {
  struct one {
    std::string rel;
    fs::path target;
    int64_t size = 0;
  };
  std::vector<one> files;
  int64_t bytes = 0;

  // Syncs the batch and gives each part its name; each file named counts in
  // counts. On failure no part of the batch is left behind.
  Status flush(const fs::path& vault, std::set<fs::path>& touched, BackupCounts& counts) {
    if (files.empty()) return {};
    Status s;
    int fd = ::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      s = std::unexpected(writeError("open", vault, errno));
    } else {
      int rc = ::syncfs(fd), err = errno;
      ::close(fd);
      if (rc != 0) s = std::unexpected(writeError("sync", vault, err));
    }
    size_t i = 0;
    for (; s && i < files.size(); i++) {
      const auto& f = files[i];
      fs::path part = withPart(f.target);
      if (::rename(part.c_str(), f.target.c_str()) != 0) {
        s = base::Fail("copying " + f.rel, writeError("rename", part, errno));
        break;
      }
      touched.insert(f.target.parent_path());
      counts.Files++;
      counts.Bytes += f.size;
      if (backupStepHook) backupStepHook("file copied");
    }
    for (; i < files.size(); i++) ::unlink(withPart(files[i].target).c_str());
    files.clear();
    bytes = 0;
    return s;
  }
};

// The vault files the live archive names, for a run whose copy of the
// database failed; when even that read fails, every file in the vault folder
// (but its own tmp).
std::vector<object> liveObjects(store::DB& db, const base::Context& ctx, const fs::path& root) {
  std::vector<object> out;
  if (auto lease = db.Read(ctx)) {
    auto s = (*lease)->Each("SELECT rel_path, size_bytes FROM media_object WHERE rel_path IS NOT NULL",
                            [&](const sqlite::Stmt& st) {
                              out.push_back({st.Text(0), st.Int(1)});
                            });
    if (s) return out;
    base::Logger()->warn("backup: the archive's list of files couldn't be read ({}); copying the vault folder",
                         s.error().Message());
  }
  out.clear();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) {
      if (it.depth() == 0 && it->path().filename() == "tmp") it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec)) continue;
    auto size = it->file_size(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    out.push_back({it->path().lexically_relative(root).string(), static_cast<int64_t>(size)});
  }
  return out;
}

bool driveFull(const base::Error& e) { return e.Is(kBackupDriveFull) || e.Is(sqlite::kFull); }

// Why a part of the run stopped that the backup's drive stopped, in the
// user's words; "" for any other cause.
std::string driveSentence(const base::Error& e, const fs::path& dir) {
  if (driveFull(e)) return fmt::format("There's no room left on the backup's drive ({}).", dir.string());
  if (e.Is(kBackupUnwritable)) return fmt::format("Pellistan couldn't write to the backup's drive ({}).", dir.string());
  return "";
}

// The words of a run that didn't copy everything: why, what the backup
// folder dir holds now, and what wasn't copied. database: why the messages
// weren't copied (null when they were); files: why the vault copy stopped at
// the file at (null when it didn't); older: dir still holds the copy of the
// messages of the backup before.
std::string runFailure(const base::Error* database, const base::Error* files, const std::string& at,
                       const BackupCounts& counts, const fs::path& dir, bool older) {
  const std::string held = fmt::format("{} {} in {} now", counted(counts.Files, "photo or file", "photos and files"),
                                       counts.Files == 1 ? "is" : "are", dir.string());
  std::string filesWhy;
  if (files) {
    filesWhy = driveSentence(*files, dir);
    if (files->Is(kBackupSourceUnreadable))
      filesWhy = fmt::format("A photo or file in the archive's own folder couldn't be read ({}).", at);
  }
  const bool full = (database && driveFull(*database)) || (files && driveFull(*files));
  const std::string advice = full ? " Free some room there or choose another drive, then back up again." : "";
  if (!database) {
    if (filesWhy.empty()) filesWhy = "The photos and files couldn't all be copied.";
    return fmt::format("{} The messages were backed up, and {}; the rest weren't.{}", filesWhy, held, advice);
  }
  std::string why = driveSentence(*database, dir);
  if (why.empty())
    why = database->Is(sqlite::kCorrupt) ? "The archive's database is damaged, so the messages couldn't be copied."
                                         : "The messages couldn't be copied.";
  const std::string messages = older ? "The messages weren't; archive.db there is still the copy of the backup before."
                                     : "The messages weren't.";
  if (!files)
    return fmt::format("{} The photos and files were backed up all the same: {}. {}{}", why, held, messages, advice);
  if (filesWhy.empty() || filesWhy == why) filesWhy = "The photos and files couldn't all be copied either.";
  return fmt::format("{} {} {}. {}{}", why, filesWhy, held, messages, advice);
}

}  // namespace

base::Error BackupWriteError(std::string_view op, const fs::path& target, int err) {
  base::Error e = base::OSError(op, target, err);
  if (err == ENOSPC || err == EDQUOT) return base::Error(kBackupDriveFull, e.Message());
  return base::Error(kBackupUnwritable, e.Message());
}

Status CopyFile(const fs::path& source, const fs::path& target) { return copyInto(source, target, true, true); }

std::string ShortID(std::string_view chatID) {
  std::string_view user = chatID.substr(0, chatID.find('@'));
  if (user.starts_with("export:")) user.remove_prefix(7);
  return std::string(user.size() <= 6 ? user : user.substr(user.size() - 6));
}

std::string RestoreNote(int64_t ms, const fs::path& dataDir) {
  return fmt::format(
      "This is a backup of a Pellistan archive, made {}.\r\n"
      "\r\n"
      "To restore it: quit Pellistan (right-click its icon in the tray, Quit), then copy archive.db and the vault "
      "folder\r\n"
      "from here into Pellistan's folder ({}), replacing what's there, and delete archive.db-wal and\r\n"
      "archive.db-shm there if you see them: they belong to the archive being replaced. Start Pellistan and link\r\n"
      "WhatsApp again from Settings: the link's keys are never backed up, because an old copy of them stops the\r\n"
      "link working.\r\n"
      "\r\n"
      "archive.previous.db is the backup before this one, kept in case this one is ever needed to be undone.\r\n",
      localTime(ms), dataDir.string());
}

Status BackupArchive(store::DB& db, const base::Context& ctx, const fs::path& folder, const Progress& progress,
                     const ChatCopier& copier, BackupCounts& counts) {
  auto say = [&](std::string_view text, double pct) {
    if (progress) progress(text, pct);
  };
  auto step = [](std::string_view name) {
    if (backupStepHook) backupStepHook(name);
  };
  fs::path dir = folder / kBackupFolderName;
  fs::path vault = dir / "vault";
  if (auto s = base::MakeDirs(vault); !s) {
    base::Logger()->warn("backup: {}", s.error().Message());
    return base::Fail(fmt::format("Pellistan can't write to {}. Check the drive is connected.", dir.string()));
  }

  say("Copying the messages", 0.05);
  fs::path current = dir / "archive.db", previous = dir / "archive.previous.db", part = withPart(current);
  ::unlink(part.c_str());
  // A failed copy of the database doesn't end the run: the photos and files
  // are what can still be saved then.
  Status copied = [&]() -> Status {
    {
      Status s;
      if (auto lease = db.Read(ctx); !lease) {
        s = std::unexpected(lease.error());
      } else {
        // The target is bound, never pasted: a quote in a folder name is just
        // a quote.
        s = (*lease)->Exec("VACUUM INTO ?", part.string());
      }
      // Marked, so that a log left beside the archive it is restored over is
      // never replayed into it.
      if (s) s = store::MarkBackupCopy(part);
      if (s) s = base::SyncPath(part);
      if (!s) {
        ::unlink(part.c_str());
        return base::Fail("the messages couldn't be copied", s.error());
      }
    }
    step("database copied");
    std::error_code ec;
    // Renamed over the older copy in one step, so archive.db and
    // archive.previous.db are never both missing.
    if (fs::exists(current, ec)) {
      if (::rename(current.c_str(), previous.c_str()) != 0)
        return std::unexpected(writeError("rename", current, errno));
      step("older copy moved aside");
    }
    if (::rename(part.c_str(), current.c_str()) != 0) return std::unexpected(writeError("rename", part, errno));
    (void)base::SyncPath(dir);
    step("database in place");
    return {};
  }();
  if (!copied) base::Logger()->warn("backup: {}", copied.error().Message());

  const fs::path root = db.TheVault().Root;
  std::vector<object> objects;
  if (copied) {
    auto listed = objectsOf(current);
    if (!listed) return base::Fail("reading the copy's files", listed.error());
    objects = std::move(*listed);
  } else {
    objects = liveObjects(db, ctx, root);
  }
  const size_t n = objects.size();
  const double count = n < 2 ? 1.0 : static_cast<double>(n);
  if (n == 0) say("Copying photos and files (0 of 0)", 0.1);
  std::vector<std::string> missing;
  std::set<fs::path> touched;
  partBatch batch;
  std::optional<base::Error> stopped;
  std::string stoppedAt;
  for (size_t i = 0; i < n && !stopped; i++) {
    if (auto e = ctx.Err(); !e) {
      stopped = e.error();
      break;
    }
    const object& o = objects[i];
    if (i % 200 == 0)
      say(fmt::format("Copying photos and files ({} of {})", i, n), 0.1 + 0.88 * static_cast<double>(i) / count);
    fs::path source = root / o.rel, target = vault / o.rel;
    std::error_code ec;
    auto size = fs::file_size(target, ec);
    if (!ec && static_cast<int64_t>(size) == o.size) {
      counts.Files++;
      counts.Bytes += o.size;
      continue;
    }
    if (auto s = copyInto(source, target, false, false); !s) {
      if (s.error().Is(kMissingSource)) {
        if (stillNamed(db, ctx, o.rel)) missing.push_back(o.rel);
        continue;
      }
      stopped = s.error();
      stoppedAt = o.rel;
      break;
    }
    batch.files.push_back({o.rel, target, o.size});
    batch.bytes += o.size;
    if (batch.files.size() >= kBatchFiles || batch.bytes >= kBatchBytes) {
      if (auto s = batch.flush(vault, touched, counts); !s) stopped = s.error();
    }
  }
  // The copies finished before a stop are whole: they take their names, so
  // that no part is left for a later run.
  if (auto s = batch.flush(vault, touched, counts); !s && !stopped) stopped = s.error();
  for (const auto& d : touched) (void)base::SyncPath(d);
  if (stopped) base::Logger()->warn("backup: copying {}: {}", stoppedAt, stopped->Message());

  if (!copied || stopped) {
    std::error_code ec;
    return base::Fail(runFailure(copied ? nullptr : &copied.error(), stopped ? &*stopped : nullptr, stoppedAt, counts,
                                 dir, fs::exists(current, ec)));
  }

  (void)writeFile(dir / "How to restore.txt", RestoreNote(base::NowMS(), db.Dir));
  step("note written");
  if (auto s = writeChatCopies(db, ctx, dir, counts, progress, copier); !s) {
    if (!driveFull(s.error())) return s;
    base::Logger()->warn("backup: {}", s.error().Message());
    return base::Fail(
        fmt::format("{} The messages and {} were backed up; not every readable copy was made. Free some "
                    "room there or choose another drive, then back up again.",
                    driveSentence(s.error(), dir), counted(counts.Files, "photo or file", "photos and files")));
  }
  step("copies made");
  say("Done", 1);
  if (!missing.empty())
    return base::Fail(
        fmt::format("{} couldn't be found in the archive's own folder and weren't backed up; run "
                    "\u201cCheck the archive\u201d in Settings",
                    counted(static_cast<int64_t>(missing.size()), "file", "files")));
  return {};
}

void StoreBackupRecord(store::DB& db, const BackupCounts& counts, const Status& result, int64_t endMS) {
  BackupInfo r;
  r.Last = endMS;
  r.Files = counts.Files;
  r.Bytes = counts.Bytes;
  r.CopiesMade = counts.CopiesMade;
  if (!result) r.Error = result.error().Message();
  std::string json = RecordJSON(r);
  (void)db.Write(base::Context::Background(),
                 [&](store::Tx& tx) { return tx.SetMeta(result ? "backup_last" : "backup_failed", json); });
}

namespace {

struct volume {
  std::string dir, mount;
  uint64_t dev = 0;
};

std::optional<volume> volumeOf(const std::string& folder, const std::vector<Mount>& mounts) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::path real = fs::canonical(folder, ec);
  if (ec) return std::nullopt;
  const Mount* m = MountOf(real, mounts);
  return volume{folder, m ? m->dir : "", static_cast<uint64_t>(st.st_dev)};
}

}  // namespace

void RememberVolume(store::DB& db, const std::string& folder, const std::vector<Mount>& mounts) {
  auto v = volumeOf(folder, mounts);
  if (!v) return;
  std::string json = base::DumpJSON(base::OrderedJson{{"dir", v->dir}, {"mount", v->mount}, {"dev", v->dev}});
  (void)db.Write(base::Context::Background(), [&](store::Tx& tx) { return tx.SetMeta("backup_volume", json); });
}

std::optional<std::string> DailyBackupDue(store::DB& db, const BackupInfo& state, int64_t now,
                                          const std::vector<Mount>& mounts, Backoff& backoff) {
  if (!state.Auto || state.Dir.empty() || state.Running || now - state.Last < kDayMS) return std::nullopt;
  // A lasting failure (a full drive) isn't tried again every ten minutes.
  BackupInfo failed = ReadRecord(db.Meta("backup_failed"));
  if (failed.Last > state.Last) {
    if (failed.Last != backoff.failSeen) {
      backoff.delay = backoff.delay == 0 ? kHourMS : std::min(backoff.delay * 2, kDayMS);
      backoff.failSeen = failed.Last;
    }
    if (now < failed.Last + backoff.delay) return std::nullopt;
  } else {
    backoff = {};
  }
  // The folder is never made here: with its drive unplugged that would fill
  // a folder on the system's own disk.
  auto here = volumeOf(state.Dir, mounts);
  if (!here) return std::nullopt;
  auto known = base::Json::parse(db.Meta("backup_volume"), nullptr, false);
  if (known.is_object() && known.value("dir", "") == state.Dir &&
      (known.value("mount", "") != here->mount || known.value("dev", uint64_t{0}) != here->dev))
    return std::nullopt;
  auto target = BackupTarget(state.Dir, db.Dir, mounts);
  if (!target) return std::nullopt;
  return *target;
}

}  // namespace pel::care
