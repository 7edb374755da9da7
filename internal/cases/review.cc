// The answers the pages save: limits on the lists of types and rules, and the
// decisions of the unread-posts page and the case page.

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "internal/base/text.h"
#include "internal/cases/cases.h"
#include "internal/cases/internal.h"

namespace pel::cases {

namespace {

size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) base::DecodeRune(s, i);
  return n;
}

std::string tooLongWord(std::string_view what) {
  return fmt::format("{} can be at most {} characters long.", what, kMaxWordRunes);
}

bool anyTooLong(const std::vector<std::string>& words) {
  return std::ranges::any_of(words, [](const std::string& w) { return runes(w) > kMaxWordRunes; });
}

}  // namespace

std::string typesOverLimit(const std::vector<Type>& types) {
  if (types.size() > kMaxTypes) return fmt::format("At most {} failure types can be saved.", kMaxTypes);
  for (const auto& t : types) {
    if (runes(t.Name) > kMaxWordRunes) return tooLongWord("A failure type's name");
    if (t.Words.size() > kMaxTypeWords) return fmt::format("A failure type can hold at most {} words.", kMaxTypeWords);
    if (anyTooLong(t.Words)) return tooLongWord("A word");
  }
  return "";
}

std::string rulesOverLimit(const Rules& rules) {
  for (const auto& f : rules.Fields) {
    if (f.Names.size() > kMaxFieldNames) return fmt::format("A field can have at most {} names.", kMaxFieldNames);
    if (anyTooLong(f.Names)) return tooLongWord("A field name");
  }
  for (const auto* list : {&rules.PartWords, &rules.DenyAfter, &rules.DenyBefore}) {
    if (list->size() > kMaxRuleWords) return fmt::format("A list of words can hold at most {} words.", kMaxRuleWords);
    if (anyTooLong(*list)) return tooLongWord("A word");
  }
  return "";
}

std::string keyOverLimit(std::string_view key) {
  if (runes(key) > kMaxKeyRunes) return "That key is too long: a key can be at most 1,000 characters long.";
  return "";
}

std::string noteOverLimit(std::string_view key, std::string_view type, std::string_view note) {
  if (std::string over = keyOverLimit(key); !over.empty()) return over;
  if (runes(type) > kMaxWordRunes) return tooLongWord("A failure type's name");
  if (runes(note) > kMaxNoteRunes) return "A note can be at most 10,000 characters long. Shorten it and save again.";
  return "";
}

bool reviewNeedsIndex(std::string_view key) { return base::HasPrefix(key, "ack:") || base::HasPrefix(key, "orphan:"); }

Status Review(const base::Context& ctx, store::DB& db, const Index* ix, const ReviewAsk& ask, Versions* seen) {
  const std::string_view key = ask.key;
  if (runes(key) > kMaxKeyRunes) return base::Fail(kKeyTooLong);
  if (base::HasPrefix(key, "pair:") && key.find('|') != std::string_view::npos) {
    if (ask.undo) return SetPair(ctx, db, key, "", seen);
    if (ask.decision == "same" || ask.decision == "different") return SetPair(ctx, db, key, ask.decision, seen);
    // Any other decision is no answer at all: the tests below refuse it.
  }
  if (base::HasPrefix(key, "ack:")) {
    const std::string caseKey(key.substr(4));
    if (!ix) return base::Fail(kCaseGone);
    auto it = ix->ByKey.find(caseKey);
    if (it == ix->ByKey.end()) return base::Fail(kCaseGone);
    const std::string sig = CheckSig(*it->second);
    // The page says which warnings the user looked at; an acknowledgement
    // of warnings that have changed since would silence ones never seen.
    if (!ask.undo && ask.sig && *ask.sig != sig) return base::Fail(kWarningsChanged);
    return SetChecked(ctx, db, caseKey, sig, ask.undo, seen);
  }
  if (base::HasPrefix(key, "orphan:")) {
    const std::string caseKey(key.substr(7));
    // A stale page may name a decision whose case has come back since:
    // forget only what the present index still lists as lost.
    const bool listed = ix && std::ranges::any_of(ix->Orphans, [&](const Orphan& o) {
                          return o.Key == caseKey && o.Photo == ask.photo;
                        });
    if (!listed) return base::Fail(kCaseBack);
    return ForgetOrphan(ctx, db, caseKey, ask.photo, seen);
  }
  if (base::HasPrefix(key, "msg:") || base::HasPrefix(key, "chat:"))
    return MarkNotComplaint(ctx, db, key, ask.undo, seen);
  return base::Fail(kNothingToChange);
}

}  // namespace pel::cases
