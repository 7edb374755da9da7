#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "internal/iosimport/internal.h"
#include "internal/store/db.h"

namespace pel::iosimport {
using base::Fail;

namespace {

std::string server(std::string_view jid) {
  auto at = jid.rfind('@');
  return at == std::string_view::npos ? std::string() : std::string(jid.substr(at + 1));
}

// Reads a varint at buf[i]; false when it runs past the end or takes more than 10 bytes.
bool varint(std::string_view buf, size_t& i, uint64_t& v) {
  v = 0;
  for (int n = 0; n < 10; ++n) {
    if (i >= buf.size()) return false;
    auto b = static_cast<unsigned char>(buf[i++]);
    if (n < 10 && 7 * n < 64) v |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

std::string chatType(std::string_view jid) {
  std::string s = server(jid);
  if (s == "g.us") return "group";
  if (s == "broadcast") return jid.substr(0, jid.rfind('@')) == "status" ? "status" : "broadcast";
  if (s == "newsletter") return "newsletter";
  return "individual";
}

std::string extOf(std::string_view path) {
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return base::AsciiLower(path.substr(dot));
}

std::string kindFor(int64_t msgType, std::string_view mediaPath, std::string_view text) {
  switch (msgType) {
    case 0:
    case 7:
      return "text";
    case 1:
      return "image";
    case 2:
      return "video";
    case 3:
      return base::HasSuffix(base::AsciiLower(mediaPath), ".opus") ? "ptt" : "audio";
    case 4:
      return "contact";
    case 5:
      return "location";
    case 6:
    case 10:
      return "system";
    case 8:
      return "document";
    case 11:
      return "gif";
    case 14:
      return "revoked";
    case 15:
      return "sticker";
    default:
      break;
  }
  if (mediaPath.empty()) return text.empty() ? "unknown" : "text";
  std::string ext = extOf(mediaPath);
  if (ext == ".3gp" || ext == ".mp4" || ext == ".mov") return "video";
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png" || ext == ".heic" || ext == ".webp") return "image";
  if (ext == ".aac" || ext == ".amr" || ext == ".m4a" || ext == ".mp3" || ext == ".ogg" || ext == ".opus")
    return "audio";
  return "document";
}

std::string quotedID(std::string_view buf) {
  size_t i = 0;
  while (i < buf.size()) {
    uint64_t key = 0;
    if (!varint(buf, i, key)) return {};
    uint64_t wire = key & 7, field = key >> 3;
    uint64_t skip = 0;
    switch (wire) {
      case 0:
        if (!varint(buf, i, skip)) return {};
        continue;
      case 1:
        skip = 8;
        break;
      case 5:
        skip = 4;
        break;
      case 2: {
        uint64_t len = 0;
        if (!varint(buf, i, len)) return {};
        if (len > buf.size() - i) return {};
        if (field == 5) return std::string(buf.substr(i, len));
        skip = len;
        break;
      }
      default:
        return {};
    }
    if (skip > buf.size() - i) return {};
    i += skip;
  }
  return {};
}

std::optional<int64_t> appleSecondsToMS(double seconds) {
  if (!std::isfinite(seconds)) return std::nullopt;
  double ms = std::round((seconds + 978307200.0) * 1000.0);
  // Kept to what a time can hold as nanoseconds (about ±292 years), far beyond
  // any real message; outside it the conversion to an integer is undefined.
  constexpr double kLimit = 9.2e15;
  if (ms > kLimit) return static_cast<int64_t>(kLimit);
  if (ms < -kLimit) return -static_cast<int64_t>(kLimit);
  return static_cast<int64_t>(ms);
}

void reader::load(const std::string& table) {
  auto& set = cols_[table];
  // A view or a virtual table of the same name is not read.
  auto isTable = db_.QueryInt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", table);
  if (!isTable || *isTable == 0) return;
  (void)db_.Each(
      "SELECT name FROM pragma_table_info(?)", [&](const sqlite::Stmt& st) { set.insert(st.Text(0)); }, table);
}

const std::set<std::string>& reader::columns(const std::string& table) const {
  static const std::set<std::string> none;
  auto it = cols_.find(table);
  return it == cols_.end() ? none : it->second;
}

std::string reader::col(const std::string& alias, const std::string& table, const std::string& name) const {
  if (!has(table, name)) return "NULL";
  return alias.empty() ? name : alias + "." + name;
}

base::Result<std::vector<chatRow>> reader::chats() {
  std::vector<chatRow> out;
  if (columns("ZWACHATSESSION").empty()) return out;
  std::string sql = "SELECT Z_PK, " + col("", "ZWACHATSESSION", "ZCONTACTJID") + ", " +
                    col("", "ZWACHATSESSION", "ZPARTNERNAME") + " FROM ZWACHATSESSION";
  auto s = db_.Each(sql, [&](const sqlite::Stmt& st) {
    std::string jid = st.Text(1);
    if (jid.empty()) return;
    chatRow r;
    r.pk = st.Int(0);
    r.jid = std::move(jid);
    r.name = st.Text(2);
    r.ctype = chatType(r.jid);
    out.push_back(std::move(r));
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

std::string reader::storeUUID() {
  auto v = db_.QueryRow("SELECT Z_UUID FROM Z_METADATA LIMIT 1");
  if (!v || v->IsNull(0)) return {};
  std::string out;
  for (char c : base::AsciiLower(v->Text(0))) {
    if (c != '-') out.push_back(c);
  }
  return out;
}

base::Result<std::map<std::string, std::string>> reader::pushNames() {
  std::map<std::string, std::string> out;
  if (!has("ZWAPROFILEPUSHNAME", "ZJID")) return out;
  auto s = db_.Each("SELECT ZJID, " + col("", "ZWAPROFILEPUSHNAME", "ZPUSHNAME") + " FROM ZWAPROFILEPUSHNAME",
                    [&](const sqlite::Stmt& st) {
                      std::string jid = st.Text(0), name = st.Text(1);
                      if (!jid.empty() && !name.empty()) out[jid] = name;
                    });
  if (!s) return std::unexpected(s.error());
  return out;
}

base::Result<std::map<int64_t, std::string>> reader::members() {
  std::map<int64_t, std::string> out;
  if (!has("ZWAGROUPMEMBER", "ZMEMBERJID")) return out;
  auto s = db_.Each("SELECT Z_PK, ZMEMBERJID FROM ZWAGROUPMEMBER",
                    [&](const sqlite::Stmt& st) { out[st.Int(0)] = st.Text(1); });
  if (!s) return std::unexpected(s.error());
  return out;
}

base::Result<int64_t> reader::count() { return db_.QueryInt("SELECT COUNT(*) FROM ZWAMESSAGE"); }

base::Result<std::vector<msgRow>> reader::messages(int64_t after, int limit) {
  const std::string M = "ZWAMESSAGE", I = "ZWAMEDIAITEM";
  const bool media = !columns(I).empty();
  std::string join;
  if (media) {
    join = has(M, "ZMEDIAITEM") ? " LEFT JOIN ZWAMEDIAITEM i ON i.Z_PK = m.ZMEDIAITEM"
                                : " LEFT JOIN ZWAMEDIAITEM i ON i.ZMESSAGE = m.Z_PK";
  }
  auto mi = [&](const char* name) { return media ? col("i", I, name) : std::string("NULL"); };
  std::string sql = "SELECT m.Z_PK";
  for (const char* c : {"ZCHATSESSION", "ZGROUPMEMBER", "ZISFROMME", "ZMESSAGETYPE", "ZGROUPEVENTTYPE", "ZMESSAGEDATE",
                        "ZTEXT", "ZSTANZAID", "ZFROMJID", "ZPUSHNAME"})
    sql += ", " + col("m", M, c);
  sql += ", " + (media ? std::string("i.Z_PK") : std::string("NULL"));
  for (const char* c : {"ZMEDIALOCALPATH", "ZTITLE", "ZMEDIAURL", "ZVCARDNAME", "ZVCARDSTRING", "ZFILESIZE",
                        "ZMOVIEDURATION", "ZLATITUDE", "ZLONGITUDE", "ZMETADATA"})
    sql += ", " + mi(c);
  sql += " FROM ZWAMESSAGE m" + join + " WHERE m.Z_PK > ? ORDER BY m.Z_PK LIMIT ?";
  std::vector<msgRow> out;
  auto s = db_.Each(
      sql,
      [&](const sqlite::Stmt& st) {
        msgRow r;
        r.pk = st.Int(0);
        r.chat = st.Int(1);
        r.member = st.Int(2);
        r.fromMe = !st.IsNull(3) && st.Int(3) == 1;
        r.msgType = st.Int(4);
        r.groupEvent = st.Int(5);
        r.hasDate = !st.IsNull(6);
        r.date = r.hasDate ? st.Double(6) : 0;
        auto ms = r.hasDate ? appleSecondsToMS(r.date) : std::nullopt;
        if (ms) {
          r.ts = *ms;
          lastTS_ = *ms;
        } else {
          r.hasDate = false;  // a non-finite date counts as none
          r.ts = lastTS_;
        }
        r.text = st.Text(7);
        r.stanza = st.Text(8);
        r.from = st.Text(9);
        r.pushName = st.Text(10);
        r.mediaPK = st.Int(11);
        r.localPath = st.Text(12);
        r.title = st.Text(13);
        r.mediaURL = st.Text(14);
        r.vcardName = st.Text(15);
        r.vcard = st.Text(16);
        r.fileSize = st.Int(17);
        r.duration = st.Double(18);
        r.lat = st.Double(19);
        r.lng = st.Double(20);
        r.metadata = std::string(st.BlobView(21));
        r.quoted = quotedID(r.metadata);
        r.kind = kindFor(r.msgType, r.localPath, r.text);
        out.push_back(std::move(r));
      },
      after, int64_t{limit});
  if (!s) return std::unexpected(s.error());
  return out;
}

contacts contactNames(const base::Context& ctx, iosbackup::Backup& b, const std::filesystem::path& tempDir) {
  contacts c;
  auto f = b.Find(kWhatsAppDomain, "ContactsV2.sqlite");
  if (!f || !*f) return c;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::filesystem::path copy = tempDir / fmt::format("ContactsV2-{}.sqlite", ns);
  struct Remove {
    std::filesystem::path p;
    ~Remove() { ::unlink(p.c_str()); }
  } remove{copy};
  if (!b.ExtractTo(copy, **f)) return c;
  auto db = sqlite::Conn::OpenUntrusted(store::SQLiteURI(copy) + "?mode=ro");
  if (!db) return c;
  (*db)->BindContext(&ctx);
  reader r(**db);
  const std::string T = "ZWAADDRESSBOOKCONTACT";
  r.load(T);
  if (!r.has(T, "ZFULLNAME") || (!r.has(T, "ZWHATSAPPID") && !r.has(T, "ZLID"))) return c;
  auto colOf = [&](const char* name) { return r.has(T, name) ? T + "." + name : std::string("NULL"); };
  (void)(*db)->Each("SELECT ZFULLNAME, " + colOf("ZWHATSAPPID") + ", " + colOf("ZLID") + " FROM " + T,
                    [&](const sqlite::Stmt& st) {
                      std::string name = st.Text(0), pn = st.Text(1), lid = st.Text(2);
                      if (!pn.empty() && pn.find('@') == std::string::npos) pn += "@s.whatsapp.net";
                      if (!lid.empty() && lid.find('@') == std::string::npos) lid += "@lid";
                      if (!pn.empty() && !lid.empty()) c.phoneToHidden[pn] = lid;
                      if (!name.empty()) {
                        if (!pn.empty()) c.names[pn] = name;
                        if (!lid.empty()) c.names[lid] = name;
                      }
                    });
  (*db)->BindContext(nullptr);
  return c;
}

std::string mimeForPath(std::string_view path) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".3gp", "video/3gpp"},
      {".aac", "audio/aac"},
      {".amr", "audio/amr"},
      {".csv", "text/csv"},
      {".doc", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".gif", "image/gif"},
      {".heic", "image/heic"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".m4a", "audio/mp4"},
      {".mov", "video/quicktime"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".txt", "text/plain; charset=utf-8"},
      {".vcf", "text/vcard"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
  };
  auto it = kTypes.find(extOf(path));
  return it == kTypes.end() ? std::string() : it->second;
}

}  // namespace pel::iosimport
