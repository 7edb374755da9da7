#include "internal/web/records.h"

#include <time.h>

#include <algorithm>
#include <unordered_map>

#include "internal/base/unicode.h"
#include "internal/media/media.h"
#include "internal/web/tables.h"

namespace pel::web {
namespace {

// Every match of "@" and 6 to 20 digits: where it starts, its length and the
// digits.
struct mentionMatch {
  size_t at;
  size_t len;
  std::string digits;
};
std::vector<mentionMatch> mentionMatches(std::string_view text) {
  std::vector<mentionMatch> out;
  const RE2& re = patterns().numberMention;
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos < text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t at = static_cast<size_t>(groups[0].data() - text.data());
    out.push_back({at, groups[0].size(), std::string(groups[1].data(), groups[1].size())});
    pos = at + groups[0].size();
  }
  return out;
}

// A name that is only a phone number: it has digits and nothing but
// "+0123456789 -()".
bool numberName(std::string_view name) {
  if (digits(name).empty()) return false;
  return name.find_first_not_of("+0123456789 -()") == std::string_view::npos;
}

}  // namespace

// ---- reader

reader::reader(std::shared_ptr<store::DB> db, const base::Context& parent, std::chrono::steady_clock::duration deadline)
    : db_(std::move(db)), ctx_(parent.WithTimeout(deadline)) {}

base::Result<sqlite::Conn*> reader::conn() {
  if (!lease_) {
    if (!db_) return base::Fail(base::kClosed);
    auto l = db_->Read(ctx_);
    if (!l) return std::unexpected(l.error());
    lease_.emplace(std::move(*l));
  }
  return &**lease_;
}

std::string reader::meta(std::string_view key) {
  auto c = conn();
  return c ? store::ReadMeta(**c, key) : std::string();
}

reader::~reader() { release(); }

void reader::release() {
  if (lease_ && snapshot_) {
    // The deadline may have passed: the transaction ends all the same. A
    // connection still inside one is closed by the pool, never reused.
    (*lease_)->BindContext(nullptr);
    if ((*lease_)->InTransaction()) (void)(*lease_)->ExecScript("COMMIT");
  }
  snapshot_ = false;
  lease_.reset();
}

base::Status reader::snapshot() {
  if (snapshot_) return {};
  auto c = conn();
  if (!c) return std::unexpected(c.error());
  if (auto s = (*c)->ExecScript("BEGIN"); !s) return base::Fail("begin read", s.error());
  snapshot_ = true;
  return {};
}

void bindArgs(sqlite::Stmt& st, const Args& args) {
  int i = 1;
  for (const auto& a : args) {
    std::visit([&](const auto& v) { st.BindAt(i, v); }, a);
    ++i;
  }
}

std::string idList(const std::vector<int64_t>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  out += ']';
  return out;
}

// ---- records as JSON

apiPerson ownerPerson() { return apiPerson{"me", "You", -1, ""}; }

base::OrderedJson toJSON(const apiPerson& p) {
  base::OrderedJson j = base::ObjectWithRoom(4);
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["color"] = p.Color;
  if (!p.Phone.empty()) j["phone"] = p.Phone;
  return j;
}

namespace {

base::OrderedJson toJSON(const apiMedia& m) {
  base::OrderedJson j = base::ObjectWithRoom(11);
  j["status"] = m.Status;
  if (!m.Error.empty()) j["error"] = m.Error;
  if (!m.Mime.empty()) j["mime"] = m.Mime;
  if (!m.Name.empty()) j["name"] = m.Name;
  if (m.Size != 0) j["size"] = m.Size;
  if (!m.URL.empty()) j["url"] = m.URL;
  if (!m.Thumb.empty()) j["thumb"] = m.Thumb;
  if (m.W != 0) j["w"] = m.W;
  if (m.H != 0) j["h"] = m.H;
  if (m.Dur != 0) j["dur"] = m.Dur;
  if (m.Voice) j["voice"] = true;
  return j;
}

base::OrderedJson toJSON(const apiQuote& q) {
  base::OrderedJson j = base::OrderedJson::object();
  if (!q.Text.empty()) j["text"] = q.Text;
  if (!q.Who.empty()) j["who"] = q.Who;
  if (q.ID != 0) j["id"] = q.ID;
  if (q.Guess) j["guess"] = true;
  return j;
}

base::OrderedJson relsJSON(const std::vector<apiRel>& rels) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& r : rels) a.push_back({{"id", r.ID}, {"sure", r.Sure}});
  return a;
}

}  // namespace

base::OrderedJson toJSON(const apiMsg& m) {
  base::OrderedJson j = base::ObjectWithRoom(30);
  j["id"] = m.ID;
  j["chat"] = m.Chat;
  if (!m.ChatName.empty()) j["chatName"] = m.ChatName;
  j["ts"] = m.TS;
  if (!m.Approx.empty()) j["approx"] = m.Approx;
  if (m.Me) j["me"] = true;
  j["who"] = toJSON(m.Who);
  j["kind"] = m.Kind;
  if (!m.Text.empty()) j["text"] = m.Text;
  if (!m.Caption.empty()) j["caption"] = m.Caption;
  if (m.Quote) j["quote"] = toJSON(*m.Quote);
  if (m.Forwarded) j["forwarded"] = true;
  if (m.ViewOnce) j["viewOnce"] = true;
  if (m.Deleted != 0) j["deleted"] = m.Deleted;
  if (m.Gone) j["gone"] = true;
  if (m.Edits != 0) j["edits"] = m.Edits;
  if (m.Media) j["media"] = toJSON(*m.Media);
  if (!m.Codes.empty()) j["codes"] = m.Codes;
  if (m.ReplyTo != 0) j["replyTo"] = m.ReplyTo;
  if (!m.Replies.empty()) j["replies"] = m.Replies;
  if (!m.About.empty()) j["about"] = relsJSON(m.About);
  if (!m.Described.empty()) j["described"] = relsJSON(m.Described);
  if (!m.Album.empty()) j["album"] = m.Album;
  if (m.InAlbum != 0) j["inAlbum"] = m.InAlbum;
  if (!m.Reactions.empty()) {
    base::OrderedJson a = base::OrderedJson::array();
    for (const auto& r : m.Reactions) {
      base::OrderedJson e;
      e["emoji"] = r.Emoji;
      e["n"] = r.N;
      if (!r.Who.empty()) e["who"] = r.Who;
      a.push_back(std::move(e));
    }
    j["reactions"] = std::move(a);
  }
  if (!m.Sources.empty()) j["sources"] = m.Sources;
  if (!m.Mentions.empty()) {
    base::OrderedJson o = base::OrderedJson::object();
    for (const auto& [k, p] : m.Mentions) o[k] = toJSON(p);
    j["mentions"] = std::move(o);
  }
  return j;
}

base::OrderedJson toJSON(const std::vector<apiMsg>& list) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& m : list) a.push_back(toJSON(m));
  return a;
}

// ---- people

namespace {

// The entries of a list sorted by key whose key is k.
template <typename T, typename Key>
std::pair<typename std::vector<T>::const_iterator, typename std::vector<T>::const_iterator> keyed(
    const std::vector<T>& list, std::string_view k, Key key) {
  auto lo = std::lower_bound(list.begin(), list.end(), k, [&](const T& e, std::string_view v) { return key(e) < v; });
  auto hi = std::upper_bound(lo, list.end(), k, [&](std::string_view v, const T& e) { return v < key(e); });
  return {lo, hi};
}

}  // namespace

const people::everyone::identity* people::everyone::find(std::string_view id) const {
  auto [lo, hi] = keyed(identities, id, [](const identity& i) { return i.id; });
  return lo == hi ? nullptr : &*lo;
}

int64_t people::preload(peopleKept* kept) {
  if (all_) return allAt_;
  auto c = rd_.conn();
  if (!c) return -1;
  // Read in the request's moment; a version that moved while the rows were
  // read (no snapshot held) leaves nothing kept.
  auto version = [&]() -> int64_t {
    auto v = (*c)->QueryInt("SELECT COALESCE((SELECT v FROM people_version), -1)");
    return v ? *v : -1;
  };
  const int64_t at = kept ? version() : -1;
  if (kept && at >= 0) {
    std::lock_guard lock(kept->mu);
    if (kept->version == at && kept->all) {
      all_ = kept->all;
      return allAt_ = at;
    }
  }
  // The texts are gathered first, as offsets into one text, and made views
  // once it no longer grows.
  struct span {
    size_t at = 0, n = 0;
  };
  auto e = std::make_shared<everyone>();
  std::string& text = e->text;
  auto keep = [&](std::string_view v) {
    span sp{text.size(), v.size()};
    text.append(v);
    return sp;
  };
  struct identityRow {
    span id, kind, into;
  };
  struct nameRow {
    span identity;
    int rank;
    int64_t last;
    span name, chat;
  };
  struct addressRow {
    span identity, address;
    bool phone;
    int64_t from;
  };
  std::vector<identityRow> ids;
  std::vector<nameRow> names;
  std::vector<addressRow> addresses;
  auto s = (*c)->Each("SELECT identity_id, kind, COALESCE(merged_into, '') FROM identity ORDER BY identity_id",
                      [&](const sqlite::Stmt& r) {
                        ids.push_back({keep(r.TextView(0)), keep(r.TextView(1)), keep(r.TextView(2))});
                      });
  if (s) {
    s = (*c)->Each(
        "SELECT identity_id, CASE name_type WHEN 'contact_name' THEN 0 WHEN 'export_name' THEN 1 WHEN 'push_name' "
        "THEN 2 ELSE 3 END, last_seen, name, chat_id FROM identity_name ORDER BY identity_id",
        [&](const sqlite::Stmt& r) {
          names.push_back(
              {keep(r.TextView(0)), static_cast<int>(r.Int(1)), r.Int(2), keep(r.TextView(3)), keep(r.TextView(4))});
        });
  }
  if (s) {
    s = (*c)->Each(
        "SELECT identity_id, addr_type='pn', address, valid_from FROM identity_address WHERE valid_to IS NULL "
        "ORDER BY address, addr_type, valid_from",
        [&](const sqlite::Stmt& r) {
          addresses.push_back({keep(r.TextView(0)), keep(r.TextView(2)), r.Int(1) == 1, r.Int(3)});
        });
  }
  if (!s) return -1;
  // The text no longer grows: its views stay where they point, in e.
  auto view = [&](span sp) { return std::string_view(e->text).substr(sp.at, sp.n); };
  e->identities.reserve(ids.size());
  for (const auto& i : ids) {
    e->identities.push_back({view(i.id), view(i.kind), view(i.into)});
    if (i.into.n != 0) e->mergedFrom.emplace_back(view(i.into), view(i.id));
  }
  std::sort(e->mergedFrom.begin(), e->mergedFrom.end());
  e->names.reserve(names.size());
  for (const auto& n : names) e->names.push_back({view(n.identity), n.rank, n.last, view(n.name), view(n.chat)});
  for (const auto& a : addresses) {
    // The first row of an address is the one the lookup by address finds.
    if (e->holders.empty() || e->holders.back().address != view(a.address))
      e->holders.push_back({view(a.address), view(a.identity)});
    if (a.phone) e->phones.push_back({view(a.identity), view(a.address), a.from});
  }
  std::sort(e->phones.begin(), e->phones.end(), [](const everyone::phone& x, const everyone::phone& y) {
    return std::tie(x.identity, x.address, x.valid_from) < std::tie(y.identity, y.address, y.valid_from);
  });
  all_ = std::move(e);
  if (!kept || at < 0 || version() != at) return -1;
  std::lock_guard lock(kept->mu);
  // A request of an older moment never puts back what a newer one kept.
  if (at >= kept->version) {
    kept->version = at;
    kept->all = all_;
  }
  return allAt_ = at;
}

std::string people::ownerOf(std::string_view address) {
  if (all_) {
    auto [lo, hi] = keyed(all_->holders, address, [](const everyone::holder& h) { return h.address; });
    if (lo == hi) return "";
    const auto* held = all_->find(lo->identity);
    if (held == nullptr) return "";
    return std::string(held->mergedInto.empty() ? held->id : held->mergedInto);
  }
  auto c = rd_.conn();
  if (!c) {
    noteFailure(c.error());
    return "";
  }
  auto r = (*c)->QueryText(
      "SELECT COALESCE(i.merged_into, a.identity_id) FROM identity_address a JOIN identity i USING(identity_id) "
      "WHERE a.address=? AND a.valid_to IS NULL ORDER BY a.addr_type, a.valid_from LIMIT 1",
      address);
  if (!r && !r.error().Is(sqlite::kNoRows)) noteFailure(r.error());
  return r ? *r : "";
}

const std::optional<base::Error>& people::failure() const { return failure_ ? failure_ : names_.failure(); }

void people::noteFailure(const base::Error& e) {
  if (!failure_) failure_ = e;
}

// As names::get reads it: the best of the identity's own names, those of the
// one it was merged into and those of the ones merged into it.
std::string people::nameOf(std::string_view identityID, std::string_view address) {
  if (!all_) {
    auto conn = rd_.conn();
    if (!conn) noteFailure(conn.error());
    return conn ? names_.get(**conn, identityID, address) : prettyAddr(address);
  }
  const everyone::name* best = nullptr;
  auto consider = [&](std::string_view id) {
    auto [lo, hi] = keyed(all_->names, id, [](const everyone::name& n) { return n.identity; });
    for (auto n = lo; n != hi; ++n) {
      if (best == nullptr || std::tie(n->rank, best->last_seen, n->text, n->identity, n->chat) <
                                 std::tie(best->rank, n->last_seen, best->text, best->identity, best->chat)) {
        best = &*n;
      }
    }
  };
  if (!identityID.empty()) {
    consider(identityID);
    if (const auto* self = all_->find(identityID); self && !self->mergedInto.empty()) consider(self->mergedInto);
    auto [lo, hi] = keyed(all_->mergedFrom, identityID, [](const auto& p) { return p.first; });
    for (auto m = lo; m != hi; ++m) consider(m->second);
  }
  return best ? std::string(best->text) : prettyAddr(address);
}

std::string people::phoneOf(std::string_view identityID) {
  if (!all_) {
    auto conn = rd_.conn();
    if (!conn) {
      noteFailure(conn.error());
      return "";
    }
    auto r = (*conn)->QueryText(
        "SELECT address FROM identity_address WHERE identity_id IN (SELECT ?1 UNION ALL SELECT identity_id FROM "
        "identity WHERE merged_into=?1) AND addr_type='pn' AND valid_to IS NULL ORDER BY address, valid_from LIMIT 1",
        identityID);
    if (!r && !r.error().Is(sqlite::kNoRows)) noteFailure(r.error());
    return r ? prettyAddr(*r) : "";
  }
  const everyone::phone* best = nullptr;
  auto consider = [&](std::string_view id) {
    auto [lo, hi] = keyed(all_->phones, id, [](const everyone::phone& p) { return p.identity; });
    for (auto p = lo; p != hi; ++p)
      if (best == nullptr || std::tie(p->address, p->valid_from) < std::tie(best->address, best->valid_from))
        best = &*p;
  };
  consider(identityID);
  auto [lo, hi] = keyed(all_->mergedFrom, identityID, [](const auto& p) { return p.first; });
  for (auto m = lo; m != hi; ++m) consider(m->second);
  return best ? prettyAddr(best->address) : "";
}

const apiPerson& people::get(std::string_view identityID, std::string_view address) {
  std::string key = std::string(identityID) + "|" + std::string(address);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  apiPerson p;
  p.ID = std::string(identityID);
  p.Name = nameOf(identityID, address);
  p.Color = colorOf(identityID.empty() ? address : identityID);
  if (!identityID.empty()) {
    p.Phone = phoneOf(identityID);
  } else if (base::HasSuffix(address, kUserServer)) {
    p.Phone = prettyAddr(address);
  }
  if (!p.Phone.empty() && (p.Phone == p.Name || digits(p.Phone) == digits(p.Name))) p.Phone.clear();
  return cache_.emplace(std::move(key), std::move(p)).first->second;
}

std::string people::byAddr(std::string_view address) {
  if (address.empty()) return "";
  std::string id = ownerOf(address);
  if (!id.empty()) {
    if (all_) {
      if (const auto* self = all_->find(id); self && self->kind == "self") return "You";
    } else if (auto c = rd_.conn()) {
      auto kind = (*c)->QueryText("SELECT kind FROM identity WHERE identity_id=?", id);
      if (kind && *kind == "self") return "You";
    }
  }
  return get(id, address).Name;
}

std::string people::chatTitle(std::string_view chatID, std::string_view storedName) {
  if (!storedName.empty() && storedName.find('@') == std::string_view::npos) return std::string(storedName);
  return get(ownerOf(chatID), chatID).Name;
}

int colorOf(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int>(h % 12);
}

std::string tidyText(std::string_view text) {
  if (text.empty()) return "";
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i)
    if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) s.push_back(text[i]);
  RE2::GlobalReplace(&s, patterns().trailingBlanks, "\n");
  RE2::GlobalReplace(&s, patterns().manyLineFeeds, "\n\n");
  return std::string(base::TrimUnicodeSpace(s));
}

// ---- the shared query and the records

const std::string_view kMsgHead =
    "SELECT m.message_id, m.chat_id, COALESCE(c.name,''), m.stanza_id, m.from_me, "
    "COALESCE(m.sender_canonical_id,''), COALESCE(m.sender_addr,''), m.kind, m.ts_sent, m.ts_precision, "
    "COALESCE(m.body,''), COALESCE(m.caption,''), COALESCE(m.quoted_preview,''), "
    "COALESCE(m.quoted_sender_addr,''), m.is_forwarded, m.is_view_once, COALESCE(m.revoked_at,0), "
    "m.deleted_marker, m.edit_count, mm.fetch_status, mm.mime_type, mm.file_name, mm.sha256, mo.rel_path, "
    "COALESCE(mo.size_bytes, mm.file_length), mm.width, mm.height, mm.duration_s, COALESCE(mm.is_ptt,0), "
    "COALESCE(mm.last_error,''), "
    "EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full') "
    "FROM v_message m LEFT JOIN chat c ON c.chat_id=m.chat_id "
    "LEFT JOIN message_media mm ON mm.message_id=m.message_id "
    "LEFT JOIN media_object mo ON mo.sha256=mm.sha256";

base::Result<std::vector<apiMsg>> scanAPI(sqlite::Stmt& rows, people& pp) {
  std::vector<apiMsg> out;
  for (;;) {
    auto more = rows.Step();
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    if (rows.Columns() != 31) return base::Fail("message rows: want 31 columns");
    apiMsg m;
    m.ID = rows.Int(0);
    m.Chat = rows.Text(1);
    std::string chatName = rows.Text(2);
    std::string identity = rows.Text(5);
    std::string addr = rows.Text(6);
    m.Kind = rows.Text(7);
    m.TS = rows.Int(8);
    std::string prec = rows.Text(9);
    m.Text = tidyText(rows.TextView(10));
    m.Caption = tidyText(rows.TextView(11));
    m.Me = rows.Int(4) == 1;
    m.Forwarded = rows.Int(14) == 1;
    m.ViewOnce = rows.Int(15) == 1;
    int64_t revoked = rows.Int(16);
    bool deletedMarker = rows.Int(17) == 1;
    m.Edits = rows.Int(18);
    bool hasMedia = !rows.IsNull(19);
    std::string status = rows.Text(19);
    std::string mime = rows.Text(20);
    std::string fileName = rows.Text(21);
    std::string sha(rows.BlobView(22));
    bool objectKnown = !rows.IsNull(23);
    std::string relPath = rows.Text(23);
    int64_t size = rows.Int(24);
    int64_t w = rows.Int(25);
    int64_t h = rows.Int(26);
    double dur = rows.Double(27);
    bool ptt = rows.Int(28) == 1;
    std::string lastError = rows.Text(29);
    bool keptFull = rows.Int(30) == 1;

    m.ChatName = pp.chatTitle(m.Chat, chatName);
    if (prec != "ms" && !prec.empty()) m.Approx = prec;
    m.Who = m.Me ? ownerPerson() : pp.get(identity, addr);
    m.FromAddr = addr;
    if (revoked > 0) m.Deleted = revoked;
    if (deletedMarker || m.Kind == "revoked") {
      if (m.Deleted == 0) m.Deleted = m.TS;
      m.Gone = m.Text.empty() && m.Caption.empty() && sha.empty();
    }
    if (hasMedia) {
      apiMedia md;
      md.Status = status;
      md.Mime = mime;
      md.Size = size;
      md.W = w;
      md.H = h;
      md.Dur = dur;
      md.Name = fileName;
      RE2::Replace(&md.Name, patterns().exportFilePrefix, "");
      md.Voice = ptt || m.Kind == "ptt";
      if (status == "unreadable") md.Error = lastError;
      if ((status == "pending" || status == "retry_requested" || status == "not_imported" || status == "released") &&
          !keptFull)
        md.Status = "not_kept";
      if (!sha.empty() && objectKnown) {
        std::string hex = base::Hex(sha);
        md.URL = "/media/" + hex;
        if (media::thumbable(mime, relPath)) md.Thumb = "/thumb/" + hex;
      }
      m.Media = std::move(md);
    }
    out.push_back(std::move(m));
  }
  return out;
}

base::Result<std::vector<apiMsg>> queryMsgs(reader& rd, people& pp, std::string_view tail, const Args& args) {
  auto c = rd.conn();
  if (!c) return std::unexpected(c.error());
  std::string sql(kMsgHead);
  sql += tail;
  auto st = (*c)->Prepare(sql);
  if (!st) return std::unexpected(st.error());
  bindArgs(*st, args);
  return scanAPI(*st, pp);
}

std::string_view sourceWord(std::string_view source) {
  if (source == "md_live") return "live";
  if (source == "md_history" || source == "md_ondemand") return "history";
  if (source == "export_txt" || source == "export_md") return "export";
  if (source == "legacy_ios") return "backup";
  return "";
}

std::optional<apiPerson> personByNumber(reader& rd, people& pp, std::string_view num) {
  auto c = rd.conn();
  if (!c) return std::nullopt;
  std::string pn = std::string(num) + std::string(kUserServer);
  std::string lid = std::string(num) + std::string(kLIDServer);
  auto row = (*c)->QueryRow(
      "SELECT x.identity_id, x.kind FROM identity_address a JOIN identity i USING(identity_id) "
      "JOIN identity x ON x.identity_id = COALESCE(i.merged_into, a.identity_id) "
      "WHERE a.address IN (?, ?) AND a.addr_type IN ('pn','lid') "
      "ORDER BY a.valid_to IS NOT NULL, a.valid_from DESC LIMIT 1",
      pn, lid);
  if (!row) return std::nullopt;
  std::string id = row->Text(0);
  if (row->Text(1) == "self") return ownerPerson();
  auto named = (*c)->QueryInt(
      "SELECT COUNT(*) FROM identity_name WHERE name<>'' AND (identity_id=?1 OR identity_id IN "
      "(SELECT identity_id FROM identity WHERE merged_into=?1))",
      id);
  if (!named || *named == 0) return std::nullopt;
  apiPerson p = pp.get(id, "");
  if (p.Name.empty() || p.Name == "Unknown" || digits(p.Name) == num || numberName(p.Name)) return std::nullopt;
  return p;
}

void enrichAPI(reader& rd, std::vector<apiMsg>& list, people& pp) {
  if (list.empty()) return;
  auto c = rd.conn();
  if (!c) return;
  sqlite::Conn& conn = **c;
  std::unordered_map<int64_t, apiMsg*> byID;
  std::vector<int64_t> ids;
  for (auto& m : list) {
    if (byID.emplace(m.ID, &m).second) ids.push_back(m.ID);
  }
  const std::string idsJSON = idList(ids);
  auto find = [&](int64_t id) -> apiMsg* {
    auto it = byID.find(id);
    return it == byID.end() ? nullptr : it->second;
  };

  // Quotes.
  (void)conn.Each(
      "SELECT message_id, COALESCE(quoted_preview,''), COALESCE(quoted_sender_addr,'') FROM message "
      "WHERE message_id IN (SELECT value FROM json_each(?)) "
      "AND (quoted_preview IS NOT NULL OR quoted_stanza_id IS NOT NULL)",
      [&](const sqlite::Stmt& st) {
        apiMsg* m = find(st.Int(0));
        if (m == nullptr) return;
        apiQuote q;
        q.Text = st.Text(1);
        std::string addr = st.Text(2);
        if (addr.empty()) {
        } else if (addr.find('@') == std::string::npos) {
          q.Who = addr;
        } else {
          q.Who = pp.byAddr(addr);
        }
        m->Quote = std::move(q);
      },
      idsJSON);

  // Mentions: each distinct number is looked up once for the list.
  std::map<std::string, std::optional<apiPerson>> known;
  for (auto& m : list) {
    for (const std::string* text : {&m.Text, &m.Caption, m.Quote ? &m.Quote->Text : nullptr}) {
      if (text == nullptr) continue;
      for (const auto& mm : mentionMatches(*text)) {
        auto it = known.find(mm.digits);
        if (it == known.end()) it = known.emplace(mm.digits, personByNumber(rd, pp, mm.digits)).first;
        if (it->second) m.Mentions[mm.digits] = *it->second;
      }
    }
  }

  // Codes.
  (void)conn.Each(
      "SELECT message_id, value FROM message_entity WHERE message_id IN (SELECT value FROM json_each(?)) "
      "ORDER BY value",
      [&](const sqlite::Stmt& st) {
        if (apiMsg* m = find(st.Int(0))) m->Codes.push_back(st.Text(1));
      },
      idsJSON);

  // Links between shown copies.
  (void)conn.Each(
      "SELECT r.parent_id, r.child_id, r.rel_type, r.origin, r.confidence FROM message_relation r "
      "JOIN message p ON p.message_id=r.parent_id AND p.merged_into IS NULL "
      "JOIN message c ON c.message_id=r.child_id AND c.merged_into IS NULL "
      "WHERE r.parent_id IN (SELECT value FROM json_each(?1)) OR r.child_id IN (SELECT value FROM json_each(?1)) "
      "ORDER BY r.child_id",
      [&](const sqlite::Stmt& st) {
        int64_t parent = st.Int(0), child = st.Int(1);
        std::string type = st.Text(2), origin = st.Text(3);
        double conf = st.Double(4);
        bool sure = origin != "inferred" || conf >= 0.95;
        apiMsg* pm = find(parent);
        apiMsg* cm = find(child);
        if (type == "describes") {
          if (cm) cm->About.push_back({parent, sure});
          if (pm) pm->Described.push_back({child, sure});
        } else if (type == "album_member") {
          if (cm) cm->InAlbum = parent;
          if (pm) pm->Album.push_back(child);
        } else if (type == "reply") {
          if (cm) {
            cm->ReplyTo = parent;
            if (!cm->Quote) cm->Quote = apiQuote{};
            cm->Quote->ID = parent;
            cm->Quote->Guess = origin == "export_quote" && conf < 1;
          }
          if (pm) pm->Replies.push_back(child);
        }
      },
      idsJSON);

  // Reactions: each reactor's latest, unless that one took the reaction back.
  (void)conn.Each(
      "SELECT r.target_id, r.emoji, COALESCE(i.merged_into, r.reactor_identity_id), COALESCE(i.kind,'') "
      "FROM reaction r LEFT JOIN identity i ON i.identity_id=r.reactor_identity_id "
      "WHERE r.target_id IN (SELECT value FROM json_each(?)) AND r.emoji<>'' "
      "AND r.ts=(SELECT MAX(r2.ts) FROM reaction r2 WHERE r2.target_id=r.target_id "
      "AND r2.reactor_identity_id=r.reactor_identity_id) ORDER BY r.ts",
      [&](const sqlite::Stmt& st) {
        apiMsg* m = find(st.Int(0));
        if (m == nullptr) return;
        std::string emoji = st.Text(1);
        std::string who = st.Text(3) == "self" ? "You" : pp.get(st.Text(2), "").Name;
        for (auto& r : m->Reactions) {
          if (r.Emoji == emoji) {
            ++r.N;
            r.Who.push_back(std::move(who));
            return;
          }
        }
        m->Reactions.push_back({emoji, 1, {std::move(who)}});
      },
      idsJSON);

  // Sources of the message and of every copy merged into it.
  (void)conn.Each(
      "SELECT DISTINCT COALESCE(x.merged_into, x.message_id), s.source FROM message_source s "
      "JOIN message x ON x.message_id=s.message_id "
      "WHERE x.message_id IN (SELECT value FROM json_each(?1)) OR x.merged_into IN (SELECT value FROM json_each(?1))",
      [&](const sqlite::Stmt& st) {
        apiMsg* m = find(st.Int(0));
        std::string_view word = sourceWord(st.TextView(1));
        if (m == nullptr || word.empty()) return;
        if (std::find(m->Sources.begin(), m->Sources.end(), word) == m->Sources.end()) m->Sources.emplace_back(word);
      },
      idsJSON);
}

std::vector<apiMsg> loadMsgs(reader& rd, people& pp, const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  auto list =
      queryMsgs(rd, pp, " WHERE m.message_id IN (SELECT value FROM json_each(?)) ORDER BY m.ts_sent, m.message_id",
                {idList(ids)});
  if (!list) return {};
  enrichAPI(rd, *list, pp);
  return std::move(*list);
}

int64_t visibleID(reader& rd, int64_t id) {
  auto c = rd.conn();
  if (!c) return id;
  for (int i = 0; i < 4; ++i) {
    auto r = (*c)->QueryRow("SELECT merged_into FROM message WHERE message_id=?", id);
    if (!r || r->IsNull(0)) return id;
    id = r->Int(0);
  }
  return id;
}

std::string withNames(std::string_view text, const std::map<std::string, apiPerson>& mentions) {
  if (mentions.empty()) return std::string(text);
  std::string out;
  size_t last = 0;
  for (const auto& mm : mentionMatches(text)) {
    auto it = mentions.find(mm.digits);
    if (it == mentions.end()) continue;
    out.append(text.substr(last, mm.at - last));
    out += "@" + it->second.Name;
    last = mm.at + mm.len;
  }
  out.append(text.substr(last));
  return out;
}

int64_t localOffsetMS() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  return static_cast<int64_t>(tm.tm_gmtoff) * 1000;
}

}  // namespace pel::web
