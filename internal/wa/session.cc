// The session store: one SQLite file holding the linked devices and their keys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/wa/session_link.h"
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
  // Made by NewDevice: whatever link credentials the store holds belong to
  // an earlier device and are replaced, not used.
  bool fresh = false;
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

// The linked-device library's state, kept for the bridge: its credentials
// (one row, JSON in the library's own form) and its keys by type and id.
constexpr std::string_view kSchemaV2 = R"(
CREATE TABLE IF NOT EXISTS creds (
  slot  INTEGER PRIMARY KEY CHECK (slot = 1),
  value TEXT NOT NULL
) STRICT;
CREATE TABLE IF NOT EXISTS keys (
  type  TEXT NOT NULL,
  id    TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (type, id)
) STRICT, WITHOUT ROWID;
)";

std::shared_ptr<Device> newDevice(const std::shared_ptr<SessionStore::State>& st, bool fresh = false) {
  auto p = std::make_shared<Device::Private>();
  p->store = st;
  p->fresh = fresh;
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
        // The wait first: switching to the log takes a lock, which another
        // connection closing the file may hold for a moment.
        "PRAGMA busy_timeout=15000; PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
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
  const std::string_view steps[] = {kSchemaV1, kSchemaV2};
  for (int64_t to = *v + 1; to <= static_cast<int64_t>(std::size(steps)); to++) {
    std::string script = "BEGIN IMMEDIATE;" + std::string(steps[to - 1]) + "PRAGMA user_version=" + std::to_string(to) +
                         "; COMMIT;";
    if (auto s = (*c)->ExecScript(script); !s) {
      (void)(*c)->ExecScript("ROLLBACK;");
      return base::Fail("upgrade to " + std::to_string(to), s.error());
    }
    st_->log->Infof("session store upgraded to version {}", to);
  }
  return base::Ok();
}

Result<std::shared_ptr<Device>> SessionStore::GetFirstDevice(const base::Context& ctx) {
  auto c = st_->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto row = (*c)->QueryRow(
      "SELECT jid, lid, push_name, registration_id, noise_key, identity_key, adv_secret FROM wa_device "
      "ORDER BY paired_at, jid LIMIT 1");
  if (!row) {
    if (!row.error().Is(sqlite::kNoRows)) return base::Fail(row.error());
    // No device of the program's own kind: the link's credentials, when
    // stored, are the device (paired or still pairing).
    auto dev = newDevice(st_);
    auto creds = (*c)->QueryText("SELECT value FROM creds WHERE slot = 1");
    if (!creds) {
      if (creds.error().Is(sqlite::kNoRows)) return dev;
      return base::Fail("stored link credentials", creds.error());
    }
    if (auto st = detail::TakeLinkIdentity(*dev, *creds); !st) return base::Fail("stored link credentials", st.error());
    return dev;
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

std::shared_ptr<Device> SessionStore::NewDevice() { return newDevice(st_, true); }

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
  auto s = (*c)->ExecScript("BEGIN IMMEDIATE;");
  if (s) s = (*c)->Exec("DELETE FROM wa_device WHERE jid = ?", id->String());
  if (s) s = (*c)->ExecScript("DELETE FROM creds; DELETE FROM keys; COMMIT;");
  if (!s) {
    (void)(*c)->ExecScript("ROLLBACK;");
    return base::Fail("delete device", s.error());
  }
  std::lock_guard lock(p_->mu);
  p_->id.reset();
  p_->lid = JID{};
  p_->pushName.clear();
  return base::Ok();
}

// ---- The link's credentials and keys ------------------------------------------

namespace detail {

namespace {

Result<sqlite::Pool::Lease> linkConn(const Device& d, const base::Context& ctx) {
  auto st = d.priv().store.lock();
  if (!st) return base::Fail(base::kClosed);
  auto c = st->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  return std::move(*c);
}

// Runs fn in one transaction of the session database.
template <typename F>
Status inTx(sqlite::Conn& c, F&& fn) {
  if (auto s = c.ExecScript("BEGIN IMMEDIATE;"); !s) return s;
  Status s = fn();
  if (s) s = c.ExecScript("COMMIT;");
  if (!s) (void)c.ExecScript("ROLLBACK;");
  return s;
}

}  // namespace

Result<JID> ParseLibraryJID(std::string_view s) {
  std::string t(s);
  // The library writes an agent after '_', this program after '.'.
  auto at = t.find('@');
  auto us = t.find('_');
  if (us != std::string::npos && (at == std::string::npos || us < at)) t[us] = '.';
  return ParseJID(t);
}

Status TakeLinkIdentity(const Device& d, std::string_view creds) {
  auto j = base::ParseJSON(creds);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return base::Fail("the link's credentials are not a JSON object");
  std::optional<JID> id;
  JID lid;
  std::string push;
  auto acc = j->find("account");
  auto me = j->find("me");
  if (acc != j->end() && !acc->is_null() && me != j->end() && me->is_object()) {
    auto text = [&](const char* k) {
      auto it = me->find(k);
      return it != me->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto pid = ParseLibraryJID(text("id"));
    if (!pid) return base::Fail("the link's own address", pid.error());
    id = *pid;
    if (auto l = ParseLibraryJID(text("lid")); l) lid = *l;
    push = text("name");
  }
  auto& p = d.priv();
  std::lock_guard lock(p.mu);
  p.id = id;
  p.lid = lid;
  p.pushName = push;
  return base::Ok();
}

Result<std::optional<std::string>> LoadLinkCreds(const Device& d, const base::Context& ctx) {
  {
    std::lock_guard lock(d.priv().mu);
    if (d.priv().fresh) return std::optional<std::string>();
  }
  auto c = linkConn(d, ctx);
  if (!c) return base::Fail(c.error());
  auto v = (*c)->QueryText("SELECT value FROM creds WHERE slot = 1");
  if (!v) {
    if (v.error().Is(sqlite::kNoRows)) return std::optional<std::string>();
    return base::Fail("read the link's credentials", v.error());
  }
  return std::optional<std::string>(std::move(*v));
}

Status SaveLinkCreds(const Device& d, const base::Context& ctx, std::string_view creds) {
  if (auto st = base::ParseJSON(creds); !st || !st->is_object()) {
    return base::Fail("the link's credentials are not a JSON object");
  }
  auto c = linkConn(d, ctx);
  if (!c) return base::Fail(c.error());
  bool fresh = false;
  {
    std::lock_guard lock(d.priv().mu);
    fresh = d.priv().fresh;
  }
  auto s = inTx(**c, [&]() -> Status {
    if (fresh) {
      if (auto del = (*c)->ExecScript("DELETE FROM keys;"); !del) return del;
    }
    return (*c)->Exec("INSERT INTO creds (slot, value) VALUES (1, ?) ON CONFLICT (slot) DO UPDATE SET value = excluded.value",
                      creds);
  });
  if (!s) return base::Fail("save the link's credentials", s.error());
  {
    std::lock_guard lock(d.priv().mu);
    d.priv().fresh = false;
  }
  return TakeLinkIdentity(d, creds);
}

Result<base::Json> GetLinkKeys(const Device& d, const base::Context& ctx, std::string_view type,
                               const std::vector<std::string>& ids) {
  auto c = linkConn(d, ctx);
  if (!c) return base::Fail(c.error());
  base::Json out = base::Json::object();
  for (const auto& id : ids) {
    auto v = (*c)->QueryText("SELECT value FROM keys WHERE type = ? AND id = ?", type, id);
    if (v) {
      out[id] = std::move(*v);
    } else if (!v.error().Is(sqlite::kNoRows)) {
      return base::Fail("read link keys", v.error());
    }
  }
  return out;
}

Status SetLinkKeys(const Device& d, const base::Context& ctx, const base::Json& data) {
  if (!data.is_object()) return base::Fail("link keys: not a JSON object");
  auto c = linkConn(d, ctx);
  if (!c) return base::Fail(c.error());
  auto s = inTx(**c, [&]() -> Status {
    for (const auto& [type, items] : data.items()) {
      if (!items.is_object()) return base::Fail("link keys: " + type + " is not an object");
      for (const auto& [id, v] : items.items()) {
        Status r = v.is_null() ? (*c)->Exec("DELETE FROM keys WHERE type = ? AND id = ?", type, id)
                   : v.is_string()
                       ? (*c)->Exec("INSERT INTO keys (type, id, value) VALUES (?, ?, ?) ON CONFLICT (type, id) DO "
                                    "UPDATE SET value = excluded.value",
                                    type, id, v.get_ref<const std::string&>())
                       : Status(base::Fail("link keys: a value of " + type + " is not a text"));
        if (!r) return r;
      }
    }
    return base::Ok();
  });
  if (!s) return base::Fail("save link keys", s.error());
  return base::Ok();
}

}  // namespace detail

}  // namespace pel::wa
