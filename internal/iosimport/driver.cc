#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include "internal/iosimport/internal.h"
#include "internal/store/export_link.h"
#include "internal/store/store.h"

namespace pel::iosimport {
namespace fs = std::filesystem;
using base::Fail;

const ExportLinks& DefaultExportLinks() {
  static const ExportLinks links{
      .autoLink = [](store::Tx& tx, std::string_view chatID,
                     std::string_view name) { return store::AutoLinkExportChat(tx, chatID, name); },
      .mergeByName = [](store::Tx& tx, std::string_view identityID,
                        std::string_view name) { return store::MergeExportIdentityByName(tx, identityID, name); },
      .recheck = [](store::Tx& tx) -> base::Result<ExportLinks::Rechecked> {
        auto r = store::RecheckExportLinks(tx);
        if (!r) return std::unexpected(r.error());
        return ExportLinks::Rechecked{std::move(r->linked), r->merged};
      },
  };
  return links;
}

namespace {

constexpr std::string_view kPrivatePrefix = "iosimport-";
constexpr const char* kLockName = ".lock";

// The private folder of one import: made 0700 under tempDir, held by a lock
// file while the import runs, removed with everything in it when it ends.
class privateDir {
 public:
  static base::Result<std::unique_ptr<privateDir>> make(const fs::path& tempDir) {
    std::string tmpl = (tempDir / (std::string(kPrivatePrefix) + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(base::OSError("create folder in", tempDir, errno));
    std::unique_ptr<privateDir> d(new privateDir(tmpl));
    d->lock_ = ::open((d->path_ / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (d->lock_ < 0 || ::flock(d->lock_, LOCK_EX | LOCK_NB) != 0)
      return std::unexpected(base::OSError("lock", d->path_, errno));
    return d;
  }
  ~privateDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (lock_ >= 0) ::close(lock_);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit privateDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
  int lock_ = -1;
};

int64_t nowNS() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int SweepLeftovers(const fs::path& tempDir) {
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(tempDir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (!p.filename().string().starts_with(kPrivatePrefix) || !it->is_directory(ec) || it->is_symlink(ec)) continue;
    int fd = ::open((p / kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // an import still running holds it
      continue;
    }
    std::error_code rec;
    fs::remove_all(p, rec);
    if (fd >= 0) ::close(fd);
    if (!rec) ++removed;
  }
  return removed;
}

base::Result<Result> Import(const base::Context& ctx, store::DB& db, const std::string& dir, const Options& opts) {
  const ExportLinks& links = opts.links ? *opts.links : DefaultExportLinks();
  auto report = [&](std::string_view stage, const Result& r, int64_t total) {
    if (opts.progress) opts.progress(stage, r.Messages, total, r.MediaStored, r.MediaNotInBackup, r.MediaUnreadable);
  };
  const int64_t startedAt = store::NowMS();
  if (opts.progress) opts.progress("opening", 0, 0, 0, 0, 0);

  const fs::path tempDir = opts.tempDir.empty() ? db.Dir / "tmp" : opts.tempDir;
  if (auto s = base::MakeDirs(tempDir); !s) return std::unexpected(s.error());
  SweepLeftovers(tempDir);
  auto priv = privateDir::make(tempDir);
  if (!priv) return std::unexpected(priv.error());
  const fs::path work = (*priv)->path();

  // Declared in the order they must go away: the copy's connection first, then
  // the copies (the private folder), then the backup.
  auto backup = iosbackup::Open(ctx, dir, opts.password, work.string());
  if (!backup) return std::unexpected(backup.error());
  iosbackup::Backup& b = **backup;

  importState st;
  st.skipMedia = opts.skipMedia;
  Result& res = st.res;
  res.Device = b.Info().DeviceName;
  res.BackupDate = b.Info().LastBackup;

  auto cs = b.Find(kWhatsAppDomain, "ChatStorage.sqlite");
  if (!cs) return std::unexpected(cs.error());
  if (!*cs) return Fail(kNoChatStorage);
  const fs::path copy = work / fmt::format("ChatStorage-{}.sqlite", nowNS());
  if (auto s = b.ExtractTo(copy, **cs); !s) return Fail("extract ChatStorage.sqlite", s.error());
  for (const char* suffix : {"-wal", "-shm"}) {
    auto f = b.Find(kWhatsAppDomain, std::string("ChatStorage.sqlite") + suffix);
    if (f && *f) (void)b.ExtractTo(copy.string() + suffix, **f);
  }
  auto conn = sqlite::Conn::OpenUntrusted(store::SQLiteURI(copy), true);
  if (!conn) return std::unexpected(conn.error());
  sqlite::Conn& wa = **conn;
  wa.BindContext(&ctx);
  struct Unbind {
    sqlite::Conn& c;
    ~Unbind() { c.BindContext(nullptr); }
  } unbind{wa};
  if (auto s = wa.ExecScript("PRAGMA busy_timeout=5000;"); !s) return std::unexpected(s.error());

  std::map<std::string, iosbackup::File> listing;
  if (!opts.skipMedia) {
    auto files = b.Files(kWhatsAppDomain, "Message/");
    if (!files) return std::unexpected(files.error());
    for (auto& f : *files) {
      std::string rel = f.RelativePath;
      listing.emplace(std::move(rel), std::move(f));
    }
  }
  reader rd(wa);
  for (const char* t :
       {"ZWACHATSESSION", "ZWAMESSAGE", "ZWAMEDIAITEM", "ZWAGROUPMEMBER", "ZWAPROFILEPUSHNAME", "ZWAGROUPINFO"}) {
    rd.load(t);
    const auto& cols = rd.columns(t);
    if (!cols.empty()) res.Columns[t] = std::vector<std::string>(cols.begin(), cols.end());
  }
  if (rd.columns("ZWAMESSAGE").empty())
    return Fail("ChatStorage.sqlite has no ZWAMESSAGE table (unexpected WhatsApp version)");

  if (auto s = db.Write(ctx,
                        [&](store::Tx& tx) -> Status {
                          auto id = store::AppendRaw(tx, "legacy_ios", "ios_backup_import",
                                                     importPayload(dir, b.Info(), **cs));
                          if (!id) return std::unexpected(id.error());
                          st.backupRawID = *id;
                          return {};
                        });
      !s)
    return std::unexpected(s.error());

  st.backupRef = rd.storeUUID();
  if (st.backupRef.empty()) st.backupRef = b.Info().UDID;
  if (st.backupRef.size() > 12) st.backupRef.resize(12);

  auto chats = rd.chats();
  if (!chats) return std::unexpected(chats.error());
  res.Chats = static_cast<int64_t>(chats->size());
  for (const auto& c : *chats) st.chats[c.pk] = c;
  auto pushNames = rd.pushNames().value_or(std::map<std::string, std::string>{});
  contacts people = contactNames(ctx, b, work);

  if (auto s =
          db.Write(ctx, [&](store::Tx& tx) { return writeChatsAndNames(tx, st, *chats, pushNames, people, links); });
      !s)
    return std::unexpected(s.error());
  const int64_t total = rd.count().value_or(0);
  if (auto s = db.Write(ctx,
                        [&](store::Tx& tx) -> Status {
                          st.untracked = untrackedChats(tx, *chats);
                          return {};
                        });
      !s)
    return std::unexpected(s.error());
  st.holdLimit = store::NowMS() - kHoldBackMS;
  st.members = rd.members().value_or(std::map<int64_t, std::string>{});

  // A page's files go into the vault before its write; should the write fail,
  // or the process end before it, the claim takes them out again.
  auto claim = store::VaultClaim::Make(db);
  if (!claim) return std::unexpected(claim.error());
  for (int64_t after = -1;;) {
    auto page = rd.messages(after, kPageRows);
    if (!page) return std::unexpected(page.error());
    if (page->empty()) break;
    after = page->back().pk;
    pageFiles pf;
    if (!opts.skipMedia) pf = copyPageMedia(b, **claim, *page, listing, st);
    // The page's counts are applied only when its transaction commits.
    importState before = st;
    if (auto s = db.Write(ctx, [&](store::Tx& tx) { return writePage(tx, st, *page, pf); }); !s) {
      st = std::move(before);
      return std::unexpected(s.error());
    }
    report("messages", res, total);
    if (auto e = ctx.Err(); !e) return std::unexpected(e.error());
  }

  (*claim)->Keep();
  for (const auto& [chat, n] : st.heldBack) {
    if (n > 0) {
      res.HeldBack += n;
      ++res.HeldBackChats;
    }
  }
  if (auto s = db.Write(ctx,
                        [&](store::Tx& tx) -> Status {
                          for (const auto& c : *chats) {
                            if (st.untracked.count(c.pk) > 0) continue;
                            if (auto d =
                                    tx.Conn().Exec("DELETE FROM chat_keep_held WHERE chat_id=? AND source='backup'",
                                                   store::ResolveChat(tx, c.jid));
                                !d)
                              return d;
                          }
                          return {};
                        });
      !s)
    return std::unexpected(s.error());

  Result final = res;
  if (auto s = db.Write(
          ctx,
          [&](store::Tx& tx) -> Status {
            final = res;
            auto re = links.recheck(tx);
            if (!re) return std::unexpected(re.error());
            final.LinkedExports.insert(final.LinkedExports.end(), re->joined.begin(), re->joined.end());
            // Messages merged by the recheck were counted as new; never below none.
            final.Inserted = std::max<int64_t>(0, final.Inserted - re->merged);
            final.Merged += re->merged;
            for (const auto& exportChat : final.LinkedExports) {
              const std::string real = store::ResolveChat(tx, exportChat);
              auto missing = tx.Conn().QueryInt(
                  "SELECT COUNT(*) FROM message_media mm JOIN message m USING(message_id) WHERE m.chat_id=? AND "
                  "m.merged_into IS NULL AND mm.fetch_status='missing_export'",
                  real);
              if (!missing) return std::unexpected(missing.error());
              if (*missing == 0) {
                if (auto g = store::CloseGap(tx, real, "media_missing", "export"); !g) return g;
              }
              if (auto g = store::CloseGap(tx, real, "history_start_unknown", "export"); !g) return g;
            }
            if (auto m = store::MarkNormalized(tx, st.backupRawID); !m) return m;
            return tx.Conn().Exec(
                "INSERT INTO import_run(kind,path,started_at,finished_at,stats) VALUES('ios_backup',?,?,?,?)", dir,
                startedAt, store::NowMS(), ResultJSON(final));
          });
      !s)
    return std::unexpected(s.error());
  report("done", final, total);
  return final;
}

}  // namespace pel::iosimport
