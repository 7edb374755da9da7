#include "cmd/pellistan/cmd_backups.h"

#include <fmt/format.h>

#include <ctime>

namespace pel::cmd {

std::string localDate(iosbackup::Time t, bool withClock) {
  // A backup whose report gives no time says so rather than showing year 1.
  if (t == iosbackup::Time{}) return "time unknown";
  std::time_t s = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::tm tm{};
  ::tzset();
  if (::localtime_r(&s, &tm) == nullptr) return "?";
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::string day = fmt::format("{} {} {:04}", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900);
  if (!withClock) return day;
  return fmt::format("{} {:02}:{:02}", day, tm.tm_hour, tm.tm_min);
}

void printBackups(const std::vector<std::string>& roots, std::ostream& out) {
  int n = 0;
  for (const auto& root : roots) {
    auto list = iosbackup::ListBackups(root);
    if (!list) continue;
    for (const auto& b : *list) {
      out << fmt::format("{} · {} · iOS {} · {} · {}\n  {}\n", b.DeviceName, b.ProductType, b.ProductVersion,
                         localDate(b.LastBackup, true), b.Encrypted ? "encrypted" : "not encrypted", b.Dir);
      ++n;
    }
  }
  if (n == 0) out << "No iPhone backups found on this computer.\n";
  out.flush();
}

base::Status cmdBackups(std::ostream& out) {
  printBackups(iosbackup::DefaultBackupRoots(), out);
  return {};
}

}  // namespace pel::cmd
