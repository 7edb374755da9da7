// When the phone may be asked: the phone-request mode and the night window.

#include <ctime>

#include "internal/listener/workers.h"

namespace pel::listener {

namespace {

constexpr std::string_view kModeKey = "phone_requests";
// The longest wait for a connection to read the mode with.
constexpr auto kSettingWait = std::chrono::seconds(5);

bool knownMode(std::string_view s) { return s == kAskAny || s == kAskNight || s == kAskOff; }

std::tm localTm(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

bool nightHour(int h) { return h >= 1 && h <= 5; }

}  // namespace

int localHour(int64_t ms) { return localTm(ms).tm_hour; }

int64_t nextNight(int64_t ms) {
  std::tm tm = localTm(ms);
  if (nightHour(tm.tm_hour)) return ms;
  tm.tm_hour = 1;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  int64_t n = static_cast<int64_t>(std::mktime(&tm)) * 1000;
  if (n > ms) return n;
  tm = localTm(ms);
  tm.tm_mday += 1;
  tm.tm_hour = 1;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::string phoneRequests(const Listener::Impl& m) {
  // The pages ask on every status request: the read waits for a connection
  // no longer than a request may, and a busy archive reads as the default.
  std::string v = m.db->Meta(base::Context().WithTimeout(kSettingWait), kModeKey);
  if (knownMode(v)) return v;
  std::lock_guard lock(m.mu);
  return std::string(m.status.BackfillOn ? kAskNight : kAskOff);
}

bool mayAskForHistory(const Listener::Impl& m, int64_t t) {
  const std::string mode = phoneRequests(m);
  if (mode == kAskAny) return true;
  if (mode == kAskNight) return nightHour(localHour(t));
  return false;
}

bool mayAskPhone(const Listener::Impl& m, int64_t t) { return phoneRequests(m) == kAskAny || nightHour(localHour(t)); }

int64_t nextAskAt(const Listener::Impl& m, int64_t t) { return mayAskPhone(m, t) ? t : nextNight(t); }

std::string Listener::PhoneRequests() const { return phoneRequests(*m_); }

base::Status Listener::SetPhoneRequests(std::string_view mode) {
  const std::string v(knownMode(mode) ? mode : kAskNight);
  if (auto st = m_->db->Write(m_->context(), [&](store::Tx& tx) { return tx.SetMeta(kModeKey, v); }); !st) return st;
  m_->update([&](listener::Status& s) { s.BackfillOn = v != kAskOff; });
  return base::Ok();
}

}  // namespace pel::listener
