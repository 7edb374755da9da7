#include <gtest/gtest.h>

#include <map>

#include "internal/cases/build.h"
#include "internal/cases/cases.h"
#include "internal/cases/internal.h"
#include "internal/cases/text.h"
#include "internal/store/testutil/temp_archive.h"

namespace pel::cases {
namespace {

using store::testutil::MustOpen;
using store::testutil::MustWrite;
using store::testutil::TempDir;

std::string scores(const Classifier& c, std::string_view problem, std::string_view details) {
  std::string out;
  for (const auto& s : c.score(problem, details)) {
    out += c.types()[s.type].Name + " " + std::to_string(s.points) + (s.strong ? " strong" : "") + "; ";
  }
  return out;
}

TEST(Classifier, ScoringTable) {
  const Classifier c = newClassifier(BuiltinTypes(), DefaultRules());
  struct {
    const char* problem;
    const char* details;
    std::string want;  // the taking types, best first
    const char* type;
  } cases[] = {
      {"no noise, water leak", "", "Water leakage 1010 strong; ", "Water leakage"},
      {"borof jome na", "", "Less or no cooling 1011 strong; ", "Less or no cooling"},
      {"door broken", "", "Body, rust or damage 1006 strong; Door or gasket 404; ", "Body, rust or damage"},
      {"F-05", "", "Display, board or error code 1001 strong; ", "Display, board or error code"},
      {"error f 5", "", "Display, board or error code 2005 strong; ", "Display, board or error code"},
      {"F-A", "", "", "Not sorted yet"},
      {"noise", "water leak", "Noise 1005 strong; Water leakage 40; ", "Noise"},
      {"", "door hinge loose", "Door or gasket 29; ", "Door or gasket"},
      {"noise nai", "", "", "Not sorted yet"},
      {"no gas", "", "Gas or refrigerant 1003 strong; ", "Gas or refrigerant"},
      {"ice", "", "Ice build-up / defrost 1003 strong; ", "Ice build-up / defrost"},
      {"nice", "", "", "Not sorted yet"},
      {"বরফে ঢাকা", "", "Ice build-up / defrost 1003 strong; ", "Ice build-up / defrost"},
      // A Bengali word is found inside longer words: "friend" reads as a shutdown.
      {"বন্ধু এসেছে", "", "Shutdown / not starting 1004 strong; ", "Shutdown / not starting"},
      // The precomposed য় reads as the built-in letter and nukta.
      {"ঠান্ডা হয় না", "", "Less or no cooling 1011 strong; ", "Less or no cooling"},
      {"ঠান্ডা হ\u09DF না", "", "Less or no cooling 1011 strong; ", "Less or no cooling"},
      // The longer hit covers the words inside it, of any type.
      {"compressor noise", "", "Compressor 1011 strong; ", "Compressor"},
      {"", "", "", "Not sorted yet"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.problem);
    EXPECT_EQ(scores(c, t.problem, t.details), t.want);
    EXPECT_EQ(c.classify(t.problem, t.details).type, t.type);
  }
}

// The memo hands back the reading of exactly the texts asked for, also where
// two askings hold the same characters split differently between the texts.
TEST(ReadMemo, ReadsEachSplitOfTheTextsOnItsOwn) {
  const Classifier c = newClassifier(BuiltinTypes(), DefaultRules());
  struct {
    const char* problem;
    const char* details;
    const char* preferred;
  } rows[] = {
      {"noise", "water leak", ""},
      {"noisewater leak", "", ""},
      {"", "noisewater leak", ""},
      {"noise", "", "water leak"},
      {"water leak", "noise", ""},
      {"water leaknoise", "", ""},
      {"noise", "water leak", "Water leakage"},
      {"noise", "water leakWater leakage", ""},
      {"noise", "", "water leakWater leakage"},
      {"", "", ""},
      // Readings with several words, tied types and strongly fitting ones.
      {"noise smell", "", ""},
      {"noise smell", "", "Smell"},
      {"abnormal sound vibration water leak", "rust", ""},
  };
  ReadMemo memo;
  // Twice: the second round finds every reading kept.
  for (int round = 0; round < 2; ++round) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.problem) + "|" + r.details + "|" + r.preferred);
      const Reading want = c.read(r.problem, r.details, r.preferred);
      const Reading& got = memo.read(c, r.problem, r.details, r.preferred);
      EXPECT_EQ(got.type, want.type);
      EXPECT_EQ(got.words, want.words);
      EXPECT_EQ(got.strong, want.strong);
      EXPECT_EQ(got.tied, want.tied);
    }
    memo.sweep();
  }
  EXPECT_EQ(memo.size(), std::size(rows));
}

TEST(Classifier, ChosenTiedAndStrong) {
  const std::vector<Type> types = {
      {1, "First", {"hum"}, false},
      {2, "Second", {"hum", "Buzz"}, false},
      {3, "Third", {"rattle"}, false},
      {4, "Part", {"lid"}, false},
  };
  Rules rules = DefaultRules();
  rules.PartWords = {"LID"};
  const Classifier c = newClassifier(types, rules);

  Reading r = c.read("hum", "");
  EXPECT_EQ(r.type, "First");
  EXPECT_EQ(r.words, std::vector<std::string>{"hum"});
  EXPECT_EQ(r.tied, std::vector<std::string>{"Second"});
  EXPECT_TRUE(r.strong.empty());

  r = c.read("hum", "", "Second");
  EXPECT_EQ(r.type, "Second");
  EXPECT_TRUE(r.tied.empty());
  EXPECT_EQ(r.strong, std::vector<std::string>{"First"});

  r = c.read("hum buzz rattle lid", "", "Third");  // Third isn't among the best: the first best is chosen
  EXPECT_EQ(r.type, "Second");
  EXPECT_EQ(r.words, (std::vector<std::string>{"hum", "Buzz"}));
  EXPECT_EQ(r.strong, (std::vector<std::string>{"Third", "First"}));  // a part word alone is never strong
  EXPECT_TRUE(r.tied.empty());

  r = c.read("lid", "hum");  // the chosen type isn't strong: nothing is listed as strong
  EXPECT_EQ(r.type, "Part");
  EXPECT_TRUE(r.strong.empty());
}

class TypesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.path());
    ASSERT_TRUE(db_);
  }
  std::vector<Type> load() {
    auto t = LoadTypes(base::Context(), *db_);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::vector<Type>{};
  }
  std::string table() {
    auto c = db_->Read(base::Context());
    std::string out;
    EXPECT_TRUE((*c)->Each("SELECT type_id, name, position, deny FROM failure_type ORDER BY position, type_id",
                           [&](const sqlite::Stmt& st) {
                             out += std::to_string(st.Int(0)) + " " + st.Text(1) + " " + std::to_string(st.Int(2)) +
                                    " " + (st.IsNull(3) ? "null" : std::to_string(st.Int(3))) + "\n";
                           }));
    return out;
  }
  void notes(const std::map<std::string, std::string>& byKey) {
    MustWrite(*db_, [&](store::Tx& tx) -> base::Status {
      for (const auto& [k, v] : byKey) {
        if (auto s = tx.Conn().Exec("INSERT INTO case_note(case_key, failure_type, updated_at) VALUES(?, ?, 1)", k, v);
            !s)
          return s;
      }
      return base::Ok();
    });
  }
  std::map<std::string, std::string> noteTypes() {
    std::map<std::string, std::string> out;
    auto c = db_->Read(base::Context());
    EXPECT_TRUE((*c)->Each("SELECT case_key, failure_type FROM case_note",
                           [&](const sqlite::Stmt& st) { out[st.Text(0)] = st.IsNull(1) ? "NULL" : st.Text(1); }));
    return out;
  }
  static Type* named(std::vector<Type>& ts, std::string_view name) {
    for (auto& t : ts) {
      if (t.Name == name) return &t;
    }
    ADD_FAILURE() << "no type " << name;
    static Type none;
    return &none;
  }

  TempDir dir_;
  std::shared_ptr<store::DB> db_;
};

TEST_F(TypesTest, AFreshArchiveGetsTheBuiltInTypes) {
  const auto types = load();
  ASSERT_EQ(types.size(), 15u);
  for (size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i].Name);
    EXPECT_NE(types[i].ID, 0);
    EXPECT_EQ(types[i].Name, BuiltinTypes()[i].Name);
    EXPECT_EQ(types[i].Deny, BuiltinTypes()[i].Deny);
  }
  EXPECT_EQ(types[10].Words.back(), "compressor noise");
  EXPECT_EQ(types[10].Words[1], "comp");  // stored lines are trimmed
  EXPECT_EQ(db_->Meta("failure_types_version"), "2");
  EXPECT_EQ(table().substr(0, table().find('\n')), std::to_string(types[0].ID) + " Ice build-up / defrost 0 1");
  EXPECT_NE(table().find(" Smell 14 1\n"), std::string::npos);
  // Loading again changes nothing.
  const std::string before = table();
  EXPECT_EQ(load(), types);
  EXPECT_EQ(table(), before);
}

TEST_F(TypesTest, AnOlderListIsBroughtUpToDateOnce) {
  MustWrite(*db_, [](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO failure_type(type_id, name, words, position, deny) VALUES"
        "(7, 'Noise', 'noise\nhum', 3, NULL), (8, 'Custom', 'squeak', 5, NULL)");
  });
  const auto types = load();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].Name, "Noise");
  EXPECT_TRUE(types[0].Deny);  // a NULL deny is read from the built-in names
  std::vector<std::string> want = {"noise", "hum"};
  for (const auto& w : BuiltinTypes()[3].Words) {
    if (w != "noise") want.push_back(w);
  }
  EXPECT_EQ(types[0].Words, want);
  EXPECT_EQ(types[1].Name, "Custom");
  EXPECT_FALSE(types[1].Deny);
  EXPECT_EQ(types[2].Name, "Fan or fan motor");
  EXPECT_EQ(types[2].Words, BuiltinTypes()[5].Words);
  EXPECT_NE(table().find(" Fan or fan motor 6 0\n"), std::string::npos) << table();
  EXPECT_EQ(db_->Meta("failure_types_version"), "2");

  // Deleting a built-in type later sticks, the added one included.
  auto kept = types;
  kept.pop_back();
  ASSERT_TRUE(SaveTypes(base::Context(), *db_, kept));
  EXPECT_EQ(load().size(), 2u);
}

TEST_F(TypesTest, NullDenyFollowsTheBuiltInNames) {
  MustWrite(*db_, [](store::Tx& tx) -> base::Status {
    if (auto s = tx.SetMeta("failure_types_version", "2"); !s) return s;
    return tx.Conn().Exec(
        "INSERT INTO failure_type(name, words, position, deny) VALUES"
        "('Noise', 'hum', 0, NULL), ('Light', 'lamp', 1, NULL), ('Smell', '', 2, 0), ('Mine', '', 3, 1),"
        "('Other', '', 4, 7)");
  });
  const auto types = load();
  std::vector<bool> deny;
  for (const auto& t : types) deny.push_back(t.Deny);
  EXPECT_EQ(deny, (std::vector<bool>{true, false, false, true, false}));
  EXPECT_EQ(types[0].Words, std::vector<std::string>{"hum"});  // the version is current: no words added
}

TEST_F(TypesTest, AStopBetweenTheFirstSaveAndTheVersion) {
  ASSERT_TRUE(SaveTypes(base::Context(), *db_, BuiltinTypes()));
  EXPECT_EQ(db_->Meta("failure_types_version"), "");
  const auto types = load();
  ASSERT_EQ(types.size(), 15u);
  for (size_t i = 0; i < types.size(); ++i) {
    std::vector<std::string> want;  // stored lines are trimmed
    for (const auto& w : BuiltinTypes()[i].Words) want.emplace_back(w == "comp " ? "comp" : w);
    EXPECT_EQ(types[i].Words, want) << types[i].Name;
  }
  EXPECT_EQ(db_->Meta("failure_types_version"), "2");
}

TEST_F(TypesTest, AListSavedEmptyComesBackBuiltIn) {
  load();
  notes({{"sr:1", "Noise"}});
  ASSERT_TRUE(SaveTypes(base::Context(), *db_, {}));
  EXPECT_EQ(noteTypes().at("sr:1"), "NULL");
  EXPECT_EQ(load().size(), 15u);
}

TEST_F(TypesTest, RenamesCarryTheCaseNotes) {
  struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> renames;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"swap",
       {{"Noise", "Smell"}, {"Smell", "Noise"}},
       {{"a", "Smell"}, {"b", "Noise"}, {"c", "Light"}, {"d", "NULL"}}},
      {"rotation",
       {{"Noise", "Smell"}, {"Smell", "Light"}, {"Light", "Noise"}},
       {{"a", "Smell"}, {"b", "Light"}, {"c", "Noise"}, {"d", "NULL"}}},
      {"a plain rename, trimmed",
       {{"Light", "  Lamp  "}},
       {{"a", "Noise"}, {"b", "Smell"}, {"c", "Lamp"}, {"d", "NULL"}}},
      {"renamed to the unsorted place",
       {{"Light", "not sorted YET"}},
       {{"a", "Noise"}, {"b", "Smell"}, {"c", "NULL"}, {"d", "NULL"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    db_ = MustOpen(dir.path());
    auto types = load();
    notes({{"a", "Noise"}, {"b", "Smell"}, {"c", "Light"}, {"d", "Ghost"}});
    std::map<std::string, int64_t> ids;
    for (const auto& t : types) ids[t.Name] = t.ID;
    for (const auto& [from, to] : c.renames) {
      for (auto& t : types) {
        if (t.ID == ids[from]) t.Name = to;
      }
    }
    ASSERT_TRUE(SaveTypes(base::Context(), *db_, types));
    EXPECT_EQ(noteTypes(), c.want);
    // The ids stay with the renamed entries.
    const auto after = load();
    for (const auto& [from, to] : c.renames) {
      for (const auto& t : after) {
        if (t.ID == ids[from]) {
          EXPECT_EQ(t.Name, std::string(to == "  Lamp  " ? "Lamp" : to));
        }
      }
    }
    db_.reset();
  }
}

TEST_F(TypesTest, WhatASaveDrops) {
  auto types = load();
  const int64_t noiseID = named(types, "Noise")->ID;
  std::vector<Type> save = {
      {noiseID, "Noise", {" noise ", "", "hum"}, true},
      {0, "  ", {"x"}, false},
      {0, "NOISE", {"y"}, false},
      {0, "Not sorted yet", {"z"}, false},
      {noiseID, "Hum", {"hum"}, false},  // a stored id a second time: a new id
      {99999, "Buzz", {"buzz"}, true},   // an id never stored: a new id
  };
  ASSERT_TRUE(SaveTypes(base::Context(), *db_, save));
  const auto got = load();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].ID, noiseID);
  EXPECT_EQ(got[0].Words, (std::vector<std::string>{"noise", "hum"}));
  EXPECT_EQ(got[1].Name, "Hum");
  EXPECT_NE(got[1].ID, noiseID);
  EXPECT_EQ(got[2].Name, "Buzz");
  EXPECT_NE(got[2].ID, 99999);
  EXPECT_TRUE(got[2].Deny);
  EXPECT_NE(table().find(" Hum 4 0\n"), std::string::npos) << table();  // positions count every entry
  EXPECT_NE(table().find(" Buzz 5 1\n"), std::string::npos) << table();
}

TEST_F(TypesTest, AFailedSaveChangesNothing) {
  auto types = load();
  notes({{"a", "Noise"}});
  const std::string before = table();
  MustWrite(*db_, [](store::Tx& tx) {
    return tx.Conn().Exec(
        "CREATE TRIGGER injected BEFORE INSERT ON failure_type WHEN NEW.name = 'Smell' "
        "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  });
  named(types, "Noise")->Name = "Hum";
  EXPECT_FALSE(SaveTypes(base::Context(), *db_, types));
  EXPECT_EQ(table(), before);
  EXPECT_EQ(noteTypes().at("a"), "Noise");
}

TEST_F(TypesTest, LoadFailsWhenTheTableCantBeRead) {
  MustWrite(*db_, [](store::Tx& tx) { return tx.Conn().Exec("DROP TABLE failure_type"); });
  EXPECT_FALSE(LoadTypes(base::Context(), *db_));
}

TEST(Normalise, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"Noise!", " noise "},
      {"  F-05  ", " f 05 "},
      {"", " "},
      {"!!", " "},
      {"ঠান্ডা হ\u09DF না", " ঠান্ডা হ\u09AF\u09BC না "},
      {"a\u200Db", " ab "},
      {"Ice--BLOCK", " ice block "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalise(c.in), c.want);
  }
}

TEST(TypeJSON, Keys) {
  const base::Json j = Type{3, "Noise", {"hum"}, true};
  EXPECT_EQ(j.dump(), R"({"deny":true,"id":3,"name":"Noise","words":["hum"]})");
  EXPECT_EQ(j.get<Type>(), (Type{3, "Noise", {"hum"}, true}));
}

}  // namespace
}  // namespace pel::cases
