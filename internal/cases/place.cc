// Placing the posts into their cases: each case made of its posts, or taken
// up from the last build when its posts and placing are as they were.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>

#include "internal/cases/apply.h"

namespace pel::cases {

namespace {

void addOnce(std::vector<std::string>& list, const std::string& s) {
  if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

// Takes a case of the last index up into c (made empty) as it stood before
// its evidence was linked, with the marks the last build gave it: everything
// placing, details and the marks gave it, but not what linking adds (linking
// only appends to the evidence, whose posts' links come first, one for each
// post and never taken off, and to the notes). The marks keep the numbers of
// the texts they were made of, and the marks of this build work out which of
// them still hold. A field added to Case is copied here unless linking makes
// it.
void takeUp(const Case& was, Case& c) {
  c.Key = was.Key;
  c.Posts = was.Posts;
  c.Chat = was.Chat;
  c.Sender = was.Sender;
  c.Reported = was.Reported;
  c.Fields = was.Fields;
  c.Unit = was.Unit;
  c.UnitOK = was.UnitOK;
  c.Type = was.Type;
  c.TypeWords = was.TypeWords;
  c.TypeByHand = was.TypeByHand;
  c.Finding = was.Finding;
  c.FindWords = was.FindWords;
  c.Note = was.Note;
  c.Status = was.Status;
  c.Days = was.Days;
  // The posts' links, as placing made them: of the first post, then of the
  // reposts (the same as the first of was.Evidence, which lie elsewhere).
  c.Evidence.reserve(was.Posts.size());
  for (const int64_t id : was.Posts) c.Evidence.push_back(Link{id, c.Evidence.empty() ? "post" : "repost"});
  c.Conflicts = was.Conflicts;
  c.Notes.assign(was.Notes.begin(), was.Notes.begin() + static_cast<std::ptrdiff_t>(was.linkNotesAt));
  c.AlsoTypes = was.AlsoTypes;
  c.SRs = was.SRs;
  c.Model = was.Model;
  c.Joined = was.Joined;
  c.typeNoteAt = was.typeNoteAt;
  c.linkNotesAt = was.linkNotesAt;
  c.Burst = was.Burst;
  c.BurstSize = was.BurstSize;
  c.OnUnit = was.OnUnit;
  c.MaybeSame = was.MaybeSame;
  c.Center = was.Center;
  c.Different = was.Different;
  c.marksOf = was.marksOf;
  c.markPair = was.markPair;
  c.markCode = was.markCode;
  c.markCentre = was.markCentre;
  // Left as a new case has them: Photos, Videos, Files, Unsaved, Doubts,
  // Checked.
}

}  // namespace

// Does work(0), ..., work(parts - 1) on the calling thread and on up to
// helpers more, each taking the next part none has taken. The caller waits
// for the parts taken, never for a helper to start: on a busy machine a
// helper may start late, find every part taken and end on its own, touching
// nothing but what it shares with the others. The first failure of a part
// is thrown once every part taken is done.
void shareOut(size_t parts, size_t helpers, const std::function<void(size_t)>& work) {
  struct shared {
    std::atomic<size_t> next{0};
    size_t parts = 0;
    const std::function<void(size_t)>* work = nullptr;  // valid until every part is done
    std::mutex mu;
    std::condition_variable allDone;
    size_t done = 0;            // guarded by mu
    std::exception_ptr failed;  // guarded by mu
  };
  auto sh = std::make_shared<shared>();
  sh->parts = parts;
  sh->work = &work;
  auto run = [](shared& s) {
    for (size_t i = s.next.fetch_add(1); i < s.parts; i = s.next.fetch_add(1)) {
      std::exception_ptr e;
      try {
        (*s.work)(i);
      } catch (...) {
        e = std::current_exception();
      }
      const std::lock_guard lock(s.mu);
      if (e && !s.failed) s.failed = e;
      if (++s.done == s.parts) s.allDone.notify_all();
    }
  };
  for (size_t h = 0; h < helpers && h + 1 < parts; ++h) {
    try {
      std::thread([sh, run] { run(*sh); }).detach();
    } catch (const std::system_error&) {
      break;  // the parts left are done by those running
    }
  }
  run(*sh);
  std::unique_lock lock(sh->mu);
  sh->allDone.wait(lock, [&] { return sh->done == sh->parts; });
  if (sh->failed) std::rethrow_exception(sh->failed);
}

void addJoin(std::vector<Join>& joined, Join j) {
  for (const auto& have : joined) {
    if (have.Pair == j.Pair) return;
  }
  joined.push_back(std::move(j));
}

void Pass::make(const placed& g, Case& c) const {
  const Zone& zone = ComplaintZone();
  for (const uint32_t i : postsOf(g)) {
    const BuildPost& p = posts[i];
    const placing& how = placings[i];
    if (c.Posts.empty()) {
      c.Key = g.key;
      c.Chat = p.chat;
      c.Sender = p.sender;
      c.Reported = p.ts;
      c.Fields = p.f.unpack();
      c.Days = -1;
      c.Evidence.push_back(Link{p.id, "post"});
      for (const auto& u : c.Fields.Unsure) addOnce(c.Notes, u);
    } else {
      c.Evidence.push_back(Link{p.id, "repost"});
      mergeFields(c, p.f.unpack());
      if (p.ts < c.Reported) {
        c.Reported = p.ts;
        c.Chat = p.chat;
        c.Sender = p.sender;
      }
    }
    if (!how.join.empty()) addJoin(c.Joined, Join{how.join, false, false, p.ts});
    if (!how.autoPair.empty()) addJoin(c.Joined, Join{how.autoPair, true, false, p.ts});
    if (how.twoSR) {
      addOnce(c.Notes, "Another complaint of this fridge fits the post without an SR of " + noteTime(zone, p.ts) +
                           " as well; check it's on the right one.");
    }
    if (p.revoked) {
      addOnce(c.Notes, "A post of it (" + noteTime(zone, p.ts) +
                           ") was deleted for everyone by its sender afterwards. It's kept and counted; check it "
                           "wasn't withdrawn or posted by mistake.");
    }
    if (const std::string_view sr = p.f.SR(); !sr.empty() && std::find(c.SRs.begin(), c.SRs.end(), sr) == c.SRs.end())
      c.SRs.emplace_back(sr);
    c.Posts.push_back(p.id);
  }
  for (const auto& j : g.clashes) addJoin(c.Joined, j);
}

bool Pass::samePlacing(const placed& g, const Case& was, const carried& from) const {
  const std::span<const uint32_t> mine = postsOf(g);
  if (was.Posts.size() != mine.size()) return false;
  const BuildPost& first = posts[mine.front()];
  if (was.Reported != first.ts || was.Chat != first.chat || was.Sender != first.sender) return false;
  size_t joins = g.clashes.size();
  for (size_t k = 0; k < mine.size(); ++k) {
    const BuildPost& p = posts[mine[k]];
    const placing& how = placings[mine[k]];
    if (was.Posts[k] != p.id || from.changed.contains(p.id)) return false;
    if (how.twoSR != from.twoSR.contains({p.id, p.n})) return false;
    joins += !how.join.empty() + !how.autoPair.empty();
  }
  if (joins == 0) return was.Joined.empty();
  std::vector<Join> now;
  for (const uint32_t i : mine) {
    const placing& how = placings[i];
    if (!how.join.empty()) addJoin(now, Join{how.join, false, false, posts[i].ts});
    if (!how.autoPair.empty()) addJoin(now, Join{how.autoPair, true, false, posts[i].ts});
  }
  for (const auto& j : g.clashes) addJoin(now, j);
  return now == was.Joined;
}

void Pass::keyOrder(const carried* from, std::vector<const Case*>& was) {
  const size_t n = groups.size();
  byName.clear();
  byName.reserve(n);
  auto less = [&](uint32_t x, uint32_t y) { return groups[x].key < groups[y].key; };
  if (from == nullptr) {
    for (uint32_t i = 0; i < n; ++i) byName.push_back(i);
    std::sort(byName.begin(), byName.end(), less);
    return;
  }
  const std::vector<const Case*>& last = from->inOrder;
  std::vector<uint32_t> at(last.size(), kNoPlace);  // by place in the last order: the group of its key
  std::vector<uint32_t> others;
  for (uint32_t g = 0; g < n; ++g) {
    const uint32_t post = lastPost[grouped[groups[g].first]];
    const uint32_t r = post != kNoPlace ? from->placeOf[post] : kNoPlace;
    if (r != kNoPlace && last[r]->Key == groups[g].key) {
      at[r] = g;
      was[g] = last[r];
    } else {
      others.push_back(g);
    }
  }
  std::sort(others.begin(), others.end(), less);
  size_t r = 0;
  for (const uint32_t g : others) {
    const std::string& key = groups[g].key;
    const auto to =
        static_cast<size_t>(std::lower_bound(last.begin(), last.end(), key,
                                             [](const auto& c, const std::string& k) { return c->Key < k; }) -
                            last.begin());
    for (; r < to; ++r) {
      if (at[r] != kNoPlace) byName.push_back(at[r]);
    }
    if (to < last.size() && last[to]->Key == key) was[g] = last[to];
    byName.push_back(g);
  }
  for (; r < last.size(); ++r) {
    if (at[r] != kNoPlace) byName.push_back(at[r]);
  }
}

void Pass::place(const carried* from, const std::shared_ptr<caseRoom>& room) {
  assign();
  const size_t n = groups.size();
  cases.reserve(n);
  redo.assign(n, 1);
  std::vector<const Case*> was(n, nullptr);
  keyOrder(from, was);
  auto block = std::make_shared<caseBlock>(n, room);
  // Each case is made (or taken up) of its own posts alone, so the cases
  // are shared out in runs among the workers.
  auto fill = [&](size_t lo, size_t hi) {
    for (size_t i = lo; i < hi; ++i) {
      const placed& g = groups[i];
      Case& c = block->make(i);
      if (was[i] != nullptr && samePlacing(g, *was[i], *from)) {
        takeUp(*was[i], c);
        redo[i] = 0;
      } else {
        make(g, c);
      }
    }
  };
  if (n < kPlaceRun) {
    fill(0, n);
  } else {
    const size_t runs = (n + kPlaceRun / 4 - 1) / (kPlaceRun / 4);
    shareOut(runs, readWorkers() - 1, [&](size_t r) { fill(n * r / runs, n * (r + 1) / runs); });
  }
  for (size_t i = 0; i < n; ++i) cases.emplace_back(block, &(*block)[i]);
  {
    std::vector<CasesByKey::entry> keyed;
    keyed.reserve(n);
    for (const uint32_t i : byName) keyed.emplace_back(groups[i].key, cases[i]);
    byKey.assign(std::move(keyed));
  }
  // byPost may hold the last build's lists: emptied, filled again, and
  // those of posts gone taken out. The posts go in by message id (a
  // message's forms in their order), each next to the one before.
  for (auto& [id, list] : byPost) list.clear();
  {
    std::vector<std::pair<int64_t, uint32_t>> byID(posts.size());
    for (size_t i = 0; i < posts.size(); ++i) byID[i] = {posts[i].id, static_cast<uint32_t>(i)};
    std::sort(byID.begin(), byID.end());
    auto hint = byPost.begin();
    for (const auto& [id, i] : byID) {
      hint = byPost.try_emplace(hint, id);
      auto& list = hint->second;
      Case* c = cases[placings[i].group].get();
      if (list.empty() || list.back() != c) list.push_back(c);
      ++hint;
    }
  }
  std::erase_if(byPost, [](const auto& kv) { return kv.second.empty(); });
}

void Pass::remake(size_t i) {
  Case& c = *cases[i];
  c = Case{};
  make(groups[i], c);
}

std::string noteTime(const Zone& zone, int64_t ms) {
  static constexpr std::array<const char*, 12> kMon = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto local = zone.Local(std::chrono::floor<std::chrono::seconds>(
      std::chrono::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms))));
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day d{day};
  const std::chrono::hh_mm_ss hms{local - day};
  return fmt::format("{} {} {:02}:{:02}", static_cast<unsigned>(d.day()), kMon[static_cast<unsigned>(d.month()) - 1],
                     hms.hours().count(), hms.minutes().count());
}

}  // namespace pel::cases
