#include "internal/store/people.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>

#include "internal/store/testutil/temp_archive.h"

namespace pel::store {
namespace {

using testutil::MustOpen;
using testutil::MustWrite;
using testutil::TempDir;

constexpr int64_t kT0 = 1700000000000;

class People : public ::testing::Test {
 public:  // the case tables below call these through a People&
  // Runs fn in one write and fails the test on error.
  template <typename F>
  void W(F&& fn) {
    MustWrite(*db_, std::forward<F>(fn));
  }
  std::string resolve(std::string_view type, std::string_view addr) {
    std::string id;
    W([&](Tx& tx) -> Status {
      auto r = ResolveIdentity(tx, type, addr, "md_live");
      if (!r) return std::unexpected(r.error());
      id = *r;
      return {};
    });
    return id;
  }
  std::string self() {
    std::string id;
    W([&](Tx& tx) -> Status {
      auto r = SelfIdentity(tx);
      if (!r) return std::unexpected(r.error());
      id = *r;
      return {};
    });
    return id;
  }
  void attach(std::string_view id, std::string_view type, std::string_view addr) {
    W([&](Tx& tx) { return AttachAddress(tx, id, type, addr, "md_live"); });
  }
  // merged_into of an identity, "" when not merged.
  std::string mergedInto(std::string_view id) {
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    auto r = (*c)->QueryText("SELECT COALESCE(merged_into,'') FROM identity WHERE identity_id=?", id);
    EXPECT_TRUE(r) << id;
    return r ? *r : "?";
  }
  // The identity that holds an address row (not made canonical).
  std::string holder(std::string_view addr) {
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    auto r = (*c)->QueryText("SELECT identity_id FROM identity_address WHERE address=?", addr);
    return r ? *r : "none";
  }
  int64_t count(std::string_view sql) {
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    auto r = (*c)->QueryInt(sql);
    EXPECT_TRUE(r) << sql;
    return r ? *r : -1;
  }

  TempDir dir_;
  std::shared_ptr<DB> db_ = MustOpen(dir_.path());
  std::atomic<int64_t> now_ = kT0;
  base::ScopedClock clock_{[this] { return now_.load(); }};
};

TEST(NewID, TimeFirstThenRandom) {
  base::ScopedClock clock([] { return int64_t{1700000000000}; });
  base::ScopedRandom random([](size_t n) { return std::string(n, '\xab'); });
  EXPECT_EQ(newID(), "018bcfe56800abababababababababab");
}

TEST(NewID, ShapeAndOrder) {
  std::atomic<int64_t> now = kT0;
  base::ScopedClock clock([&] { return now.load(); });
  std::string a = newID();
  now += 1;
  std::string b = newID();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_LT(a, b) << "ids sort by creation time";
  EXPECT_NE(a.substr(12), b.substr(12));
}

TEST_F(People, SelfIdentityIsMadeOnce) {
  std::string first = self();
  EXPECT_EQ(self(), first);
  EXPECT_EQ(db_->Meta("self_identity"), first);
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity WHERE kind='self'"), 1);
}

TEST_F(People, ResolveMakesOnePersonPerAddress) {
  struct Case {
    const char* label;
    std::string_view type, addr, kind;
  } cases[] = {
      {"export name", kAddrExportName, "Rahim Bhai", "unknown"},
      {"phone number", kAddrPN, "8801711000001@s.whatsapp.net", "user"},
      {"hidden id", kAddrLID, "123456789@lid", "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string id = resolve(c.type, c.addr);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(resolve(c.type, c.addr), id) << "resolved again";
    auto conn = db_->Read(base::Context());
    ASSERT_TRUE(conn);
    auto row = (*conn)->QueryRow(
        "SELECT i.kind, i.created_at, a.valid_from, a.source, a.valid_to IS NULL FROM identity i "
        "JOIN identity_address a USING(identity_id) WHERE i.identity_id=?",
        id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), c.kind);
    EXPECT_EQ(row->Int(1), kT0);
    EXPECT_EQ(row->Int(2), kT0) << "validFrom 0 is the transaction's time";
    EXPECT_EQ(row->Text(3), "md_live");
    EXPECT_EQ(row->Int(4), 1);
  }
  // The same text under another address type is another address.
  EXPECT_NE(resolve(kAddrPN, "Rahim Bhai"), resolve(kAddrExportName, "Rahim Bhai"));

  int64_t before = count("SELECT COUNT(*) FROM identity");
  EXPECT_EQ(resolve(kAddrPN, ""), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM identity"), before) << "an empty address makes nothing";

  W([&](Tx& tx) -> Status {
    auto r = ResolveIdentity(tx, kAddrLID, "555@lid", "group_info", 1600000000000);
    if (!r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_EQ(count("SELECT valid_from FROM identity_address WHERE address='555@lid'"), 1600000000000);
}

TEST_F(People, ResolveAnswersTheSurvivorOfAMerge) {
  std::string a = resolve(kAddrPN, "1@s.whatsapp.net");
  std::string b = resolve(kAddrLID, "1@lid");
  attach(a, kAddrLID, "1@lid");
  EXPECT_EQ(resolve(kAddrLID, "1@lid"), a);
  EXPECT_EQ(mergedInto(b), a);
}

TEST_F(People, AttachAddress) {
  // Each case starts from a fresh cast: A (pn), B (lid owner, with C merged
  // into it), U (only an export name), R (real: pn and an export name).
  struct Cast {
    std::string a, b, c, u, r;
  };
  struct Case {
    const char* label;
    std::function<void(People&, Cast&)> act;
    std::function<void(People&, Cast&)> check;
  } cases[] = {
      {"a free address is attached", [](People& t, Cast& x) { t.attach(x.a, kAddrLID, "free@lid"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.resolve(kAddrLID, "free@lid"), x.a);
         EXPECT_EQ(t.mergedInto(x.a), "");
       }},
      {"a lid owned by B merges B and everyone in B into A",
       [](People& t, Cast& x) { t.attach(x.a, kAddrLID, "b@lid"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.b), x.a);
         EXPECT_EQ(t.mergedInto(x.c), x.a) << "one hop straight to the survivor";
         EXPECT_EQ(t.mergedInto(x.a), "");
         EXPECT_EQ(t.resolve(kAddrLID, "b@lid"), x.a);
         EXPECT_EQ(t.count("SELECT COUNT(*) FROM identity WHERE merged_at=1700000000000"), 2);
         EXPECT_EQ(t.holder("b@lid"), x.b) << "the address row stays with the old owner";
       }},
      {"an export name of a real person stays there",
       [](People& t, Cast& x) { t.attach(x.a, kAddrExportName, "Real Name"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.r), "");
         EXPECT_EQ(t.mergedInto(x.a), "");
         EXPECT_EQ(t.resolve(kAddrExportName, "Real Name"), x.r);
       }},
      {"an export name of a name-only identity merges it",
       [](People& t, Cast& x) { t.attach(x.a, kAddrExportName, "Only A Name"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.u), x.a);
         EXPECT_EQ(t.resolve(kAddrExportName, "Only A Name"), x.a);
       }},
      {"an address the identity already has through a merge changes nothing",
       [](People& t, Cast& x) { t.attach(x.b, kAddrLID, "c@lid"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.b), "");
         EXPECT_EQ(t.mergedInto(x.c), x.b);
       }},
      // Given the merged identity C, the survivor is B: B's own address must not
      // merge B into C (which would also merge C into itself) …
      {"a merged identity given its survivor's address makes no self-merge",
       [](People& t, Cast& x) { t.attach(x.c, kAddrLID, "b@lid"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.b), "");
         EXPECT_EQ(t.mergedInto(x.c), x.b);
       }},
      // … and A's address must merge A into B, not into C (two hops).
      {"a merged identity given another's address merges into its survivor",
       [](People& t, Cast& x) { t.attach(x.c, kAddrPN, "a@s.whatsapp.net"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.mergedInto(x.a), x.b);
         EXPECT_EQ(t.resolve(kAddrPN, "a@s.whatsapp.net"), x.b);
       }},
      {"a free address given to a merged identity goes to its survivor",
       [](People& t, Cast& x) { t.attach(x.c, kAddrPN, "new@s.whatsapp.net"); },
       [](People& t, Cast& x) {
         EXPECT_EQ(t.holder("new@s.whatsapp.net"), x.b);
         EXPECT_EQ(t.resolve(kAddrPN, "new@s.whatsapp.net"), x.b);
       }},
      {"empty identity or address does nothing",
       [](People& t, Cast& x) {
         t.attach("", kAddrLID, "b@lid");
         t.attach(x.a, kAddrLID, "");
       },
       [](People& t, Cast&) { EXPECT_EQ(t.count("SELECT COUNT(*) FROM identity WHERE merged_into IS NOT NULL"), 1); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    db_ = MustOpen(dir.path());
    Cast x;
    x.a = resolve(kAddrPN, "a@s.whatsapp.net");
    x.b = resolve(kAddrLID, "b@lid");
    x.c = resolve(kAddrLID, "c@lid");
    attach(x.b, kAddrLID, "c@lid");
    x.u = resolve(kAddrExportName, "Only A Name");
    x.r = resolve(kAddrPN, "r@s.whatsapp.net");
    attach(x.r, kAddrExportName, "Real Name");
    ASSERT_EQ(mergedInto(x.c), x.b);
    c.act(*this, x);
    c.check(*this, x);
    db_.reset();
  }
}

TEST_F(People, DifferentPeople) {
  std::string pn1 = resolve(kAddrPN, "1@s.whatsapp.net");
  std::string pn2 = resolve(kAddrPN, "2@s.whatsapp.net");
  std::string lid1 = resolve(kAddrLID, "1@lid");
  std::string lid2 = resolve(kAddrLID, "2@lid");
  std::string name = resolve(kAddrExportName, "Someone");
  // pn3 is known only through a lid-only identity merged into it.
  std::string pn3 = resolve(kAddrPN, "3@s.whatsapp.net");
  std::string lid3 = resolve(kAddrLID, "3@lid");
  attach(pn3, kAddrLID, "3@lid");
  std::string holder = resolve(kAddrExportName, "Holder");
  std::string lidOnly = resolve(kAddrLID, "4@lid");
  attach(lidOnly, kAddrExportName, "Holder");  // holder merged into lidOnly
  std::string owner = self();

  struct Case {
    const char* label;
    std::string a, b;
    bool want;
  } cases[] = {
      {"two phone numbers", pn1, pn2, true},
      {"two hidden ids", lid1, lid2, true},
      {"phone number against hidden id", pn1, lid1, false},
      {"export name against phone number", name, pn1, false},
      {"the same identity", pn1, pn1, false},
      {"an identity and one merged into it", pn3, lid3, false},
      {"merged identity stands for its survivor", lid3, lid1, true},
      {"a lid through a merged name-only identity", holder, lid2, true},
      {"the owner counts as having both", owner, lid2, true},
      {"the owner against an export name", owner, name, false},
      {"empty", "", pn1, false},
      {"unknown id", "ffffffffffffffffffffffffffffffff", pn1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    W([&](Tx& tx) -> Status {
      EXPECT_EQ(DifferentPeople(tx, c.a, c.b), c.want);
      EXPECT_EQ(DifferentPeople(tx, c.b, c.a), c.want) << "symmetric";
      return {};
    });
  }
}

TEST_F(People, IsRealIdentity) {
  std::string name = resolve(kAddrExportName, "Name Only");
  std::string pn = resolve(kAddrPN, "1@s.whatsapp.net");
  std::string holder = resolve(kAddrExportName, "Holder");
  std::string lid = resolve(kAddrLID, "1@lid");
  // A name-only survivor becomes real through the lid identity merged into it.
  attach(holder, kAddrLID, "1@lid");
  std::string owner = self();
  W([&](Tx& tx) -> Status {
    EXPECT_FALSE(IsRealIdentity(tx, name));
    EXPECT_TRUE(IsRealIdentity(tx, pn));
    EXPECT_TRUE(IsRealIdentity(tx, holder));
    EXPECT_TRUE(IsRealIdentity(tx, lid)) << "taken canonical";
    EXPECT_TRUE(IsRealIdentity(tx, owner));
    EXPECT_FALSE(IsRealIdentity(tx, ""));
    AddrKinds k = addrKindsOf(tx, holder);
    EXPECT_FALSE(k.pn);
    EXPECT_TRUE(k.lid);
    return {};
  });
}

TEST_F(People, AddName) {
  std::string id = resolve(kAddrPN, "1@s.whatsapp.net");
  auto add = [&](std::string_view name, std::string_view chat, int64_t ts) {
    W([&](Tx& tx) { return AddName(tx, id, "push_name", name, chat, ts); });
  };
  add("  Karim \t", "", 5000);
  add("\u00a0Karim\u3000", "", 3000);  // no-break and ideographic spaces pad it too
  add("Karim", "", 9000);
  add("Karim", "g1@g.us", 0);
  add("   ", "", 1000);
  W([&](Tx& tx) { return AddName(tx, "", "push_name", "Nobody", "", 1000); });

  auto c = db_->Read(base::Context());
  ASSERT_TRUE(c);
  std::vector<std::string> rows;
  ASSERT_TRUE((*c)->Each(
      "SELECT name || '|' || chat_id || '|' || first_seen || '|' || last_seen FROM identity_name ORDER BY chat_id",
      [&](const sqlite::Stmt& r) { rows.push_back(r.Text(0)); }));
  EXPECT_EQ(rows, (std::vector<std::string>{"Karim||3000|9000", "Karim|g1@g.us|1700000000000|1700000000000"}));
}

// Random resolves and attaches, some of them through identities that were
// merged away, checked against a model of who is the same person.
TEST_F(People, RandomMergesKeepOneHop) {
  std::mt19937 rng(20240611);
  struct Addr {
    std::string type, text;
  };
  std::vector<Addr> addrs;
  for (int i = 0; i < 12; ++i) {
    addrs.push_back({"pn", std::to_string(i) + "@s.whatsapp.net"});
    addrs.push_back({"lid", std::to_string(i) + "@lid"});
    addrs.push_back({"export_name", "Name " + std::to_string(i)});
  }
  // The model: a union-find over identities, and the owner of each address.
  std::map<std::string, std::string> parent;
  std::map<std::string, std::string> owner;  // "type|text" -> identity that first held it
  std::map<std::string, std::string> kindOf;
  std::function<std::string(const std::string&)> find = [&](const std::string& x) {
    return parent[x] == x ? x : find(parent[x]);
  };
  auto realClass = [&](const std::string& root) {
    for (const auto& [key, id] : owner) {
      if (find(id) == root && !key.starts_with("export_name|")) return true;
    }
    for (const auto& [id, kind] : kindOf) {
      if (kind == "self" && find(id) == root) return true;
    }
    return false;
  };
  std::vector<std::string> ids;
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  for (int step = 0; step < 400; ++step) {
    now_ += 7;
    const Addr& a = addrs[pick(addrs.size())];
    const std::string key = a.type + "|" + a.text;
    int op = static_cast<int>(pick(10));
    SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op) + " " + key);
    W([&](Tx& tx) -> Status {
      if (op == 0 && !kindOf.count(tx.meta("self_identity"))) {
        auto s = SelfIdentity(tx);
        if (!s) return std::unexpected(s.error());
        parent[*s] = *s;
        kindOf[*s] = "self";
        ids.push_back(*s);
        return {};
      }
      if (op < 4 || ids.empty()) {
        auto r = ResolveIdentity(tx, a.type, a.text, "md_live");
        if (!r) return std::unexpected(r.error());
        if (!owner.count(key)) {
          owner[key] = *r;
          parent[*r] = *r;
          kindOf[*r] = a.type == "export_name" ? "unknown" : "user";
          ids.push_back(*r);
        }
        EXPECT_EQ(find(owner[key]), find(*r));
        return {};
      }
      // Any identity, merged away or not.
      const std::string& who = ids[pick(ids.size())];
      if (auto s = AttachAddress(tx, who, a.type, a.text, "md_live"); !s) return s;
      if (!owner.count(key)) {
        owner[key] = find(who);
      } else {
        std::string mine = find(who), theirs = find(owner[key]);
        if (mine != theirs && !(a.type == "export_name" && realClass(theirs))) parent[theirs] = mine;
      }
      return {};
    });

    // The archive agrees with the model, and every merge is one hop to a survivor.
    auto c = db_->Read(base::Context());
    ASSERT_TRUE(c);
    std::map<std::string, std::string> merged;
    ASSERT_TRUE((*c)->Each("SELECT identity_id, COALESCE(merged_into,'') FROM identity",
                           [&](const sqlite::Stmt& r) { merged[r.Text(0)] = r.Text(1); }));
    ASSERT_EQ(merged.size(), ids.size());
    for (const auto& [id, into] : merged) {
      if (into.empty()) continue;
      ASSERT_NE(into, id) << "merged into itself";
      ASSERT_TRUE(merged.count(into)) << id << " merged into a missing identity";
      ASSERT_EQ(merged[into], "") << id << " -> " << into << " -> " << merged[into] << " is two hops";
    }
    for (const auto& x : ids) {
      for (const auto& y : ids) {
        auto canon = [&](const std::string& i) { return merged[i].empty() ? i : merged[i]; };
        ASSERT_EQ(canon(x) == canon(y), find(x) == find(y)) << x << " and " << y;
      }
    }
    ASSERT_EQ(*(*c)->QueryInt("SELECT COUNT(*) FROM (SELECT 1 FROM identity_address WHERE valid_to IS NULL "
                              "GROUP BY addr_type, address HAVING COUNT(*)>1)"),
              0)
        << "an address with two live owners";
  }
  // Enough merges happened to make the run mean something.
  EXPECT_GT(count("SELECT COUNT(*) FROM identity WHERE merged_into IS NOT NULL"), 10);
}

}  // namespace
}  // namespace pel::store
