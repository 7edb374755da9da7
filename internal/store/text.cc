#include "internal/store/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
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
    case 0x200E: case 0x200F: case 0x202A: case 0x202C:
    case 0x2068: case 0x2069: case 0xFEFF:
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
  // Barcodes never overlap (each is a whole word of the pattern), so the last
  // match found left to right is the last one there is.
  const re2::StringPiece word(text.data() + from, f.end - from);
  re2::StringPiece m;
  for (size_t pos = 0; pos < word.size() &&
                       codes::BarcodePattern().Match(word, pos, word.size(), RE2::UNANCHORED, &m, 1);) {
    f.lastBarcode = from + static_cast<size_t>(m.data() - word.data());
    pos = static_cast<size_t>(m.data() - word.data()) + std::max<size_t>(m.size(), 1);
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
  if (atOrAfter(f.lastBarcode, q) ||
      codes::BarcodePattern().Match(w, 0, w.size(), RE2::ANCHOR_START, nullptr, 0)) {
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

size_t skipSpace(std::string_view text, size_t i, size_t end) {
  while (i < end) {
    size_t next = i;
    if (!base::IsSpace(base::DecodeRune(text, next))) break;
    i = next;
  }
  return i;
}

size_t asciiDigits(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

// Reads the words of text[q, lineEnd) after one label and appends what the
// number reader finds in them. readUntil becomes the end of the last word
// read.
void readAfterLabel(std::string_view text, size_t q, size_t lineEnd, WordFacts& cache,
                    std::vector<std::string>& out, size_t& readUntil) {
  std::string joined;
  auto add = [&](std::string_view piece) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  };
  for (size_t p = skipSpace(text, q, lineEnd); p < lineEnd; p = skipSpace(text, p, lineEnd)) {
    if (!cache.covers(p)) cache = factsFrom(text.substr(0, lineEnd), p);
    const Step step = stepFor(text, p, cache);
    if (step == Step::kStop) break;
    switch (step) {
      case Step::kAdd: add(text.substr(p, cache.end - p)); break;
      case Step::kComma: add(","); break;
      case Step::kDash: add("-"); break;
      case Step::kSlash: add("/"); break;
      default: break;
    }
    p = cache.end;
    readUntil = p;
  }
  if (joined.empty()) return;
  const codes::SRRead r = codes::ReadSR(joined);
  out.insert(out.end(), r.SRs.begin(), r.SRs.end());
  for (std::string_view m : r.Mixed) {
    while (!m.empty() && (m.front() == '-' || m.front() == '/')) m.remove_prefix(1);
    while (!m.empty() && (m.back() == '-' || m.back() == '/')) m.remove_suffix(1);
    if (asciiDigits(m) > 3) out.emplace_back(m);
  }
}

bool restTrim(std::string_view rest) {
  return !rest.empty() && (rest[0] == ' ' || rest[0] == '\t' || rest[0] == ':' || rest[0] == '-' ||
                           rest[0] == '#' || rest[0] == '=' || rest[0] == '.');
}

// The service-request numbers written after SR labels, in text order.
//
// A label that stands inside the words already read for an earlier label on
// the same line (a list such as "SR 1 SR 2 SR 3 …") is not read again: its
// words are the tail of that reading, which has found their numbers already.
// Reading every such label anew would make the time grow with the square of
// the line.
std::vector<std::string> srsIn(std::string_view text) {
  std::vector<std::string> out;
  WordFacts cache;
  size_t readUntil = 0;
  re2::StringPiece m;
  for (size_t pos = 0;
       pos < text.size() && srLabel().Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1);) {
    const size_t ms = static_cast<size_t>(m.data() - text.data());
    const size_t me = ms + m.size();
    pos = std::max(me, ms + 1);
    // "SRV", "USR", "sri": no label inside a longer word.
    if (ms > 0 && base::IsASCIILetter(static_cast<unsigned char>(text[ms - 1]))) continue;
    if (me < text.size()) {
      size_t i = me;
      if (base::IsLetter(base::DecodeRune(text, i))) continue;
    }
    size_t q = me;
    for (;;) {
      if (restTrim(text.substr(q))) {
        ++q;
      } else if (text.substr(q).starts_with("：")) {
        q += std::string_view("：").size();
      } else {
        break;
      }
    }
    if (q < readUntil) continue;
    // A label at the end of a line reads the next line.
    if (text.substr(q).starts_with("\n") || text.substr(q).starts_with("\r\n")) {
      while (q < text.size() && std::string_view(" \t\r\n").find(text[q]) != std::string_view::npos) ++q;
    }
    const size_t lineEnd = std::min(text.find('\n', q), text.size());
    readAfterLabel(text, q, lineEnd, cache, out, readUntil);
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
  re2::StringPiece input(clean);
  re2::StringPiece code;
  while (RE2::FindAndConsume(&input, codes::BarcodePattern(), &code)) {
    appendOnce(out, seen, kEntityBarcode, base::ToUpper(std::string_view(code)));
  }

  seen.clear();
  for (auto& sr : srsIn(clean)) appendOnce(out, seen, kEntitySR, std::move(sr));
  return out;
}

std::vector<Entity> messageEntities(std::string_view body, std::string_view caption,
                                    std::string_view fileName) {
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
