// The reader of Markdown exports: title, export date, day headings, message
// and notice lines, reply quotes and media tags.

#include "internal/importexport/markdown.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/text.h"
#include "internal/importexport/classify.h"
#include "internal/importexport/dates.h"
#include "internal/importexport/lines.h"

namespace pel::importexport {
namespace {

namespace chr = std::chrono;

struct Patterns {
  RE2 titleLine{R"re(^#\s+WhatsApp Chat Export:\s*(.+?)\s*$)re"};
  RE2 exportedLine{R"re((?i)^Export(?:ed)? (?:date|on):?\s*(.+?)(?:\s+at\s+.*)?$)re"};
  RE2 dayHeading{R"re(^##\s+(.+?)\s*$)re"};
  RE2 noticeLine{
      R"re(^\[(\d{1,2}[:.]\d{2}(?:[:.]\d{2})?)(?:[\s\x{202f}\x{00a0}]?([AaPp]\.?\s?[Mm]\.?))?\]\s+__(.+?)__\s*$)re"};
  RE2 messageLine{
      R"re(^\[(\d{1,2}[:.]\d{2}(?:[:.]\d{2})?)(?:[\s\x{202f}\x{00a0}]?([AaPp]\.?\s?[Mm]\.?))?\]\s+\*\*(.+?):\*\*\s?(.*)$)re"};
  RE2 headLike{R"re(^\[\d{1,2}[:.]\d{2})re"};

  // The written-out dates of day headings, in the order they are tried. A
  // blank stands for one or more blanks. M: a full month name, m: a short one,
  // W: a full weekday name.
  RE2 day1{R"re(^([A-Za-z]+) +(\d{1,2}), +(\d{4})$)re"};                // M d, y
  RE2 day2{R"re(^([A-Za-z]{3}) +(\d{1,2}), +(\d{4})$)re"};              // m d, y
  RE2 day3{R"re(^(\d{1,2}) +([A-Za-z]+) +(\d{4})$)re"};                 // d M y
  RE2 day4{R"re(^(\d{1,2}) +([A-Za-z]{3}) +(\d{4})$)re"};               // d m y
  RE2 day5{R"re(^([A-Za-z]+) +(\d{1,2}) +(\d{4})$)re"};                 // M d y
  RE2 day6{R"re(^([A-Za-z]+), +([A-Za-z]+) +(\d{1,2}), +(\d{4})$)re"};  // W, M d, y
  RE2 day7{R"re(^([A-Za-z]+), +(\d{1,2}) +([A-Za-z]+) +(\d{4})$)re"};   // W, d M y
  RE2 day8{R"re(^(\d{4})-(\d{2})-(\d{2})$)re"};                         // y-mm-dd
  RE2 day9{R"re(^(\d{1,2}) +([A-Za-z]+), +(\d{4})$)re"};                // d M, y
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 12> kMonths = {"january",   "february", "march",    "april",
                                                      "may",       "june",     "july",     "august",
                                                      "september", "october",  "november", "december"};
constexpr std::array<std::string_view, 7> kWeekdays = {"sunday",   "monday", "tuesday", "wednesday",
                                                       "thursday", "friday", "saturday"};

struct tag {
  std::string_view text;
  std::string_view kind;
};
constexpr std::array<tag, 10> kTags = {{{"[Image]", "image"},
                                        {"[Video]", "video"},
                                        {"[Document]", "document"},
                                        {"[Voice message]", "ptt"},
                                        {"[Audio]", "audio"},
                                        {"[Sticker]", "sticker"},
                                        {"[GIF]", "gif"},
                                        {"[album message]", "album"},
                                        {"[Contact]", "contact"},
                                        {"[Location]", "location"}}};

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

int num(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Month 1 to 12 of a full (or, with `brief`, three-letter) English name in any
// case; 0 for none.
int monthOf(std::string_view name, bool brief) {
  const std::string n = base::AsciiLower(name);
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (brief ? n == kMonths[i].substr(0, 3) : n == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return 0;
}

bool isWeekday(std::string_view name) {
  const std::string n = base::AsciiLower(name);
  for (auto w : kWeekdays) {
    if (n == w) return true;
  }
  return false;
}

std::optional<chr::year_month_day> civil(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
  return chr::year{y} / chr::month{static_cast<unsigned>(m)} / chr::day{static_cast<unsigned>(d)};
}

// The pending entry and what a parse knows so far.
class mdParse {
 public:
  mdParse(Location loc, Notes& notes, TextStore& texts) : loc_(loc), notes_(notes), texts_(texts) {}

  MarkdownChat run(std::string_view text);

 private:
  void line(std::string_view l);
  void finish();
  // Adds a finished entry to the list, unless the list's space has run out.
  void keep(const Entry& e);
  Entry& start(const Clock& c);

  Location loc_;
  Notes& notes_;
  TextStore& texts_;
  const Patterns& p_ = patterns();
  MarkdownChat out_;
  bool titled_ = false;
  std::optional<chr::year_month_day> exportDay_;
  std::optional<chr::year_month_day> day_;
  std::optional<Entry> pending_;
  // Senders' names as written, and cleaned and kept once.
  std::unordered_map<std::string_view, std::string_view> senders_;
  bool full_ = false;  // the entries' space ran out: nothing more is kept
  std::vector<std::string_view> body_;
  bool skipping_ = false;
  std::vector<std::string> preamble_;
  size_t undated_ = 0;
  std::string firstUndated_, undatedHeading_;
  std::string heading_;
};

Entry& mdParse::start(const Clock& c) {
  pending_.emplace();
  Entry& e = *pending_;
  e.Seq = static_cast<int64_t>(out_.entries.size());
  e.Time = zoneTime(loc_, static_cast<int>(day_->year()), static_cast<int>(static_cast<unsigned>(day_->month())),
                    static_cast<int>(static_cast<unsigned>(day_->day())), c.hour, c.minute, c.second);
  e.Precision = c.prec;
  skipping_ = false;
  return e;
}

std::string dotsToColons(std::string_view clock) {
  std::string c(clock);
  for (char& ch : c) {
    if (ch == '.') ch = ':';
  }
  return c;
}

void mdParse::line(std::string_view l) {
  re2::StringPiece g1, g2, g3, g4;
  if (!titled_ && RE2::FullMatch(l, p_.titleLine, &g1)) {
    out_.title = std::string(sv(g1));
    titled_ = true;
    return;
  }
  if (!exportDay_ && out_.entries.empty() && !pending_ && RE2::FullMatch(trimSpace(l), p_.exportedLine, &g1)) {
    exportDay_ = mdDay(sv(g1));
    return;
  }
  if (RE2::FullMatch(l, p_.dayHeading, &g1)) {
    finish();
    heading_ = std::string(sv(g1));
    day_ = mdDay(heading_);
    if (!day_ && exportDay_) {
      const std::string h = base::AsciiLower(heading_);
      if (h == "today") day_ = exportDay_;
      if (h == "yesterday") day_ = chr::year_month_day{chr::sys_days{*exportDay_} - chr::days{1}};
    }
    skipping_ = false;
    return;
  }
  if (l.starts_with('[') && RE2::FullMatch(l, p_.noticeLine, &g1, &g2, &g3)) {
    finish();
    const auto c = clockOf(dotsToColons(sv(g1)), sv(g2));
    if (day_ && c) {
      Entry& e = start(*c);
      e.System = true;
      e.Kind = "system";
      const std::string_view body = trimSpace(sv(g3));
      if (body != "[System notification]") e.Body = body;
    } else {
      notes_.Unread.push_back(shortText(l) + " (a notice that can't be dated)");
      skipping_ = true;
    }
    return;
  }
  if (l.starts_with('[') && RE2::FullMatch(l, p_.messageLine, &g1, &g2, &g3, &g4)) {
    finish();
    if (!day_) {
      if (undated_++ == 0) {
        firstUndated_ = shortText(l);
        undatedHeading_ = heading_;
      }
      skipping_ = true;
      return;
    }
    const auto c = clockOf(dotsToColons(sv(g1)), sv(g2));
    if (!c) {
      notes_.Unread.push_back(shortText(l) + " (its time can't be read, so it wasn't brought in)");
      skipping_ = true;
      return;
    }
    Entry& e = start(*c);
    auto [it, added] = senders_.try_emplace(sv(g3));
    if (added) it->second = texts_.keep(foldYou(cleanName(sv(g3))));
    e.Sender = it->second;
    if (!g4.empty()) body_.push_back(sv(g4));
    return;
  }
  if (skipping_) return;
  if (pending_) {
    if (trimSpace(l) == "---") return;
    body_.push_back(l);
    if (RE2::PartialMatch(l, p_.headLike)) {
      notes_.Unread.push_back(shortText(l) +
                              " (looks like the start of a message but couldn't be read; kept as text of the "
                              "message before it)");
    }
    return;
  }
  const std::string_view t = trimSpace(l);
  if (!t.empty() && t != "---" && !knownNotice(t)) preamble_.emplace_back(t);
}

void mdParse::finish() {
  if (!pending_) return;
  Entry e = std::move(*pending_);
  pending_.reset();
  std::string body;
  for (size_t i = 0; i < body_.size(); ++i) {
    if (i > 0) body += '\n';
    body += body_[i];
  }
  body_.clear();
  body.resize(trimRightAny(body, "\n ").size());

  if (e.System) {
    const std::string_view more = trimSpace(body);
    if (!more.empty()) e.Body = texts_.keep(trimSpace(std::string(e.Body) + "\n" + std::string(more)));
    keep(e);
    return;
  }
  std::string text = body;
  if (std::string_view(body).starts_with("> _")) {
    std::vector<std::string_view> ls;
    for (size_t start = 0;;) {
      const size_t nl = body.find('\n', start);
      ls.push_back(std::string_view(body).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    size_t end = ls.size() - 1;  // the quote's last line
    for (size_t i = 0; i < ls.size(); ++i) {
      if (trimRightAny(ls[i], " ").ends_with('_')) {
        end = i;
        break;
      }
    }
    std::string quote;
    for (size_t i = 0; i <= end; ++i) {
      if (i > 0) quote += '\n';
      quote += ls[i];
    }
    std::string_view q = std::string_view(quote).substr(3);
    q = trimRightAny(q, " ");
    if (q.ends_with('_')) q.remove_suffix(1);
    const size_t colon = q.find(": ");
    if (colon != std::string_view::npos) {
      e.QuoteFrom = texts_.keep(foldYou(cleanName(q.substr(0, colon))));
      e.QuoteText = texts_.keep(trimSpace(q.substr(colon + 2)));
    } else {
      e.QuoteText = texts_.keep(trimSpace(q));
    }
    std::string rest;
    for (size_t i = end + 1; i < ls.size(); ++i) {
      if (i > end + 1) rest += '\n';
      rest += ls[i];
    }
    text = std::string(trimSpace(rest));
  }
  classifyMD(e, texts_.keep(text));
  if (e.Kind == "text") {
    const std::string_view b = trimSpace(e.Body);
    if (isMarker(b)) notes_.Markers.emplace_back(b);
  }
  keep(e);
}

void mdParse::keep(const Entry& e) {
  if (full_) return;
  if (auto s = out_.entries.push_back(e); !s) {
    notes_.Unread.push_back(fmt::format("Everything after the first {} messages and notices ({})", out_.entries.size(),
                                        s.error().Message()));
    full_ = true;
  }
}

MarkdownChat mdParse::run(std::string_view text) {
  notes_.DateOrder = "text";
  out_.entries = Entries(text);
  // The entries hold places in the text as 32 bits: a larger text is not
  // read at all rather than read with places wrapped.
  if (text.size() > Entries::spaceLimit()) {
    notes_.Unread.push_back(fmt::format("The whole chat ({}: the chat text is {} bytes, more than the {} it may be)",
                                        kTooLarge.text, text.size(), Entries::spaceLimit()));
    return std::move(out_);
  }
  bool cut = false;
  const auto lines = splitLines(text, &cut);
  for (std::string_view l : lines) line(l);
  finish();
  if (!preamble_.empty()) {
    std::string joined;
    for (size_t i = 0; i < preamble_.size(); ++i) {
      if (i > 0) joined += " / ";
      joined += preamble_[i];
    }
    notes_.Unread.push_back("Before the first message: " + shortText(joined));
  }
  if (undated_ > 0) {
    notes_.Unread.push_back(
        fmt::format("{} {} under the heading “{}” (or another without a date) couldn't be dated and weren't brought in "
                    "(first: {})",
                    undated_, undated_ == 1 ? "message" : "messages", undatedHeading_, firstUndated_));
  }
  if (cut) notes_.Unread.push_back(cutNote(lines.size() + 1));
  return std::move(out_);
}

}  // namespace

bool isMdHead(std::string_view line) {
  const Patterns& p = patterns();
  return (line.starts_with('[') && RE2::FullMatch(line, p.messageLine)) ||
         (line.starts_with('#') && RE2::FullMatch(line, p.titleLine));
}

std::optional<chr::year_month_day> mdDay(std::string_view text) {
  if (text.ends_with('.')) text.remove_suffix(1);
  const std::string_view t = trimSpace(text);
  const Patterns& p = patterns();
  re2::StringPiece a, b, c, d;
  if (RE2::FullMatch(t, p.day1, &a, &b, &c)) {
    if (int m = monthOf(sv(a), false)) return civil(num(sv(c)), m, num(sv(b)));
  }
  if (RE2::FullMatch(t, p.day2, &a, &b, &c)) {
    if (int m = monthOf(sv(a), true)) return civil(num(sv(c)), m, num(sv(b)));
  }
  if (RE2::FullMatch(t, p.day3, &a, &b, &c)) {
    if (int m = monthOf(sv(b), false)) return civil(num(sv(c)), m, num(sv(a)));
  }
  if (RE2::FullMatch(t, p.day4, &a, &b, &c)) {
    if (int m = monthOf(sv(b), true)) return civil(num(sv(c)), m, num(sv(a)));
  }
  if (RE2::FullMatch(t, p.day5, &a, &b, &c)) {
    if (int m = monthOf(sv(a), false)) return civil(num(sv(c)), m, num(sv(b)));
  }
  if (RE2::FullMatch(t, p.day6, &a, &b, &c, &d) && isWeekday(sv(a))) {
    if (int m = monthOf(sv(b), false)) return civil(num(sv(d)), m, num(sv(c)));
  }
  if (RE2::FullMatch(t, p.day7, &a, &b, &c, &d) && isWeekday(sv(a))) {
    if (int m = monthOf(sv(c), false)) return civil(num(sv(d)), m, num(sv(b)));
  }
  if (RE2::FullMatch(t, p.day8, &a, &b, &c)) return civil(num(sv(a)), num(sv(b)), num(sv(c)));
  if (RE2::FullMatch(t, p.day9, &a, &b, &c)) {
    if (int m = monthOf(sv(b), false)) return civil(num(sv(c)), m, num(sv(a)));
  }
  return std::nullopt;
}

std::optional<Clock> clockOf(std::string_view clock, std::string_view ampm) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t colon = clock.find(':', start);
    parts.push_back(clock.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2) return std::nullopt;
  auto read = [](std::string_view s, int& v) {
    if (s.empty() || s.size() > 9) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  Clock c;
  if (!read(parts[0], c.hour) || !read(parts[1], c.minute)) return std::nullopt;
  c.prec = "min";
  if (parts.size() == 3) {
    if (!read(parts[2], c.second)) return std::nullopt;
    c.prec = "s";
  }
  std::string mark;
  for (char ch : ampm) {
    if (ch != '.' && ch != ' ' && ch != '\t') mark.push_back(ch);
  }
  mark = base::AsciiLower(mark);
  if (mark == "am" || mark == "pm") {
    if (c.hour == 0 || c.hour > 12) return std::nullopt;
    if (mark == "am" && c.hour == 12) c.hour = 0;
    if (mark == "pm" && c.hour < 12) c.hour += 12;
  }
  if (c.hour > 23 || c.minute > 59 || c.second > 59) return std::nullopt;
  return c;
}

void classifyMD(Entry& e, std::string_view text) {
  if (text.starts_with("[Forwarded] ")) {
    e.Forwarded = true;
    text.remove_prefix(12);
  }
  const std::string_view t = trimSpace(text);
  if (t == "[System notification]") {
    e.System = true;
    e.Kind = "system";
    e.Body = {};
    return;
  }
  for (const tag& g : kTags) {
    if (!t.starts_with(g.text)) continue;
    e.Kind = g.kind;
    std::string_view rest = trimSpace(t.substr(g.text.size()));
    if (rest.starts_with(':')) rest.remove_prefix(1);
    rest = trimSpace(rest);
    if (e.Kind == "document") {
      const std::string_view title = firstLine(rest);
      e.FileTitle = trimSpace(title);
      e.Body = title.size() < rest.size() ? trimSpace(rest.substr(title.size() + 1)) : std::string_view();
    } else {
      e.Body = rest;
    }
    return;
  }
  if (t == "This message was deleted" || t == "You deleted this message") {
    e.Kind = "revoked";
    e.Body = {};
    return;
  }
  e.Kind = "text";
  e.Body = t;
}

MarkdownChat ParseMarkdownNotes(std::string_view text, Location loc, Notes& notes, TextStore& texts) {
  if (!validText(text)) text = texts.keep(base::SanitizeUTF8(text));
  return mdParse(loc, notes, texts).run(text);
}

}  // namespace pel::importexport
