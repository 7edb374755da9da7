// The reader of .txt exports: message heads, stray and misdated heads,
// senders, notices and the entries with their continuation lines.

#include "internal/importexport/txt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "internal/base/text.h"
#include "internal/importexport/classify.h"
#include "internal/importexport/dates.h"
#include "internal/importexport/internal.h"
#include "internal/importexport/lines.h"

namespace pel::importexport {
namespace {

using std::chrono::seconds;

// The sender of a head: its rest before the first ": ", cleaned.
std::string headSender(std::string_view rest) {
  const size_t pos = rest.find(": ");
  if (pos == std::string_view::npos || pos == 0) return {};
  return foldYou(cleanName(rest.substr(0, pos)));
}
using std::chrono::sys_seconds;

constexpr std::string_view kLRM = "\u200E";
constexpr std::string_view kRLM = "\u200F";
constexpr auto kBackwardsSlack = seconds(300);
constexpr auto kFar = std::chrono::hours(24);
constexpr uint32_t kNoSender = static_cast<uint32_t>(-1);

struct headMatch {
  Stamp stamp;
  size_t rest = 0;  // where the rest of the line begins
  bool bracket = false;
  StampNumbers numbers;  // as readStamp reads the stamp
  unsigned sig = 0;      // the signature key
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// "\s" of the head patterns: ASCII white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDateSep(char c) { return c == '.' || c == '/' || c == '-'; }

// Reads kHeadBracket or kHeadDash at the start of a line. Every optional
// piece of those patterns can be decided by the next character alone, except
// the am/pm mark, which is given up when what must follow it does not; so this
// takes exactly the choices the patterns' leftmost-first matching takes (the
// tests hold it to the patterns on generated lines). A scan costs a few
// dozen byte tests where the pattern engine cost over a hundred nanoseconds a
// line, which mattered with a million heads.
class headScanner {
 public:
  explicit headScanner(std::string_view s) : s_(s) {}

  bool scan(headMatch* m) {
    if (at(kLRM) || at(kRLM)) i_ += kLRM.size();
    const bool bracket = peek() == '[';
    if (bracket) ++i_;
    const size_t dateStart = i_;
    // The date's parts, their lengths and the separators between them.
    int part[3] = {0, 0, 0};
    size_t len[3] = {0, 0, 0};
    char sep[2] = {0, 0};
    if (!run(1, 4, &part[0], &len[0]) || !(sep[0] = peek(), take(isDateSep)) || !run(1, 2, &part[1], &len[1]) ||
        !(sep[1] = peek(), take(isDateSep)) || !run(1, 4, &part[2], &len[2])) {
      return false;
    }
    const size_t dateEnd = i_;
    if (peek() == ',') ++i_;
    if (!isSpace(peek())) return false;
    while (isSpace(peek())) ++i_;
    const size_t clockStart = i_;
    // The bracket form also takes "." between the parts of the clock.
    const auto clockSep = bracket ? +[](char c) { return c == ':' || c == '.'; } : +[](char c) { return c == ':'; };
    int hour = 0, minute = 0, second = 0;
    if (!run(1, 2, &hour) || !take(clockSep) || !run(2, 2, &minute)) return false;
    const bool secs = clockSep(peek()) && digits(i_ + 1) == 2;
    if (secs) {
      second = (s_[i_ + 1] - '0') * 10 + (s_[i_ + 2] - '0');
      i_ += 3;
    }
    const size_t clockEnd = i_;

    size_t ampmStart = i_, ampmEnd = i_;
    size_t end = 0;
    if (ampm(ampmStart, ampmEnd) && tail(ampmEnd, bracket, end)) {
      // with the mark
    } else if (tail(clockEnd, bracket, end)) {
      ampmStart = ampmEnd = clockEnd;
    } else {
      return false;
    }
    if (m) {
      m->stamp = {s_.substr(dateStart, dateEnd - dateStart), s_.substr(clockStart, clockEnd - clockStart),
                  s_.substr(ampmStart, ampmEnd - ampmStart)};
      m->rest = end;
      m->bracket = bracket;
      // What readStamp and the signature would make of the stamp, from what
      // was read on the way.
      StampNumbers& n = m->numbers;
      n = {};
      n.p[0] = part[0], n.p[1] = part[1], n.p[2] = part[2];
      n.dateOk = true;
      n.yearFirst = len[0] == 4;
      n.hour = hour, n.minute = minute, n.second = second;
      n.seconds = secs;
      n.ok = true;
      applyAmPm(m->stamp.ampm, n.hour);
      const unsigned sepKey = sep[0] == '.' || sep[1] == '.' ? 0 : sep[0] == '-' || sep[1] == '-' ? 1 : 2;
      const unsigned year = len[0] == 4 ? 0 : static_cast<unsigned>(len[2]);
      m->sig =
          ((((bracket ? 1u : 0u) * 3 + sepKey) * 5 + year) * 2 + (secs ? 1 : 0)) * 2 + (ampmEnd > ampmStart ? 1 : 0);
    }
    return true;
  }

 private:
  char peek(size_t at) const { return at < s_.size() ? s_[at] : '\0'; }
  char peek() const { return peek(i_); }
  bool at(std::string_view t) const { return s_.substr(i_).starts_with(t); }
  size_t digits(size_t from) const {
    size_t n = 0;
    while (isDigit(peek(from + n))) ++n;
    return n;
  }
  // One character that `is` accepts.
  bool take(bool (*is)(char)) {
    if (!is(peek())) return false;
    ++i_;
    return true;
  }
  // A run of min to max digits, and no digit after it; its value and length.
  bool run(size_t min, size_t max, int* value = nullptr, size_t* len = nullptr) {
    const size_t n = digits(i_);
    if (n < min || n > max) return false;
    if (value) {
      int v = 0;
      for (size_t k = 0; k < n; ++k) v = v * 10 + (s_[i_ + k] - '0');
      *value = v;
    }
    if (len) *len = n;
    i_ += n;
    return true;
  }
  // "(?:[\s\x{202f}\x{00a0}]?([AaPp]\.?\s?[Mm]\.?))" from i_: the mark's bounds.
  bool ampm(size_t& start, size_t& end) const {
    size_t q = i_;
    const std::string_view rest = s_.substr(q);
    if (isSpace(peek(q))) {
      ++q;
    } else if (rest.starts_with("\u202F")) {
      q += 3;
    } else if (rest.starts_with("\u00A0")) {
      q += 2;
    }
    start = q;
    const char a = peek(q);
    if (a != 'A' && a != 'a' && a != 'P' && a != 'p') return false;
    ++q;
    if (peek(q) == '.') ++q;
    if (isSpace(peek(q))) ++q;
    if (peek(q) != 'M' && peek(q) != 'm') return false;
    ++q;
    if (peek(q) == '.') ++q;
    end = q;
    return true;
  }
  // What closes a head: "\]\s?" or "\s-\s"; `end` is where the rest begins.
  bool tail(size_t q, bool bracket, size_t& end) const {
    if (bracket) {
      if (peek(q) != ']') return false;
      ++q;
      if (isSpace(peek(q))) ++q;
      end = q;
      return true;
    }
    if (!isSpace(peek(q)) || peek(q + 1) != '-' || !isSpace(peek(q + 2))) return false;
    end = q + 3;
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool matchHead(std::string_view line, headMatch* m) { return headScanner(line).scan(m); }

// A signature as a small number, for counting (headMatch::sig): the head's
// kind, separator, year form, seconds and mark, each a digit of its own base.
constexpr unsigned kSigKeys = 2 * 3 * 5 * 2 * 2;
// The signature's text, as signature() writes it.
std::string sigText(unsigned key) {
  const bool ampm = key % 2, secs = key / 2 % 2;
  const unsigned year = key / 4 % 5, sep = key / 20 % 3, bracket = key / 60;
  std::string t = bracket ? "[" : "-";
  t += sep == 0 ? "." : sep == 1 ? "-" : "/";
  t += year == 0 ? "4first" : std::to_string(year);
  t += secs ? "true" : "false";
  t += ampm ? "true" : "false";
  return t;
}

// One message head; a million of them may be held at once, so it is small.
struct head {
  sys_seconds t{};
  uint32_t idx = 0;   // line number
  uint32_t rest = 0;  // where the rest of the line begins
  uint32_t sender = kNoSender;
  uint8_t sig = 0;      // signature key
  bool ok : 1 = false;  // the time can be real
  bool secs : 1 = false;
  bool backwards : 1 = false;
  bool far : 1 = false;
  bool lrmNotice : 1 = false;  // its text after ": " is a notice behind a left-to-right mark
};

// Distinct sender names of one parse, each kept once in the parse's store.
// Heads name their sender as written; each way of writing it is cleaned once.
class senderNames {
 public:
  explicit senderNames(TextStore& texts) : texts_(texts) {}

  // The id of the sender of a head whose rest is `rest`.
  uint32_t ofHead(std::string_view rest) {
    const size_t pos = rest.find(": ");
    const std::string_view raw = pos == std::string_view::npos ? std::string_view() : rest.substr(0, pos);
    auto it = raw_.find(raw);
    if (it == raw_.end()) it = raw_.emplace(raw, intern(headSender(rest))).first;
    return it->second;
  }
  uint32_t intern(std::string_view name) {
    if (auto it = ids_.find(name); it != ids_.end()) return it->second;
    const std::string_view kept = name.empty() ? std::string_view() : texts_.keep(name);
    const auto id = static_cast<uint32_t>(names_.size());
    ids_.emplace(kept, id);
    names_.push_back(kept);
    return id;
  }
  uint32_t find(std::string_view name) const {
    auto it = ids_.find(name);
    return it == ids_.end() ? kNoSender : it->second;
  }
  std::string_view name(uint32_t id) const { return names_[id]; }
  size_t size() const { return names_.size(); }

 private:
  TextStore& texts_;
  std::unordered_map<std::string_view, uint32_t> ids_;  // views into the store
  std::vector<std::string_view> names_;
  std::unordered_map<std::string_view, uint32_t> raw_;  // views into the text
};

bool anyContent(const LineIndex& lines, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (!isBlank(lines[i])) return true;
  }
  return false;
}

std::string joinLines(const LineIndex& lines, size_t from, size_t to, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

void makeNotice(Entry& e, std::string_view body) {
  e.System = true;
  e.Kind = "system";
  e.Sender = {};
  e.Body = trimSpace(body);
}

}  // namespace

bool isTxtHead(std::string_view line) { return matchHead(line, nullptr); }

std::optional<HeadParts> scanHead(std::string_view line) {
  headMatch m;
  if (!matchHead(line, &m)) return std::nullopt;
  return HeadParts{m.stamp.date, m.stamp.clock, m.stamp.ampm,  line.substr(m.rest),
                   m.bracket,    m.numbers,     sigText(m.sig)};
}

std::string signature(std::string_view kind, std::string_view date, std::string_view clock, std::string_view ampm) {
  std::string sig(kind);
  if (date.find('.') != std::string_view::npos) {
    sig += '.';
  } else if (date.find('-') != std::string_view::npos) {
    sig += '-';
  } else {
    sig += '/';
  }
  const size_t firstEnd = date.find_first_of("./-");
  const size_t lastStart = date.find_last_of("./-");
  if (firstEnd == 4) {
    sig += "4first";
  } else {
    sig += std::to_string(lastStart == std::string_view::npos ? date.size() : date.size() - lastStart - 1);
  }
  const auto seps = std::count_if(clock.begin(), clock.end(), [](char c) { return c == ':' || c == '.'; });
  sig += seps == 2 ? "true" : "false";
  sig += ampm.empty() ? "false" : "true";
  return sig;
}

Result<Entries> ParseTxtNotes(std::string_view text, Location loc, std::string_view order, sys_seconds now, bool force,
                              Notes& notes, TextStore& texts) {
  // Patterns see invalid bytes as U+FFFD, as the rest of the program does;
  // the entries then point into the mended copy.
  if (!validText(text)) text = texts.keep(base::SanitizeUTF8(text));
  // Lines and entries hold places in the text as 32 bits: a larger text is
  // refused before anything is read, never read with places wrapped.
  if (text.size() > Entries::spaceLimit()) {
    return base::Fail(base::Error(kTooLarge, fmt::format("{}: the chat text is {} bytes, more than the {} it may be",
                                                         kTooLarge.text, text.size(), Entries::spaceLimit())));
  }
  bool cut = false;
  const LineIndex lines(text, &cut);
  auto restOf = [&](const head& h) { return lines[h.idx].substr(h.rest); };

  std::vector<head> heads;
  // The numbers of each head's stamp, until the times are read; the stamp
  // itself is read again from its line in the few places that need its text.
  std::vector<StampNumbers> numbers;
  auto stampOf = [&](const head& h) {
    headMatch m;
    matchHead(lines[h.idx], &m);
    return m.stamp;
  };
  // Most lines of an export are heads: room for all, the rest given back below.
  heads.reserve(lines.size());
  numbers.reserve(lines.size());
  std::array<size_t, kSigKeys> sigCounts{};
  senderNames names(texts);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    headMatch m;
    if (!matchHead(line, &m)) continue;
    head h;
    h.idx = static_cast<uint32_t>(i);
    h.sig = static_cast<uint8_t>(m.sig);
    h.rest = static_cast<uint32_t>(m.rest);
    // What later steps want of the rest of the line, read while it is at hand.
    const std::string_view rest = line.substr(m.rest);
    h.sender = names.ofHead(rest);
    if (const size_t pos = rest.find(": "); pos != std::string_view::npos) {
      const std::string_view after = rest.substr(pos + 2);
      h.lrmNotice = after.starts_with(kLRM) && isNotice(trimLeadingLRM(firstLine(after)));
    }
    ++sigCounts[h.sig];
    heads.push_back(h);
    numbers.push_back(m.numbers);
  }

  // Stray heads: a time written unlike nearly all others is pasted text.
  if (!heads.empty()) {
    std::array<std::string, kSigKeys> sigTexts;
    for (unsigned k = 0; k < kSigKeys; ++k) {
      if (sigCounts[k] > 0) sigTexts[k] = sigText(k);
    }
    unsigned win = heads[0].sig;
    for (unsigned s = 0; s < kSigKeys; ++s) {
      const bool tie = sigCounts[s] == sigCounts[win] && sigCounts[s] > 0 && sigTexts[s] < sigTexts[win];
      if (sigCounts[s] > sigCounts[win] || tie) win = s;
    }
    if (sigCounts[win] > 2 && sigCounts[win] * 5 >= heads.size() * 4 && sigCounts[win] < heads.size()) {
      size_t out = 1;
      for (size_t k = 1; k < heads.size(); ++k) {
        if (heads[k].sig != win) {
          notes.KeptAsText.push_back(shortText(lines[heads[k].idx]) +
                                     " (its time is written differently from every other message)");
          continue;
        }
        heads[out] = heads[k];
        numbers[out++] = numbers[k];
      }
      heads.resize(out);
      numbers.resize(out);
    }
  }

  heads.shrink_to_fit();
  auto decision = decideOrderOf(
      numbers, [&](size_t k) { return stampOf(heads[k]).date; }, loc, order, now, force);
  if (!decision) return std::unexpected(decision.error());
  notes.DateOrder = decision->order;
  notes.DateGuessed = decision->guessed;
  notes.DateWhy = decision->why;
  for (size_t k = 0; k < heads.size(); ++k) {
    const StampTime st = stampTime(numbers[k], decision->order, loc);
    heads[k].t = st.t;
    heads[k].ok = st.ok;
    heads[k].secs = st.prec == "s";
  }
  std::vector<StampNumbers>().swap(numbers);

  // Times running backwards, measured against the latest time above; how far
  // behind, for the few that are, by head.
  std::unordered_map<uint32_t, seconds> behind;
  {
    bool any = false;
    sys_seconds latest{};
    for (head& h : heads) {
      if (!h.ok) continue;
      if (any && h.t < latest - kBackwardsSlack) {
        h.backwards = true;
        behind[h.idx] = latest - h.t;
        h.far = behind[h.idx] >= kFar;
      } else if (!any || h.t > latest) {
        latest = h.t;
        any = true;
      }
    }
  }

  std::vector<bool> regular(names.size(), false);
  size_t lastSettled = 0;  // one past the last head with a real time that is not far
  for (size_t k = 0; k < heads.size(); ++k) {
    if (heads[k].ok && !heads[k].far) {
      regular[heads[k].sender] = true;
      lastSettled = k + 1;
    }
  }

  // A far head from someone who writes nothing else, with settled messages
  // after it, is text pasted into the message above; others are kept and noted.
  {
    size_t out = 0;
    for (size_t k = 0; k < heads.size(); ++k) {
      const head& h = heads[k];
      if (h.far && !names.name(h.sender).empty() && !regular[h.sender] && k + 1 < lastSettled) {
        notes.KeptAsText.push_back(
            shortText(lines[h.idx]) +
            fmt::format(" (dated {} before the message it sits in, from someone who writes nothing else here)",
                        ago(behind.at(h.idx))));
        continue;
      }
      if (h.backwards) {
        notes.Backwards.push_back(shortText(lines[h.idx]) +
                                  fmt::format(" ({} before the message above it)", ago(behind.at(h.idx))));
      }
      heads[out++] = h;
    }
    heads.resize(out);
  }
  const std::vector<head>& acc = heads;

  if (!acc.empty()) {
    std::string preamble;
    for (size_t i = 0; i < acc.front().idx; ++i) {
      const std::string_view t = trimSpace(lines[i]);
      if (t.empty() || knownNotice(t)) continue;
      if (!preamble.empty()) preamble += " / ";
      preamble += t;
    }
    if (!preamble.empty()) notes.Unread.push_back("Before the first message: " + shortText(preamble));
  }

  std::vector<bool> known(names.size(), false);
  std::vector<bool> noticeSender(names.size(), false);
  for (const head& h : acc) {
    if (!names.name(h.sender).empty()) known[h.sender] = true;
    if (h.lrmNotice) noticeSender[h.sender] = true;
  }
  // The known sender of that name as the entries hold it, or none.
  auto knownAs = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == "You") return "You";
    const uint32_t id = names.find(name);
    if (id == kNoSender || !known[id]) return std::nullopt;
    return names.name(id);
  };

  Entries entries(text);
  entries.reserve(acc.size());
  for (size_t k = 0; k < acc.size(); ++k) {
    const head& h = acc[k];
    const size_t from = h.idx + 1;
    const size_t to = k + 1 < acc.size() ? acc[k + 1].idx : lines.size();
    if (!h.ok) {
      std::string all(lines[h.idx]);
      all += ' ';
      all += joinLines(lines, from, to, " ");
      notes.Unread.push_back(shortText(all) + " (its date or time can't be real, so it wasn't brought in)");
      continue;
    }
    // The message's text: the rest of its head line, then its other lines
    // when they hold anything. As written in the text when its lines end in
    // bare line feeds, so it needs no copy; joined anew when they end in
    // carriage returns as well, which the lines leave out.
    std::string_view rest = restOf(h);
    if (anyContent(lines, from, to)) {
      const size_t start = lines.start(h.idx) + h.rest;
      const std::string_view last = lines[to - 1];
      const size_t end = static_cast<size_t>(last.data() - text.data()) + last.size();
      const std::string_view span = text.substr(start, end - start);
      if (span.find('\r') == std::string_view::npos) {
        rest = trimRightAny(span, "\n ");
      } else {
        std::string joined(rest);
        joined += '\n';
        joined += trimRightAny(joinLines(lines, from, to, "\n"), "\n ");
        rest = texts.keep(joined);
      }
    }

    Entry e;
    e.Seq = static_cast<int64_t>(entries.size());
    e.Time = h.t;
    e.Precision = h.secs ? std::string_view("s") : std::string_view("min");
    const std::string_view first = firstLine(rest);
    const size_t pos = rest.find(": ");
    const bool firstHasColon = pos < first.size();  // a first ": " of the text is on its first line
    if (rest.starts_with("- ")) {
      makeNotice(e, rest.substr(2));
    } else if (!firstHasColon) {
      const std::string_view t = trimSpace(first);
      std::string name;
      if (t.ends_with(':')) name = foldYou(cleanName(t.substr(0, t.size() - 1)));
      if (const auto sender = name.empty() ? std::nullopt : knownAs(name)) {
        e.Sender = *sender;
        const std::string_view after = first.size() < rest.size() ? rest.substr(first.size() + 1) : std::string_view();
        classify(e, trimSpace(after), texts);
      } else {
        makeNotice(e, rest);
      }
    } else {
      const std::string_view said = rest.substr(pos + 2);
      const std::string_view unmarked = trimLeadingLRM(said);
      if (noticeSender[h.sender] && said.starts_with(kLRM) && !isAttachment(unmarked)) {
        makeNotice(e, unmarked);
      } else {
        e.Sender = names.name(h.sender);
        classify(e, said, texts);
        if (e.Kind == "text") {
          const std::string_view body = trimSpace(e.Body);
          if (isMarker(body)) notes.Markers.emplace_back(body);
        }
      }
    }
    if (auto s = entries.push_back(e); !s) return std::unexpected(s.error());
  }
  if (cut) notes.Unread.push_back(cutNote(lines.size() + 1));
  return entries;
}

}  // namespace pel::importexport
