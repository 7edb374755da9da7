// Later messages that name a case's SR or barcode, and media in which the
// background scan read a case's barcode.
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <span>
#include <string_view>

#include "internal/cases/evidence.h"
#include "internal/cases/text.h"
#include "internal/codes/codes.h"

namespace pel::cases {

namespace {

// An SR or a unit barcode standing as a word, with up to three letters glued
// in front of the number.
const RE2& TokenPattern() {
  static const RE2 re(R"re((?i)\b(?:\d{7}[A-Z]{2}\d{4}|[A-Z]{0,3}\d{6,14})\b)re");
  return re;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return out;
}

void addOnce(std::vector<std::string>& list, std::string s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
}

// Live messages with words; the four-digit test (mayMention) is done on the
// bytes as they are read, which is several times cheaper than GLOB patterns,
// whose leading "*" walks every character of every text.
constexpr std::string_view kMentionSQL = R"sql(
SELECT message_id, ts_sent, COALESCE(kind, ''), COALESCE(body, ''), COALESCE(caption, '')
FROM message
WHERE merged_into IS NULL AND is_stub = 0 AND (body IS NOT NULL OR caption IS NOT NULL)
)sql";

const std::vector<Case*> kNone;

template <typename V>
using TextTable = evidence::FlatTable<std::string_view, V, std::hash<std::string_view>>;

// The cases of each barcode, oldest report first, one barcode's after another.
struct BarcodeTable {
  TextTable<uint32_t> number;   // of each barcode, in the order first met
  std::vector<uint32_t> start;  // where each number's cases start in list; one more ends the last
  std::vector<Case*> list;

  std::span<Case* const> find(std::string_view code) const {
    const uint32_t* n = number.find(code);
    if (n == nullptr) return {};
    return {list.data() + start[*n], list.data() + start[*n + 1]};
  }
  bool empty() const { return list.empty(); }
};

// The case a message of that time is most likely about: the latest reported
// at or before it, else the oldest.
Case* latestBefore(std::span<Case* const> list, int64_t ts) {
  Case* pick = nullptr;
  for (Case* c : list) {
    if (c->Reported <= ts) pick = c;
  }
  return pick != nullptr ? pick : list.front();
}

// Brings the memo's barcodes seen up to the archive: all of them afresh when
// the inputs version moved (or nothing is kept), else those of the messages
// the log named since.
Status knowSeen(sqlite::Conn& conn, MessageMemo& known) {
  // The joins run in the order written (CROSS JOIN), from the few codes found
  // to their messages; left to itself the planner walks every message of the
  // complaint chats.
  static constexpr std::string_view kAll = R"sql(
SELECT m.message_id, m.ts_sent, mc.value
FROM media_code mc
CROSS JOIN message_media mm ON mm.sha256 = mc.sha256
CROSS JOIN message m ON m.message_id = mm.message_id AND m.merged_into IS NULL AND m.is_stub = 0
CROSS JOIN chat_role cr ON cr.chat_id = m.chat_id AND cr.role = 'complaints'
)sql";
  // The same rows of a few messages, from the messages.
  static constexpr std::string_view kSome = R"sql(
SELECT m.message_id, m.ts_sent, mc.value
FROM message m
CROSS JOIN message_media mm ON mm.message_id = m.message_id
CROSS JOIN media_code mc ON mc.sha256 = mm.sha256
CROSS JOIN chat_role cr ON cr.chat_id = m.chat_id AND cr.role = 'complaints'
WHERE m.message_id IN (%s) AND m.merged_into IS NULL AND m.is_stub = 0
)sql";
  auto v = conn.QueryInt("SELECT v FROM case_input_version");
  if (!v) return std::unexpected(v.error());
  auto put = [&](const sqlite::Stmt& row) {
    known.seen[row.Int(0)].push_back(MessageMemo::Seen{row.Int(1), row.Text(2)});
  };
  Status s = base::Ok();
  std::vector<int64_t> read;  // the messages whose rows came now
  if (known.seenInputs != *v) {
    known.seen.clear();
    known.seenInputs = -1;
    s = conn.Each(kAll, put);
    for (const auto& [id, rows] : known.seen) read.push_back(id);
  } else if (!known.seenChanged.empty()) {
    const std::vector<int64_t> ids(known.seenChanged.begin(), known.seenChanged.end());
    for (const int64_t id : ids) known.seen.erase(id);
    s = evidence::eachIDRow(conn, ids, kSome, 1, put);
    read = ids;
  }
  if (!s) {
    known.seen.clear();  // read again in full next time
    known.seenInputs = -1;
    return s;
  }
  for (const int64_t id : read) {
    if (auto it = known.seen.find(id); it != known.seen.end()) {
      std::stable_sort(it->second.begin(), it->second.end(),
                       [](const MessageMemo::Seen& a, const MessageMemo::Seen& b) { return a.value < b.value; });
    }
  }
  known.seenInputs = *v;
  known.seenChanged.clear();
  return base::Ok();
}

// Seen barcodes count only in complaint chats: a photo of a label in a test
// chat says nothing about a complaint.
Status linkSeenBarcodes(BuildState& st, const BarcodeTable& barcodes, const evidence::AddCand& add) {
  if (auto s = knowSeen(st.conn, st.known); !s) return base::Fail("read barcodes seen in media", s.error());
  for (const auto& [id, rows] : st.known.seen) {
    for (const auto& row : rows) {
      const auto list = barcodes.find(row.value);
      if (list.empty()) continue;
      add(id, latestBefore(list, row.ts), "barcode-seen", 1, 0, kNone);
    }
  }
  return base::Ok();
}

}  // namespace

bool hasDigitRun(std::string_view text, int n) {
  int ascii = 0, bengali = 0;
  for (size_t i = 0; i < text.size();) {
    const unsigned char ch = static_cast<unsigned char>(text[i]);
    if (ch >= '0' && ch <= '9') {
      if (++ascii == n) return true;
      bengali = 0;
      ++i;
      continue;
    }
    ascii = 0;
    // Bengali digits are U+09E6..U+09EF: E0 A7 A6..AF.
    if (ch == 0xE0 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xA7 &&
        static_cast<unsigned char>(text[i + 2]) >= 0xA6 && static_cast<unsigned char>(text[i + 2]) <= 0xAF) {
      if (++bengali == n) return true;
      i += 3;
      continue;
    }
    bengali = 0;
    ++i;
  }
  return false;
}

void mentionTokens(std::string_view body, std::string_view caption, MentionRow& row) {
  const std::string text = cleanText(std::string(body) + " " + std::string(caption));
  row.srs.clear();
  row.codes.clear();
  for (const auto& [from, to] : detail::FindAll(TokenPattern(), text)) {
    std::string code = upper(std::string_view(text).substr(from, to - from));
    const size_t digits = code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    addOnce(row.srs, code.substr(digits == std::string::npos ? code.size() : digits));
    addOnce(row.codes, std::move(code));
  }
  for (auto& sr : codes::ReadSR(text).SRs) addOnce(row.srs, std::move(sr));
}

namespace {

void putLength(std::string& out, size_t n) {
  for (; n >= 0x80; n >>= 7) out.push_back(static_cast<char>((n & 0x7F) | 0x80));
  out.push_back(static_cast<char>(n));
}

// A length written by putLength at p, and the bytes it takes.
std::pair<size_t, size_t> getLength(const char* p) {
  size_t n = 0, k = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(p[k++]);
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if (b < 0x80) return {n, k};
  }
}

// The bytes of n tokens written from p on.
size_t tokenBytes(const char* p, size_t n) {
  size_t at = 0;
  for (; n > 0; --n) {
    const auto [len, k] = getLength(p + at);
    at += k + len;
  }
  return at;
}

}  // namespace

void MentionRows::Tokens::iterator::load() {
  if (left_ == 0) return;
  std::tie(n_, skip_) = getLength(p_);
}

MentionRows::slot MentionRows::put(int64_t id, const MentionRow& row) {
  slot s;
  s.id = id;
  s.ts = row.ts;
  s.at = bytes_.size();
  s.text = row.kind == "text";
  putLength(bytes_, row.srs.size());
  putLength(bytes_, row.codes.size());
  for (const auto* list : {&row.srs, &row.codes}) {
    for (const auto& t : *list) {
      putLength(bytes_, t.size());
      bytes_.append(t);
    }
  }
  return s;
}

MentionRows::Row MentionRows::view(const slot& s) const {
  const char* p = bytes_.data() + s.at;
  const auto [srs, k1] = getLength(p);
  const auto [codes, k2] = getLength(p + k1);
  p += k1 + k2;
  const char* q = p + tokenBytes(p, srs);
  return Row{s.id, s.ts, s.text != 0, Tokens(p, srs), Tokens(q, codes)};
}

void MentionRows::insert_or_assign(int64_t id, const MentionRow& row) {
  if ((rows_.empty() || rows_.back().id < id) && !later_.contains(id)) {
    rows_.push_back(put(id, row));
    return;
  }
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id, [](const slot& s, int64_t v) { return s.id < v; });
  if (it != rows_.end() && it->id == id) {
    if (it->gone) {
      --gone_;
    } else {
      deadBytes_ += bytesOf(*it);
    }
    *it = put(id, row);
  } else if (auto l = later_.find(id); l != later_.end()) {
    deadBytes_ += bytesOf(l->second);
    l->second = put(id, row);
  } else {
    later_.emplace(id, put(id, row));
  }
  tidy();
}

void MentionRows::tidy() {
  // Each merge walks every row: they wait until the rows put in out of
  // order, the erased or the bytes no row holds are a good part of the whole.
  if (later_.size() > 1024 + rows_.size() / 16 || gone_ > 1024 + rows_.size() / 4 ||
      deadBytes_ > (size_t{1} << 20) + bytes_.size() / 2)
    merge();
}

size_t MentionRows::bytesOf(const slot& s) const {
  const char* p = bytes_.data() + s.at;
  const auto [srs, k1] = getLength(p);
  const auto [codes, k2] = getLength(p + k1);
  return k1 + k2 + tokenBytes(p + k1 + k2, srs + codes);
}

void MentionRows::erase(int64_t id) {
  auto it = std::lower_bound(rows_.begin(), rows_.end(), id, [](const slot& s, int64_t v) { return s.id < v; });
  if (it != rows_.end() && it->id == id) {
    if (it->gone) return;
    it->gone = 1;
    ++gone_;
    deadBytes_ += bytesOf(*it);
  } else if (auto l = later_.find(id); l != later_.end()) {
    deadBytes_ += bytesOf(l->second);
    later_.erase(l);
  } else {
    return;
  }
  tidy();
}

void MentionRows::clear() {
  rows_.clear();
  later_.clear();
  bytes_.clear();
  gone_ = deadBytes_ = 0;
}

void MentionRows::merge() {
  std::vector<slot> rows;
  rows.reserve(size());
  // The bytes are written again only when most of them are held by no row.
  const bool rewrite = deadBytes_ > bytes_.size() / 2;
  std::string bytes;
  if (rewrite) bytes.reserve(bytes_.size() - deadBytes_);
  auto keep = [&](slot s) {
    if (rewrite) {
      const size_t n = bytesOf(s);
      const size_t at = bytes.size();
      bytes.append(bytes_, s.at, n);
      s.at = at;
    }
    rows.push_back(s);
  };
  auto at = later_.begin();
  for (const slot& s : rows_) {
    for (; at != later_.end() && at->first < s.id; ++at) keep(at->second);
    if (!s.gone) keep(s);
  }
  for (; at != later_.end(); ++at) keep(at->second);
  rows_ = std::move(rows);
  later_.clear();
  gone_ = 0;
  if (rewrite) {
    bytes_ = std::move(bytes);
    deadBytes_ = 0;
  }
}

void addMention(int64_t id, int64_t ts, std::string_view kind, std::string_view body, std::string_view caption,
                MentionRows& rows) {
  if (!mayMention(body) && !mayMention(caption)) return;
  MentionRow row{id, ts, std::string(kind), {}, {}};
  mentionTokens(body, caption, row);
  if (!row.srs.empty() || !row.codes.empty()) rows.insert_or_assign(id, std::move(row));
}

Status readMentions(sqlite::Conn& conn, MentionRows& rows) {
  auto s = conn.Each(kMentionSQL, [&](const sqlite::Stmt& st) {
    addMention(st.Int(0), st.Int(1), st.TextView(2), st.TextView(3), st.TextView(4), rows);
  });
  if (!s) return base::Fail("read later mentions", s.error());
  return base::Ok();
}

std::string caseName(const Case& c) {
  if (!c.Fields.SR.empty()) return "SR " + c.Fields.SR;
  return "the complaint of " +
         saleDay(ComplaintZone(),
                 std::chrono::floor<std::chrono::seconds>(
                     std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(c.Reported))));
}

namespace evidence {

struct Mentions::tables {
  TextTable<Case*> bySR;
  BarcodeTable byBarcode;
};

Mentions::Mentions() = default;
Mentions::~Mentions() = default;
Mentions::Mentions(Mentions&&) noexcept = default;
Mentions& Mentions::operator=(Mentions&&) noexcept = default;

Mentions findMentions(const std::vector<std::shared_ptr<Case>>& cases, const MentionRows& mentions,
                      const PostIndex& byPost) {
  Mentions out;
  out.t = std::make_unique<Mentions::tables>();
  auto& bySR = out.t->bySR;
  auto& byBarcode = out.t->byBarcode;
  bySR.reserve(cases.size() * 2);
  byBarcode.number.reserve(cases.size());
  std::vector<std::pair<uint32_t, Case*>> coded;  // (its barcode's number, case) in case order
  std::vector<uint32_t> counts;                   // cases by number
  for (const auto& c : cases) {
    auto enter = [&](const std::string& sr) {
      if (sr.size() >= 6) bySR.emplace(sr, c.get());
    };
    enter(c->Fields.SR);
    for (const auto& sr : c->SRs) enter(sr);
    if (c->Fields.Barcode.size() >= 6) {
      const uint32_t n = byBarcode.number.emplace(c->Fields.Barcode, static_cast<uint32_t>(counts.size()));
      if (n == counts.size()) counts.push_back(0);
      ++counts[n];
      coded.emplace_back(n, c.get());
    }
  }
  if (bySR.empty() && coded.empty()) return out;
  out.any = true;
  auto& start = byBarcode.start;
  start.assign(counts.size() + 1, 0);
  for (size_t n = 0; n < counts.size(); ++n) start[n + 1] = start[n] + counts[n];
  byBarcode.list.resize(coded.size());
  {
    std::vector<uint32_t> next(start.begin(), start.end() - 1);
    for (const auto& [n, c] : coded) byBarcode.list[next[n]++] = c;
  }
  for (size_t n = 0; n < counts.size(); ++n) {
    if (counts[n] < 2) continue;
    std::stable_sort(byBarcode.list.begin() + start[n], byBarcode.list.begin() + start[n + 1],
                     [](const Case* a, const Case* b) { return a->Reported < b->Reported; });
  }

  std::map<Case*, int> guesses;
  std::map<Case*, std::set<std::string>> others;
  std::vector<Case*> linked;
  mentions.each([&](const MentionRows::Row& m) {
    if (byPost.contains(m.id)) return;
    linked.clear();
    auto put = [&](Case* c, std::string_view how) {
      linked.push_back(c);
      out.hits.push_back(Mentions::Hit{m.id, c, how, m.text});
    };
    for (const auto& tok : m.srs) {
      Case* const* c = bySR.find(tok);
      if (c != nullptr && std::find(linked.begin(), linked.end(), *c) == linked.end()) put(*c, "mention");
    }
    for (const auto& code : m.codes) {
      const auto list = byBarcode.find(code);
      if (list.empty()) continue;
      if (std::any_of(list.begin(), list.end(),
                      [&](Case* c) { return std::find(linked.begin(), linked.end(), c) != linked.end(); })) {
        continue;
      }
      std::vector<Case*> fitting;
      for (Case* c : list) {
        if (c->Reported <= m.ts) fitting.push_back(c);
      }
      if (fitting.empty()) {
        put(list.front(), "mention");
      } else if (fitting.size() == 1) {
        put(fitting.front(), "mention");
      } else {
        Case* latest = fitting.back();
        put(latest, "mention-guess");
        ++guesses[latest];
        for (Case* c : fitting) {
          if (c != latest) others[latest].insert(caseName(*c));
        }
      }
    }
  });
  for (const auto& [c, n] : guesses) {
    std::string note = n == 1 ? "1 later message names" : std::to_string(n) + " later messages name";
    note +=
        " this fridge's barcode but not an SR, so it's shown here, the latest complaint on the fridge before it; "
        "it could be about ";
    note += detail::Join(std::vector<std::string>(others[c].begin(), others[c].end()), " or ");
    note += ".";
    out.notes.emplace_back(c, std::move(note));
  }
  return out;
}

Status linkMentions(BuildState& st, const Mentions& found, const AddEvidence& addEvidence, const AddCand& add) {
  if (!found.any) return base::Ok();
  for (const auto& h : found.hits) {
    if (h.text) {
      addEvidence(h.c, h.id, h.how);
    } else {
      add(h.id, h.c, h.how, h.how == "mention" ? 1 : 2, 0, kNone);
    }
  }
  for (const auto& [c, note] : found.notes) {
    if (std::find(c->Notes.begin(), c->Notes.end(), note) == c->Notes.end()) c->Notes.push_back(note);
  }
  return linkSeenBarcodes(st, found.t->byBarcode, add);
}

}  // namespace evidence

}  // namespace pel::cases
