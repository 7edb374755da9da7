// Reading complaint forms out of posts: cleaning, label recognition, the walk
// that splits a post into forms, and the rules for each field's value.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"
#include "internal/codes/codes.h"

namespace pel::cases {

using detail::Join;
using detail::RuneCount;
using detail::Trim;
using detail::Words;

namespace {

constexpr std::string_view kOpen = "\u201C", kClose = "\u201D";

std::string inQuotes(std::string_view s) { return std::string(kOpen) + std::string(s) + std::string(kClose); }

bool contains(std::initializer_list<std::string_view> list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

// Filler words of a label part that names no field (split labels).
bool splitFiller(std::string_view w) {
  return contains({"info", "name", "type", "detail", "details", "status", "description", "information", "নাম", "বিবরণ"},
                  w);
}

// Filler words after a field's name that still name the field.
bool nameFiller(std::string_view w, int field) {
  if (w == "name") return field != kExpert;
  return contains({"info", "type", "detail", "details", "status", "description", "information", "নাম", "বিবরণ"}, w);
}

bool numberWord(std::string_view w) {
  return contains({"no", "nr", "nos", "num", "number", "নং", "নম্বর", "নাম্বার"}, w);
}

bool otherInfoWord(std::string_view w) {
  return contains({"day", "date", "time", "name", "tech", "technician", "cell", "phone", "mobile", "address", "contact",
                   "signature", "নাম", "তারিখ", "মোবাইল"},
                  w);
}

// Label recognition of one label already in label form.
LabelRead readNormLabel(const Parser& p, std::string_view label) {
  LabelRead out;
  if (label.empty() || RuneCount(label) > kMaxLabelRunes) return out;
  size_t fullLen = 0, nearLen = 0;
  for (const auto& f : p.fields()) {
    for (const auto& name : f.Names) {
      std::string_view rest;
      if (label == name) {
        rest = {};
      } else if (label.size() > name.size() && label.starts_with(name) && label[name.size()] == ' ') {
        rest = label.substr(name.size() + 1);
      } else {
        continue;
      }
      const auto words = Words(rest);
      bool full = words.empty() || numberWord(words.front());
      if (!full && words.size() <= 2) {
        full = std::all_of(words.begin(), words.end(), [&](const std::string& w) { return nameFiller(w, f.field); });
      }
      const size_t n = RuneCount(name);
      if (full) {
        if (n > fullLen) {
          fullLen = n;
          out.field = f.field;
        }
      } else if (n > nearLen) {
        nearLen = n;
        out.near = f.field;
        out.other = otherInfoWord(words.front());
      }
    }
  }
  if (out.field != kNoField) {
    out.near = kNoField;
    out.other = false;
  }
  return out;
}

const FormField* builtin(int field) {
  for (const auto& f : BuiltinFields()) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

std::string titleOf(int field) {
  const auto* f = builtin(field);
  return f ? f->Title : std::string();
}

// Every parenthesised part replaced by a space.
std::string withoutParens(std::string_view s) {
  if (s.find('(') == std::string_view::npos) return std::string(s);
  std::string out;
  size_t last = 0;
  for (auto [b, e] : detail::FindAll(detail::ParenPattern(), s)) {
    out.append(s.substr(last, b - last));
    out.push_back(' ');
    last = e;
  }
  out.append(s.substr(last));
  return out;
}

// Whether the label parts pattern can split s: it needs "/", "&" or "and".
bool mayHaveParts(std::string_view s) {
  if (s.find_first_of("/&") != std::string_view::npos) return true;
  for (size_t i = 0; i + 3 <= s.size(); ++i) {
    if ((s[i] | 0x20) == 'a' && (s[i + 1] | 0x20) == 'n' && (s[i + 2] | 0x20) == 'd') return true;
  }
  return false;
}

}  // namespace

const std::vector<FormField>& BuiltinFields() {
  static const std::vector<FormField> fields = {
      {"expert",
       "Expert ID",
       {"expert id", "expert", "technician id", "technician", "এক্সপার্ট আইডি", "এক্সপার্ট", "টেকনিশিয়ান"},
       kExpert},
      {"csm",
       "Service centre (CSM)",
       {"csm", "service center", "service centre", "service point", "center", "centre", "সার্ভিস সেন্টার", "সিএসএম"},
       kCSM},
      {"sr", "SR", {"sr no", "sr number", "sr", "service request", "এসআর", "এস আর"}, kSR},
      {"barcode", "Barcode", {"barcode no", "barcode", "bar code", "serial no", "serial number", "বারকোড"}, kBarcode},
      {"model", "Model", {"model no", "model name", "model", "মডেল"}, kModel},
      {"warranty",
       "Within warranty",
       {"within one year", "within 1 year", "within warranty", "in warranty", "warranty", "ওয়ারেন্টি", "এক বছরের মধ্যে"},
       kWarranty},
      {"sales",
       "Sales date",
       {"sales date", "sale date", "date of sale", "date of sales", "purchase date", "date of purchase", "selling date",
        "বিক্রয়ের তারিখ", "বিক্রির তারিখ", "ক্রয়ের তারিখ"},
       kSales},
      {"fdd", "FDD", {"fdd"}, kFDD},
      {"corporate", "Corporate client", {"corporate client name", "corporate client", "corporate"}, kCorporate},
      {"problem",
       "Actual problem",
       {"actual problem", "problem", "customer complaint", "complaint", "সমস্যা", "সমস্যার বিবরণ", "সমস্যার ধরন",
        "অভিযোগ"},
       kProblem},
      {"details",
       "Details",
       {"details", "observation", "remarks", "remark", "findings", "বিস্তারিত", "মন্তব্য"},
       kDetails},
  };
  return fields;
}

void to_json(base::Json& j, const FormField& f) {
  j = base::Json{{"key", f.Key}, {"title", f.Title}, {"names", f.Names}};
}

void from_json(const base::Json& j, FormField& f) {
  f = FormField{};
  detail::RequireObject(j);
  detail::Member(j, "key", f.Key);
  detail::Member(j, "title", f.Title);
  detail::Member(j, "names", f.Names);
}

Parser NewParser(const std::vector<FormField>& fields) {
  Parser p;
  for (const auto& f : fields) {
    const FormField* b = nullptr;
    for (const auto& bf : BuiltinFields()) {
      if (bf.Key == f.Key) b = &bf;
    }
    if (b == nullptr) continue;
    FormField kept{f.Key, f.Title, {}, b->field};
    for (const auto& n : f.Names) {
      auto norm = normLabel(n);
      if (!norm.empty()) kept.Names.push_back(std::move(norm));
    }
    p.fields_.push_back(std::move(kept));
  }
  return p;
}

std::string cleanText(std::string_view text) {
  // Bytes below 0x80 are whole characters, so only the others are decoded.
  auto next = [&](size_t& i) -> char32_t {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      return b;
    }
    return base::DecodeRune(text, i);
  };
  std::string out;
  out.reserve(text.size());
  char32_t prev = 0;  // the character before this one, kept or not
  for (size_t i = 0; i < text.size();) {
    const bool first = i == 0;
    const char32_t r = next(i);
    bool keep = true;
    switch (r) {
      case U'\r':
        keep = i >= text.size() || text[i] != '\n';
        break;
      case U'*':
      case U'~':
      case 0x200E:
      case 0x200F:
      case 0x200B:
      case 0xFEFF:
        keep = false;
        break;
      case U'_':
        if (first || i >= text.size() || !base::IsLetter(prev)) {
          keep = false;
        } else {
          size_t j = i;
          keep = base::IsLetter(next(j));
        }
        break;
      default:
        break;
    }
    prev = r;
    if (!keep) continue;
    if (r < 0x80) {
      out.push_back(static_cast<char>(r));
    } else {
      base::AppendRune(out, base::BengaliToASCIIDigit(r));
    }
  }
  return detail::Compose(out);
}

std::string normLabel(std::string_view text) {
  const std::string unparen = withoutParens(base::ToLower(detail::Compose(text)));
  std::string out;
  bool space = true;  // nothing written yet, or a space last
  for (size_t i = 0; i < unparen.size();) {
    const char32_t r = base::DecodeRune(unparen, i);
    if (base::IsLetter(r) || base::IsMark(r) || base::IsDigit(r)) {
      base::AppendRune(out, r);
      space = false;
    } else if (!space) {
      out.push_back(' ');
      space = true;
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

LabelRead labelOf(const Parser& p, std::string_view label) {
  const std::string unparen = withoutParens(label);
  if (!mayHaveParts(unparen)) return readNormLabel(p, normLabel(unparen));
  std::vector<std::string> parts;
  {
    size_t last = 0;
    for (auto [s, e] : detail::FindAll(detail::LabelPartsPattern(), unparen)) {
      parts.push_back(unparen.substr(last, s - last));
      last = e;
    }
    parts.push_back(unparen.substr(last));
  }
  if (parts.size() >= 2) {
    int found = kNoField;
    bool failed = false;
    for (const auto& part : parts) {
      const std::string norm = normLabel(part);
      const LabelRead r = readNormLabel(p, norm);
      if (r.field == kNoField) {
        const auto words = Words(norm);
        if (norm.empty() ||
            std::all_of(words.begin(), words.end(), [](const std::string& w) { return splitFiller(w); }))
          continue;
        failed = true;
        break;
      }
      if (found == kNoField) {
        found = r.field;
      } else if (found != r.field) {
        failed = true;
        break;
      }
    }
    if (found != kNoField && !failed) return LabelRead{found, kNoField, false};
    return readNormLabel(p, normLabel(Join(parts, " ")));
  }
  return readNormLabel(p, normLabel(unparen));
}

namespace detail {

namespace {

// Matches a label pattern at the start of the line: the label, and the value
// after the separator and the blanks that follow it.
bool matchLabel(const RE2& re, std::string_view line, std::string& label, std::string& value) {
  const re2::StringPiece text(line.data(), line.size());
  re2::StringPiece m[2];
  if (!re.Match(text, 0, line.size(), RE2::ANCHOR_START, m, 2)) return false;
  label.assign(m[1].data(), m[1].size());
  size_t end = static_cast<size_t>(m[0].data() - line.data()) + m[0].size();
  // A colon and a hyphen end the label ("SR:- 123"), but a hyphen right before
  // a digit after a colon is the value's minus sign ("Temp: -18").
  if (end < line.size() && line[end - 1] == '-' && line[end] >= '0' && line[end] <= '9' &&
      base::TrimSpace(line.substr(0, end - 1)).ends_with(':'))
    --end;
  std::string_view rest = line.substr(end);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == '\n' ||
                           rest.front() == '\f' || rest.front() == '\r'))
    rest.remove_prefix(1);
  value.assign(rest);
  return true;
}

// Whether a label pattern can match the line at all: after the leading
// blanks it needs a bullet, a number or a letter; most lines of chatter that
// start otherwise are let go without running the patterns.
bool mayStartLabel(std::string_view line) {
  const size_t at = line.find_first_not_of(" \t\n\f\r");
  if (at == std::string_view::npos) return false;
  const auto c = static_cast<unsigned char>(line[at]);
  if (c >= 0x80) return true;  // a letter or a bullet, perhaps: the pattern decides
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-';
}

}  // namespace

LabelLine ReadLabelLine(const Parser& p, std::string_view line) {
  LabelLine out;
  if (!mayStartLabel(line)) return out;
  // A label line has a separator; a joined label has its hyphen before the colon.
  static constexpr std::string_view kEnDash = "\u2013", kEmDash = "\u2014", kWideColon = "\uFF1A";
  if (line.find_first_of(":=-") == std::string_view::npos && line.find(kEnDash) == std::string_view::npos &&
      line.find(kEmDash) == std::string_view::npos && line.find(kWideColon) == std::string_view::npos)
    return out;
  const size_t hyphen = line.find('-');
  const size_t colon = std::min(line.find_first_of(":="), line.find(kWideColon));
  if (hyphen != std::string_view::npos && colon != std::string_view::npos && hyphen < colon &&
      matchLabel(HyphenLabelPattern(), line, out.label, out.value)) {
    // Only a hyphen between two letters joins a label's words.
    const auto runes = base::Runes(out.label);
    bool joined = false;
    for (size_t i = 1; i + 1 < runes.size() && !joined; ++i) {
      joined = runes[i] == U'-' && base::IsLetter(runes[i - 1]) && base::IsLetter(runes[i + 1]);
    }
    if (joined) {
      out.read = labelOf(p, out.label);
      if (out.read.field != kNoField) {
        out.matched = true;
        return out;
      }
    }
  }
  out.read = {};
  if (!matchLabel(LabelLinePattern(), line, out.label, out.value)) return LabelLine{};
  out.matched = true;
  out.read = labelOf(p, out.label);
  return out;
}

}  // namespace detail

bool sameText(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) { return detail::CollapseSpace(base::ToLower(detail::TrimSet(s, " .,;!"))); };
  return norm(a) == norm(b);
}

std::string firstLine(std::string_view text) {
  text = Trim(text);
  return std::string(Trim(text.substr(0, text.find('\n'))));
}

bool hasWords(std::string_view line, const std::vector<std::string>& numbers) {
  std::string s = base::ToLower(line);
  for (const auto& n : numbers) {
    const std::string ln = base::ToLower(n);
    if (ln.empty()) continue;
    for (size_t at = s.find(ln); at != std::string::npos; at = s.find(ln, at + 1)) s.replace(at, ln.size(), " ");
  }
  auto allowed = [](std::string_view w) {
    return contains({"r", "s", "no", "sr", "bar", "code", "number", "barcode"}, w);
  };
  std::string word;
  for (size_t i = 0; i <= s.size();) {
    char32_t r = U' ';
    const size_t at = i;
    if (i < s.size()) {
      r = base::DecodeRune(s, i);
    } else {
      ++i;
    }
    if (base::IsLetter(r)) {
      word.append(s, at, i - at);
      continue;
    }
    if (!word.empty() && !allowed(word)) return true;
    word.clear();
  }
  return false;
}

std::vector<std::string> nonEmpty(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    const auto t = Trim(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string warrantyAnswer(std::string_view text) {
  const std::string lower = base::ToLower(text);
  bool yes = false, no = false;
  std::string word;
  auto take = [&] {
    if (word.empty()) return;
    if (contains({"y", "ha", "hy", "haa", "hae", "hoy", "yes", "true", "under", "within", "জি", "জী", "হা", "হাঁ", "হ্যা",
                  "হ্যাঁ"},
                 word))
      yes = true;
    if (contains(
            {"n", "na", "no", "nai", "nei", "not", "out", "over", "false", "beyond", "expired", "না", "নাই", "নেই"},
            word))
      no = true;
    word.clear();
  };
  for (size_t i = 0; i < lower.size();) {
    const size_t at = i;
    const char32_t r = base::DecodeRune(lower, i);
    if (base::IsLetter(r) || base::IsMark(r)) {
      word.append(lower, at, i - at);
    } else {
      take();
    }
  }
  take();
  if (yes && !no) return "yes";
  if (no && !yes) return "no";
  return "";
}

namespace {

std::string listOf(const std::vector<std::string>& v) { return Join(v, ", "); }

// A midnight read in the complaint zone as "3 February 2024".
std::string dateWords(std::chrono::sys_seconds t) {
  static constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                          "May",       "June",     "July",     "August",
                                                          "September", "October",  "November", "December"};
  // The zone is ahead of UTC by less than half a day, so noon after the
  // midnight falls on the same calendar day in UTC.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(t + std::chrono::hours(12))};
  return fmt::format("{} {} {}", static_cast<unsigned>(d.day()), kMonths[static_cast<unsigned>(d.month()) - 1],
                     static_cast<int>(d.year()));
}

// One form being read and the value rules that fill it.
struct Form {
  Fields f;

  void note(std::string s) { f.Unsure.push_back(std::move(s)); }

  void secondValue(std::string_view title, std::string_view first, std::string_view second) {
    note("The form has two " + std::string(title) + " lines (" + inQuotes(first) + " and " + inQuotes(second) +
         "). The first is used; the second is kept with the other lines.");
    f.Extra.push_back(std::string(title) + ": " + std::string(second));
  }

  // The rule for a second value of a one-line field.
  void oneLine(std::string& member, int field, const std::string& l) {
    if (!member.empty()) {
      if (l.empty() || sameText(member, l)) return;
      secondValue(titleOf(field), member, l);
      return;
    }
    member = l;
  }

  void set(int field, std::string_view raw) {
    // A leading dash is a bullet only when a blank follows it; before a digit
    // it is the value's minus sign.
    std::string_view v = Trim(detail::TrimSetBack(base::TrimLeadingBullets(raw, " \t:"), " \t-:", true));
    const std::string lv = base::AsciiLower(v);
    if (lv == "n/a" || lv == "nil" || lv == "none" || (lv == "na" && field != kWarranty)) v = {};
    const std::string l = firstLine(v);
    if (field != kProblem && field != kDetails) {
      const size_t nl = v.find('\n');
      if (nl != std::string_view::npos) {
        for (auto& line : nonEmpty(detail::SplitLines(v.substr(nl + 1)))) f.Extra.push_back(std::move(line));
      }
    }
    switch (field) {
      case kCSM:
        return oneLine(f.CSM, field, l);
      case kExpert:
        return oneLine(f.ExpertID, field, l);
      case kModel:
        return oneLine(f.Model, field, l);
      case kFDD:
        return oneLine(f.FDD, field, l);
      case kCorporate:
        return oneLine(f.Corporate, field, l);
      case kSR:
        return setSR(l);
      case kBarcode:
        return setBarcode(l);
      case kWarranty:
        return setWarranty(l, !v.empty());
      case kSales:
        if (!f.SalesText.empty()) return oneLine(f.SalesText, field, l);
        return setSales(l);
      case kProblem:
        return setProblem(v);
      case kDetails:
        if (v.empty()) return;  // nothing to add, and no stray line break
        f.Details = f.Details.empty() ? std::string(v) : std::string(Trim(f.Details)) + "\n" + std::string(v);
        return;
      default:
        return;
    }
  }

  void setSR(const std::string& l) {
    const codes::SRRead r = codes::ReadSR(l);
    const auto all = r.All();
    if (f.SR.empty() && f.SRText.empty()) {
      if (!all.empty()) f.SR = all.front();
      const bool clean =
          r.SRs.size() == 1 && r.Mixed.empty() && r.Phones.empty() && r.Short.empty() && !hasWords(l, all);
      if (!l.empty() && !clean) f.SRText = l;
      if (all.size() > 1) {
        note(fmt::format("The SR line has {} numbers ({}). The first is used as the SR.", all.size(), listOf(all)));
      }
      if (!r.Mixed.empty() && f.SR == r.Mixed.front()) {
        note("The SR is written with letters (" + f.SR + "), not as a plain number.");
      }
      if (!r.Phones.empty()) {
        note("The SR line has a phone number (" + listOf(r.Phones) + "). It isn't taken as the SR.");
      }
      if (!r.Short.empty()) {
        if (!f.SR.empty()) {
          note("The SR line also has " + listOf(r.Short) + ", which may be part of the SR or another number. " + f.SR +
               " is used.");
        } else {
          note("The SR line also has " + listOf(r.Short) + ", too short to be an SR.");
        }
      }
      return;
    }
    if (f.SR.empty() && !all.empty()) {
      note("The form has two SR lines (" + inQuotes(f.SRText) + " and " + inQuotes(l) + "). The number, " +
           all.front() + ", is used.");
      f.SR = all.front();
      return;
    }
    if (!f.SR.empty() && !all.empty() && all.front() == f.SR) return;
    const std::string& held = f.SR.empty() ? f.SRText : f.SR;
    if (l.empty() || sameText(held, l)) return;
    secondValue("SR", held, l);
  }

  void setBarcode(const std::string& l) {
    std::string u;
    for (char c : l) {
      if (c != ' ' && c != '\t') u.push_back(c);
    }
    u = base::ToUpper(u);
    std::vector<std::string> cands;
    for (const codes::Barcode& b : codes::FindBarcodes(u)) {
      std::string c(b.text);
      if (std::find(cands.begin(), cands.end(), c) == cands.end()) cands.push_back(std::move(c));
    }
    if (cands.empty()) {
      for (auto [s, e] : detail::FindAll(detail::BarcodeLikePattern(), l)) {
        const std::string tok = l.substr(s, e - s);
        size_t run = 0, best = 0;
        for (char c : tok) {
          if (c == '-') continue;
          run = (c >= '0' && c <= '9') ? run + 1 : 0;
          best = std::max(best, run);
        }
        if (best >= 6) {
          cands.push_back(base::ToUpper(tok));
          break;
        }
      }
      if (!l.empty() && f.BarcodeText.empty()) f.BarcodeText = l;
    }
    if (cands.empty()) return;
    if (!f.Barcode.empty()) {
      if (sameText(f.Barcode, cands.front())) return;
      secondValue("Barcode", f.Barcode, cands.front());
      return;
    }
    f.Barcode = cands.front();
    if (f.BarcodeText.empty() && hasWords(u, cands)) f.BarcodeText = l;
    if (cands.size() >= 2) {
      note(fmt::format("The barcode line has {} barcodes ({}). The first is used.", cands.size(), listOf(cands)));
      f.BarcodeText = l;
    }
  }

  void setWarranty(const std::string& l, bool given) {
    const std::string a = warrantyAnswer(l);
    if (!f.Warranty.empty() || !f.WarrantyText.empty()) {
      const std::string& held = f.WarrantyText.empty() ? f.Warranty : f.WarrantyText;
      if (l.empty() || sameText(held, l)) return;
      secondValue(titleOf(kWarranty), held, l);
      return;
    }
    if (!a.empty()) {
      f.Warranty = a;
      if (Trim(l).find(' ') != std::string_view::npos) f.WarrantyText = l;
      if (base::AsciiLower(detail::TrimSet(l, " .")) == "na") {
        f.WarrantyText = l;
        note("The warranty answer is " + inQuotes(l) + ": read as no (না), but it may mean not applicable.");
      }
      return;
    }
    if (given) f.WarrantyText = l;
  }

  void setSales(const std::string& l) {
    f.SalesText = l;
    const Sale s = parseSale(l);
    f.Sold = s.when;
    f.SalesHow = s.how;
    if (s.how == "month-first" && s.when) {
      note("The sales date " + inQuotes(l) + " only makes sense month first, so it was read as " + dateWords(*s.when) +
           ".");
    }
  }

  void setProblem(std::string_view v) {
    std::string l = firstLine(v);
    while (!l.empty() && l.back() == '.') l.pop_back();
    if (!f.Problem.empty()) {
      if (!l.empty() && !sameText(f.Problem, l)) {
        note("The form has two problem lines (" + inQuotes(f.Problem) + " and " + inQuotes(l) + "). Both are kept.");
        f.Problem += " / " + l;
      }
    } else {
      f.Problem = l;
    }
    const std::string_view t = Trim(v);
    const size_t nl = t.find('\n');
    if (nl == std::string_view::npos) return;
    const std::string_view rest = Trim(t.substr(nl + 1));
    if (rest.empty()) return;
    if (!f.Details.empty()) f.Details += "\n";
    f.Details += rest;
  }
};

bool oneOf(int field, std::initializer_list<int> list) {
  return std::find(list.begin(), list.end(), field) != list.end();
}

// The walk over a post's lines.
class Walk {
 public:
  // With a tally, each label line read is also added to it.
  explicit Walk(const Parser& p, detail::LabelTally* tally = nullptr) : p_(p), tally_(tally) {}

  std::vector<Fields> Run(std::string_view cleaned) {
    for (const auto& line : detail::SplitLines(cleaned)) step(line);
    finish();
    return std::move(done_);
  }

 private:
  bool complete() const {
    const Fields& f = form_.f;
    if (f.SR.empty() && f.Barcode.empty()) return false;
    if (!labelled_.contains(kProblem) && !labelled_.contains(kDetails)) return false;
    for (int k : {kCSM, kExpert, kWarranty, kSales, kFDD, kCorporate, kModel}) {
      if (labelled_.contains(k)) return true;
    }
    return false;
  }

  void flush() {
    if (cur_ == kNoField) return;
    form_.set(cur_, Trim(Join(value_, "\n")));
    cur_ = kNoField;
    value_.clear();
  }

  void finish() {
    flush();
    if (complete()) {
      auto extra = std::move(before_);
      for (auto& e : form_.f.Extra) extra.push_back(std::move(e));
      form_.f.Extra = std::move(extra);
      done_.push_back(std::move(form_.f));
    } else if (!done_.empty()) {
      std::vector<std::string> all = before_;
      all.insert(all.end(), formLines_.begin(), formLines_.end());
      const auto kept = nonEmpty(all);
      if (!kept.empty()) {
        const std::string text = Join(kept, "\n");
        Fields& last = done_.back();
        const Fields& part = form_.f;
        if (part.SR.empty() && part.Barcode.empty() && part.SRText.empty() && part.BarcodeText.empty() &&
            labelled_.size() < 2) {
          last.Details = std::string(Trim(last.Details + "\n" + text));
        } else {
          last.Leftover = std::string(Trim(last.Leftover + "\n" + text));
          std::string id = part.SR;
          for (const std::string* s : {&part.Barcode, &part.SRText, &part.BarcodeText, &part.Problem}) {
            if (id.empty()) id = *s;
          }
          last.Unsure.push_back("The post goes on with what looks like another complaint" +
                                (id.empty() ? std::string() : " (" + id + ")") +
                                " that couldn't be read as a form. It's kept aside under Checks.");
        }
      }
    }
    form_ = Form{};
    labelled_.clear();
    cur_ = kNoField;
    value_.clear();
    formLines_.clear();
    before_.clear();
  }

  void keepAside(const std::string& line) {
    const std::string trimmed(Trim(line));
    if (cur_ != kNoField) {
      form_.f.Extra.push_back(trimmed);
      formLines_.push_back(line);
    } else {
      before_.push_back(trimmed);
    }
  }

  void step(const std::string& line) {
    const auto ll = detail::ReadLabelLine(p_, line);
    if (tally_ != nullptr) tally_->add(ll);
    if (ll.matched) {
      const bool blank = Trim(ll.value).empty();
      const LabelRead& r = ll.read;
      if (r.field == kNoField && r.near != kNoField && !blank && cur_ != kDetails) {
        if (!r.other) {
          form_.note(inQuotes(Trim(line)) + " starts like the " + titleOf(r.near) +
                     " but isn't that field, so it was kept as it is.");
        }
        keepAside(line);
        return;
      }
      if (r.field == kNoField && cur_ != kNoField && cur_ != kProblem && cur_ != kDetails && !blank) {
        form_.f.Extra.emplace_back(Trim(line));
        formLines_.push_back(line);
        return;
      }
      if (r.field != kNoField) {
        const bool key = oneOf(r.field, {kCSM, kExpert, kSR, kBarcode});
        if (key && labelled_.contains(r.field)) {
          flush();
          if (complete()) finish();
        } else if (cur_ == kDetails && !key) {
          value_.push_back(line);
          formLines_.push_back(line);
          return;
        }
        flush();
        cur_ = r.field;
        labelled_.insert(r.field);
        value_ = {ll.value};
        formLines_.push_back(line);
        return;
      }
    }
    if (cur_ != kNoField) {
      value_.push_back(line);
      formLines_.push_back(line);
    } else if (!Trim(line).empty()) {
      before_.emplace_back(Trim(line));
    }
  }

  const Parser& p_;
  detail::LabelTally* tally_;
  Form form_;
  std::set<int> labelled_;
  int cur_ = kNoField;
  std::vector<std::string> value_;
  std::vector<std::string> formLines_;
  std::vector<std::string> before_;
  std::vector<Fields> done_;
};

}  // namespace

std::vector<Fields> Parser::ParseAll(std::string_view text) const {
  if (text.empty() || text.size() > kMaxPost) return {};
  return Walk(*this).Run(cleanText(text));
}

PostReading Parser::readPost(std::string_view text) const {
  PostReading out;
  if (text.empty() || text.size() > kMaxPost) {
    out.unread = unread(text);
    return out;
  }
  // The walk reads every line's label once for both answers.
  const std::string cleaned = cleanText(text);
  detail::LabelTally tally;
  out.forms = Walk(*this, &tally).Run(cleaned);
  if (out.forms.empty()) out.unread = detail::UnreadOf(*this, cleaned, tally);
  return out;
}

}  // namespace pel::cases
