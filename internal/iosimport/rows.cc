#include <fmt/format.h>

#include "internal/iosimport/internal.h"
#include "internal/store/store.h"

namespace pel::iosimport {
using base::Fail;

namespace {

bool isLID(std::string_view addr) { return base::HasSuffix(addr, "@lid"); }
std::string_view addrKind(std::string_view addr) { return isLID(addr) ? store::kAddrLID : store::kAddrPN; }

bool isMediaKind(std::string_view k) {
  return k == "gif" || k == "ptt" || k == "audio" || k == "image" || k == "video" || k == "sticker" || k == "document";
}

std::string lastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void noteUnreadable(Result& res, const std::string& why) {
  ++res.MediaUnreadable;
  if (res.MediaErrors.size() < 5) res.MediaErrors.push_back(why);
}

Time msToTime(int64_t ms) { return Time(std::chrono::milliseconds(ms)); }

}  // namespace

Status writeChatsAndNames(store::Tx& tx, importState& st, const std::vector<chatRow>& rows,
                          const std::map<std::string, std::string>& pushNames, const contacts& c,
                          const ExportLinks& links) {
  if (auto self = store::SelfIdentity(tx); !self) return std::unexpected(self.error());
  std::map<std::string, int> sameName;
  for (const auto& r : rows) ++sameName[store::NormText(r.name)];
  for (const auto& r : rows) {
    if (auto s = store::UpsertChat(tx, r.jid, r.ctype, r.name, "legacy_ios", r.created); !s) return s;
    if ((r.ctype == "group" || r.ctype == "individual") && !r.name.empty() && sameName[store::NormText(r.name)] == 1 &&
        links.autoLink) {
      auto joined = links.autoLink(tx, r.jid, r.name);
      if (!joined) return std::unexpected(joined.error());
      if (!joined->empty()) st.res.LinkedExports.push_back(*joined);
    }
  }
  for (const auto& [addr, name] : pushNames) {
    auto id = store::ResolveIdentity(tx, addrKind(addr), addr, "legacy_ios", 0);
    if (!id) return std::unexpected(id.error());
    if (auto s = store::AddName(tx, *id, "push_name", name, "", 0); !s) return s;
  }
  for (const auto& [pn, lid] : c.phoneToHidden) {
    auto id = store::ResolveIdentity(tx, store::kAddrPN, pn, "legacy_ios", 0);
    if (!id) return std::unexpected(id.error());
    if (auto s = store::AttachAddress(tx, *id, store::kAddrLID, lid, "legacy_ios", 0); !s) return s;
  }
  for (const auto& [addr, name] : c.names) {
    auto id = store::ResolveIdentity(tx, addrKind(addr), addr, "legacy_ios", 0);
    if (!id) return std::unexpected(id.error());
    if (auto s = store::AddName(tx, *id, "contact_name", name, "", 0); !s) return s;
    if (links.mergeByName) {
      if (auto s = links.mergeByName(tx, *id, name); !s) return s;
    }
  }
  return {};
}

std::set<int64_t> untrackedChats(store::Tx& tx, const std::vector<chatRow>& rows) {
  std::set<int64_t> out;
  for (const auto& r : rows) {
    if (store::ChatKeep(tx, r.jid) == store::kKeepLatest) out.insert(r.pk);
  }
  return out;
}

pageFiles copyPageMedia(iosbackup::Backup& b, store::VaultClaim& claim, const std::vector<msgRow>& rows,
                        const std::map<std::string, iosbackup::File>& listing, const importState& st) {
  pageFiles pf;
  for (const auto& r : rows) {
    if (r.localPath.empty() || st.untracked.count(r.chat) > 0) continue;
    std::string_view p = r.localPath;
    if (!p.empty() && p[0] == '/') p.remove_prefix(1);
    auto it = listing.find("Message/" + std::string(p));
    if (it == listing.end()) continue;
    auto in = b.OpenFile(it->second);
    if (!in) {
      pf.failures[r.pk] = "couldn't open it in the backup: " + iosbackup::PlainText(in.error());
      continue;
    }
    iosbackup::Stream& s = **in;
    auto put = claim.Put([&](char* buf, size_t n) { return s.Read(buf, n); }, "", mimeForPath(r.localPath));
    (void)s.Close();
    if (!put) {
      pf.failures[r.pk] = "couldn't read or save it: " + put.error().Message();
      continue;
    }
    pf.files[r.pk] = stored{put->sha256, put->size_bytes, put->rel_path};
  }
  return pf;
}

namespace {

// The media record of a row of a media kind; counts as it goes.
store::Media mediaFor(const msgRow& r) {
  store::Media m;
  m.MediaType = r.kind == "gif" ? "video" : r.kind == "ptt" ? "audio" : r.kind == "sticker" ? "image" : r.kind;
  m.Mime = mimeForPath(r.localPath);
  if (r.kind == "document") {
    if (!base::TrimSpace(r.title).empty()) {
      m.FileName = r.title;
    } else if (!r.localPath.empty()) {
      m.FileName = lastElement(r.localPath);
    }
  }
  m.FileLength = r.fileSize;
  m.DurationS = r.duration;
  m.URL = r.mediaURL;
  m.IsPTT = r.kind == "ptt";
  return m;
}

}  // namespace

Status writePage(store::Tx& tx, importState& st, const std::vector<msgRow>& rows, const pageFiles& pf) {
  auto self = store::SelfIdentity(tx);
  if (!self) return std::unexpected(self.error());
  auto rawID =
      store::AppendRaw(tx, "legacy_ios", "chatstorage_rows", rawBatch(rows, st.chats, st.members, st.backupRawID));
  if (!rawID) return std::unexpected(rawID.error());
  auto& c = tx.Conn();
  Result& res = st.res;
  for (const msgRow& r : rows) {
    auto chatIt = st.chats.find(r.chat);
    if (chatIt == st.chats.end()) {
      ++res.SkippedNoChat;
      continue;
    }
    const chatRow& chat = chatIt->second;
    const bool untracked = st.untracked.count(r.chat) > 0;
    if (untracked && r.hasDate && r.ts < st.holdLimit) {
      ++st.heldBack[r.chat];
      continue;
    }
    const std::string stanza = r.stanza.empty() ? fmt::format("ios-{}-{}", st.backupRef, r.pk) : r.stanza;
    ++res.Messages;
    const Time t = msToTime(r.ts);
    if (res.Oldest == Time{} || res.Oldest > t) res.Oldest = t;
    if (t > res.Newest) res.Newest = t;
    if (r.kind == "system") {
      if (auto s = store::AddChatEvent(tx, chat.jid, "system", "", "", r.ts,
                                       fmt::format("group event {} {}", r.groupEvent, r.text), *rawID);
          !s)
        return s;
      continue;
    }
    store::Message m;
    m.ChatID = chat.jid;
    m.StanzaID = stanza;
    m.FromMe = r.fromMe;
    if (r.fromMe) {
      m.SenderIdentityID = *self;
    } else {
      std::string addr = r.from;
      if (chat.ctype == "group") {
        auto mem = st.members.find(r.member);
        addr = mem == st.members.end() ? std::string() : mem->second;
      }
      if (!addr.empty()) {
        m.SenderAddr = addr;
        auto id = store::ResolveIdentity(tx, addrKind(addr), addr, "legacy_ios", r.ts);
        if (!id) return std::unexpected(id.error());
        m.SenderIdentityID = *id;
        if (!r.pushName.empty()) (void)store::AddName(tx, *id, "push_name", r.pushName, "", r.ts);
      }
    }
    m.Kind = r.kind;
    m.TsSent = r.ts;
    m.TsPrecision = r.hasDate ? "ms" : "none";
    if (r.kind == "location") {
      m.Body = std::string(base::TrimSpace(fmt::format("{}\n{:.6f},{:.6f}", r.text, r.lat, r.lng)));
    } else if (r.kind == "contact") {
      m.Body = std::string(base::TrimSpace(r.vcardName + "\n" + r.vcard));
    } else if (!isMediaKind(r.kind) && r.kind != "revoked") {
      m.Body = r.text;
    }
    if (r.kind == "gif" || r.kind == "ptt" || r.kind == "audio" || r.kind == "image" || r.kind == "video" ||
        r.kind == "sticker")
      m.Caption = r.title;
    m.QuotedStanzaID = r.quoted;
    m.DeletedMarker = r.kind == "revoked";
    m.Source = "legacy_ios";
    m.RawID = *rawID;
    m.Reconcile = true;

    auto file = pf.files.find(r.pk);
    auto failure = pf.failures.find(r.pk);
    auto registerFile = [&]() -> Status {
      return store::RegisterObject(tx, file->second.sha, file->second.size, mimeForPath(r.localPath), file->second.rel);
    };
    if (isMediaKind(r.kind)) {
      ++res.Media;
      store::Media md = mediaFor(r);
      if (file != pf.files.end()) {
        if (auto s = registerFile(); !s) return s;
        md.StoredSHA = file->second.sha;
        ++res.MediaStored;
      } else if (failure != pf.failures.end()) {
        md.FetchStatus = store::kFetchUnreadable;
        md.FetchError = failure->second;
        noteUnreadable(res, failure->second);
      } else if (st.skipMedia && !r.localPath.empty()) {
        md.FetchStatus = store::kFetchNotImported;
        ++res.MediaSkipped;
      } else if (untracked && !r.localPath.empty()) {
        md.FetchStatus = store::kFetchNotImported;
      } else {
        md.FetchStatus = store::kFetchNotInBackup;
        ++res.MediaNotInBackup;
      }
      m.Media = std::move(md);
    } else if (file != pf.files.end() || failure != pf.failures.end()) {
      store::Media md;
      md.MediaType = "preview";
      md.Mime = mimeForPath(r.localPath);
      md.FileName = lastElement(r.localPath);
      if (file != pf.files.end()) {
        if (auto s = registerFile(); !s) return s;
        md.StoredSHA = file->second.sha;
      } else {
        md.FetchStatus = store::kFetchUnreadable;
        md.FetchError = failure->second;
        noteUnreadable(res, failure->second);
      }
      m.Media = std::move(md);
    }

    if (auto s = c.Exec("SAVEPOINT ios_row"); !s) return s;
    bool created = false;
    auto row = [&]() -> Status {
      auto up = store::UpsertMessage(tx, m);
      if (!up) return std::unexpected(up.error());
      created = up->created;
      if (!m.QuotedStanzaID.empty()) {
        auto parent = store::FindMessage(tx, m.ChatID, m.QuotedStanzaID, -1);
        if (parent && *parent != 0) {
          if (auto s = store::AddRelation(tx, *parent, up->id, "reply", "explicit", 0, 1.0); !s) return s;
        }
      }
      return store::CloseGap(tx, store::ResolveChat(tx, chat.jid), "dangling_ref", stanza);
    };
    if (auto s = row(); !s) {
      if (auto rb = c.Exec("ROLLBACK TO ios_row"); !rb) return rb;
      ++res.RowsFailed;
      if (res.RowErrors.size() < 5) res.RowErrors.push_back(fmt::format("message {}: {}", stanza, s.error().Message()));
    } else if (created) {  // a row rolled back counts as failed only
      ++res.Inserted;
    } else {
      ++res.Merged;
    }
    if (auto s = c.Exec("RELEASE ios_row"); !s) return s;
  }
  for (const auto& [chatPK, n] : st.heldBack) {
    if (auto s = store::NoteHeldBack(tx, st.chats.at(chatPK).jid, n, "backup", st.backupRef); !s) return s;
  }
  return store::MarkNormalized(tx, *rawID);
}

}  // namespace pel::iosimport
