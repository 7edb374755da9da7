// The case checks, the time-in-use buckets, the case filter and the grouping
// names shared by the case list, its spreadsheet and the rising panel.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <unordered_set>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {

const std::vector<caseCheck>& caseChecks() {
  static const std::vector<caseCheck> list = {
      {"untyped", "don't match any failure type's words yet. Sort them by hand, or add the words they use to a type.",
       "Not sorted yet", [](const Case& c) { return c.Type == kNotSorted; }},
      {"nosale", "have no sales date the archive could read, so their time in service isn't known.",
       "No readable sales date", [](const Case& c) { return !c.Fields.Sold.has_value(); }},
      {"salelater", "have a sales date after the day the complaint was posted.", "Sales date after the complaint",
       [](const Case& c) { return c.Fields.Sold.has_value() && c.Days < 0; }},
      {"barcode", "have no barcode, or one that doesn't follow the usual pattern (so the model isn't known).",
       "Barcode missing or unusual", [](const Case& c) { return !c.UnitOK; }},
      {"nomedia", "have no photo or video tied to them.", "No photo or video",
       [](const Case& c) { return c.Photos + c.Videos == 0 && c.Unsaved == 0; }},
      {"unsaved", "have photos or videos the archive knows about but doesn't have yet.",
       "Photos or videos not saved yet", [](const Case& c) { return c.Unsaved > 0; }},
      {"conflict",
       "were posted again with something different (the barcode, sales date, centre, problem\u2026). The first "
       "post's answer is used; every difference is listed on the case page.",
       "Reposts disagree", [](const Case& c) { return !c.Conflicts.empty() && !c.Checked; }},
      {"unsure",
       "have something it couldn't be sure of: two SRs or barcodes in one line, a phone number in the SR line, a "
       "model line that doesn't match the barcode, a message that could be about another complaint on the "
       "fridge\u2026 Each is said on the case page.",
       "Read with a doubt", [](const Case& c) { return !c.Notes.empty() && !c.Checked; }},
      {"severaltypes",
       "describe more than one fault in the problem line. Each counts under one failure type only; the others are "
       "named on the case page.",
       "More than one fault", [](const Case& c) { return !c.AlsoTypes.empty() && !c.Checked; }},
      {"maybesame",
       "may be one complaint posted twice: the same barcode, from the same person or expert within a week, but a "
       "different SR or none. They're counted separately until you say on the case page whether they're one.",
       "Maybe posted twice", [](const Case& c) { return !c.MaybeSame.empty(); }},
      {"closecall",
       "have a photo that could as well belong to another case posted around the same time. Have a look and move "
       "it if it's on the wrong one.",
       "Photo could belong to another case", [](const Case& c) { return c.Doubts > 0; }},
      {"nosr",
       "have no SR number the archive could read, so reposts and later messages can't be matched to them by SR.",
       "No readable SR", [](const Case& c) { return c.Fields.SR.empty(); }},
      {"warranty", "have a warranty answer that is neither yes nor no. It's shown as written.",
       "Warranty answer not understood",
       [](const Case& c) { return c.Fields.Warranty.empty() && !c.Fields.WarrantyText.empty(); }},
      {"extra",
       "have lines in the form that belong to no field it knows. They're kept on the case page; if a field name is "
       "new, add it under Field names.",
       "Form lines not placed", [](const Case& c) { return !c.Fields.Extra.empty() && !c.Checked; }},
  };
  return list;
}

checkTests checkFuncs() {
  checkTests out;
  for (const auto& c : caseChecks()) out.emplace(c.key, c.test);
  return out;
}

const std::vector<serviceBucket>& serviceBuckets() {
  static const std::vector<serviceBucket> list = {
      {"First week", 7},        {"First month", 30},       {"1\u20133 months", 91},
      {"3\u20136 months", 182}, {"6\u201312 months", 365}, {"Over a year", 1 << 30},
  };
  return list;
}

int bucketOf(int days) {
  if (days < 0) return 6;
  const auto& b = serviceBuckets();
  for (size_t i = 0; i < b.size(); ++i) {
    if (days <= b[i].upto) return static_cast<int>(i);
  }
  return static_cast<int>(b.size()) - 1;
}

std::string_view modelName(const Case& c) { return c.Unit.Model.empty() ? kUnknownModel : c.Unit.Model; }

std::string_view typeName(const Case& c, std::string_view by) {
  if (by == "found" && !c.TypeByHand && !c.Finding.empty()) return c.Finding;
  return c.Type;
}

std::string_view findingName(const Case& c) { return c.Finding.empty() ? kNoCause : c.Finding; }

std::string centerOf(const Case& c) {
  std::string_view t = base::TrimUnicodeSpace(c.Center);
  if (t.empty()) return std::string(kNotGiven);
  std::u32string runes = base::Runes(t);
  runes[0] = base::ToUpper(runes[0]);
  return base::FromRunes(runes);
}

std::string monthOf(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string_view monthNames::of(int64_t ms) {
  constexpr int64_t kMargin = 36 * 3'600'000;
  if (ms > lo_ && ms < hi_) return last_;
  // Near an end of that month: named one by one, the month kept.
  if (lo_ < hi_ && ms > lo_ - 2 * kMargin && ms < hi_ + 2 * kMargin) return *names_.insert(monthOf(ms)).first;
  last_ = *names_.insert(monthOf(ms)).first;
  lo_ = 1, hi_ = 0;
  std::time_t t = static_cast<std::time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return last_;
  std::tm first{};
  first.tm_year = tm.tm_year;
  first.tm_mon = tm.tm_mon;
  first.tm_mday = 1;
  first.tm_isdst = -1;
  std::tm next = first;
  next.tm_mon += 1;
  const std::time_t a = std::mktime(&first), b = std::mktime(&next);
  if (a != static_cast<std::time_t>(-1) && b != static_cast<std::time_t>(-1)) {
    lo_ = static_cast<int64_t>(a) * 1000 + kMargin;
    hi_ = static_cast<int64_t>(b) * 1000 - kMargin;
  }
  return last_;
}

std::string saleMonth(std::chrono::sys_seconds sold) {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(ComplaintZone().Local(sold))};
  return fmt::format("{:04d}-{:02d}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()));
}

namespace {

// Local midnight of a YYYY-MM-DD date moved by addDays; none for any other
// text or a day that doesn't exist.
std::optional<int64_t> localDate(std::string_view text, int addDays) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int part[3] = {0, 0, 0};
  const std::pair<size_t, size_t> at[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    auto s = text.substr(at[i].first, at[i].second);
    for (char ch : s) {
      if (ch < '0' || ch > '9') return std::nullopt;
    }
    std::from_chars(s.data(), s.data() + s.size(), part[i]);
  }
  std::tm tm{};
  tm.tm_year = part[0] - 1900;
  tm.tm_mon = part[1] - 1;
  tm.tm_mday = part[2];
  tm.tm_isdst = -1;
  std::tm check = tm;
  if (std::mktime(&check) == static_cast<std::time_t>(-1) || check.tm_year != tm.tm_year || check.tm_mon != tm.tm_mon ||
      check.tm_mday != tm.tm_mday)
    return std::nullopt;
  tm.tm_mday += addDays;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

std::string_view first(const QueryPairs& q, std::string_view key) {
  for (const auto& [k, v] : q) {
    if (k == key) return v;
  }
  return {};
}

// Every value of the key cut at "|", pieces trimmed, empty ones dropped; none
// when nothing is left.
std::optional<std::set<std::string, std::less<>>> pieces(const QueryPairs& q, std::string_view key) {
  std::set<std::string, std::less<>> out;
  for (const auto& [k, v] : q) {
    if (k != key) continue;
    std::string_view rest = v;
    while (true) {
      size_t bar = rest.find('|');
      std::string_view piece = base::TrimUnicodeSpace(rest.substr(0, bar));
      if (!piece.empty()) out.emplace(piece);
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool in(const std::optional<std::set<std::string, std::less<>>>& set, std::string_view v) {
  return !set || set->contains(v);
}

// Lower-cases s onto t rune by rune, as base::ToLower does the whole, with
// ASCII byte by byte.
void appendLower(std::string& t, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      t.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    base::AppendRune(t, base::ToLower(base::DecodeRune(s, i)));
  }
}

// The words of a search, split at white space; kept for the last search
// asked on this thread, as a filter tests every case with the same words.
const std::vector<std::string>& wordsOf(const std::string& q) {
  thread_local std::string last;
  thread_local std::vector<std::string> words;
  if (q == last) return words;
  words.clear();
  const std::u32string runes = base::Runes(q);
  for (size_t i = 0; i < runes.size();) {
    while (i < runes.size() && base::IsSpace(runes[i])) ++i;
    size_t j = i;
    while (j < runes.size() && !base::IsSpace(runes[j])) ++j;
    if (j > i) words.push_back(base::FromRunes(std::u32string_view(runes).substr(i, j - i)));
    i = j;
  }
  last = q;
  return words;
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Whether a lower-cased word is in one of the case's searched texts as they
// read lower-cased. A word holds no white space, so it never runs from one
// text into the next: each text is looked in alone, ASCII ones in place.
bool hasWord(const Case& c, std::string_view word, std::string& lowered) {
  for (const std::string* p : {&c.Fields.SR, &c.Fields.Barcode, &c.Fields.Problem, &c.Fields.Details, &c.Fields.CSM,
                               &c.Fields.ExpertID, &c.Type, &c.Finding, &c.Note}) {
    const std::string_view s = *p;
    if (isASCII(s)) {
      if (s.size() < word.size()) continue;
      auto at = std::search(s.begin(), s.end(), word.begin(), word.end(), [](char a, char w) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + ('a' - 'A')) : a) == w;
      });
      if (at != s.end()) return true;
      continue;
    }
    lowered.clear();
    appendLower(lowered, s);
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

caseFilter parseCaseFilter(const QueryPairs& query) {
  caseFilter f;
  f.model = pieces(query, "model");
  f.type = pieces(query, "type");
  f.reported = pieces(query, "reported");
  f.chat = pieces(query, "chat");
  f.csm = pieces(query, "csm");
  f.expert = first(query, "expert");
  f.check = first(query, "check");
  f.month = first(query, "month");
  f.sold = first(query, "sold");
  f.finding = first(query, "finding");
  f.status = first(query, "status");
  f.ver = first(query, "ver");
  f.q = base::ToLower(base::TrimUnicodeSpace(first(query, "q")));
  f.letters = base::ToUpper(first(query, "letters"));
  f.once = first(query, "once") == "1";
  f.repeat = first(query, "repeat") == "1";
  if (first(query, "by") == "found") f.by = "found";
  f.from = localDate(first(query, "from"), 0);
  f.to = localDate(first(query, "to"), 1);
  std::string_view b = first(query, "bucket");
  int n = -1;
  auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), n);
  if (!b.empty() && ec == std::errc() && end == b.data() + b.size() && n >= 0 && n <= 5) f.bucket = n;
  return f;
}

bool caseFilter::matchStatus(const Case& c) const {
  if (status == "open") return c.Status != "closed";
  if (status == "none") return c.Status.empty();
  return status.empty() || c.Status == status;
}

bool caseFilter::matchCheck(const Case& c, const checkTests& checks) const {
  if (check.empty()) return true;
  auto it = checks.find(check);
  return it != checks.end() && it->second(c);
}

bool caseFilter::matchRest(const Case& c) const {
  if (from && c.Reported < *from) return false;
  if (to && c.Reported >= *to) return false;
  if (!in(model, modelName(c))) return false;
  if (!in(type, typeName(c, by))) return false;
  if (!in(chat, c.Chat)) return false;
  if (csm && !csm->contains(centerOf(c))) return false;
  if (!expert.empty() && c.Fields.ExpertID != expert) return false;
  if (!in(reported, c.Type)) return false;
  if (!ver.empty() && c.Unit.Version != ver) return false;
  if (!letters.empty() && c.Unit.Letters != letters) return false;
  if (repeat && c.OnUnit < 2) return false;
  if (!month.empty() && monthOf(c.Reported) != month) return false;
  if (!finding.empty() && findingName(c) != finding) return false;
  if (!sold.empty() && (!c.Fields.Sold || saleMonth(*c.Fields.Sold) != sold)) return false;
  if (bucket >= 0 && bucketOf(c.Days) != bucket) return false;
  if (!q.empty()) {
    thread_local std::string lowered;
    for (const std::string& w : wordsOf(q)) {
      if (!hasWord(c, w, lowered)) return false;
    }
  }
  return true;
}

namespace {

// Whether c, met oldest first, is the first of its batch, type and model.
bool firstOfBatch(const Case& c, const caseFilter& f, std::unordered_set<std::string>& seen) {
  std::string key = std::to_string(c.Burst);
  key.push_back('\0');
  key += typeName(c, f.by);
  key.push_back('\0');
  key += modelName(c);
  return seen.insert(std::move(key)).second;
}

}  // namespace

caseSet leadsOf(const Index& ix, const caseFilter& f) {
  caseSet out;
  std::unordered_set<std::string> seen;
  for (auto it = ix.Cases.rbegin(); it != ix.Cases.rend(); ++it) {
    const Case& c = **it;
    if (c.Burst == 0 || firstOfBatch(c, f, seen)) out.insert(&c);
  }
  return out;
}

caseSelection selectCases(const Index& ix, const checkTests& checks, const caseFilter& f) {
  caseSelection sel;
  sel.matched.reserve(ix.Cases.size());
  if (!f.once) {
    for (const auto& c : ix.Cases) {
      if (f.match(*c, checks)) sel.matched.push_back(c.get());
    }
    sel.counted = sel.matched;
    return sel;
  }
  // One pass, oldest first, finds both the matches and the leads, so that each
  // case is visited once.
  caseSet leads;
  std::unordered_set<std::string> seen;
  for (auto it = ix.Cases.rbegin(); it != ix.Cases.rend(); ++it) {
    const Case& c = **it;
    const bool lead = c.Burst == 0 || firstOfBatch(c, f, seen);
    if (lead) leads.insert(&c);
    if (!f.match(c, checks)) continue;
    sel.matched.push_back(&c);
    if (lead) sel.counted.push_back(&c);
  }
  std::reverse(sel.matched.begin(), sel.matched.end());
  std::reverse(sel.counted.begin(), sel.counted.end());
  sel.leads = std::move(leads);
  return sel;
}

}  // namespace pel::cases
