#include "internal/importexport/classify.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/importexport/lines.h"

namespace pel::importexport {
namespace {

constexpr std::string_view kLRM = "\u200E";
constexpr std::string_view kForwarded = "[Forwarded] ";
// What every Bengali omitted-media tag says.
constexpr std::string_view kOmittedBengaliWords = "বাদ দেওয়া হয়েছে";

struct Patterns {
  RE2 attachedTag{kAttachedTag};
  RE2 fileAttached{kFileAttached};
  RE2 editedMark{kEditedMark};
  RE2 omittedBengali{R"re((?s)^[\x{200e}]?<\s*([^<>]*?)\s*বাদ দেওয়া হয়েছে\s*>\s*(.*)$)re"};
  RE2 omittedTag{kOmittedTag};
  RE2 legacyOmitted{R"re(^[\x{200e}]?(image|video|audio|document|sticker|GIF|gif|voice message|video note|)re"
                    R"re(Contact card|contact card) omitted$)re"};
  RE2 markerLine{R"re(^<[^<>\n]{2,80}>$)re"};
  RE2 noticeWords{R"re((?i)end-to-end encrypted|security code|\b(?:added|removed|left|joined|created group|)re"
                  R"re(created this group|changed the (?:subject|group|description)|changed this group|)re"
                  R"re(changed their phone number|changed to|pinned a message|turned (?:on|off) disappearing|)re"
                  R"re(is now an admin|now an admin|deleted this group|invite link|reset this group)\b|)re"
                  R"re(এন্ড-টু-এন্ড|যোগ করেছেন|সরিয়ে দিয়েছেন|ছেড়ে গেছেন|গ্রুপ তৈরি|গ্রুপটি তৈরি)re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 6> kDeletionTexts = {
    "This message was deleted",  "You deleted this message",    "This message was deleted.",
    "এই মেসেজটি মুছে ফেলা হয়েছে", "আপনি এই মেসেজটি মুছে ফেলেছেন", "এই বার্তাটি মুছে ফেলা হয়েছে",
};

// The words of a Bengali omitted-media tag, in the order they are tried.
struct BengaliMedium {
  std::string_view word;
  std::string_view kind;
};
constexpr std::array<BengaliMedium, 9> kBengaliMedia = {{
    {"ছবি", "image"},
    {"ভিডিও", "video"},
    {"ভয়েস", "ptt"},
    {"অডিও", "audio"},
    {"স্টিকার", "sticker"},
    {"GIF", "gif"},
    {"জিআইএফ", "gif"},
    {"ডকুমেন্ট", "document"},
    {"নথি", "document"},
}};

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool wordChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
std::string_view skipSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && asciiSpace(s[i])) ++i;
  return s.substr(i);
}
// Bytes of the UTF-8 sequence that starts with b (1 for a stray byte).
size_t runeBytes(unsigned char b) { return b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4; }

// The words of kFileAttached's mark, each with its closing bracket.
constexpr std::array<std::string_view, 4> kAttachedMarks = {"file attached)", "ফাইল সংযুক্ত করা হয়েছে)", "ফাইল সংযুক্ত)",
                                                            "সংযুক্ত ফাইল)"};
// The words of kEditedMark that may end a Bengali edit mark.
constexpr std::array<std::string_view, 4> kEditedWords = {"এডিট করা হয়েছে", "সম্পাদনা করা হয়েছে", "সম্পাদিত হয়েছে",
                                                          "সম্পাদিত"};
// The media names of kOmittedTag, in its order.
constexpr std::array<std::string_view, 15> kOmittedMedia = {
    "image",      "video",        "audio",           "document",        "sticker",
    "GIF",        "gif",          "voice message",   "Media",           "media",
    "video note", "contact card", "view once photo", "view once video", "view once voice message"};

// The length of the attachment mark (" (" + words + ")") at the start of s, or 0.
size_t attachedMarkAt(std::string_view s) {
  if (!s.starts_with(" (")) return 0;
  for (std::string_view m : kAttachedMarks) {
    if (s.substr(2).starts_with(m)) return 2 + m.size();
  }
  return 0;
}

// Cheap tests that rule a pattern out before it runs; each is implied by the
// pattern itself, so skipping on a failed test changes no result.
bool opensTag(std::string_view t) {
  if (t.starts_with(kLRM)) t.remove_prefix(kLRM.size());
  return t.starts_with('<');
}
bool mayEndWithTag(std::string_view t) { return trimRightAny(t, " \t\n\f\r").ends_with('>'); }

// The kind that the name of an omitted medium gives.
std::string_view mediumKind(std::string_view medium, TextStore& texts) {
  const std::string name = base::AsciiLower(medium);
  if (name.find("voice") != std::string::npos) return "ptt";
  if (name == "video note") return "video";
  if (name == "contact card") return "contact";
  if (name.starts_with("view once")) return name.find("video") != std::string::npos ? "video" : "image";
  for (std::string_view kind : {"gif", "media", "image", "video", "audio", "document", "sticker"}) {
    if (name == kind) return kind;
  }
  return texts.keep(name);  // no other name reaches here through the patterns
}

// Body (and a document's title line) from the text that follows a medium.
void setMediumBody(Entry& e, std::string_view following) {
  const std::string_view f = trimSpace(following);
  if (e.Kind != "document") {
    e.Body = f;
    return;
  }
  const std::string_view title = firstLine(f);
  e.FileTitle = trimSpace(title);
  e.Body = title.size() < f.size() ? trimSpace(f.substr(title.size() + 1)) : std::string_view();
}

// a, then sep, then b: where the text already holds them so, a view of it;
// otherwise joined anew and kept.
std::string_view joined(std::string_view a, std::string_view sep, std::string_view b, TextStore& texts) {
  if (a.data() + a.size() + sep.size() == b.data() && std::string_view(a.data() + a.size(), sep.size()) == sep) {
    return {a.data(), a.size() + sep.size() + b.size()};
  }
  std::string s(a);
  s += sep;
  s += b;
  return texts.keep(s);
}

}  // namespace

// The tag patterns read by hand: a message of a busy export is tested
// against several of them, and the pattern engine, with its captures, costs
// a microsecond a line. Each follows its pattern's leftmost-first choices;
// where a line is out of the ordinary, the pattern itself decides.

std::optional<TagMatch> matchAttachedTag(std::string_view text) {
  // "[\x{200e}]?<attached:": the mark is optional, but "<" can't stand where it was.
  std::string_view t = text.starts_with(kLRM) ? text.substr(kLRM.size()) : text;
  constexpr std::string_view kOpen = "<attached:";
  if (!t.starts_with(kOpen)) return std::nullopt;
  t.remove_prefix(kOpen.size());
  // "\s*([^>]+)>": the name runs to the first ">"; should the blanks leave
  // nothing for it, the last blank is the name.
  const size_t gt = t.find('>');
  if (gt == std::string_view::npos) return std::nullopt;
  size_t from = 0;
  while (from < gt && asciiSpace(t[from])) ++from;
  if (from == gt) {
    if (from == 0) return std::nullopt;
    --from;
  }
  return TagMatch{t.substr(from, gt - from), skipSpace(t.substr(gt + 1))};
}

std::optional<TagMatch> matchFileAttached(std::string_view line) {
  if (line.starts_with(kLRM)) {
    // The mark may be taken or left to the name; the pattern decides.
    re2::StringPiece g1, g2;
    if (!RE2::FullMatch(line, patterns().fileAttached, &g1, &g2)) return std::nullopt;
    return TagMatch{sv(g1), sv(g2)};
  }
  // The name runs from the start of the line to a mark " (…)": a first rune
  // that is no blank, then either one more rune or more that end in one that
  // is no blank ("\S(?:.*?\S)?"), then "." and two to five word characters.
  // The pattern tries the longer form at every mark from the left, then the
  // one-rune form at every mark.
  if (line.empty() || asciiSpace(line[0])) return std::nullopt;
  // Each mark in turn: where it begins, its bytes, and the bytes of the name
  // before its ".ext" (npos when the name has no such end).
  auto eachMark = [&](auto&& fn) -> std::optional<TagMatch> {
    for (size_t b = line.find('(', 1); b != std::string_view::npos; b = line.find('(', b + 1)) {
      if (line[b - 1] != ' ') continue;
      const size_t at = b - 1;
      const size_t len = attachedMarkAt(line.substr(at));
      if (len == 0) continue;
      size_t w = 0;
      while (w < at && w <= 5 && wordChar(line[at - 1 - w])) ++w;
      const bool ext = w >= 2 && w <= 5 && w + 1 <= at && line[at - 1 - w] == '.';
      if (fn(ext ? at - 1 - w : std::string_view::npos)) {
        return TagMatch{line.substr(0, at), skipSpace(line.substr(at + len))};
      }
    }
    return std::nullopt;
  };
  const size_t firstRune = runeBytes(static_cast<unsigned char>(line[0]));
  if (auto m = eachMark([&](size_t stem) {
        return stem != std::string_view::npos && stem > firstRune && !asciiSpace(line[stem - 1]);
      })) {
    return m;
  }
  return eachMark([&](size_t stem) { return stem == firstRune; });
}

std::optional<TagMatch> matchOmittedTag(std::string_view text) {
  std::string_view t = text.starts_with(kLRM) ? text.substr(kLRM.size()) : text;
  if (!t.starts_with('<')) return std::nullopt;
  t.remove_prefix(1);
  constexpr std::string_view kOmitted = " omitted>";
  for (std::string_view m : kOmittedMedia) {
    if (t.starts_with(m) && t.substr(m.size()).starts_with(kOmitted)) {
      return TagMatch{t.substr(0, m.size()), skipSpace(t.substr(m.size() + kOmitted.size()))};
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> withoutEditMark(std::string_view text) {
  // "<…>\s*$": the mark closes the text, blanks aside, and opens at the last
  // "<" before that; nothing inside it is "<" or ">".
  size_t end = text.size();
  while (end > 0 && asciiSpace(text[end - 1])) --end;
  if (end == 0 || text[end - 1] != '>') return std::nullopt;
  const size_t gt = end - 1;
  const size_t lt = text.rfind('<', gt);
  if (lt == std::string_view::npos) return std::nullopt;
  const std::string_view inside = text.substr(lt + 1, gt - lt - 1);
  if (inside.find('>') != std::string_view::npos) return std::nullopt;
  bool edited = inside == "This message was edited";
  for (std::string_view w : kEditedWords) edited = edited || inside.ends_with(w);
  if (!edited) return std::nullopt;
  // "\s*[\x{200e}]?" before it: the leftmost match takes them in.
  size_t from = lt;
  if (text.substr(0, from).ends_with(kLRM)) from -= kLRM.size();
  while (from > 0 && asciiSpace(text[from - 1])) --from;
  return text.substr(0, from);
}

void classify(Entry& e, std::string_view text, TextStore& texts) {
  const Patterns& p = patterns();
  std::string_view t = trimLeadingLRM(text);
  if (t.starts_with(kForwarded)) {
    e.Forwarded = true;
    t.remove_prefix(kForwarded.size());
  }
  if (mayEndWithTag(t)) {
    if (const auto before = withoutEditMark(t)) {
      const std::string_view r = trimSpace(*before);
      if (!r.empty() && r != trimSpace(t)) t = r;
    }
  }
  const std::string_view tt = trimSpace(t);
  for (std::string_view d : kDeletionTexts) {
    if (tt == d) {
      e.Kind = "revoked";
      e.Body = {};
      return;
    }
  }
  if (tt == "<album message>") {
    e.Kind = "album";
    e.Body = {};
    return;
  }
  if (tt == "<This message was edited>") {
    e.Kind = "text";
    e.Body = {};
    return;
  }
  if (const auto m = matchAttachedTag(t)) {
    e.Attachment = trimSpace(m->first);
    e.Kind = kindFromFile(e.Attachment);
    e.Body = trimSpace(m->second);
    return;
  }
  const std::string_view first = firstLine(t);
  if (const auto m = matchFileAttached(first)) {
    e.Attachment = m->first;
    e.Kind = kindFromFile(e.Attachment);
    // The caption on the head line, then the lines after it, trimmed.
    const std::string_view caption = trimSpace(m->second);
    const std::string_view more = first.size() < t.size() ? trimSpace(t.substr(first.size() + 1)) : std::string_view();
    if (caption.empty() || more.empty()) {
      e.Body = caption.empty() ? more : caption;
    } else {
      // Between them: the caption's trailing blanks (inside the line), then
      // the line feed.
      const std::string_view line = m->second;
      const std::string_view head = line.substr(static_cast<size_t>(caption.data() - line.data()));
      e.Body = joined(head, "\n", more, texts);
    }
    return;
  }
  re2::StringPiece g1, g2;
  if (opensTag(t) && t.find(kOmittedBengaliWords) != std::string_view::npos &&
      RE2::FullMatch(t, p.omittedBengali, &g1, &g2)) {
    const std::string_view words = trimSpace(sv(g1));
    e.Kind = "media";
    for (const auto& m : kBengaliMedia) {
      if (words.find(m.word) != std::string_view::npos) {
        e.Kind = m.kind;
        break;
      }
    }
    e.Body = trimSpace(sv(g2));
    return;
  }
  std::string_view medium, following;
  if (const auto m = matchOmittedTag(t)) {
    medium = m->first;
    following = m->second;
  } else if (tt.ends_with(" omitted") && RE2::FullMatch(tt, p.legacyOmitted, &g1)) {
    e.LegacyKey = true;
    medium = sv(g1);
  } else {
    e.Kind = "text";
    e.Body = trimRightAny(t, " ");
    return;
  }
  e.Kind = mediumKind(medium, texts);
  setMediumBody(e, following);
}

bool isAttachment(std::string_view text) {
  const Patterns& p = patterns();
  if (matchAttachedTag(text) || matchOmittedTag(text) ||
      (opensTag(text) && text.find(kOmittedBengaliWords) != std::string_view::npos &&
       RE2::FullMatch(text, p.omittedBengali))) {
    return true;
  }
  return matchFileAttached(firstLine(text)).has_value();
}

bool isNotice(std::string_view text) { return RE2::PartialMatch(firstLine(text), patterns().noticeWords); }

bool knownNotice(std::string_view text) {
  return base::AsciiLower(text).find("end-to-end encrypted") != std::string::npos ||
         text.find("এন্ড-টু-এন্ড") != std::string_view::npos;
}

std::string_view kindFromFile(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const std::string n = ascii ? base::AsciiLower(name) : base::ToLower(name);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  auto ends = [&](std::initializer_list<std::string_view> exts) {
    for (auto x : exts) {
      if (n.ends_with(x)) return true;
    }
    return false;
  };
  if (has("-photo-") || n.starts_with("img-") || ends({".jpg", ".jpeg", ".png", ".heic"})) return "image";
  if (has("-video-") || n.starts_with("vid-") || ends({".mp4", ".mov", ".3gp"})) return "video";
  if (has("-audio-") || n.starts_with("ptt-") || ends({".opus", ".ogg", ".m4a", ".aac", ".mp3"})) {
    return n.starts_with("ptt-") || n.ends_with(".opus") ? "ptt" : "audio";
  }
  if (has("-sticker-") || n.starts_with("stk-") || n.ends_with(".webp")) return "sticker";
  if (has("-gif-")) return "gif";
  return "document";
}

std::string cleanName(std::string_view text) {
  // Every mark removed here is written with a leading 0xE2 byte.
  if (text.find('~') == std::string_view::npos && text.find('\xE2') == std::string_view::npos) {
    return std::string(trimSpace(text));
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    switch (base::DecodeRune(text, i)) {
      case U'~':
      case 0x200E:
      case 0x200F:
      case 0x202A:
      case 0x202C:
      case 0x2068:
      case 0x2069:
        break;
      default:
        out.append(text.substr(start, i - start));
    }
  }
  return std::string(trimSpace(out));
}

bool isMarker(std::string_view text) { return text.starts_with('<') && RE2::FullMatch(text, patterns().markerLine); }

}  // namespace pel::importexport
