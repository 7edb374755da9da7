#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>

#include "internal/importexport/dates.h"
#include "internal/importexport/importexport.h"
#include "internal/importexport/report.h"

namespace pel::importexport {
namespace {

// "1 <one>" or "<n> <many>".
std::string countPhrase(size_t n, std::string_view one, std::string_view many) {
  return n == 1 ? fmt::format("1 {}", one) : fmt::format("{} {}", n, many);
}

std::string first(const std::vector<std::string>& list) { return " First: " + list.front(); }

}  // namespace

std::vector<std::string> warnings(const ImportResult& r) {
  std::vector<std::string> out;
  if (r.DateGuessed) {
    out.push_back(
        fmt::format("Dates were read {}: {}. If that's wrong, every date from this file is wrong; "
                    "Settings lists it.",
                    orderWord(r.DateOrder), r.DateWhy));
  }
  if (const auto& l = r.KeptAsText; !l.empty()) {
    out.push_back(fmt::format("{} like the start of a message {} kept as part of the message above, as pasted text.{}",
                              countPhrase(l.size(), "line that looks", "lines that look"),
                              l.size() == 1 ? "was" : "were", first(l)));
  }
  if (const auto& l = r.Backwards; !l.empty()) {
    out.push_back(
        fmt::format("{} earlier than the message above (sent from a phone that was offline, or pasted in); "
                    "each was kept as a message.{}",
                    countPhrase(l.size(), "message is dated", "messages are dated"), first(l)));
  }
  if (const auto& l = r.Unread; !l.empty()) {
    out.push_back(fmt::format("{} couldn't be read.{}", countPhrase(l.size(), "part of the file", "parts of the file"),
                              first(l)));
  }
  if (const auto& l = r.Markers; !l.empty()) {
    out.push_back(fmt::format(
        "{} in a form it doesn't know, kept as text.{}",
        countPhrase(l.size(), "message is a marker like “<…>”", "messages are markers like “<…>”"), first(l)));
  }
  if (const auto& l = r.MediaFailed; !l.empty()) {
    out.push_back(fmt::format("{} in the export couldn't be read or saved; bring the export in again to try again.{}",
                              countPhrase(l.size(), "file", "files"), first(l)));
  }
  if (!r.SameNameAs.empty()) {
    out.push_back(
        fmt::format("A chat with this name is already in, but {}, so this was kept as “{}”. If they're the "
                    "same chat, join them from Settings.",
                    r.SameNameWhy, r.ChatName));
  }
  return out;
}

std::string localZoneText(Location zone, std::chrono::sys_seconds at) {
  std::string abbrev = "UTC";
  std::chrono::seconds offset{0};
  if (zone != nullptr) {
    const date::sys_info info = zone->get_info(at);
    abbrev = info.abbrev;
    offset = info.offset;
  }
  const int64_t secs = offset.count();
  const int64_t mins = std::llabs(secs) / 60;
  return fmt::format("this computer's time zone ({}, UTC{}{:02d}:{:02d})", abbrev, secs >= 0 ? "+" : "-", mins / 60,
                     mins % 60);
}

std::string tzName(Location loc) {
  if (loc != nullptr) return std::string(loc->name());
  return localZoneText(LocalLocation(), std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

std::string rfc3339(std::chrono::sys_seconds t, Location loc) {
  if (loc == nullptr) loc = LocalLocation();
  const std::chrono::seconds off = loc ? loc->get_info(t).offset : std::chrono::seconds{0};
  const auto local = t + off;
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (off.count() == 0) return out + "Z";
  const int64_t mins = std::llabs(off.count()) / 60;
  return out + fmt::format("{}{:02d}:{:02d}", off.count() > 0 ? "+" : "-", mins / 60, mins % 60);
}

}  // namespace pel::importexport
