// The session store: one SQLite file holding the linked devices and their keys.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/wa/internal.h"
#include "internal/wa/session_link.h"
#include "internal/wa/wa.h"

namespace pel::wa {

std::string_view KeysAtRestName(KeysAtRest k) {
  switch (k) {
    case KeysAtRest::Unknown:
      return "unknown";
    case KeysAtRest::Encrypted:
      return "encrypted";
    case KeysAtRest::Unencrypted:
      return "unencrypted";
    case KeysAtRest::Locked:
      return "locked";
    case KeysAtRest::KeyGone:
      return "key_gone";
  }
  return "unknown";
}

struct SessionStore::State {
  std::shared_ptr<sqlite::Pool> pool;
  std::shared_ptr<Logger> log;

  mutable std::mutex mu;  // guards every field below
  // Unknown means a plain store whose keyring was not asked yet.
  KeysAtRest keys = KeysAtRest::Unknown;
  std::string key;  // the sealing key while Encrypted
  std::optional<Keyring> keyring;
  std::string label;

  // A value as the store keeps it: sealed while Encrypted (in Base64 for a
  // text column), as it is in a plain store. A sealed store whose key is not
  // to be had takes nothing: a plain value must never join sealed ones.
  Result<std::string> toDisk(std::string_view aad, std::string_view plain, bool text) const {
    std::string k;
    {
      std::lock_guard lock(mu);
      if (keys == KeysAtRest::Locked || keys == KeysAtRest::KeyGone) return base::Fail(kKeysUnreadable);
      if (keys != KeysAtRest::Encrypted) return std::string(plain);
      k = key;
    }
    auto sealed = detail::Seal(k, aad, plain);
    if (!sealed) return sealed;
    return text ? base::Base64Encode(*sealed) : std::move(*sealed);
  }
  Result<std::string> fromDisk(std::string_view aad, std::string_view stored, bool text) const {
    std::string k;
    {
      std::lock_guard lock(mu);
      if (keys == KeysAtRest::Locked || keys == KeysAtRest::KeyGone) return base::Fail(kKeysUnreadable);
      if (keys != KeysAtRest::Encrypted) return std::string(stored);
      k = key;
    }
    if (!text) return detail::Unseal(k, aad, stored);
    auto raw = base::Base64Decode(stored);
    if (!raw) return base::Fail(base::Error(kKeysUnreadable, "a sealed value is not Base64"));
    return detail::Unseal(k, aad, *raw);
  }
  KeysAtRest state() const {
    std::lock_guard lock(mu);
    return keys;
  }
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

// Where each value lives, bound into its seal.
std::string deviceAAD(std::string_view jid, std::string_view column) {
  return "wa_device" + std::string(1, '\0') + std::string(jid) + '\0' + std::string(column);
}
const std::string kCredsAAD = std::string("creds") + '\0' + "1";
std::string keyAAD(std::string_view type, std::string_view id) {
  return "keys" + std::string(1, '\0') + std::string(type) + '\0' + std::string(id);
}
const std::string kCheckAAD = "sealing check";
constexpr std::string_view kCheckText = "the session store's key";

// A store sealed from the start of its use: its key's id in the keyring and
// a value sealed with the key, which tells the right key from another.
constexpr std::string_view kSchemaV3 = R"(
CREATE TABLE IF NOT EXISTS sealing (
  slot   INTEGER PRIMARY KEY CHECK (slot = 1),
  key_id TEXT NOT NULL,
  check_value BLOB NOT NULL
) STRICT;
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
  const std::string_view steps[] = {kSchemaV1, kSchemaV2, kSchemaV3};
  for (int64_t to = *v + 1; to <= static_cast<int64_t>(std::size(steps)); to++) {
    std::string script =
        "BEGIN IMMEDIATE;" + std::string(steps[to - 1]) + "PRAGMA user_version=" + std::to_string(to) + "; COMMIT;";
    if (auto s = (*c)->ExecScript(script); !s) {
      (void)(*c)->ExecScript("ROLLBACK;");
      return base::Fail("upgrade to " + std::to_string(to), s.error());
    }
    st_->log->Infof("session store upgraded to version {}", to);
  }
  // A sealed store opened without its key reads as nothing, never as plain.
  auto sealed = (*c)->QueryInt("SELECT count(*) FROM sealing");
  if (!sealed) return base::Fail(sealed.error());
  std::lock_guard lock(st_->mu);
  if (*sealed > 0 && st_->keys == KeysAtRest::Unknown) st_->keys = KeysAtRest::Locked;
  return base::Ok();
}

namespace {

// Seals every value of a plain store with key in one transaction, and marks
// the store sealed by keyID.
Status sealAll(sqlite::Conn& c, std::string_view key, std::string_view keyID) {
  struct Cell {
    std::string table, where1, where2, column, aad, plain;
  };
  if (auto s = c.ExecScript("BEGIN IMMEDIATE;"); !s) return s;
  auto body = [&]() -> Status {
    std::vector<Cell> cells;
    auto s = c.Each("SELECT jid, noise_key, identity_key, adv_secret FROM wa_device", [&](const sqlite::Stmt& r) {
      const char* cols[] = {"noise_key", "identity_key", "adv_secret"};
      for (int i = 0; i < 3; i++)
        cells.push_back({"wa_device", r.Text(0), "", cols[i], deviceAAD(r.Text(0), cols[i]), r.Text(i + 1)});
    });
    if (!s) return s;
    s = c.Each("SELECT value FROM creds WHERE slot = 1", [&](const sqlite::Stmt& r) {
      cells.push_back({"creds", "", "", "value", kCredsAAD, r.Text(0)});
    });
    if (!s) return s;
    s = c.Each("SELECT type, id, value FROM keys", [&](const sqlite::Stmt& r) {
      cells.push_back({"keys", r.Text(0), r.Text(1), "value", keyAAD(r.Text(0), r.Text(1)), r.Text(2)});
    });
    if (!s) return s;
    for (const auto& cell : cells) {
      auto sealed = detail::Seal(key, cell.aad, cell.plain);
      if (!sealed) return base::Fail(sealed.error());
      Status w;
      if (cell.table == "wa_device") {
        w = c.Exec("UPDATE wa_device SET " + cell.column + " = ? WHERE jid = ?", sqlite::Blob{*sealed}, cell.where1);
      } else if (cell.table == "creds") {
        w = c.Exec("UPDATE creds SET value = ? WHERE slot = 1", base::Base64Encode(*sealed));
      } else {
        w = c.Exec("UPDATE keys SET value = ? WHERE type = ? AND id = ?", base::Base64Encode(*sealed), cell.where1,
                   cell.where2);
      }
      if (!w) return w;
    }
    auto check = detail::Seal(key, kCheckAAD, kCheckText);
    if (!check) return base::Fail(check.error());
    return c.Exec("INSERT INTO sealing (slot, key_id, check_value) VALUES (1, ?, ?)", keyID, sqlite::Blob{*check});
  };
  Status s = body();
  if (s) s = c.ExecScript("COMMIT;");
  if (!s) (void)c.ExecScript("ROLLBACK;");
  return s;
}

}  // namespace

Result<KeysAtRest> SessionStore::UseKeyring(const base::Context& ctx, const Keyring* keyring, std::string_view label) {
  {
    std::lock_guard lock(st_->mu);
    st_->keyring = keyring ? std::optional<Keyring>(*keyring) : std::nullopt;
    st_->label = std::string(label);
  }
  auto set = [&](KeysAtRest k, std::string key = {}) {
    std::lock_guard lock(st_->mu);
    st_->keys = k;
    st_->key = std::move(key);
    return k;
  };
  auto c = st_->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto row = (*c)->QueryRow("SELECT key_id, check_value FROM sealing WHERE slot = 1");
  if (row) {
    if (!keyring) return set(KeysAtRest::Locked);
    auto kept = keyring->load(row->Text(0));
    if (!kept) {
      st_->log->Warnf("the session store's key can't be read: {}", kept.error().Message());
      return set(KeysAtRest::Locked);
    }
    auto key = *kept ? base::Base64Decode(**kept) : std::nullopt;
    if (!key || !detail::Unseal(*key, kCheckAAD, row->Text(1))) return set(KeysAtRest::KeyGone);
    return set(KeysAtRest::Encrypted, std::move(*key));
  }
  if (!row.error().Is(sqlite::kNoRows)) return base::Fail(row.error());
  if (!keyring) return set(KeysAtRest::Unencrypted);

  // A new key, kept and read back before anything is sealed with it: a
  // keyring that takes a key but can't give it again must not lock the
  // store for good.
  const std::string key = base::RandomBytes(32);
  const std::string id = base::Hex(base::RandomBytes(16));
  if (auto saved = keyring->save(id, label, base::Base64Encode(key)); !saved) {
    st_->log->Infof("the session store's key can't be kept: {}", saved.error().Message());
    return set(KeysAtRest::Unencrypted);
  }
  auto back = keyring->load(id);
  if (!back || !*back || **back != base::Base64Encode(key)) {
    if (keyring->remove) (void)keyring->remove(id);
    st_->log->Infof("the keyring doesn't give back the key it took");
    return set(KeysAtRest::Unencrypted);
  }
  if (auto sealed = sealAll(**c, key, id); !sealed) {
    if (keyring->remove) (void)keyring->remove(id);
    set(KeysAtRest::Unencrypted);
    return base::Fail("encrypt the session store", sealed.error());
  }
  set(KeysAtRest::Encrypted, key);
  // The plain values the rows held, and any the pages kept of earlier
  // writes, are rewritten out of the file and its log.
  if (auto tidy = (*c)->ExecScript("VACUUM; PRAGMA wal_checkpoint(TRUNCATE);"); !tidy) {
    st_->log->Warnf("compacting the session store after encrypting it: {}", tidy.error().Message());
  }
  return KeysAtRest::Encrypted;
}

KeysAtRest SessionStore::KeysState() const { return st_->state(); }

Result<KeysAtRest> SessionStore::Rekey(const base::Context& ctx) {
  if (st_->state() != KeysAtRest::KeyGone) return st_->state();
  std::optional<Keyring> keyring;
  std::string label;
  {
    std::lock_guard lock(st_->mu);
    keyring = st_->keyring;
    label = st_->label;
  }
  {
    auto c = st_->pool->Acquire(ctx);
    if (!c) return base::Fail(c.error());
    auto s = (*c)->ExecScript(
        "BEGIN IMMEDIATE; DELETE FROM wa_device; DELETE FROM creds; DELETE FROM keys; DELETE FROM sealing; COMMIT;");
    if (!s) {
      (void)(*c)->ExecScript("ROLLBACK;");
      return base::Fail("clear the session store", s.error());
    }
  }
  {
    std::lock_guard lock(st_->mu);
    st_->keys = KeysAtRest::Unknown;
    st_->key.clear();
  }
  return UseKeyring(ctx, keyring ? &*keyring : nullptr, label);
}

Result<std::shared_ptr<Device>> SessionStore::GetFirstDevice(const base::Context& ctx) {
  if (auto k = st_->state(); k == KeysAtRest::Locked || k == KeysAtRest::KeyGone) return base::Fail(kKeysUnreadable);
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
    auto stored = (*c)->QueryText("SELECT value FROM creds WHERE slot = 1");
    if (!stored) {
      if (stored.error().Is(sqlite::kNoRows)) return dev;
      return base::Fail("stored link credentials", stored.error());
    }
    auto creds = st_->fromDisk(kCredsAAD, *stored, true);
    if (!creds) return base::Fail("stored link credentials", creds.error());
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
  std::string* secrets[] = {&p->noiseKey, &p->identityKey, &p->advSecret};
  const char* columns[] = {"noise_key", "identity_key", "adv_secret"};
  for (int i = 0; i < 3; i++) {
    auto v = st_->fromDisk(deviceAAD(row->Text(0), columns[i]), row->Text(4 + i), false);
    if (!v) return base::Fail("stored device", v.error());
    *secrets[i] = std::move(*v);
  }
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
  const std::string jid = id.String();
  auto sealedNoise = st->toDisk(deviceAAD(jid, "noise_key"), noise, false);
  auto sealedIdentity = st->toDisk(deviceAAD(jid, "identity_key"), identity, false);
  auto sealedAdv = st->toDisk(deviceAAD(jid, "adv_secret"), adv, false);
  for (const auto* v : {&sealedNoise, &sealedIdentity, &sealedAdv}) {
    if (!*v) return base::Fail("save device", v->error());
  }
  auto s = (*c)->Exec(
      "INSERT OR REPLACE INTO wa_device (jid, lid, push_name, registration_id, noise_key, identity_key, adv_secret, "
      "platform, paired_at) VALUES (?,?,?,?,?,?,?,?,?)",
      jid, lid.String(), pushName, reg, sqlite::Blob{*sealedNoise}, sqlite::Blob{*sealedIdentity},
      sqlite::Blob{*sealedAdv}, GetDeviceProps().os, base::NowMS());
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

struct LinkConn {
  std::shared_ptr<SessionStore::State> st;
  sqlite::Pool::Lease c;
};

Result<LinkConn> linkConn(const Device& d, const base::Context& ctx) {
  auto st = d.priv().store.lock();
  if (!st) return base::Fail(base::kClosed);
  auto c = st->pool->Acquire(ctx);
  if (!c) return base::Fail(c.error());
  return LinkConn{std::move(st), std::move(*c)};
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
  auto v = c->c->QueryText("SELECT value FROM creds WHERE slot = 1");
  if (!v) {
    if (v.error().Is(sqlite::kNoRows)) return std::optional<std::string>();
    return base::Fail("read the link's credentials", v.error());
  }
  auto plain = c->st->fromDisk(kCredsAAD, *v, true);
  if (!plain) return base::Fail("read the link's credentials", plain.error());
  return std::optional<std::string>(std::move(*plain));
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
  auto stored = c->st->toDisk(kCredsAAD, creds, true);
  if (!stored) return base::Fail("save the link's credentials", stored.error());
  auto s = inTx(*c->c, [&]() -> Status {
    if (fresh) {
      if (auto del = c->c->ExecScript("DELETE FROM keys;"); !del) return del;
    }
    return c->c->Exec(
        "INSERT INTO creds (slot, value) VALUES (1, ?) ON CONFLICT (slot) DO UPDATE SET value = excluded.value",
        *stored);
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
    auto v = c->c->QueryText("SELECT value FROM keys WHERE type = ? AND id = ?", type, id);
    if (v) {
      auto plain = c->st->fromDisk(keyAAD(type, id), *v, true);
      if (!plain) return base::Fail("read link keys", plain.error());
      out[id] = std::move(*plain);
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
  auto s = inTx(*c->c, [&]() -> Status {
    for (const auto& [type, items] : data.items()) {
      if (!items.is_object()) return base::Fail("link keys: " + type + " is not an object");
      for (const auto& [id, v] : items.items()) {
        if (v.is_null()) {
          if (auto r = c->c->Exec("DELETE FROM keys WHERE type = ? AND id = ?", type, id); !r) return r;
          continue;
        }
        if (!v.is_string()) return base::Fail("link keys: a value of " + type + " is not a text");
        auto stored = c->st->toDisk(keyAAD(type, id), v.get_ref<const std::string&>(), true);
        if (!stored) return base::Fail(stored.error());
        auto r = c->c->Exec(
            "INSERT INTO keys (type, id, value) VALUES (?, ?, ?) ON CONFLICT (type, id) DO UPDATE SET value = "
            "excluded.value",
            type, id, *stored);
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
