#pragma once
// Text helpers shared by the export readers: lines, trimming and the one-line
// forms used in the readers' notes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pel::importexport {

// The longest line the readers take; a longer one ends the reading.
inline constexpr size_t kMaxLineBytes = size_t{16} << 20;

// The lines of a chat text, as views into it. "\r\n" counts as "\n", one
// leading byte-order mark is skipped, a carriage return before a line feed is
// dropped, and a text ending in a line feed gives no empty last line. At most
// maxLines lines are returned. When a line is longer than kMaxLineBytes the
// lines before it are returned and *cut (when given) is set to true.
std::vector<std::string_view> splitLines(std::string_view text, bool* cut = nullptr,
                                         size_t maxLines = static_cast<size_t>(-1));

// The lines of a chat text as splitLines gives them, kept as where each
// starts: a quarter of the memory of the views, for texts of a million
// lines. Texts up to 4 GiB (the readers take far less); the text must
// outlive the index.
class LineIndex {
 public:
  // *cut (when given) as splitLines sets it.
  explicit LineIndex(std::string_view text, bool* cut = nullptr);
  size_t size() const { return starts_.size(); }
  std::string_view operator[](size_t i) const;
  // Where line i starts in the text.
  size_t start(size_t i) const { return starts_[i]; }

 private:
  std::string_view text_;
  std::vector<uint32_t> starts_;
  uint32_t end_ = 0;       // where the last line ends
  bool lastOpen_ = false;  // the last line has no line feed after it
};

// The note that tells the lines from `line` (counted from 1) on were not read.
std::string cutNote(size_t line);

// The text up to its first line feed.
std::string_view firstLine(std::string_view text);

// A line made fit for a note: no U+200E/U+200F marks, trimmed, and cut after
// 160 characters with "…". (The readers' notes call it "short".)
std::string shortText(std::string_view text);

// A rough length of time: "%d days" from 48 hours, "%d minutes" under 2 hours,
// otherwise "%d hours"; fractions dropped.
std::string ago(std::chrono::seconds d);

// The text is valid UTF-8 (U+FFFD itself, written out, counts as valid).
bool validText(std::string_view s);

// Unicode white space trimmed at both ends / at the end.
std::string_view trimSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
// Every trailing byte found in `chars` cut (ASCII sets only).
std::string_view trimRightAny(std::string_view s, std::string_view chars);
// Leading U+200E marks removed.
std::string_view trimLeadingLRM(std::string_view s);
// True when the text is only white space (or empty).
bool isBlank(std::string_view s);
// Number of code points (invalid bytes count one each).
size_t runeCount(std::string_view s);

// "You", "you" and "আপনি" (the exporter, as the export names them) all become "You".
std::string foldYou(std::string name);

}  // namespace pel::importexport
