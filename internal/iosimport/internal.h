#pragma once
// The import's own pieces, shared between its files and its tests.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/iosbackup/iosbackup.h"
#include "internal/iosimport/iosimport.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/db.h"
#include "internal/store/vault.h"

namespace pel::iosimport {

// The backup domain of WhatsApp's shared app-group container.
inline constexpr std::string_view kWhatsAppDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";
inline constexpr int kPageRows = 2000;
inline constexpr int64_t kHoldBackMS = 604'800'000;  // 7 days

// ---- Reading WhatsApp's databases

struct chatRow {
  int64_t pk = 0;
  std::string jid;
  std::string name;
  std::string ctype;  // group, broadcast, status, newsletter or individual
  int64_t created = 0;
};

struct msgRow {
  int64_t pk = 0;
  int64_t chat = 0;
  int64_t member = 0;
  int64_t mediaPK = 0;
  bool fromMe = false;
  int64_t msgType = 0;
  int64_t groupEvent = 0;
  int64_t ts = 0;  // Unix ms
  std::string text, stanza, from, pushName, kind;
  std::string localPath, title, mediaURL, vcardName, vcard;
  int64_t fileSize = 0;
  double duration = 0, lat = 0, lng = 0;
  std::string quoted;
  double date = 0;  // seconds since 2001 as read
  bool hasDate = false;
  std::string metadata;
};

// The open chat database and the columns found in it.
class reader {
 public:
  explicit reader(sqlite::Conn& db) : db_(db) {}
  // Files the table's columns; a missing table, a view or a failed read has none.
  void load(const std::string& table);
  const std::set<std::string>& columns(const std::string& table) const;
  bool has(const std::string& table, const std::string& col) const { return columns(table).count(col) > 0; }

  [[nodiscard]] base::Result<std::vector<chatRow>> chats();
  std::string storeUUID();
  [[nodiscard]] base::Result<std::map<std::string, std::string>> pushNames();
  [[nodiscard]] base::Result<std::map<int64_t, std::string>> members();
  [[nodiscard]] base::Result<int64_t> count();
  [[nodiscard]] base::Result<std::vector<msgRow>> messages(int64_t after, int limit);

 private:
  std::string col(const std::string& alias, const std::string& table, const std::string& name) const;
  sqlite::Conn& db_;
  std::map<std::string, std::set<std::string>> cols_;
  int64_t lastTS_ = 0;
};

std::string chatType(std::string_view jid);
std::string kindFor(int64_t msgType, std::string_view mediaPath, std::string_view text);
std::string quotedID(std::string_view metadata);
// The extension as the kind rules take it: from the last dot with no slash or
// backslash after it, lower-cased; "" when none.
std::string extOf(std::string_view path);
// The MIME type of a path's extension; "" when unknown.
std::string mimeForPath(std::string_view path);
// Seconds since 2001 to Unix ms, rounded half away from zero and kept within
// what a time of the archive can hold; nullopt for a non-finite date.
std::optional<int64_t> appleSecondsToMS(double seconds);

struct contacts {
  std::map<std::string, std::string> names;          // address → full name
  std::map<std::string, std::string> phoneToHidden;  // pn address → lid address
};
// Reads ContactsV2.sqlite of the backup through a copy in tempDir (removed
// before it returns). Every failure gives what was read so far.
contacts contactNames(const base::Context& ctx, iosbackup::Backup& b, const std::filesystem::path& tempDir);

// ---- Raw events

// The "chatstorage_rows" payload of one page.
std::string rawBatch(const std::vector<msgRow>& rows, const std::map<int64_t, chatRow>& chats,
                     const std::map<int64_t, std::string>& members, int64_t backupRawID);
// The "ios_backup_import" payload.
std::string importPayload(const std::string& dir, const iosbackup::Info& info, const iosbackup::File& chatStorage);

// A JSON writer that writes what an import keeps: compact, <, >, & and the line
// separators escaped, invalid UTF-8 as U+FFFD, reals in their shortest form
// (exponent below 1e-6 and from 1e21 on), non-finite reals as null.
class jsonOut {
 public:
  jsonOut& beginObject();
  jsonOut& endObject();
  jsonOut& beginArray();
  jsonOut& endArray();
  jsonOut& key(std::string_view k);
  jsonOut& str(std::string_view s);
  jsonOut& num(int64_t v);
  jsonOut& real(double v);
  jsonOut& boolean(bool b);
  jsonOut& null();
  const std::string& text() const { return s_; }

 private:
  void sep();
  std::string s_;
  bool first_ = true;
};
// RFC 3339 with the offset; fraction digits only as needed; local zone or UTC.
std::string rfc3339(Time t, bool local);

// ---- Writing rows

// What one import holds for its row writes.
struct importState {
  std::map<int64_t, chatRow> chats;
  std::set<int64_t> untracked;
  std::map<int64_t, int64_t> heldBack;
  std::map<int64_t, std::string> members;
  std::string backupRef;
  int64_t backupRawID = 0;
  int64_t holdLimit = 0;
  bool skipMedia = false;
  Result res;
};

struct stored {
  std::string sha;
  int64_t size = 0;
  std::string rel;
};
struct pageFiles {
  std::map<int64_t, stored> files;
  std::map<int64_t, std::string> failures;
};

[[nodiscard]] Status writeChatsAndNames(store::Tx& tx, importState& st, const std::vector<chatRow>& rows,
                                        const std::map<std::string, std::string>& pushNames, const contacts& c,
                                        const ExportLinks& links);
std::set<int64_t> untrackedChats(store::Tx& tx, const std::vector<chatRow>& rows);
// The page's files copied into the vault through the claim, before the
// page's write.
pageFiles copyPageMedia(iosbackup::Backup& b, store::VaultClaim& claim, const std::vector<msgRow>& rows,
                        const std::map<std::string, iosbackup::File>& listing, const importState& st);
[[nodiscard]] Status writePage(store::Tx& tx, importState& st, const std::vector<msgRow>& rows, const pageFiles& pf);

}  // namespace pel::iosimport
