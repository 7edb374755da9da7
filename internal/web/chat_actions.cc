// The chat actions: how a chat is kept, its role, its pin, and asking the phone
// now for its older history.

#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/wa/wa.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/memos.h"

namespace pel::web {
namespace {

constexpr std::string_view kNothing = "Nothing to change.";

}  // namespace

void apiChatKeep(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string id, mode;
  if (!body || !textField(*body, "id", id) || !textField(*body, "mode", mode) || id.empty() ||
      (mode != store::kKeepFull && mode != store::kKeepLatest)) {
    apiError(w, 400, kNothing);
    return;
  }
  {
    // Given back before the write, which may wait behind a long import.
    auto c = srv.face.DB->Read(readingCtx(r.ctx));
    if (!c) {
      failed(w, r, 500, kReadFailed, c.error());
      return;
    }
    auto n = (*c)->QueryInt("SELECT COUNT(*) FROM chat WHERE chat_id=?", id);
    if (!n) {
      failed(w, r, 500, kReadFailed, n.error());
      return;
    }
    if (*n == 0) {
      apiError(w, 404, "There's no such chat in the archive.");
      return;
    }
  }
  if (auto s = store::SetChatKeep(*srv.face.DB, r.ctx, id, mode, "you"); !s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }
  srv.memos.forget("chats");
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void apiChatRole(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string id, role, notice;
  if (!body || !textField(*body, "id", id) || !textField(*body, "role", role) || !textField(*body, "notice", notice) ||
      (id.empty() && notice.empty())) {
    apiError(w, 400, kNothing);
    return;
  }
  auto s = srv.face.DB->Write(r.ctx, [&](store::Tx& tx) -> base::Status {
    if (notice == "seen") return tx.SetMeta("chat_roles_seen", "1");
    return store::SetChatRole(tx, id, role, "you");
  });
  // A role the archive doesn't know is the request's fault, not the archive's.
  if (!s && s.error().Is(base::kInvalid)) {
    apiError(w, 400, "unknown role");
    return;
  }
  if (!s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }
  srv.memos.forget("chats");
  srv.cases.forget();
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void apiChatPin(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string id;
  bool on = false;
  if (!body || !textField(*body, "id", id) || !boolField(*body, "on", on) || id.empty()) {
    apiError(w, 400, kNothing);
    return;
  }
  auto s = srv.face.DB->Write(r.ctx, [&](store::Tx& tx) -> base::Status {
    if (on) {
      return tx.Conn().Exec("INSERT INTO chat_pin(chat_id,pinned_at) VALUES(?,?) ON CONFLICT(chat_id) DO NOTHING", id,
                            tx.Now);
    }
    return tx.Conn().Exec("DELETE FROM chat_pin WHERE chat_id=?", id);
  });
  if (!s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }
  srv.memos.forget("chats");
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void apiChatHistory(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  std::string id;
  if (!body || !textField(*body, "id", id) || id.empty()) {
    apiError(w, 400, "bad request");
    return;
  }
  auto lv = srv.live();
  if (!lv) {
    apiError(w, 409, "The WhatsApp link isn't running in this copy.");
    return;
  }
  std::string keep;
  if (auto c = srv.face.DB->Read(readingCtx(r.ctx))) {
    keep = store::chatKeep(**c, id);
  } else {
    failed(w, r, 500, kReadFailed, c.error());
    return;
  }
  if (keep != store::kKeepFull) {
    apiError(w, 409, "Track this chat first.");
    return;
  }
  if (auto s = lv->AskNow(r.ctx, id); !s) {
    // Only the well-known reasons reach the page; anything else is logged.
    std::string why = "something went wrong; try again later";
    if (s.error().Is(wa::kNotConnected)) {
      why = "not connected";
    } else if (s.error().Is(kNoAnchor)) {
      why = "the chat has no message yet to ask from";
    }
    failed(w, r, 409, "Couldn't ask your phone: " + why, s.error());
    return;
  }
  base::OrderedJson o;
  o["history"] = toJSON(lv->Progress(r.ctx, id));
  writeJSON(w, o);
}

}  // namespace pel::web
