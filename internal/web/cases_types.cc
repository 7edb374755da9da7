// The failure-types page: the person's types with how many cases each holds,
// the built-in types and reading rules to start over from, and saving a
// changed list of types or changed reading rules.

#include <map>
#include <optional>

#include "internal/cases/cases.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"

namespace pel::web {

namespace {

// The two members of a save; false when one has the wrong shape, down to a
// member of one type or field.
bool readSave(const base::Json& body, std::optional<std::vector<cases::Type>>& types,
              std::optional<cases::Rules>& rules) {
  const base::Json* t = jsonField(body, "types");
  const base::Json* ru = jsonField(body, "rules");
  if (ru && !ru->is_null() && !(rules = cases::RulesFromJSON(*ru))) return false;
  if (t && !t->is_null() && !(types = cases::TypesFromJSON(*t))) return false;
  return true;
}

}  // namespace

void apiFailureTypes(Server::Impl& srv, Response& w, const Request& r) {
  if (r.method == "POST") {
    std::optional<std::vector<cases::Type>> types;
    std::optional<cases::Rules> rules;
    auto body = readObject(r);
    if (!body || !readSave(*body, types, rules)) {
      apiError(w, 400, "Nothing to save.");
      return;
    }
    std::string over = types ? cases::typesOverLimit(*types) : "";
    if (over.empty() && rules) over = cases::rulesOverLimit(*rules);
    if (!over.empty()) {
      apiError(w, 400, over);
      return;
    }
    if (types) {
      if (auto s = cases::SaveTypes(r.ctx, *srv.face.DB, *types); !s) {
        failed(w, r, 500, "The failure types couldn't be saved. Try again.", s.error());
        return;
      }
    }
    if (rules) {
      if (auto s = cases::SaveRules(r.ctx, *srv.face.DB, *rules); !s) {
        // The types saved above stay saved, so the pages must see them.
        if (types) srv.cases.forget();
        failed(w, r, 500, "The settings couldn't be saved. Try again.", s.error());
        return;
      }
    }
    srv.cases.forget();
  }

  auto ix = srv.cases.get(r.ctx);
  if (!ix) {
    failed(w, r, 500, kReadFailed, ix.error());
    return;
  }
  struct counts {
    int n = 0, byHand = 0;
  };
  std::map<std::string, counts, std::less<>> byType;
  for (const auto& c : (*ix)->Cases) {
    auto& k = byType[c->Type];
    ++k.n;
    if (c->TypeByHand) ++k.byHand;
  }
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& t : (*ix)->Types) {
    const counts k = byType.contains(t.Name) ? byType[t.Name] : counts{};
    list.push_back(
        {{"id", t.ID}, {"name", t.Name}, {"words", t.Words}, {"deny", t.Deny}, {"n", k.n}, {"byHand", k.byHand}});
  }
  auto unsorted = byType.find(cases::kNotSorted);
  base::OrderedJson o;
  o["types"] = std::move(list);
  o["unsorted"] = unsorted == byType.end() ? 0 : unsorted->second.n;
  o["defaults"] = base::Json(cases::BuiltinTypes());
  o["rules"] = base::Json(cases::LoadRules(readingCtx(r.ctx), *srv.face.DB));
  o["defaultRules"] = base::Json(cases::DefaultRules());
  o["unread"] = (*ix)->Unread.size();
  writeJSON(w, o);
}

}  // namespace pel::web
