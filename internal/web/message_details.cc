// GET /api/message (a message with its versions, origins and conflicts) and
// GET /api/thread (the reply thread a message belongs to).

#include <algorithm>
#include <set>

#include "internal/web/answers.h"
#include "internal/web/handlers_browse.h"
#include "internal/web/impl.h"
#include "internal/web/pages.h"

namespace pel::web {

namespace {

// White space made single and trimmed at both ends.
std::string squash(std::string_view s) { return oneLine(s, std::string::npos); }

}  // namespace

std::string conflictText(std::string_view field, std::string_view, std::string_view incoming, people& pp) {
  if (field == "body" || field == "caption")
    return "Another copy of this message said “" + oneLine(incoming, 160) + "”.";
  if (field == "media_sha256")
    return "Two different files turned up for this message. The one WhatsApp vouched for is shown; the other is "
           "kept too.";
  if (field == "edit_by_other") {
    std::string_view id = incoming, text;
    if (size_t sep = incoming.find(": "); sep != std::string_view::npos) {
      id = incoming.substr(0, sep);
      text = incoming.substr(sep + 2);
    }
    return "Someone other than the author (" + pp.get(id, "").Name + ") tried to change this message to “" +
           oneLine(text, 120) + "”. It was ignored.";
  }
  return "Another copy differed (" + std::string(field) + ").";
}

void apiMessage(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  int64_t id = visibleID(rd, parseID(r.Query("id")));
  auto msgs = loadMsgs(rd, pp, {id});
  if (msgs.empty()) return apiError(w, 404, "That message isn't in the archive.");
  const apiMsg& m = msgs.front();

  base::OrderedJson versions = base::OrderedJson::array();
  base::OrderedJson origins = base::OrderedJson::array();
  base::OrderedJson conflicts = base::OrderedJson::array();
  if (auto c = rd.conn()) {
    sqlite::Conn& conn = **c;
    (void)conn.Each(
        "SELECT version_no, edited_at, TRIM(COALESCE(body,'')||' '||COALESCE(caption,'')) FROM message_version "
        "WHERE message_id=? ORDER BY version_no",
        [&](const sqlite::Stmt& st) {
          base::OrderedJson v;
          v["n"] = st.Int(0);
          v["at"] = st.Int(1);
          v["text"] = st.Text(2);
          versions.push_back(std::move(v));
        },
        id);

    struct origin {
      std::string source, text;
      int64_t at = 0;
      int64_t n = 0;
    };
    std::vector<origin> found;
    // A merge records the merged copy's delivery on the shown message too: the
    // same raw event counts once, as the copy's row (read first), which keeps
    // what that copy said.
    std::set<std::pair<std::string, int64_t>> deliveries;
    const std::string shown = squash(m.Text + " " + m.Caption);
    auto s = conn.Each(
        "SELECT s.source, COALESCE(e.received_at,0), CASE WHEN x.message_id<>?1 THEN "
        "TRIM(COALESCE(x.body,'')||' '||COALESCE(x.caption,'')) ELSE '' END, s.raw_id "
        "FROM message_source s JOIN message x ON x.message_id=s.message_id "
        "LEFT JOIN raw_event e ON e.raw_id=s.raw_id WHERE x.message_id=?1 OR x.merged_into=?1 "
        "ORDER BY e.received_at, x.message_id=?1",
        [&](const sqlite::Stmt& st) {
          std::string_view word = sourceWord(st.TextView(0));
          if (word.empty() || !deliveries.emplace(st.Text(0), st.Int(3)).second) return;
          std::string text = squash(st.TextView(2));
          if (text == shown) text.clear();
          for (auto& o : found) {
            if (o.source == word && o.text == text) {
              ++o.n;
              return;
            }
          }
          found.push_back({std::string(word), std::move(text), st.Int(1), 1});
        },
        id);
    if (s) {
      for (const auto& o : found) {
        base::OrderedJson j;
        j["source"] = o.source;
        j["at"] = o.at;
        if (!o.text.empty()) j["text"] = o.text;
        j["n"] = o.n;
        origins.push_back(std::move(j));
      }
    }

    std::vector<std::string> sentences;
    auto cs = conn.Each(
        "SELECT field, COALESCE(existing_value,''), COALESCE(incoming_value,'') FROM ingest_conflict "
        "WHERE message_id=? ORDER BY detected_at",
        [&](const sqlite::Stmt& st) {
          sentences.push_back(conflictText(st.TextView(0), st.TextView(1), st.TextView(2), pp));
        },
        id);
    if (cs) conflicts = sentences;
  }

  base::OrderedJson j;
  j["message"] = toJSON(m);
  j["versions"] = std::move(versions);
  j["origins"] = std::move(origins);
  j["conflicts"] = std::move(conflicts);
  writeJSON(w, j);
}

void apiThread(Server::Impl& srv, Response& w, const Request& r) {
  reader rd(srv.face.DB, r.ctx);
  people pp(rd);
  const int64_t focus = visibleID(rd, parseID(r.Query("id")));
  std::vector<int64_t> known{focus};
  std::set<int64_t> seen{focus};
  int64_t root = focus;
  auto c = rd.conn();
  if (c) {
    sqlite::Conn& conn = **c;
    for (int step = 0; step < kThreadUp; ++step) {
      auto parent = conn.QueryInt(
          "SELECT r.parent_id FROM message_relation r JOIN message p ON p.message_id=r.parent_id AND "
          "p.merged_into IS NULL WHERE r.child_id=? AND r.rel_type='reply' LIMIT 1",
          root);
      if (!parent || seen.contains(*parent)) break;
      seen.insert(*parent);
      known.push_back(*parent);
      root = *parent;
    }

    // Down, a level at a time. Each level reads at most as many replies as the
    // thread still has room for, so neither a long chain nor a wide level can
    // make the answer unbounded.
    std::vector<int64_t> level{root};
    std::set<int64_t> leveled{root};
    while (!level.empty() && known.size() < kThreadMax) {
      std::vector<int64_t> next;
      auto s = conn.Each(
          "SELECT r.child_id FROM message_relation r JOIN message c ON c.message_id=r.child_id AND "
          "c.merged_into IS NULL WHERE r.parent_id IN (SELECT value FROM json_each(?)) AND r.rel_type='reply' "
          "ORDER BY r.child_id LIMIT ?",
          [&](const sqlite::Stmt& st) {
            int64_t child = st.Int(0);
            if (known.size() < kThreadMax && seen.insert(child).second) known.push_back(child);
            if (seen.contains(child) && leveled.insert(child).second) next.push_back(child);
          },
          idList(level), static_cast<int64_t>(kThreadMax));
      if (!s) break;
      level = std::move(next);
    }
  }
  auto msgs = loadMsgs(rd, pp, known);
  base::OrderedJson j;
  j["root"] = root;
  j["focus"] = focus;
  j["messages"] = toJSON(msgs);
  writeJSON(w, j);
}

}  // namespace pel::web
