#pragma once
// Keys that let the same exported message be recognised in another export of
// the chat (.txt or .md), reply quotes carried over from the Markdown copy,
// and @-mentions. All pure.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/importexport/internal.h"
#include "internal/store/text.h"

namespace pel::importexport {

// The synthetic keys of a reading's entries, one per entry, held in one
// text: some 40 bytes a key where a list of strings takes about twice that.
class Keys {
 public:
  Keys() = default;
  Keys(std::span<const std::string> keys);
  Keys(const std::vector<std::string>& keys) : Keys(std::span<const std::string>(keys)) {}

  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // Good until the next push_back.
  std::string_view operator[](size_t i) const {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(text_).substr(from, ends_[i] - from);
  }
  void push_back(std::string_view key) {
    text_ += key;
    ends_.push_back(text_.size());
  }
  void swap(Keys& o) noexcept {
    text_.swap(o.text_);
    ends_.swap(o.ends_);
  }
  void reserve(size_t keys, size_t bytes) {
    ends_.reserve(keys);
    text_.reserve(bytes);
  }

 private:
  std::string text_;
  std::vector<size_t> ends_;  // where each key ends in text_
};

// One key per entry, in order: the minute in UTC ("yyyymmddhhmm"), the
// sender's comparison form, the class of its kind and its number among the
// entries of that minute, sender and class, joined by "|". Notices get "".
Keys keyTable(const Entries& entries);
// The same keys as a list.
std::vector<std::string> syntheticKeys(const Entries& entries);

// Copies the reply quotes of the Markdown entries onto the .txt entries of the
// same export: by synthetic key first, then, for quotes left over, by minute,
// sender and body. Fails only when txt's space runs out (kTooLarge), quotes
// given before then kept.
Status attachQuotes(Entries& txt, const Entries& md);
void attachQuotes(std::vector<Entry>& txt, const Entries& md);

// The names mentioned with "@" in a text: each piece after an "@" up to the
// next "@" or line end, cleaned, without a trailing honorific ("bhai", "apu",
// "sir", …) and trailing punctuation; 2 to 48 characters. The identity of
// each is left empty: an export names people, not their addresses.
std::vector<store::Mention> mentions(std::string_view text);

}  // namespace pel::importexport
