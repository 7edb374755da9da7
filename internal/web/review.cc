// The link review: photo-and-text pairs waiting for a yes or no, the answers
// given lately, and recording or taking back an answer.

#include "internal/web/review.h"

#include <map>

#include "internal/linker/linker.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_media.h"
#include "internal/web/impl.h"
#include "internal/web/link.h"
#include "internal/web/records.h"
#include "internal/web/wording.h"

namespace pel::web {

void apiReview(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  sqlite::Conn* c = readConn(rd, w, r);
  if (!c) return;
  int64_t total = 0;
  if (auto n = c->QueryInt(kToCheckSQL)) total = *n;
  bool answered = r.Query("answered") == "1";

  struct row {
    int64_t media, text;
    double score;
    std::string features, decision;
    int64_t at;
  };
  std::vector<row> rows;
  auto s = c->Each(answered ? kReviewAnsweredSQL : kReviewWaitingSQL, [&](const sqlite::Stmt& st) {
    rows.push_back({st.Int(0), st.Int(1), st.Double(2), st.Text(3), st.Text(4), st.Int(5)});
  });
  if (!s) {
    failed(w, r, 500, kReadFailed, s.error());
    return;
  }

  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& rw : rows) {
    std::map<int64_t, apiMsg> got;
    for (auto& m : loadMsgs(rd, pp, {rw.media, rw.text})) got.emplace(m.ID, std::move(m));
    auto media = got.find(rw.media);
    auto text = got.find(rw.text);
    // A pair one of whose messages is no longer shown still counts in total.
    if (media == got.end() || text == got.end()) continue;
    base::OrderedJson item;
    item["media"] = toJSON(media->second);
    if (!media->second.Album.empty()) {
      auto album = loadMsgs(rd, pp, media->second.Album);
      if (!album.empty()) item["album"] = toJSON(album);
    }
    item["text"] = toJSON(text->second);
    item["score"] = rw.score;
    std::vector<std::string> reasons;
    if (auto f = base::ParseJSON(rw.features); f && f->is_object()) reasons = describeFeatures(*f);
    item["reasons"] = reasons;
    if (answered) {
      item["answer"] = rw.decision == "manual_accept" ? "yes" : "no";
      if (rw.at != 0) item["at"] = rw.at;
    }
    items.push_back(std::move(item));
  }
  base::OrderedJson o;
  o["total"] = total;
  o["items"] = std::move(items);
  writeJSON(w, o);
}

void apiReviewDecide(Server::Impl& srv, Response& w, const Request& r) {
  auto body = readObject(r);
  int64_t media = 0, text = 0;
  bool accept = false, undo = false;
  if (!body || !intField(*body, "media", media) || !intField(*body, "text", text) ||
      !boolField(*body, "accept", accept) || !boolField(*body, "undo", undo) || media <= 0 || text <= 0) {
    apiError(w, 400, "bad request");
    return;
  }
  if (undo) {
    if (auto s = linker::Undo(r.ctx, *srv.face.DB, media, text); !s) {
      if (s.error().Is(store::kNoRows)) {
        apiError(w, 404, "That answer was already taken back.");
      } else {
        failed(w, r, 500, kReadFailed, s.error());
      }
      return;
    }
    srv.cases.forget();
    writeJSON(w, base::OrderedJson{{"ok", true}});
    return;
  }
  // Both must be messages the pages show; which kinds may pair is the
  // linker's rule, checked again inside its write.
  {
    auto lease = srv.face.DB->Read(readingCtx(r.ctx));
    if (!lease) {
      failed(w, r, 500, kReadFailed, lease.error());
      return;
    }
    sqlite::Conn* c = &**lease;
    for (auto [id, what] : {std::pair{media, "That photo or video isn't in the archive."},
                            std::pair{text, "That message isn't in the archive."}}) {
      auto n = c->QueryInt("SELECT COUNT(*) FROM v_message WHERE message_id=? AND is_stub=0", id);
      if (!n) {
        failed(w, r, 500, kReadFailed, n.error());
        return;
      }
      if (*n == 0) {
        apiError(w, 404, what);
        return;
      }
    }
  }
  if (auto s = linker::Decide(r.ctx, *srv.face.DB, media, text, accept); !s) {
    if (s.error().Is(base::kInvalid)) {
      apiError(w, 400,
               "Those two can't be linked: the first must be a photo, video or file and the second a text "
               "message of the same chat.");
    } else {
      failed(w, r, 500, kReadFailed, s.error());
    }
    return;
  }
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

}  // namespace pel::web
