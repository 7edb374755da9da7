// The session store: one SQLite file holding the linked devices and their keys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/wa/wa.h"

namespace pel::wa {

struct SessionStore::State {
  std::shared_ptr<sqlite::Pool> pool;
  std::shared_ptr<Logger> log;
};

struct Device::Private {
  std::weak_ptr<SessionStore::State> store;
  mutable std::mutex mu;  // guards every field below
  std::optional<JID> id;
  JID lid;
  std::string pushName;
  // Stand-ins for the device's secrets; stored, never logged or shown.
  std::string noiseKey;
  std::string identityKey;
  std::string advSecret;
  int64_t registrationID = 0;
};

namespace {

constexpr std::string_view kSchemaV1 = R"(
CREATE TABLE IF NOT EXISTS wa_device (
  jid             TEXT PRIMARY KEY,
  lid             TEXT NOT NULL DEFAULT '',
  push_name       TEXT NOT NULL DEFAULT '',
  registration_id INTEGER NOT NULL,
  noise_key       BLOB NOT NULL,
  identity_key    BLOB NOT NULL,
  adv_secret      BLOB NOT NULL,
  platform        TEXT NOT NULL DEFAULT '',
  paired_at       INTEGER NOT NULL
) STRICT;
)";

std::shared_ptr<Device> newDevice(const std::shared_ptr<SessionStore::State>& st) {
  auto p = std::make_shared<Device::Private>();
  p->store = st;
  p->noiseKey = base::RandomBytes(32);
  p->identityKey = base::RandomBytes(32);
  p->advSecret = base::RandomBytes(32);
  std::string r = base::RandomBytes(2);
  p->registrationID = (uint8_t(r[0]) << 8 | uint8_t(r[1])) % 16380 + 1;
  return std::make_shared<Device>(std::move(p));
}

// Makes the file 0600 before SQLite first opens it, so that its journal files,
// which SQLite creates with the database's mode, are private as well.
Status privateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Fail(base::OSError("open", path, errno));
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return base::Fail(base::OSError("chmod", path, err));
  return base::Ok();
}

}  // namespace

Result<std::shared_ptr<SessionStore>> SessionStore::Open(const std::string& path, std::shared_ptr<Logger> log) {
  if (auto st = privateFile(path); !st) return base::Fail(st.error());
  auto pool = sqlite::Pool::Open(store::SQLiteURI(path), 2, [](sqlite::Conn& c) -> Status {
    return c.ExecScript(
        "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=15000; PRAGMA synchronous=FULL;");
  });
  if (!pool) return base::Fail(pool.error());
  auto s = std::shared_ptr<SessionStore>(new SessionStore());
  s->st_ = std::make_shared<State>();
  s->st_->pool = std::move(*pool);
  s->st_->log = log ? std::move(log) : NoopLogger();
  return s;
}

SessionStore::~SessionStore() { Close(); }

void SessionStore::Close() {
  if (st_ && st_->pool) st_->pool->Close(std::chrono::seconds(5));
}

Status SessionStore::Upgrade(const base::Context& ctx) {
  auto c = st_->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto v = (*c)->QueryInt("PRAGMA user_version");
  if (!v) return base::Fail(v.error());
  if (*v >= 1) return base::Ok();
  if (auto s = (*c)->ExecScript(std::string("BEGIN;") + std::string(kSchemaV1) + "PRAGMA user_version=1; COMMIT;");
      !s) {
    (void)(*c)->ExecScript("ROLLBACK;");
    return base::Fail("upgrade to 1", s.error());
  }
  st_->log->Infof("session store upgraded to version 1");
  return base::Ok();
}

Result<std::shared_ptr<Device>> SessionStore::GetFirstDevice(const base::Context& ctx) {
  auto c = st_->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto row = (*c)->QueryRow(
      "SELECT jid, lid, push_name, registration_id, noise_key, identity_key, adv_secret FROM wa_device "
      "ORDER BY paired_at, jid LIMIT 1");
  if (!row) {
    if (row.error().Is(sqlite::kNoRows)) return newDevice(st_);
    return base::Fail(row.error());
  }
  auto id = ParseJID(row->Text(0));
  if (!id) return base::Fail("stored device", id.error());
  auto lid = ParseJID(row->Text(1));
  auto p = std::make_shared<Device::Private>();
  p->store = st_;
  p->id = *id;
  p->lid = lid ? *lid : JID{};
  p->pushName = row->Text(2);
  p->registrationID = row->Int(3);
  p->noiseKey = row->Text(4);
  p->identityKey = row->Text(5);
  p->advSecret = row->Text(6);
  return std::make_shared<Device>(std::move(p));
}

std::shared_ptr<Device> SessionStore::NewDevice() { return newDevice(st_); }

std::optional<JID> Device::ID() const {
  std::lock_guard lock(p_->mu);
  return p_->id;
}

JID Device::LID() const {
  std::lock_guard lock(p_->mu);
  return p_->lid;
}

std::string Device::PushName() const {
  std::lock_guard lock(p_->mu);
  return p_->pushName;
}

Status Device::SetPaired(const base::Context& ctx, const JID& id, const JID& lid, std::string_view pushName) {
  auto st = p_->store.lock();
  if (!st) return base::Fail(base::kClosed);
  auto c = st->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  std::string noise, identity, adv;
  int64_t reg = 0;
  {
    std::lock_guard lock(p_->mu);
    noise = p_->noiseKey;
    identity = p_->identityKey;
    adv = p_->advSecret;
    reg = p_->registrationID;
  }
  auto s = (*c)->Exec(
      "INSERT OR REPLACE INTO wa_device (jid, lid, push_name, registration_id, noise_key, identity_key, adv_secret, "
      "platform, paired_at) VALUES (?,?,?,?,?,?,?,?,?)",
      id.String(), lid.String(), pushName, reg, sqlite::Blob{noise}, sqlite::Blob{identity}, sqlite::Blob{adv},
      GetDeviceProps().os, base::NowMS());
  if (!s) return base::Fail("save device", s.error());
  std::lock_guard lock(p_->mu);
  p_->id = id;
  p_->lid = lid;
  p_->pushName = std::string(pushName);
  return base::Ok();
}

Status Device::Delete(const base::Context& ctx) {
  std::optional<JID> id = ID();
  if (!id) return base::Ok();
  auto st = p_->store.lock();
  if (!st) return base::Fail(base::kClosed);
  auto c = st->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  if (auto s = (*c)->Exec("DELETE FROM wa_device WHERE jid = ?", id->String()); !s) {
    return base::Fail("delete device", s.error());
  }
  std::lock_guard lock(p_->mu);
  p_->id.reset();
  p_->lid = JID{};
  p_->pushName.clear();
  return base::Ok();
}

}  // namespace pel::wa
