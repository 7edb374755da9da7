// Entries held compactly: texts as 32-bit places in the chat text or in the
// few texts the list keeps itself.

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "internal/importexport/internal.h"

namespace pel::importexport {
namespace {

// Beyond this many, texts kept elsewhere are noted without looking for an
// earlier note of them: a chat has far fewer senders, and the table stays
// small whatever the text holds.
constexpr size_t kLookedUp = 4096;

// s lies within `in` (by address).
bool inside(std::string_view s, std::string_view in) {
  const std::less_equal<const char*> le;
  return !in.empty() && le(in.data(), s.data()) && le(s.data() + s.size(), in.data() + in.size());
}

base::Error spaceFull(uint64_t need, uint64_t limit) {
  return base::Error(kTooLarge, fmt::format("{}: the chat's entries would need {} places, more than the {} they "
                                            "can address",
                                            kTooLarge.text, need, limit));
}

}  // namespace

uint64_t& Entries::spaceLimit() {
  static uint64_t limit = UINT32_MAX;
  return limit;
}

Entries::Entries(std::span<const Entry> entries) {
  rows_.reserve(entries.size());
  for (const Entry& e : entries) {
    if (auto s = push_back(e); !s) throw std::length_error(s.error().Message());
  }
}

std::string_view Entries::view(Ref r) const {
  if (r.len == 0) return {};
  if (r.at < text_.size()) return text_.substr(r.at, r.len);
  return kept_[r.at - text_.size()];
}

Result<Entries::Ref> Entries::place(std::string_view s) {
  if (s.empty()) return Ref{};
  const uint64_t limit = spaceLimit();
  if (inside(s, text_)) {
    const uint64_t at = static_cast<uint64_t>(s.data() - text_.data());
    if (at + s.size() > limit) return std::unexpected(spaceFull(at + s.size(), limit));
    return Ref{static_cast<uint32_t>(at), static_cast<uint32_t>(s.size())};
  }
  if (auto it = keptAt_.find(s); it != keptAt_.end()) {
    return Ref{static_cast<uint32_t>(text_.size() + it->second), static_cast<uint32_t>(s.size())};
  }
  const uint64_t at = text_.size() + kept_.size();
  if (at + 1 > limit || s.size() > limit)
    return std::unexpected(spaceFull(std::max<uint64_t>(at + 1, s.size()), limit));
  if (keptAt_.size() < kLookedUp) keptAt_.emplace(s, static_cast<uint32_t>(kept_.size()));
  kept_.push_back(s);
  return Ref{static_cast<uint32_t>(at), static_cast<uint32_t>(s.size())};
}

Result<uint8_t> Entries::word(std::string_view s) {
  for (size_t k = 0; k < words_.size(); ++k) {
    if (words_[k] == s) return static_cast<uint8_t>(k);
  }
  if (words_.size() > UINT8_MAX) {
    return base::Fail(fmt::format("keep the entries' kind {}: more than {} kinds", base::Quote(s), UINT8_MAX));
  }
  words_.push_back(s);
  return static_cast<uint8_t>(words_.size() - 1);
}

Result<Entries::Row> Entries::rowOf(const Entry& e) {
  if (e.Seq < 0 || e.Seq > UINT32_MAX) return base::Fail(fmt::format("keep entry number {}: out of range", e.Seq));
  Row row;
  row.time = e.Time.time_since_epoch().count();
  row.seq = static_cast<uint32_t>(e.Seq);
  row.flags =
      static_cast<uint8_t>((e.System ? kSystem : 0) | (e.Forwarded ? kForwarded : 0) | (e.LegacyKey ? kLegacyKey : 0));
  auto kind = word(e.Kind);
  if (!kind) return std::unexpected(kind.error());
  auto precision = word(e.Precision);
  if (!precision) return std::unexpected(precision.error());
  row.kind = *kind;
  row.precision = *precision;
  const std::pair<std::string_view, Ref*> texts[] = {{e.Sender, &row.sender},         {e.Body, &row.body},
                                                     {e.Attachment, &row.attachment}, {e.FileTitle, &row.fileTitle},
                                                     {e.QuoteFrom, &row.quoteFrom},   {e.QuoteText, &row.quoteText}};
  for (const auto& [s, to] : texts) {
    auto r = place(s);
    if (!r) return std::unexpected(r.error());
    *to = *r;
  }
  return row;
}

Status Entries::push_back(const Entry& e) {
  auto row = rowOf(e);
  if (!row) return std::unexpected(row.error());
  rows_.push_back(*row);
  return {};
}

Status Entries::setQuote(size_t i, std::string_view from, std::string_view text) {
  auto f = place(from);
  if (!f) return std::unexpected(f.error());
  auto t = place(text);
  if (!t) return std::unexpected(t.error());
  rows_[i].quoteFrom = *f;
  rows_[i].quoteText = *t;
  return {};
}

Entry Entries::operator[](size_t i) const {
  const Row& r = rows_[i];
  Entry e;
  e.Seq = r.seq;
  e.Time = std::chrono::sys_seconds(std::chrono::seconds(r.time));
  e.Precision = words_[r.precision];
  e.Kind = words_[r.kind];
  e.Sender = view(r.sender);
  e.Body = view(r.body);
  e.Attachment = view(r.attachment);
  e.FileTitle = view(r.fileTitle);
  e.QuoteFrom = view(r.quoteFrom);
  e.QuoteText = view(r.quoteText);
  e.System = r.flags & kSystem;
  e.Forwarded = r.flags & kForwarded;
  e.LegacyKey = r.flags & kLegacyKey;
  return e;
}

Entries::operator std::vector<Entry>() const {
  std::vector<Entry> all;
  all.reserve(size());
  for (size_t i = 0; i < size(); ++i) all.push_back((*this)[i]);
  return all;
}

}  // namespace pel::importexport
