#include "cmd/pellistan/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/base.h"

namespace pel::cmd {
namespace fs = std::filesystem;
using base::Fail;

namespace {

constexpr std::string_view kSettingsFile = "pellistan.json";

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

// The characters that "\n", "\t", "\r", "\b" and "\f" of a Windows path typed
// with single backslashes (D:\new) turn into.
bool hasEscapeDamage(std::string_view s) { return s.find_first_of("\n\t\r\b\f") != std::string_view::npos; }

// The parser's message without its "[json.exception.parse_error.101] " tag.
std::string jsonWhy(const char* what) {
  std::string_view s = what;
  if (s.starts_with("[json.exception.")) {
    if (size_t end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Decodes a settings text over into: known keys in any case, later keys over
// earlier ones, unknown keys ignored, null leaving a value as it is (backfill
// back to absent). A value of the wrong kind fails the whole text.
base::Status decodeConfig(std::string_view text, config& into) {
  base::OrderedJson j;
  try {
    j = base::OrderedJson::parse(text);
  } catch (const base::OrderedJson::exception& e) {
    return Fail(jsonWhy(e.what()));
  }
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(std::string("the settings are a JSON ") + j.type_name() + ", not an object");
  config out = into;
  for (const auto& [key, v] : j.items()) {
    std::string name = base::AsciiLower(key);
    if (name == "data_dir") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail(std::string("data_dir is a JSON ") + v.type_name() + ", not text");
      out.DataDir = v.get<std::string>();
    } else if (name == "port") {
      if (v.is_null()) continue;
      if (!v.is_number_integer()) return Fail("port " + v.dump() + " isn't a whole number");
      // A port outside this range could never be listened on; taking it would
      // later blame another program for holding it.
      bool inRange =
          v.is_number_unsigned() ? v.get<uint64_t>() <= 65535 : v.get<int64_t>() >= 0 && v.get<int64_t>() <= 65535;
      if (!inRange) return Fail("port " + v.dump() + " isn't a port number (0 to 65535)");
      out.Port = v.get<int>();
    } else if (name == "bridge_dir") {
      if (v.is_null()) continue;
      if (!v.is_string()) return Fail(std::string("bridge_dir is a JSON ") + v.type_name() + ", not text");
      out.BridgeDir = v.get<std::string>();
    } else if (name == "backfill") {
      if (v.is_null()) {
        out.Backfill.reset();
        continue;
      }
      if (!v.is_boolean()) return Fail("backfill " + v.dump() + " isn't true or false");
      out.Backfill = v.get<bool>();
    }
  }
  into = out;
  return {};
}

fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir)
    return found->pw_dir;
  return {};
}

// The home folder's Pellistan folder, or its Morrowquill folder when only that
// one exists and holds an archive.
fs::path defaultDataDir(const fs::path& home) {
  fs::path pellistan = home / "Pellistan";
  std::error_code ec;
  bool pellistanThere = fs::exists(pellistan, ec) || ec;  // unsure counts as there
  fs::path morrowquill = home / "Morrowquill";
  if (!pellistanThere && fs::is_regular_file(morrowquill / "archive.db", ec)) return morrowquill;
  return pellistan;
}

}  // namespace

void parseConfig(std::string_view content, config& cfg, const fs::path& path) {
  config first = cfg;
  auto decoded = decodeConfig(content, first);
  if (decoded && !hasEscapeDamage(first.DataDir)) {
    cfg = first;
    return;
  }
  // A decoded text only lands here for its data_dir; saying so beats an empty reason.
  std::string why = decoded ? "its data_dir holds a control character" : decoded.error().Message();
  std::string repaired = replaceAll(replaceAll(content, "\\\\", "\\"), "\\", "\\\\");
  config second = cfg;
  if (decodeConfig(repaired, second)) {
    cfg = second;
    return;
  }
  base::Logger()->warn("{} can't be read ({}); using the usual folder and port", path.string(), why);
}

ConfigPlaces currentPlaces() {
  ConfigPlaces p;
  p.home = homeFolder();
  std::error_code ec;
  if (fs::path exe = fs::read_symlink("/proc/self/exe", ec); !ec) p.programDir = exe.parent_path();
  p.workDir = fs::current_path(ec);
  if (ec) p.workDir = ".";
  return p;
}

config loadConfig() { return loadConfigAt(currentPlaces()); }

config loadConfigAt(const ConfigPlaces& places) {
  config cfg;
  for (const fs::path& dir : {places.home / "Pellistan", places.programDir, places.workDir}) {
    if (dir.empty()) continue;
    fs::path file = dir / kSettingsFile;
    std::error_code ec;
    if (fs::is_directory(file, ec)) continue;  // opens, but has nothing to read
    auto content = base::ReadFile(file);
    if (!content) continue;
    parseConfig(*content, cfg, file);
    break;
  }
  if (cfg.DataDir.empty()) cfg.DataDir = defaultDataDir(places.home).string();
  if (cfg.Port == 0) cfg.Port = kDefaultPort;
  cfg.PortChosen = cfg.Port != kDefaultPort;
  return cfg;
}

}  // namespace pel::cmd
