#include "internal/web/filter.h"

#include <time.h>

#include "internal/base/unicode.h"
#include "internal/web/tables.h"

namespace pel::web {

std::string textList(const std::vector<std::string>& items) {
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& s : items) a.push_back(s);
  return base::DumpJSON(a);
}

namespace {

bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// An FTS5 string: the text in double quotes, inner quotes doubled, so that it
// matches as a literal piece of text and never as query syntax.
std::string ftsString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string bengaliDigits(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (asciiDigit(c)) {
      base::AppendRune(out, static_cast<char32_t>(c) + 2486);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

const std::vector<kindCond> kindSQL = {
    {"text", "m.kind='text'", {"text"}},
    {"photo", "m.kind IN ('image','sticker')", {"image", "sticker"}},
    {"video", "m.kind IN ('video','gif')", {"video", "gif"}},
    {"voice", "m.kind IN ('ptt','audio')", {"ptt", "audio"}},
    {"file", "m.kind='document'", {"document"}},
    {"deleted", "(m.revoked_at IS NOT NULL OR m.deleted_marker=1 OR m.kind='revoked')", {}},
    {"other",
     "m.kind IN ('location','contact','poll','unknown','album','media','system')",
     {"location", "contact", "poll", "unknown", "album", "media", "system"}},
};

std::string_view kindCondition(std::string_view name) {
  for (const auto& k : kindSQL)
    if (k.name == name) return k.sql;
  return "";
}

std::vector<std::string> splitList(std::string_view text, size_t max) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size() && out.size() < max) {
    size_t comma = text.find(',', start);
    std::string_view piece =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    piece = base::TrimUnicodeSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::vector<std::string> searchTerms(std::string_view text, size_t max) {
  std::vector<std::string> out;
  std::string_view rest = base::TrimUnicodeSpace(text);
  while (!rest.empty() && out.size() < max) {
    if (rest.front() == '"') {
      size_t close = rest.find('"', 1);
      std::string_view phrase = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
      phrase = base::TrimUnicodeSpace(phrase);
      if (!phrase.empty()) out.emplace_back(phrase);
      rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
    } else {
      size_t end = rest.find_first_of(" \t\n");
      out.emplace_back(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    rest = base::TrimUnicodeSpace(rest);
  }
  return out;
}

std::string asciiDigits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t r = base::DecodeRune(text, i);
    if (base::IsBengaliDigit(r)) {
      out.push_back(static_cast<char>(base::BengaliToASCIIDigit(r)));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::vector<std::string> digitForms(std::string_view term) {
  std::vector<std::string> forms{std::string(term)};
  std::string ascii = asciiDigits(term);
  if (ascii != term) forms.push_back(ascii);
  std::string bengali = bengaliDigits(ascii);
  if (bengali != term && bengali != ascii) forms.push_back(bengali);
  return forms;
}

std::string likePattern(std::string_view text) { return "%" + likeEscape(text) + "%"; }

bool codeValue(std::string_view s) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), patterns().codeLike); }

std::optional<int64_t> localDay(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!asciiDigit(text[i])) return std::nullopt;
  int y = std::stoi(std::string(text.substr(0, 4)));
  int mo = std::stoi(std::string(text.substr(5, 2)));
  int d = std::stoi(std::string(text.substr(8, 2)));
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  time_t t = ::mktime(&tm);
  // mktime carries 30 February into March: such a date is not one.
  if (t == static_cast<time_t>(-1) || tm.tm_year != y - 1900 || tm.tm_mon != mo - 1 || tm.tm_mday != d)
    return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

namespace {

// Local midnight of the day after the one that starts at dayMS.
int64_t nextLocalDay(int64_t dayMS) {
  time_t t = static_cast<time_t>(dayMS / 1000);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  tm.tm_mday += 1;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&tm)) * 1000;
}

}  // namespace

bool filter::empty() const {
  return q.empty() && senders.empty() && chats.empty() && kinds.empty() && code.empty() && !from && !to && !codes;
}

namespace {

// A term's digit forms as full-text strings, for a term of three or more
// characters; and whether it may also be a barcode or SR value (value set).
struct ftsTerm {
  std::vector<std::string> forms;
  std::optional<std::string> value;
};

ftsTerm ftsTermOf(const std::string& term) {
  ftsTerm t;
  for (const auto& form : digitForms(term)) t.forms.push_back(ftsString(form));
  std::string value = base::ToUpper(asciiDigits(term));
  if (codeValue(value)) t.value = std::move(value);
  return t;
}

}  // namespace

Clause filter::where(std::string_view skip) const { return clause(skip, reading::matches); }

std::string filter::fullText() const {
  std::vector<std::string> parts;
  for (const auto& term : searchTerms(q)) {
    if (base::Runes(term).size() < 3) continue;
    ftsTerm t = ftsTermOf(term);
    if (!t.value) parts.push_back(t.forms.size() == 1 ? t.forms[0] : "(" + join(t.forms, " OR ") + ")");
  }
  return join(parts, " AND ");
}

bool filter::wordsOnlyInIndex() const {
  for (const auto& term : searchTerms(q)) {
    if (base::Runes(term).size() < 3 || ftsTermOf(term).value) return false;
  }
  return !q.empty() && !searchTerms(q).empty();
}

std::string_view filter::ftsTable() const { return withFiles ? "message_fts_media" : "message_fts_tri"; }

Clause filter::whereByTime() const { return clause("", reading::byTime); }

Clause filter::whereEachRow() const { return clause("", reading::eachRow); }

namespace {
// A term tested on the message's own texts: its digit forms as a list for
// text_holds, or a LIKE pattern in each of the three texts.
constexpr std::string_view kOwnTexts = "EXISTS (SELECT 1 FROM message_text t WHERE t.message_id=m.message_id AND ";
}  // namespace

// The unary "+" before the id of a term's condition keeps SQLite from driving
// the query by the term's matches.
Clause filter::clause(std::string_view skip, reading how) const {
  const std::string id = std::string(how == reading::byTime ? "+" : "") + "m.message_id IN (";
  std::vector<std::string> conds{"m.is_stub=0",
                                 "EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full')"};
  Args args;
  auto terms = searchTerms(q);
  if (!q.empty() && terms.empty()) conds.emplace_back("0");
  // Every term that only the trigram table answers goes into one full-text
  // query: its digit forms joined by OR, the terms by AND. One MATCH reads the
  // index once, where a statement per term would each gather all of its
  // matches. A term that may also be a code value keeps a condition of its own
  // (its forms in one query, or the value), since the value lies outside the
  // index.
  // Within a range of ids each read of the text stays inside it as well:
  // SQLite carries no outer bound into these subqueries, and the full-text
  // index answers a range of ids without reading its other matches.
  const std::string within = ids ? " AND rowid BETWEEN ? AND ?" : "";
  const std::string matches =
      "SELECT rowid FROM " + std::string(ftsTable()) + " WHERE " + std::string(ftsTable()) + " MATCH ?";
  Args bounds;
  if (ids) bounds = {ids->first, ids->second};
  std::vector<std::string> ftsTerms;
  const size_t termsAt = conds.size();
  const size_t termArgsAt = args.size();
  for (const auto& term : terms) {
    if (how == reading::eachRow) {
      if (base::Runes(term).size() >= 3) {
        ftsTerm t = ftsTermOf(term);
        std::string own = std::string(kOwnTexts) + "text_holds(?, t.body, t.caption, t.file_name))";
        args.emplace_back(textList(digitForms(term)));
        if (t.value) {
          own =
              "(" + own + " OR EXISTS (SELECT 1 FROM message_entity e WHERE e.message_id=m.message_id AND e.value=?))";
          args.emplace_back(std::move(*t.value));
        }
        conds.push_back(std::move(own));
      } else {
        conds.push_back(
            std::string(kOwnTexts) +
            "(t.body LIKE ? ESCAPE '\\' OR t.caption LIKE ? ESCAPE '\\' OR t.file_name LIKE ? ESCAPE '\\'))");
        std::string p = likePattern(term);
        args.insert(args.end(), {p, p, p});
      }
      continue;
    }
    if (base::Runes(term).size() >= 3) {
      ftsTerm t = ftsTermOf(term);
      if (!t.value) {
        ftsTerms.push_back(t.forms.size() == 1 ? t.forms[0] : "(" + join(t.forms, " OR ") + ")");
        continue;
      }
      conds.push_back("(" + id + matches + within + ") OR " + id +
                      "SELECT message_id FROM message_entity WHERE value=?))");
      args.emplace_back(join(t.forms, " OR "));
      args.insert(args.end(), bounds.begin(), bounds.end());
      args.emplace_back(std::move(*t.value));
    } else {
      const std::string like = "body LIKE ? ESCAPE '\\' OR caption LIKE ? ESCAPE '\\' OR file_name LIKE ? ESCAPE '\\'";
      conds.push_back(id + "SELECT message_id FROM message_text WHERE " +
                      (ids ? "rowid BETWEEN ? AND ? AND (" + like + "))" : like + ")"));
      args.insert(args.end(), bounds.begin(), bounds.end());
      std::string p = likePattern(term);
      args.insert(args.end(), {p, p, p});
    }
  }
  if (!ftsTerms.empty() && skip != "fullText") {
    // The one query comes first among the terms' conditions.
    conds.insert(conds.begin() + static_cast<std::ptrdiff_t>(termsAt), "(" + id + matches + within + "))");
    Args ftsArgs{join(ftsTerms, " AND ")};
    ftsArgs.insert(ftsArgs.end(), bounds.begin(), bounds.end());
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(termArgsAt), ftsArgs.begin(), ftsArgs.end());
  }
  if (!senders.empty() && skip != "people") {
    std::vector<std::string> alts;
    std::vector<std::string> ids;
    for (const auto& s : senders) {
      if (s == "me") {
        alts.emplace_back("m.from_me=1");
      } else {
        ids.push_back(s);
      }
    }
    if (!ids.empty()) {
      alts.emplace_back("(m.from_me=0 AND m.sender_canonical_id IN (SELECT value FROM json_each(?)))");
      args.emplace_back(textList(ids));
    }
    conds.push_back("(" + join(alts, " OR ") + ")");
  }
  if (!chats.empty() && skip != "chats") {
    conds.emplace_back("m.chat_id IN (SELECT value FROM json_each(?))");
    args.emplace_back(textList(chats));
  }
  if (from) {
    conds.emplace_back("m.ts_sent>=?");
    args.emplace_back(*from);
  }
  if (to) {
    conds.emplace_back("m.ts_sent<?");
    args.emplace_back(nextLocalDay(*to));
  }
  if (!kinds.empty() && skip != "kinds") {
    std::vector<std::string> alts;
    for (const auto& k : kinds) {
      std::string_view c = kindCondition(k);
      if (!c.empty()) alts.emplace_back(c);
    }
    if (!alts.empty()) conds.push_back("(" + join(alts, " OR ") + ")");
  }
  if (codes) conds.emplace_back("EXISTS (SELECT 1 FROM message_entity e WHERE e.message_id=m.message_id)");
  if (!code.empty()) {
    conds.emplace_back("m.message_id IN (SELECT message_id FROM message_entity WHERE value=?)");
    args.emplace_back(code);
  }
  if (ids) {
    conds.emplace_back("m.message_id BETWEEN ? AND ?");
    args.insert(args.end(), bounds.begin(), bounds.end());
  }
  return Clause{" WHERE " + join(conds, " AND "), std::move(args)};
}

bool tooManyTerms(std::string_view text) { return searchTerms(text, kMaxTerms + 1).size() > kMaxTerms; }

filter parseFilter(const Request& r) {
  filter f;
  f.q = std::string(base::TrimUnicodeSpace(r.Query("q")));
  f.codes = r.Query("codes") == "1";
  f.code = std::string(base::TrimUnicodeSpace(r.Query("code")));
  for (auto [key, list] : {std::pair{"people", &f.senders}, {"chats", &f.chats}, {"kinds", &f.kinds}}) {
    *list = splitList(r.Query(key), kMaxListItems + 1);
    if (list->size() > kMaxListItems) {
      list->resize(kMaxListItems);
      f.listsCut = true;
    }
  }
  f.from = localDay(r.Query("from"));
  f.to = localDay(r.Query("to"));
  return f;
}

base::OrderedJson toJSON(const kindCounts& k) {
  base::OrderedJson j;
  j["text"] = k.text;
  j["photo"] = k.photo;
  j["video"] = k.video;
  j["voice"] = k.voice;
  j["file"] = k.file;
  j["deleted"] = k.deleted;
  j["deletedKept"] = k.deletedKept;
  j["other"] = k.other;
  return j;
}

namespace {

// The message's text, caption or a stored file is kept.
constexpr std::string_view kSomethingKept =
    "(COALESCE(m.body,'')<>'' OR COALESCE(m.caption,'')<>'' OR EXISTS (SELECT 1 FROM message_media x "
    "WHERE x.message_id=m.message_id AND x.fetch_status='stored'))";

}  // namespace

std::string deletedKeptSQL() {
  // A CASE, not an AND: SQLite works out both sides of an AND in a result
  // column, and the look for a stored file is wanted only for deleted rows.
  return "CASE WHEN " + std::string(kindCondition("deleted")) + " THEN " + std::string(kSomethingKept) + " ELSE 0 END";
}

std::string deletedKeptCondition() {
  return std::string(kindCondition("deleted")) + " AND m.merged_into IS NULL AND m.is_stub=0 AND " +
         std::string(kSomethingKept);
}

std::string kindSums(bool summed) {
  auto wrap = [&](std::string_view cond) {
    return summed ? "COALESCE(SUM(" + std::string(cond) + "),0)" : "(" + std::string(cond) + ")";
  };
  std::string sql;
  for (const auto& k : kindSQL) sql += wrap(k.sql) + ", ";
  sql += wrap(deletedKeptSQL());
  return sql;
}

void addKindCounts(kindCounts& a, const kindCounts& b) {
  a.text += b.text;
  a.photo += b.photo;
  a.video += b.video;
  a.voice += b.voice;
  a.file += b.file;
  a.deleted += b.deleted;
  a.deletedKept += b.deletedKept;
  a.other += b.other;
}

kindCounts readKindCounts(const sqlite::Stmt& row, int first) {
  kindCounts k;
  k.text = row.Int(first);
  k.photo = row.Int(first + 1);
  k.video = row.Int(first + 2);
  k.voice = row.Int(first + 3);
  k.file = row.Int(first + 4);
  k.deleted = row.Int(first + 5);
  k.other = row.Int(first + 6);
  k.deletedKept = row.Int(first + 7);
  return k;
}

kindCounts countKinds(sqlite::Conn& c, const Clause& where) {
  auto st = c.Prepare("SELECT " + kindSums() + " FROM v_message m" + where.sql);
  if (!st) return {};
  bindArgs(*st, where.args);
  auto more = st->Step();
  if (!more || !*more) return {};
  return readKindCounts(*st, 0);
}

}  // namespace pel::web
