// The person's reading rules: field names, part words and negation words.
#include <algorithm>
#include <map>

#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"

namespace pel::cases {

void to_json(base::Json& j, const Rules& r) {
  j = base::Json{
      {"fields", r.Fields}, {"partWords", r.PartWords}, {"denyAfter", r.DenyAfter}, {"denyBefore", r.DenyBefore}};
}

void from_json(const base::Json& j, Rules& r) {
  r = Rules{};
  detail::RequireObject(j);
  detail::Member(j, "fields", r.Fields);
  detail::Member(j, "partWords", r.PartWords);
  detail::Member(j, "denyAfter", r.DenyAfter);
  detail::Member(j, "denyBefore", r.DenyBefore);
}

std::optional<Rules> RulesFromJSON(const base::Json& j) {
  try {
    return j.get<Rules>();
  } catch (const base::Json::exception&) {
    return std::nullopt;
  }
}

Rules DefaultRules() {
  return Rules{
      BuiltinFields(),
      {"door", "body", "panel", "board", "handle", "hinge", "cabinet", "dorja", "দরজা", "বডি"},
      {"na", "nai", "nei", "না", "নাই", "নেই", "নি"},
      {"no", "not", "without"},
  };
}

std::vector<std::string> cleanWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::vector<std::string> seen;  // lower-cased
  for (const auto& w : words) {
    const std::string_view t = detail::Trim(w);
    if (t.empty()) continue;
    std::string lower = base::ToLower(t);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) { return cleanWords(detail::SplitLines(text)); }

Rules LoadRules(const base::Context& ctx, store::DB& db) {
  auto c = db.Read(ctx);
  if (!c) return DefaultRules();
  return LoadRules(**c);
}

Rules LoadRules(sqlite::Conn& c) {
  Rules rules = DefaultRules();
  std::map<std::string, std::vector<std::string>> rows;
  {
    auto s = c.Each("SELECT name, words FROM reading_rule", [&](const sqlite::Stmt& st) {
      rows[st.IsNull(0) ? std::string() : st.Text(0)] = splitLines(st.IsNull(1) ? std::string() : st.Text(1));
    });
    if (!s) return DefaultRules();
  }
  for (auto& f : rules.Fields) {
    if (auto it = rows.find("field:" + f.Key); it != rows.end()) f.Names = it->second;
  }
  if (auto it = rows.find("part"); it != rows.end()) rules.PartWords = it->second;
  if (auto it = rows.find("deny_after"); it != rows.end()) rules.DenyAfter = it->second;
  if (auto it = rows.find("deny_before"); it != rows.end()) rules.DenyBefore = it->second;
  return rules;
}

Status SaveRules(const base::Context& ctx, store::DB& db, const Rules& rules) {
  return db.Write(ctx, [&](store::Tx& tx) -> Status {
    auto put = [&](const std::string& name, const std::vector<std::string>& words) {
      return tx.Conn().Exec("INSERT OR REPLACE INTO reading_rule(name, words, updated_at) VALUES(?, ?, ?)", name,
                            detail::Join(cleanWords(words), "\n"), tx.Now);
    };
    for (const auto& f : rules.Fields) {
      if (auto s = put("field:" + f.Key, f.Names); !s) return base::Fail("save field names", s.error());
    }
    if (auto s = put("part", rules.PartWords); !s) return base::Fail("save part words", s.error());
    if (auto s = put("deny_after", rules.DenyAfter); !s) return base::Fail("save negation words", s.error());
    if (auto s = put("deny_before", rules.DenyBefore); !s) return base::Fail("save negation words", s.error());
    return base::Ok();
  });
}

}  // namespace pel::cases
