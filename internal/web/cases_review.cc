// The checks side of the complaint pages: the posts that look like complaints
// but weren't read, the decisions whose case is gone, and the user's answers
// about cases, posts and chats.

#include <algorithm>
#include <map>

#include "internal/cases/cases.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"

namespace pel::web {

namespace {
constexpr std::string_view kCaseGone = "That case isn't in the archive any more.";
constexpr std::string_view kNotSaved = "That couldn't be saved. Try again.";
}  // namespace

void apiUnread(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) {
    failed(w, r, 500, kReadFailed, got.error());
    return;
  }
  const cases::Index& ix = **got;
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);

  std::vector<int64_t> ids;
  std::map<int64_t, const cases::Unread*> entry;  // the last entry of a message counts
  for (const auto& u : ix.Unread) {
    ids.push_back(u.ID);
    entry[u.ID] = &u;
  }
  auto msgs = loadMsgs(rd, pp, ids);
  // Newest first; equal times keep the loader's order (send time, then id).
  std::ranges::stable_sort(msgs, std::ranges::greater{}, &apiMsg::TS);
  base::OrderedJson posts = base::OrderedJson::array();
  for (const auto& m : msgs) {
    const cases::Unread& u = *entry.at(m.ID);
    base::OrderedJson on = base::OrderedJson::array();
    for (const auto& key : u.Cases) {
      auto c = ix.ByKey.find(key);
      if (c == ix.ByKey.end()) continue;
      on.push_back({{"key", key}, {"sr", c->second->Fields.SR}, {"barcode", c->second->Fields.Barcode}});
    }
    posts.push_back({{"msg", toJSON(m)}, {"found", u.Found}, {"on", std::move(on)}, {"part", u.Part}});
  }

  std::vector<int64_t> photos;
  for (const auto& o : ix.Orphans) {
    if (o.Photo != 0) photos.push_back(o.Photo);
  }
  std::map<int64_t, apiMsg> photoMsgs;
  for (auto& m : loadMsgs(rd, pp, photos)) photoMsgs.emplace(m.ID, std::move(m));
  base::OrderedJson orphans = base::OrderedJson::array();
  for (const auto& o : ix.Orphans) {
    base::OrderedJson j{{"key", o.Key},
                        {"type", o.Type},
                        {"status", cases::statusLabel(o.Status)},
                        {"note", o.Note},
                        {"photo", o.Photo}};
    if (auto m = photoMsgs.find(o.Photo); o.Photo != 0 && m != photoMsgs.end()) j["msg"] = toJSON(m->second);
    orphans.push_back(std::move(j));
  }
  base::OrderedJson out;
  out["posts"] = std::move(posts);
  out["orphans"] = std::move(orphans);
  writeJSON(w, out);
}

void apiCaseReview(Server::Impl& srv, Response& w, const Request& r) {
  cases::ReviewAsk ask;
  std::string sig;
  auto body = readObject(r);
  if (!body || !textField(*body, "key", ask.key) || !textField(*body, "decision", ask.decision) ||
      !boolField(*body, "undo", ask.undo) || !intField(*body, "photo", ask.photo) || !textField(*body, "sig", sig)) {
    apiError(w, 400, "Nothing to change.");
    return;
  }
  if (const base::Json* s = jsonField(*body, "sig"); s && s->is_string()) ask.sig = sig;

  std::shared_ptr<const cases::Index> ix;
  if (cases::reviewNeedsIndex(ask.key)) {
    auto got = srv.cases.get(r.ctx);
    if (got) {
      ix = *got;
    } else if (base::HasPrefix(ask.key, "orphan:")) {
      // Whether the case is back can't be told without the index.
      failed(w, r, 500, kReadFailed, got.error());
      return;
    }
  }
  cases::Versions seen;
  if (auto s = cases::Review(r.ctx, *srv.face.DB, ix.get(), ask, &seen); !s) {
    const base::Error& e = s.error();
    if (e.Is(cases::kNothingToChange)) {
      apiError(w, 400, "Nothing to change.");
    } else if (e.Is(cases::kKeyTooLong)) {
      apiError(w, 400, cases::keyOverLimit(ask.key));
    } else if (e.Is(cases::kCaseGone)) {
      apiError(w, 404, kCaseGone);
    } else if (e.Is(cases::kWarningsChanged)) {
      apiError(w, 409, "The warnings of this case have changed. Look at them again.");
    } else if (e.Is(cases::kCaseBack)) {
      apiError(w, 409, "That case is back, so its decisions were kept.");
    } else {
      failed(w, r, 500, kNotSaved, e);
    }
    return;
  }
  srv.cases.decided(seen);
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

}  // namespace pel::web
