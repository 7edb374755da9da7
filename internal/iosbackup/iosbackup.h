#pragma once
// Reading iPhone backups: finding them and their facts, opening one (plain or
// protected by a password), and reading the files it holds. Nothing here
// writes to a backup or to the archive.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.h"

namespace pel::sqlite {
class Conn;
class Stmt;
}  // namespace pel::sqlite

namespace pel::iosbackup {

using base::Result;
using base::Status;

// Error values of the reader; wrapped texts begin with the value's own text.
inline constexpr base::Sentinel kPasswordRequired{"iosbackup: backup is encrypted; password required"};
inline constexpr base::Sentinel kWrongPassword{"iosbackup: wrong backup password"};
inline constexpr base::Sentinel kCorruptBackup{"iosbackup: corrupt backup data"};
inline constexpr base::Sentinel kUnsupportedFormat{"iosbackup: unsupported backup format"};
inline constexpr base::Sentinel kNotBackupDir{"iosbackup: not an iOS backup directory"};
inline constexpr base::Sentinel kNotRegularFile{"iosbackup: not a regular file"};
inline constexpr base::Sentinel kUnwrapIntegrity{"iosbackup: AES key unwrap integrity check failed"};

// An error's text as a person reads it: the "iosbackup: " that marks this
// reader's texts in the error values and the log is left out, wherever in the
// chain it stands.
std::string PlainText(const base::Error& e);

// A point in time; the epoch itself (Time{}) stands for "unknown".
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The facts of one backup folder.
struct Info {
  std::string UDID;  // never empty after a successful ReadInfo (falls back to the folder's name)
  std::string DeviceName;
  std::string ProductType;  // such as "iPhone14,2"
  std::string ProductVersion;
  Time LastBackup{};  // Time{} when unknown
  bool Encrypted = false;
  std::string Dir;  // the folder exactly as given
};

// The places where backups are kept on this computer that exist as folders:
// the Apple MobileSync folders under USERPROFILE (else the home folder) and
// under APPDATA (else the profile's AppData/Roaming), then the one under the
// XDG data folder (XDG_DATA_HOME, else ~/.local/share), where Linux backup tools
// keep them. Never fails; may be empty. Any thread.
std::vector<std::string> DefaultBackupRoots();
// The same, with the environment and the home folder handed in (for tests).
std::vector<std::string> defaultBackupRoots(const std::function<std::string(const char*)>& getenv,
                                            const std::string& home);

// The backups directly under root (each a folder holding a regular file
// Manifest.db or Manifest.plist), newest first; equal times by folder in byte
// order, undated last. A backup whose facts can't be read is listed with Dir and
// UDID (its folder's name) alone. Fails only when root can't be read. Any thread.
[[nodiscard]] Result<std::vector<Info>> ListBackups(const std::string& root);

// The facts of one backup folder from Manifest.plist, Info.plist and
// Status.plist. Errors: "iosbackup: reading <plist>: <cause>", kUnsupportedFormat
// (only the old Manifest.mbdb layout), kNotBackupDir. Any thread.
[[nodiscard]] Result<Info> ReadInfo(const std::string& dir);

// The file ID of a backed-up file: lower-case hex SHA-1 of domain "-" path.
std::string FileID(std::string_view domain, std::string_view relativePath);

// A stream of plain bytes. Read fills at most n bytes and returns how many; 0
// (for n > 0) is the end, and an error stays for every later Read. Close
// releases the source once; later calls return success.
class Stream {
 public:
  virtual ~Stream() = default;
  [[nodiscard]] virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status Close() = 0;
};

// One row of the backup's catalogue with its decoded metadata.
struct File {
  std::string FileID;
  std::string Domain;
  std::string RelativePath;
  int64_t Flags = 0;  // 1 a regular file, 2 a folder, 4 a link
  int64_t Size = 0;   // recorded plain size
  Time ModTime{};
  int64_t ProtectionClass = 0;
  // Kept by the reader for opening the file; meaningful only in an encrypted
  // backup.
  std::string encKey;  // the file's wrapped key
  int64_t keyClass = 0;
  std::optional<base::Error> metaErr;  // why the metadata couldn't be read
};

struct keybag;
class Secret;

// An opened backup. Methods other than Close are used by one thread at a time;
// Close may be called from any thread, any number of times.
class Backup {
 public:
  ~Backup();
  Backup(const Backup&) = delete;
  Backup& operator=(const Backup&) = delete;

  // Closes the catalogue, deletes its decrypted copy and wipes every unwrapped
  // key. The work is done once; every call returns its result.
  Status Close();

  const iosbackup::Info& Info() const { return info_; }
  bool Encrypted() const { return kb_ != nullptr; }

  // The file of that domain and path (folders and links included), or nullopt.
  // Errors: "iosbackup: querying Manifest.db: <cause>", "iosbackup: reading
  // Manifest.db row: <cause>".
  [[nodiscard]] Result<std::optional<File>> Find(std::string_view domain, std::string_view relativePath);
  // The regular files of a domain whose path begins (byte for byte) with
  // prefix, by domain and path. Empty domain or prefix: no condition.
  [[nodiscard]] Result<std::vector<File>> Files(std::string_view domain, std::string_view prefix);
  // The plain content of a regular file, decrypted with its own key in an
  // encrypted backup. Errors: kNotRegularFile for a folder or link (in the
  // catalogue or on disk), kCorruptBackup for a bad file ID or missing key, the
  // unwrap failure, or the open failure of the content.
  [[nodiscard]] Result<std::unique_ptr<Stream>> OpenFile(const File& f);
  // Writes the plain content to dest (its folder made, 0755) through a
  // temporary file renamed into place, with the file's modified time. A failed
  // copy leaves no temporary file.
  [[nodiscard]] Status ExtractTo(const std::filesystem::path& dest, const File& f);

 private:
  friend Result<std::unique_ptr<Backup>> Open(const base::Context& ctx, const std::string& dir,
                                              std::string_view password, const std::string& tempDir);
  Backup();
  Result<std::vector<File>> query(std::string_view domain, std::string_view prefix, bool regularOnly);
  Result<std::optional<File>> findOne(std::string_view sql, std::string_view a, std::string_view b, int nargs);
  Result<File> scanFile(const sqlite::Stmt& st);
  Result<Secret> fileKey(const File& f);

  iosbackup::Info info_;
  std::string dir_;
  std::unique_ptr<sqlite::Conn> db_;
  std::unique_ptr<keybag> kb_;
  std::string tempDB_;
  std::once_flag closeOnce_;
  Status closeErr_;
};

// Opens a backup folder of the layout since iOS 10. For an encrypted backup
// the password unlocks the keybag (one key derivation at the keybag's
// iteration counts, seconds of work) and an encrypted Manifest.db is decrypted
// into tempDir (empty: the system's temporary folder) as a 0600 file named
// "iosbackup-manifest-*.db", deleted by Close and on every failure. The
// catalogue is opened read-only with SQLite's defensive settings and its reads
// are bound to ctx. Errors, in this order of precedence: ReadInfo's, kNotBackupDir
// or kUnsupportedFormat, kPasswordRequired, kCorruptBackup, kWrongPassword,
// "iosbackup: unwrapping ManifestKey: <cause>", "iosbackup: opening <path>:
// <cause>", kUnsupportedFormat (no Files table, not SQLite), or ctx's error.
// The password is never copied into an error or a log. Any thread.
[[nodiscard]] Result<std::unique_ptr<Backup>> Open(const base::Context& ctx, const std::string& dir,
                                                   std::string_view password, const std::string& tempDir);

}  // namespace pel::iosbackup
