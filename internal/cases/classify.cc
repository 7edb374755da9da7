// Failure types: the stored list, its built-in start, and the classifier that
// sorts a case's problem and details into one of them.
#include <algorithm>
#include <map>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"

namespace pel::cases {

namespace {

constexpr std::string_view kVersionKey = "failure_types_version";
constexpr std::string_view kVersion = "2";

// Built-in types added after the first version, by the version that added them.
struct Added {
  std::string_view version, name;
};
constexpr Added kAdded[] = {{"2", "Fan or fan motor"}};

bool denyByName(std::string_view name) {
  for (const auto& t : BuiltinTypes()) {
    if (t.Name == name) return t.Deny;
  }
  return false;
}

std::vector<std::string> wordLines(std::string_view words) {
  std::vector<std::string> out;
  for (const auto& l : detail::SplitLines(words)) {
    const auto t = detail::Trim(l);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

size_t runes(std::string_view s) { return detail::RuneCount(s); }

bool wordChar(char32_t r) { return base::IsLetter(r) || base::IsDigit(r) || base::IsMark(r); }

}  // namespace

const std::vector<Type>& BuiltinTypes() {
  static const std::vector<Type> types = {
      {0,
       "Ice build-up / defrost",
       {"ice", "frost", "defrost", "ice block", "duct block", "duct line block", "evaporator block", "ice jam", "borof",
        "borof jome", "baraf", "বরফ", "জমে", "বরফ জমে", "heater", "defrost heater", "drain block", "heter", "hiter"},
       true},
      {0,
       "Less or no cooling",
       {"less cooling",  "low cooling",      "no cooling",      "not cooling",    "cooling problem",
        "cooling issue", "poor cooling",     "less cool",       "kom thanda",     "thanda kom",
        "thanda hoy na", "thanda hocche na", "thanda hoche na", "thanda kom hoy", "ঠান্ডা কম",
        "ঠান্ডা হয় না",   "ঠান্ডা হচ্ছে না",    "ঠাণ্ডা",           "warm",           "garam",
        "borof jome na", "borof hoy na",     "baraf jome na",   "বরফ জমে না",     "বরফ হয় না"},
       false},
      {0,
       "Over-cooling",
       {"over cooling", "overcooling", "over cool", "over freezing", "overfreezing", "over freeze", "freezing in pc",
        "pc freeze", "food freeze", "beshi thanda", "বেশি ঠান্ডা", "jome jay", "damper"},
       true},
      {0,
       "Noise",
       {"noise", "sound", "abnormal sound", "fan noise", "awaj", "aowaj", "shobdo", "sobdo", "শব্দ", "আওয়াজ",
        "vibration", "vibrate"},
       true},
      {0,
       "Shutdown / not starting",
       {"shutdown",  "shut down", "not start",     "not starting", "not running",   "dead",         "no power",
        "power off", "bondho",    "bondo",         "বন্ধ",          "chole na",      "chalu hoy na", "চালু হয় না",
        "tripping",  "trip",      "power problem", "auto off",     "auto shutdown", "off hoye jay", "bondho hoye jay"},
       false},
      {0,
       "Fan or fan motor",
       {"fan not running", "fan not working", "fan off", "fan stuck", "fan motor", "fan problem", "fan bondho",
        "fan ghore na", "fan ghurche na", "fan cholche na", "fan chole na", "ফ্যান ঘোরে না", "ফ্যান চলে না", "ফ্যান বন্ধ"},
       false},
      {0,
       "Display, board or error code",
       {"display", "pcb", "control board", "main board", "board", "error", "error code", "blinking", "blink", "beep",
        "f-", "e-", "hang", "touch", "panel"},
       false},
      {0,
       "Water leakage",
       {"water leak", "water leakage", "water drop", "water coming", "pani", "pani pore", "pani jome", "পানি",
        "drain pipe", "drain"},
       true},
      {0,
       "Sweating / condensation",
       {"sweating", "sweat", "condensation", "dew", "ghame", "gham", "ঘাম", "ঘামে", "moisture"},
       true},
      {0,
       "Gas or refrigerant",
       {"gas leak", "gas leakage", "gas short", "gas charge", "gas low", "refrigerant", "leakage", "gas", "গ্যাস"},
       false},
      {0, "Compressor", {"compressor", "comp ", "overload", "olp", "relay", "ptc", "compressor noise"}, false},
      {0, "Door or gasket", {"door", "gasket", "seal", "hinge", "handle", "dorja", "দরজা", "গ্যাসকেট"}, false},
      {0, "Light", {"light", "lamp", "bulb", "bati", "বাতি", "লাইট"}, false},
      {0,
       "Body, rust or damage",
       {"rust", "dent", "crack", "broken", "damage", "scratch", "paint", "body", "morcha", "মরিচা", "ভাঙ্গা", "fata"},
       true},
      {0, "Smell", {"smell", "odour", "odor", "gondho", "gondo", "গন্ধ"}, true},
  };
  return types;
}

void to_json(base::Json& j, const Type& t) {
  j = base::Json{{"id", t.ID}, {"name", t.Name}, {"words", t.Words}, {"deny", t.Deny}};
}

void from_json(const base::Json& j, Type& t) {
  t = Type{};
  detail::RequireObject(j);
  detail::IntMember(j, "id", t.ID);
  detail::Member(j, "name", t.Name);
  detail::Member(j, "words", t.Words);
  detail::Member(j, "deny", t.Deny);
}

std::optional<std::vector<Type>> TypesFromJSON(const base::Json& j) {
  try {
    return j.get<std::vector<Type>>();
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
}

Result<std::vector<Type>> LoadTypes(const base::Context& ctx, store::DB& db) {
  if (auto s = ensureTypes(ctx, db); !s) return std::unexpected(s.error());
  auto c = db.Read(ctx);
  if (!c) return base::Fail("read failure types", c.error());
  return readTypes(**c);
}

Status ensureTypes(const base::Context& ctx, store::DB& db) {
  int64_t count = 0;
  {
    auto c = db.Read(ctx);
    if (!c) return base::Fail("count failure types", c.error());
    auto n = (*c)->QueryInt("SELECT COUNT(*) FROM failure_type");
    if (!n) return base::Fail("count failure types", n.error());
    count = *n;
  }
  if (count > 0) {
    if (auto s = upgradeDefaults(ctx, db); !s) return std::unexpected(s.error());
  } else {
    if (auto s = SaveTypes(ctx, db, BuiltinTypes()); !s) return std::unexpected(s.error());
    (void)db.Write(ctx, [](store::Tx& tx) { return tx.SetMeta(kVersionKey, kVersion); });
  }
  return base::Ok();
}

Result<std::vector<Type>> readTypes(sqlite::Conn& c) {
  std::vector<Type> out;
  auto s = c.Each("SELECT type_id, name, words, deny FROM failure_type ORDER BY position, type_id",
                  [&](const sqlite::Stmt& st) {
                    Type t;
                    t.ID = st.Int(0);
                    t.Name = st.Text(1);
                    t.Words = wordLines(st.Text(2));
                    t.Deny = st.IsNull(3) ? denyByName(t.Name) : st.Int(3) == 1;
                    out.push_back(std::move(t));
                  });
  if (!s) return base::Fail("read failure types", s.error());
  return out;
}

Status upgradeDefaults(const base::Context& ctx, store::DB& db) {
  const std::string stored = db.Meta(kVersionKey);
  if (stored == kVersion) return base::Ok();
  auto s = db.Write(ctx, [&](store::Tx& tx) -> Status {
    struct Row {
      int64_t id;
      std::string words;
    };
    std::map<std::string, Row> byName;  // lower-cased name
    int64_t top = 0;
    auto r = tx.Conn().Each("SELECT type_id, name, words, position FROM failure_type", [&](const sqlite::Stmt& st) {
      byName[base::ToLower(st.TextView(1))] = Row{st.Int(0), st.Text(2)};
      top = std::max(top, st.Int(3));
    });
    if (!r) return r;
    std::vector<std::string_view> added;
    for (const auto& a : kAdded) {
      if (stored < a.version) added.push_back(a.name);
    }
    for (const auto& t : BuiltinTypes()) {
      auto it = byName.find(base::ToLower(t.Name));
      if (it != byName.end()) {
        std::vector<std::string> have;
        for (const auto& w : detail::SplitLines(it->second.words)) have.push_back(base::ToLower(detail::Trim(w)));
        std::string words = it->second.words;
        bool changed = false;
        for (const auto& w : t.Words) {
          // Compared trimmed, as the stored lines are: "comp " is already there as "comp".
          const std::string lower = base::ToLower(detail::Trim(w));
          if (std::find(have.begin(), have.end(), lower) != have.end()) continue;
          if (!words.empty()) words += "\n";
          words += w;
          have.push_back(lower);
          changed = true;
        }
        if (changed) {
          if (auto u = tx.Conn().Exec("UPDATE failure_type SET words = ? WHERE type_id = ?", words, it->second.id); !u)
            return u;
        }
      } else if (std::find(added.begin(), added.end(), t.Name) != added.end()) {
        ++top;
        if (auto u = tx.Conn().Exec("INSERT INTO failure_type(name, words, position, deny) VALUES(?, ?, ?, ?)", t.Name,
                                    detail::Join(t.Words, "\n"), top, b2i(t.Deny));
            !u)
          return u;
      }
    }
    return tx.SetMeta(kVersionKey, kVersion);
  });
  if (!s) return base::Fail("bring failure types up to date", s.error());
  return base::Ok();
}

Status SaveTypes(const base::Context& ctx, store::DB& db, const std::vector<Type>& types) {
  auto s = db.Write(ctx, [&](store::Tx& tx) -> Status {
    auto& c = tx.Conn();
    std::map<int64_t, std::string> stored;
    if (auto r = c.Each("SELECT type_id, name FROM failure_type",
                        [&](const sqlite::Stmt& st) { stored[st.Int(0)] = st.Text(1); });
        !r)
      return r;

    // Renames, worked out whole before any note changes so that swapped and
    // rotated names stay apart. A stored id counts for its first entry only.
    std::map<std::string, std::string> renamed;  // stored name -> new name
    {
      std::set<int64_t> seen;
      for (const auto& t : types) {
        if (t.ID == 0 || !stored.contains(t.ID) || !seen.insert(t.ID).second) continue;
        const std::string name(detail::Trim(t.Name));
        if (!name.empty() && name != stored[t.ID]) renamed[stored[t.ID]] = name;
      }
    }
    if (!renamed.empty()) {
      std::vector<std::pair<std::string, std::string>> notes;  // case key, new type
      auto r = c.Each("SELECT case_key, failure_type FROM case_note WHERE failure_type IS NOT NULL",
                      [&](const sqlite::Stmt& st) {
                        if (auto it = renamed.find(st.Text(1)); it != renamed.end()) {
                          notes.emplace_back(st.Text(0), it->second);
                        }
                      });
      if (!r) return r;
      for (const auto& [key, name] : notes) {
        if (auto u = c.Exec("UPDATE case_note SET failure_type = ? WHERE case_key = ?", name, key); !u) return u;
      }
    }

    if (auto r = c.Exec("DELETE FROM failure_type"); !r) return r;
    std::vector<std::string> names;  // lower-cased, inserted so far
    std::set<int64_t> used;
    for (size_t i = 0; i < types.size(); ++i) {
      const auto& t = types[i];
      const std::string name(detail::Trim(t.Name));
      const std::string lower = base::ToLower(name);
      if (name.empty() || lower == base::ToLower(kNotSorted) ||
          std::find(names.begin(), names.end(), lower) != names.end())
        continue;
      names.push_back(lower);
      std::vector<std::string> words;
      for (const auto& w : t.Words) {
        const auto tw = detail::Trim(w);
        if (!tw.empty()) words.emplace_back(tw);
      }
      std::optional<int64_t> id;
      if (t.ID != 0 && stored.contains(t.ID) && used.insert(t.ID).second) id = t.ID;
      if (auto r = c.Exec("INSERT INTO failure_type(type_id, name, words, position, deny) VALUES(?, ?, ?, ?, ?)", id,
                          name, detail::Join(words, "\n"), static_cast<int64_t>(i), b2i(t.Deny));
          !r)
        return r;
    }
    return c.Exec(
        "UPDATE case_note SET failure_type = NULL "
        "WHERE failure_type IS NOT NULL AND failure_type NOT IN (SELECT name FROM failure_type)");
  });
  if (!s) return base::Fail("save failure types", s.error());
  return base::Ok();
}

std::string normalise(std::string_view text) {
  const std::string lower = base::ToLower(detail::Compose(text));
  std::string out = " ";
  bool inWord = false;
  for (size_t i = 0; i < lower.size();) {
    const size_t at = i;
    if (wordChar(base::DecodeRune(lower, i))) {
      out.append(lower, at, i - at);
      inWord = true;
    } else if (inWord) {
      out.push_back(' ');
      inWord = false;
    }
  }
  if (inWord) out.push_back(' ');
  return out;
}

Classifier newClassifier(const std::vector<Type>& types, const Rules& rules) {
  Classifier c;
  c.types_ = types;
  auto norm = [](std::string_view w) { return std::string(detail::TrimSet(normalise(w), " ")); };
  for (const auto& w : rules.PartWords) {
    if (auto n = norm(w); !n.empty()) c.parts_.insert(std::move(n));
  }
  for (const auto& w : rules.DenyAfter) {
    if (auto n = norm(w); !n.empty()) c.denyAfter_.push_back(" " + n + " ");
  }
  for (const auto& w : rules.DenyBefore) {
    if (auto n = norm(w); !n.empty()) c.denyBefore_.push_back(" " + n + " ");
  }
  for (const auto& t : types) {
    std::vector<Classifier::Matcher> ms;
    for (const auto& w : t.Words) {
      Classifier::Matcher m;
      m.w = norm(w);
      m.inside = std::any_of(m.w.begin(), m.w.end(), [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
      m.code = detail::Trim(w).ends_with('-');
      const Classifier::Ref ref{c.matchers_.size(), ms.size()};
      if (m.inside) {
        size_t n = 0;
        base::DecodeRune(m.w, n);
        c.inside_[m.w.substr(0, n)].push_back(ref);
      } else if (!m.w.empty()) {
        c.byFirst_[m.w.substr(0, m.w.find(' '))].push_back(ref);
      }
      ms.push_back(std::move(m));
    }
    c.matchers_.push_back(std::move(ms));
  }
  return c;
}

std::set<std::pair<size_t, size_t>> Classifier::find(std::string_view text) const {
  std::vector<Hit> hits;
  auto add = [&](const Ref& r, size_t start) {
    const Matcher& m = matchers_[r.type][r.word];
    const size_t end = start + m.w.size();
    // A code word ("f-") counts only when a digit begins the next word.
    if (m.code && (end + 1 >= text.size() || !base::IsASCIIDigit(static_cast<unsigned char>(text[end + 1])))) return;
    hits.push_back(Hit{r.type, r.word, start, end});
  };
  // Whole words: at every word start, the matchers beginning with that word.
  for (size_t p = 1; p < text.size();) {
    const size_t sp = text.find(' ', p);
    if (sp == std::string_view::npos) break;
    if (auto it = byFirst_.find(text.substr(p, sp - p)); it != byFirst_.end()) {
      for (const auto& r : it->second) {
        const std::string& w = matchers_[r.type][r.word].w;
        if (text.compare(p, w.size(), w) == 0 && p + w.size() < text.size() && text[p + w.size()] == ' ') add(r, p);
      }
    }
    p = sp + 1;
  }
  // Words of other scripts, found inside longer words too.
  const bool ascii =
      std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
  for (size_t p = 0; !ascii && p < text.size();) {
    const size_t at = p;
    base::DecodeRune(text, p);
    if (auto it = inside_.find(text.substr(at, p - at)); it != inside_.end()) {
      for (const auto& r : it->second) {
        const std::string& w = matchers_[r.type][r.word].w;
        if (text.compare(at, w.size(), w) == 0) add(r, at);
      }
    }
  }
  std::set<std::pair<size_t, size_t>> out;
  for (const auto& h : hits) {
    const size_t len = h.end - h.start;
    const bool covered = std::any_of(hits.begin(), hits.end(), [&](const Hit& o) {
      return o.end - o.start > len && o.start <= h.start && o.end >= h.end;
    });
    if (covered) continue;
    if (types_[h.type].Deny) {
      const std::string_view after = text.substr(h.end), before = text.substr(0, h.start);
      const bool cancelled = std::any_of(denyAfter_.begin(), denyAfter_.end(),
                                         [&](const std::string& d) { return after.starts_with(d); }) ||
                             std::any_of(denyBefore_.begin(), denyBefore_.end(),
                                         [&](const std::string& d) { return before.ends_with(d); });
      if (cancelled) continue;
    }
    out.emplace(h.type, h.word);
  }
  return out;
}

std::vector<Classifier::Score> Classifier::score(std::string_view problem, std::string_view details) const {
  const auto inProblem = find(normalise(problem));
  const auto inDetails = find(normalise(details));
  std::vector<Score> scores;
  for (size_t ti = 0; ti < types_.size(); ++ti) {
    Score sc;
    sc.type = ti;
    size_t longest = 0;
    for (size_t wi = 0; wi < matchers_[ti].size(); ++wi) {
      const bool p = inProblem.contains({ti, wi}), d = inDetails.contains({ti, wi});
      if (!p && !d) continue;
      const bool part = parts_.contains(matchers_[ti][wi].w);
      if (p) {
        sc.points += part ? 400 : 1000;
        if (!part) sc.strong = true;
      }
      if (d) sc.points += part ? 12 : 30;
      sc.words.push_back(types_[ti].Words[wi]);
      longest = std::max(longest, std::min<size_t>(runes(matchers_[ti][wi].w), 11));
    }
    if (sc.points > 0) {
      sc.points += static_cast<int>(longest);
      scores.push_back(std::move(sc));
    }
  }
  std::stable_sort(scores.begin(), scores.end(), [](const Score& a, const Score& b) { return a.points > b.points; });
  return scores;
}

Reading Classifier::read(std::string_view problem, std::string_view details, std::string_view preferred) const {
  const auto scores = score(problem, details);
  Reading out;
  if (scores.empty()) {
    out.type = std::string(kNotSorted);
    return out;
  }
  size_t chosen = 0;
  if (!preferred.empty()) {
    for (size_t i = 0; i < scores.size() && scores[i].points == scores[0].points; ++i) {
      if (types_[scores[i].type].Name == preferred) {
        chosen = i;
        break;
      }
    }
  }
  const Score& c = scores[chosen];
  out.type = types_[c.type].Name;
  out.words = c.words;
  for (size_t i = 0; i < scores.size(); ++i) {
    if (i == chosen) continue;
    const Score& o = scores[i];
    if (preferred.empty() && o.points == c.points) {
      out.tied.push_back(types_[o.type].Name);
    } else if (o.strong && c.strong) {
      out.strong.push_back(types_[o.type].Name);
    }
  }
  return out;
}

}  // namespace pel::cases
