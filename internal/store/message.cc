#include "internal/store/message.h"

#include <re2/re2.h>

#include "internal/base/base.h"
#include "internal/store/chats.h"
#include "internal/store/conflict.h"
#include "internal/store/gaps.h"
#include "internal/store/merge_rows.h"
#include "internal/store/people.h"
#include "internal/store/reconcile.h"
#include "internal/store/synthetic.h"

namespace pel::store {

using base::Fail;
using sqlite::NullIfEmpty;
using sqlite::NullIfZero;

namespace {

// Hand-off to export-to-live reconciliation of the minute of chat and
// direction that holds t; answers the number of export rows it merged.
Result<int64_t> reconcileMinute(Tx& tx, std::string_view chatID, bool fromMe, int64_t t) {
  return reconcileBucket(tx, chatID, fromMe, t);
}

// Hand-off to the carrying of everything attached to a merged row over to the
// root it was merged into.
Status carryToRoot(Tx& tx, int64_t from, int64_t to) { return carryOver(tx, from, to); }

using Text = std::optional<std::string>;

Text opt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

bool emptyText(const Text& t) { return !t || t->empty(); }

// The columns of a held copy that a merge reads or may change.
struct StoredMessage {
  int64_t message_id = 0;
  Text body, caption, sender_identity_id, sender_addr, quoted_stanza_id, quoted_sender_addr, quoted_preview;
  std::string ts_precision, kind;
  int64_t ts_sent = 0, is_stub = 0, edit_count = 0, is_forwarded = 0, is_view_once = 0, deleted_marker = 0;
  std::optional<int64_t> merged_into;

  bool operator==(const StoredMessage&) const = default;
};

constexpr std::string_view kStoredColumns =
    "message_id, body, caption, sender_identity_id, sender_addr, quoted_stanza_id, quoted_sender_addr, "
    "quoted_preview, ts_precision, kind, ts_sent, is_stub, edit_count, is_forwarded, is_view_once, "
    "deleted_marker, merged_into";

StoredMessage readStored(const sqlite::Row& r) {
  StoredMessage x;
  x.message_id = r.Int(0);
  x.body = r.OptText(1);
  x.caption = r.OptText(2);
  x.sender_identity_id = r.OptText(3);
  x.sender_addr = r.OptText(4);
  x.quoted_stanza_id = r.OptText(5);
  x.quoted_sender_addr = r.OptText(6);
  x.quoted_preview = r.OptText(7);
  x.ts_precision = r.Text(8);
  x.kind = r.Text(9);
  x.ts_sent = r.Int(10);
  x.is_stub = r.Int(11);
  x.edit_count = r.Int(12);
  x.is_forwarded = r.Int(13);
  x.is_view_once = r.Int(14);
  x.deleted_marker = r.Int(15);
  if (!r.IsNull(16)) x.merged_into = r.Int(16);
  return x;
}

// The copy already held: by chat, stanza id and direction; a synthetic id is
// looked up in every chat, since the rows of a linked export chat live under
// the real chat.
Result<std::optional<StoredMessage>> findCopy(Tx& tx, const Message& m, bool synthetic) {
  static const std::string bySynthetic = "SELECT " + std::string(kStoredColumns) +
                                         " FROM message WHERE stanza_id=? AND from_me=? ORDER BY message_id LIMIT 1";
  static const std::string byStanza =
      "SELECT " + std::string(kStoredColumns) + " FROM message WHERE chat_id=? AND stanza_id=? AND from_me=?";
  auto& c = tx.Conn();
  auto r =
      synthetic ? c.QueryRow(bySynthetic, m.StanzaID, m.FromMe) : c.QueryRow(byStanza, m.ChatID, m.StanzaID, m.FromMe);
  if (!r) {
    if (r.error().Is(kNoRows)) return std::optional<StoredMessage>();
    return std::unexpected(r.error());
  }
  return std::optional<StoredMessage>(readStored(*r));
}

std::string_view mediaFileName(const Message& m) { return m.Media ? std::string_view(m.Media->FileName) : ""; }

bool hasText(const Message& m) { return !m.Body.empty() || !m.Caption.empty(); }

// Sources are only added: a stub keeps the raw event that first named the
// message, and each later copy adds its own next to it.
Status addSource(Tx& tx, int64_t id, const Message& m) {
  if (m.RawID == 0) return {};
  return tx.Conn().Exec("INSERT INTO message_source(message_id, source, raw_id) VALUES(?, ?, ?) ON CONFLICT DO NOTHING",
                        id, m.Source, m.RawID);
}

// The rule for a message's search row: the texts follow the message's, and
// a file name, once known, stays.
constexpr std::string_view kTextUpsert =
    " ON CONFLICT(message_id) DO UPDATE SET body=excluded.body, caption=excluded.caption, "
    "file_name=COALESCE(message_text.file_name, excluded.file_name) "
    "WHERE message_text.body IS NOT excluded.body OR message_text.caption IS NOT excluded.caption "
    "OR (message_text.file_name IS NULL AND excluded.file_name IS NOT NULL)";

constexpr int64_t kStagedTextsMax = 5000;

// Keeps message_text (and through its triggers both search indexes) in step
// with the row's texts; an unchanged row is not rewritten. Inside a
// WholeWrite the row is staged and written with the next batch.
Status syncText(Tx& tx, int64_t id, const Text& body, const Text& caption, std::string_view fileName) {
  auto& c = tx.Conn();
  Tx::StagedTexts& staged = tx.Staged();
  if (!staged.on) {
    static const std::string direct =
        "INSERT INTO message_text(message_id, body, caption, file_name) VALUES(?, ?, ?, ?)" + std::string(kTextUpsert);
    return c.Exec(direct, id, body, caption, NullIfEmpty(fileName));
  }
  if (auto s = c.Exec("INSERT INTO temp.store_staged_text(message_id, body, caption, file_name) VALUES(?, ?, ?, ?)", id,
                      body, caption, NullIfEmpty(fileName));
      !s) {
    return s;
  }
  if (++staged.rows < kStagedTextsMax) return {};
  return flushTexts(tx);
}

}  // namespace

bool beginStagingTexts(Tx& tx) {
  return tx.Conn()
      .ExecScript(
          "CREATE TEMP TABLE IF NOT EXISTS store_staged_text(message_id INTEGER NOT NULL, body TEXT, caption TEXT, "
          "file_name TEXT); DELETE FROM temp.store_staged_text;")
      .has_value();
}

Status flushTexts(Tx& tx) {
  Tx::StagedTexts& staged = tx.Staged();
  if (staged.rows == 0) return {};
  // One statement for the batch: the search indexes flush once, not per row.
  // Rows are taken in the order they were staged, each seeing the ones before.
  static const std::string batch =
      "INSERT INTO message_text(message_id, body, caption, file_name) SELECT message_id, body, caption, file_name "
      "FROM temp.store_staged_text WHERE true ORDER BY rowid" +
      std::string(kTextUpsert);
  auto& c = tx.Conn();
  if (auto s = c.Exec(batch); !s) return s;
  if (auto s = c.Exec("DELETE FROM temp.store_staged_text"); !s) return s;
  staged.rows = 0;
  return {};
}

namespace {

Status insertVersionZero(Tx& tx, int64_t id, const Text& body, const Text& caption, int64_t at, int64_t rawID,
                         bool replace) {
  return tx.Conn().Exec(replace ? "INSERT OR REPLACE INTO message_version(message_id, version_no, body, caption, "
                                  "edited_at, raw_id) VALUES(?, 0, ?, ?, ?, ?)"
                                : "INSERT INTO message_version(message_id, version_no, body, caption, edited_at, "
                                  "raw_id) VALUES(?, 0, ?, ?, ?, ?) ON CONFLICT DO NOTHING",
                        id, body, caption, at, NullIfZero(rawID));
}

// The column rule for body and caption of a held copy: fill when empty, keep
// when equal, and otherwise keep the stored text and record the disagreement,
// as the text before the edits when the message was edited, else as an ingest
// conflict (texts equal but for direction marks, spacing and case are equal).
void mergeText(Tx& tx, const StoredMessage& x, const Message& m, std::string_view column, const Text& stored,
               const std::string& incoming, Text& next) {
  if (incoming.empty()) return;
  if (emptyText(stored)) {
    next = incoming;
    return;
  }
  if (*stored == incoming) return;
  if (x.edit_count == 0) {
    if (NormText(*stored) != NormText(incoming)) conflict(tx, x.message_id, column, *stored, incoming, m.RawID);
    return;
  }
  (void)insertVersionZero(tx, x.message_id, opt(m.Body), opt(m.Caption), m.TsSent, m.RawID, false);
}

void fillEmpty(Text& next, const Text& stored, const std::string& incoming) {
  if (!incoming.empty() && emptyText(stored)) next = incoming;
}

struct VersionRow {
  int64_t version_no = 0;
  std::string body, caption, editor;
  int64_t raw_id = 0;
};

// A stub that collected edits while its author was unknown learns who wrote
// it: edits by anyone else move to ingest conflicts ("edit_by_other"), the
// copy's text becomes version 0, and the current text is the copy's with the
// remaining edits applied in order — the same rows the edits would have made
// had the message arrived first. Remaining versions keep their numbers; new
// edits are numbered past the highest (RecordEdit).
Status dropForeignEdits(Tx& tx, const StoredMessage& x, const Message& m, StoredMessage& next) {
  auto& c = tx.Conn();
  std::vector<VersionRow> versions;
  std::optional<VersionRow> zero;
  auto s = c.Each(
      "SELECT version_no, COALESCE(body,''), COALESCE(caption,''), COALESCE(editor_identity_id,''), "
      "COALESCE(raw_id,0) FROM message_version WHERE message_id=? ORDER BY version_no",
      [&](const sqlite::Stmt& st) {
        VersionRow v{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Int(4)};
        if (v.version_no == 0) {
          zero = std::move(v);
        } else {
          versions.push_back(std::move(v));
        }
      },
      x.message_id);
  if (!s) return s;

  const std::string author = !m.SenderIdentityID.empty() ? m.SenderIdentityID : x.sender_identity_id.value_or("");
  std::vector<VersionRow> kept;
  for (auto& v : versions) {
    if (author.empty() || isAuthor(tx, author, v.editor)) {
      kept.push_back(std::move(v));
      continue;
    }
    conflict(tx, x.message_id, "edit_by_other", author, v.editor + ": " + v.body + v.caption, m.RawID);
    if (auto d = c.Exec("DELETE FROM message_version WHERE message_id=? AND version_no=?", x.message_id, v.version_no);
        !d) {
      return d;
    }
  }

  std::string body, caption;
  if (hasText(m)) {
    body = m.Body;
    caption = m.Caption;
  } else if (zero) {
    body = zero->body;
    caption = zero->caption;
  }
  if (kept.empty()) {
    if (auto d = c.Exec("DELETE FROM message_version WHERE message_id=? AND version_no=0", x.message_id); !d) return d;
  } else if (hasText(m)) {
    // A stub's own text was only a placeholder; the copy's is the real original.
    if (auto v = insertVersionZero(tx, x.message_id, opt(m.Body), opt(m.Caption), next.ts_sent, m.RawID, true); !v) {
      return v;
    }
  }
  for (const auto& v : kept) {
    if (!v.body.empty()) body = v.body;
    if (!v.caption.empty()) caption = v.caption;
  }
  next.body = opt(body);
  next.caption = opt(caption);
  next.edit_count = static_cast<int64_t>(kept.size());
  return {};
}

// Merges the incoming copy m into the held row x.
Status mergeInto(Tx& tx, const StoredMessage& x, const Message& m) {
  static const RE2 bracketList(R"(\[[A-Za-z0-9]+(?:, [A-Za-z0-9]+)*\])");
  StoredMessage next = x;
  const bool upgrade = x.is_stub != 0 && !m.IsStub;

  // Time first: the stub's text version 0 takes the row's final time.
  if (precRank(m.TsPrecision) > precRank(x.ts_precision) && m.TsSent != 0) {
    next.ts_sent = m.TsSent;
    next.ts_precision = m.TsPrecision;
  }
  if (upgrade) {
    next.is_stub = 0;
    if (!m.Kind.empty()) next.kind = m.Kind;
    // A copy without a time must not wipe the time the stub has.
    if (m.TsSent != 0) {
      next.ts_sent = m.TsSent;
      next.ts_precision = m.TsPrecision;
    }
  } else if ((x.kind == "unknown" || x.kind.empty() || x.kind == "media") && !m.Kind.empty() && m.Kind != "media" &&
             m.Kind != "unknown") {
    next.kind = m.Kind;
  }

  // A stub's text (a quote's preview) is held like any other: the copy fills
  // what is empty, and a text that differs becomes a conflict, never lost.
  const bool unrecognised = x.is_stub == 0 && x.kind == "unknown" && !m.Kind.empty() && m.Kind != "unknown" &&
                            m.Kind != "media" && x.body && RE2::FullMatch(*x.body, bracketList);
  if (unrecognised) {
    next.body = opt(m.Body);
  } else {
    mergeText(tx, x, m, "body", x.body, m.Body, next.body);
  }
  mergeText(tx, x, m, "caption", x.caption, m.Caption, next.caption);
  if (upgrade && x.edit_count > 0) {
    if (auto s = dropForeignEdits(tx, x, m, next); !s) return s;
  }

  fillEmpty(next.sender_identity_id, x.sender_identity_id, m.SenderIdentityID);
  fillEmpty(next.sender_addr, x.sender_addr, m.SenderAddr);
  fillEmpty(next.quoted_stanza_id, x.quoted_stanza_id, m.QuotedStanzaID);
  fillEmpty(next.quoted_preview, x.quoted_preview, m.QuotedPreview);
  if (!x.quoted_sender_addr && !m.QuotedSenderAddr.empty()) next.quoted_sender_addr = m.QuotedSenderAddr;
  if (m.IsForwarded) next.is_forwarded = 1;
  if (m.IsViewOnce) next.is_view_once = 1;
  if (m.DeletedMarker) next.deleted_marker = 1;

  auto& c = tx.Conn();
  const bool changed = !(next == x);
  if (changed) {
    if (auto s = c.Exec(
            "UPDATE message SET body=?, caption=?, sender_identity_id=?, sender_addr=?, quoted_stanza_id=?, "
            "quoted_sender_addr=?, quoted_preview=?, ts_precision=?, kind=?, ts_sent=?, is_stub=?, edit_count=?, "
            "is_forwarded=?, is_view_once=?, deleted_marker=? WHERE message_id=?",
            next.body, next.caption, next.sender_identity_id, next.sender_addr, next.quoted_stanza_id,
            next.quoted_sender_addr, next.quoted_preview, next.ts_precision, next.kind, next.ts_sent, next.is_stub,
            next.edit_count, next.is_forwarded, next.is_view_once, next.deleted_marker, x.message_id);
        !s) {
      return s;
    }
    if (auto s = syncText(tx, x.message_id, next.body, next.caption, mediaFileName(m)); !s) return s;
  }

  if (auto s = addSource(tx, x.message_id, m); !s) return s;
  if (auto s = addEntitiesAndMentions(tx, x.message_id, m); !s) return s;
  if (m.Media) return upsertMedia(tx, x.message_id, *m.Media);
  return {};
}

Result<int64_t> insertMessage(Tx& tx, const Message& m) {
  auto& c = tx.Conn();
  auto s = c.Exec(
      "INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, sender_addr, kind, ts_sent, "
      "ts_precision, ts_archived, body, caption, is_forwarded, is_view_once, is_ephemeral, quoted_stanza_id, "
      "quoted_sender_addr, quoted_preview, album_parent_id, deleted_marker, is_stub, export_chat, source, raw_id) "
      "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      m.ChatID, m.StanzaID, m.FromMe, NullIfEmpty(m.SenderIdentityID), NullIfEmpty(m.SenderAddr), m.Kind, m.TsSent,
      m.TsPrecision, tx.Now, NullIfEmpty(m.Body), NullIfEmpty(m.Caption), m.IsForwarded, m.IsViewOnce, m.IsEphemeral,
      NullIfEmpty(m.QuotedStanzaID), NullIfEmpty(m.QuotedSenderAddr), NullIfEmpty(m.QuotedPreview),
      NullIfEmpty(m.AlbumParentID), m.DeletedMarker, m.IsStub, NullIfEmpty(m.ExportChat), m.Source, m.RawID);
  if (!s) return Fail("insert message", s.error());
  return c.LastInsertId();
}

Result<Upserted> upsert(Tx& tx, Message& m, bool synthetic, bool reconcile) {
  auto found = findCopy(tx, m, synthetic);
  if (!found) return std::unexpected(found.error());
  if (*found) {
    const StoredMessage& x = **found;
    if (auto s = mergeInto(tx, x, m); !s) return std::unexpected(s.error());
    if (!x.merged_into) {
      if (reconcile) {
        auto n = reconcileMinute(tx, m.ChatID, m.FromMe, m.TsSent);
        if (!n) return std::unexpected(n.error());
        if (*n > 0) return Upserted{rootOf(tx, x.message_id), false};
      }
      return Upserted{x.message_id, false};
    }
    // An export row merged earlier: what this copy added goes on to the row
    // that stands for it.
    const int64_t root = rootOf(tx, x.message_id);
    if (root != x.message_id) {
      if (auto s = carryToRoot(tx, x.message_id, root); !s) return std::unexpected(s.error());
    }
    return Upserted{root, false};
  }

  auto id = insertMessage(tx, m);
  if (!id) return std::unexpected(id.error());
  if (auto s = syncText(tx, *id, opt(m.Body), opt(m.Caption), mediaFileName(m)); !s) return std::unexpected(s.error());
  if (auto s = addSource(tx, *id, m); !s) return std::unexpected(s.error());
  if (auto s = addEntitiesAndMentions(tx, *id, m); !s) return std::unexpected(s.error());
  if (m.Media) {
    if (auto s = upsertMedia(tx, *id, *m.Media); !s) return std::unexpected(s.error());
  }
  if (reconcile) {
    auto n = reconcileMinute(tx, m.ChatID, m.FromMe, m.TsSent);
    if (!n) return std::unexpected(n.error());
    if (*n > 0) {
      const int64_t root = rootOf(tx, *id);
      if (root != *id) return Upserted{root, false};
      if (absorbedExport(tx, *id)) return Upserted{*id, false};
    }
  }
  return Upserted{*id, true};
}

}  // namespace

Result<Upserted> UpsertMessage(Tx& tx, Message& m) {
  const std::string given = m.ChatID;
  m.ChatID = ResolveChat(tx, given);
  if (m.TsPrecision.empty()) m.TsPrecision = "ms";
  const bool synthetic = m.StanzaID.empty();
  if (synthetic) {
    m.StanzaID = SyntheticID(given, m.ExportKey);
    m.ExportChat = given;
  }
  const bool reconcile = (synthetic || m.Reconcile) && !m.IsStub && !m.ReconcileLater;
  return inSavepoint(tx, [&]() { return upsert(tx, m, synthetic, reconcile); });
}

Result<int64_t> FindMessage(Tx& tx, std::string_view chatID, std::string_view stanzaID, int fromMe) {
  const std::string chat = ResolveChat(tx, chatID);
  auto& c = tx.Conn();
  auto r = fromMe < 0 ? c.QueryInt(
                            "SELECT message_id FROM message WHERE chat_id=? AND stanza_id=? "
                            "ORDER BY merged_into IS NOT NULL, message_id LIMIT 1",
                            chat, stanzaID)
                      : c.QueryInt(
                            "SELECT message_id FROM message WHERE chat_id=? AND stanza_id=? AND from_me=? "
                            "ORDER BY merged_into IS NOT NULL, message_id LIMIT 1",
                            chat, stanzaID, fromMe != 0);
  if (!r) {
    if (r.error().Is(kNoRows)) return 0;
    return std::unexpected(r.error());
  }
  return *r;
}

std::string KindFamily(std::string_view kind) {
  if (kind == "gif" || kind == "image" || kind == "sticker") return "image";
  if (kind == "ptt" || kind == "audio") return "audio";
  if (kind == "deleted" || kind == "revoked") return "deleted";
  if (kind.empty() || kind == "unknown") return "unknown";
  return std::string(kind);
}

int precRank(std::string_view precision) {
  if (precision == "ms") return 3;
  if (precision == "s") return 2;
  if (precision == "min") return 1;
  return 0;
}

int64_t rootOf(Tx& tx, int64_t id) {
  for (int hop = 0; hop < 4; ++hop) {
    auto r = tx.Conn().QueryRow("SELECT merged_into FROM message WHERE message_id=?", id);
    if (!r || r->IsNull(0)) break;
    id = r->Int(0);
  }
  return id;
}

bool absorbedExport(Tx& tx, int64_t id) {
  auto r = tx.Conn().QueryInt("SELECT EXISTS(SELECT 1 FROM message WHERE merged_into=?)", id);
  return r && *r != 0;
}

Result<int64_t> stubFor(Tx& tx, std::string_view chatID, std::string_view stanzaID, bool fromMe, int64_t ts,
                        std::string_view seenVia, int64_t rawID) {
  // Without a stanza id there is nothing to refer to; a stub would take a
  // synthetic id and pose as an export row.
  if (stanzaID.empty()) return Fail(base::Error(base::kInvalid, "refer to a message: no stanza id"));
  auto found = FindMessage(tx, chatID, stanzaID, -1);
  if (!found) return std::unexpected(found.error());
  if (*found != 0) return *found;

  Message stub;
  stub.ChatID = std::string(chatID);
  stub.StanzaID = std::string(stanzaID);
  stub.FromMe = fromMe;
  stub.Kind = "unknown";
  stub.TsSent = ts;
  stub.IsStub = true;
  stub.Source = std::string(seenVia);
  stub.RawID = rawID;
  auto up = UpsertMessage(tx, stub);
  if (!up) return std::unexpected(up.error());
  base::Json evidence = {{"stanza_id", std::string(stanzaID)}, {"seen_via", std::string(seenVia)}};
  if (auto s = OpenGap(tx, stub.ChatID, "dangling_ref", stanzaID, evidence, "open"); !s) {
    return std::unexpected(s.error());
  }
  return up->id;
}

bool isAuthor(Tx& tx, std::string_view author, std::string_view editor) {
  if (editor.empty() || author.empty()) return false;
  if (author == editor) return true;
  return canonical(tx, author) == canonical(tx, editor);
}

Status addEntitiesAndMentions(Tx& tx, int64_t messageID, const Message& m) {
  auto& c = tx.Conn();
  for (const Entity& e : messageEntities(m.Body, m.Caption, mediaFileName(m))) {
    if (auto s = c.Exec("INSERT INTO message_entity(message_id, kind, value) VALUES(?, ?, ?) ON CONFLICT DO NOTHING",
                        messageID, e.Kind, e.Value);
        !s) {
      return s;
    }
  }
  for (const MentionRow& r : mentionRows(m.Mentions)) {
    if (auto s = c.Exec(
            "INSERT INTO message_mention(message_id, mention, identity_id) VALUES(?, ?, ?) ON CONFLICT DO NOTHING",
            messageID, r.mention, NullIfEmpty(r.identity_id));
        !s) {
      return s;
    }
  }
  return {};
}

}  // namespace pel::store
