// The JSON memos: the encoded answers kept by name while the archive's change
// generation stands, for at most 120 s.

#include "internal/web/memos.h"

#include "internal/store/db.h"
#include "internal/web/answers.h"
#include "internal/web/server.h"

namespace pel::web {
namespace {

// A memo's value could not be encoded: answered as null and not kept.
constexpr base::Sentinel kNotEncoded{"not encoded"};

}  // namespace

base::Result<Memos::bytes> Memos::raw(std::string_view name,
                                      const std::function<base::Result<std::string>()>& compute) {
  int64_t g = face_.DB ? face_.DB->Generation() : 0;
  {
    std::lock_guard lock(mu_);
    auto it = memos_.find(name);
    if (it != memos_.end() && it->second.gen == g && base::NowMS() - it->second.at < 120'000) return it->second.v;
  }
  auto v = compute();
  if (!v && v.error().Is(kNotEncoded)) return std::make_shared<const std::string>("null");
  if (!v) {
    std::lock_guard lock(mu_);
    auto it = memos_.find(name);
    if (it == memos_.end()) return std::unexpected(v.error());
    base::Logger()->warn("memo {}: answering the older one: {}", name, v.error().Message());
    return it->second.v;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*v));
  std::lock_guard lock(mu_);
  memos_[std::string(name)] = memo{g, base::NowMS(), bytes};
  return bytes;
}

base::Result<std::string> Memos::json(std::string_view name,
                                      const std::function<base::Result<base::OrderedJson>()>& compute) {
  auto bytes = raw(name, [&]() -> base::Result<std::string> {
    auto value = compute();
    if (!value) return std::unexpected(value.error());
    try {
      return escapeHTMLInJSON(base::DumpJSON(*value));
    } catch (const base::OrderedJson::exception& e) {
      base::Logger()->warn("memo {}: {}", name, e.what());
      return base::Fail(kNotEncoded);
    }
  });
  if (!bytes) return std::unexpected(bytes.error());
  return **bytes;
}

void Memos::forget(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = memos_.find(name);
  if (it != memos_.end()) memos_.erase(it);
}

}  // namespace pel::web
