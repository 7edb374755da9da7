// The user's answers to the gaps that imports leave: join two chats, link an
// export to its chat, or mark the gap seen.

#include "internal/store/gaps.h"

#include <algorithm>

#include "internal/care/care.h"
#include "internal/sqlite/sqlite.h"
#include "internal/store/chats.h"
#include "internal/store/export_link.h"

namespace pel::care {
namespace {

// The keys of the open gaps of a type on a chat.
Result<std::vector<std::string>> openKeys(store::Tx& tx, std::string_view chatID, std::string_view gapType) {
  std::vector<std::string> keys;
  auto s = tx.Conn().Each(
      "SELECT key FROM gap WHERE chat_id=? AND gap_type=? AND status='open'",
      [&](const sqlite::Stmt& st) { keys.push_back(st.Text(0)); }, chatID, gapType);
  if (!s) return base::Fail("read gaps", s.error());
  return keys;
}

Status join(store::Tx& tx, std::string_view chatID) {
  auto keys = openKeys(tx, chatID, "same_name_chat");
  if (!keys) return base::Fail(keys.error());
  if (keys->size() != 1) return base::Fail(kWhichChat);
  const std::string& key = keys->front();
  std::string other = store::ResolveChat(tx, key);
  if (auto s = store::LinkExportChat(tx, chatID, other); !s) return base::Fail("join chats", s.error());
  return tx.Conn().Exec(
      "UPDATE gap SET status='filled', resolved_at=? WHERE gap_type='same_name_chat' AND key=? "
      "AND chat_id IN (?, ?)",
      tx.Now, key, chatID, other);
}

Status link(store::Tx& tx, std::string_view chatID) {
  auto keys = openKeys(tx, chatID, store::kGapExportLinkSuggested);
  if (!keys) return base::Fail(keys.error());
  if (keys->size() != 1) return base::Fail(kWhichExport);
  const std::string& exportChat = keys->front();
  if (auto s = store::LinkExportChat(tx, exportChat, chatID); !s) return base::Fail("link export", s.error());
  return store::CloseGap(tx, chatID, store::kGapExportLinkSuggested, exportChat);
}

Status seen(store::Tx& tx, std::string_view chatID, std::string_view gapType) {
  if (chatID.empty())
    return tx.Conn().Exec(
        "UPDATE gap SET status='dismissed', resolved_at=? WHERE chat_id IS NULL AND gap_type=? "
        "AND status IN ('open','recovering')",
        tx.Now, gapType);
  return tx.Conn().Exec(
      "UPDATE gap SET status='dismissed', resolved_at=? WHERE chat_id=? AND gap_type=? "
      "AND status IN ('open','recovering')",
      tx.Now, chatID, gapType);
}

}  // namespace

std::vector<std::string> GapActions(std::string_view gapType) {
  if (gapType == "same_name_chat") return {"join", "seen"};
  if (gapType == store::kGapExportLinkSuggested) return {"link", "seen"};
  if (gapType == "date_order_guessed" || gapType == "date_order_conflict" || gapType == "export_kept_as_text" ||
      gapType == "export_times_backwards" || gapType == "export_unread" || gapType == store::kGapExportLinkAmbiguous)
    return {"seen"};
  return {};
}

Status GapAction(store::DB& db, const base::Context& ctx, std::string_view chatID, std::string_view gapType,
                 std::string_view action) {
  auto allowed = GapActions(gapType);
  if (std::find(allowed.begin(), allowed.end(), action) == allowed.end()) return base::Fail(kActionNotAllowed);
  return db.Write(ctx, [&](store::Tx& tx) -> Status {
    if (action == "join") return join(tx, chatID);
    if (action == "link") return link(tx, chatID);
    return seen(tx, chatID, gapType);
  });
}

}  // namespace pel::care
