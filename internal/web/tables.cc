#include "internal/web/tables.h"

#include <ctime>

namespace pel::web {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kSeen[] = {"seen"sv};
constexpr std::string_view kJoinSeen[] = {"join"sv, "seen"sv};
constexpr std::string_view kLinkSeen[] = {"link"sv, "seen"sv};

struct GapActions {
  std::string_view kind;
  std::span<const std::string_view> actions;
};
constexpr GapActions kGapActions[] = {
    {"date_order_guessed", kSeen},    {"date_order_conflict", kSeen},
    {"export_kept_as_text", kSeen},   {"export_times_backwards", kSeen},
    {"export_unread", kSeen},         {"same_name_chat", kJoinSeen},
    {"export_link_ambiguous", kSeen}, {"export_link_suggested", kLinkSeen},
};

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string likeEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string maskAddresses(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, patterns().addressMask, "\u2026\\2\\3");
  return out;
}

std::span<const std::string_view> gapActions(std::string_view kind) {
  for (const auto& g : kGapActions)
    if (g.kind == kind) return g.actions;
  return {};
}

bool gapActionAllowed(std::string_view kind, std::string_view action) {
  for (auto a : gapActions(kind))
    if (a == action) return true;
  return false;
}

std::string when(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d %s %04d, %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min);
  return buf;
}

std::counting_semaphore<4>& thumbGate() {
  static std::counting_semaphore<4> gate(4);
  return gate;
}

}  // namespace pel::web
