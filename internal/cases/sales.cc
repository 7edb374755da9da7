// Sales dates as service staff write them, and the complaint zone they are
// read in.
#include <date/tz.h>
#include <re2/re2.h>

#include <array>
#include <cctype>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

constexpr std::chrono::seconds kFixedOffset{6 * 3600};

constexpr std::array<std::string_view, 12> kMonthNames = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};

// The layouts tried in order; D M and Y as written in the table of layouts.
constexpr std::array<std::string_view, 35> kLayouts = {
    "DD-Mon-YYYY",  "D-Mon-YYYY",    "DD-Mon-YY",     "D-Mon-YY",      "DD Mon YYYY",  "D Mon YYYY",  "DD Month YYYY",
    "D Month YYYY", "Mon D, YYYY",   "Month D, YYYY", "DD-Month-YYYY", "D-Month-YYYY", "DD/Mon/YYYY", "YYYY-MM-DD",
    "DD.Mon.YYYY",  "DD-MM-YYYY",    "D-M-YYYY",      "DD/MM/YYYY",    "D/M/YYYY",     "DD.MM.YYYY",  "D.M.YYYY",
    "DD-MM-YY",     "D-M-YY",        "DD/MM/YY",      "D/M/YY",        "DD.MM.YY",     "D Mon YY",    "DD Mon YY",
    "D Month YY",   "D Month, YYYY", "D Mon, YYYY",   "D/Mon/YY",      "D/Month/YYYY", "Mon D YYYY",  "Month D YYYY",
};

bool digit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Reads n digits at s[i]; false when they are not there.
bool fixedNum(std::string_view s, size_t& i, size_t n, int& out) {
  out = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!digit(s, i + k)) return false;
    out = out * 10 + (s[i + k] - '0');
  }
  i += n;
  return true;
}

// One or two digits, two when two are there.
bool looseNum(std::string_view s, size_t& i, int& out) { return fixedNum(s, i, digit(s, i + 1) ? 2 : 1, out); }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<std::chrono::year_month_day> readLayout(std::string_view layout, std::string_view s) {
  int day = -1, month = -1, year = -1;
  size_t i = 0;
  for (size_t l = 0; l < layout.size();) {
    auto take = [&](std::string_view tok) {
      if (!layout.substr(l).starts_with(tok)) return false;
      l += tok.size();
      return true;
    };
    if (take("YYYY")) {
      if (!fixedNum(s, i, 4, year)) return std::nullopt;
    } else if (take("YY")) {
      if (!fixedNum(s, i, 2, year)) return std::nullopt;
      year += year >= 69 ? 1900 : 2000;
    } else if (take("Month")) {
      bool found = false;
      for (size_t m = 0; m < kMonthNames.size() && !found; ++m) {
        const auto name = kMonthNames[m];
        if (i + name.size() <= s.size() && equalFold(s.substr(i, name.size()), name)) {
          month = static_cast<int>(m) + 1;
          i += name.size();
          found = true;
        }
      }
      if (!found) return std::nullopt;
    } else if (take("Mon")) {
      bool found = false;
      for (size_t m = 0; m < kMonthNames.size() && !found; ++m) {
        const auto name = kMonthNames[m].substr(0, 3);
        if (i + 3 <= s.size() && equalFold(s.substr(i, 3), name)) {
          month = static_cast<int>(m) + 1;
          i += 3;
          found = true;
        }
      }
      if (!found) return std::nullopt;
    } else if (take("DD")) {
      if (!fixedNum(s, i, 2, day)) return std::nullopt;
    } else if (take("D")) {
      if (!looseNum(s, i, day)) return std::nullopt;
    } else if (take("MM")) {
      if (!fixedNum(s, i, 2, month)) return std::nullopt;
    } else if (take("M")) {
      if (!looseNum(s, i, month)) return std::nullopt;
    } else {
      if (i >= s.size() || s[i] != layout[l]) return std::nullopt;
      ++i;
      ++l;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (year < 2000 || year > 2100 || month < 1 || month > 12 || day < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

std::optional<std::chrono::year_month_day> readAny(std::string_view s) {
  for (const auto layout : kLayouts) {
    if (auto d = readLayout(layout, s)) return d;
  }
  return std::nullopt;
}

std::string replaceAll(const RE2& re, std::string s, std::string_view with) {
  RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
  return s;
}

}  // namespace

std::chrono::sys_seconds Zone::Midnight(std::chrono::year_month_day day) const {
  const auto days = std::chrono::sys_days{day}.time_since_epoch();
  if (tz != nullptr) {
    try {
      const date::local_seconds local{std::chrono::duration_cast<std::chrono::seconds>(days)};
      const auto sys = tz->to_sys(local, date::choose::earliest);
      return std::chrono::sys_seconds{sys.time_since_epoch()};
    } catch (const std::exception&) {
    }
  }
  return std::chrono::sys_seconds{std::chrono::duration_cast<std::chrono::seconds>(days) - kFixedOffset};
}

std::chrono::sys_seconds Zone::Local(std::chrono::sys_seconds t) const {
  if (tz != nullptr) {
    try {
      const auto local = tz->to_local(date::sys_seconds{t.time_since_epoch()});
      return std::chrono::sys_seconds{local.time_since_epoch()};
    } catch (const std::exception&) {
    }
  }
  return t + kFixedOffset;
}

Zone LoadComplaintZone(std::string_view name) {
  try {
    const date::time_zone* z = date::locate_zone(name);
    (void)z->get_info(std::chrono::system_clock::now());  // reads the zone's data now, not mid-build
    return Zone{z, std::string(name)};
  } catch (const std::exception&) {
    return Zone{nullptr, "BST"};
  }
}

const Zone& ComplaintZone() {
  static const Zone zone = LoadComplaintZone("Asia/Dhaka");
  return zone;
}

Sale parseSale(std::string_view text) { return parseSaleIn(text, ComplaintZone()); }

Sale parseSaleIn(std::string_view text, const Zone& zone) {
  text = detail::Trim(detail::TrimSet(text, ".,;"));
  if (text.empty()) return {};
  std::string s = detail::CollapseSpace(text);
  // Each replacement runs only when its text can be there.
  const std::string lower = base::AsciiLower(s);
  if (lower.find_first_of("snrt") != std::string::npos) s = replaceAll(detail::OrdinalPattern(), std::move(s), "\\1");
  if (s.find(' ') != std::string::npos && s.find_first_of("-/.") != std::string::npos) {
    s = replaceAll(detail::SpacedSeparatorPattern(), std::move(s), "\\1");
  }
  if (lower.find("sept") != std::string::npos) s = replaceAll(detail::SeptPattern(), std::move(s), "Sep");
  for (size_t i = 0; i < s.size(); ++i) {
    const bool letter = base::IsASCIILetter(static_cast<unsigned char>(s[i]));
    if (!letter) continue;
    const bool first = i == 0 || !base::IsASCIILetter(static_cast<unsigned char>(s[i - 1]));
    s[i] = first ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])))
                 : static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  }

  std::string a, b, y;
  const bool numeric =
      !s.empty() && s[0] >= '0' && s[0] <= '9' && RE2::FullMatch(s, detail::NumericDatePattern(), &a, &b, &y);
  if (auto d = readAny(s)) {
    const bool either = numeric && a != b && std::stoi(a) <= 12 && std::stoi(b) <= 12;
    return Sale{zone.Midnight(*d), either ? "either" : ""};
  }
  if (numeric) {
    if (auto d = readAny(b + "-" + a + "-" + y)) return Sale{zone.Midnight(*d), "month-first"};
  }
  return {};
}

}  // namespace pel::cases
