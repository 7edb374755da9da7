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

struct Patterns {
  RE2 attachedTag{R"re((?s)^[\x{200e}]?<attached:\s*([^>]+)>\s*(.*)$)re"};
  RE2 fileAttached{
      R"re(^[\x{200e}]?(\S(?:.*?\S)?\.\w{2,5}) \((?:file attached|ফাইল সংযুক্ত(?: করা হয়েছে)?|)re"
      R"re(সংযুক্ত ফাইল)\)\s*(.*)$)re"};
  RE2 editedMark{
      R"re(\s*[\x{200e}]?<(?:This message was edited|[^<>]*(?:এডিট করা হয়েছে|সম্পাদনা করা হয়েছে|)re"
      R"re(সম্পাদিত(?: হয়েছে)?))>\s*$)re"};
  RE2 omittedBengali{R"re((?s)^[\x{200e}]?<\s*([^<>]*?)\s*বাদ দেওয়া হয়েছে\s*>\s*(.*)$)re"};
  RE2 omittedTag{
      R"re((?s)^[\x{200e}]?<(image|video|audio|document|sticker|GIF|gif|voice message|Media|media|)re"
      R"re(video note|contact card|view once (?:photo|video|voice message)) omitted>\s*(.*)$)re"};
  RE2 legacyOmitted{
      R"re(^[\x{200e}]?(image|video|audio|document|sticker|GIF|gif|voice message|video note|)re"
      R"re(Contact card|contact card) omitted$)re"};
  RE2 markerLine{R"re(^<[^<>\n]{2,80}>$)re"};
  RE2 noticeWords{
      R"re((?i)end-to-end encrypted|security code|\b(?:added|removed|left|joined|created group|)re"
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
    "This message was deleted",
    "You deleted this message",
    "This message was deleted.",
    "এই মেসেজটি মুছে ফেলা হয়েছে",
    "আপনি এই মেসেজটি মুছে ফেলেছেন",
    "এই বার্তাটি মুছে ফেলা হয়েছে",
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

// Cheap tests that rule a pattern out before it runs; each is implied by the
// pattern itself, so skipping on a failed test changes no result.
bool opensTag(std::string_view t) {
  if (t.starts_with(kLRM)) t.remove_prefix(kLRM.size());
  return t.starts_with('<');
}
bool mayEndWithTag(std::string_view t) { return trimRightAny(t, " \t\n\f\r").ends_with('>'); }

// The kind that the name of an omitted medium gives.
std::string mediumKind(std::string_view medium) {
  const std::string name = base::AsciiLower(medium);
  if (name.find("voice") != std::string::npos) return "ptt";
  if (name == "gif" || name == "media") return name;
  if (name == "video note") return "video";
  if (name == "contact card") return "contact";
  if (name.starts_with("view once")) return name.find("video") != std::string::npos ? "video" : "image";
  return name;
}

// Body (and a document's title line) from the text that follows a medium.
void setMediumBody(Entry& e, std::string_view following) {
  const std::string_view f = trimSpace(following);
  if (e.Kind != "document") {
    e.Body = std::string(f);
    return;
  }
  const std::string_view title = firstLine(f);
  e.FileTitle = std::string(trimSpace(title));
  e.Body = title.size() < f.size() ? std::string(trimSpace(f.substr(title.size() + 1))) : std::string();
}

}  // namespace

void classify(Entry& e, std::string_view text) {
  const Patterns& p = patterns();
  std::string_view t = trimLeadingLRM(text);
  if (t.starts_with(kForwarded)) {
    e.Forwarded = true;
    t.remove_prefix(kForwarded.size());
  }
  std::string unedited;
  if (mayEndWithTag(t)) {
    std::string s(t);
    if (RE2::Replace(&s, p.editedMark, "")) {
      const std::string_view r = trimSpace(s);
      if (!r.empty() && r != trimSpace(t)) {
        unedited = std::string(r);
        t = unedited;
      }
    }
  }
  const std::string_view tt = trimSpace(t);
  for (std::string_view d : kDeletionTexts) {
    if (tt == d) {
      e.Kind = "revoked";
      e.Body.clear();
      return;
    }
  }
  if (tt == "<album message>") {
    e.Kind = "album";
    e.Body.clear();
    return;
  }
  if (tt == "<This message was edited>") {
    e.Kind = "text";
    e.Body.clear();
    return;
  }
  re2::StringPiece g1, g2;
  if (opensTag(t) && RE2::FullMatch(t, p.attachedTag, &g1, &g2)) {
    e.Attachment = std::string(trimSpace(sv(g1)));
    e.Kind = kindFromFile(e.Attachment);
    e.Body = std::string(trimSpace(sv(g2)));
    return;
  }
  const std::string_view first = firstLine(t);
  if (first.find(" (") != std::string_view::npos && RE2::FullMatch(first, p.fileAttached, &g1, &g2)) {
    e.Attachment = std::string(sv(g1));
    e.Kind = kindFromFile(e.Attachment);
    std::string body(sv(g2));
    body += '\n';
    if (first.size() < t.size()) body += trimSpace(t.substr(first.size() + 1));
    e.Body = std::string(trimSpace(body));
    return;
  }
  if (opensTag(t) && RE2::FullMatch(t, p.omittedBengali, &g1, &g2)) {
    const std::string_view words = trimSpace(sv(g1));
    e.Kind = "media";
    for (const auto& m : kBengaliMedia) {
      if (words.find(m.word) != std::string_view::npos) {
        e.Kind = std::string(m.kind);
        break;
      }
    }
    e.Body = std::string(trimSpace(sv(g2)));
    return;
  }
  std::string_view medium, following;
  if (opensTag(t) && RE2::FullMatch(t, p.omittedTag, &g1, &g2)) {
    medium = sv(g1);
    following = sv(g2);
  } else if (tt.ends_with(" omitted") && RE2::FullMatch(tt, p.legacyOmitted, &g1)) {
    e.LegacyKey = true;
    medium = sv(g1);
  } else {
    e.Kind = "text";
    e.Body = std::string(trimRightAny(t, " "));
    return;
  }
  e.Kind = mediumKind(medium);
  setMediumBody(e, following);
}

bool isAttachment(std::string_view text) {
  const Patterns& p = patterns();
  if (opensTag(text) && (RE2::FullMatch(text, p.attachedTag) || RE2::FullMatch(text, p.omittedTag) ||
                         RE2::FullMatch(text, p.omittedBengali))) {
    return true;
  }
  const std::string_view first = firstLine(text);
  return first.find(" (") != std::string_view::npos && RE2::FullMatch(first, p.fileAttached);
}

bool isNotice(std::string_view text) { return RE2::PartialMatch(firstLine(text), patterns().noticeWords); }

bool knownNotice(std::string_view text) {
  return base::AsciiLower(text).find("end-to-end encrypted") != std::string::npos ||
         text.find("এন্ড-টু-এন্ড") != std::string_view::npos;
}

std::string kindFromFile(std::string_view name) {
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
      case U'~': case 0x200E: case 0x200F: case 0x202A: case 0x202C: case 0x2068: case 0x2069:
        break;
      default:
        out.append(text.substr(start, i - start));
    }
  }
  return std::string(trimSpace(out));
}

bool isMarker(std::string_view text) {
  return text.starts_with('<') && RE2::FullMatch(text, patterns().markerLine);
}

}  // namespace pel::importexport
