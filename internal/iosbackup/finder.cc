#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "internal/iosbackup/crypto.h"
#include "internal/iosbackup/iosbackup.h"
#include "internal/iosbackup/plist.h"

namespace pel::iosbackup {
namespace fs = std::filesystem;
using base::Fail;

namespace {

// Lexically cleaned, without a trailing separator (the root stays "/").
std::string cleanPath(const std::string& p) {
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The Lockdown fields of Manifest.plist.
void fromManifest(const Dict& m, Info& info) {
  info.Encrypted = boolValue(lookup(m, "IsEncrypted"));
  if (const Value* d = lookup(m, "Date"); d != nullptr) {
    if (auto t = std::get_if<Date>(&d->v)) info.LastBackup = t->t;
  }
  const Value* lockdown = lookup(m, "Lockdown");
  if (lockdown == nullptr || lockdown->dict() == nullptr) return;
  const Dict& l = *lockdown->dict();
  info.UDID = stringValue(lookup(l, "UniqueDeviceID"));
  info.DeviceName = stringValue(lookup(l, "DeviceName"));
  info.ProductType = stringValue(lookup(l, "ProductType"));
  info.ProductVersion = stringValue(lookup(l, "ProductVersion"));
}

// Info.plist's values replace the ones read so far when they are not empty.
void fromInfoPlist(const Dict& d, Info& info) {
  auto first = [&](std::initializer_list<const char*> keys) {
    for (const char* k : keys) {
      std::string v = stringValue(lookup(d, k));
      if (!v.empty()) return v;
    }
    return std::string();
  };
  if (auto v = first({"Unique Identifier", "Target Identifier"}); !v.empty()) info.UDID = v;
  if (auto v = first({"Device Name", "Display Name"}); !v.empty()) info.DeviceName = v;
  if (auto v = first({"Product Type"}); !v.empty()) info.ProductType = v;
  if (auto v = first({"Product Version"}); !v.empty()) info.ProductVersion = v;
  if (const Value* lb = lookup(d, "Last Backup Date"); lb != nullptr) {
    if (auto t = std::get_if<Date>(&lb->v); t != nullptr && t->t != Time{}) info.LastBackup = t->t;
  }
}

}  // namespace

std::vector<std::string> defaultBackupRoots(const std::function<std::string(const char*)>& getenv,
                                            const std::string& home) {
  std::vector<std::string> candidates;
  std::string profile = getenv("USERPROFILE");
  if (profile.empty()) profile = home;
  if (!profile.empty()) candidates.push_back((fs::path(profile) / "Apple" / "MobileSync" / "Backup").string());
  std::string appData = getenv("APPDATA");
  if (appData.empty() && !profile.empty()) appData = (fs::path(profile) / "AppData" / "Roaming").string();
  if (!appData.empty()) candidates.push_back((fs::path(appData) / "Apple Computer" / "MobileSync" / "Backup").string());
  // Where backup tools on Linux keep them.
  std::string xdg = getenv("XDG_DATA_HOME");
  if (xdg.empty() && !home.empty()) xdg = (fs::path(home) / ".local" / "share").string();
  if (!xdg.empty()) candidates.push_back((fs::path(xdg) / "MobileSync" / "Backup").string());

  std::vector<std::string> roots;
  for (const auto& c : candidates) {
    std::string p = cleanPath(c);
    if (std::find(roots.begin(), roots.end(), p) != roots.end()) continue;
    if (isDir(p)) roots.push_back(p);
  }
  return roots;
}

std::vector<std::string> DefaultBackupRoots() {
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  return defaultBackupRoots(env, env("HOME"));
}

Result<Info> ReadInfo(const std::string& dir) {
  Info info;
  info.Dir = dir;
  const fs::path d(dir);
  const bool hasDB = isFile(d / "Manifest.db");
  auto manifest = readPlistFile(d / "Manifest.plist");
  if (!manifest && !manifest.error().Is(base::kNotFound))
    return Fail("iosbackup: reading " + (d / "Manifest.plist").string(), manifest.error());
  if (!manifest && !hasDB) {
    if (isFile(d / "Manifest.mbdb"))
      return Fail(wrapped(kUnsupportedFormat, dir + " uses the pre-iOS 10 Manifest.mbdb layout"));
    return Fail(wrapped(kNotBackupDir, dir));
  }
  if (manifest) fromManifest(*manifest, info);
  if (auto i = readPlistFile(d / "Info.plist"); i) fromInfoPlist(*i, info);
  if (info.LastBackup == Time{}) {
    if (auto st = readPlistFile(d / "Status.plist"); st) {
      if (const Value* v = lookup(*st, "Date"); v != nullptr) {
        if (auto t = std::get_if<Date>(&v->v)) info.LastBackup = t->t;
      }
    }
  }
  if (info.UDID.empty()) info.UDID = fs::path(cleanPath(dir)).filename().string();
  return info;
}

Result<std::vector<Info>> ListBackups(const std::string& root) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return std::unexpected(base::OSError("read", root, ec.value()));
  std::sort(names.begin(), names.end());
  std::vector<Info> out;
  for (const auto& name : names) {
    std::string path = (fs::path(root) / name).string();
    if (!isDir(path)) continue;
    if (!isFile(fs::path(path) / "Manifest.db") && !isFile(fs::path(path) / "Manifest.plist")) continue;
    auto info = ReadInfo(path);
    if (info) {
      out.push_back(std::move(*info));
    } else {
      Info bare;
      bare.Dir = path;
      bare.UDID = name;
      out.push_back(std::move(bare));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Info& a, const Info& b) {
    if (a.LastBackup != b.LastBackup) return a.LastBackup > b.LastBackup;
    return a.Dir < b.Dir;
  });
  return out;
}

std::string FileID(std::string_view domain, std::string_view relativePath) {
  std::string s;
  s.reserve(domain.size() + 1 + relativePath.size());
  s.append(domain).append("-").append(relativePath);
  return base::Hex(base::Sha1(s));
}

std::string PlainText(const base::Error& e) {
  constexpr std::string_view kMark = "iosbackup: ";
  std::string out;
  std::string_view text = e.Message();
  for (size_t at; (at = text.find(kMark)) != std::string_view::npos; text.remove_prefix(at + kMark.size()))
    out.append(text.substr(0, at));
  out.append(text);
  return out;
}

}  // namespace pel::iosbackup
