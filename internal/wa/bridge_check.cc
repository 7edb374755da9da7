// The bridge is run only as it was built: its bundle and the runtime it runs
// on have the hashes its build recorded.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fs.h"
#include "internal/base/hash.h"
#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/wa/bridge.h"
#include "internal/wa/internal.h"

namespace pel::wa {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHashes = "bridge.hashes.json";

base::Error changed(const std::string& what) {
  return base::Error(kBridgeChanged,
                     "This copy of Pellistan can't connect to WhatsApp: the link's files aren't the ones that were "
                     "installed (" +
                         what + "). Install it again with \"bash scripts/setup.sh\".");
}

}  // namespace

namespace detail {

Result<std::string> FileSHA256(const std::string& path) {
  // Not through a link: the name that is checked is the file that runs.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::OSError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(path + " is not a file");
  }
  base::Sha256Hasher h;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::OSError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return base::Hex(h.Final());
}

Status CheckBridgeFiles(const BridgeConfig& cfg) {
  const std::pair<const std::string*, const std::string*> files[] = {{&cfg.runtime, &cfg.runtimeSHA256},
                                                                     {&cfg.script, &cfg.scriptSHA256}};
  for (const auto& [path, want] : files) {
    if (want->empty()) continue;
    auto got = FileSHA256(*path);
    if (!got) return base::Fail(changed(got.error().Message()));
    if (*got != *want) return base::Fail(changed(*path + " has changed since it was built"));
  }
  return base::Ok();
}

}  // namespace detail

Result<BridgeConfig> CheckBridge(BridgeConfig cfg) {
  const fs::path script(cfg.script);
  const fs::path dir = script.parent_path().parent_path();
  const fs::path record = script.parent_path() / kHashes;
  auto text = base::ReadFile(record);
  if (!text) return base::Fail(changed("no hashes of its files were recorded in " + record.string()));
  auto j = base::ParseJSON(*text);
  auto entry = [&](const char* name) -> std::optional<std::pair<std::string, std::string>> {
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find(name);
    if (it == j->end() || !it->is_object()) return std::nullopt;
    auto p = it->find("path");
    auto h = it->find("sha256");
    if (p == it->end() || !p->is_string() || h == it->end() || !h->is_string()) return std::nullopt;
    return std::pair{p->get<std::string>(), h->get<std::string>()};
  };
  auto bundle = entry("bundle");
  auto runtime = entry("runtime");
  if (!bundle || !runtime) return base::Fail(changed(record.string() + " can't be read"));
  const fs::path recordedBundle = dir / bundle->first;
  std::error_code ec;
  if (!fs::equivalent(recordedBundle, script, ec)) {
    return base::Fail(changed(record.string() + " records another bundle, " + bundle->first));
  }
  const fs::path rt(runtime->first);
  cfg.runtime = (rt.is_absolute() ? rt : dir / rt).string();
  cfg.runtimeSHA256 = runtime->second;
  cfg.scriptSHA256 = bundle->second;
  if (auto st = detail::CheckBridgeFiles(cfg); !st) return base::Fail(st.error());
  return cfg;
}

}  // namespace pel::wa
