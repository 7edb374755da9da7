// The evidence of the cases: relations and replies of the posts, the single
// owner of each proposed message, the user's placements, and the media counts.
// Media runs and nearby posts are in runs.cc, mentions in mentions.cc.
#include "internal/cases/evidence.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <future>
#include <set>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pel::cases {

namespace {

using evidence::Cand;

// What a message's file counts as in the memo before it is read, and when the
// message has no file that counts.
constexpr int8_t kUnread = MessageMemo::kUnreadFile, kNoFile = -1;

const std::vector<Case*> kNone;

constexpr std::string_view kMediaKinds = "'image','video','gif','ptt','audio','document','media','album'";

// Starts fn on a thread of its own; where none can be started, it runs when
// its result is asked for.
template <typename Fn>
std::future<std::invoke_result_t<Fn>> startTask(const Fn& fn) {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn);
  }
}

// Into how many parts a list of n is shared out among the workers: one for a
// short list, else as many as the machine has cores to spare, up to four:
// more cost more in all than they save while the machine is busy.
constexpr size_t kPartRun = 4096;
size_t partsFor(size_t n) {
  if (evidence::linkParts != 0) return evidence::linkParts;
  if (n < 2 * kPartRun) return 1;
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(std::min(cores > 1 ? cores - 1 : 1, n / kPartRun), 1, 4);
}

// Runs fn(part) for each part, the first here and the rest on workers, and
// returns once every one has ended.
template <typename Fn>
void inParts(size_t parts, const Fn& fn) {
  std::vector<std::future<void>> running;
  running.reserve(parts);
  for (size_t part = 1; part < parts; ++part) running.push_back(startTask([&fn, part] { fn(part); }));
  fn(0);
  for (auto& r : running) r.get();
}

struct Linker {
  BuildState& st;
  sqlite::Conn& conn;

  evidence::PostIndex byPost{};
  // Candidates with their message ids, in the order proposed; sorted by id
  // (keeping that order) before the owners are chosen.
  std::vector<std::pair<int64_t, Cand>> cands{};
  // The user's placements' messages, and the cases each of them is evidence
  // of, kept beside the lists so that placing them never scans every case.
  std::unordered_set<int64_t> placed{};
  std::unordered_map<int64_t, std::vector<Case*>> held{};
  // The messages of each case with a long list of evidence.
  static constexpr size_t kScanLinks = 48;
  std::unordered_map<const Case*, std::unordered_set<int64_t>> longLists{};

  bool holds(const Case* c, int64_t id) {
    if (c->Evidence.size() <= kScanLinks) {
      return std::any_of(c->Evidence.begin(), c->Evidence.end(), [&](const Link& l) { return l.ID == id; });
    }
    auto [it, made] = longLists.try_emplace(c);
    if (made) {
      for (const auto& l : c->Evidence) it->second.insert(l.ID);
    }
    return it->second.contains(id);
  }

  void addEvidence(Case* c, int64_t id, std::string_view how) {
    if (holds(c, id)) return;
    c->Evidence.push_back(Link{id, std::string(how)});
    if (auto it = longLists.find(c); it != longLists.end()) it->second.insert(id);
    if (placed.contains(id)) held[id].push_back(c);
  }

  void addCand(int64_t id, Case* c, std::string_view how, int rank, int64_t dist, const std::vector<Case*>& alts) {
    cands.emplace_back(id, Cand{c, how, rank, dist, alts});
  }

  bool isPost(int64_t id) const { return byPost.contains(id); }
  std::vector<int64_t> postIDs{};  // the posts' ids, ascending

  // Relations of the posts propose media that go with a post, and gather the
  // replies to them: replies[i] is a reply to the posts of the cases
  // replyCases[i], each once, in the order met.
  std::vector<int64_t> replies{};
  std::vector<std::vector<Case*>> replyCases{};
  evidence::IDTable<uint32_t> replyAt{};            // of each reply in replies
  std::set<std::pair<int64_t, int64_t>> guesses{};  // (reply, post)

  Status relations() {
    // Each post's relations, looked up once: read for those not yet known.
    std::vector<const std::vector<MessageMemo::Rel>*> relsOf;
    relsOf.reserve(postIDs.size());
    std::vector<int64_t> unknown;
    for (const int64_t id : postIDs) {
      auto [it, made] = st.known.rels.try_emplace(id);
      if (made) unknown.push_back(id);
      relsOf.push_back(&it->second);  // the memo's nodes stay where they are as it grows
    }
    if (auto s = evidence::readRelations(conn, st.known, unknown); !s) return s;
    // The kinds of rows in the order of their names: the post the child of an
    // album or what it describes, then the parent of an album or a reply.
    enum kind : int { album = 0, describes = 1, hasAlbum = 2, hasReply = 3 };
    struct row {
      int64_t post, other;
      int kind;
      const MessageMemo::Rel* rel;
    };
    std::vector<row> rows;
    for (size_t i = 0; i < postIDs.size(); ++i) {
      const int64_t post = postIDs[i];
      for (const auto& r : *relsOf[i]) {
        if (r.child == post && (r.type == "describes" || r.type == "album_member")) {
          rows.push_back(row{post, r.parent, r.type == "describes" ? describes : album, &r});
        }
        if (r.parent == post && (r.type == "album_member" || r.type == "reply")) {
          rows.push_back(row{post, r.child, r.type == "reply" ? hasReply : hasAlbum, &r});
        }
      }
    }
    // By side, then post, other and kind.
    std::stable_sort(rows.begin(), rows.end(), [](const row& a, const row& b) {
      return std::make_tuple(a.kind / 2, a.post, a.other, a.kind) <
             std::make_tuple(b.kind / 2, b.post, b.other, b.kind);
    });
    for (const auto& row : rows) {
      const int64_t post = row.post, other = row.other;
      const bool sure = row.rel->origin == "explicit" || row.rel->origin == "manual";
      const std::vector<Case*>* cases = byPost.find(post);
      if (cases == nullptr) continue;
      if (row.kind != hasReply) {
        for (Case* c : *cases) {
          if (sure) {
            addCand(other, c, "with-post", 0, 0, kNone);
          } else {
            addCand(other, c, "paired", 3, 0, kNone);
          }
        }
      } else {
        const uint32_t at = replyAt.emplace(other, static_cast<uint32_t>(replies.size()));
        if (at == replies.size()) {
          replies.push_back(other);
          replyCases.emplace_back();
        }
        auto& on = replyCases[at];
        for (Case* c : *cases) {
          if (std::find(on.begin(), on.end(), c) == on.end()) on.push_back(c);
        }
        if (!sure && row.rel->confidence < 1.0) guesses.emplace(other, post);
      }
    }
    return base::Ok();
  }

  // Replies stand on their cases at once when they are texts; media among
  // them, and whatever belongs to a reply, are proposed like them.
  Status linkReplies() {
    if (replies.empty()) return base::Ok();
    std::vector<int64_t> sorted = replies;
    std::sort(sorted.begin(), sorted.end());
    if (auto s = evidence::knowRelations(conn, st.known, sorted); !s)
      return base::Fail("read messages tied to replies", s.error());
    // What replies to each reply, then what it surely describes:
    // (reply's place in replies, side, other), sorted.
    std::vector<std::tuple<uint32_t, int, int64_t>> rows;
    for (uint32_t i = 0; i < replies.size(); ++i) {
      const int64_t r = replies[i];
      for (const auto& rel : st.known.rels.at(r)) {
        if (rel.parent == r && rel.type == "reply") rows.emplace_back(i, 0, rel.child);
        if (rel.child == r && rel.type == "describes" && (rel.origin == "explicit" || rel.origin == "manual")) {
          rows.emplace_back(i, 1, rel.parent);
        }
      }
    }
    std::sort(rows.begin(), rows.end());
    std::vector<size_t> related(replies.size() + 1);  // rows of replies[i]: related[i] to related[i + 1]
    for (const auto& [i, side, other] : rows) ++related[i + 1];
    for (size_t i = 0; i < replies.size(); ++i) related[i + 1] += related[i];

    // Which of the replies and the messages tied to them are media.
    std::vector<int64_t> all = sorted;
    for (const auto& [i, side, other] : rows) all.push_back(other);
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<int64_t> unknown;
    for (const int64_t id : all) {
      if (!st.known.media.contains(id)) unknown.push_back(id);
    }
    static const std::string mediaSQL =
        fmt::format("SELECT message_id FROM message WHERE message_id IN ({}) AND kind IN ({})", "%s", kMediaKinds);
    for (const int64_t id : unknown) st.known.media[id] = false;
    if (auto s = evidence::eachIDRow(conn, unknown, mediaSQL, 1,
                                     [&](const sqlite::Stmt& row) { st.known.media[row.Int(0)] = true; });
        !s)
      return base::Fail("read kinds of replies", s.error());
    std::vector<char> replyMedia(replies.size()), rowMedia(rows.size());
    for (size_t i = 0; i < replies.size(); ++i) replyMedia[i] = st.known.media.at(replies[i]) ? 1 : 0;
    for (size_t k = 0; k < rows.size(); ++k) rowMedia[k] = st.known.media.at(std::get<2>(rows[k])) ? 1 : 0;

    // The cases lie all over memory: each reply reads ahead the list of cases
    // of a later one, then the first of those, then its links.
    constexpr size_t kAhead = 4;
    const size_t n = replies.size();
    for (size_t i = 0; i < n; ++i) {
      if (i + 3 * kAhead < n) __builtin_prefetch(replyCases[i + 3 * kAhead].data());
      if (i + 2 * kAhead < n && !replyCases[i + 2 * kAhead].empty()) {
        __builtin_prefetch(&replyCases[i + 2 * kAhead].front()->Evidence);
      }
      if (i + kAhead < n && !replyCases[i + kAhead].empty()) {
        __builtin_prefetch(replyCases[i + kAhead].front()->Evidence.data());
      }
      const int64_t r = replies[i];
      for (Case* c : replyCases[i]) {
        bool guess = false;
        if (!guesses.empty()) {
          for (const int64_t p : c->Posts) guess = guess || guesses.contains({r, p});
        }
        const std::string_view how = guess ? "reply-guess" : "reply";
        const int rank = guess ? 3 : 1;
        auto put = [&](int64_t id, bool media) {
          if (!media) addEvidence(c, id, how);
          addCand(id, c, how, rank, 0, kNone);
        };
        put(r, replyMedia[i] != 0);
        for (size_t k = related[i]; k < related[i + 1]; ++k) put(std::get<2>(rows[k]), rowMedia[k] != 0);
      }
    }
    return base::Ok();
  }

  // Gives each proposed message at most one owner. Albums (and runs) share: a
  // member with no strong rule of its own follows its best-placed sibling.
  // Which candidate wins reads only the candidates, so the groups are shared
  // out among workers; the evidence is then added in the order of the groups
  // while a worker files the owners.
  static constexpr uint32_t kNoPlace = UINT32_MAX;  // of a message no rule proposed
  static constexpr size_t kScanGroup = 32;          // groups up to this many are scanned for repeats
  void assign(const evidence::Albums& albums) {
    // The candidates by message id, each message's in the order proposed:
    // ids[i] has order[start[i]] to order[start[i + 1]].
    std::vector<std::pair<int64_t, uint32_t>> order;
    order.reserve(cands.size());
    for (size_t i = 0; i < cands.size(); ++i) order.emplace_back(cands[i].first, static_cast<uint32_t>(i));
    evidence::sortByID(order);  // by id, then the order proposed
    std::vector<int64_t> ids;
    std::vector<size_t> start;
    for (size_t i = 0; i < order.size(); ++i) {
      if (ids.empty() || ids.back() != order[i].first) {
        ids.push_back(order[i].first);
        start.push_back(i);
      }
    }
    start.push_back(order.size());
    // The place in ids of each entry of the albums' lists, and whether it is a
    // post, found in step with ids and the posts: the entries by id.
    const auto& list = albums.list;
    std::vector<uint32_t> listPlace(list.size(), kNoPlace);
    std::vector<char> listPost(list.size(), 0);
    {
      std::vector<std::pair<int64_t, uint32_t>> byID(list.size());
      for (size_t j = 0; j < list.size(); ++j) byID[j] = {list[j], static_cast<uint32_t>(j)};
      evidence::sortByID(byID);
      size_t i = 0;
      auto post = postIDs.begin();
      for (const auto& [id, j] : byID) {
        while (i < ids.size() && ids[i] < id) ++i;
        if (i < ids.size() && ids[i] == id) listPlace[j] = static_cast<uint32_t>(i);
        while (post != postIDs.end() && *post < id) ++post;
        listPost[j] = post != postIDs.end() && *post == id ? 1 : 0;
      }
    }
    const size_t parts = partsFor(ids.size());
    // Groups by root, their members in the order met, each once: (root, member)
    // as met, sorted by root keeping that order. A root's members follow the
    // first of its messages met in each part of ids: after a later one they
    // would all be in its group already, and a part met later only repeats
    // them. Each member comes with its place in ids and whether it is a post,
    // found once rather than each time a sibling asks: for ids, in step with
    // the posts and the album members, which are by id too.
    struct member {
      int64_t id = 0;
      uint32_t place = kNoPlace;
      bool post = false;
    };
    std::vector<std::vector<std::pair<int64_t, member>>> metIn(parts);
    inParts(parts, [&](size_t part) {
      const size_t from = ids.size() * part / parts, to = ids.size() * (part + 1) / parts;
      auto& met = metIn[part];
      met.reserve(2 * (to - from));
      evidence::IDTable<char> rootsMet;
      rootsMet.reserve(std::min(albums.roots.size(), to - from));
      if (from == to) return;
      auto post = std::lower_bound(postIDs.begin(), postIDs.end(), ids[from]);
      auto in = std::lower_bound(albums.of.begin(), albums.of.end(), ids[from],
                                 [](const std::pair<int64_t, int64_t>& e, int64_t id) { return e.first < id; });
      for (size_t i = from; i < to; ++i) {
        const int64_t id = ids[i];
        while (post != postIDs.end() && *post < id) ++post;
        while (in != albums.of.end() && in->first < id) ++in;
        const member self{id, static_cast<uint32_t>(i), post != postIDs.end() && *post == id};
        if (in == albums.of.end() || in->first != id) {
          met.emplace_back(id, self);
          continue;
        }
        const int64_t root = in->second;
        met.emplace_back(root, self);
        if (rootsMet.contains(root)) continue;
        rootsMet.emplace(root, 1);
        const uint32_t* at = albums.rootPlace.find(root);  // its members, as membersOf gives them
        if (at == nullptr) continue;
        for (size_t j = albums.start[*at]; j < albums.start[*at + 1]; ++j) {
          met.emplace_back(root, member{list[j], listPlace[j], listPost[j] != 0});
        }
      }
    });
    std::vector<std::pair<int64_t, member>> met = std::move(metIn[0]);
    for (size_t part = 1; part < parts; ++part) met.insert(met.end(), metIn[part].begin(), metIn[part].end());
    metIn.clear();
    evidence::sortByID(met);
    std::vector<size_t> groups;  // where each group starts in met, then its end
    for (size_t i = 0; i < met.size(); ++i) {
      if (i == 0 || met[i].first != met[i - 1].first) groups.push_back(i);
    }
    groups.push_back(met.size());

    auto candsAt = [&](uint32_t place) -> std::span<const std::pair<int64_t, uint32_t>> {
      if (place == kNoPlace) return {};
      return {order.data() + start[place], order.data() + start[place + 1]};
    };
    auto better = [](const Cand& a, const Cand* best) {
      return best == nullptr || a.rank < best->rank || (a.rank == best->rank && a.dist < best->dist);
    };
    const auto& hands = std::as_const(st.ix.ByHand);
    const bool anyByHand = !hands.empty();
    // The owner chosen for a message, in the order of the groups.
    struct choice {
      int64_t id = 0;
      const Cand* best = nullptr;
      bool doubt = false;  // a close call
    };
    const size_t nGroups = groups.size() - 1;
    std::vector<std::vector<choice>> chosenIn(parts);
    inParts(parts, [&](size_t part) {
      auto& chosen = chosenIn[part];
      std::vector<member> g;
      std::vector<std::pair<int64_t, size_t>> seen;  // (id, where met) of a large group
      std::vector<char> first;
      // The best candidate of any member of the group, but of the excluded case.
      auto bestOfGroup = [&](std::string_view excluded) {
        const Cand* best = nullptr;
        for (const member& m : g) {
          for (const auto& [of, at] : candsAt(m.place)) {
            const Cand& c = cands[at].second;
            if ((excluded.empty() || c.c->Key != excluded) && better(c, best)) best = &c;
          }
        }
        return best;
      };
      for (size_t gi = nGroups * part / parts; gi < nGroups * (part + 1) / parts; ++gi) {
        const size_t from = groups[gi], to = groups[gi + 1];
        g.clear();
        if (to - from <= kScanGroup) {
          for (size_t k = from; k < to; ++k) {
            const int64_t id = met[k].second.id;
            if (std::none_of(g.begin(), g.end(), [&](const member& m) { return m.id == id; }))
              g.push_back(met[k].second);
          }
        } else {  // each id where it is first met, without scanning the group for each
          seen.clear();
          for (size_t k = from; k < to; ++k) seen.emplace_back(met[k].second.id, k);
          std::sort(seen.begin(), seen.end());
          first.assign(to - from, 0);
          for (size_t j = 0; j < seen.size(); ++j) {
            if (j == 0 || seen[j].first != seen[j - 1].first) first[seen[j].second - from] = 1;
          }
          for (size_t k = from; k < to; ++k) {
            if (first[k - from] != 0) g.push_back(met[k].second);
          }
        }
        const Cand* groupBest = nullptr;  // bestOfGroup({}) once it is asked for
        bool groupAsked = false;
        for (const member& m : g) {
          const int64_t id = m.id;
          if (m.post) continue;
          std::string_view excluded;
          bool byHand = false;
          if (anyByHand) {
            auto hand = hands.find(id);
            if (hand != hands.end()) {
              if (!hand->second.starts_with("not:")) continue;
              byHand = true;
              excluded = std::string_view(hand->second).substr(4);
            }
          }
          const Cand* best = nullptr;
          for (const auto& [of, at] : candsAt(m.place)) {
            const Cand& c = cands[at].second;
            if (c.rank <= 1 && (excluded.empty() || c.c->Key != excluded) && better(c, best)) best = &c;
          }
          if (best == nullptr) {
            if (!excluded.empty()) {
              best = bestOfGroup(excluded);
            } else {
              if (!groupAsked) groupBest = bestOfGroup({});
              groupAsked = true;
              best = groupBest;
            }
          }
          if (best == nullptr) continue;
          chosen.push_back(choice{id, best, !best->alts.empty() && best->rank == 2 && !byHand});
        }
      }
    });
    // Owners and close calls in the order given; a message given twice keeps
    // the later owner.
    std::vector<std::pair<int64_t, const std::string*>> owners, doubts;
    owners.reserve(ids.size());
    for (const auto& chosen : chosenIn) {
      for (const choice& ch : chosen) {
        owners.emplace_back(ch.id, &ch.best->c->Key);
        if (ch.doubt) doubts.emplace_back(ch.id, &ch.best->alts.front()->Key);
      }
    }
    // The maps are filed from the keys alone, beside the evidence being added.
    constexpr size_t kKeyAhead = 8;
    auto fill = [](sharedMap<int64_t, std::string>& to, std::vector<std::pair<int64_t, const std::string*>>& from) {
      evidence::sortByID(from);
      std::map<int64_t, std::string> m;
      for (size_t i = 0; i < from.size(); ++i) {
        if (i + kKeyAhead < from.size()) __builtin_prefetch(from[i + kKeyAhead].second);  // in its case, far off
        if (i + 1 < from.size() && from[i + 1].first == from[i].first) continue;          // the later one stays
        m.emplace_hint(m.end(), from[i].first, *from[i].second);
      }
      for (const auto& [id, key] : std::as_const(to)) m.try_emplace(id, key);
      to = std::move(m);
    };
    // The lists are the worker's from here on: it sorts them in place.
    const size_t chosenCount = owners.size();
    auto filed = startTask([&] {
      fill(st.ix.Owner, owners);
      fill(st.ix.Doubt, doubts);
    });
    // The links go on in the order chosen, here: shared out among workers
    // they cost more in all than they save. The cases lie all over memory, so
    // a case, and then its links, are read ahead a few links before they are
    // added to.
    std::vector<const choice*> inOrder;
    inOrder.reserve(chosenCount);
    for (const auto& chosen : chosenIn) {
      for (const choice& ch : chosen) inOrder.push_back(&ch);
    }
    constexpr size_t kCaseAhead = 16, kLinksAhead = 8;
    for (size_t i = 0; i < inOrder.size(); ++i) {
      if (i + kCaseAhead < inOrder.size()) __builtin_prefetch(&inOrder[i + kCaseAhead]->best->c->Evidence);
      if (i + kLinksAhead < inOrder.size()) __builtin_prefetch(inOrder[i + kLinksAhead]->best->c->Evidence.data());
      const choice& ch = *inOrder[i];
      addEvidence(ch.best->c, ch.id, ch.best->how);
    }
    for (const auto& chosen : chosenIn) {
      for (const choice& ch : chosen) {
        if (!ch.doubt) continue;
        ++ch.best->c->Doubts;
        for (Case* alt : ch.best->alts) ++alt->Doubts;
      }
    }
    filed.get();
  }

  // The user's placements win over every rule.
  void choices() {
    for (const auto& [id, value] : st.ix.ByHand) {
      const bool off = value.starts_with("not:");
      std::string keep;
      if (off) {
        if (auto o = st.ix.Owner.find(id); o != st.ix.Owner.end()) keep = o->second;
      }
      if (auto h = held.find(id); h != held.end()) {
        std::vector<Case*> stay;
        for (Case* c : h->second) {
          if (!keep.empty() && c->Key == keep) {
            stay.push_back(c);
            continue;
          }
          std::erase_if(c->Evidence, [&](const Link& l) { return l.ID == id && l.How != "post" && l.How != "repost"; });
          if (std::any_of(c->Evidence.begin(), c->Evidence.end(), [&](const Link& l) { return l.ID == id; })) {
            stay.push_back(c);
          } else if (auto it = longLists.find(c); it != longLists.end()) {
            it->second.erase(id);
          }
        }
        h->second = std::move(stay);
      }
      if (off) continue;
      st.ix.Owner.erase(id);
      if (auto c = st.byKey.find(value); !value.empty() && c != st.byKey.end()) {
        st.ix.Owner[id] = value;
        addEvidence(c->second.get(), id, "by-hand");
      }
    }
  }
};

}  // namespace

namespace evidence {

Status eachIDRow(sqlite::Conn& conn, const std::vector<int64_t>& ids, std::string_view sql, int times,
                 const std::function<void(const sqlite::Stmt&)>& fn) {
  return eachChunk(ids, [&](const std::vector<int64_t>& chunk, const std::string& marks) -> Status {
    std::string text;
    size_t from = 0;
    for (size_t at = sql.find("%s"); at != std::string_view::npos; at = sql.find("%s", from)) {
      text.append(sql.substr(from, at - from)).append(marks);
      from = at + 2;
    }
    text.append(sql.substr(from));
    auto stmt = conn.Prepare(text);
    if (!stmt) return std::unexpected(stmt.error());
    int i = 1;
    for (int t = 0; t < times; ++t) {
      for (const int64_t id : chunk) stmt->BindAt(i++, id);
    }
    for (;;) {
      auto more = stmt->Step();
      if (!more) return std::unexpected(more.error());
      if (!*more) return base::Ok();
      fn(*stmt);
    }
  });
}

Status knowRelations(sqlite::Conn& conn, MessageMemo& known, const std::vector<int64_t>& ids) {
  std::vector<int64_t> unknown;
  for (const int64_t id : ids) {
    if (known.rels.try_emplace(id).second) unknown.push_back(id);
  }
  return readRelations(conn, known, unknown);
}

Status readRelations(sqlite::Conn& conn, MessageMemo& known, const std::vector<int64_t>& ids) {
  static constexpr std::string_view sql =
      "SELECT parent_id, child_id, rel_type, origin, confidence, child_id FROM message_relation WHERE child_id IN (%s) "
      "UNION ALL "
      "SELECT parent_id, child_id, rel_type, origin, confidence, parent_id FROM message_relation "
      "WHERE parent_id IN (%s) AND child_id IS NOT parent_id";
  auto s = eachIDRow(conn, ids, sql, 2, [&](const sqlite::Stmt& row) {
    known.rels[row.Int(5)].push_back(MessageMemo::Rel{row.Int(0), row.Int(1), row.Text(2), row.Text(3), row.Double(4)});
  });
  if (!s) {
    for (const int64_t id : ids) known.rels.erase(id);  // nothing half read stays
    return s;
  }
  return base::Ok();
}

}  // namespace evidence

Status link(BuildState& st, const MentionRows& mentions) {
  sqlite::Conn& conn = st.conn;
  Linker l{st, conn};

  l.postIDs.reserve(st.byPost.size());
  l.byPost.reserve(st.byPost.size());
  for (const auto& [id, list] : st.byPost) {
    l.postIDs.push_back(id);
    l.byPost.emplace(id, &list);
  }
  for (const auto& [id, value] : std::as_const(st.ix.ByHand)) l.placed.insert(id);
  if (!l.placed.empty()) {
    for (const auto& c : st.cases) {
      for (const auto& e : c->Evidence) {
        if (!l.placed.contains(e.ID)) continue;
        auto& on = l.held[e.ID];
        if (std::find(on.begin(), on.end(), c.get()) == on.end()) on.push_back(c.get());
      }
    }
  }

  // The mentions need only the cases and the rows: they are found meanwhile.
  std::future<evidence::Mentions> mentionsFound;
  try {
    mentionsFound =
        std::async(std::launch::async, [&] { return evidence::findMentions(st.cases, mentions, l.byPost); });
  } catch (const std::system_error&) {
    mentionsFound =
        std::async(std::launch::deferred, [&] { return evidence::findMentions(st.cases, mentions, l.byPost); });
  }
  struct waitFor {
    std::future<evidence::Mentions>& f;
    ~waitFor() {
      if (f.valid()) f.wait();  // nothing it reads goes before it ends
    }
  } wait{mentionsFound};

  if (auto s = l.relations(); !s) return base::Fail("read relations of complaint posts", s.error());
  if (auto s = l.linkReplies(); !s) return s;

  evidence::Window w;
  if (auto s = evidence::loadChatMedia(conn, st.known, st.posts, w); !s)
    return base::Fail("read media near posts", s.error());
  auto albums = evidence::loadAlbums(conn, st.known, w);
  if (!albums) return base::Fail("read albums near posts", albums.error());
  evidence::Keys keys;
  std::vector<int> postKey(st.posts.size(), -1);
  for (size_t i = 0; i < st.posts.size(); ++i) {
    if (!st.posts[i].sender.empty()) postKey[i] = keys.of(st.posts[i].chat, st.posts[i].sender);
  }
  for (auto& m : w.media) {
    if (!m.sender.empty()) m.key = keys.of(m.chat, m.sender);
  }
  evidence::addRuns(*albums, w, st.posts, postKey, keys);

  l.cands.reserve(2 * w.media.size() + l.cands.size());
  const evidence::AddCand add = [&](int64_t id, Case* c, std::string_view how, int rank, int64_t dist,
                                    const std::vector<Case*>& alts) { l.addCand(id, c, how, rank, dist, alts); };
  const evidence::AddEvidence addEv = [&](Case* c, int64_t id, std::string_view how) { l.addEvidence(c, id, how); };
  evidence::nearby(st.posts, postKey, keys, l.byPost, w, *albums, add);
  auto mf = mentionsFound.get();
  if (auto s = evidence::linkMentions(st, std::move(mf), addEv, add); !s) return s;
  l.assign(*albums);
  l.choices();
  return base::Ok();
}

Status countMedia(BuildState& st) {
  // What each file counts as: 0 unsaved, 1 a photo, 2 a video, 3 another file.
  static constexpr std::array<int Case::*, 4> kFields = {&Case::Unsaved, &Case::Photos, &Case::Videos, &Case::Files};
  // The evidence messages of every case one after another, in the order of
  // the cases; the memo is read along them in the order of their ids.
  std::vector<int64_t> ids;
  std::vector<size_t> ends;  // of each case's in ids
  ids.reserve(4 * st.cases.size());
  ends.reserve(st.cases.size());
  for (const auto& c : st.cases) {
    for (const auto& e : c->Evidence) ids.push_back(e.ID);
    ends.push_back(ids.size());
  }
  std::vector<std::pair<int64_t, uint32_t>> all(ids.size());  // (id, place in ids)
  for (size_t i = 0; i < ids.size(); ++i) all[i] = {ids[i], static_cast<uint32_t>(i)};
  evidence::sortByID(all);
  auto& files = st.known.files;
  // Calls fn(id, place, what its file counts as) for each entry of all in turn.
  auto eachFile = [&](auto&& fn) {
    auto f = files.begin();
    for (const auto& [id, at] : all) {
      while (f != files.end() && f->first < id) ++f;
      fn(id, at, f != files.end() && f->first == id ? f->second : kUnread);
    }
  };
  std::vector<int64_t> unknown;  // ascending
  eachFile([&](int64_t id, uint32_t, int8_t field) {
    if (field == kUnread && (unknown.empty() || unknown.back() != id)) unknown.push_back(id);
  });
  static constexpr std::string_view sql =
      "SELECT m.message_id, m.kind, mm.fetch_status, COALESCE(mo.mime_type, mm.mime_type, '') "
      "FROM message m JOIN message_media mm ON mm.message_id = m.message_id "
      "LEFT JOIN media_object mo ON mo.sha256 = mm.sha256 "
      "WHERE m.message_id IN (%s) AND NOT EXISTS (SELECT 1 FROM message_relation r "
      "WHERE r.child_id = m.message_id AND r.rel_type = 'hd_copy')";
  std::vector<int8_t> read(unknown.size(), kNoFile);  // of unknown
  auto s = evidence::eachIDRow(st.conn, unknown, sql, 1, [&](const sqlite::Stmt& row) {
    const std::string_view kind = row.TextView(1), status = row.TextView(2), mime = row.TextView(3);
    int8_t field = 0;
    if (status == "stored") {
      if (kind == "video" || kind == "gif" || mime.starts_with("video/")) {
        field = 2;
      } else if (kind == "image" || kind == "sticker" || mime.starts_with("image/")) {
        field = 1;
      } else {
        field = 3;
      }
    }
    const auto at = std::lower_bound(unknown.begin(), unknown.end(), row.Int(0));
    if (at != unknown.end() && *at == row.Int(0)) read[static_cast<size_t>(at - unknown.begin())] = field;
  });
  if (!s) return base::Fail("count case media", s.error());  // nothing half read stays
  if (!unknown.empty()) {
    // Into the memo: in place of the entries to read again, else in order.
    std::vector<std::pair<int64_t, int8_t>> into;
    into.reserve(files.size() + unknown.size());
    auto f = files.begin();
    for (size_t i = 0; i < unknown.size(); ++i) {
      for (; f != files.end() && f->first < unknown[i]; ++f) into.push_back(*f);
      if (f != files.end() && f->first == unknown[i]) ++f;
      into.emplace_back(unknown[i], read[i]);
    }
    into.insert(into.end(), f, files.end());
    files = std::move(into);
  }
  std::vector<int8_t> counts(all.size());  // by place
  eachFile([&](int64_t, uint32_t at, int8_t field) { counts[at] = field; });
  // Each message counts once per case, as the few of a case that count show
  // at a glance; a long list is sorted.
  std::vector<std::pair<int64_t, int8_t>> met;
  for (size_t k = 0, at = 0; k < ends.size(); ++k) {
    met.clear();
    for (; at < ends[k]; ++at) {
      if (counts[at] >= 0) met.emplace_back(ids[at], counts[at]);
    }
    if (met.empty()) continue;
    if (met.size() > 16) {
      std::sort(met.begin(), met.end());
      met.erase(std::unique(met.begin(), met.end(), [](const auto& x, const auto& y) { return x.first == y.first; }),
                met.end());
    } else {
      for (size_t i = 1; i < met.size();) {
        const bool seen = std::any_of(met.begin(), met.begin() + static_cast<std::ptrdiff_t>(i),
                                      [&](const auto& x) { return x.first == met[i].first; });
        if (seen) {
          met.erase(met.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    Case& c = *st.cases[k];
    for (const auto& [id, field] : met) ++(c.*kFields[static_cast<size_t>(field)]);
  }
  return base::Ok();
}

}  // namespace pel::cases
