// What the search and suggestion pages keep between requests: each recent
// filter's total, facets and months, the senders' sums and the chats the
// suggestions name; and the suggestions themselves.

#include "internal/web/searches.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

#include "internal/base/unicode.h"
#include "internal/store/db.h"
#include "internal/web/browsing.h"
#include "internal/web/filter.h"
#include "internal/web/records.h"
#include "internal/web/server.h"
#include "internal/web/units.h"

namespace pel::web {
namespace {

// How many searches keep their total and facets.
constexpr size_t kSearchMemos = 16;
constexpr int kSuggestMax = 5;

}  // namespace

Searches::found Searches::lookup(const std::string& key, int64_t gen) {
  found out;
  std::lock_guard lock(memosMu_);
  for (const auto& m : memos_) {
    if (m.key != key) continue;
    if (m.gen == gen) {
      out.kept = m.v;
      out.order = m.order;
    } else {
      out.before.tally = m.tally;
      out.before.order = m.order;
      out.before.seq = m.seq;
      out.before.maxID = m.maxID;
      out.before.full = m.full;
    }
  }
  return out;
}

void Searches::keep(searchMemo m) {
  std::lock_guard lock(memosMu_);
  std::erase_if(memos_, [&](const searchMemo& o) { return o.key == m.key; });
  memos_.push_back(std::move(m));
  if (memos_.size() > kSearchMemos) memos_.pop_front();
  // The orders hold every match: the newest are kept, up to a bound.
  int64_t ordered = 0;
  for (auto it = memos_.rbegin(); it != memos_.rend(); ++it) {
    if (!it->order) continue;
    ordered += it->order->size;
    if (ordered > face_.SearchOrderBudget && it != memos_.rbegin()) it->order.reset();
  }
}

// Every change of sender_total comes with a new number for its chat in
// chat_version, whose rows are never taken away: how many chats are numbered
// and the sum of their numbers only grow, and the sums stand while they do.
base::Result<std::shared_ptr<const Searches::senderSumList>> Searches::senderSums(sqlite::Conn& c, int64_t chats,
                                                                                  int64_t versions, bool oneMoment) {
  if (oneMoment) {
    std::lock_guard lock(suggestMu_);
    if (senderSums_.sums && senderSums_.chats == chats && senderSums_.versions == versions) return senderSums_.sums;
  }
  auto sums = std::make_shared<senderSumList>();
  if (auto s = c.Each("SELECT sender, SUM(n) FROM sender_total WHERE n>0 GROUP BY sender",
                      [&](const sqlite::Stmt& st) { sums->emplace_back(st.Text(0), st.Int(1)); });
      !s) {
    return std::unexpected(s.error());
  }
  if (oneMoment) {
    std::lock_guard lock(suggestMu_);
    // An older moment never puts back what a newer one kept.
    if (versions >= senderSums_.versions) senderSums_ = {chats, versions, sums};
  }
  return sums;
}

base::Result<std::shared_ptr<const Searches::suggestChatList>> Searches::suggestChats(sqlite::Conn& c, people& pp,
                                                                                      int64_t peopleVersion,
                                                                                      bool oneMoment) {
  // More chats moved than this are read again all at once.
  constexpr size_t kMovedMax = 64;
  auto next = std::make_shared<suggestChatList>();
  next->people = peopleVersion;
  if (auto s = c.Each("SELECT chat_id, v FROM chat_version",
                      [&](const sqlite::Stmt& st) {
                        next->numbers.emplace(st.Text(0), st.Int(1));
                        next->versions += st.Int(1);
                      });
      !s) {
    return std::unexpected(s.error());
  }
  const bool keep = oneMoment && peopleVersion >= 0;
  std::shared_ptr<const suggestChatList> kept;
  if (keep) {
    std::lock_guard lock(suggestMu_);
    kept = suggestChats_;
  }
  std::vector<std::string> moved;
  bool whole = !kept || kept->people != peopleVersion;
  if (!whole) {
    for (const auto& [id, v] : next->numbers)
      if (auto it = kept->numbers.find(id); it == kept->numbers.end() || it->second != v) moved.push_back(id);
    if (moved.empty()) return kept;
    whole = moved.size() > kMovedMax;
  }
  auto entry = [&](const sqlite::Stmt& st) {
    suggestChat ch;
    ch.row = st.Int(0);
    ch.id = st.Text(1);
    ch.title = pp.chatTitle(ch.id, st.TextView(2));
    ch.lower = base::ToLower(ch.title);
    ch.group = st.TextView(3) == "group";
    return ch;
  };
  constexpr std::string_view head =
      "SELECT c.rowid, c.chat_id, COALESCE(c.name,''), c.chat_type FROM chat c WHERE "
      "EXISTS (SELECT 1 FROM message m WHERE m.chat_id=c.chat_id)";
  if (whole) {
    if (auto s = c.Each(std::string(head) + " ORDER BY c.rowid",
                        [&](const sqlite::Stmt& st) { next->chats.push_back(entry(st)); });
        !s) {
      return std::unexpected(s.error());
    }
  } else {
    std::sort(moved.begin(), moved.end());
    std::vector<suggestChat> fresh;
    for (const auto& id : moved) {
      if (auto s = c.Each(
              std::string(head) + " AND c.chat_id=?", [&](const sqlite::Stmt& st) { fresh.push_back(entry(st)); }, id);
          !s) {
        return std::unexpected(s.error());
      }
    }
    next->chats.reserve(kept->chats.size() + fresh.size());
    for (const auto& ch : kept->chats)
      if (!std::binary_search(moved.begin(), moved.end(), ch.id)) next->chats.push_back(ch);
    std::move(fresh.begin(), fresh.end(), std::back_inserter(next->chats));
    std::sort(next->chats.begin(), next->chats.end(),
              [](const suggestChat& a, const suggestChat& b) { return a.row < b.row; });
  }
  if (keep) {
    std::lock_guard lock(suggestMu_);
    // An older moment never puts back what a newer one kept.
    if (!suggestChats_ || (peopleVersion >= suggestChats_->people && next->versions >= suggestChats_->versions))
      suggestChats_ = next;
  }
  return std::shared_ptr<const suggestChatList>(std::move(next));
}

Searches::suggestions Searches::suggest(const base::Context& ctx, std::string_view text) {
  const std::string q(base::TrimUnicodeSpace(text));
  base::OrderedJson chats = base::OrderedJson::array();
  base::OrderedJson persons = base::OrderedJson::array();
  base::OrderedJson units = base::OrderedJson::array();
  int64_t messages = 0;
  reader rd(face_.DB, ctx);
  people pp(rd);
  auto c = q.empty() ? base::Result<sqlite::Conn*>(nullptr) : rd.conn();
  if (c && *c != nullptr) {
    sqlite::Conn& conn = **c;
    const std::string p = likePattern(q);
    // The lists read one moment, as the units' kept keys need.
    const bool oneMoment = static_cast<bool>(rd.snapshot());

    // Chats whose title holds the text, whatever the case, but aliases.
    const int64_t peopleAt = pp.preload(&browsing_.keptPeople());
    const std::string lower = base::ToLower(q);
    auto list = suggestChats(conn, pp, peopleAt, oneMoment);
    std::unordered_set<std::string> aliases;
    if (list) {
      if (auto s =
              conn.Each("SELECT alias FROM chat_alias", [&](const sqlite::Stmt& st) { aliases.insert(st.Text(0)); });
          !s) {
        list = std::unexpected(s.error());
      }
    }
    std::vector<const suggestChat*> taken;
    if (list) {
      for (const auto& ch : (*list)->chats) {
        if (taken.size() >= kSuggestMax) break;
        if (ch.lower.find(lower) != std::string::npos && !aliases.contains(ch.id)) taken.push_back(&ch);
      }
    }
    for (const suggestChat* t : taken) {
      base::OrderedJson ch;
      ch["id"] = t->id;
      ch["name"] = t->title;
      ch["group"] = t->group;
      int64_t count = 0, from = 0, to = 0;
      if (auto row = conn.QueryRow(
              "SELECT messages, COALESCE(first_ts,0), COALESCE(last_ts,0) FROM chat_total WHERE chat_id=?", t->id)) {
        count = row->Int(0);
        from = row->Int(1);
        to = row->Int(2);
      }
      ch["count"] = count;
      ch["media"] = 0;
      ch["from"] = from;
      ch["to"] = to;
      ch["keep"] = "";
      chats.push_back(std::move(ch));
    }

    // People by a stored name or a phone number. The identities found are
    // widened to every identity that stands for the same person, whose
    // senders' sums are added up: the most messages first, then by identity.
    std::string number = q;
    std::erase(number, ' ');
    if (!number.empty() && number.front() == '+') number.erase(0, 1);
    const people::everyone* all = pp.everyoneRead();
    // The chats' numbers are those the chats were listed at.
    auto sums = all && list
                    ? senderSums(conn, static_cast<int64_t>((*list)->numbers.size()), (*list)->versions, oneMoment)
                    : base::Fail(base::kCancelled);
    if (sums) {
      auto canonical = [](const people::everyone::identity& i) { return i.mergedInto.empty() ? i.id : i.mergedInto; };
      std::unordered_set<std::string_view> hit;
      (void)conn.Each(
          "SELECT identity_id FROM identity_name WHERE name LIKE ?1 ESCAPE '\\' UNION ALL "
          "SELECT identity_id FROM identity_address WHERE addr_type='pn' AND address LIKE ?2 ESCAPE '\\'",
          [&](const sqlite::Stmt& st) {
            if (const auto* i = all->find(st.TextView(0))) hit.insert(canonical(*i));
          },
          p, likePattern(number));
      std::unordered_map<std::string_view, int64_t> byPerson;
      if (!hit.empty()) {
        for (const auto& [sender, n] : **sums) {
          const auto* i = all->find(sender);
          if (i == nullptr) continue;
          if (auto who = canonical(*i); hit.contains(who)) byPerson[who] += n;
        }
      }
      std::vector<std::pair<std::string_view, int64_t>> top(byPerson.begin(), byPerson.end());
      auto before = [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
      };
      const size_t shown = std::min<size_t>(top.size(), kSuggestMax);
      std::partial_sort(top.begin(), top.begin() + static_cast<ptrdiff_t>(shown), top.end(), before);
      for (size_t k = 0; k < shown; ++k) {
        base::OrderedJson pj = toJSON(pp.get(top[k].first, ""));
        pj["n"] = top[k].second;
        persons.push_back(std::move(pj));
      }
    }

    // Values from the units' kept keys when they can answer for this moment.
    // A value named as both kinds shows the greatest, and equal times go by
    // value, in both ways of reading.
    auto unit = [&](std::string value, std::string kind, int64_t n) {
      base::OrderedJson u;
      u["value"] = std::move(value);
      u["kind"] = std::move(kind);
      u["n"] = n;
      units.push_back(std::move(u));
    };
    const bool kept = oneMoment && units_.keys().with(conn, face_.DB, [&](const unitKeySet& keys) {
      for (auto& h : hintUnits(keys, q, kSuggestMax)) unit(std::move(h.value), std::move(h.kind), h.n);
    });
    if (!kept) {
      (void)conn.Each(
          "SELECT e.value, MAX(e.kind), COUNT(*) FROM message_entity e JOIN v_message m ON m.message_id=e.message_id "
          "WHERE e.value LIKE ? ESCAPE '\\' GROUP BY e.value ORDER BY MAX(m.ts_sent) DESC, e.value LIMIT 5",
          [&](const sqlite::Stmt& st) { unit(st.Text(0), st.Text(1), st.Int(2)); }, p);
    }

    // Counted only from three typed characters on, and only up to a bound:
    // shorter texts and common words match much of the archive.
    // Words the full-text index holds whole are counted from its matches, in
    // their order, so that the count stops at its bound instead of first
    // gathering every match.
    if (base::Runes(q).size() >= 3 && !tooManyTerms(q)) {
      filter f;
      f.q = q;
      const std::string bound = " LIMIT " + std::to_string(kSuggestCountMax + 1) + ")";
      Clause cl;
      std::string sql;
      if (f.wordsOnlyInIndex()) {
        cl = f.where("fullText");
        cl.args.emplace_back(f.fullText());
        sql =
            "SELECT COUNT(*) FROM (SELECT 1 FROM message_fts_tri CROSS JOIN v_message m ON "
            "m.message_id=message_fts_tri.rowid" +
            cl.sql + " AND message_fts_tri MATCH ?" + bound;
      } else {
        cl = f.where();
        sql = "SELECT COUNT(*) FROM (SELECT 1 FROM v_message m" + cl.sql + bound;
      }
      if (auto st = conn.Prepare(sql)) {
        bindArgs(*st, cl.args);
        if (auto more = st->Step(); more && *more) messages = st->Int(0);
      }
    }
  }
  return {std::move(chats), std::move(persons), std::move(units), messages};
}

}  // namespace pel::web
