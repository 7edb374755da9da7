#include "internal/store/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/codes/codes.h"

namespace pel::store {
namespace {

// Invisible marks that neither break nor join words; the other direction
// controls (embeddings and overrides) change how a text reads and are kept.
bool droppedInNorm(char32_t r) {
  switch (r) {
    case 0x200E:
    case 0x200F:
    case 0x202A:
    case 0x202C:
    case 0x2068:
    case 0x2069:
    case 0xFEFF:
      return true;
    default:
      return false;
  }
}

// An SR label in English ("SR", "S.R.", "S R", "service request") or Bengali,
// with an optional number word after it. \s and \b are ASCII classes.
const RE2& srLabel() {
  static const RE2 re(
      R"re((?i)(?:\bs\s?\.?\s?r\.?|\bservice\s*request\b|এস\s?আর)(?:\s*(?:(?:no|nos|number|num|id)\b\.?|নং|নম্বর|নাম্বার))?)re");
  return re;
}

// A word shaped like a date; no longer than 13 bytes.
const RE2& dateLike() {
  static const RE2 re(R"re(^\(?\d{1,2}[\-/.]\d{1,2}[\-/.]\d{2,4}\)?[,;.]?$)re");
  return re;
}
constexpr size_t kMaxDateLike = 13;

// Formatting marks of chat text become blanks; invisible marks go.
std::string entityCleaner(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '*' || c == '_' || c == '~') {
      out.push_back(' ');
      ++i;
      continue;
    }
    const auto rest = s.substr(i);
    if (rest.starts_with("\u200e") || rest.starts_with("\u200f") || rest.starts_with("\u200b") ||
        rest.starts_with("\ufeff")) {
      i += 3;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

constexpr size_t kNone = SIZE_MAX;

bool atOrAfter(size_t pos, size_t q) { return pos != kNone && pos >= q; }

bool tokenRune(char32_t r) {
  return base::IsASCIIDigit(r) || base::IsLetter(r) ||
         (r < 0x80 && std::string_view("-/#.,;()+").find(static_cast<char>(r)) != std::string_view::npos);
}

// What the reading needs of a word, from `from` to its end. Labels glued
// inside one long word (as in "S.R.S.R.…") each read its tail; computing this
// once per word and answering for any later start keeps such texts linear.
struct WordFacts {
  size_t from = kNone;
  size_t end = 0;
  size_t lastBad = kNone;      // last rune a token may not hold
  size_t lastDigit = kNone;    // last ASCII digit
  size_t lastBarcode = kNone;  // start of the last barcode in text[from, end)
  size_t trailStart = 0;       // start of the trailing run of ',' and ';'

  bool covers(size_t q) const { return from != kNone && q >= from && q < end; }
};

WordFacts factsFrom(std::string_view text, size_t from) {
  WordFacts f;
  f.from = from;
  size_t i = from;
  while (i < text.size()) {
    const size_t at = i;
    const char32_t r = base::DecodeRune(text, i);
    if (base::IsSpace(r)) {
      i = at;
      break;
    }
    if (base::IsASCIIDigit(r)) f.lastDigit = at;
    if (!tokenRune(r)) f.lastBad = at;
  }
  f.end = i;
  f.trailStart = f.end;
  while (f.trailStart > from && (text[f.trailStart - 1] == ',' || text[f.trailStart - 1] == ';')) {
    --f.trailStart;
  }
  // Where the word's last barcode starts.
  if (const auto found = codes::FindBarcodes(text.substr(from, f.end - from)); !found.empty()) {
    f.lastBarcode = from + found.back().at;
  }
  return f;
}

// What a word after an SR label does to the reading.
enum class Step { kSkip, kStop, kAdd, kComma, kDash, kSlash };

// srToken of text[q, f.end): only digits, letters and "-/#.,;()+", and either a
// digit or at most 8 letters holding an SR label.
bool srToken(std::string_view text, size_t q, const WordFacts& f) {
  if (atOrAfter(f.lastBad, q)) return false;
  if (atOrAfter(f.lastDigit, q)) return true;
  const std::string_view w = text.substr(q, f.end - q);
  size_t letters = 0;
  for (size_t i = 0; i < w.size();) {
    if (base::IsLetter(base::DecodeRune(w, i)) && ++letters > 8) return false;
  }
  return RE2::PartialMatch(w, srLabel());
}

Step stepFor(std::string_view text, size_t q, const WordFacts& f) {
  const std::string_view w = text.substr(q, f.end - q);
  // A barcode match that starts right at q may be one only for the word read
  // on its own (the rune before q is no boundary then); later ones are found
  // the same either way.
  if (atOrAfter(f.lastBarcode, q) || codes::StartsWithBarcode(w)) {
    return Step::kSkip;
  }
  if (w.size() <= kMaxDateLike && RE2::PartialMatch(w, dateLike())) return Step::kStop;
  size_t lead = q;
  while (lead < f.end && (text[lead] == ',' || text[lead] == ';')) ++lead;
  const size_t hEnd = std::max(lead, f.trailStart);
  if (hEnd - lead <= 3) {  // the longest separator, "ও", is 3 bytes
    const std::string h = base::ToLower(text.substr(lead, hEnd - lead));
    if (h == "and" || h == "or" || h == "&" || h == "ও" || w == ",") return Step::kComma;
    if (h == "-") return Step::kDash;
    if (h == "/") return Step::kSlash;
  }
  return srToken(text, q, f) ? Step::kAdd : Step::kStop;
}

size_t asciiDigits(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// The longest service-request value kept, in characters, as the number reader
// gives it (before dashes and slashes are trimmed from its ends). Real ones
// are a number with a few letters; only labels glued one after another inside
// one long word make longer ones, and there every label would yield a value
// nearly as long as the word, so that a crafted line of a megabyte would
// yield terabytes.
constexpr size_t kMaxValueRunes = 64;

// Reads the SR numbers after the labels of one text.
//
// Each label reads the rest of its line on its own, and a label inside the
// words another label has read re-reads most of them. The readings differ
// only at their start: from a number that starts a group afresh (and whose
// letters in front are not cut by the reading's start) the numbers that follow
// are read the same way by every reading that gets there. So each such number
// is read once, and a reading that reaches one read before stops there: its
// values from there on are already out, from an earlier label. That keeps the
// whole text linear and the values, and the order in which each first
// appears, those of reading every label in full.
//
// Positions are rune indexes into the text; words and groups are found in
// runes, as the number reader finds them.
class srReader {
 public:
  explicit srReader(std::string_view text) : text_(text) {
    for (size_t i = 0; i < text.size();) {
      off_.push_back(static_cast<Pos>(i));
      rs_.push_back(base::DecodeRune(text, i));
    }
    const Pos n = static_cast<Pos>(rs_.size());
    off_.push_back(static_cast<Pos>(text.size()));
    runeAt_.assign(text.size() + 1, 0);
    for (Pos k = 0; k <= n; ++k) runeAt_[off_[k]] = k;
    nextDigit_.assign(n + 1, n);
    wordEnd_.assign(n + 1, n);
    nextWord_.assign(n + 1, n);
    for (Pos k = n; k-- > 0;) {
      const char32_t r = rs_[k];
      const bool space = base::IsSpace(r);
      nextDigit_[k] = base::IsASCIIDigit(r) ? k : nextDigit_[k + 1];
      wordEnd_[k] = space ? k : wordEnd_[k + 1];
      nextWord_[k] = (!space || r == U'\n') ? k : nextWord_[k + 1];
    }
    steps_.assign(n, kUnknown);
    fresh_.assign(n, 0);
    jump_.assign(n + 1, kUnset);
    pastSkip_.assign(n + 1, kUnset);
    runEnd_.assign(n, kUnset);
    prefixAt_.assign(n, {kUnset, kUnset});
    suffixAt_.assign(n + 1, kUnset);
  }

  // Appends the values of one label whose rest starts at byte q and ends at
  // byte lineEnd (a line feed or the end of the text).
  void read(size_t qByte, size_t lineEndByte, std::vector<std::string>& out) {
    const Pos lineEnd = runeAt_[lineEndByte];
    Pos at = nextWord_[runeAt_[qByte]];
    if (at >= lineEnd) return;
    reading r{.p = at};
    bool joined = false;  // a word was joined already
    while (at < lineEnd) {
      // Barcode words join nothing, not even a blank.
      at = pastBarcodes(at);
      if (at >= lineEnd) break;
      const Pos e = wordEnd_[at];
      const Step step = stepAt(at);
      if (step == Step::kStop) break;
      if (step != Step::kSkip) {
        if (joined) r.addGap(U' ');
        joined = true;
      }
      if (step == Step::kComma) r.addGap(U',');
      if (step == Step::kDash) r.addGap(U'-');
      if (step == Step::kSlash) r.addGap(U'/');
      if (step == Step::kAdd && !readRuns(r, at, e)) return flush(r, out);
      at = nextWord_[e];
      if (!r.g || !r.joinable()) {
        // Nothing open can grow: the next number starts afresh wherever it is.
        if (r.g) finish(r, *r.g);
        r.g.reset();
        at = jumpFrom(at);
      }
    }
    if (r.g) finish(r, *r.g);
    flush(r, out);
  }

 private:
  using Pos = uint32_t;
  static constexpr Pos kUnset = UINT32_MAX;
  static constexpr int8_t kUnknown = -1;

  // The number being read: its runs so far, and its text from the first
  // digit to the last as the joined words spell it.
  struct group {
    Pos first = 0, lastEnd = 0;
    codes::NumberGroup n;
    std::u32string text;
    bool long_ = false;  // one run too long to join anything; n and text are left empty
  };

  struct reading {
    Pos p = 0;  // where its words start: letters before a number stop here
    std::optional<group> g;
    std::u32string gap;  // the joined runes since the group's last digit, the first three
    size_t gapLen = 0;
    bool gapOk = true;  // only blanks and hyphens so far
    std::vector<std::string> srs, mixed;

    void addGap(char32_t c) {
      if (!g) return;
      if (++gapLen <= 3) gap.push_back(c);
      if (c != U' ' && c != U'-') gapOk = false;
    }
    bool joinable() const { return gapOk && gapLen <= 3; }
    void clearGap() {
      gap.clear();
      gapLen = 0;
      gapOk = true;
    }
  };

  void flush(reading& r, std::vector<std::string>& out) {
    for (auto* list : {&r.srs, &r.mixed}) {
      for (auto& v : *list) out.push_back(std::move(v));
    }
  }

  // The reading of the word text[p, its end) after a label.
  Step stepAt(Pos p) {
    if (steps_[p] == kUnknown) {
      const size_t b = off_[p];
      if (!facts_.covers(b)) facts_ = factsFrom(text_, b);
      steps_[p] = static_cast<int8_t>(stepFor(text_, b, facts_));
    }
    return static_cast<Step>(steps_[p]);
  }

  // From a word start (or a line feed), the first word that holds a digit and
  // is read as a number, or that stops the reading; a line feed or the end of
  // the text when none comes first.
  Pos jumpFrom(Pos at) {
    auto& path = path_;
    path.clear();
    Pos found = at;
    for (Pos x = at;;) {
      if (x >= rs_.size() || rs_[x] == U'\n') {
        found = x;
        break;
      }
      if (jump_[x] != kUnset) {
        found = jump_[x];
        break;
      }
      path.push_back(x);
      const Step step = stepAt(x);
      if (step == Step::kStop || (step == Step::kAdd && nextDigit_[x] < wordEnd_[x])) {
        found = x;
        break;
      }
      x = nextWord_[wordEnd_[x]];
    }
    for (Pos x : path) jump_[x] = found;
    return found;
  }

  // From a word start (or a line feed), the first word that is not skipped
  // as a barcode, or the line feed or end of the text.
  Pos pastBarcodes(Pos at) {
    auto& path = path_;
    path.clear();
    Pos x = at;
    while (x < rs_.size() && rs_[x] != U'\n' && stepAt(x) == Step::kSkip) {
      if (pastSkip_[x] != kUnset) {
        x = pastSkip_[x];
        break;
      }
      path.push_back(x);
      x = nextWord_[wordEnd_[x]];
    }
    for (Pos k : path) pastSkip_[k] = x;
    return x;
  }

  Pos runEnd(Pos d) {
    if (runEnd_[d] == kUnset) {
      Pos e = d;
      while (e < rs_.size() && base::IsASCIIDigit(rs_[e])) ++e;
      runEnd_[d] = e;
    }
    return runEnd_[d];
  }

  // Where the letters and marks in front of the run at d begin: o after
  // '#', '-' and '/', f after letters and dots, not yet cut by any reading.
  std::pair<Pos, Pos> prefixOf(Pos d) {
    if (prefixAt_[d].first == kUnset) {
      Pos o = d;
      while (o > 0 && (rs_[o - 1] == U'#' || rs_[o - 1] == U'-' || rs_[o - 1] == U'/')) --o;
      Pos f = o;
      while (f > 0 && (base::IsLetter(rs_[f - 1]) || rs_[f - 1] == U'.')) --f;
      prefixAt_[d] = {o, f};
    }
    return prefixAt_[d];
  }

  // Where the letters glued after a number ending at e end; e itself when
  // they are a number word.
  Pos suffixOf(Pos e) {
    if (suffixAt_[e] == kUnset) {
      Pos t = e;
      while (t < rs_.size() && (base::IsLetter(rs_[t]) || base::IsMark(rs_[t]))) ++t;
      if (t > e && t - e <= 6) {
        std::u32string suffix(rs_.substr(e, t - e));
        for (auto& c : suffix) c = base::ToLower(c);
        if (codes::IsNumberWord(suffix)) t = e;
      }
      suffixAt_[e] = t;
    }
    return suffixAt_[e];
  }

  // Reads the runs of an added word [a, e). False when the reading reached a
  // number that an earlier one read from the same start: all it would find
  // from there is already out.
  bool readRuns(reading& r, Pos a, Pos e) {
    for (Pos x = a;;) {
      const Pos d = std::min(nextDigit_[x], e);
      if (r.g) {
        if (d - x > 3) {
          r.gapLen += d - x;
          r.gapOk = false;
        } else {
          for (Pos k = x; k < d; ++k) r.addGap(rs_[k]);
        }
      }
      if (d >= e) return true;
      Pos len = 0;
      while (len <= codes::kMaxJoinDigits && d + len < rs_.size() && base::IsASCIIDigit(rs_[d + len])) ++len;
      if (r.g && !r.g->long_ && len <= codes::kMaxJoinDigits && r.joinable() && r.g->n.Joins(r.gap, len)) {
        r.g->text += r.gap;
        r.g->text.append(rs_.substr(d, len));
        r.g->n.Add(ascii(d, d + len));
        r.g->lastEnd = d + len;
      } else {
        if (r.g) finish(r, *r.g);
        r.g.reset();
        if (prefixOf(d).second >= r.p) {
          if (fresh_[d]) return false;
          fresh_[d] = 1;
        }
        group g{.first = d};
        if (len > codes::kMaxJoinDigits) {
          g.long_ = true;
          g.lastEnd = runEnd(d);
        } else {
          g.lastEnd = d + len;
          g.text = rs_.substr(d, len);
          g.n.Add(ascii(d, d + len));
        }
        r.g = std::move(g);
      }
      r.clearGap();
      x = r.g->lastEnd;
    }
  }

  std::string ascii(Pos a, Pos b) const { return std::string(text_.substr(off_[a], off_[b] - off_[a])); }

  // The number reader's verdict on one group, in a reading that starts at r.p.
  void finish(reading& r, const group& g) {
    if (!g.long_ && codes::IsDateGroup(g.n, g.text)) return;
    const size_t digits = g.long_ ? g.lastEnd - g.first : g.n.digits.size();
    if (!g.long_ && codes::IsPhone(g.n.digits)) return;
    const auto [o0, f0] = prefixOf(g.first);
    const Pos o = std::max(o0, r.p), f = std::max(f0, r.p);
    const Pos t = suffixOf(g.lastEnd);
    if (t == g.lastEnd && srWord(f, o)) {
      if (digits >= codes::kMinSRDigits) r.srs.push_back(g.long_ ? ascii(g.first, g.lastEnd) : g.n.digits);
      return;
    }
    if (digits < codes::kMinMixedDigits) return;
    const size_t blanks = static_cast<size_t>(std::count(g.text.begin(), g.text.end(), U' '));
    const size_t body = g.long_ ? digits : g.text.size() - blanks;
    if ((g.first - f) + body + (t - g.lastEnd) > kMaxValueRunes) return;
    std::string token;
    auto put = [&](char32_t c) {
      if (!base::IsSpace(c)) base::AppendRune(token, base::ToUpper(c));
    };
    for (Pos k = f; k < g.first; ++k) put(rs_[k]);
    if (g.long_) {
      token += ascii(g.first, g.lastEnd);
    } else {
      for (char32_t c : g.text) put(c);
    }
    for (Pos k = g.lastEnd; k < t; ++k) put(rs_[k]);
    std::string_view m = token;
    while (!m.empty() && (m.front() == '-' || m.front() == '/')) m.remove_prefix(1);
    while (!m.empty() && (m.back() == '-' || m.back() == '/')) m.remove_suffix(1);
    if (asciiDigits(m) > 3) r.mixed.emplace_back(m);
  }

  // Whether the runes [f, o), dots left out and upper-cased, are an SR label.
  bool srWord(Pos f, Pos o) const {
    std::u32string word;
    for (Pos k = f; k < o; ++k) {
      if (rs_[k] == U'.') continue;
      if (word.size() == 6) return false;  // longer than any label
      word.push_back(base::ToUpper(rs_[k]));
    }
    return codes::IsSRWord(word);
  }

  std::string_view text_;
  std::u32string rs_;
  std::vector<Pos> off_;     // rune → byte
  std::vector<Pos> runeAt_;  // byte → rune, at rune starts
  std::vector<Pos> nextDigit_, wordEnd_, nextWord_;
  std::vector<int8_t> steps_;
  std::vector<uint8_t> fresh_;  // runs read from a fresh start
  std::vector<Pos> jump_, pastSkip_, runEnd_;
  std::vector<std::pair<Pos, Pos>> prefixAt_;
  std::vector<Pos> suffixAt_;
  WordFacts facts_;
  std::vector<Pos> path_;  // the words a jump passed, to point them at where it landed
};

// The rest of the line after an SR label ending at byte me: leading blanks,
// tabs, ':', '：', '-', '#', '=' and '.' dropped; when a line break follows,
// blanks, tabs and line breaks ("\n" or "\r\n") too.
size_t restStart(std::string_view text, size_t q) {
  auto skip = [&](std::initializer_list<std::string_view> cuts) {
    for (bool more = true; more;) {
      more = false;
      for (std::string_view cut : cuts) {
        if (text.substr(q).starts_with(cut)) {
          q += cut.size();
          more = true;
        }
      }
    }
  };
  skip({" ", "\t", ":", "：", "-", "#", "=", "."});
  const std::string_view rest = text.substr(q);
  if (rest.starts_with("\n") || rest.starts_with("\r\n")) skip({" ", "\t", "\n", "\r\n"});
  return q;
}

// The service-request numbers written after SR labels, in text order.
std::vector<std::string> srsIn(std::string_view text) {
  std::vector<std::string> out;
  std::optional<srReader> reader;
  // The line feed that ends the rest starting at lineFrom; it ends every rest
  // starting between the two as well.
  size_t lineFrom = 1, lineEnd = 0;
  re2::StringPiece m;
  for (size_t pos = 0; pos < text.size() && srLabel().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const size_t ms = static_cast<size_t>(m.data() - text.data());
    const size_t me = ms + m.size();
    pos = std::max(me, ms + 1);
    // "SRV", "USR", "sri": no label inside a longer word.
    if (ms > 0 && base::IsASCIILetter(static_cast<unsigned char>(text[ms - 1]))) continue;
    if (me < text.size()) {
      size_t i = me;
      if (base::IsLetter(base::DecodeRune(text, i))) continue;
    }
    const size_t q = restStart(text, me);
    if (q < lineFrom || q > lineEnd) {
      lineFrom = q;
      lineEnd = std::min(text.find('\n', q), text.size());
    }
    if (!reader) reader.emplace(text);
    reader->read(q, lineEnd, out);
  }
  return out;
}

void appendOnce(std::vector<Entity>& out, std::unordered_set<std::string>& seen, std::string_view kind,
                std::string value) {
  if (seen.insert(value).second) out.push_back(Entity{std::string(kind), std::move(value)});
}

}  // namespace

std::string NormText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    const char32_t r = base::DecodeRune(text, i);
    if (droppedInNorm(r)) continue;
    if (base::IsSpace(r)) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back(' ');
    gap = false;
    base::AppendRune(out, base::ToLower(r));
  }
  return out;
}

std::vector<Entity> ExtractEntities(std::string_view text) {
  const std::string clean = entityCleaner(codes::Digits(std::string(text)));
  std::vector<Entity> out;

  std::unordered_set<std::string> seen;
  for (const codes::Barcode& b : codes::FindBarcodes(clean)) {
    appendOnce(out, seen, kEntityBarcode, base::ToUpper(b.text));
  }

  seen.clear();
  for (auto& sr : srsIn(clean)) appendOnce(out, seen, kEntitySR, std::move(sr));
  return out;
}

std::vector<Entity> messageEntities(std::string_view body, std::string_view caption, std::string_view fileName) {
  std::string text;
  text.reserve(body.size() + caption.size() + fileName.size() + 2);
  text.append(body).append("\n").append(caption).append("\n").append(fileName);
  return ExtractEntities(text);
}

std::vector<MentionRow> mentionRows(const std::vector<Mention>& mentions) {
  std::vector<MentionRow> rows;
  std::unordered_set<std::string> seen;
  for (const auto& m : mentions) {
    std::string key(m.IdentityID.empty() ? base::TrimUnicodeSpace(m.Text) : m.IdentityID);
    if (key.empty() || !seen.insert(key).second) continue;
    rows.push_back(MentionRow{std::move(key), m.IdentityID});
  }
  return rows;
}

}  // namespace pel::store
