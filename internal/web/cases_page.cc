// The page of one complaint case: its facts, its evidence in time order, the
// other complaints on the same fridge and in the same batch, the media sent
// around the form that is not on it; moving media onto or off the case, and
// saving the user's type, QA status and note.

#include <algorithm>
#include <map>
#include <set>

#include "internal/base/text.h"
#include "internal/base/unicode.h"
#include "internal/cases/cases.h"
#include "internal/web/answers.h"
#include "internal/web/case_index.h"
#include "internal/web/cases_rows.h"
#include "internal/web/fields.h"
#include "internal/web/handlers_cases.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"

namespace pel::web {

namespace {

constexpr std::string_view kNoCase = "That case isn't in the archive.";
constexpr std::string_view kNotSaved = "That couldn't be saved. Try again.";
// Media sent this long before or after a post is shown beside the case.
constexpr int64_t kNearbyMS = 1800000;
// Of each post's nearby media, the nearest this many are considered.
constexpr int64_t kNearbyPerPost = 100;

bool mediaKind(std::string_view kind) {
  for (std::string_view k : {"image", "video", "gif", "ptt", "audio", "document", "media", "album"}) {
    if (kind == k) return true;
  }
  return false;
}

const cases::Case* caseOf(const cases::Index& ix, std::string_view key) {
  auto it = ix.ByKey.find(std::string(key));
  return it == ix.ByKey.end() ? nullptr : it->second.get();
}

// A pair key or join with "pair:" and the rest cut at its first "|".
std::pair<std::string, std::string> pairParts(std::string_view pair) {
  if (base::HasPrefix(pair, "pair:")) pair.remove_prefix(5);
  const size_t bar = pair.find('|');
  if (bar == std::string_view::npos) return {std::string(pair), ""};
  return {std::string(pair.substr(0, bar)), std::string(pair.substr(bar + 1))};
}

std::string srOfKey(std::string_view key) { return base::HasPrefix(key, "sr:") ? std::string(key.substr(3)) : ""; }

base::OrderedJson sameRow(std::string_view key, std::string_view sr, int64_t reported, std::string_view problem,
                          std::string_view pair, bool autoJoin = false, bool clash = false) {
  base::OrderedJson j;
  j["key"] = key;
  j["sr"] = sr;
  if (reported != 0) j["reported"] = reported;
  if (!problem.empty()) j["problem"] = problem;
  j["pair"] = pair;
  if (autoJoin) j["auto"] = true;
  if (clash) j["clash"] = true;
  return j;
}

// The case's row with details and what only the case page shows.
base::OrderedJson caseDetails(const cases::Index& ix, const cases::Case& c, people& pp, chatTitles& titles) {
  base::OrderedJson j = rowOf(c, pp, titles, true);
  base::OrderedJson maybe = base::OrderedJson::array();
  for (const auto& key : c.MaybeSame) {
    const cases::Case* o = caseOf(ix, key);
    if (!o) continue;
    // The case reported earlier first; equal times by key.
    const bool mineFirst = std::tie(c.Reported, c.Key) < std::tie(o->Reported, o->Key);
    const std::string pair = "pair:" + (mineFirst ? c.Key + "|" + o->Key : o->Key + "|" + c.Key);
    maybe.push_back(sameRow(o->Key, o->Fields.SR, o->Reported, o->Fields.Problem, pair));
  }
  base::OrderedJson joined = base::OrderedJson::array();
  for (const auto& jn : c.Joined) {
    const std::string key = pairParts(jn.Pair).second;
    joined.push_back(sameRow(key, srOfKey(key), jn.When, "", jn.Pair, jn.Auto, jn.Clash));
  }
  base::OrderedJson different = base::OrderedJson::array();
  for (const auto& d : c.Different) {
    auto [a, b] = pairParts(d);
    const std::string key = a == c.Key ? b : a;
    const cases::Case* o = caseOf(ix, key);
    different.push_back(sameRow(key, srOfKey(key), o ? o->Reported : 0, o ? o->Fields.Problem : "", d));
  }
  if (!maybe.empty()) j["maybeSame"] = std::move(maybe);
  if (!joined.empty()) j["joined"] = std::move(joined);
  if (!different.empty()) j["different"] = std::move(different);
  if (c.Checked) j["checked"] = true;
  // The warnings as shown, for the acknowledgement to name them.
  if (std::string sig = cases::CheckSig(c); !sig.empty()) j["checkSig"] = sig;
  return j;
}

struct nearbyResult {
  base::OrderedJson list = base::OrderedJson::array();
  bool cut = false;
};

// The media sent within half an hour of each post that is not evidence of the
// case, nearest first per post, at most 100 a post.
nearbyResult nearbyMedia(reader& rd, people& pp, const cases::Index& ix, const cases::Case& c) {
  nearbyResult out;
  auto conn = rd.conn();
  if (!conn) return out;
  std::set<int64_t> evidence;
  for (const auto& l : c.Evidence) evidence.insert(l.ID);
  std::set<int64_t> posts, listed;
  std::vector<int64_t> ids;
  for (int64_t post : c.Posts) {
    if (!posts.insert(post).second) continue;
    auto at = (*conn)->QueryRow("SELECT chat_id, ts_sent FROM message WHERE message_id=?", post);
    if (!at) continue;
    const std::string chat = at->Text(0);
    const int64_t ts = at->Int(1);
    auto st = (*conn)->Prepare(
        "SELECT message_id FROM message WHERE chat_id=? AND ts_sent BETWEEN ? AND ? AND merged_into IS NULL "
        "AND is_stub=0 AND kind IN ('image','video','gif','ptt','audio','document') "
        "ORDER BY abs(ts_sent - ?), message_id LIMIT ?");
    if (!st) continue;
    bindArgs(*st, {chat, ts - kNearbyMS, ts + kNearbyMS, ts, kNearbyPerPost + 1});
    std::vector<int64_t> got;
    bool failedRead = false;
    for (;;) {
      auto more = st->Step();
      if (!more) {
        failedRead = true;
        break;
      }
      if (!*more) break;
      got.push_back(st->Int(0));
    }
    if (failedRead) continue;
    if (static_cast<int64_t>(got.size()) > kNearbyPerPost) {
      out.cut = true;
      got.resize(kNearbyPerPost);
    }
    for (int64_t id : got) {
      if (evidence.contains(id) || !listed.insert(id).second) continue;
      ids.push_back(id);
    }
  }
  for (const auto& m : loadMsgs(rd, pp, ids)) {
    base::OrderedJson e;
    e["msg"] = toJSON(m);
    if (auto owner = ix.Owner.find(m.ID); owner != ix.Owner.end()) {
      e["owner"] = owner->second;
      if (const cases::Case* o = caseOf(ix, owner->second)) {
        e["ownerSR"] = o->Fields.SR;
        e["ownerProblem"] = o->Fields.Problem;
      }
    }
    if (auto hand = ix.ByHand.find(m.ID);
        hand != ix.ByHand.end() && (hand->second.empty() || hand->second == "not:" + c.Key))
      e["takenOff"] = true;
    if (auto doubt = ix.Doubt.find(m.ID); doubt != ix.Doubt.end() && doubt->second == c.Key) e["closeCall"] = true;
    out.list.push_back(std::move(e));
  }
  return out;
}

}  // namespace

void apiCase(Server::Impl& srv, Response& w, const Request& r) {
  auto got = srv.cases.get(r.ctx);
  if (!got) return failed(w, r, 500, kReadFailed, got.error());
  const cases::Index& ix = **got;
  const cases::Case* c = caseOf(ix, r.Query("key"));
  if (!c) return apiError(w, 404, "That case isn't in the archive (it may have been posted under a different SR).");
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  chatTitles titles;

  std::map<int64_t, std::string> how;  // a message listed twice takes its later link's how
  std::vector<int64_t> ids;
  for (const auto& l : c->Evidence) {
    ids.push_back(l.ID);
    how[l.ID] = l.How;
  }
  base::OrderedJson items = base::OrderedJson::array();
  for (const auto& m : loadMsgs(rd, pp, ids)) {
    base::OrderedJson item = toJSON(m);
    item["how"] = how[m.ID];
    auto doubt = ix.Doubt.find(m.ID);
    auto owner = ix.Owner.find(m.ID);
    if (doubt != ix.Doubt.end() && owner != ix.Owner.end() && owner->second == c->Key) {
      item["alsoKey"] = doubt->second;
      if (const cases::Case* o = caseOf(ix, doubt->second); o && !o->Fields.SR.empty()) item["alsoSR"] = o->Fields.SR;
    }
    items.push_back(std::move(item));
  }

  base::OrderedJson sameUnit = base::OrderedJson::array(), burst = base::OrderedJson::array();
  for (const auto& o : ix.Cases) {
    if (o.get() == c) continue;
    if (!c->Fields.Barcode.empty() && o->Fields.Barcode == c->Fields.Barcode)
      sameUnit.push_back(rowOf(*o, pp, titles, false));
    if (c->Burst != 0 && o->Burst == c->Burst) burst.push_back(rowOf(*o, pp, titles, false));
  }
  std::vector<std::string> types;
  for (const auto& t : ix.Types) types.push_back(t.Name);
  base::OrderedJson statuses = base::OrderedJson::array();
  for (const auto& s : cases::Statuses()) statuses.push_back({{"Key", s.Key}, {"Label", s.Label}});
  base::OrderedJson byHand = base::OrderedJson::object();
  for (int64_t id : ids) {
    if (auto hand = ix.ByHand.find(id); hand != ix.ByHand.end() && hand->second == c->Key)
      byHand[std::to_string(id)] = true;
  }
  auto nearby = nearbyMedia(rd, pp, ix, *c);

  base::OrderedJson details = caseDetails(ix, *c, pp, titles);
  // A failed read of names leaves fallbacks (the chat's id, "Unknown") that
  // the page would show as the names.
  if (const auto& e = pp.failure()) return failed(w, r, 500, kReadFailed, *e);

  base::OrderedJson out;
  out["case"] = std::move(details);
  out["items"] = std::move(items);
  out["sameUnit"] = std::move(sameUnit);
  out["burst"] = std::move(burst);
  out["types"] = types;
  out["statuses"] = std::move(statuses);
  out["nearby"] = std::move(nearby.list);
  out["nearbyCut"] = nearby.cut;
  out["byHand"] = std::move(byHand);
  writeJSON(w, out);
}

void apiCaseMedia(Server::Impl& srv, Response& w, const Request& r) {
  std::string key, action;
  int64_t message = 0;
  auto body = readObject(r);
  if (!body || !textField(*body, "key", key) || !textField(*body, "action", action) ||
      !intField(*body, "message", message) || message == 0)
    return apiError(w, 400, "Nothing to change.");
  if (std::string over = cases::keyOverLimit(key); !over.empty()) return apiError(w, 400, over);
  {
    reader rd(srv.face.DB, r.ctx);
    auto c = rd.conn();
    if (!c) return apiError(w, 404, "That message isn't in the archive.");
    auto kind = (*c)->QueryRow("SELECT kind FROM message WHERE message_id=?", message);
    if (!kind) return apiError(w, 404, "That message isn't in the archive.");
    if (!mediaKind(kind->Text(0)))
      return apiError(w, 400, "Only photos, videos, voice messages and files can be moved between cases.");
  }
  auto got = srv.cases.get(r.ctx);
  if (!got) return failed(w, r, 500, kReadFailed, got.error());
  if (action != "auto" && !caseOf(**got, key)) return apiError(w, 404, kNoCase);
  base::Status s;
  if (action == "add") {
    s = cases::SetMediaCase(r.ctx, *srv.face.DB, message, key, false);
  } else if (action == "remove") {
    s = cases::SetMediaCase(r.ctx, *srv.face.DB, message, "not:" + key, false);
  } else if (action == "auto") {
    s = cases::SetMediaCase(r.ctx, *srv.face.DB, message, "", true);
  } else {
    return apiError(w, 400, "Nothing to change.");
  }
  if (!s) return failed(w, r, 500, kNotSaved, s.error());
  srv.cases.forget();
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

void apiCaseSave(Server::Impl& srv, Response& w, const Request& r) {
  std::string key, type, status, note;
  auto body = readObject(r);
  if (!body || !textField(*body, "key", key) || !textField(*body, "type", type) ||
      !textField(*body, "status", status) || !textField(*body, "note", note) || key.empty())
    return apiError(w, 400, "Nothing to save.");
  if (std::string over = cases::noteOverLimit(key, type, note); !over.empty()) return apiError(w, 400, over);
  cases::Versions seen;
  if (auto s = cases::SetNote(r.ctx, *srv.face.DB, key, type, status, note, &seen); !s)
    return failed(w, r, 500, kNotSaved, s.error());
  srv.cases.decided(seen);
  writeJSON(w, base::OrderedJson{{"ok", true}});
}

}  // namespace pel::web
