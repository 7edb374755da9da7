#include <charconv>
#include <mutex>

#include "internal/wa/wa.h"

namespace pel::wa {

namespace {

// The version this build speaks as until a newer one is known.
constexpr WAVersion kBuiltin{2, 3000, 1023000000};

std::mutex versionMu;  // guards version and lookup
WAVersion version = kBuiltin;
VersionLookup lookup;

std::mutex propsMu;  // guards props
DeviceProps props;

class noopLogger final : public Logger {
 public:
  void Write(Level, std::string_view) override {}
  bool DebugOn() const override { return false; }
  std::shared_ptr<Logger> Sub(std::string_view) override { return NoopLogger(); }
};

}  // namespace

std::string WAVersion::String() const { return fmt::format("{}.{}.{}", major, minor, patch); }

Result<WAVersion> ParseWAVersion(std::string_view s) {
  uint32_t parts[3] = {0, 0, 0};
  size_t pos = 0;
  for (int i = 0; i < 3; i++) {
    size_t end = s.find('.', pos);
    if (i == 2) {
      if (end != std::string_view::npos) return base::Fail("invalid WhatsApp Web version " + base::Quote(s));
      end = s.size();
    } else if (end == std::string_view::npos) {
      return base::Fail("invalid WhatsApp Web version " + base::Quote(s));
    }
    std::string_view part = s.substr(pos, end - pos);
    bool digits = !part.empty() && part.find_first_not_of("0123456789") == std::string_view::npos;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    if (!digits || ec != std::errc() || p != part.data() + part.size()) {
      return base::Fail("invalid WhatsApp Web version " + base::Quote(s));
    }
    pos = end + 1;
  }
  return WAVersion{parts[0], parts[1], parts[2]};
}

WAVersion GetWAVersion() {
  std::lock_guard lock(versionMu);
  return version;
}

void SetWAVersion(WAVersion v) {
  std::lock_guard lock(versionMu);
  version = v;
}

bool RaiseWAVersion(WAVersion v) {
  std::lock_guard lock(versionMu);
  if (v <= version) return false;
  version = v;
  return true;
}

WAVersion BuiltinWAVersion() { return kBuiltin; }

Result<WAVersion> FetchLatestWAVersion(const base::Context& ctx) {
  VersionLookup fn;
  {
    std::lock_guard lock(versionMu);
    fn = lookup;
  }
  if (auto err = ctx.Err(); !err) return base::Fail(err.error());
  if (!fn) return base::Fail("this build has no connection to WhatsApp Web");
  return fn(ctx);
}

void SetVersionLookup(VersionLookup fn) {
  std::lock_guard lock(versionMu);
  lookup = std::move(fn);
}

void SetDeviceProps(const DeviceProps& p) {
  std::lock_guard lock(propsMu);
  props = p;
}

DeviceProps GetDeviceProps() {
  std::lock_guard lock(propsMu);
  return props;
}

std::shared_ptr<Logger> NoopLogger() {
  static auto log = std::make_shared<noopLogger>();
  return log;
}

}  // namespace pel::wa
