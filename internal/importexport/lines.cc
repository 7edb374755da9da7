#include "internal/importexport/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <tmmintrin.h>
#endif

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/importexport/internal.h"

namespace pel::importexport {

std::string_view TextStore::keep(std::string_view s) {
  // Most texts kept are short; they share chunks of this size.
  constexpr size_t kChunk = size_t{64} << 10;
  if (s.empty()) return {};
  char* to = nullptr;
  if (s.size() > kChunk / 8) {  // a long text gets a chunk of its own
    chunks_.push_back(std::make_unique<char[]>(s.size()));
    to = chunks_.back().get();
    bytes_ += s.size();
  } else {
    if (left_ < s.size()) {
      chunks_.push_back(std::make_unique<char[]>(kChunk));
      at_ = chunks_.back().get();
      left_ = kChunk;
      bytes_ += kChunk;
    }
    to = at_;
    at_ += s.size();
    left_ -= s.size();
  }
  std::memcpy(to, s.data(), s.size());
  return {to, s.size()};
}
namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr std::string_view kLRM = "\u200E";
constexpr std::string_view kRLM = "\u200F";
constexpr size_t kShortRunes = 160;

// The start of the code point that ends at `end`, and whether it decodes as
// exactly those bytes.
size_t lastRuneStart(std::string_view s, size_t end, char32_t& r) {
  size_t j = end - 1;
  while (j > 0 && end - j < 4 && (static_cast<unsigned char>(s[j]) & 0xC0) == 0x80) --j;
  size_t i = j;
  r = base::DecodeRune(s, i);
  if (i != end) {  // not one whole code point: take the last byte alone
    r = base::kReplacementChar;
    return end - 1;
  }
  return j;
}

// White space below U+0080; bytes from 0x80 on begin longer code points.
bool asciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

namespace {

bool validScalar(std::string_view s) {
  // Runs of ASCII are checked eight bytes at a time; the rest by sequence, as
  // DecodeRune reads them: a lead byte C2..F4, then its continuation bytes,
  // with no overlong form, surrogate or value past U+10FFFF.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

#if defined(__x86_64__) && defined(__GNUC__)
// UTF-8 checked sixteen bytes at a time, after Keiser and Lemire ("Validating
// UTF-8 in less than one instruction per byte", 2021): three table look-ups
// of nibbles classify every pair of neighbouring bytes, and the bytes that
// must continue a three- or four-byte sequence are checked apart. It takes
// exactly the texts validScalar takes (the tests hold it to that).
constexpr uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2, kTooLarge = 1 << 3, kSurrogate = 1 << 4,
                  kOverlong2 = 1 << 5, kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = 1 << 7;
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

struct utf8State {
  __m128i error, prev, prevIncomplete;
};

__attribute__((target("ssse3"))) inline void checkBlock(utf8State& st, __m128i in) {
  if (_mm_movemask_epi8(in) == 0) {
    st.error = _mm_or_si128(st.error, st.prevIncomplete);
    st.prev = in;
    st.prevIncomplete = _mm_setzero_si128();
    return;
  }
  const __m128i high1 = _mm_setr_epi8(kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
                                      kTwoConts, kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort,
                                      kTooShort | kOverlong3 | kSurrogate,
                                      static_cast<char>(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4));
  constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m128i low1 = _mm_setr_epi8(
      static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4), static_cast<char>(kCarry | kOverlong2),
      static_cast<char>(kCarry), static_cast<char>(kCarry), static_cast<char>(kCarry | kTooLarge),
      static_cast<char>(kLarge), static_cast<char>(kLarge), static_cast<char>(kLarge), static_cast<char>(kLarge),
      static_cast<char>(kLarge), static_cast<char>(kLarge), static_cast<char>(kLarge), static_cast<char>(kLarge),
      static_cast<char>(kLarge | kSurrogate), static_cast<char>(kLarge), static_cast<char>(kLarge));
  constexpr uint8_t kCont8 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr uint8_t kCont9 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr uint8_t kContAB = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m128i high2 =
      _mm_setr_epi8(kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
                    static_cast<char>(kCont8), static_cast<char>(kCont9), static_cast<char>(kContAB),
                    static_cast<char>(kContAB), kTooShort, kTooShort, kTooShort, kTooShort);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  // The last three bytes of a block may begin a sequence that runs into the next.
  const __m128i incompleteMax =
      _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xF0 - 1),
                    static_cast<char>(0xE0 - 1), static_cast<char>(0xC0 - 1));
  const __m128i prev1 = _mm_alignr_epi8(in, st.prev, 15);
  const __m128i b1High = _mm_shuffle_epi8(high1, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
  const __m128i b1Low = _mm_shuffle_epi8(low1, _mm_and_si128(prev1, nibble));
  const __m128i b2High = _mm_shuffle_epi8(high2, _mm_and_si128(_mm_srli_epi16(in, 4), nibble));
  const __m128i special = _mm_and_si128(_mm_and_si128(b1High, b1Low), b2High);
  const __m128i prev2 = _mm_alignr_epi8(in, st.prev, 14);
  const __m128i prev3 = _mm_alignr_epi8(in, st.prev, 13);
  const __m128i third = _mm_subs_epu8(prev2, _mm_set1_epi8(static_cast<char>(0xE0 - 0x80)));
  const __m128i fourth = _mm_subs_epu8(prev3, _mm_set1_epi8(static_cast<char>(0xF0 - 0x80)));
  const __m128i must23 = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  st.error = _mm_or_si128(st.error, _mm_xor_si128(must23, special));
  st.prevIncomplete = _mm_subs_epu8(in, incompleteMax);
  st.prev = in;
}

__attribute__((target("ssse3"))) bool validBlocks(const unsigned char* p, size_t n) {
  utf8State st{_mm_setzero_si128(), _mm_setzero_si128(), _mm_setzero_si128()};
  auto clean = [](__m128i e) { return _mm_movemask_epi8(_mm_cmpeq_epi8(e, _mm_setzero_si128())) == 0xFFFF; };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    checkBlock(st, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if ((i & 0xFFF) == 0 && !clean(st.error)) return false;  // stop early now and then
  }
  if (i < n) {
    alignas(16) unsigned char tail[16] = {};
    std::memcpy(tail, p + i, n - i);
    checkBlock(st, _mm_load_si128(reinterpret_cast<const __m128i*>(tail)));
  }
  return clean(_mm_or_si128(st.error, st.prevIncomplete));
}

bool haveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

}  // namespace

bool validText(std::string_view s) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (haveSSSE3()) return validBlocks(reinterpret_cast<const unsigned char*>(s.data()), s.size());
#endif
  return validScalar(s);
}

std::vector<std::string_view> splitLines(std::string_view text, bool* cut, size_t maxLines) {
  if (cut) *cut = false;
  std::vector<std::string_view> lines;
  if (maxLines == static_cast<size_t>(-1))
    lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  size_t pos = text.starts_with(kBOM) ? kBOM.size() : 0;
  while (pos < text.size() && lines.size() < maxLines) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    if (line.size() > kMaxLineBytes) {
      if (cut) *cut = true;
      break;
    }
    // A line feed takes the carriage return of its "\r\n" and then one more,
    // as a CRLF text read line by line does. A last line without a line feed
    // has no "\r\n", so it keeps what it ends with.
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

LineIndex::LineIndex(std::string_view text, bool* cut) : text_(text) {
  if (cut) *cut = false;
  const char* p = text.data();
  const size_t n = text.size();
  size_t lineStart = text.starts_with(kBOM) ? kBOM.size() : 0;
  // Room for lines of 32 bytes on average; what is left over is given back.
  starts_.reserve(n / 32 + 1);
  bool stopped = false;
  // The line that ends at `end` (a line feed, or the end of the text).
  auto take = [&](size_t end, bool open) {
    if (end - lineStart > kMaxLineBytes || end > UINT32_MAX) {
      if (cut) *cut = true;
      stopped = true;
      return;
    }
    starts_.push_back(static_cast<uint32_t>(lineStart));
    end_ = static_cast<uint32_t>(end);
    lastOpen_ = open;
    lineStart = end + 1;
  };
  size_t i = lineStart;
#if defined(__SSE2__)
  // Sixteen bytes at a time: a mask of the line feeds among them.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 16 <= n && !stopped; i += 16) {
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lf)));
    while (mask != 0 && !stopped) {
      take(i + static_cast<size_t>(__builtin_ctz(mask)), false);
      mask &= mask - 1;
    }
  }
#endif
  for (; i < n && !stopped; ++i) {
    if (p[i] == '\n') take(i, false);
  }
  if (!stopped && lineStart < n) take(n, true);
  if (starts_.capacity() > starts_.size() + starts_.size() / 4) starts_.shrink_to_fit();
}

std::string_view LineIndex::operator[](size_t i) const {
  const size_t from = starts_[i];
  const bool last = i + 1 == starts_.size();
  std::string_view line = text_.substr(from, (last ? end_ : starts_[i + 1] - 1) - from);
  // As splitLines: a line feed takes up to two carriage returns before it.
  if (!(last && lastOpen_)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return line;
}

std::string cutNote(size_t line) {
  return fmt::format("Line {} and everything after it (a line longer than 16 MiB stops the reading)", line);
}

std::string_view firstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

std::string shortText(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with(kLRM) || rest.starts_with(kRLM)) {
      i += kLRM.size();
      continue;
    }
    clean.push_back(text[i++]);
  }
  const std::string_view t = trimSpace(clean);
  size_t i = 0;
  size_t n = 0;
  while (i < t.size() && n < kShortRunes) {
    base::DecodeRune(t, i);
    ++n;
  }
  if (i >= t.size()) return std::string(t);
  return std::string(t.substr(0, i)) + "…";
}

std::string ago(std::chrono::seconds d) {
  using namespace std::chrono;
  const auto h = duration_cast<hours>(d).count();
  if (d >= hours(48)) return fmt::format("{} days", h / 24);
  if (d < hours(2)) return fmt::format("{} minutes", duration_cast<minutes>(d).count());
  return fmt::format("{} hours", h);
}

namespace {

// Unicode white space (base::IsSpace) for a rune past ASCII. Every such
// space is U+0085, U+00A0, U+1680 or in U+2000..U+3000, so the scripts of
// the exports' texts are told apart without a look-up.
bool wideSpace(char32_t r) {
  if (r < 0x2000 && r != 0x85 && r != 0xA0 && r != 0x1680) return false;
  return base::IsSpace(r);
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      ++i;
      continue;
    }
    size_t j = i;
    if (!wideSpace(base::DecodeRune(s, j))) break;
    i = j;
  }
  return trimRightSpace(s.substr(i));
}

std::string_view trimRightSpace(std::string_view s) {
  size_t end = s.size();
  while (end > 0) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!asciiSpace(c)) break;
      --end;
      continue;
    }
    char32_t r;
    const size_t start = lastRuneStart(s, end, r);
    if (!wideSpace(r)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trimRightAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingLRM(std::string_view s) {
  while (s.starts_with(kLRM)) s.remove_prefix(kLRM.size());
  return s;
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

std::string foldYou(std::string name) {
  if (name == "you" || name == "আপনি") return "You";
  return name;
}

}  // namespace pel::importexport
