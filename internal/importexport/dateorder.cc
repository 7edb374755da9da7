#include "internal/importexport/dateorder.h"

#include "internal/base/json.h"
#include "internal/store/gaps.h"

namespace pel::importexport {
namespace {

constexpr std::string_view kGuessedGap = "date_order_guessed";

std::string metaKey(std::string_view chatID) { return "date_order:" + std::string(chatID); }

DateRecord decode(std::string_view text) {
  auto j = base::ParseJSON(text);
  if (!j || !j->is_object()) return {};
  DateRecord r;
  auto str = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  r.order = str("order");
  r.why = str("why");
  r.file = str("file");
  if (auto it = j->find("guessed"); it != j->end() && it->is_boolean()) r.guessed = it->get<bool>();
  return r;
}

}  // namespace

std::string_view orderWord(std::string_view order) {
  if (order == "dmy") return "day first";
  if (order == "mdy") return "month first";
  if (order == "ymd") return "year first";
  if (order == "text") return "written out";
  return {};
}

DateRecord storedOrder(const base::Context& ctx, store::DB& db, std::string_view chatID) {
  if (chatID.empty()) return {};
  auto c = db.Read(ctx);
  if (!c) return {};
  auto v = (*c)->QueryText("SELECT value FROM meta WHERE key=?", metaKey(chatID));
  if (!v) return {};
  return decode(*v);
}

std::string recordJSON(const DateRecord& r) {
  base::OrderedJson j;
  j["order"] = r.order;
  j["guessed"] = r.guessed;
  j["why"] = r.why;
  j["file"] = r.file;
  return base::DumpJSON(j);
}

Status putOrder(store::Tx& tx, std::string_view chatID, const DateRecord& r) {
  return tx.Conn().Exec("INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET value=excluded.value",
                        metaKey(chatID), recordJSON(r));
}

Status keepOrder(store::Tx& tx, std::string_view exportChatID, std::string_view gapChat, std::string_view fileName,
                 const ImportResult& r) {
  DateRecord stored;
  if (auto v = tx.Conn().QueryText("SELECT value FROM meta WHERE key=?", metaKey(exportChatID))) stored = decode(*v);
  if (stored.order.empty() || (stored.guessed && !r.DateGuessed)) {
    const DateRecord mine{r.DateOrder, r.DateGuessed, r.DateWhy, std::string(fileName)};
    if (auto s = putOrder(tx, exportChatID, mine); !s) return s;
  }
  if (!r.DateGuessed) return store::CloseGap(tx, gapChat, kGuessedGap, "dates");
  const base::Json ev = {{"order", r.DateOrder}, {"why", r.DateWhy}, {"file", fileName}};
  return store::OpenGap(tx, gapChat, kGuessedGap, "dates", ev, "open");
}

}  // namespace pel::importexport
