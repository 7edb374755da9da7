#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

#include "internal/iosimport/internal.h"

namespace pel::iosimport {

void jsonOut::sep() {
  if (!first_) s_.push_back(',');
  first_ = false;
}

jsonOut& jsonOut::beginObject() {
  sep();
  s_.push_back('{');
  first_ = true;
  return *this;
}
jsonOut& jsonOut::endObject() {
  s_.push_back('}');
  first_ = false;
  return *this;
}
jsonOut& jsonOut::beginArray() {
  sep();
  s_.push_back('[');
  first_ = true;
  return *this;
}
jsonOut& jsonOut::endArray() {
  s_.push_back(']');
  first_ = false;
  return *this;
}

jsonOut& jsonOut::key(std::string_view k) {
  str(k);
  s_.push_back(':');
  first_ = true;  // the value follows without a comma
  return *this;
}

jsonOut& jsonOut::str(std::string_view in) {
  sep();
  s_.push_back('"');
  size_t i = 0;
  while (i < in.size()) {
    char32_t r = base::DecodeRune(in, i);
    switch (r) {
      case '"':
        s_ += "\\\"";
        break;
      case '\\':
        s_ += "\\\\";
        break;
      case '\n':
        s_ += "\\n";
        break;
      case '\r':
        s_ += "\\r";
        break;
      case '\t':
        s_ += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        s_ += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        break;
      default:
        if (r < 0x20) {
          s_ += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
        } else {
          base::AppendRune(s_, r);
        }
    }
  }
  s_.push_back('"');
  return *this;
}

jsonOut& jsonOut::num(int64_t v) {
  sep();
  s_ += std::to_string(v);
  return *this;
}

jsonOut& jsonOut::real(double v) {
  if (!std::isfinite(v)) return null();  // JSON has no infinity; the row keeps going
  sep();
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (sci) {
    // Two exponent digits stay, except that e-07 is written e-7.
    size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') t.erase(n - 2, 1);
  }
  s_ += t;
  return *this;
}

jsonOut& jsonOut::boolean(bool b) {
  sep();
  s_ += b ? "true" : "false";
  return *this;
}

jsonOut& jsonOut::null() {
  sep();
  s_ += "null";
  return *this;
}

std::string rfc3339(Time t, bool local) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t ns = (t - secs).count();
  std::time_t s = secs.time_since_epoch().count();
  std::tm tm{};
  if (local) {
    ::tzset();
    ::localtime_r(&s, &tm);
  } else {
    ::gmtime_r(&s, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string rawBatch(const std::vector<msgRow>& rows, const std::map<int64_t, chatRow>& chats,
                     const std::map<int64_t, std::string>& members, int64_t backupRawID) {
  jsonOut j;
  j.beginObject().key("backup_raw_id").num(backupRawID).key("rows").beginArray();
  for (const msgRow& r : rows) {
    j.beginObject().key("pk").num(r.pk);
    auto chat = chats.find(r.chat);
    if (chat != chats.end() && !chat->second.jid.empty()) j.key("chat").str(chat->second.jid);
    j.key("chat_pk").num(r.chat);
    auto member = members.find(r.member);
    if (member != members.end() && !member->second.empty()) j.key("member").str(member->second);
    j.key("from_me").boolean(r.fromMe).key("type").num(r.msgType);
    if (r.groupEvent != 0) j.key("group_event").num(r.groupEvent);
    j.key("date");
    if (r.hasDate) {
      j.real(r.date);
    } else {
      j.null();
    }
    auto text = [&](const char* k, const std::string& v) {
      if (!v.empty()) j.key(k).str(v);
    };
    text("text", r.text);
    text("stanza", r.stanza);
    text("from", r.from);
    text("push_name", r.pushName);
    if (r.mediaPK != 0) j.key("media_pk").num(r.mediaPK);
    text("local_path", r.localPath);
    text("title", r.title);
    text("media_url", r.mediaURL);
    text("vcard_name", r.vcardName);
    text("vcard", r.vcard);
    if (r.fileSize != 0) j.key("file_size").num(r.fileSize);
    if (r.duration != 0) j.key("duration").real(r.duration);
    if (r.lat != 0) j.key("lat").real(r.lat);
    if (r.lng != 0) j.key("lng").real(r.lng);
    if (!r.metadata.empty()) j.key("metadata").str(base::Base64Encode(r.metadata));
    j.endObject();
  }
  j.endArray().key("table").str("ZWAMESSAGE+ZWAMEDIAITEM").endObject();
  return j.text();
}

std::string importPayload(const std::string& dir, const iosbackup::Info& info, const iosbackup::File& chatStorage) {
  jsonOut j;
  j.beginObject()
      .key("backup")
      .str(dir)
      .key("backup_date")
      .str(rfc3339(info.LastBackup, false))
      .key("device")
      .str(info.DeviceName)
      .key("encrypted")
      .boolean(info.Encrypted)
      .key("file_id")
      .str(chatStorage.FileID)
      .key("size")
      .num(chatStorage.Size)
      .key("udid")
      .str(info.UDID)
      .endObject();
  return j.text();
}

std::string ResultJSON(const Result& r) {
  jsonOut j;
  auto list = [&](const std::vector<std::string>& v) {
    j.beginArray();
    for (const auto& s : v) j.str(s);
    j.endArray();
  };
  j.beginObject().key("Device").str(r.Device).key("BackupDate").str(rfc3339(r.BackupDate, false));
  j.key("Chats").num(r.Chats).key("Messages").num(r.Messages).key("Inserted").num(r.Inserted);
  j.key("Merged").num(r.Merged).key("Media").num(r.Media).key("MediaStored").num(r.MediaStored);
  j.key("MediaNotInBackup").num(r.MediaNotInBackup).key("MediaUnreadable").num(r.MediaUnreadable);
  j.key("MediaSkipped").num(r.MediaSkipped);
  if (!r.MediaErrors.empty()) {
    j.key("MediaErrors");
    list(r.MediaErrors);
  }
  j.key("SkippedNoChat").num(r.SkippedNoChat).key("RowsFailed").num(r.RowsFailed);
  if (!r.RowErrors.empty()) {
    j.key("RowErrors");
    list(r.RowErrors);
  }
  j.key("HeldBack").num(r.HeldBack).key("HeldBackChats").num(r.HeldBackChats).key("LinkedExports");
  if (r.LinkedExports.empty()) {
    j.null();
  } else {
    list(r.LinkedExports);
  }
  j.key("Oldest").str(rfc3339(r.Oldest, true)).key("Newest").str(rfc3339(r.Newest, true)).endObject();
  return j.text();
}

}  // namespace pel::iosimport
