// How much room the data folder takes, the drive's tone, the backup folder's
// check and the backup settings.

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "internal/care/care.h"
#include "internal/sqlite/sqlite.h"

namespace pel::care {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kUsageMaxAgeMS = 300'000;
constexpr uint64_t kBadBelow = 1'048'576'000ULL;   // 1000 MiB
constexpr uint64_t kWaitBelow = 5'368'709'120ULL;  // 5 GiB

// Whether path's elements begin with all of base's.
bool under(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

// The real path of p: its nearest existing folder resolved (links followed)
// and the rest added as written.
fs::path realPath(const fs::path& p) {
  std::error_code ec;
  fs::path existing = p, rest;
  while (!existing.empty() && !fs::exists(existing, ec)) {
    rest = existing.filename() / rest;
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) return p.lexically_normal();
  return (rest.empty() ? real : real / rest).lexically_normal();
}

bool networkType(std::string_view t) {
  static constexpr std::string_view kinds[] = {
      "nfs",  "nfs4",  "cifs",        "smb3", "smbfs", "sshfs", "fuse.sshfs", "fuse.gvfsd-fuse",
      "gvfs", "davfs", "fuse.davfs2", "afs",  "ceph",  "9p",    "fuse.rclone"};
  return std::ranges::find(kinds, t) != std::end(kinds);
}

std::string trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

base::OrderedJson ToJSON(const Usage& u) {
  return base::OrderedJson{{"photos", u.Photos}, {"messages", u.Messages}, {"previews", u.Previews}, {"link", u.Link},
                           {"logs", u.Logs},     {"other", u.Other},       {"total", u.Total},       {"at", u.At}};
}

Usage Measure(const fs::path& dataDir) {
  Usage u;
  std::error_code ec;
  fs::recursive_directory_iterator it(dataDir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto st = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(st)) {
      ec.clear();
      continue;
    }
    auto size = it->file_size(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    auto n = static_cast<int64_t>(size);
    std::string first = it->path().lexically_relative(dataDir).begin()->string();
    if (first == "vault")
      u.Photos += n;
    else if (first == "thumbs")
      u.Previews += n;
    else if (first == "session")
      u.Link += n;
    else if (first == "logs")
      u.Logs += n;
    // The raw journal holds live messages not yet filed into the archive.
    else if (first.starts_with("archive.db") || first.starts_with("raw-journal.db"))
      u.Messages += n;
    else
      u.Other += n;
    u.Total += n;
  }
  u.At = base::NowMS();
  return u;
}

struct UsageCache::State {
  Walk walk;
  std::mutex mu;  // guards figures and walking
  struct one {
    Usage figures;
    // Forget's count: a walk started before the latest Forget may have seen
    // what was changed since, so its figures are never kept.
    uint64_t gen = 0;
    // The count a walk in progress was started under; none while none runs.
    std::optional<uint64_t> walking;
  };
  std::map<std::string, one, std::less<>> byDir;
};

UsageCache::UsageCache(Walk walk) : s_(std::make_shared<State>()) { s_->walk = std::move(walk); }

Usage UsageCache::Current(const fs::path& dataDir, bool fresh) {
  std::string key = dataDir.string();
  Usage copy;
  bool own = false;
  uint64_t gen = 0;
  {
    std::lock_guard lock(s_->mu);
    auto& e = s_->byDir[key];
    copy = e.figures;
    gen = e.gen;
    // Without figures (the first call, or after Forget) every caller walks:
    // the figures kept are the forgotten ones. Old figures start one walk at
    // a time, and a walk begun before the latest Forget doesn't count.
    if (copy.At == 0 || (base::NowMS() - copy.At > kUsageMaxAgeMS && e.walking != gen)) {
      e.walking = gen;
      own = true;
    }
  }
  if (!own) return copy;
  auto store = [](const std::shared_ptr<State>& s, const std::string& dir, uint64_t begun, const Usage& u) {
    std::lock_guard lock(s->mu);
    auto& e = s->byDir[dir];
    if (e.gen != begun) return;
    e.figures = u;
    e.walking.reset();
  };
  if (fresh || copy.At == 0) {
    Usage u = s_->walk(dataDir);
    store(s_, key, gen, u);
    return u;
  }
  std::thread([s = s_, dataDir, key, gen, store] { store(s, key, gen, s->walk(dataDir)); }).detach();
  return copy;
}

void UsageCache::Forget() {
  std::lock_guard lock(s_->mu);
  for (auto& [dir, e] : s_->byDir) {
    e.figures.At = 0;
    ++e.gen;
  }
}

namespace {
UsageCache& processUsage() {
  static auto* cache = new UsageCache();  // never destroyed: a background walk may still run at exit
  return *cache;
}
}  // namespace

Usage CurrentUsage(const fs::path& dataDir, bool fresh) { return processUsage().Current(dataDir, fresh); }
void ForgetUsage() { processUsage().Forget(); }

base::OrderedJson ToJSON(const DiskInfo& d) {
  return base::OrderedJson{{"used", d.Used}, {"free", d.Free}, {"total", d.Total}, {"tone", d.Tone}};
}

DiskInfo Disk(const fs::path& dataDir, int64_t used, const DiskFreeFunc& diskFree) {
  DiskInfo d;
  d.Used = used;
  auto space = diskFree(dataDir);
  if (!space) return d;
  d.Free = space->free;
  d.Total = space->total;
  if (d.Free < kBadBelow)
    d.Tone = "bad";
  else if (d.Free < kWaitBelow)
    d.Tone = "wait";
  return d;
}

std::vector<Mount> parseMountInfo(std::string_view text) {
  std::vector<Mount> out;
  auto unescape = [](std::string_view s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
          s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
        o += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
        i += 3;
      } else {
        o += s[i];
      }
    }
    return o;
  };
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> f;
    while (!line.empty()) {
      auto sp = line.find(' ');
      if (sp != 0) f.push_back(line.substr(0, sp));
      if (sp == std::string_view::npos) break;
      line = line.substr(sp + 1);
    }
    // id parent major:minor root mount-point options [optional…] - type source …
    auto dash = std::ranges::find(f, std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
    Mount m;
    m.dir = unescape(f[4]);
    m.type = std::string(*(dash + 1));
    unsigned major = 0, minor = 0;
    if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &major, &minor) == 2) m.dev = makedev(major, minor);
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Mount> Mounts() {
  auto text = base::ReadFile("/proc/self/mountinfo");
  if (!text) return {};
  return parseMountInfo(*text);
}

const Mount* MountOf(const fs::path& path, const std::vector<Mount>& mounts) {
  const Mount* best = nullptr;
  for (const auto& m : mounts) {
    if (!under(path, m.dir)) continue;
    // A folder mounted over twice shows the later mount.
    if (!best ||
        fs::path(m.dir).lexically_normal().string().size() >= fs::path(best->dir).lexically_normal().string().size())
      best = &m;
  }
  return best;
}

Result<std::string> BackupTarget(std::string_view typed, const fs::path& dataDir, const std::vector<Mount>& mounts) {
  // A path is a C string to the system: the part after a NUL would be
  // dropped there, and another folder than the one shown would be used.
  if (typed.find('\0') != std::string_view::npos)
    return base::Fail(
        "A folder name can't hold that character. Type the folder again, for example "
        "/media/you/USB/Backups.");
  std::string s = trimBlanks(typed);
  while (!s.empty() && s.front() == '"') s.erase(0, 1);
  while (!s.empty() && s.back() == '"') s.pop_back();
  s = trimBlanks(s);
  if (s.empty()) return base::Fail("Choose a folder to back up to, for example /media/you/USB/Backups.");
  const std::string network = "Back up to a drive on this computer or a USB drive, not a network folder.";
  if (s.starts_with("//") || s.starts_with("\\\\")) return base::Fail(network);
  if (!s.starts_with('/'))
    return base::Fail("Give the whole folder path, starting with /, for example /media/you/USB/Backups.");

  fs::path clean = fs::path(s).lexically_normal();
  std::string text = clean.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  clean = text;

  fs::path real = realPath(clean);
  std::error_code ec;
  fs::path data = fs::weakly_canonical(dataDir, ec);
  if (ec) data = dataDir.lexically_normal();
  if (under(real, data) || under(clean, dataDir.lexically_normal()))
    return base::Fail(
        "That folder is inside the archive itself. Choose another drive, so a backup survives if this one fails.");
  if (const Mount* m = MountOf(real, mounts); m && networkType(m->type)) return base::Fail(network);

  if (!base::MakeDirs(clean) || !fs::is_directory(clean, ec))
    return base::Fail("Pellistan can't write to " + text + ". Check the drive is connected.");
  return text;
}

CopySettings ReadCopySettings(store::DB& db) {
  auto lease = db.Read(base::Context::Background());
  return lease ? ReadCopySettings(**lease) : CopySettings{};
}

CopySettings ReadCopySettings(sqlite::Conn& conn) {
  CopySettings c;
  if (std::string mode = store::ReadMeta(conn, "backup_copies"); !mode.empty()) c.mode = mode;
  auto list = base::Json::parse(store::ReadMeta(conn, "backup_copy_chats"), nullptr, false);
  if (list.is_array()) {
    for (const auto& v : list)
      if (v.is_string()) c.chats.push_back(v.get<std::string>());
  }
  return c;
}

base::OrderedJson ToJSON(const BackupInfo& b) {
  base::OrderedJson o;
  if (!b.Dir.empty()) o["dir"] = b.Dir;
  o["auto"] = b.Auto;
  if (b.Last) o["last"] = b.Last;
  if (b.Files) o["files"] = b.Files;
  if (b.Bytes) o["bytes"] = b.Bytes;
  if (!b.Error.empty()) o["error"] = b.Error;
  if (b.Running) o["running"] = true;
  o["copies"] = b.Copies;
  o["copyChats"] = b.CopyChats;
  if (b.CopiesMade) o["copiesMade"] = b.CopiesMade;
  return o;
}

std::string RecordJSON(const BackupInfo& b) {
  BackupInfo r;
  r.Last = b.Last;
  r.Files = b.Files;
  r.Bytes = b.Bytes;
  r.Error = b.Error;
  r.CopiesMade = b.CopiesMade;
  return base::DumpJSON(ToJSON(r));
}

BackupInfo ReadRecord(std::string_view json) {
  BackupInfo b;
  auto o = base::Json::parse(json, nullptr, false);
  if (!o.is_object()) return b;
  auto num = [&](const char* k) -> int64_t {
    auto it = o.find(k);
    return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
  };
  b.Last = num("last");
  b.Files = num("files");
  b.Bytes = num("bytes");
  b.CopiesMade = num("copiesMade");
  if (auto it = o.find("error"); it != o.end() && it->is_string()) b.Error = it->get<std::string>();
  return b;
}

BackupInfo BackupState(store::DB& db) {
  auto lease = db.Read(base::Context::Background());
  return lease ? BackupState(**lease) : BackupInfo{};
}

BackupInfo BackupState(sqlite::Conn& c) {
  BackupInfo b;
  if (std::string last = store::ReadMeta(c, "backup_last"); !last.empty()) b = ReadRecord(last);
  // A failure newer than the last success is what the page must show.
  if (std::string failed = store::ReadMeta(c, "backup_failed"); !failed.empty()) {
    BackupInfo f = ReadRecord(failed);
    if (f.Last > b.Last && !f.Error.empty()) b.Error = f.Error;
  }
  b.Dir = store::ReadMeta(c, "backup_dir");
  b.Auto = store::ReadMeta(c, "backup_auto") == "1";
  auto copies = ReadCopySettings(c);
  b.Copies = copies.mode;
  b.CopyChats = copies.chats;
  return b;
}

}  // namespace pel::care
