#pragma once
// Test archives from a compact table: people, chats, messages, links,
// reactions, edits and revokes, written through the archive store's own API
// (identities, UpsertChat, SetChatKeep, UpsertMessage, AddRelation,
// RecordReaction, RecordEdit, RecordRevoke), so the rows are the ones the
// program itself would write; their raw rows are filed and normalised as the
// program files them (RawRows below). Header only and free of gtest, so benchmarks can
// use it too.
//
//   Built b;
//   auto s = Build(db, {.people = {{"karim", "8801711000001", "Karim"}},
//                       .chats = {{"g1@g.us", "Team"}},
//                       .msgs = {{"a", "g1@g.us", "karim", 1000, "hello"},
//                                {"b", "g1@g.us", "me", 2000, "hi", .replyTo = "a"}}}, b);
//   b.msg["a"] is the message id of "a".

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/base.h"
#include "internal/store/store.h"

namespace pel::web::testutil {

// A person. With a phone or a hidden id the person is a WhatsApp user
// (addresses <phone>@s.whatsapp.net and <lid>@lid); with neither, someone known
// only by the export name `name`.
struct FxPerson {
  std::string key{};
  std::string phone{};  // digits, or ""
  std::string name{};   // stored name, or ""
  std::string nameType = "push_name";
  std::string lid{};  // digits of a hidden address, or ""
};

struct FxChat {
  std::string id{};
  std::string name{};
  std::string type = "group";
  std::string keep = "full";  // "full", or "latest" (no keep row)
};

// A message. from: a person key, "me", or "" for a sender known by nothing.
// An export row (source export_txt or export_md) gets no stanza id, so the
// archive makes one and reconciles it with the live copies of its minute.
// Written as Msg("a", chat, "karim", 1000, "hello").ReplyTo("p").
struct FxMsg {
  std::string key{};
  std::string chat{};
  std::string from{};
  int64_t ts = 0;
  std::string body{};
  std::string kind = "text";
  std::string caption{};
  std::string source = "md_live";
  std::string replyTo{};     // a message key: an explicit reply link to it
  std::string quote{};       // the quoted preview text, or ""
  std::string quotedFrom{};  // the quoted sender's address (or an export's name), or ""
  bool quoted = false;       // quotes something (a quoted stanza id)
  std::string precision{};   // "", "ms", "s", "min" or "none"
  bool forwarded = false;
  bool deletedMarker = false;
  bool stub = false;
  std::optional<store::Media> media{};
  std::string stanza{};      // "" makes one from the key (live rows)
  std::string senderAddr{};  // overrides the sender's address when not ""
  std::string file{};        // an FxObject key: the media row's stored file

  FxMsg& Kind(std::string v) {
    kind = std::move(v);
    return *this;
  }
  FxMsg& Caption(std::string v) {
    caption = std::move(v);
    return *this;
  }
  FxMsg& Source(std::string v) {
    source = std::move(v);
    return *this;
  }
  FxMsg& ReplyTo(std::string v) {
    replyTo = std::move(v);
    return *this;
  }
  FxMsg& Quote(std::string text, std::string from_ = "") {
    quote = std::move(text);
    quotedFrom = std::move(from_);
    quoted = true;
    return *this;
  }
  FxMsg& Precision(std::string v) {
    precision = std::move(v);
    return *this;
  }
  FxMsg& Forwarded() {
    forwarded = true;
    return *this;
  }
  FxMsg& DeletedMarker() {
    deletedMarker = true;
    return *this;
  }
  FxMsg& Stub() {
    stub = true;
    return *this;
  }
  FxMsg& Media(store::Media v) {
    media = std::move(v);
    return *this;
  }
  FxMsg& Stanza(std::string v) {
    stanza = std::move(v);
    return *this;
  }
  FxMsg& SenderAddr(std::string v) {
    senderAddr = std::move(v);
    return *this;
  }
  FxMsg& File(std::string v) {
    file = std::move(v);
    return *this;
  }
};

inline FxMsg Msg(std::string key, std::string chat, std::string from, int64_t ts, std::string body = "") {
  FxMsg m;
  m.key = std::move(key);
  m.chat = std::move(chat);
  m.from = std::move(from);
  m.ts = ts;
  m.body = std::move(body);
  return m;
}

struct FxLink {
  std::string parent{};
  std::string child{};
  std::string type = "reply";  // reply, album_member, describes
  std::string origin = "explicit";
  double confidence = 1;
};

struct FxReaction {
  std::string msg{};
  std::string who{};  // person key or "me"
  int64_t ts = 0;
  std::string emoji{};  // "" takes the reaction back
};

struct FxEdit {
  std::string msg{};
  std::string who{};  // person key or "me": who sent the edit
  int64_t ts = 0;
  std::string body{};
};

struct FxRevoke {
  std::string msg{};
  int64_t ts = 0;
};

// A file stored in the vault; messages name it by key (FxMsg::file).
struct FxObject {
  std::string key{};
  std::string bytes{};
  std::string mime{};
};

struct Table {  // the rows of one build
  std::vector<FxObject> objects{};
  std::vector<FxPerson> people{};
  std::vector<FxChat> chats{};
  std::vector<FxMsg> msgs{};
  std::vector<FxLink> links{};
  std::vector<FxReaction> reactions{};
  std::vector<FxEdit> edits{};
  std::vector<FxRevoke> revokes{};
};

// What a build made, by the table's keys; kept across builds into one archive.
struct Built {
  std::map<std::string, std::string> person;  // key → identity id ("me" → the owner's)
  std::map<std::string, std::string> addr;    // key → the person's address
  std::map<std::string, int64_t> msg;         // key → the id of the row the copy went to
  std::map<std::string, std::string> stanza;  // key → stanza id
  std::map<std::string, std::string> chatOf;  // key → chat id
  std::map<std::string, bool> mine;           // key → sent by the owner
  std::map<std::string, store::Stored> file;  // object key → what the vault stored
};

namespace detail {

inline base::Status fail(const std::string& what, const base::Error& e) { return base::Fail(what, e); }

inline base::Status buildPeople(store::Tx& tx, const Table& fx, Built& b) {
  auto self = store::SelfIdentity(tx);
  if (!self) return fail("owner", self.error());
  b.person["me"] = *self;
  for (const auto& p : fx.people) {
    std::string id;
    std::string addr;
    if (!p.phone.empty()) {
      addr = p.phone + "@s.whatsapp.net";
      auto r = store::ResolveIdentity(tx, store::kAddrPN, addr, "md_live");
      if (!r) return fail("person " + p.key, r.error());
      id = *r;
    }
    if (!p.lid.empty()) {
      std::string lid = p.lid + "@lid";
      if (id.empty()) {
        auto r = store::ResolveIdentity(tx, store::kAddrLID, lid, "md_live");
        if (!r) return fail("person " + p.key, r.error());
        id = *r;
        addr = lid;
      } else if (auto s = store::AttachAddress(tx, id, store::kAddrLID, lid, "md_live"); !s) {
        return fail("person " + p.key, s.error());
      }
    }
    if (id.empty()) {
      addr = p.name;
      auto r = store::ResolveIdentity(tx, store::kAddrExportName, p.name, "export_txt");
      if (!r) return fail("person " + p.key, r.error());
      id = *r;
    }
    if (!p.name.empty()) {
      if (auto s = store::AddName(tx, id, p.nameType, p.name, ""); !s) return fail("name " + p.key, s.error());
    }
    b.person[p.key] = id;
    b.addr[p.key] = addr;
  }
  return {};
}

inline base::Status buildChats(store::Tx& tx, const Table& fx, Built& b) {
  for (const auto& o : fx.objects) {
    const auto& st = b.file[o.key];
    if (auto s = store::RegisterObject(tx, st.sha256, st.size_bytes, o.mime, st.rel_path); !s)
      return fail("file " + o.key, s.error());
  }
  for (const auto& c : fx.chats) {
    if (auto s = store::UpsertChat(tx, c.id, c.type, c.name, "md_live"); !s) return fail("chat " + c.id, s.error());
    if (c.keep == "full") {
      if (auto s = store::SetChatKeep(tx, c.id, "full", "you"); !s) return fail("keep " + c.id, s.error());
    }
  }
  return {};
}

inline bool exportSource(const std::string& s) { return s == "export_txt" || s == "export_md"; }

// Appends a raw row and marks it normalised, as the write that files an event
// and derives its rows does.
inline base::Result<int64_t> filed(store::Tx& tx, std::string_view source, std::string_view type,
                                   const std::string& payload) {
  auto raw = store::AppendRaw(tx, source, type, payload);
  if (!raw) return raw;
  if (auto s = store::MarkNormalized(tx, *raw); !s) return std::unexpected(s.error());
  return raw;
}

// The raw rows of a build, filed the way the program files them: a live event
// (a message, and a reaction, edit or revoke alike) is one "message" row;
// the messages of a chat export share the row of the export's chat file;
// history's share the blob they came in, after the notification that
// announced it; an iPhone backup's share the batch of rows read, after the
// row of the import. Every row is normalised: the messages are in their chats.
class RawRows {
 public:
  explicit RawRows(const Table& fx) {
    for (const auto& c : fx.chats) chatNames_[c.id] = c.name;
  }

  base::Result<int64_t> of(store::Tx& tx, const FxMsg& f) {
    if (exportSource(f.source)) {
      auto n = chatNames_.find(f.chat);
      const std::string name = "WhatsApp Chat with " +
                               (n == chatNames_.end() || n->second.empty() ? f.chat : n->second) +
                               (f.source == "export_md" ? ".md" : ".txt");
      return shared(f.source + " " + f.chat,
                    [&]() { return filed(tx, f.source, "export_file:" + name, "fixture " + name); });
    }
    if (f.source == "md_history" || f.source == "md_ondemand") {
      return shared(f.source, [&]() -> base::Result<int64_t> {
        if (auto n = filed(tx, "md_live", "history_notification", "fixture notification of " + f.source); !n) return n;
        const std::string type = f.source == "md_ondemand" ? "history_sync:ON_DEMAND" : "history_sync:RECENT";
        return filed(tx, f.source, type, "fixture blob " + f.source);
      });
    }
    if (f.source == "legacy_ios") {
      return shared(f.source, [&]() -> base::Result<int64_t> {
        if (auto n = filed(tx, f.source, "ios_backup_import", "fixture backup"); !n) return n;
        return filed(tx, f.source, "chatstorage_rows", "fixture rows");
      });
    }
    return filed(tx, f.source, "message", "fixture " + f.key + " " + f.source);
  }

 private:
  base::Result<int64_t> shared(const std::string& key, const std::function<base::Result<int64_t>()>& append) {
    if (auto it = rows_.find(key); it != rows_.end()) return it->second;
    auto raw = append();
    if (raw) rows_[key] = *raw;
    return raw;
  }

  std::map<std::string, std::string> chatNames_;
  std::map<std::string, int64_t> rows_;
};

inline base::Status buildMessages(store::Tx& tx, const Table& fx, Built& b) {
  RawRows raws(fx);
  for (const auto& f : fx.msgs) {
    auto raw = raws.of(tx, f);
    if (!raw) return fail("raw " + f.key, raw.error());
    store::Message m;
    m.ChatID = f.chat;
    m.FromMe = f.from == "me";
    if (!m.FromMe && !f.from.empty()) {
      auto it = b.person.find(f.from);
      if (it == b.person.end()) return base::Fail("message " + f.key + ": no person " + f.from);
      m.SenderIdentityID = it->second;
      m.SenderAddr = b.addr[f.from];
    }
    if (!f.senderAddr.empty()) m.SenderAddr = f.senderAddr;
    m.Kind = f.kind;
    m.TsSent = f.ts;
    m.TsPrecision = f.precision;
    m.Body = f.body;
    m.Caption = f.caption;
    m.IsForwarded = f.forwarded;
    m.DeletedMarker = f.deletedMarker;
    m.IsStub = f.stub;
    m.QuotedPreview = f.quote;
    m.QuotedSenderAddr = f.quotedFrom;
    if (f.quoted) m.QuotedStanzaID = "Q-" + f.key;
    m.Media = f.media;
    if (!f.file.empty()) {
      if (!m.Media) m.Media = store::Media{};
      m.Media->StoredSHA = b.file[f.file].sha256;
    }
    m.Source = f.source;
    m.RawID = *raw;
    if (exportSource(f.source) && f.stanza.empty()) {
      m.ExportKey = f.key;
    } else {
      m.StanzaID = f.stanza.empty() ? "S-" + f.key : f.stanza;
    }
    auto r = store::UpsertMessage(tx, m);
    if (!r) return fail("message " + f.key, r.error());
    b.msg[f.key] = r->id;
    b.stanza[f.key] = m.StanzaID;
    b.chatOf[f.key] = m.ChatID;
    b.mine[f.key] = m.FromMe;
    if (!f.replyTo.empty()) {
      auto p = b.msg.find(f.replyTo);
      if (p == b.msg.end()) return base::Fail("message " + f.key + ": no message " + f.replyTo);
      if (auto s = store::AddRelation(tx, p->second, r->id, "reply", store::kOriginExplicit, 0, 1); !s)
        return fail("reply " + f.key, s.error());
    }
  }
  return {};
}

inline base::Result<int64_t> msgID(const Built& b, const std::string& key) {
  auto it = b.msg.find(key);
  if (it == b.msg.end()) return base::Fail("no message " + key);
  return it->second;
}

inline base::Status buildEvents(store::Tx& tx, const Table& fx, Built& b) {
  for (const auto& l : fx.links) {
    auto p = msgID(b, l.parent);
    auto c = msgID(b, l.child);
    if (!p || !c) return base::Fail("link " + l.parent + " → " + l.child + ": unknown message");
    if (auto s = store::AddRelation(tx, *p, *c, l.type, l.origin, 1, l.confidence); !s) return fail("link", s.error());
  }
  for (const auto& r : fx.reactions) {
    auto raw = filed(tx, "md_live", "message", "fixture reaction " + r.msg + r.who + std::to_string(r.ts));
    if (!raw) return fail("raw", raw.error());
    if (auto s = store::RecordReaction(tx, b.chatOf[r.msg], b.stanza[r.msg], b.mine[r.msg], b.person[r.who], r.ts,
                                       r.emoji, "md_live", *raw);
        !s)
      return fail("reaction " + r.msg, s.error());
  }
  for (const auto& e : fx.edits) {
    auto raw = filed(tx, "md_live", "message", "fixture edit " + e.msg + std::to_string(e.ts));
    if (!raw) return fail("raw", raw.error());
    if (auto s = store::RecordEdit(tx, b.chatOf[e.msg], b.stanza[e.msg], b.mine[e.msg], b.person[e.who], e.ts, e.body,
                                   "", "E-" + e.msg + std::to_string(e.ts), "md_live", *raw);
        !s)
      return fail("edit " + e.msg, s.error());
  }
  for (const auto& v : fx.revokes) {
    auto raw = filed(tx, "md_live", "message", "fixture revoke " + v.msg);
    if (!raw) return fail("raw", raw.error());
    if (auto s = store::RecordRevoke(tx, b.chatOf[v.msg], b.stanza[v.msg], b.mine[v.msg], v.ts, "md_live", *raw); !s)
      return fail("revoke " + v.msg, s.error());
  }
  return {};
}

}  // namespace detail

// Writes the table into the archive in one Write, in this order: people, files, chats,
// messages (each with its reply link), links, reactions, edits, revokes. Keys
// already in b (from an earlier build) may be named.
[[nodiscard]] inline base::Status Build(store::DB& db, const Table& fx, Built& b) {
  for (const auto& o : fx.objects) {
    size_t at = 0;
    auto st = db.TheVault().Put(
        [&](char* buf, size_t n) -> base::Result<size_t> {
          size_t k = std::min(n, o.bytes.size() - at);
          std::copy_n(o.bytes.data() + at, k, buf);
          at += k;
          return k;
        },
        "", o.mime);
    if (!st) return detail::fail("store file " + o.key, st.error());
    b.file[o.key] = *st;
  }
  return db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    if (auto s = detail::buildPeople(tx, fx, b); !s) return s;
    if (auto s = detail::buildChats(tx, fx, b); !s) return s;
    if (auto s = detail::buildMessages(tx, fx, b); !s) return s;
    return detail::buildEvents(tx, fx, b);
  });
}

}  // namespace pel::web::testutil
