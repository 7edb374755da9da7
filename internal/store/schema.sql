-- The archive's schema. Run whole on every open: every statement is idempotent,
-- so a new file gets everything and an older file gets the tables, indexes,
-- triggers and views it lacks. Columns added to a table after it first shipped
-- are added by UpgradeColumns, never here.
--
-- Times are INTEGER milliseconds since the Unix epoch, flags INTEGER 0/1, hashes
-- the raw 32 bytes of SHA-256. Identity ids are 32 lower-case hex digits; chat ids
-- are WhatsApp addresses or 'export:' + slug. Rows of raw_event, message, chat and
-- identity are never deleted.

CREATE TABLE IF NOT EXISTS meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;

-- 1. The raw log: the source of truth for everything derived from message events.
-- Only normalized_at is ever updated.

CREATE TABLE IF NOT EXISTS raw_event (
  raw_id         INTEGER PRIMARY KEY,
  source         TEXT NOT NULL,
  event_type     TEXT NOT NULL,
  received_at    INTEGER NOT NULL,
  payload        BLOB NOT NULL,
  payload_sha256 BLOB NOT NULL,
  chain_sha256   BLOB NOT NULL,
  normalized_at  INTEGER
) STRICT;
-- The rows still waiting to be derived, for the workers that poll for them.
CREATE INDEX IF NOT EXISTS raw_pending ON raw_event(event_type, raw_id) WHERE normalized_at IS NULL;
-- The health page counts events that couldn't be encoded; they are few.
CREATE INDEX IF NOT EXISTS raw_unencodable ON raw_event(raw_id) WHERE event_type = 'unencodable';
-- Which message a message event of the raw log is that no message row
-- names: its chat, direction, sender (without the device) and id, for a
-- revoke, edit or reaction that files no row of its own, or an event filed
-- raw-only, so that a copy of it delivered again is known as held.
CREATE TABLE IF NOT EXISTS raw_message_key (
  chat_id     TEXT NOT NULL,
  stanza_id   TEXT NOT NULL,
  from_me     INTEGER NOT NULL,
  sender_addr TEXT NOT NULL,
  raw_id      INTEGER NOT NULL REFERENCES raw_event(raw_id),
  PRIMARY KEY (chat_id, stanza_id, from_me, sender_addr, raw_id)
) STRICT, WITHOUT ROWID;

-- 2. People.

CREATE TABLE IF NOT EXISTS identity (
  identity_id TEXT PRIMARY KEY,
  kind        TEXT NOT NULL CHECK (kind IN ('user', 'self', 'unknown')),
  created_at  INTEGER NOT NULL,
  merged_into TEXT REFERENCES identity(identity_id),
  merged_at   INTEGER
) STRICT;

-- valid_to stays NULL while the address is live.
CREATE TABLE IF NOT EXISTS identity_address (
  identity_id TEXT NOT NULL REFERENCES identity(identity_id),
  addr_type   TEXT NOT NULL,
  address     TEXT NOT NULL,
  valid_from  INTEGER NOT NULL,
  valid_to    INTEGER,
  source      TEXT NOT NULL,
  PRIMARY KEY (addr_type, address, valid_from)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS ia_identity ON identity_address(identity_id);
-- The identities merged into one (the linker reads a sender's names through it).
CREATE INDEX IF NOT EXISTS identity_merged ON identity(merged_into) WHERE merged_into IS NOT NULL;
-- An address has at most one live owner.
CREATE UNIQUE INDEX IF NOT EXISTS ia_live ON identity_address(addr_type, address) WHERE valid_to IS NULL;
-- Who holds an address now, whatever its type: the pages name the sender of
-- every message and the person behind every chat through it.
CREATE INDEX IF NOT EXISTS ia_live_address ON identity_address(address) WHERE valid_to IS NULL;

-- chat_id is '' for names not tied to a chat.
CREATE TABLE IF NOT EXISTS identity_name (
  identity_id TEXT NOT NULL REFERENCES identity(identity_id),
  name_type   TEXT NOT NULL,
  name        TEXT NOT NULL,
  chat_id     TEXT NOT NULL DEFAULT '',
  first_seen  INTEGER NOT NULL,
  last_seen   INTEGER NOT NULL,
  PRIMARY KEY (identity_id, name_type, name, chat_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS in_name ON identity_name(name);

-- A number that rises in every write that changes how a person is named or
-- found: any identity or live address, any name, and a name's last sighting
-- where it can decide between names (the identity has another name, or is
-- merged into one or has one merged into it). The pages keep everyone's names
-- read between requests while it stands.
CREATE TABLE IF NOT EXISTS people_version (
  v INTEGER NOT NULL
) STRICT;
INSERT INTO people_version(v) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM people_version);

CREATE TRIGGER IF NOT EXISTS i_people_ai AFTER INSERT ON identity BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS i_people_ad AFTER DELETE ON identity BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS i_people_au AFTER UPDATE ON identity BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ia_people_ai AFTER INSERT ON identity_address BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ia_people_ad AFTER DELETE ON identity_address BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS ia_people_au AFTER UPDATE ON identity_address BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS in_people_ai AFTER INSERT ON identity_name BEGIN
  UPDATE people_version SET v=v+1;
END;
CREATE TRIGGER IF NOT EXISTS in_people_ad AFTER DELETE ON identity_name BEGIN
  UPDATE people_version SET v=v+1;
END;
-- A message's sender seen again under the name it had changes only the
-- sighting; that counts only where it can change which name wins.
CREATE TRIGGER IF NOT EXISTS in_people_au AFTER UPDATE ON identity_name
WHEN NEW.identity_id IS NOT OLD.identity_id OR NEW.name_type IS NOT OLD.name_type OR NEW.name IS NOT OLD.name
  OR NEW.chat_id IS NOT OLD.chat_id
  OR (NEW.last_seen IS NOT OLD.last_seen AND (
    EXISTS (SELECT 1 FROM identity_name o WHERE o.identity_id=NEW.identity_id
            AND (o.name_type, o.name, o.chat_id) <> (NEW.name_type, NEW.name, NEW.chat_id))
    OR EXISTS (SELECT 1 FROM identity i WHERE i.identity_id=NEW.identity_id AND i.merged_into IS NOT NULL)
    OR EXISTS (SELECT 1 FROM identity i WHERE i.merged_into=NEW.identity_id))) BEGIN
  UPDATE people_version SET v=v+1;
END;

-- 3. Chats and the per-chat choices.

CREATE TABLE IF NOT EXISTS chat (
  chat_id       TEXT PRIMARY KEY,
  chat_type     TEXT NOT NULL,
  name          TEXT,
  first_seen_at INTEGER NOT NULL,
  source        TEXT NOT NULL
) STRICT;

-- A chat without a row is kept 'latest'.
CREATE TABLE IF NOT EXISTS chat_keep (
  chat_id TEXT PRIMARY KEY,
  mode    TEXT NOT NULL CHECK (mode IN ('full', 'latest')),
  set_at  INTEGER NOT NULL,
  set_by  TEXT NOT NULL
) STRICT;

-- Files of chats not kept in full, let go at `until` unless the chat is kept in
-- full by then.
CREATE TABLE IF NOT EXISTS media_hold (
  message_id INTEGER PRIMARY KEY REFERENCES message(message_id),
  until      INTEGER NOT NULL
) STRICT;

-- A chat without a row has no role yet.
CREATE TABLE IF NOT EXISTS chat_role (
  chat_id TEXT PRIMARY KEY,
  role    TEXT NOT NULL CHECK (role IN ('complaints', 'tests', 'other', 'ignore')),
  set_at  INTEGER NOT NULL,
  set_by  TEXT NOT NULL
) STRICT;

-- Photos and videos looked at for barcodes, by file hash (the file may be gone
-- from the vault, so no declared reference).
CREATE TABLE IF NOT EXISTS media_scan (
  sha256     BLOB PRIMARY KEY,
  state      TEXT NOT NULL,
  frames     INTEGER NOT NULL DEFAULT 0,
  tries      INTEGER NOT NULL DEFAULT 0,
  scanned_at INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

-- Barcodes read from inside a photo or video; value upper-cased, at_ms the place
-- in a video.
CREATE TABLE IF NOT EXISTS media_code (
  sha256 BLOB NOT NULL,
  value  TEXT NOT NULL,
  at_ms  INTEGER,
  PRIMARY KEY (sha256, value)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS chat_pin (
  chat_id   TEXT PRIMARY KEY,
  pinned_at INTEGER NOT NULL
) STRICT;

-- Older messages of a 'latest' chat waiting to be brought in: ref is the raw id
-- of a saved history blob, or which backup.
CREATE TABLE IF NOT EXISTS chat_keep_held (
  chat_id  TEXT NOT NULL,
  source   TEXT NOT NULL,
  ref      TEXT NOT NULL,
  messages INTEGER NOT NULL,
  noted_at INTEGER NOT NULL,
  PRIMARY KEY (chat_id, source, ref)
) STRICT, WITHOUT ROWID;

-- An 'export:' chat id linked to its real chat.
CREATE TABLE IF NOT EXISTS chat_alias (
  alias   TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES chat(chat_id)
) STRICT;

CREATE TABLE IF NOT EXISTS chat_subject (
  chat_id TEXT NOT NULL REFERENCES chat(chat_id),
  subject TEXT NOT NULL,
  set_at  INTEGER NOT NULL,
  source  TEXT NOT NULL,
  PRIMARY KEY (chat_id, set_at, subject)
) STRICT, WITHOUT ROWID;

-- NULLs never collide under the unique rule, so writers that want their events
-- de-duplicated store an empty detail as ''.
CREATE TABLE IF NOT EXISTS chat_event (
  event_id            INTEGER PRIMARY KEY,
  chat_id             TEXT NOT NULL REFERENCES chat(chat_id),
  event_type          TEXT NOT NULL,
  actor_identity_id   TEXT REFERENCES identity(identity_id),
  subject_identity_id TEXT REFERENCES identity(identity_id),
  ts                  INTEGER NOT NULL,
  detail              TEXT,
  raw_id              INTEGER REFERENCES raw_event(raw_id),
  UNIQUE (chat_id, event_type, ts, detail)
) STRICT;
CREATE INDEX IF NOT EXISTS ce_chat_ts ON chat_event(chat_id, ts);

-- 4. Messages.

-- An export row paired with the real copy stays, pointing at it by merged_into.
-- stanza_id is 'x-' + 20 hex digits for an export row that has none.
CREATE TABLE IF NOT EXISTS message (
  message_id         INTEGER PRIMARY KEY,
  chat_id            TEXT NOT NULL REFERENCES chat(chat_id),
  stanza_id          TEXT NOT NULL,
  from_me            INTEGER NOT NULL CHECK (from_me IN (0, 1)),
  sender_identity_id TEXT REFERENCES identity(identity_id),
  sender_addr        TEXT,
  kind               TEXT NOT NULL,
  ts_sent            INTEGER NOT NULL,
  ts_precision       TEXT NOT NULL DEFAULT 'ms',
  ts_archived        INTEGER NOT NULL,
  body               TEXT,
  caption            TEXT,
  is_forwarded       INTEGER NOT NULL DEFAULT 0,
  is_view_once       INTEGER NOT NULL DEFAULT 0,
  is_ephemeral       INTEGER NOT NULL DEFAULT 0,
  quoted_stanza_id   TEXT,
  quoted_sender_addr TEXT,
  quoted_preview     TEXT,
  album_parent_id    TEXT,
  revoked_at         INTEGER,
  deleted_marker     INTEGER NOT NULL DEFAULT 0,
  edit_count         INTEGER NOT NULL DEFAULT 0,
  is_stub            INTEGER NOT NULL DEFAULT 0,
  merged_into        INTEGER REFERENCES message(message_id),
  export_chat        TEXT,
  source             TEXT NOT NULL,
  raw_id             INTEGER NOT NULL REFERENCES raw_event(raw_id),
  UNIQUE (chat_id, stanza_id, from_me)
) STRICT;
-- A chat's messages in order; whether each is live and not a stub is read
-- from the index as well, so that testing every message of one chat (find
-- in a chat) reads no message row, which is on a page of its own for nearly
-- every message of a chat, and on a fresh page after every write.
CREATE INDEX IF NOT EXISTS m_chat_ts ON message(chat_id, ts_sent, message_id, is_stub, merged_into);
CREATE INDEX IF NOT EXISTS m_sender_ts ON message(sender_identity_id, ts_sent);
CREATE INDEX IF NOT EXISTS m_kind_ts ON message(kind, ts_sent);
CREATE INDEX IF NOT EXISTS m_ts ON message(ts_sent);
CREATE INDEX IF NOT EXISTS m_quoted ON message(chat_id, quoted_stanza_id) WHERE quoted_stanza_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS m_stanza ON message(stanza_id);
CREATE INDEX IF NOT EXISTS m_merged ON message(merged_into) WHERE merged_into IS NOT NULL;
-- Stubs and rows merged into another are few; the linker counts each chat's
-- through this index, which holds all it reads of them.
CREATE INDEX IF NOT EXISTS m_stub_merged ON message(chat_id, is_stub, merged_into)
  WHERE is_stub<>0 OR merged_into IS NOT NULL;

CREATE TABLE IF NOT EXISTS message_source (
  message_id INTEGER NOT NULL REFERENCES message(message_id),
  source     TEXT NOT NULL,
  raw_id     INTEGER NOT NULL REFERENCES raw_event(raw_id),
  PRIMARY KEY (message_id, source, raw_id)
) STRICT, WITHOUT ROWID;

-- version_no 0 is the text before any edit. The editor is whoever sent the edit,
-- possibly someone without an identity row, hence no reference.
CREATE TABLE IF NOT EXISTS message_version (
  message_id         INTEGER NOT NULL REFERENCES message(message_id),
  version_no         INTEGER NOT NULL,
  body               TEXT,
  caption            TEXT,
  edited_at          INTEGER NOT NULL,
  edit_stanza_id     TEXT,
  editor_identity_id TEXT,
  raw_id             INTEGER REFERENCES raw_event(raw_id),
  PRIMARY KEY (message_id, version_no)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS message_relation (
  parent_id  INTEGER NOT NULL REFERENCES message(message_id),
  child_id   INTEGER NOT NULL REFERENCES message(message_id),
  rel_type   TEXT NOT NULL,
  origin     TEXT NOT NULL,
  confidence REAL NOT NULL DEFAULT 1.0,
  linker_ver INTEGER,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (child_id, rel_type, parent_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS mr_parent ON message_relation(parent_id, rel_type);

-- mention is the identity id when known, else the mention's raw text.
CREATE TABLE IF NOT EXISTS message_mention (
  message_id  INTEGER NOT NULL REFERENCES message(message_id),
  mention     TEXT NOT NULL,
  identity_id TEXT REFERENCES identity(identity_id),
  PRIMARY KEY (message_id, mention)
) STRICT, WITHOUT ROWID;

-- Barcodes and service-request numbers of a message (kind 'barcode' or 'sr').
CREATE TABLE IF NOT EXISTS message_entity (
  message_id INTEGER NOT NULL REFERENCES message(message_id),
  kind       TEXT NOT NULL,
  value      TEXT NOT NULL,
  PRIMARY KEY (message_id, kind, value)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS me_value ON message_entity(kind, value);
CREATE INDEX IF NOT EXISTS me_by_value ON message_entity(value, message_id);

-- emoji '' records a removed reaction; a change at another time is a row of its own.
CREATE TABLE IF NOT EXISTS reaction (
  target_id           INTEGER NOT NULL REFERENCES message(message_id),
  reactor_identity_id TEXT NOT NULL REFERENCES identity(identity_id),
  emoji               TEXT NOT NULL,
  ts                  INTEGER NOT NULL,
  raw_id              INTEGER REFERENCES raw_event(raw_id),
  PRIMARY KEY (target_id, reactor_identity_id, ts)
) STRICT, WITHOUT ROWID;

-- 5. Media: files in the vault by content hash, and the media of messages.

CREATE TABLE IF NOT EXISTS media_object (
  sha256           BLOB PRIMARY KEY,
  size_bytes       INTEGER NOT NULL,
  mime_type        TEXT,
  rel_path         TEXT NOT NULL,
  first_stored_at  INTEGER NOT NULL,
  last_verified_at INTEGER
) STRICT, WITHOUT ROWID;

-- fetch_status: pending, stored, retry_requested, expired, unrecoverable,
-- missing_export, not_on_phone, not_in_backup, unreadable, not_imported, released.
-- hash_match is NULL while either hash is missing.
CREATE TABLE IF NOT EXISTS message_media (
  message_id      INTEGER PRIMARY KEY REFERENCES message(message_id),
  media_type      TEXT,
  mime_type       TEXT,
  file_name       TEXT,
  wa_file_sha256  BLOB,
  wa_enc_sha256   BLOB,
  media_key       BLOB,
  direct_path     TEXT,
  url             TEXT,
  file_length     INTEGER,
  width           INTEGER,
  height          INTEGER,
  duration_s      REAL,
  is_ptt          INTEGER NOT NULL DEFAULT 0,
  sha256          BLOB REFERENCES media_object(sha256),
  fetch_status    TEXT NOT NULL DEFAULT 'pending',
  fetch_attempts  INTEGER NOT NULL DEFAULT 0,
  next_attempt_at INTEGER,
  last_error      TEXT,
  hash_match      INTEGER
) STRICT;
CREATE INDEX IF NOT EXISTS mm_queue ON message_media(fetch_status, next_attempt_at);
-- The media worker's queue holds only the files it can fetch (with a key and a
-- path), so that the many files of imports that can never be fetched aren't
-- walked again at each of its ticks.
CREATE INDEX IF NOT EXISTS mm_fetchable ON message_media(fetch_status, next_attempt_at)
  WHERE media_key IS NOT NULL AND direct_path IS NOT NULL;
CREATE INDEX IF NOT EXISTS mm_sha ON message_media(sha256);
CREATE INDEX IF NOT EXISTS mm_walsha ON message_media(wa_file_sha256);

-- 6. The linker's scored guesses and the review list. Decisions manual_accept and
-- manual_reject are the user's and survive every linker run.

CREATE TABLE IF NOT EXISTS link_candidate (
  candidate_id INTEGER NOT NULL REFERENCES message(message_id),
  anchor_id    INTEGER NOT NULL REFERENCES message(message_id),
  link_type    TEXT NOT NULL,
  linker_ver   INTEGER NOT NULL,
  score        REAL NOT NULL,
  features     TEXT NOT NULL,
  decision     TEXT NOT NULL,
  decided_at   INTEGER NOT NULL,
  PRIMARY KEY (candidate_id, link_type, anchor_id)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS lc_review ON link_candidate(decision, score);
CREATE INDEX IF NOT EXISTS lc_anchor ON link_candidate(anchor_id);

-- 7. Coverage, gaps, conflicts and imports.

CREATE TABLE IF NOT EXISTS chat_sync_state (
  chat_id           TEXT PRIMARY KEY REFERENCES chat(chat_id),
  history_exhausted INTEGER NOT NULL DEFAULT 0,
  last_request_at   INTEGER,
  requests_sent     INTEGER NOT NULL DEFAULT 0
) STRICT;

-- disconnected_at is NULL while connected.
CREATE TABLE IF NOT EXISTS connectivity_log (
  seg_id                 INTEGER PRIMARY KEY,
  connected_at           INTEGER NOT NULL,
  disconnected_at        INTEGER,
  reason                 TEXT,
  offline_preview_count  INTEGER,
  offline_received_count INTEGER
) STRICT;

-- chat_id is NULL for an archive-wide gap. NULLs never collide under the unique
-- rule, so gap_global keeps archive-wide gaps unique.
CREATE TABLE IF NOT EXISTS gap (
  gap_id      INTEGER PRIMARY KEY,
  chat_id     TEXT REFERENCES chat(chat_id),
  gap_type    TEXT NOT NULL,
  key         TEXT NOT NULL,
  evidence    TEXT NOT NULL,
  status      TEXT NOT NULL DEFAULT 'open',
  opened_at   INTEGER NOT NULL,
  resolved_at INTEGER,
  UNIQUE (chat_id, gap_type, key)
) STRICT;
CREATE UNIQUE INDEX IF NOT EXISTS gap_global ON gap(gap_type, key) WHERE chat_id IS NULL;
CREATE INDEX IF NOT EXISTS gap_open ON gap(status, chat_id);

-- No declared references: recording a conflict must never fail on a foreign key.
CREATE TABLE IF NOT EXISTS ingest_conflict (
  conflict_id    INTEGER PRIMARY KEY,
  message_id     INTEGER,
  field          TEXT,
  existing_value TEXT,
  incoming_value TEXT,
  incoming_raw   INTEGER,
  detected_at    INTEGER NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS import_run (
  run_id      INTEGER PRIMARY KEY,
  kind        TEXT NOT NULL,
  path        TEXT NOT NULL,
  started_at  INTEGER NOT NULL,
  finished_at INTEGER,
  stats       TEXT
) STRICT;

-- 8. Search: a trigram index finds fragments in any script; the word index keeps
-- Bengali vowel signs (marks) inside words.

CREATE TABLE IF NOT EXISTS message_text (
  message_id INTEGER PRIMARY KEY REFERENCES message(message_id),
  body       TEXT,
  caption    TEXT,
  file_name  TEXT
) STRICT;

CREATE VIRTUAL TABLE IF NOT EXISTS message_fts_tri USING fts5(
  body, caption, file_name,
  content = 'message_text', content_rowid = 'message_id',
  tokenize = 'trigram case_sensitive 0 remove_diacritics 1'
);

CREATE VIRTUAL TABLE IF NOT EXISTS message_fts_word USING fts5(
  body, caption, file_name,
  content = 'message_text', content_rowid = 'message_id',
  tokenize = 'unicode61 remove_diacritics 2 categories ''L* N* Co M*'''
);

-- A write never merges the indexes' segments itself: a step of its own does it
-- between writes (DB::MergeSearchIndex), so that no message waits for a merge.
INSERT INTO message_fts_tri(message_fts_tri, rank) SELECT 'automerge', 0
  WHERE NOT EXISTS (SELECT 1 FROM message_fts_tri_config WHERE k='automerge' AND v=0);
INSERT INTO message_fts_word(message_fts_word, rank) SELECT 'automerge', 0
  WHERE NOT EXISTS (SELECT 1 FROM message_fts_word_config WHERE k='automerge' AND v=0);

-- Both indexes hold no text of their own, so they are kept in step here. An
-- update must remove exactly the old values before adding the new ones. Rows of
-- message_text are never deleted, so there is no delete trigger.
CREATE TRIGGER IF NOT EXISTS mt_ai AFTER INSERT ON message_text BEGIN
  INSERT INTO message_fts_tri(rowid, body, caption, file_name)
    VALUES (new.message_id, new.body, new.caption, new.file_name);
  INSERT INTO message_fts_word(rowid, body, caption, file_name)
    VALUES (new.message_id, new.body, new.caption, new.file_name);
END;

CREATE TRIGGER IF NOT EXISTS mt_au AFTER UPDATE ON message_text BEGIN
  INSERT INTO message_fts_tri(message_fts_tri, rowid, body, caption, file_name)
    VALUES ('delete', old.message_id, old.body, old.caption, old.file_name);
  INSERT INTO message_fts_word(message_fts_word, rowid, body, caption, file_name)
    VALUES ('delete', old.message_id, old.body, old.caption, old.file_name);
  INSERT INTO message_fts_tri(rowid, body, caption, file_name)
    VALUES (new.message_id, new.body, new.caption, new.file_name);
  INSERT INTO message_fts_word(rowid, body, caption, file_name)
    VALUES (new.message_id, new.body, new.caption, new.file_name);
END;

-- The texts of the messages that have a file row, and only theirs, in a third
-- index of the same kind as message_fts_tri: the media grid's words are
-- matched here, among a fifth of the messages. It keeps no text (the rows are
-- in message_text) and forgets a message by its id alone. Kept by the
-- triggers below whichever of the two rows comes first; FillTotals fills it
-- again from the rows.
CREATE VIRTUAL TABLE IF NOT EXISTS message_fts_media USING fts5(
  body, caption, file_name,
  content = '', contentless_delete = 1,
  tokenize = 'trigram case_sensitive 0 remove_diacritics 1'
);
INSERT INTO message_fts_media(message_fts_media, rank) SELECT 'automerge', 0
  WHERE NOT EXISTS (SELECT 1 FROM message_fts_media_config WHERE k='automerge' AND v=0);

CREATE TRIGGER IF NOT EXISTS mt_media_ai AFTER INSERT ON message_text
WHEN EXISTS (SELECT 1 FROM message_media WHERE message_id=NEW.message_id) BEGIN
  INSERT INTO message_fts_media(rowid, body, caption, file_name)
    VALUES (NEW.message_id, NEW.body, NEW.caption, NEW.file_name);
END;

CREATE TRIGGER IF NOT EXISTS mt_media_au AFTER UPDATE ON message_text
WHEN EXISTS (SELECT 1 FROM message_media WHERE message_id IN (OLD.message_id, NEW.message_id)) BEGIN
  DELETE FROM message_fts_media WHERE rowid=OLD.message_id
    AND EXISTS (SELECT 1 FROM message_media WHERE message_id=OLD.message_id);
  INSERT INTO message_fts_media(rowid, body, caption, file_name)
    SELECT NEW.message_id, NEW.body, NEW.caption, NEW.file_name
    WHERE EXISTS (SELECT 1 FROM message_media WHERE message_id=NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS mt_media_ad AFTER DELETE ON message_text
WHEN EXISTS (SELECT 1 FROM message_media WHERE message_id=OLD.message_id) BEGIN
  DELETE FROM message_fts_media WHERE rowid=OLD.message_id;
END;

CREATE TRIGGER IF NOT EXISTS mm_fts_ai AFTER INSERT ON message_media BEGIN
  INSERT INTO message_fts_media(rowid, body, caption, file_name)
    SELECT message_id, body, caption, file_name FROM message_text WHERE message_id=NEW.message_id;
END;

CREATE TRIGGER IF NOT EXISTS mm_fts_ad AFTER DELETE ON message_media
WHEN EXISTS (SELECT 1 FROM message_text WHERE message_id=OLD.message_id) BEGIN
  DELETE FROM message_fts_media WHERE rowid=OLD.message_id;
END;

CREATE TRIGGER IF NOT EXISTS mm_fts_au AFTER UPDATE OF message_id ON message_media
WHEN OLD.message_id IS NOT NEW.message_id BEGIN
  DELETE FROM message_fts_media WHERE rowid=OLD.message_id
    AND EXISTS (SELECT 1 FROM message_text WHERE message_id=OLD.message_id);
  INSERT INTO message_fts_media(rowid, body, caption, file_name)
    SELECT message_id, body, caption, file_name FROM message_text WHERE message_id=NEW.message_id;
END;

-- A number per chat that rises in every write that changes how one of its
-- messages shows: any change of a message of the chat, of the file row of one
-- or of its stored file, or of the chat's name. The chat list keeps each
-- chat's newest message between requests while the number stands. A chat
-- without a row is at 0.
CREATE TABLE IF NOT EXISTS chat_version (
  chat_id TEXT PRIMARY KEY,
  v       INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS m_version_ai AFTER INSERT ON message BEGIN
  INSERT INTO chat_version(chat_id, v) VALUES(NEW.chat_id, 1) ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS m_version_ad AFTER DELETE ON message BEGIN
  INSERT INTO chat_version(chat_id, v) VALUES(OLD.chat_id, 1) ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS m_version_au AFTER UPDATE ON message BEGIN
  INSERT INTO chat_version(chat_id, v) VALUES(NEW.chat_id, 1) ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
  INSERT INTO chat_version(chat_id, v) SELECT OLD.chat_id, 1 WHERE OLD.chat_id IS NOT NEW.chat_id
    ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS mm_version_ai AFTER INSERT ON message_media BEGIN
  INSERT INTO chat_version(chat_id, v) SELECT chat_id, 1 FROM message WHERE message_id=NEW.message_id
    ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS mm_version_ad AFTER DELETE ON message_media BEGIN
  INSERT INTO chat_version(chat_id, v) SELECT chat_id, 1 FROM message WHERE message_id=OLD.message_id
    ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS mm_version_au AFTER UPDATE ON message_media BEGIN
  INSERT INTO chat_version(chat_id, v) SELECT chat_id, 1 FROM message WHERE message_id IN (OLD.message_id, NEW.message_id)
    ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS mo_version_au AFTER UPDATE OF size_bytes, rel_path ON media_object BEGIN
  INSERT INTO chat_version(chat_id, v) SELECT DISTINCT m.chat_id, 1 FROM message_media mm
    JOIN message m ON m.message_id=mm.message_id WHERE mm.sha256 IN (OLD.sha256, NEW.sha256)
    ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

CREATE TRIGGER IF NOT EXISTS c_version_au AFTER UPDATE OF name, chat_type ON chat BEGIN
  INSERT INTO chat_version(chat_id, v) VALUES(NEW.chat_id, 1) ON CONFLICT(chat_id) DO UPDATE SET v=v+1;
END;

-- Complaint cases are worked out from the messages each time; only the user's
-- decisions are stored.

-- The deny column is added by UpgradeColumns, on new archives too, so it is the
-- last column everywhere.
CREATE TABLE IF NOT EXISTS failure_type (
  type_id  INTEGER PRIMARY KEY,
  name     TEXT NOT NULL UNIQUE,
  words    TEXT NOT NULL DEFAULT '',
  position INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE TABLE IF NOT EXISTS reading_rule (
  name       TEXT PRIMARY KEY,
  words      TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- key: 'msg:' + message id, or 'chat:' + chat id.
CREATE TABLE IF NOT EXISTS case_review (
  key        TEXT PRIMARY KEY,
  decision   TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- case_key '' moves the file to no case.
CREATE TABLE IF NOT EXISTS case_media (
  message_id INTEGER PRIMARY KEY,
  case_key   TEXT NOT NULL,
  updated_at INTEGER NOT NULL
) STRICT;

-- case_key: 'sr:' + service-request number, or 'msg:' + chat id + '/' + stanza id.
CREATE TABLE IF NOT EXISTS case_note (
  case_key     TEXT PRIMARY KEY,
  failure_type TEXT,
  status       TEXT,
  note         TEXT,
  updated_at   INTEGER NOT NULL
) STRICT;

-- Goes up with every change of what the case index reads besides the messages
-- (whose changes the change log holds): chat roles, keep modes and aliases,
-- barcodes read from media, failure types and reading rules, the user's
-- decisions on cases, and merges of identities. A kept index is stale as soon
-- as it moves.
CREATE TABLE IF NOT EXISTS case_input_version (
  v INTEGER NOT NULL
) STRICT;
INSERT INTO case_input_version(v) SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM case_input_version);

-- Its triggers are made once the tables have all their columns (schema.cc).

-- Live messages only: export rows merged into their real copy are hidden. The
-- sender is followed one merge hop to its canonical identity.
CREATE VIEW IF NOT EXISTS v_message AS
  SELECT m.*, COALESCE(i.merged_into, m.sender_identity_id) AS sender_canonical_id
  FROM message AS m
  LEFT JOIN identity AS i ON i.identity_id = m.sender_identity_id
  WHERE m.merged_into IS NULL;

-- Totals kept by the triggers below inside every write that changes messages or
-- their media rows, so that the pages read them instead of counting messages.
-- chat_total, chat_day_total and sender_total count the live messages that are
-- not stubs (those of v_message with is_stub=0); sender_total only messages of
-- others, by the sender's identity as stored ('' for none), so that a merge of
-- identities changes no total. chat_day_total's day is the local day at the
-- offset totals_state.day_offset (ms). media_total counts media rows of live
-- messages by the message's chat, kind and stub flag and the row's status.
-- Rows whose count falls to zero may stay. Filled once for an existing archive;
-- totals_state's one row says which filling they come from (version).
CREATE TABLE IF NOT EXISTS totals_state (
  id         INTEGER PRIMARY KEY CHECK (id = 1),
  version    INTEGER NOT NULL,
  day_offset INTEGER NOT NULL
) STRICT;

CREATE TABLE IF NOT EXISTS chat_total (
  chat_id  TEXT PRIMARY KEY,
  messages INTEGER NOT NULL DEFAULT 0,
  first_ts INTEGER,
  last_ts  INTEGER,
  text INTEGER NOT NULL DEFAULT 0, photo INTEGER NOT NULL DEFAULT 0, video INTEGER NOT NULL DEFAULT 0, voice INTEGER NOT NULL DEFAULT 0, file INTEGER NOT NULL DEFAULT 0, deleted INTEGER NOT NULL DEFAULT 0, other INTEGER NOT NULL DEFAULT 0
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS chat_day_total (
  chat_id TEXT NOT NULL,
  day     INTEGER NOT NULL,
  n       INTEGER NOT NULL,
  PRIMARY KEY (chat_id, day)
) STRICT, WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS cdt_day ON chat_day_total(day, n);

-- The same per day over all chats, for the home page's activity; kept from
-- chat_day_total by the triggers below, whatever changes its rows.
CREATE TABLE IF NOT EXISTS day_total (
  day INTEGER PRIMARY KEY,
  n   INTEGER NOT NULL
) STRICT;

CREATE TRIGGER IF NOT EXISTS cdt_day_ai AFTER INSERT ON chat_day_total BEGIN
  INSERT INTO day_total(day, n) VALUES(NEW.day, NEW.n) ON CONFLICT(day) DO UPDATE SET n=n+excluded.n;
END;

CREATE TRIGGER IF NOT EXISTS cdt_day_au AFTER UPDATE OF day, n ON chat_day_total BEGIN
  UPDATE day_total SET n=n-OLD.n WHERE day=OLD.day;
  INSERT INTO day_total(day, n) VALUES(NEW.day, NEW.n) ON CONFLICT(day) DO UPDATE SET n=n+excluded.n;
END;

CREATE TRIGGER IF NOT EXISTS cdt_day_ad AFTER DELETE ON chat_day_total BEGIN
  UPDATE day_total SET n=n-OLD.n WHERE day=OLD.day;
END;

CREATE TABLE IF NOT EXISTS sender_total (
  sender  TEXT NOT NULL,
  chat_id TEXT NOT NULL,
  n       INTEGER NOT NULL,
  PRIMARY KEY (sender, chat_id)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS media_total (
  chat_id      TEXT NOT NULL,
  kind         TEXT NOT NULL,
  fetch_status TEXT NOT NULL,
  is_stub      INTEGER NOT NULL,
  n            INTEGER NOT NULL,
  PRIMARY KEY (chat_id, kind, fetch_status, is_stub)
) STRICT, WITHOUT ROWID;

CREATE TRIGGER IF NOT EXISTS m_total_ai AFTER INSERT ON message BEGIN
  INSERT INTO chat_total(chat_id, messages, first_ts, last_ts, text, photo, video, voice, file, deleted, other)
    SELECT NEW.chat_id, 1, NEW.ts_sent, NEW.ts_sent, NEW.kind='text', (NEW.kind='image' OR NEW.kind='sticker'), (NEW.kind='video' OR NEW.kind='gif'), (NEW.kind='ptt' OR NEW.kind='audio'), NEW.kind='document', (NEW.revoked_at IS NOT NULL OR NEW.deleted_marker=1 OR NEW.kind='revoked'), (NEW.kind='location' OR NEW.kind='contact' OR NEW.kind='poll' OR NEW.kind='unknown' OR NEW.kind='album' OR NEW.kind='media' OR NEW.kind='system') WHERE NEW.merged_into IS NULL AND NEW.is_stub=0
    ON CONFLICT(chat_id) DO UPDATE SET messages=messages+1,
      first_ts=CASE WHEN first_ts IS NULL OR excluded.first_ts<first_ts THEN excluded.first_ts ELSE first_ts END,
      last_ts=CASE WHEN last_ts IS NULL OR excluded.last_ts>last_ts THEN excluded.last_ts ELSE last_ts END,
      text=text+excluded.text, photo=photo+excluded.photo, video=video+excluded.video, voice=voice+excluded.voice, file=file+excluded.file, deleted=deleted+excluded.deleted, other=other+excluded.other;
  INSERT INTO chat_day_total(chat_id, day, n) SELECT NEW.chat_id, (NEW.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000, 1 WHERE NEW.merged_into IS NULL AND NEW.is_stub=0
    ON CONFLICT(chat_id, day) DO UPDATE SET n=n+1;
  INSERT INTO sender_total(sender, chat_id, n)
    SELECT COALESCE(NEW.sender_identity_id, ''), NEW.chat_id, 1 WHERE NEW.merged_into IS NULL AND NEW.is_stub=0 AND NEW.from_me=0
    ON CONFLICT(sender, chat_id) DO UPDATE SET n=n+1;
END;

CREATE TRIGGER IF NOT EXISTS m_total_ad AFTER DELETE ON message BEGIN
  UPDATE chat_total SET messages=messages-1, text=text-(OLD.kind='text'), photo=photo-((OLD.kind='image' OR OLD.kind='sticker')), video=video-((OLD.kind='video' OR OLD.kind='gif')), voice=voice-((OLD.kind='ptt' OR OLD.kind='audio')), file=file-(OLD.kind='document'), deleted=deleted-((OLD.revoked_at IS NOT NULL OR OLD.deleted_marker=1 OR OLD.kind='revoked')), other=other-((OLD.kind='location' OR OLD.kind='contact' OR OLD.kind='poll' OR OLD.kind='unknown' OR OLD.kind='album' OR OLD.kind='media' OR OLD.kind='system'))
    WHERE chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0;
  UPDATE chat_total SET
      first_ts=(SELECT x.ts_sent FROM message x WHERE x.chat_id=OLD.chat_id AND x.merged_into IS NULL AND x.is_stub=0
                ORDER BY x.ts_sent LIMIT 1),
      last_ts=(SELECT x.ts_sent FROM message x WHERE x.chat_id=OLD.chat_id AND x.merged_into IS NULL AND x.is_stub=0
               ORDER BY x.ts_sent DESC LIMIT 1)
    WHERE chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0 AND (OLD.ts_sent<=first_ts OR OLD.ts_sent>=last_ts);
  UPDATE chat_day_total SET n=n-1 WHERE chat_id=OLD.chat_id AND day=(OLD.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000 AND OLD.merged_into IS NULL AND OLD.is_stub=0;
  DELETE FROM chat_day_total WHERE chat_id=OLD.chat_id AND day=(OLD.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000 AND n=0;
  UPDATE sender_total SET n=n-1
    WHERE sender=COALESCE(OLD.sender_identity_id, '') AND chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0 AND OLD.from_me=0;
  DELETE FROM sender_total WHERE sender=COALESCE(OLD.sender_identity_id, '') AND chat_id=OLD.chat_id AND n=0;
END;

CREATE TRIGGER IF NOT EXISTS m_total_au AFTER UPDATE OF chat_id, kind, ts_sent, from_me, sender_identity_id, revoked_at,
  deleted_marker, is_stub, merged_into ON message
WHEN OLD.chat_id IS NOT NEW.chat_id OR OLD.kind IS NOT NEW.kind OR OLD.ts_sent IS NOT NEW.ts_sent OR OLD.from_me IS NOT NEW.from_me OR OLD.sender_identity_id IS NOT NEW.sender_identity_id OR OLD.revoked_at IS NOT NEW.revoked_at OR OLD.deleted_marker IS NOT NEW.deleted_marker OR OLD.is_stub IS NOT NEW.is_stub OR OLD.merged_into IS NOT NEW.merged_into BEGIN
  UPDATE chat_total SET messages=messages-1, text=text-(OLD.kind='text'), photo=photo-((OLD.kind='image' OR OLD.kind='sticker')), video=video-((OLD.kind='video' OR OLD.kind='gif')), voice=voice-((OLD.kind='ptt' OR OLD.kind='audio')), file=file-(OLD.kind='document'), deleted=deleted-((OLD.revoked_at IS NOT NULL OR OLD.deleted_marker=1 OR OLD.kind='revoked')), other=other-((OLD.kind='location' OR OLD.kind='contact' OR OLD.kind='poll' OR OLD.kind='unknown' OR OLD.kind='album' OR OLD.kind='media' OR OLD.kind='system'))
    WHERE chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0;
  UPDATE chat_total SET
      first_ts=(SELECT x.ts_sent FROM message x WHERE x.chat_id=OLD.chat_id AND x.merged_into IS NULL AND x.is_stub=0
                ORDER BY x.ts_sent LIMIT 1),
      last_ts=(SELECT x.ts_sent FROM message x WHERE x.chat_id=OLD.chat_id AND x.merged_into IS NULL AND x.is_stub=0
               ORDER BY x.ts_sent DESC LIMIT 1)
    WHERE chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0 AND (OLD.ts_sent<=first_ts OR OLD.ts_sent>=last_ts);
  UPDATE chat_day_total SET n=n-1 WHERE chat_id=OLD.chat_id AND day=(OLD.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000 AND OLD.merged_into IS NULL AND OLD.is_stub=0;
  DELETE FROM chat_day_total WHERE chat_id=OLD.chat_id AND day=(OLD.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000 AND n=0;
  UPDATE sender_total SET n=n-1
    WHERE sender=COALESCE(OLD.sender_identity_id, '') AND chat_id=OLD.chat_id AND OLD.merged_into IS NULL AND OLD.is_stub=0 AND OLD.from_me=0;
  DELETE FROM sender_total WHERE sender=COALESCE(OLD.sender_identity_id, '') AND chat_id=OLD.chat_id AND n=0;
  INSERT INTO chat_total(chat_id, messages, first_ts, last_ts, text, photo, video, voice, file, deleted, other)
    SELECT NEW.chat_id, 1, NEW.ts_sent, NEW.ts_sent, NEW.kind='text', (NEW.kind='image' OR NEW.kind='sticker'), (NEW.kind='video' OR NEW.kind='gif'), (NEW.kind='ptt' OR NEW.kind='audio'), NEW.kind='document', (NEW.revoked_at IS NOT NULL OR NEW.deleted_marker=1 OR NEW.kind='revoked'), (NEW.kind='location' OR NEW.kind='contact' OR NEW.kind='poll' OR NEW.kind='unknown' OR NEW.kind='album' OR NEW.kind='media' OR NEW.kind='system') WHERE NEW.merged_into IS NULL AND NEW.is_stub=0
    ON CONFLICT(chat_id) DO UPDATE SET messages=messages+1,
      first_ts=CASE WHEN first_ts IS NULL OR excluded.first_ts<first_ts THEN excluded.first_ts ELSE first_ts END,
      last_ts=CASE WHEN last_ts IS NULL OR excluded.last_ts>last_ts THEN excluded.last_ts ELSE last_ts END,
      text=text+excluded.text, photo=photo+excluded.photo, video=video+excluded.video, voice=voice+excluded.voice, file=file+excluded.file, deleted=deleted+excluded.deleted, other=other+excluded.other;
  INSERT INTO chat_day_total(chat_id, day, n) SELECT NEW.chat_id, (NEW.ts_sent + COALESCE((SELECT day_offset FROM totals_state WHERE id=1), 0)) / 86400000, 1 WHERE NEW.merged_into IS NULL AND NEW.is_stub=0
    ON CONFLICT(chat_id, day) DO UPDATE SET n=n+1;
  INSERT INTO sender_total(sender, chat_id, n)
    SELECT COALESCE(NEW.sender_identity_id, ''), NEW.chat_id, 1 WHERE NEW.merged_into IS NULL AND NEW.is_stub=0 AND NEW.from_me=0
    ON CONFLICT(sender, chat_id) DO UPDATE SET n=n+1;
END;

CREATE TRIGGER IF NOT EXISTS m_media_total_au AFTER UPDATE OF chat_id, kind, is_stub, merged_into ON message
WHEN OLD.chat_id IS NOT NEW.chat_id OR OLD.kind IS NOT NEW.kind OR OLD.is_stub IS NOT NEW.is_stub OR OLD.merged_into IS NOT NEW.merged_into BEGIN
  UPDATE media_total SET n=n-1 WHERE (chat_id, kind, fetch_status, is_stub) IN
    (SELECT OLD.chat_id, OLD.kind, mm.fetch_status, OLD.is_stub FROM message_media mm WHERE mm.message_id=OLD.message_id AND OLD.merged_into IS NULL);
  INSERT INTO media_total(chat_id, kind, fetch_status, is_stub, n)
    SELECT NEW.chat_id, NEW.kind, mm.fetch_status, NEW.is_stub, 1 FROM message_media mm WHERE mm.message_id=NEW.message_id AND NEW.merged_into IS NULL
    ON CONFLICT(chat_id, kind, fetch_status, is_stub) DO UPDATE SET n=n+1;
END;

CREATE TRIGGER IF NOT EXISTS mm_total_ai AFTER INSERT ON message_media BEGIN
  INSERT INTO media_total(chat_id, kind, fetch_status, is_stub, n)
    SELECT m.chat_id, m.kind, NEW.fetch_status, m.is_stub, 1 FROM message m WHERE m.message_id=NEW.message_id AND m.merged_into IS NULL
    ON CONFLICT(chat_id, kind, fetch_status, is_stub) DO UPDATE SET n=n+1;
END;

CREATE TRIGGER IF NOT EXISTS mm_total_ad AFTER DELETE ON message_media BEGIN
  UPDATE media_total SET n=n-1 WHERE (chat_id, kind, fetch_status, is_stub) IN
    (SELECT m.chat_id, m.kind, OLD.fetch_status, m.is_stub FROM message m WHERE m.message_id=OLD.message_id AND m.merged_into IS NULL);
END;

CREATE TRIGGER IF NOT EXISTS mm_total_au AFTER UPDATE OF message_id, fetch_status ON message_media
WHEN OLD.message_id IS NOT NEW.message_id OR OLD.fetch_status IS NOT NEW.fetch_status BEGIN
  UPDATE media_total SET n=n-1 WHERE (chat_id, kind, fetch_status, is_stub) IN
    (SELECT m.chat_id, m.kind, OLD.fetch_status, m.is_stub FROM message m WHERE m.message_id=OLD.message_id AND m.merged_into IS NULL);
  INSERT INTO media_total(chat_id, kind, fetch_status, is_stub, n)
    SELECT m.chat_id, m.kind, NEW.fetch_status, m.is_stub, 1 FROM message m WHERE m.message_id=NEW.message_id AND m.merged_into IS NULL
    ON CONFLICT(chat_id, kind, fetch_status, is_stub) DO UPDATE SET n=n+1;
END;

-- person_total counts, like sender_total, the live messages that are not stubs,
-- per chat and sender: the owner's as one (from_me 1, sender and addr ''),
-- others' by the sender's identity as stored and address ('' for none).
-- media counts those of a media kind; first_ts and last_ts bound their times
-- and are NULL when n is 0. When a message on a bound leaves, the bound is
-- looked for again from that message's time on: nothing of the sender there
-- is older, and merges of a whole export, oldest first, stay linear.
-- chat_source counts the rows of message_source of every message of a chat,
-- merged and stubs too, by source; first_ts and first_id place the first
-- message (by time, then id) that has the source. chat_code counts the rows of
-- message_entity of the live messages of a chat, stubs too, by value.
CREATE TABLE IF NOT EXISTS person_total (
  chat_id  TEXT NOT NULL,
  from_me  INTEGER NOT NULL,
  sender   TEXT NOT NULL,
  addr     TEXT NOT NULL,
  n        INTEGER NOT NULL,
  media    INTEGER NOT NULL,
  first_ts INTEGER,
  last_ts  INTEGER,
  PRIMARY KEY (chat_id, from_me, sender, addr)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS chat_source (
  chat_id  TEXT NOT NULL,
  source   TEXT NOT NULL,
  n        INTEGER NOT NULL,
  first_ts INTEGER,
  first_id INTEGER,
  PRIMARY KEY (chat_id, source)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS chat_code (
  chat_id TEXT NOT NULL,
  value   TEXT NOT NULL,
  n       INTEGER NOT NULL,
  PRIMARY KEY (chat_id, value)
) STRICT, WITHOUT ROWID;

-- The views below only take inserts: the triggers on them apply one change to
-- the totals above, so that inserts, deletes and updates of the rows share it.
-- person_move: one live message that is not a stub enters (d 1) or leaves
-- (d -1) the totals of its chat and sender.
CREATE VIEW IF NOT EXISTS person_move(chat_id, from_me, sender, addr, media, ts_sent, d) AS
  SELECT NULL, NULL, NULL, NULL, NULL, NULL, NULL WHERE 0;

CREATE TRIGGER IF NOT EXISTS person_enter INSTEAD OF INSERT ON person_move WHEN NEW.d=1 BEGIN
  INSERT INTO person_total(chat_id, from_me, sender, addr, n, media, first_ts, last_ts)
    VALUES(NEW.chat_id, NEW.from_me, NEW.sender, NEW.addr, 1, NEW.media, NEW.ts_sent, NEW.ts_sent)
    ON CONFLICT(chat_id, from_me, sender, addr) DO UPDATE SET n=n+1, media=media+excluded.media,
      first_ts=CASE WHEN first_ts IS NULL OR excluded.first_ts<first_ts THEN excluded.first_ts ELSE first_ts END,
      last_ts=CASE WHEN last_ts IS NULL OR excluded.last_ts>last_ts THEN excluded.last_ts ELSE last_ts END;
END;

-- A sender's next message in the chat is found through the sender's index; the
-- owner's and those of senders without an identity through the chat's.
CREATE TRIGGER IF NOT EXISTS person_leave INSTEAD OF INSERT ON person_move WHEN NEW.d=-1 BEGIN
  UPDATE person_total SET n=n-1, media=media-NEW.media,
      first_ts=CASE WHEN NEW.ts_sent>first_ts THEN first_ts
        WHEN NEW.sender<>'' THEN
          (SELECT x.ts_sent FROM message x WHERE x.sender_identity_id=NEW.sender AND x.ts_sent>=NEW.ts_sent
             AND +x.chat_id=NEW.chat_id AND x.from_me=0 AND COALESCE(x.sender_addr, '')=NEW.addr
             AND x.merged_into IS NULL AND x.is_stub=0 ORDER BY x.ts_sent LIMIT 1)
        ELSE (SELECT x.ts_sent FROM message x WHERE x.chat_id=NEW.chat_id AND x.ts_sent>=NEW.ts_sent AND x.from_me=NEW.from_me
             AND (NEW.from_me=1 OR (x.sender_identity_id IS NULL AND COALESCE(x.sender_addr, '')=NEW.addr))
             AND x.merged_into IS NULL AND x.is_stub=0 ORDER BY x.ts_sent LIMIT 1) END,
      last_ts=CASE WHEN NEW.ts_sent<last_ts THEN last_ts
        WHEN NEW.sender<>'' THEN
          (SELECT x.ts_sent FROM message x WHERE x.sender_identity_id=NEW.sender AND x.ts_sent<=NEW.ts_sent
             AND +x.chat_id=NEW.chat_id AND x.from_me=0 AND COALESCE(x.sender_addr, '')=NEW.addr
             AND x.merged_into IS NULL AND x.is_stub=0 ORDER BY x.ts_sent DESC LIMIT 1)
        ELSE (SELECT x.ts_sent FROM message x WHERE x.chat_id=NEW.chat_id AND x.ts_sent<=NEW.ts_sent AND x.from_me=NEW.from_me
             AND (NEW.from_me=1 OR (x.sender_identity_id IS NULL AND COALESCE(x.sender_addr, '')=NEW.addr))
             AND x.merged_into IS NULL AND x.is_stub=0 ORDER BY x.ts_sent DESC LIMIT 1) END
    WHERE chat_id=NEW.chat_id AND from_me=NEW.from_me AND sender=NEW.sender AND addr=NEW.addr;
END;

-- source_move: n rows of message_source of one message, of one source, enter
-- (n>0) or leave (n<0) the totals of the chat.
CREATE VIEW IF NOT EXISTS source_move(chat_id, source, message_id, ts_sent, n) AS
  SELECT NULL, NULL, NULL, NULL, NULL WHERE 0;

CREATE TRIGGER IF NOT EXISTS source_enter INSTEAD OF INSERT ON source_move WHEN NEW.n>0 BEGIN
  INSERT INTO chat_source(chat_id, source, n, first_ts, first_id)
    VALUES(NEW.chat_id, NEW.source, NEW.n, NEW.ts_sent, NEW.message_id)
    ON CONFLICT(chat_id, source) DO UPDATE SET n=n+excluded.n,
      first_ts=CASE WHEN first_ts IS NULL OR (excluded.first_ts, excluded.first_id)<(first_ts, first_id)
        THEN excluded.first_ts ELSE first_ts END,
      first_id=CASE WHEN first_ts IS NULL OR (excluded.first_ts, excluded.first_id)<(first_ts, first_id)
        THEN excluded.first_id ELSE first_id END;
END;

CREATE TRIGGER IF NOT EXISTS source_leave INSTEAD OF INSERT ON source_move WHEN NEW.n<0 BEGIN
  UPDATE chat_source SET n=n+NEW.n WHERE chat_id=NEW.chat_id AND source=NEW.source;
  UPDATE chat_source SET (first_ts, first_id)=(SELECT x.ts_sent, x.message_id FROM message x
      WHERE x.chat_id=NEW.chat_id AND (x.ts_sent, x.message_id)>=(NEW.ts_sent, NEW.message_id)
        AND EXISTS (SELECT 1 FROM message_source s WHERE s.message_id=x.message_id AND s.source=NEW.source)
      ORDER BY x.ts_sent, x.message_id LIMIT 1)
    WHERE chat_id=NEW.chat_id AND source=NEW.source AND first_id=NEW.message_id;
END;

-- code_move: the codes of one message enter (d 1) or leave (d -1) the totals
-- of the chat.
CREATE VIEW IF NOT EXISTS code_move(chat_id, message_id, d) AS SELECT NULL, NULL, NULL WHERE 0;

CREATE TRIGGER IF NOT EXISTS code_apply INSTEAD OF INSERT ON code_move BEGIN
  INSERT INTO chat_code(chat_id, value, n)
    SELECT NEW.chat_id, e.value, COUNT(*) * NEW.d FROM message_entity e WHERE e.message_id=NEW.message_id GROUP BY e.value
    ON CONFLICT(chat_id, value) DO UPDATE SET n=n+excluded.n;
END;

-- Every new message enters here: counted directly rather than through
-- person_move.
CREATE TRIGGER IF NOT EXISTS m_person_ai AFTER INSERT ON message WHEN NEW.merged_into IS NULL AND NEW.is_stub=0 BEGIN
  INSERT INTO person_total(chat_id, from_me, sender, addr, n, media, first_ts, last_ts)
    VALUES(NEW.chat_id, NEW.from_me, CASE WHEN NEW.from_me=1 THEN '' ELSE COALESCE(NEW.sender_identity_id, '') END,
      CASE WHEN NEW.from_me=1 THEN '' ELSE COALESCE(NEW.sender_addr, '') END, 1,
      NEW.kind='image' OR NEW.kind='video' OR NEW.kind='gif' OR NEW.kind='sticker' OR NEW.kind='document' OR NEW.kind='ptt' OR NEW.kind='audio',
      NEW.ts_sent, NEW.ts_sent)
    ON CONFLICT(chat_id, from_me, sender, addr) DO UPDATE SET n=n+1, media=media+excluded.media,
      first_ts=CASE WHEN first_ts IS NULL OR excluded.first_ts<first_ts THEN excluded.first_ts ELSE first_ts END,
      last_ts=CASE WHEN last_ts IS NULL OR excluded.last_ts>last_ts THEN excluded.last_ts ELSE last_ts END;
END;

CREATE TRIGGER IF NOT EXISTS m_person_ad AFTER DELETE ON message BEGIN
  INSERT INTO person_move SELECT OLD.chat_id, OLD.from_me,
    CASE WHEN OLD.from_me=1 THEN '' ELSE COALESCE(OLD.sender_identity_id, '') END,
    CASE WHEN OLD.from_me=1 THEN '' ELSE COALESCE(OLD.sender_addr, '') END,
    OLD.kind='image' OR OLD.kind='video' OR OLD.kind='gif' OR OLD.kind='sticker' OR OLD.kind='document' OR OLD.kind='ptt' OR OLD.kind='audio',
    OLD.ts_sent, -1 WHERE OLD.merged_into IS NULL AND OLD.is_stub=0;
  INSERT INTO source_move SELECT OLD.chat_id, source, OLD.message_id, OLD.ts_sent, -COUNT(*) FROM message_source
    WHERE message_id=OLD.message_id GROUP BY source;
  INSERT INTO code_move SELECT OLD.chat_id, OLD.message_id, -1 WHERE OLD.merged_into IS NULL;
END;

-- One trigger for the three tables: each trigger that fires costs the update
-- of every message (each delivery of a copy) a few microseconds.
CREATE TRIGGER IF NOT EXISTS m_parts_au AFTER UPDATE OF chat_id, kind, ts_sent, from_me, sender_identity_id, sender_addr,
  is_stub, merged_into ON message
WHEN OLD.chat_id IS NOT NEW.chat_id OR OLD.kind IS NOT NEW.kind OR OLD.ts_sent IS NOT NEW.ts_sent OR OLD.from_me IS NOT NEW.from_me OR OLD.sender_identity_id IS NOT NEW.sender_identity_id OR OLD.sender_addr IS NOT NEW.sender_addr OR OLD.is_stub IS NOT NEW.is_stub OR OLD.merged_into IS NOT NEW.merged_into BEGIN
  INSERT INTO person_move SELECT OLD.chat_id, OLD.from_me,
    CASE WHEN OLD.from_me=1 THEN '' ELSE COALESCE(OLD.sender_identity_id, '') END,
    CASE WHEN OLD.from_me=1 THEN '' ELSE COALESCE(OLD.sender_addr, '') END,
    OLD.kind='image' OR OLD.kind='video' OR OLD.kind='gif' OR OLD.kind='sticker' OR OLD.kind='document' OR OLD.kind='ptt' OR OLD.kind='audio',
    OLD.ts_sent, -1 WHERE OLD.merged_into IS NULL AND OLD.is_stub=0;
  INSERT INTO person_move SELECT NEW.chat_id, NEW.from_me,
    CASE WHEN NEW.from_me=1 THEN '' ELSE COALESCE(NEW.sender_identity_id, '') END,
    CASE WHEN NEW.from_me=1 THEN '' ELSE COALESCE(NEW.sender_addr, '') END,
    NEW.kind='image' OR NEW.kind='video' OR NEW.kind='gif' OR NEW.kind='sticker' OR NEW.kind='document' OR NEW.kind='ptt' OR NEW.kind='audio',
    NEW.ts_sent, 1 WHERE NEW.merged_into IS NULL AND NEW.is_stub=0;
  INSERT INTO source_move SELECT OLD.chat_id, source, OLD.message_id, OLD.ts_sent, -COUNT(*) FROM message_source
    WHERE message_id=OLD.message_id AND (OLD.chat_id IS NOT NEW.chat_id OR OLD.ts_sent IS NOT NEW.ts_sent) GROUP BY source;
  INSERT INTO source_move SELECT NEW.chat_id, source, NEW.message_id, NEW.ts_sent, COUNT(*) FROM message_source
    WHERE message_id=NEW.message_id AND (OLD.chat_id IS NOT NEW.chat_id OR OLD.ts_sent IS NOT NEW.ts_sent) GROUP BY source;
  INSERT INTO code_move SELECT OLD.chat_id, OLD.message_id, -1
    WHERE OLD.merged_into IS NULL AND (OLD.chat_id IS NOT NEW.chat_id OR OLD.merged_into IS NOT NEW.merged_into);
  INSERT INTO code_move SELECT NEW.chat_id, NEW.message_id, 1
    WHERE NEW.merged_into IS NULL AND (OLD.chat_id IS NOT NEW.chat_id OR OLD.merged_into IS NOT NEW.merged_into);
END;

-- Every delivery of a message adds a source row: the count is kept here
-- directly rather than through source_move.
CREATE TRIGGER IF NOT EXISTS ms_source_ai AFTER INSERT ON message_source BEGIN
  INSERT INTO chat_source(chat_id, source, n, first_ts, first_id)
    SELECT chat_id, NEW.source, 1, ts_sent, message_id FROM message WHERE message_id=NEW.message_id
    ON CONFLICT(chat_id, source) DO UPDATE SET n=n+1,
      first_ts=CASE WHEN first_ts IS NULL OR (excluded.first_ts, excluded.first_id)<(first_ts, first_id)
        THEN excluded.first_ts ELSE first_ts END,
      first_id=CASE WHEN first_ts IS NULL OR (excluded.first_ts, excluded.first_id)<(first_ts, first_id)
        THEN excluded.first_id ELSE first_id END;
END;

CREATE TRIGGER IF NOT EXISTS ms_source_ad AFTER DELETE ON message_source BEGIN
  INSERT INTO source_move SELECT chat_id, OLD.source, message_id, ts_sent, -1 FROM message WHERE message_id=OLD.message_id;
END;

CREATE TRIGGER IF NOT EXISTS me_code_ai AFTER INSERT ON message_entity BEGIN
  INSERT INTO chat_code(chat_id, value, n) SELECT chat_id, NEW.value, 1 FROM message WHERE message_id=NEW.message_id AND merged_into IS NULL
    ON CONFLICT(chat_id, value) DO UPDATE SET n=n+1;
END;

CREATE TRIGGER IF NOT EXISTS me_code_ad AFTER DELETE ON message_entity BEGIN
  UPDATE chat_code SET n=n-1 WHERE chat_id=(SELECT chat_id FROM message WHERE message_id=OLD.message_id AND merged_into IS NULL)
    AND value=OLD.value;
END;

-- The files the barcode scans look at and how many of them are left, kept
-- like the totals above. scan_file counts, per file hash, the media rows that
-- carry it in messages not merged into another copy, in chats kept in full:
-- of kind image (photos), and of kind video or gif (videos); a hash with
-- neither is no row. scan_left's one row counts the hashes with photos still
-- to scan (no scan record, or an attempt that never got its outcome, state
-- 'error' and no frames, fewer than 2 times: store::kPhotoScanAttempts), and
-- those with videos without a scan record.
CREATE TABLE IF NOT EXISTS scan_file (
  sha256 BLOB PRIMARY KEY,
  photos INTEGER NOT NULL,
  videos INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS scan_left (
  id     INTEGER PRIMARY KEY CHECK (id = 1),
  photos INTEGER NOT NULL,
  videos INTEGER NOT NULL
) STRICT;
INSERT INTO scan_left(id, photos, videos) SELECT 1, 0, 0 WHERE NOT EXISTS (SELECT 1 FROM scan_left);

-- The stored files of each chat, each file once however many of the chat's
-- messages carry it: chat_file counts per chat and hash the media rows in
-- state 'stored' of the chat's messages (merged copies too), and
-- chat_file_total sums the files' sizes and counts them per chat.
CREATE TABLE IF NOT EXISTS chat_file (
  chat_id TEXT NOT NULL,
  sha256  BLOB NOT NULL,
  refs    INTEGER NOT NULL,
  PRIMARY KEY (chat_id, sha256)
) STRICT, WITHOUT ROWID;

CREATE TABLE IF NOT EXISTS chat_file_total (
  chat_id TEXT PRIMARY KEY,
  bytes   INTEGER NOT NULL,
  files   INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

-- scan_move: the rows of one hash enter (1) or leave (-1) its photos and
-- videos. A hash whose photos come or go moves the photos left by whether its
-- scan record leaves it due; the same for videos.
CREATE VIEW IF NOT EXISTS scan_move(sha256, photos, videos) AS SELECT NULL, NULL, NULL WHERE 0;

CREATE TRIGGER IF NOT EXISTS scan_apply INSTEAD OF INSERT ON scan_move BEGIN
  UPDATE scan_left SET
    photos=photos + ((COALESCE((SELECT f.photos FROM scan_file f WHERE f.sha256=NEW.sha256), 0) + NEW.photos > 0)
                     - (COALESCE((SELECT f.photos FROM scan_file f WHERE f.sha256=NEW.sha256), 0) > 0))
      * COALESCE((SELECT sc.state='error' AND sc.frames=0 AND sc.tries<2 FROM media_scan sc WHERE sc.sha256=NEW.sha256), 1),
    videos=videos + ((COALESCE((SELECT f.videos FROM scan_file f WHERE f.sha256=NEW.sha256), 0) + NEW.videos > 0)
                     - (COALESCE((SELECT f.videos FROM scan_file f WHERE f.sha256=NEW.sha256), 0) > 0))
      * (1 - EXISTS (SELECT 1 FROM media_scan sc WHERE sc.sha256=NEW.sha256))
    WHERE id=1;
  INSERT INTO scan_file(sha256, photos, videos) VALUES(NEW.sha256, NEW.photos, NEW.videos)
    ON CONFLICT(sha256) DO UPDATE SET photos=photos+excluded.photos, videos=videos+excluded.videos;
  DELETE FROM scan_file WHERE sha256=NEW.sha256 AND photos=0 AND videos=0;
END;

-- file_move: the stored rows of one hash in one chat enter (d 1) or leave
-- (d -1) the chat's files.
CREATE VIEW IF NOT EXISTS file_move(chat_id, sha256, d) AS SELECT NULL, NULL, NULL WHERE 0;

CREATE TRIGGER IF NOT EXISTS file_apply INSTEAD OF INSERT ON file_move BEGIN
  INSERT INTO chat_file_total(chat_id, bytes, files)
    SELECT NEW.chat_id, t.s * mo.size_bytes, t.s
    FROM (SELECT (COALESCE((SELECT f.refs FROM chat_file f WHERE f.chat_id=NEW.chat_id AND f.sha256=NEW.sha256), 0)
                  + NEW.d > 0)
                 - (COALESCE((SELECT f.refs FROM chat_file f WHERE f.chat_id=NEW.chat_id AND f.sha256=NEW.sha256), 0)
                  > 0) AS s) t
    JOIN media_object mo ON mo.sha256=NEW.sha256 WHERE t.s<>0
    ON CONFLICT(chat_id) DO UPDATE SET bytes=bytes+excluded.bytes, files=files+excluded.files;
  INSERT INTO chat_file(chat_id, sha256, refs) VALUES(NEW.chat_id, NEW.sha256, NEW.d)
    ON CONFLICT(chat_id, sha256) DO UPDATE SET refs=refs+excluded.refs;
  DELETE FROM chat_file WHERE chat_id=NEW.chat_id AND sha256=NEW.sha256 AND refs=0;
  DELETE FROM chat_file_total WHERE chat_id=NEW.chat_id AND files=0;
END;

-- What a media row gives the two: its hash to scan, when its message counts
-- for the scans, and its stored file to its chat.
CREATE TRIGGER IF NOT EXISTS mm_files_ai AFTER INSERT ON message_media WHEN NEW.sha256 IS NOT NULL BEGIN
  INSERT INTO scan_move SELECT NEW.sha256, m.kind='image', m.kind IN ('video','gif') FROM message m
    WHERE m.message_id=NEW.message_id AND m.merged_into IS NULL AND m.kind IN ('image','video','gif')
      AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full');
  INSERT INTO file_move SELECT m.chat_id, NEW.sha256, 1 FROM message m
    WHERE m.message_id=NEW.message_id AND NEW.fetch_status='stored';
END;

CREATE TRIGGER IF NOT EXISTS mm_files_ad AFTER DELETE ON message_media WHEN OLD.sha256 IS NOT NULL BEGIN
  INSERT INTO scan_move SELECT OLD.sha256, -(m.kind='image'), -(m.kind IN ('video','gif')) FROM message m
    WHERE m.message_id=OLD.message_id AND m.merged_into IS NULL AND m.kind IN ('image','video','gif')
      AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full');
  INSERT INTO file_move SELECT m.chat_id, OLD.sha256, -1 FROM message m
    WHERE m.message_id=OLD.message_id AND OLD.fetch_status='stored';
END;

CREATE TRIGGER IF NOT EXISTS mm_files_au AFTER UPDATE OF message_id, sha256, fetch_status ON message_media
WHEN OLD.message_id IS NOT NEW.message_id OR OLD.sha256 IS NOT NEW.sha256 OR OLD.fetch_status IS NOT NEW.fetch_status
BEGIN
  INSERT INTO scan_move SELECT OLD.sha256, -(m.kind='image'), -(m.kind IN ('video','gif')) FROM message m
    WHERE m.message_id=OLD.message_id AND OLD.sha256 IS NOT NULL AND m.merged_into IS NULL
      AND m.kind IN ('image','video','gif') AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full')
      AND (OLD.message_id IS NOT NEW.message_id OR OLD.sha256 IS NOT NEW.sha256);
  INSERT INTO scan_move SELECT NEW.sha256, m.kind='image', m.kind IN ('video','gif') FROM message m
    WHERE m.message_id=NEW.message_id AND NEW.sha256 IS NOT NULL AND m.merged_into IS NULL
      AND m.kind IN ('image','video','gif') AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full')
      AND (OLD.message_id IS NOT NEW.message_id OR OLD.sha256 IS NOT NEW.sha256);
  INSERT INTO file_move SELECT m.chat_id, OLD.sha256, -1 FROM message m
    WHERE m.message_id=OLD.message_id AND OLD.sha256 IS NOT NULL AND OLD.fetch_status='stored';
  INSERT INTO file_move SELECT m.chat_id, NEW.sha256, 1 FROM message m
    WHERE m.message_id=NEW.message_id AND NEW.sha256 IS NOT NULL AND NEW.fetch_status='stored';
END;

-- A message that changes its kind, chat or merge moves its file's place in
-- the scans, and a message moved to another chat its stored file.
CREATE TRIGGER IF NOT EXISTS m_files_au AFTER UPDATE OF chat_id, kind, merged_into ON message
WHEN OLD.chat_id IS NOT NEW.chat_id OR OLD.kind IS NOT NEW.kind OR OLD.merged_into IS NOT NEW.merged_into BEGIN
  INSERT INTO scan_move SELECT mm.sha256, -(OLD.kind='image'), -(OLD.kind IN ('video','gif')) FROM message_media mm
    WHERE mm.message_id=OLD.message_id AND mm.sha256 IS NOT NULL AND OLD.merged_into IS NULL
      AND OLD.kind IN ('image','video','gif') AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=OLD.chat_id AND k.mode='full');
  INSERT INTO scan_move SELECT mm.sha256, NEW.kind='image', NEW.kind IN ('video','gif') FROM message_media mm
    WHERE mm.message_id=NEW.message_id AND mm.sha256 IS NOT NULL AND NEW.merged_into IS NULL
      AND NEW.kind IN ('image','video','gif') AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=NEW.chat_id AND k.mode='full');
  INSERT INTO file_move SELECT OLD.chat_id, mm.sha256, -1 FROM message_media mm
    WHERE mm.message_id=OLD.message_id AND mm.sha256 IS NOT NULL AND mm.fetch_status='stored'
      AND OLD.chat_id IS NOT NEW.chat_id;
  INSERT INTO file_move SELECT NEW.chat_id, mm.sha256, 1 FROM message_media mm
    WHERE mm.message_id=NEW.message_id AND mm.sha256 IS NOT NULL AND mm.fetch_status='stored'
      AND OLD.chat_id IS NOT NEW.chat_id;
END;

-- A chat kept in full, or no longer, brings in or takes out the files of all
-- its messages.
CREATE TRIGGER IF NOT EXISTS ck_scan_ai AFTER INSERT ON chat_keep WHEN NEW.mode='full' BEGIN
  INSERT INTO scan_move SELECT mm.sha256, m.kind='image', m.kind IN ('video','gif') FROM message m
    JOIN message_media mm ON mm.message_id=m.message_id
    WHERE m.chat_id=NEW.chat_id AND m.merged_into IS NULL AND mm.sha256 IS NOT NULL AND m.kind IN ('image','video','gif');
END;

CREATE TRIGGER IF NOT EXISTS ck_scan_ad AFTER DELETE ON chat_keep WHEN OLD.mode='full' BEGIN
  INSERT INTO scan_move SELECT mm.sha256, -(m.kind='image'), -(m.kind IN ('video','gif')) FROM message m
    JOIN message_media mm ON mm.message_id=m.message_id
    WHERE m.chat_id=OLD.chat_id AND m.merged_into IS NULL AND mm.sha256 IS NOT NULL AND m.kind IN ('image','video','gif');
END;

CREATE TRIGGER IF NOT EXISTS ck_scan_au AFTER UPDATE OF chat_id, mode ON chat_keep
WHEN (OLD.mode='full') IS NOT (NEW.mode='full') OR (OLD.chat_id IS NOT NEW.chat_id AND NEW.mode='full') BEGIN
  INSERT INTO scan_move SELECT mm.sha256, -(m.kind='image'), -(m.kind IN ('video','gif')) FROM message m
    JOIN message_media mm ON mm.message_id=m.message_id
    WHERE OLD.mode='full' AND m.chat_id=OLD.chat_id AND m.merged_into IS NULL AND mm.sha256 IS NOT NULL
      AND m.kind IN ('image','video','gif');
  INSERT INTO scan_move SELECT mm.sha256, m.kind='image', m.kind IN ('video','gif') FROM message m
    JOIN message_media mm ON mm.message_id=m.message_id
    WHERE NEW.mode='full' AND m.chat_id=NEW.chat_id AND m.merged_into IS NULL AND mm.sha256 IS NOT NULL
      AND m.kind IN ('image','video','gif');
END;

-- A scan record that comes, goes or changes leaves its file due or not. The
-- change of one record is the old one going and the new one coming.
CREATE TRIGGER IF NOT EXISTS ms_left_ai AFTER INSERT ON media_scan BEGIN
  UPDATE scan_left SET
    photos=photos + ((NEW.state='error' AND NEW.frames=0 AND NEW.tries<2) - 1)
      * EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=NEW.sha256 AND f.photos>0),
    videos=videos - EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=NEW.sha256 AND f.videos>0)
    WHERE id=1;
END;

CREATE TRIGGER IF NOT EXISTS ms_left_ad AFTER DELETE ON media_scan BEGIN
  UPDATE scan_left SET
    photos=photos + (1 - (OLD.state='error' AND OLD.frames=0 AND OLD.tries<2))
      * EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=OLD.sha256 AND f.photos>0),
    videos=videos + EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=OLD.sha256 AND f.videos>0)
    WHERE id=1;
END;

CREATE TRIGGER IF NOT EXISTS ms_left_au AFTER UPDATE ON media_scan BEGIN
  UPDATE scan_left SET
    photos=photos + (1 - (OLD.state='error' AND OLD.frames=0 AND OLD.tries<2))
      * EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=OLD.sha256 AND f.photos>0)
      + ((NEW.state='error' AND NEW.frames=0 AND NEW.tries<2) - 1)
      * EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=NEW.sha256 AND f.photos>0),
    videos=videos + EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=OLD.sha256 AND f.videos>0)
      - EXISTS (SELECT 1 FROM scan_file f WHERE f.sha256=NEW.sha256 AND f.videos>0)
    WHERE id=1;
END;

-- Deleted messages are few; the home page counts those whose text or file was
-- kept through this index.
CREATE INDEX IF NOT EXISTS m_deleted ON message(chat_id)
  WHERE revoked_at IS NOT NULL OR deleted_marker=1 OR kind='revoked';

-- The change log of the chat list: every chat whose row of the list a write may
-- have changed (its number in chat_version, its totals, its own row, whether it
-- is an alias, how it is kept, held back, pinned or given a role), newest last,
-- so that the list re-reads only those chats. Kept to about the newest 20,000
-- rows; a reader whose position was pruned away reads every chat again. seq
-- never goes back.
CREATE TABLE IF NOT EXISTS chat_change (
  seq     INTEGER PRIMARY KEY AUTOINCREMENT,
  chat_id TEXT NOT NULL
) STRICT;

CREATE TRIGGER IF NOT EXISTS cv_change_ai AFTER INSERT ON chat_version BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS cv_change_au AFTER UPDATE ON chat_version BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ct_change_ai AFTER INSERT ON chat_total BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ct_change_au AFTER UPDATE ON chat_total BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ct_change_ad AFTER DELETE ON chat_total BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS c_change_ai AFTER INSERT ON chat BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS c_change_au AFTER UPDATE ON chat
WHEN NEW.chat_id IS NOT OLD.chat_id OR NEW.name IS NOT OLD.name OR NEW.chat_type IS NOT OLD.chat_type
  OR NEW.first_seen_at IS NOT OLD.first_seen_at BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
  INSERT INTO chat_change(chat_id) SELECT NEW.chat_id WHERE NEW.chat_id IS NOT OLD.chat_id;
END;
CREATE TRIGGER IF NOT EXISTS c_change_ad AFTER DELETE ON chat BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ca_change_ai AFTER INSERT ON chat_alias BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.alias);
END;
CREATE TRIGGER IF NOT EXISTS ca_change_au AFTER UPDATE ON chat_alias BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.alias);
  INSERT INTO chat_change(chat_id) SELECT NEW.alias WHERE NEW.alias IS NOT OLD.alias;
END;
CREATE TRIGGER IF NOT EXISTS ca_change_ad AFTER DELETE ON chat_alias BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.alias);
END;
CREATE TRIGGER IF NOT EXISTS ck_change_ai AFTER INSERT ON chat_keep BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ck_change_au AFTER UPDATE ON chat_keep BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
  INSERT INTO chat_change(chat_id) SELECT NEW.chat_id WHERE NEW.chat_id IS NOT OLD.chat_id;
END;
CREATE TRIGGER IF NOT EXISTS ck_change_ad AFTER DELETE ON chat_keep BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ch_change_ai AFTER INSERT ON chat_keep_held BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS ch_change_au AFTER UPDATE ON chat_keep_held BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
  INSERT INTO chat_change(chat_id) SELECT NEW.chat_id WHERE NEW.chat_id IS NOT OLD.chat_id;
END;
CREATE TRIGGER IF NOT EXISTS ch_change_ad AFTER DELETE ON chat_keep_held BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS cp_change_ai AFTER INSERT ON chat_pin BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS cp_change_au AFTER UPDATE ON chat_pin BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
  INSERT INTO chat_change(chat_id) SELECT NEW.chat_id WHERE NEW.chat_id IS NOT OLD.chat_id;
END;
CREATE TRIGGER IF NOT EXISTS cp_change_ad AFTER DELETE ON chat_pin BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS cr_change_ai AFTER INSERT ON chat_role BEGIN
  INSERT INTO chat_change(chat_id) VALUES (NEW.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS cr_change_au AFTER UPDATE ON chat_role BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
  INSERT INTO chat_change(chat_id) SELECT NEW.chat_id WHERE NEW.chat_id IS NOT OLD.chat_id;
END;
CREATE TRIGGER IF NOT EXISTS cr_change_ad AFTER DELETE ON chat_role BEGIN
  INSERT INTO chat_change(chat_id) VALUES (OLD.chat_id);
END;
CREATE TRIGGER IF NOT EXISTS chat_change_prune AFTER INSERT ON chat_change WHEN NEW.seq % 1024 = 0 BEGIN
  DELETE FROM chat_change WHERE seq <= NEW.seq - 20000;
END;

-- The change log of message: every message inserted, deleted, or changed in a
-- column the case index or the posts view reads, and every message whose file row came, went or
-- changed its status, hash or type, that a relation was made, changed or dropped on, or that came to
-- name a value or ceased to, newest last,
-- so that the case index and the pages' kept keys re-read only those
-- messages. Kept to about the newest 200,000 rows; a reader whose
-- position was pruned away reads every message again. seq never goes back,
-- even when rows are deleted, so a gap after a reader's position always shows.
CREATE TABLE IF NOT EXISTS message_change (
  seq        INTEGER PRIMARY KEY AUTOINCREMENT,
  message_id INTEGER NOT NULL
) STRICT;

CREATE TRIGGER IF NOT EXISTS m_change_ai AFTER INSERT ON message BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS m_change_ad AFTER DELETE ON message BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.message_id);
END;

CREATE TRIGGER IF NOT EXISTS m_change_au AFTER UPDATE OF chat_id, stanza_id, from_me, sender_identity_id, kind,
  ts_sent, body, caption, revoked_at, is_stub, merged_into ON message BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

-- The sender's address, which the posts view reads besides, in a trigger of
-- its own so that archives made before it get it.
CREATE TRIGGER IF NOT EXISTS m_change_au_posts AFTER UPDATE OF sender_addr ON message
WHEN OLD.sender_addr IS NOT NEW.sender_addr BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS mm_change_ai AFTER INSERT ON message_media BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS mm_change_ad AFTER DELETE ON message_media BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.message_id);
END;

CREATE TRIGGER IF NOT EXISTS mm_change_au AFTER UPDATE OF message_id, fetch_status ON message_media
WHEN OLD.message_id IS NOT NEW.message_id OR OLD.fetch_status IS NOT NEW.fetch_status BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.message_id);
  INSERT INTO message_change(message_id) SELECT NEW.message_id WHERE NEW.message_id IS NOT OLD.message_id;
END;

-- The file row's hash and type, which the case index counts media by, and the
-- relations between messages, which it links evidence by: in triggers of their
-- own so that archives made before them get them. A relation names both of
-- its messages.
CREATE TRIGGER IF NOT EXISTS mm_change_au_file AFTER UPDATE OF sha256, mime_type ON message_media
WHEN OLD.message_id IS NEW.message_id AND OLD.fetch_status IS NEW.fetch_status
  AND (OLD.sha256 IS NOT NEW.sha256 OR OLD.mime_type IS NOT NEW.mime_type) BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS mr_change_ai AFTER INSERT ON message_relation BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.child_id);
  INSERT INTO message_change(message_id) SELECT NEW.parent_id WHERE NEW.parent_id IS NOT NEW.child_id;
END;

CREATE TRIGGER IF NOT EXISTS mr_change_ad AFTER DELETE ON message_relation BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.child_id);
  INSERT INTO message_change(message_id) SELECT OLD.parent_id WHERE OLD.parent_id IS NOT OLD.child_id;
END;

CREATE TRIGGER IF NOT EXISTS mr_change_au AFTER UPDATE ON message_relation BEGIN
  INSERT INTO message_change(message_id) SELECT id FROM (
    SELECT OLD.child_id AS id UNION SELECT OLD.parent_id UNION SELECT NEW.child_id UNION SELECT NEW.parent_id);
END;

CREATE TRIGGER IF NOT EXISTS me_change_ai AFTER INSERT ON message_entity BEGIN
  INSERT INTO message_change(message_id) VALUES (NEW.message_id);
END;

CREATE TRIGGER IF NOT EXISTS me_change_ad AFTER DELETE ON message_entity BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.message_id);
END;

CREATE TRIGGER IF NOT EXISTS me_change_au AFTER UPDATE ON message_entity BEGIN
  INSERT INTO message_change(message_id) VALUES (OLD.message_id);
  INSERT INTO message_change(message_id) SELECT NEW.message_id WHERE NEW.message_id IS NOT OLD.message_id;
END;

CREATE TRIGGER IF NOT EXISTS m_change_prune AFTER INSERT ON message_change WHEN NEW.seq % 1024 = 0 BEGIN
  DELETE FROM message_change WHERE seq <= NEW.seq - 200000;
END;
