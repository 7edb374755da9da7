// The kept case index brought up edit by edit: each change of its inputs read
// as one edit in one read transaction over the archive, and Apply, which runs
// the stages the edit reaches in their order and keeps what the next edit is
// read against; a full build is the edit of everything applied to nothing.
#include "internal/cases/apply.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "internal/base/clock.h"
#include "internal/store/roles.h"

namespace pel::cases {

// What the last edit applied leaves for the next one: the index, the inputs
// it was made of (which the next edit is read against), and what its cases
// were worked out from.
struct Builder::Kept {
  std::weak_ptr<const Index> ix;
  Inputs in;
  Classifier classifier;  // of in's types and rules
  std::map<std::string, std::string> oldKeys;
  std::vector<UnreadEntry> unreads;
  std::optional<carried> last;  // for the next placing; none after an edit without one
};

namespace {

// Every input but the messages, in the read transaction.
Result<Inputs> readInputs(sqlite::Conn& conn) {
  Inputs in;
  if (auto v = conn.QueryInt("SELECT v FROM case_input_version")) in.version = *v;
  auto t = readTypes(conn);
  if (!t) return base::Fail("load failure types", t.error());
  in.types = std::move(*t);
  in.rules = LoadRules(conn);
  in.fingerprint = inputsFingerprint(in.types, in.rules);
  in.notes = loadNotes(conn);
  in.acks = loadAcks(conn);
  in.reviewed = loadReviewed(conn);
  in.pairs = loadPairs(conn);
  in.media = loadMediaChoices(conn);
  in.roles = store::ChatRoles(conn);
  {
    std::set<std::string> got;
    auto s = conn.Each("SELECT chat_id FROM chat_keep WHERE mode = 'full'",
                       [&](const sqlite::Stmt& st) { got.insert(st.Text(0)); });
    if (s) in.full = std::move(got);
  }
  auto s = conn.Each("SELECT identity_id, merged_into FROM identity WHERE merged_into IS NOT NULL",
                     [&](const sqlite::Stmt& st) { in.merged[st.Text(0)] = st.Text(1); });
  if (!s) return base::Fail("read complaint posts", s.error());
  return in;
}

}  // namespace

Result<Edit> readEdit(sqlite::Conn& conn, const Builder::Reading& r, const Inputs* was, bool withLog) {
  Edit e;
  auto in = readInputs(conn);
  if (!in) return std::unexpected(in.error());
  e.now = std::move(*in);
  // Each end of the log on its own, so that each is one step of its key (one
  // query of both would walk the whole log).
  auto span = conn.QueryRow(
      "SELECT COALESCE((SELECT MIN(seq) FROM message_change), 0), "
      "COALESCE((SELECT MAX(seq) FROM message_change), 0), "
      "COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'message_change'), 0)");
  if (!span) return base::Fail("read the change log", span.error());
  e.logFirst = span->Int(0);
  e.logLast = span->Int(1);
  e.logHigh = span->Int(2);
  // seq never goes back: a log that ends before the position was emptied,
  // one that starts past the next entry was pruned beyond it, and one whose
  // newest entries went since the reading was brought up lost them.
  const bool lost = e.logLast < r.pos || (e.logLast > r.pos && e.logFirst > r.pos + 1) ||
                    (e.logHigh > e.logLast && e.logHigh != r.high);
  e.all =
      was == nullptr || !r.valid || lost || was->fingerprint != e.now.fingerprint || r.fingerprint != e.now.fingerprint;
  if (e.all) {
    e.logRead = true;
    return e;
  }
  if (withLog) {
    e.logRead = true;
    if (e.logLast > r.pos) {
      auto s = conn.Each(
          "SELECT DISTINCT message_id FROM message_change WHERE seq > ? ORDER BY message_id",
          [&](const sqlite::Stmt& st) { e.messages.push_back(st.Int(0)); }, r.pos);
      if (!s) return base::Fail("read the change log", s.error());
    }
    // A move of the inputs' version that the decisions, roles and keep modes
    // read here may not account for: a barcode read from a file, an alias.
    e.codes = e.now.version != was->version;
  }
  const Inputs& now = e.now;
  differing(was->notes, now.notes, e.notes);
  differing(was->acks, now.acks, e.acks);
  differing(was->pairs, now.pairs, e.pairs);
  differing(was->media, now.media, e.placed);
  for (const auto* set : {&was->reviewed, &now.reviewed}) {
    for (const auto& k : *set) {
      if (was->reviewed.contains(k) != now.reviewed.contains(k)) e.reviewed.insert(k);
    }
  }
  differing(was->roles, now.roles, e.chats);
  for (const auto* set : {&was->full, &now.full}) {
    for (const auto& c : *set) {
      if (was->full.contains(c) != now.full.contains(c)) e.chats.insert(c);
    }
  }
  e.identities = was->merged != now.merged;
  return e;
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
  // One read transaction for every read of the edit and of its application,
  // so that the change-log position and the rows it covers come from one
  // state of the archive.
  readTx tx;
  if (auto s = tx.begin(ctx, db, /*ownConn=*/true); !s) return base::Fail("read complaint posts", s.error());
  auto e = readEdit(tx.conn(), *r_, k_ ? &k_->in : nullptr, /*withLog=*/true);
  if (!e) return std::unexpected(e.error());
  return Apply(ctx, db, tx.conn(), std::move(*e));
}

Result<std::shared_ptr<const Index>> Builder::Decide(const base::Context& ctx, store::DB& db,
                                                     const std::shared_ptr<const Index>& kept) {
  if (!kept || !k_ || k_->ix.lock() != kept) return std::shared_ptr<const Index>();
  readTx tx;
  if (auto s = tx.begin(ctx, db); !s) return base::Fail("read decisions", s.error());
  auto e = readEdit(tx.conn(), *r_, &k_->in, /*withLog=*/false);
  if (!e) return std::unexpected(e.error());
  // Reading everything again is a build's, on a connection of its own.
  if (e->all) return std::shared_ptr<const Index>();
  return Apply(ctx, db, tx.conn(), std::move(*e));
}

namespace {

// The edit's stage for the decisions that touch only the cases they name:
// the kept index with those cases redone, its orphans and unread posts listed
// again, its maps shared; the kept state follows it.
std::shared_ptr<const Index> redoNamed(Builder::Kept& k, ReadMemo& memo, const Index& was, Edit& e) {
  auto ix = std::make_shared<Index>(was);
  ix->Inputs = e.now.version;
  const auto before = withOldKeys(k.in.notes, k.oldKeys), after = withOldKeys(e.now.notes, k.oldKeys);
  std::set<std::string> touched = e.acks;
  differing(before, after, touched);
  // The redone cases by the one they replace, put in their places in one walk.
  std::unordered_map<const Case*, std::shared_ptr<const Case>> redone;
  for (const auto& key : touched) {
    auto it = was.ByKey.find(key);
    if (it == was.ByKey.end()) continue;
    auto c = std::make_shared<Case>(*it->second);
    chooseType(*c, effectiveNote(after, key), k.classifier, memo);
    c->Checked = checkedOf(*c, e.now.acks);
    redone.emplace(it->second.get(), c);
    ix->ByKey.replace(key, std::move(c));
  }
  for (size_t i = 0, left = redone.size(); left > 0 && i < ix->Cases.size(); ++i) {
    if (auto it = redone.find(ix->Cases[i].get()); it != redone.end()) {
      ix->Cases[i] = it->second;
      --left;
    }
  }
  if (!e.notes.empty()) {
    listOrphans(*ix, e.now.notes, k.oldKeys, [&](const std::string& key) { return ix->ByKey.contains(key); });
  }
  if (!e.reviewed.empty()) listUnread(*ix, k.unreads, e.now.reviewed);
  k.ix = ix;
  if (k.last) {
    k.last->byKey = ix->ByKey;
    // The redone cases in their places of the last order too.
    auto& inOrder = k.last->inOrder;
    for (const auto& [old, c] : redone) {
      auto at = std::lower_bound(inOrder.begin(), inOrder.end(), c->Key,
                                 [](const auto& x, const std::string& key) { return x->Key < key; });
      if (at != inOrder.end() && *at == old) *at = c.get();
    }
  }
  k.in.notes = std::move(e.now.notes);
  k.in.acks = std::move(e.now.acks);
  k.in.reviewed = std::move(e.now.reviewed);
  k.in.version = e.now.version;
  return ix;
}

// The kept cases the placing may take up again, with the messages logged
// since they were made: none when they were made under other failure types
// or rules, or the log no longer holds every change since.
carried* carriedFor(Builder::Kept* k, const Edit& e, const std::string& fingerprint, const Pass& b,
                    sqlite::Conn& conn) {
  if (e.all || k == nullptr || !k->last || k->in.fingerprint != fingerprint) return nullptr;
  carried& last = *k->last;
  last.changed.clear();
  if (e.logHigh != e.logLast || e.logLast < last.pos || (e.logLast != last.pos && e.logFirst > last.pos + 1))
    return nullptr;
  if (last.pos == b.loggedFrom) {
    // What the reading was brought up with.
    last.changed.insert(b.logged.begin(), b.logged.end());
  } else {
    auto s = conn.Each(
        "SELECT message_id FROM message_change WHERE seq > ?",
        [&](const sqlite::Stmt& row) { last.changed.insert(row.Int(0)); }, last.pos);
    if (!s) return nullptr;
  }
  last.notes = &k->in.notes;
  last.oldKeys = &k->oldKeys;
  return &last;
}

// The index's map of keys, made beside the work that follows, which changes
// the cases but neither their keys nor the case under each key.
using keyMap = std::map<std::string, std::shared_ptr<const Case>>;
std::future<keyMap> mapKeys(const CasesByKey& byKey) {
  auto fill = [&byKey] {
    keyMap m;
    for (const auto& [key, c] : byKey) m.emplace_hint(m.end(), std::string(key), c);  // in key order: at the end
    return m;
  };
  try {
    return std::async(std::launch::async, fill);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fill);
  }
}

// What an edit that placed every case leaves for the next one.
std::unique_ptr<Builder::Kept> keptOf(Pass& b, int64_t pos, Edit& e, std::vector<UnreadEntry> unreads,
                                      MarkState marks) {
  auto kept = std::make_unique<Builder::Kept>();
  kept->ix = b.ix;
  kept->unreads = std::move(unreads);
  kept->classifier = std::move(b.classifier);
  kept->oldKeys = std::move(b.oldKeys);
  carried& last = kept->last.emplace();
  last.byKey = b.ix->ByKey;
  last.pos = pos;
  for (size_t i = 0; i < b.posts.size(); ++i) {
    if (b.placings[i].twoSR) last.twoSR.emplace(b.posts[i].id, b.posts[i].n);
  }
  last.monthFirst = std::move(b.monthFirst);
  last.facts = std::move(b.facts);
  last.inOrder.reserve(b.byKey.size());
  for (const auto& [key, c] : b.byKey) last.inOrder.push_back(c.get());
  std::vector<uint32_t> placeOfGroup(b.byName.size());
  for (size_t r = 0; r < b.byName.size(); ++r) placeOfGroup[b.byName[r]] = static_cast<uint32_t>(r);
  last.placeOf.resize(b.placings.size());
  for (size_t i = 0; i < b.placings.size(); ++i) last.placeOf[i] = placeOfGroup[b.placings[i].group];
  last.noteCases = std::move(b.noteCases);
  last.marks = std::move(marks);
  // The roles as the first-run marking left them, which the next edit reads.
  e.now.roles = b.roles;
  kept->in = std::move(e.now);
  return kept;
}

}  // namespace

Result<std::shared_ptr<const Index>> Builder::Apply(const base::Context& ctx, store::DB& db, sqlite::Conn& conn,
                                                    Edit e) {
  // Readings of the classifier hold only under the types and rules they were
  // made with.
  if (e.now.fingerprint != r_->memoFingerprint) {
    r_->memo.clear();
    r_->memoFingerprint = e.now.fingerprint;
  }
  const std::shared_ptr<const Index> was = k_ ? k_->ix.lock() : nullptr;
  if (!e.reachesCases() && was) return redoNamed(*k_, r_->memo, *was, e);

  // Every case is placed and its evidence linked again; a case whose posts
  // and placing are as the kept ones' is taken up as it stood before its
  // evidence was linked.
  Pass b{ctx, db, conn, r_->memo};
  b.ix->Inputs = e.now.version;
  b.types = e.now.types;
  b.rules = e.now.rules;
  b.notes = e.now.notes;
  b.roles = e.now.roles;
  b.full = e.now.full;
  b.merged = e.now.merged;
  b.classifier = newClassifier(b.types, b.rules);
  b.parser = NewParser(b.rules.Fields);
  if (auto s = b.refresh(*r_, e); !s) return std::unexpected(s.error());
  if (auto s = b.chats(*r_); !s) return std::unexpected(s.error());
  if (auto s = b.fromReading(*r_); !s) return std::unexpected(s.error());
  b.ix->Built = base::NowMS();
  b.ix->Types = b.types;
  carried* from = carriedFor(k_.get(), e, r_->memoFingerprint, b, conn);
  b.readFacts(from);
  b.decisions(e.now.pairs);
  b.byPost = std::move(r_->byPost);
  r_->byPost.clear();
  b.place(from, r_->room);
  auto keyed = mapKeys(b.byKey);
  const std::function<void(size_t)> remake = [&](size_t i) { b.remake(i); };
  BuildState st{b.ctx,     b.db,    b.conn,       *b.ix,   b.cases,      b.byKey,    b.byPost, b.posts,
                b.unreads, b.notes, b.classifier, b.pairs, b.roles,      b.full,     r_->memo, b.oldKeys,
                r_->known, b.redo,  remake,       from,    b.monthFirst, b.noteCases};
  st.ix.ByHand = e.now.media;
  details(st);
  if (auto s = link(st, r_->mentions); !s) return std::unexpected(s.error());
  auto unreads = unreadCandidates(st);
  listUnread(*b.ix, unreads, e.now.reviewed);
  if (auto s = countMedia(st); !s) return std::unexpected(s.error());
  MarkState marks;
  markCases(st.cases, b.byKey, b.pairs, marks, from != nullptr ? &from->marks : nullptr);
  acknowledge(st, e.now.acks);
  b.ix->Cases.reserve(b.cases.size());
  for (auto& c : b.cases) b.ix->Cases.push_back(std::move(c));
  b.ix->ByKey = keyed.get();
  r_->memo.sweep();
  k_ = keptOf(b, r_->pos, e, std::move(unreads), std::move(marks));
  r_->byPost = std::move(b.byPost);
  b.handOn(*r_);
  return std::shared_ptr<const Index>(b.ix);
}

Result<std::shared_ptr<const Index>> Build(const base::Context& ctx, store::DB& db) {
  Builder b;
  return b.Build(ctx, db);
}

}  // namespace pel::cases
