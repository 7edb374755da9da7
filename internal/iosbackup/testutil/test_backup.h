#pragma once
// Builds iPhone backup folders for tests and benchmarks: Manifest.plist (with
// the keybag of an encrypted backup), Info.plist, Manifest.db and the hashed
// file store, plain or encrypted the way the phone's backup does it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/base.h"

namespace pel::iosbackup::testutil {

// A property-list value to write.
struct PValue;
using PArray = std::vector<PValue>;
using PDict = std::vector<std::pair<std::string, PValue>>;  // in this order
struct PData {
  std::string bytes;
};
struct PDate {
  int64_t unixSeconds = 0;
};
struct PUid {
  uint64_t index = 0;
};
struct PValue {
  std::variant<std::string, PData, bool, int64_t, double, PDate, PUid, PArray, PDict> v;
  PValue(const char* s) : v(std::string(s)) {}  // NOLINT: literals read as text
  PValue(std::string s) : v(std::move(s)) {}    // NOLINT
  PValue(PData d) : v(std::move(d)) {}          // NOLINT
  PValue(bool b) : v(b) {}                      // NOLINT
  PValue(int64_t i) : v(i) {}                   // NOLINT
  PValue(int i) : v(int64_t{i}) {}              // NOLINT
  PValue(double d) : v(d) {}                    // NOLINT
  PValue(PDate d) : v(d) {}                     // NOLINT
  PValue(PUid u) : v(u) {}                      // NOLINT
  PValue(PArray a) : v(std::move(a)) {}         // NOLINT
  PValue(PDict d) : v(std::move(d)) {}          // NOLINT
};
std::string BinaryPlist(const PValue& v);
std::string XmlPlist(const PValue& v);

// WhatsApp's shared app-group domain, where its databases and media live.
inline constexpr const char* kWhatsAppDomain = "AppDomainGroup-group.net.whatsapp.WhatsApp.shared";

// One backed-up file (or folder, or link).
struct TestFile {
  std::string domain = kWhatsAppDomain;
  std::string path{};
  std::string content{};
  int64_t flags = 1;  // 1 file, 2 folder, 4 link
  uint32_t protectionClass = 3;
  int64_t modTime = 1700000000;           // Unix seconds; 0 leaves LastModified out
  bool flat = false;                      // content at <id> instead of <id[0:2]>/<id>
  bool noContent = false;                 // a catalogue row only
  std::optional<std::string> metadata{};  // the "file" blob as given
  std::optional<int64_t> size{};          // the recorded Size, when not the content's
  std::optional<std::string> fileID{};    // the catalogue's fileID, when not the real one
};

struct BackupSpec {
  std::string udid = "00008030-001A2B3C4D5E6F70";
  std::string deviceName = "Test iPhone";
  std::string productType = "iPhone14,2";
  std::string productVersion = "17.4";
  int64_t date = 1709648520;  // Unix seconds of the backup; 0 for none
  std::string password;       // empty: a plain backup
  uint32_t iterations = 1;    // ITER of the keybag (the phone uses 10,000,000)
  uint32_t dpic = 1;          // DPIC of the keybag; 0 leaves DPSL out
  bool encryptManifest = true;
  bool infoPlist = true;
  std::vector<TestFile> files;
};

// Writes the backup into dir (made when missing). Returns an error for a
// failure of the machine (files, SQLite, OpenSSL).
[[nodiscard]] base::Status MakeBackup(const std::filesystem::path& dir, const BackupSpec& spec);

// The pieces, for tests of one step.
std::string KeybagRecord(std::string_view tag, std::string_view value);
std::string BigEndian32(uint32_t v);
// A keybag whose class keys (class → 32-byte key) are wrapped with the password
// key derived from password.
std::string MakeKeybag(std::string_view password, uint32_t iterations, uint32_t dpic,
                       const std::map<uint32_t, std::string>& classKeys);
// The class key the test library uses for a protection class.
std::string ClassKey(uint32_t cls);
// AES-CBC with a zero IV and PKCS#7 padding.
std::string AesCbcEncrypt(std::string_view key, std::string_view plain);
// A file's metadata as the phone writes it: a keyed archive of an MBFile.
// encryptionKey is the field's whole value (4 bytes of class, then the wrapped key).
std::string FileMetadata(int64_t size, std::optional<int64_t> protectionClass, int64_t modTime,
                         std::optional<std::string> encryptionKey);
// The encryption key field of a file: class, little-endian, then key wrapped with the class key.
std::string EncryptionKeyField(uint32_t cls, std::string_view fileKey);

}  // namespace pel::iosbackup::testutil
