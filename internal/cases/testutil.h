#pragma once
// Test helpers: a read form written out member by member, so that a table row
// can state a whole record (and its notes) byte for byte.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "internal/cases/cases.h"

namespace pel::cases::testutil {

// The calendar day a midnight of the complaint zone stands for, as YYYY-MM-DD.
inline std::string Day(std::chrono::sys_seconds t) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t + std::chrono::hours(12))};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

// Each non-empty member as "name=value" on its own line, forms separated by
// "--".
inline std::string Render(const std::vector<Fields>& forms) {
  std::string out;
  for (const auto& f : forms) {
    if (!out.empty()) out += "--\n";
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) out += std::string(k) + "=" + v + "\n";
    };
    put("csm", f.CSM);
    put("expert", f.ExpertID);
    put("sr", f.SR);
    put("barcode", f.Barcode);
    put("model", f.Model);
    put("warranty", f.Warranty);
    put("sales", f.SalesText);
    if (f.Sold) out += "sold=" + Day(*f.Sold) + "\n";
    put("fdd", f.FDD);
    put("corporate", f.Corporate);
    put("problem", f.Problem);
    put("details", f.Details);
    put("srText", f.SRText);
    put("barcodeText", f.BarcodeText);
    put("warrantyText", f.WarrantyText);
    for (const auto& e : f.Extra) out += "extra=" + e + "\n";
    for (const auto& u : f.Unsure) out += "note=" + u + "\n";
    put("leftover", f.Leftover);
    put("how", f.SalesHow);
  }
  return out;
}

// The process's local zone set for one test (TZ, then tzset), the earlier
// setting put back afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;

 private:
  std::optional<std::string> old_;
};

}  // namespace pel::cases::testutil
