#include "internal/web/filter.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/base/unicode.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/web/testutil/api.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web {
namespace {

using testutil::Msg;

const std::string kBase =
    " WHERE m.is_stub=0 AND EXISTS (SELECT 1 FROM chat_keep k WHERE k.chat_id=m.chat_id AND k.mode='full')";
const std::string kFTS = "m.message_id IN (SELECT rowid FROM message_fts_tri WHERE message_fts_tri MATCH ?)";
const std::string kValue = "m.message_id IN (SELECT message_id FROM message_entity WHERE value=?)";
const std::string kLike =
    "m.message_id IN (SELECT message_id FROM message_text WHERE body LIKE ? ESCAPE '\\' OR caption LIKE ? ESCAPE "
    "'\\' OR file_name LIKE ? ESCAPE '\\')";

filter Parse(std::string_view query) { return parseFilter(NewRequest("GET", "/api/search?" + std::string(query))); }

std::string ArgsText(const Args& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += " | ";
    if (auto i = std::get_if<int64_t>(&a)) {
      out += std::to_string(*i);
    } else {
      out += std::get<std::string>(a);
    }
  }
  return out;
}

// A kind's list of message kinds says what its condition says: one kind is
// m.kind='x', several are m.kind IN ('x','y'); only "deleted" reads more.
TEST(KindTable, ListsAgreeWithConditions) {
  for (const auto& k : kindSQL) {
    SCOPED_TRACE(std::string(k.name));
    if (k.kinds.empty()) {
      EXPECT_EQ(k.name, "deleted");
      continue;
    }
    std::string want;
    if (k.kinds.size() == 1) {
      want = "m.kind='" + std::string(k.kinds[0]) + "'";
    } else {
      want = "m.kind IN (";
      for (size_t i = 0; i < k.kinds.size(); ++i) want += (i ? ",'" : "'") + std::string(k.kinds[i]) + "'";
      want += ")";
    }
    EXPECT_EQ(k.sql, want);
  }
}

TEST(Filter, ClauseAndArguments) {
  struct {
    const char* label;
    const char* query;
    std::string skip;
    std::string sql;  // after the two fixed conditions
    std::string args;
  } cases[] = {
      {"nothing set", "", "", "", ""},
      {"an empty phrase finds nothing", "q=%22%20%22", "", " AND 0", ""},
      {"two characters go through LIKE", "q=ab", "", " AND " + kLike, "%ab% | %ab% | %ab%"},
      {"three characters go through the trigram table", "q=abc", "", " AND (" + kFTS + ")", "\"abc\""},
      {"per cent and underscore are escaped", "q=5%25", "", " AND " + kLike, "%5\\%% | %5\\%% | %5\\%%"},
      {"a backslash is escaped", "q=a%5C", "", " AND " + kLike, "%a\\\\% | %a\\\\% | %a\\\\%"},
      {"six Bengali digits: as typed, ASCII, and the code value",
       "q=%E0%A7%A7%E0%A7%A8%E0%A7%A9%E0%A7%AA%E0%A7%AB%E0%A7%AC", "", " AND (" + kFTS + " OR " + kValue + ")",
       "\"১২৩৪৫৬\" OR \"123456\" | 123456"},
      {"a barcode with lower-case letters", "q=1234567ab1234", "", " AND (" + kFTS + " OR " + kValue + ")",
       "\"1234567ab1234\" OR \"১২৩৪৫৬৭ab১২৩৪\" | 1234567AB1234"},
      {"a double quote inside a word is doubled in the FTS string", "q=a%22b", "", " AND (" + kFTS + ")", "\"a\"\"b\""},
      {"phrases and words: every word of three or more characters in one full-text query",
       "q=red%20%22cold%20room%22%2042", "", " AND (" + kFTS + ") AND " + kLike,
       "\"red\" AND \"cold room\" | %42% | %42% | %42%"},
      {"digit forms are alternatives inside the one query; a code value stays apart",
       "q=ab%20room%20%E0%A7%A7%E0%A7%A8x%20SR-123", "",
       " AND (" + kFTS + ") AND " + kLike + " AND (" + kFTS + " OR " + kValue + ")",
       "\"room\" AND (\"১২x\" OR \"12x\") | %ab% | %ab% | %ab% | \"SR-123\" OR \"SR-১২৩\" | SR-123"},
      {"people=me", "people=me", "", " AND (m.from_me=1)", ""},
      {"people=me and an id", "people=me,abc", "",
       " AND (m.from_me=1 OR (m.from_me=0 AND m.sender_canonical_id IN (SELECT value FROM json_each(?))))",
       "[\"abc\"]"},
      {"chats as one list", "chats=a@g.us,%20b@g.us,,", "", " AND m.chat_id IN (SELECT value FROM json_each(?))",
       "[\"a@g.us\",\"b@g.us\"]"},
      {"kinds: a known and an unknown", "kinds=photo,nope", "", " AND (m.kind IN ('image','sticker'))", ""},
      {"kinds: only unknown adds nothing", "kinds=nope", "", "", ""},
      {"codes=1", "codes=1", "", " AND EXISTS (SELECT 1 FROM message_entity e WHERE e.message_id=m.message_id)", ""},
      {"codes=true is off", "codes=true", "", "", ""},
      {"a code stays as typed", "code=%20abc123%20", "", " AND " + kValue, "abc123"},
      {"skip people leaves the rest", "people=me&chats=x&kinds=text", "people",
       " AND m.chat_id IN (SELECT value FROM json_each(?)) AND (m.kind='text')", "[\"x\"]"},
      {"skip chats", "people=me&chats=x", "chats", " AND (m.from_me=1)", ""},
      {"skip kinds", "kinds=text&codes=1", "kinds",
       " AND EXISTS (SELECT 1 FROM message_entity e WHERE e.message_id=m.message_id)", ""},
      {"an unreadable date is ignored", "from=2026-02-30&to=26-03-10", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Clause cl = Parse(c.query).where(c.skip);
    EXPECT_EQ(cl.sql, kBase + c.sql);
    EXPECT_EQ(ArgsText(cl.args), c.args);
  }
}

TEST(Filter, EmptyAndDates) {
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse("page=3&sort=oldest&kinds=").empty());
  EXPECT_FALSE(Parse("q=%22%22").empty());
  EXPECT_FALSE(Parse("codes=1").empty());
  EXPECT_TRUE(Parse("from=2026-02-30").empty());

  filter f = Parse("from=2026-03-01&to=2026-03-10");
  ASSERT_TRUE(f.from && f.to);
  Clause cl = f.where();
  EXPECT_EQ(cl.sql, kBase + " AND m.ts_sent>=? AND m.ts_sent<?");
  ASSERT_EQ(cl.args.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(cl.args[0]), *localDay("2026-03-01"));
  EXPECT_EQ(std::get<int64_t>(cl.args[1]), *localDay("2026-03-11"));
}

TEST(Filter, TermsFormsAndLists) {
  struct {
    const char* in;
    std::vector<std::string> want;
  } terms[] = {{"red \"cold room\" 42", {"red", "cold room", "42"}},
               {"\"\"", {}},
               {"\" \"", {}},
               {"a\"b c", {"a\"b", "c"}},
               {"\"open ended", {"open ended"}},
               {"  x\t\ty\nz  ", {"x", "y", "z"}},
               {"a\u00a0b", {"a\u00a0b"}}};
  for (const auto& c : terms) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(searchTerms(c.in), c.want);
  }
  EXPECT_EQ(searchTerms("a b c d e f g h i j k l m n o p").size(), kMaxTerms);
  struct {
    const char* in;
    bool tooMany;
  } limits[] = {{"a b c d e f g h i j k l", false},
                {"a b c d e f g h i j k l m", true},
                {"a b c d e f g h i j k \"l m n\"", false},
                {"a b c d e f g h i j k \"l m\" n", true},
                {"a b c d e f g h i j k l \"\" \" \"", false}};
  for (const auto& c : limits) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tooManyTerms(c.in), c.tooMany);
  }

  EXPECT_EQ(digitForms("abc"), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(digitForms("12"), (std::vector<std::string>{"12", "১২"}));
  EXPECT_EQ(digitForms("১২"), (std::vector<std::string>{"১২", "12"}));
  EXPECT_EQ(digitForms("1২"), (std::vector<std::string>{"1২", "12", "১২"}));

  EXPECT_EQ(splitList(" a, ,b ,"), (std::vector<std::string>{"a", "b"}));
  std::string many;
  for (int i = 0; i < 300; ++i) many += "x" + std::to_string(i) + ",";
  EXPECT_EQ(splitList(many).size(), kMaxListItems);

  struct {
    const char* v;
    bool want;
  } codes[] = {
      {"123456", true},        {"12345", false},        {"1234567890123456", true}, {"12345678901234567", false},
      {"1234567AB1234", true}, {"1234567A1234", false}, {"SR-123", true},           {"SR123", true},
      {"SR-12", false},        {"ABCDEF123", false},    {"AB/1X-", true},           {"-123", false}};
  for (const auto& c : codes) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(codeValue(c.v), c.want);
  }
}

// Searches run against a real archive.
class FilterSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = store::testutil::MustOpen(dir_.path());
    ASSERT_TRUE(db_);
    testutil::Table t;
    t.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}};
    t.chats = {{"g@g.us", "Team"}, {"l@g.us", "Latest", "group", "latest"}};
    t.msgs = {
        Msg("and", "g@g.us", "karim", 1000, "cold AND warm"),
        Msg("near", "g@g.us", "karim", 2000, "NEAR(fridge motor) again"),
        Msg("star", "g@g.us", "rina", 3000, "comp* broken"),
        Msg("quote", "g@g.us", "rina", 4000, "he said \"hot\" today"),
        Msg("pct", "g@g.us", "me", 5000, "discount 5% off"),
        Msg("five", "g@g.us", "me", 6000, "5 units"),
        Msg("under", "g@g.us", "karim", 7000, "file_a ready"),
        Msg("bn", "g@g.us", "karim", 8000, "বারকোড ১২৩৪৫৬ দেখুন"),
        Msg("ascii", "g@g.us", "rina", 9000, "number 123456 here"),
        Msg("code", "g@g.us", "rina", 10000, "label 1234567AB1234"),
        Msg("latest", "l@g.us", "karim", 11000, "cold AND warm in a latest chat"),
        Msg("col", "g@g.us", "karim", 12000, "body:cold column"),
        Msg("inch", "g@g.us", "karim", 13000, "a 20\" wide door"),
    };
    ASSERT_TRUE(testutil::Build(*db_, t, b_));
  }

  // How a clause reads the terms: through the matches, in time order, or on
  // each message's own texts.
  enum reading { matches, byTime, eachRow };
  std::set<std::string> Find(std::string_view query, reading how = matches) {
    filter f = Parse(query);
    Clause cl = how == byTime ? f.whereByTime() : how == eachRow ? f.whereEachRow() : f.where();
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    std::set<std::string> got;
    if (!c) return got;
    auto st = (*c)->Prepare("SELECT m.message_id FROM v_message m" + cl.sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return got;
    bindArgs(*st, cl.args);
    for (;;) {
      auto more = st->Step();
      EXPECT_TRUE(more) << more.error().Message();
      if (!more || !*more) break;
      for (const auto& [k, id] : b_.msg)
        if (id == st->Int(0)) got.insert(k);
    }
    return got;
  }

  store::testutil::TempDir dir_;
  std::shared_ptr<store::DB> db_;
  testutil::Built b_;
};

TEST_F(FilterSearch, TermsMatchLiterally) {
  using S = std::set<std::string>;
  struct {
    const char* query;
    S want;
  } cases[] = {
      {"q=AND", {"and"}},
      {"q=%22cold%20AND%22", {"and"}},
      {"q=NEAR(fridge", {"near"}},
      {"q=comp*", {"star"}},
      {"q=%22he%20said%20%22%22hot", {"quote"}},
      {"q=%22hot%22", {"quote"}},
      {"q=x%22hot%22", {}},
      {"q=20%22", {"inch"}},
      {"q=%2220%22%22%22", {"inch"}},
      {"q=body:cold", {"col"}},
      {"q=5%25", {"pct"}},
      {"q=e_", {"under"}},
      {"q=x_", {}},
      {"q=e_a", {"under"}},
      {"q=_a", {"under"}},
      {"q=123456", {"bn", "ascii", "code"}},
      {"q=%E0%A7%A7%E0%A7%A8%E0%A7%A9%E0%A7%AA%E0%A7%AB%E0%A7%AC", {"bn", "ascii", "code"}},
      {"q=1234567ab1234", {"code"}},
      {"code=1234567AB1234", {"code"}},
      {"code=1234567ab1234", {}},
      {"codes=1", {"code"}},
      {"q=cold", {"and", "col"}},
      {"people=me&q=5", {"pct", "five"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Find(c.query), c.want);
    EXPECT_EQ(Find(c.query, byTime), c.want);
    EXPECT_EQ(Find(c.query, eachRow), c.want);
  }
}

// The clause as it was made before all terms went into one full-text query: a
// statement per digit form of every term. The reference for the one below.
Clause TermByTermClause(const filter& f) {
  filter rest = f;
  rest.q.clear();
  Clause base = rest.where();
  std::string sql;
  Args args = base.args;
  for (const auto& term : searchTerms(f.q)) {
    sql += " AND ";
    if (base::Runes(term).size() < 3) {
      sql += kLike;
      std::string p = likePattern(term);
      args.insert(args.end(), {p, p, p});
      continue;
    }
    std::vector<std::string> alts;
    for (const auto& form : digitForms(term)) {
      alts.push_back(kFTS);
      std::string quoted = "\"";
      for (char ch : form) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      args.emplace_back(quoted + "\"");
    }
    if (std::string v = base::ToUpper(asciiDigits(term)); codeValue(v)) {
      alts.push_back(kValue);
      args.emplace_back(v);
    }
    sql += "(";
    for (size_t i = 0; i < alts.size(); ++i) sql += (i ? " OR " : "") + alts[i];
    sql += ")";
  }
  if (!f.q.empty() && searchTerms(f.q).empty()) sql += " AND 0";
  return Clause{base.sql + sql, std::move(args)};
}

// One full-text query for all the terms finds exactly the messages, in the same
// order, that a statement per term found: words and phrases, digits in both
// scripts, code values, words spread over body, caption and file name, words
// that are query syntax, accents, short words, and the other conditions.
TEST_F(FilterSearch, OneQueryForAllTermsFindsWhatOnePerTermFound) {
  testutil::Table t;
  t.msgs = {
      Msg("cap", "g@g.us", "karim", 20000, "fridge repair").Caption("compressor noise"),
      Msg("file", "g@g.us", "rina", 21000, "see the report")
          .Kind("document")
          .Media(store::Media{.MediaType = "document", .FileName = "fridge_invoice.pdf"}),
      Msg("accent", "g@g.us", "me", 22000, "café fridge crème"),
      Msg("mark", "g@g.us", "karim", 23000, "cafe\u0301 fridge"),
      Msg("both", "g@g.us", "rina", 24000, "fridge ১২৩x and 123x SR-123 here"),
      Msg("order", "g@g.us", "me", 25000, "motor before fridge"),
      Msg("or", "g@g.us", "karim", 26000, "cold OR warm NOT hot"),
  };
  ASSERT_TRUE(testutil::Build(*db_, t, b_));

  const char* queries[] = {
      "q=fridge",
      "q=fridge%20motor",
      "q=motor%20fridge",
      "q=fridge%20compressor",
      "q=%22fridge%20repair%22%20noise",
      "q=report%20invoice",
      "q=report%20invoice%20pdf",
      "q=fridge%20zzqqxx",
      "q=cafe%20fridge",
      "q=CAFÉ%20crème",
      "q=%22e%CC%81%20fr%22%20fridge",
      "q=%CC%81%CC%81%CC%81%20fridge",
      "q=123x%20fridge",
      "q=%E0%A7%A7%E0%A7%A8%E0%A7%A9x%20here",
      "q=SR-123%20fridge",
      "q=123456%20number",
      "q=1234567ab1234%20label",
      "q=fr%20fridge%20ab",
      "q=cold%20OR%20warm",
      "q=OR%20NOT%20hot",
      "q=AND%20cold",
      "q=NEAR(fridge%20motor)",
      "q=comp*%20broken",
      "q=%22he%20said%20%22%22hot%20today",
      "q=body:cold%20column",
      "q=20%22%20wide",
      "q=fridge%20motor%20again%20NEAR(fridge%20zzz%20yyy%20xxx%20www%20vvv%20uuu%20ttt",
      "q=fridge&people=me",
      "q=fridge%20repair&people=KARIM",
      "q=fridge%20cold&chats=g@g.us,l@g.us",
      "q=fridge%20see&kinds=file,text",
      "q=fridge%20café&from=1970-01-01&to=2100-01-01",
      "q=fridge%20report&codes=1",
      "q=%22%20%22",
  };
  auto ids = [&](const Clause& cl, std::string_view order) {
    std::vector<int64_t> out;
    auto c = db_->Read(base::Context());
    EXPECT_TRUE(c);
    if (!c) return out;
    auto st = (*c)->Prepare("SELECT m.message_id FROM v_message m" + cl.sql + " ORDER BY " + std::string(order));
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return out;
    bindArgs(*st, cl.args);
    for (;;) {
      auto more = st->Step();
      EXPECT_TRUE(more) << more.error().Message();
      if (!more || !*more) break;
      out.push_back(st->Int(0));
    }
    return out;
  };
  for (std::string q : queries) {
    if (auto at = q.find("KARIM"); at != std::string::npos) q.replace(at, 5, b_.person["karim"]);
    SCOPED_TRACE(q);
    filter f = Parse(q);
    for (const char* order : {"m.ts_sent DESC, m.message_id DESC", "m.ts_sent, m.message_id"}) {
      auto want = ids(TermByTermClause(f), order);
      EXPECT_EQ(ids(f.where(), order), want);
      EXPECT_EQ(ids(f.whereByTime(), order), want);
      EXPECT_EQ(ids(f.whereEachRow(), order), want);
      for (std::string_view skip : {"people", "chats", "kinds"}) {
        filter g = f;
        (skip == "people" ? g.senders : skip == "chats" ? g.chats : g.kinds).clear();
        EXPECT_EQ(ids(f.where(skip), order), ids(TermByTermClause(g), order)) << skip;
      }
    }
  }
  // Terms are met anywhere in a message, each in whichever text holds it.
  EXPECT_EQ(Find("q=fridge%20compressor"), std::set<std::string>{"cap"});
  EXPECT_EQ(Find("q=report%20invoice"), std::set<std::string>{"file"});
  EXPECT_EQ(Find("q=%E0%A7%A7%E0%A7%A8%E0%A7%A9x%20here"), std::set<std::string>{"both"});
}

TEST_F(FilterSearch, ATermUsesTheTrigramTable) {
  Clause cl = Parse("q=fridge&chats=g@g.us").where();
  auto c = db_->Read(base::Context());
  ASSERT_TRUE(c);
  std::string plan = testutil::QueryPlan(**c, "SELECT m.message_id FROM v_message m" + cl.sql, cl.args);
  EXPECT_NE(plan.find("VIRTUAL TABLE INDEX"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SCAN message_text"), std::string::npos) << plan;
}

TEST_F(FilterSearch, ByTimeReadsTheTimeIndex) {
  Clause cl = Parse("q=fridge").whereByTime();
  auto c = db_->Read(base::Context());
  ASSERT_TRUE(c);
  std::string plan = testutil::QueryPlan(
      **c, "SELECT m.message_id FROM v_message m" + cl.sql + " ORDER BY m.ts_sent DESC, m.message_id DESC LIMIT 40",
      cl.args);
  EXPECT_NE(plan.find("USING INDEX m_ts"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
}

// Tested on each message, the terms read the chat's messages through the
// chat's time index and each one's own texts: never the full-text table,
// whose matches are the whole archive's.
TEST_F(FilterSearch, EachRowReadsTheMessagesOwnTexts) {
  const char* queries[] = {"q=fridge&chats=g@g.us", "q=%E0%A7%A7%E0%A7%A8%E0%A7%A9x%20here&chats=g@g.us",
                           "q=1234567ab1234&chats=g@g.us", "q=e_&chats=g@g.us"};
  auto c = db_->Read(base::Context());
  ASSERT_TRUE(c);
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    Clause cl = Parse(q).whereEachRow();
    std::string plan = testutil::QueryPlan(
        **c, "SELECT m.message_id FROM v_message m" + cl.sql + " ORDER BY m.ts_sent, m.message_id LIMIT 5001", cl.args);
    EXPECT_NE(plan.find("USING INDEX m_chat_ts (chat_id=?)"), std::string::npos) << plan;
    EXPECT_NE(plan.find("SEARCH t USING INTEGER PRIMARY KEY (rowid=?)"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("message_fts"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN message_text"), std::string::npos) << plan;
  }
}

TEST_F(FilterSearch, KindCounts) {
  auto c = db_->Read(base::Context());
  ASSERT_TRUE(c);
  kindCounts k = countKinds(**c, Parse("").where());
  EXPECT_EQ(k.text, 12);
  EXPECT_EQ(k.photo, 0);
  EXPECT_EQ(toJSON(k).dump(),
            R"({"text":12,"photo":0,"video":0,"voice":0,"file":0,"deleted":0,"deletedKept":0,"other":0})");
  kindCounts none = countKinds(**c, Clause{" WHERE no_such_column=1", {}});
  EXPECT_EQ(none.text, 0);
}

}  // namespace
}  // namespace pel::web
