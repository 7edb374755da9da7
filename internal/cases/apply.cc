// The case index build and the decisions applied to a kept index: one read
// transaction over the archive, the steps of the build in their order, and
// what is kept for the next one.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/base/text.h"
#include "internal/cases/apply.h"
#include "internal/cases/cases.h"
#include "internal/cases/text.h"
#include "internal/store/roles.h"

namespace pel::cases {

// What the last build (or edit) leaves for applying the user's next decisions
// to its index: the decisions it was made with and what their effects are
// worked out from.
struct Builder::Kept {
  std::weak_ptr<const Index> ix;
  std::string fingerprint;  // of the types and rules
  Classifier classifier;
  std::map<std::string, Note> notes;
  std::map<std::string, std::string> acks;
  std::set<std::string> reviewed;
  std::map<std::string, bool> pairs;
  std::map<int64_t, std::string> media;
  std::map<std::string, std::string> oldKeys;
  std::vector<UnreadEntry> unreads;
  std::optional<carried> last;  // for the next build's placing; none after a build without one
};

Status Pass::load() {
  auto t = readTypes(conn);
  if (!t) return base::Fail("load failure types", t.error());
  types = std::move(*t);
  notes = loadNotes(conn);
  rules = LoadRules(conn);
  classifier = newClassifier(types, rules);
  parser = NewParser(rules.Fields);
  return base::Ok();
}

Builder::Builder() : r_(std::make_unique<Reading>()) {}
Builder::~Builder() = default;

bool Builder::LastFresh() const { return r_->lastFresh; }

namespace {
// A read transaction, ended when it goes: on a connection of the pool, or on
// one of its own. A build reads on its own connection, which reads the
// archive's pages through its small page cache instead of where the file is
// mapped: a build visits most pages of the message table (every text once,
// and rows of the complaint chats scattered all over it), which would all
// stay resident in the process, and the pooled connections keep their maps
// (and what they hold warm) for the requests that follow. The build still
// holds a lease of the pool while it reads, so a closed archive refuses it
// as it refuses any read.
class readTx {
 public:
  readTx() = default;
  readTx(const readTx&) = delete;
  readTx& operator=(const readTx&) = delete;
  ~readTx() {
    if (open_) (void)conn().Exec("ROLLBACK");
    if (own_) own_->BindContext(nullptr);
  }
  Status begin(const base::Context& ctx, store::DB& db, bool ownConn = false) {
    auto lease = db.Read(ctx);
    if (!lease) return std::unexpected(lease.error());
    lease_.emplace(std::move(*lease));
    if (ownConn) {
      auto c = sqlite::Conn::Open(store::SQLiteURI(db.Dir / "archive.db"));
      if (!c) return base::Fail("open a connection for reading", c.error());
      if (auto s = (*c)->ExecScript("PRAGMA busy_timeout=15000; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;"); !s)
        return base::Fail("open a connection for reading", s.error());
      own_ = std::move(*c);
      own_->BindContext(&ctx);
    }
    if (auto s = conn().Exec("BEGIN"); !s) return base::Fail("begin reading", s.error());
    open_ = true;
    return base::Ok();
  }
  sqlite::Conn& conn() { return own_ ? *own_ : **lease_; }

 private:
  std::optional<sqlite::Pool::Lease> lease_;
  std::unique_ptr<sqlite::Conn> own_;  // the build's own connection; null when reading on the lease
  bool open_ = false;
};
}  // namespace

Result<std::shared_ptr<const Index>> Builder::Build(const base::Context& ctx, store::DB& db) {
  // The first fill of the failure types writes, so it comes before the read
  // transaction, which would not see it.
  if (auto s = ensureTypes(ctx, db); !s) return base::Fail("load failure types", s.error());
  // One read transaction for every read of the build, so that the change-log
  // position and the rows it covers come from one state of the archive.
  readTx tx;
  if (auto s = tx.begin(ctx, db, /*ownConn=*/true); !s) return base::Fail("read complaint posts", s.error());
  sqlite::Conn& conn = tx.conn();

  Pass b{ctx, db, conn, r_->memo};
  if (auto v = conn.QueryInt("SELECT v FROM case_input_version")) b.ix->Inputs = *v;
  if (auto s = b.load(); !s) return std::unexpected(s.error());
  // Readings of the classifier hold only under the types and rules they were
  // made with.
  if (std::string fp = b.fingerprint(); fp != r_->memoFingerprint) {
    r_->memo.clear();
    r_->memoFingerprint = std::move(fp);
  }
  if (auto s = b.refresh(*r_); !s) return std::unexpected(s.error());
  if (auto s = b.chats(*r_); !s) return std::unexpected(s.error());
  if (auto s = b.fromReading(*r_); !s) return std::unexpected(s.error());
  b.ix->Built = base::NowMS();
  b.ix->Types = b.types;
  // The cases of the last build may be taken up again when it read the
  // same failure types and rules, and the log still holds every change
  // since.
  carried* from = nullptr;
  if (k_ && k_->last && !r_->lastFresh && k_->fingerprint == r_->memoFingerprint) {
    carried& was = *k_->last;
    was.changed.clear();
    if (b.logLast >= was.pos && (b.logLast == was.pos || b.logFirst <= was.pos + 1)) {
      if (was.pos == b.loggedFrom) {
        // What the reading was brought up with.
        was.changed.insert(b.logged.begin(), b.logged.end());
        from = &was;
      } else {
        auto s = conn.Each("SELECT message_id FROM message_change WHERE seq > ?",
                           [&](const sqlite::Stmt& row) { was.changed.insert(row.Int(0)); }, was.pos);
        if (s) from = &was;
      }
    }
  }
  if (from != nullptr) {
    from->notes = &k_->notes;
    from->oldKeys = &k_->oldKeys;
  }
  b.readFacts(from);
  b.decisions();
  b.byPost = std::move(r_->byPost);
  r_->byPost.clear();
  b.place(from, r_->room);
  // The index's map of keys is made beside the work that follows, which
  // changes the cases but neither their keys nor the case under each key.
  using keyMap = std::map<std::string, std::shared_ptr<const Case>>;
  auto mapKeys = [&byKey = std::as_const(b.byKey)] {
    keyMap m;
    for (const auto& [key, c] : byKey) m.emplace_hint(m.end(), std::string(key), c);  // in key order: at the end
    return m;
  };
  std::future<keyMap> keyed;
  try {
    keyed = std::async(std::launch::async, mapKeys);
  } catch (const std::system_error&) {
    keyed = std::async(std::launch::deferred, mapKeys);
  }

  const std::function<void(size_t)> remake = [&](size_t i) { b.remake(i); };
  BuildState st{b.ctx,     b.db,     b.conn,       *b.ix,   b.cases,   b.byKey, b.byPost,    b.posts,
                b.unreads, b.notes,  b.classifier, b.pairs, b.roles,   b.full,  r_->memo,    b.oldKeys,
                r_->known, b.redo,   remake,       from,    b.monthFirst, b.noteCases};
  details(st);
  if (auto s = link(st, r_->mentions); !s) return std::unexpected(s.error());
  auto kept = std::make_unique<Kept>();
  kept->unreads = unreadCandidates(st);
  kept->reviewed = loadReviewed(conn);
  listUnread(*b.ix, kept->unreads, kept->reviewed);
  if (auto s = countMedia(st); !s) return std::unexpected(s.error());
  MarkState marks;
  markCases(st.cases, b.byKey, b.pairs, marks, from != nullptr ? &from->marks : nullptr);
  acknowledge(st);
  b.ix->Cases.reserve(b.cases.size());
  for (auto& c : b.cases) b.ix->Cases.push_back(std::move(c));
  b.ix->ByKey = keyed.get();
  r_->memo.sweep();
  kept->ix = b.ix;
  kept->fingerprint = r_->memoFingerprint;
  kept->classifier = std::move(b.classifier);
  kept->notes = std::move(b.notes);
  kept->acks = loadAcks(conn);
  kept->pairs = std::move(b.pairs);
  kept->media = loadMediaChoices(conn);
  kept->oldKeys = std::move(b.oldKeys);
  kept->last.emplace();
  kept->last->byKey = b.ix->ByKey;
  kept->last->pos = r_->pos;
  for (size_t i = 0; i < b.posts.size(); ++i) {
    if (b.placings[i].twoSR) kept->last->twoSR.emplace(b.posts[i].id, b.posts[i].n);
  }
  kept->last->monthFirst = std::move(b.monthFirst);
  kept->last->facts = std::move(b.facts);
  {
    auto& last = *kept->last;
    last.inOrder.reserve(b.byKey.size());
    for (const auto& [key, c] : b.byKey) last.inOrder.push_back(c.get());
    std::vector<uint32_t> placeOfGroup(b.byName.size());
    for (size_t r = 0; r < b.byName.size(); ++r) placeOfGroup[b.byName[r]] = static_cast<uint32_t>(r);
    last.placeOf.resize(b.placings.size());
    for (size_t i = 0; i < b.placings.size(); ++i) last.placeOf[i] = placeOfGroup[b.placings[i].group];
  }
  kept->last->noteCases = std::move(b.noteCases);
  kept->last->marks = std::move(marks);
  k_ = std::move(kept);
  r_->byPost = std::move(b.byPost);
  b.handOn(*r_);
  return std::shared_ptr<const Index>(b.ix);
}

Result<std::shared_ptr<const Index>> Builder::Apply(const base::Context& ctx, store::DB& db,
                                                    const std::shared_ptr<const Index>& kept) {
  if (!kept || !k_ || k_->ix.lock() != kept) return std::shared_ptr<const Index>();
  readTx tx;
  if (auto s = tx.begin(ctx, db); !s) return base::Fail("read decisions", s.error());
  sqlite::Conn& conn = tx.conn();
  Pass b{ctx, db, conn, r_->memo};
  auto v = conn.QueryInt("SELECT v FROM case_input_version");
  if (!v) return base::Fail("read decisions", v.error());
  if (auto s = b.load(); !s) return std::unexpected(s.error());
  // The decisions that only touch the cases they name; a changed pairing,
  // placement, type or rule reaches further and takes a build.
  if (b.fingerprint() != k_->fingerprint || r_->memoFingerprint != k_->fingerprint || loadPairs(conn) != k_->pairs ||
      loadMediaChoices(conn) != k_->media)
    return std::shared_ptr<const Index>();
  auto acks = loadAcks(conn);
  auto reviewed = loadReviewed(conn);

  auto ix = std::make_shared<Index>(*kept);
  ix->Inputs = *v;
  const auto before = withOldKeys(k_->notes, k_->oldKeys), after = withOldKeys(b.notes, k_->oldKeys);
  std::set<std::string> touched;
  auto differ = [&](const auto& x, const auto& y) {
    for (const auto& [key, val] : x) {
      auto it = y.find(key);
      if (it == y.end() || !(it->second == val)) touched.insert(key);
    }
    for (const auto& [key, val] : y) {
      if (!x.contains(key)) touched.insert(key);
    }
  };
  differ(before, after);
  differ(k_->acks, acks);
  // The redone cases by the one they replace, put in their places in one walk.
  std::unordered_map<const Case*, std::shared_ptr<const Case>> redone;
  // The maps of the index stay shared with the kept one; only the redone
  // cases are kept beside its map of keys.
  const Index& was = *kept;
  for (const auto& key : touched) {
    auto it = was.ByKey.find(key);
    if (it == was.ByKey.end()) continue;
    auto c = std::make_shared<Case>(*it->second);
    chooseType(*c, effectiveNote(after, key), k_->classifier, r_->memo);
    c->Checked = checkedOf(*c, acks);
    redone.emplace(it->second.get(), c);
    ix->ByKey.replace(key, std::move(c));
  }
  for (size_t i = 0, left = redone.size(); left > 0 && i < ix->Cases.size(); ++i) {
    if (auto it = redone.find(ix->Cases[i].get()); it != redone.end()) {
      ix->Cases[i] = it->second;
      --left;
    }
  }
  if (b.notes != k_->notes) {
    listOrphans(*ix, b.notes, k_->oldKeys, [&](const std::string& k) { return ix->ByKey.contains(k); });
  }
  if (reviewed != k_->reviewed) listUnread(*ix, k_->unreads, reviewed);
  carryFigures(*kept, *ix);
  k_->ix = ix;
  if (k_->last) {
    k_->last->byKey = ix->ByKey;
    // The redone cases in their places of the last order too.
    auto& inOrder = k_->last->inOrder;
    for (const auto& [old, c] : redone) {
      auto at = std::lower_bound(inOrder.begin(), inOrder.end(), c->Key,
                                 [](const auto& x, const std::string& k) { return x->Key < k; });
      if (at != inOrder.end() && *at == old) *at = c.get();
    }
  }
  k_->notes = std::move(b.notes);
  k_->acks = std::move(acks);
  k_->reviewed = std::move(reviewed);
  return std::shared_ptr<const Index>(ix);
}

Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db) {
  Builder b;
  return b.Build(ctx, db);
}

}  // namespace pel::cases
