#include "internal/iosbackup/testutil/test_backup.h"

#include <openssl/evp.h>
#include <plist/plist.h>

#include <cstdlib>

#include "internal/iosbackup/crypto.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/sqlite/sqlite.h"

namespace pel::iosbackup::testutil {
namespace fs = std::filesystem;
using base::Fail;
using base::Status;

namespace {

plist_t toPlist(const PValue& v) {
  struct Visit {
    plist_t operator()(const std::string& s) const { return plist_new_string(s.c_str()); }
    plist_t operator()(const PData& d) const { return plist_new_data(d.bytes.data(), d.bytes.size()); }
    plist_t operator()(bool b) const { return plist_new_bool(b ? 1 : 0); }
    plist_t operator()(int64_t i) const { return plist_new_uint(static_cast<uint64_t>(i)); }
    plist_t operator()(double d) const { return plist_new_real(d); }
    plist_t operator()(PDate d) const { return plist_new_date(static_cast<int32_t>(d.unixSeconds - 978307200), 0); }
    plist_t operator()(PUid u) const { return plist_new_uid(u.index); }
    plist_t operator()(const PArray& a) const {
      plist_t arr = plist_new_array();
      for (const auto& e : a) plist_array_append_item(arr, toPlist(e));
      return arr;
    }
    plist_t operator()(const PDict& d) const {
      plist_t dict = plist_new_dict();
      for (const auto& [k, e] : d) plist_dict_set_item(dict, k.c_str(), toPlist(e));
      return dict;
    }
  };
  return std::visit(Visit{}, v.v);
}

std::string sha256(std::string_view s) { return base::Sha256(s); }

Status writeFile(const fs::path& path, std::string_view data) {
  if (auto s = base::MakeDirs(path.parent_path()); !s) return s;
  return base::WriteFileAtomic(path, data);
}

}  // namespace

namespace {

std::string serialize(const PValue& v, void (*to)(plist_t, char**, uint32_t*), void (*release)(char*)) {
  plist_t p = toPlist(v);
  char* out = nullptr;
  uint32_t n = 0;
  to(p, &out, &n);
  std::string s(out ? out : "", out ? n : 0);
  release(out);
  plist_free(p);
  return s;
}

}  // namespace

std::string BinaryPlist(const PValue& v) { return serialize(v, plist_to_bin, plist_to_bin_free); }
std::string XmlPlist(const PValue& v) { return serialize(v, plist_to_xml, plist_to_xml_free); }

std::string BigEndian32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}

std::string KeybagRecord(std::string_view tag, std::string_view value) {
  return std::string(tag) + BigEndian32(static_cast<uint32_t>(value.size())) + std::string(value);
}

std::string ClassKey(uint32_t cls) { return sha256("class key " + std::to_string(cls)); }

std::string MakeKeybag(std::string_view password, uint32_t iterations, uint32_t dpic,
                       const std::map<uint32_t, std::string>& classKeys) {
  const std::string salt = sha256("salt").substr(0, 20);
  const std::string dpsl = sha256("dpsl").substr(0, 20);
  Secret stretched;
  std::string_view pw = password;
  if (dpic > 0) {
    stretched = *pbkdf2(Digest::kSha256, password, dpsl, dpic, 32);
    pw = stretched.view();
  }
  Secret pk = *pbkdf2(Digest::kSha1, pw, salt, iterations, 32);
  std::string kb;
  kb += KeybagRecord("VERS", BigEndian32(4));
  kb += KeybagRecord("TYPE", BigEndian32(1));
  kb += KeybagRecord("UUID", sha256("keybag uuid").substr(0, 16));
  kb += KeybagRecord("HMCK", std::string(40, 'h'));
  kb += KeybagRecord("WRAP", BigEndian32(0));
  kb += KeybagRecord("SALT", salt);
  kb += KeybagRecord("ITER", BigEndian32(iterations));
  if (dpic > 0) {
    kb += KeybagRecord("DPWT", BigEndian32(1));
    kb += KeybagRecord("DPIC", BigEndian32(dpic));
    kb += KeybagRecord("DPSL", dpsl);
  }
  for (const auto& [cls, key] : classKeys) {
    kb += KeybagRecord("UUID", sha256("class uuid " + std::to_string(cls)).substr(0, 16));
    kb += KeybagRecord("CLAS", BigEndian32(cls));
    kb += KeybagRecord("WRAP", BigEndian32(3));
    kb += KeybagRecord("KTYP", BigEndian32(0));
    kb += KeybagRecord("WPKY", *aesKeyWrap(pk.view(), key));
  }
  return kb;
}

std::string AesCbcEncrypt(std::string_view key, std::string_view plain) {
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_cbc() : key.size() == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[16] = {};
  EVP_EncryptInit_ex(ctx, c, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
  std::string out(plain.size() + 16, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(ctx, o, &n, reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, o + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

std::string EncryptionKeyField(uint32_t cls, std::string_view fileKey) {
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>(cls >> (8 * i));
  return f + *aesKeyWrap(ClassKey(cls), fileKey);
}

std::string FileMetadata(int64_t size, std::optional<int64_t> protectionClass, int64_t modTime,
                         std::optional<std::string> encryptionKey) {
  PDict record{{"$class", PUid{2}}, {"Size", size}, {"Mode", 33188}, {"Birth", modTime}};
  if (protectionClass) record.push_back({"ProtectionClass", *protectionClass});
  if (modTime != 0) record.push_back({"LastModified", modTime});
  PArray objects{"$null", PValue(std::move(record)),
                 PDict{{"$classname", "MBFile"}, {"$classes", PArray{"MBFile", "NSObject"}}}};
  if (encryptionKey) {
    auto& rec = std::get<PDict>(objects[1].v);
    rec.push_back({"EncryptionKey", PUid{3}});
    objects.push_back(PDict{{"$class", PUid{4}}, {"NS.data", PData{*encryptionKey}}});
    objects.push_back(
        PDict{{"$classname", "NSMutableData"}, {"$classes", PArray{"NSMutableData", "NSData", "NSObject"}}});
  }
  PDict top{{"$version", 100000},
            {"$archiver", "NSKeyedArchiver"},
            {"$top", PDict{{"root", PUid{1}}}},
            {"$objects", std::move(objects)}};
  return BinaryPlist(PValue(std::move(top)));
}

Status MakeBackup(const fs::path& dir, const BackupSpec& spec) {
  if (auto s = base::MakeDirs(dir); !s) return s;
  const bool encrypted = !spec.password.empty();

  // The catalogue, made in a scratch file first.
  const fs::path scratch = dir / ".Manifest.db.building";
  std::error_code ec;
  fs::remove(scratch, ec);
  {
    auto db = sqlite::Conn::Open("file://" + scratch.string());
    if (!db) return std::unexpected(db.error());
    if (auto s = (*db)->ExecScript(
            "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);"
            "CREATE INDEX FilesDomainIdx ON Files(domain);"
            "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
            "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
            "BEGIN;");
        !s)
      return s;
    for (const TestFile& f : spec.files) {
      const std::string realID = FileID(f.domain, f.path);
      const std::string id = f.fileID.value_or(realID);
      std::optional<std::string> encKey;
      std::string stored = f.content;
      if (encrypted && f.flags == 1) {
        std::string fileKey = sha256("file key " + f.domain + "/" + f.path);
        encKey = EncryptionKeyField(f.protectionClass, fileKey);
        stored = AesCbcEncrypt(fileKey, f.content);
      }
      std::string meta = f.metadata.value_or(
          FileMetadata(f.size.value_or(static_cast<int64_t>(f.content.size())), f.protectionClass, f.modTime, encKey));
      if (auto s =
              (*db)->Exec("INSERT INTO Files VALUES(?,?,?,?,?)", id, f.domain, f.path, f.flags, sqlite::Blob{meta});
          !s)
        return s;
      if (f.flags != 1 || f.noContent) continue;
      fs::path at = f.flat ? dir / realID : dir / realID.substr(0, 2) / realID;
      if (auto s = writeFile(at, stored); !s) return s;
    }
    if (auto s = (*db)->ExecScript("COMMIT;"); !s) return s;
  }
  auto plainDB = base::ReadFile(scratch);
  fs::remove(scratch, ec);
  if (!plainDB) return std::unexpected(plainDB.error());

  PDict lockdown{{"UniqueDeviceID", spec.udid},
                 {"DeviceName", spec.deviceName},
                 {"ProductType", spec.productType},
                 {"ProductVersion", spec.productVersion}};
  PDict manifest{{"Version", "10.0"}, {"IsEncrypted", encrypted}, {"Lockdown", PValue(lockdown)}};
  if (spec.date != 0) manifest.push_back({"Date", PDate{spec.date}});
  std::string dbBytes = *plainDB;
  if (encrypted) {
    std::map<uint32_t, std::string> classKeys;
    for (uint32_t c = 1; c <= 11; ++c) classKeys[c] = ClassKey(c);
    manifest.push_back({"BackupKeyBag", PData{MakeKeybag(spec.password, spec.iterations, spec.dpic, classKeys)}});
    if (spec.encryptManifest) {
      std::string manifestKey = sha256("manifest key");
      manifest.push_back({"ManifestKey", PData{EncryptionKeyField(4, manifestKey)}});
      dbBytes = AesCbcEncrypt(manifestKey, *plainDB);
    }
  }
  if (auto s = writeFile(dir / "Manifest.db", dbBytes); !s) return s;
  if (auto s = writeFile(dir / "Manifest.plist", BinaryPlist(PValue(std::move(manifest)))); !s) return s;
  if (spec.infoPlist) {
    PDict info{{"Device Name", spec.deviceName},   {"Display Name", spec.deviceName},
               {"Unique Identifier", spec.udid},   {"Target Identifier", spec.udid},
               {"Product Type", spec.productType}, {"Product Version", spec.productVersion}};
    if (spec.date != 0) info.push_back({"Last Backup Date", PDate{spec.date}});
    if (auto s = writeFile(dir / "Info.plist", XmlPlist(PValue(std::move(info)))); !s) return s;
  }
  return {};
}

}  // namespace pel::iosbackup::testutil
