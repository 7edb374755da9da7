// The SQL function text_holds: a row's own texts read as the archive's
// trigram index reads them, for a few rows at a time where the index would
// first gather a word's matches in the whole archive.

#include "internal/sqlite/text_holds.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace pel::sqlite {
namespace {

// One trigram tokenizer of the connection, made with the options of the
// archive's trigram tables (schema.sql).
struct Trigram {
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  Trigram() = default;
  Trigram(const Trigram&) = delete;
  Trigram& operator=(const Trigram&) = delete;
  ~Trigram() {
    if (tok != nullptr) api.xDelete(tok);
  }
};

// A text as the tokenizer reads it: every character folded (lower case, no
// diacritics; marks that fold to nothing dropped), up to a NUL. Written as
// the characters of its trigrams, the first whole and then the last character
// of each next one, so that a phrase's trigrams follow each other in the
// index exactly where its folded text lies inside this one. Empty when the
// text has fewer than three characters, and so no trigram.
std::string folded(const Trigram& t, std::string_view text) {
  std::string out;
  // Plain ASCII, the usual text, folds by itself: only A to Z change.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    out.assign(text.substr(0, text.find('\0')));
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (out.size() < 3) out.clear();
    return out;
  }
  auto each = [](void* ctx, int, const char* token, int n, int, int) -> int {
    auto* o = static_cast<std::string*>(ctx);
    if (o->empty()) {
      o->assign(token, static_cast<size_t>(n));
      return SQLITE_OK;
    }
    int last = n - 1;
    while (last > 0 && (static_cast<unsigned char>(token[last]) & 0xC0) == 0x80) --last;
    o->append(token + last, static_cast<size_t>(n - last));
    return SQLITE_OK;
  };
  if (t.api.xTokenize(t.tok, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each) !=
      SQLITE_OK)
    return {};
  return out;
}

std::string_view textOf(sqlite3_value* v) {
  auto p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  if (p == nullptr) return {};
  return {p, static_cast<size_t>(sqlite3_value_bytes(v))};
}

using Phrases = std::vector<std::string>;

void textHolds(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  const auto& t = *static_cast<const Trigram*>(sqlite3_user_data(ctx));
  // The folded phrases are kept with the statement while its first argument
  // stays the same.
  std::unique_ptr<Phrases> made;
  const auto* phrases = static_cast<const Phrases*>(sqlite3_get_auxdata(ctx, 0));
  if (phrases == nullptr) {
    made = std::make_unique<Phrases>();
    auto list = base::Json::parse(textOf(argv[0]), nullptr, false);
    if (!list.is_array()) {
      sqlite3_result_error(ctx, "text_holds: the phrases are not a JSON list", -1);
      return;
    }
    for (const auto& p : list) {
      if (!p.is_string()) continue;
      // A phrase of fewer than three characters has no trigram: the index
      // finds it nowhere.
      std::string f = folded(t, p.get<std::string>());
      if (!f.empty()) made->push_back(std::move(f));
    }
    phrases = made.get();
  }
  bool holds = false;
  for (int i = 1; i < argc && !holds && !phrases->empty(); ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const std::string text = folded(t, textOf(argv[i]));
    for (const auto& p : *phrases) {
      if (text.find(p) != std::string::npos) {
        holds = true;
        break;
      }
    }
  }
  sqlite3_result_int(ctx, holds ? 1 : 0);
  // Last: SQLite may free the list at once.
  if (made) sqlite3_set_auxdata(ctx, 0, made.release(), [](void* p) { delete static_cast<Phrases*>(p); });
}

}  // namespace

base::Status registerTextHolds(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK)
    return base::Fail(std::string("text_holds: ") + sqlite3_errmsg(db));
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr) return base::Fail("text_holds: no full-text search in this SQLite");
  auto t = std::make_unique<Trigram>();
  void* user = nullptr;
  if (api->xFindTokenizer(api, "trigram", &user, &t->api) != SQLITE_OK)
    return base::Fail("text_holds: no trigram tokenizer");
  const char* args[] = {"case_sensitive", "0", "remove_diacritics", "1"};
  if (t->api.xCreate(user, args, 4, &t->tok) != SQLITE_OK) return base::Fail("text_holds: trigram tokenizer refused");
  // SQLite owns the tokenizer from here on, also when the call fails.
  int rc = sqlite3_create_function_v2(db, "text_holds", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                                      t.release(), textHolds, nullptr, nullptr,
                                      [](void* p) { delete static_cast<Trigram*>(p); });
  if (rc != SQLITE_OK) return base::Fail(std::string("text_holds: ") + sqlite3_errmsg(db));
  return {};
}

}  // namespace pel::sqlite
