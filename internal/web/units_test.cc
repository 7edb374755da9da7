#include "internal/web/units.h"

#include <gtest/gtest.h>

#include <random>

#include "internal/web/browse_testutil.h"
#include "internal/web/case_index.h"
#include "internal/web/impl.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kG = "120363000000000001@g.us";
const std::string kH = "120363000000000002@g.us";

store::Media Photo(std::string mime = "image/jpeg") {
  store::Media m;
  m.MediaType = "image";
  m.Mime = std::move(mime);
  return m;
}

struct Units : Browse {
  std::shared_ptr<testutil::FakeCases> cases = std::make_shared<testutil::FakeCases>();
  Table Base() {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}};
    fx.chats = {{kG, "Service team"}, {kH, "Shop"}};
    return fx;
  }
  void SetUp() override { f.srv.Cases = cases; }
  // The answer of a server over the same archive that keeps nothing yet.
  base::Json GetFresh(const std::string& target) { return Decode(FreshDo(target, cases)); }
  std::string Entities() {
    auto c = f.srv.DB->Read(base::Context());
    std::string out;
    (void)(*c)->Each("SELECT message_id, kind, value FROM message_entity ORDER BY 1, 2, 3",
                     [&](const sqlite::Stmt& st) { out += st.Text(0) + " " + st.Text(1) + " " + st.Text(2) + "\n"; });
    return out;
  }
};

TEST_F(Units, ListPagingAndConditions) {
  Table fx = Base();
  for (int i = 0; i < 120; ++i) {
    fx.msgs.push_back(Msg("m" + std::to_string(i), i % 2 ? kG : kH, "karim", 1000 + i,
                          "unit " + std::to_string(1234500 + i) + "AB1234"));
  }
  fx.msgs.push_back(Msg("pct", kG, "karim", 5000, "code 50%_OFF1 and 7654321ZZ0000"));
  Make(fx);
  struct row {
    std::string query;
    size_t units;
    int64_t total;
    bool more;
  };
  const std::vector<row> rows = {
      {"", 100, 121, true},
      {"?limit=0", 100, 121, true},
      {"?limit=501", 100, 121, true},
      {"?limit=x", 100, 121, true},
      {"?limit=500", 121, 121, false},
      {"?limit=5&offset=-5", 5, 121, true},
      {"?limit=5&offset=119", 2, 121, false},
      {"?limit=5&offset=zz", 5, 121, true},
      {"?kind=barcode", 100, 121, true},
      {"?kind=BARCODE&limit=500", 121, 121, false},  // not lower case: narrows nothing
      {"?kind=sr", 0, 0, false},
      {"?q=ab&limit=500", 120, 120, false},  // LIKE ignores the case of ASCII letters
      {"?q=%25", 0, 0, false},               // "%" is itself, not a wildcard
      {"?q=_&limit=500", 0, 0, false},
      {"?q=7654321zz", 1, 1, false},
      {"?chat=" + kG + "&limit=500", 61, 61, false},
      {"?chat=nobody", 0, 0, false},
      {"?q=ab12341234&limit=500", 0, 0, false},  // the end of one value and the start of the next
      {"?q=4ab1234&limit=500", 12, 12, false},
  };
  // Read from the archive, then from the kept keys.
  for (bool kept : {false, true}) {
    if (kept) f.srv.PrepareKeys(true);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.query + (kept ? " kept" : ""));
      base::Json j = Get("/api/units" + r.query);
      EXPECT_EQ(j["units"].size(), r.units);
      EXPECT_EQ(j["total"], r.total);
      EXPECT_EQ(j["more"], r.more);
    }
  }
  base::Json first = Get("/api/units?limit=1")["units"][0];
  EXPECT_EQ(first["value"], "7654321ZZ0000");
  EXPECT_EQ(first["kind"], "barcode");
  EXPECT_EQ(first["n"], 1);
  EXPECT_EQ(first["latest"]["id"], b.msg["pct"]);
  EXPECT_FALSE(first.contains("thumb"));
}

// The list counts each kind and value over the live messages that name it and
// orders them by their newest naming, the same time by kind, then value: as
// the grouped statement below finds them, page for page. Many values share
// their newest time, one value is named under both kinds, one only by a stub
// and one only by a copy merged away.
TEST_F(Units, ListMatchesTheGroupedNamings) {
  Table fx = Base();
  for (int i = 0; i < 40; ++i)
    fx.msgs.push_back(Msg("m" + std::to_string(i), i % 3 ? kG : kH, "karim", 1000 + (i % 6) * 100, "text"));
  fx.msgs.push_back(Msg("stub", kG, "karim", 9000, "text"));
  fx.msgs.push_back(Msg("copy", kG, "karim", 9000, "text"));
  Make(fx);
  std::string sql;
  for (int i = 0; i < 40; ++i) {
    const std::string id = std::to_string(b.msg["m" + std::to_string(i)]);
    sql += "INSERT INTO message_entity VALUES(" + id + ", 'barcode', 'B" + std::to_string(i * 7 % 13) + "');";
    if (i % 4 == 1) sql += "INSERT INTO message_entity VALUES(" + id + ", 'sr', 'S" + std::to_string(i % 5) + "');";
    if (i % 9 == 2) sql += "INSERT INTO message_entity VALUES(" + id + ", 'sr', 'B" + std::to_string(i % 13) + "');";
  }
  const std::string stub = std::to_string(b.msg["stub"]), copy = std::to_string(b.msg["copy"]);
  sql += "INSERT INTO message_entity VALUES(" + stub + ", 'barcode', 'B1'), (" + stub + ", 'sr', 'STUB');";
  sql += "INSERT INTO message_entity VALUES(" + copy + ", 'barcode', 'B2'), (" + copy + ", 'sr', 'COPY');";
  sql += "UPDATE message SET is_stub=1 WHERE message_id=" + stub + ";";
  sql += "UPDATE message SET merged_into=" + std::to_string(b.msg["m0"]) + " WHERE message_id=" + copy + ";";
  Sql(sql);

  struct row {
    std::string query;
    std::string where;  // the same conditions over e and m
    Args args;
  };
  const std::vector<row> rows = {
      {"?limit=500", "", {}},
      {"?limit=4", "", {}},
      {"?limit=4&offset=6", "", {}},
      {"?limit=5&offset=21", "", {}},
      {"?limit=3&offset=400", "", {}},
      {"?kind=sr&limit=500", " AND e.kind='sr'", {}},
      {"?kind=barcode&limit=3&offset=2", " AND e.kind='barcode'", {}},
      {"?q=1&limit=500", " AND e.value LIKE '%1%'", {}},
      {"?chat=" + kH + "&limit=500", " AND m.chat_id=?", {kH}},
      {"?chat=" + kG + "&kind=sr&limit=2&offset=1", " AND m.chat_id=? AND e.kind='sr'", {kG}},
  };
  const std::string from = " FROM message_entity e JOIN v_message m ON m.message_id=e.message_id WHERE m.is_stub=0";
  // Counted from the archive by a server that keeps nothing yet, and from the
  // kept keys by one that read them first.
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "from the kept keys" : "from the archive");
    if (kept) f.srv.PrepareKeys(true);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.query);
      base::Json j = kept ? Get("/api/units" + r.query) : GetFresh("/api/units" + r.query);
      // Read once the page has answered: a request's thread holds one connection.
      auto c = f.srv.DB->Read(base::Context());
      ASSERT_TRUE(c);
      auto total = (*c)->Prepare("SELECT COUNT(*) FROM (SELECT 1" + from + r.where + " GROUP BY e.kind, e.value)");
      ASSERT_TRUE(total);
      bindArgs(*total, r.args);
      ASSERT_TRUE(total->Step());
      EXPECT_EQ(j["total"], total->Int(0));
      const int64_t limit = std::stoll(r.query.substr(r.query.find("limit=") + 6));
      const auto off = r.query.find("offset=");
      const int64_t offset = off == std::string::npos ? 0 : std::stoll(r.query.substr(off + 7));
      EXPECT_EQ(j["more"], offset + static_cast<int64_t>(j["units"].size()) < total->Int(0));
      auto st = (*c)->Prepare(
          "SELECT e.value, e.kind, COUNT(DISTINCT e.message_id), MIN(m.ts_sent), MAX(m.ts_sent), "
          "COUNT(DISTINCT m.chat_id)" +
          from + r.where + " GROUP BY e.kind, e.value ORDER BY MAX(m.ts_sent) DESC LIMIT ? OFFSET ?");
      ASSERT_TRUE(st);
      Args args = r.args;
      args.emplace_back(limit);
      args.emplace_back(offset);
      bindArgs(*st, args);
      base::Json want = base::Json::array();
      while (auto more = st->Step()) {
        if (!*more) break;
        want.push_back({{"value", st->Text(0)},
                        {"kind", st->Text(1)},
                        {"n", st->Int(2)},
                        {"first", st->Int(3)},
                        {"last", st->Int(4)},
                        {"chats", st->Int(5)}});
      }
      base::Json got = base::Json::array();
      for (const auto& u : j["units"])
        got.push_back({{"value", u["value"]},
                       {"kind", u["kind"]},
                       {"n", u["n"]},
                       {"first", u["first"]},
                       {"last", u["last"]},
                       {"chats", u["chats"]}});
      EXPECT_EQ(got, want);
    }
  }
}

// The kept keys count the units, and the values the search box suggests, as
// the archive does after seeded sequences of the changes they follow: values
// named (some as both kinds) and no longer named, new messages naming values,
// stubs, merges, moves to another chat, new times and deletes.
TEST_F(Units, KeptKeysCountAsTheArchiveAfterChanges) {
  Table fx = Base();
  for (int i = 0; i < 30; ++i)
    fx.msgs.push_back(Msg("m" + std::to_string(i), i % 3 ? kG : kH, "karim", 1000 + (i % 5) * 100,
                          "unit " + std::to_string(1234500 + i % 7) + "AB1234"));
  Make(fx);
  f.srv.PrepareKeys(true);
  const std::vector<std::string> queries = {"/api/units?limit=500",        "/api/units?kind=sr&limit=500",
                                            "/api/units?q=ab&limit=500",   "/api/units?chat=" + kH + "&limit=500",
                                            "/api/units?limit=3&offset=2", "/api/suggest?q=v",
                                            "/api/suggest?q=1234",         "/api/suggest?q=AB12"};
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (int round = 0; round < 15; ++round) {
      SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      const std::string& any = testutil::kAnyMessage;
      std::string sql;
      for (int op = 0; op < 4; ++op) {
        switch (pick(7)) {
          case 0:
            sql += "INSERT OR IGNORE INTO message_entity VALUES(" + any + ", '" + (pick(2) ? "sr" : "barcode") +
                   "', 'V" + std::to_string(pick(6)) + "');";
            break;
          case 1:
            sql +=
                "DELETE FROM message_entity WHERE (message_id, kind, value)=(SELECT message_id, kind, value FROM "
                "message_entity ORDER BY random() LIMIT 1);";
            break;
          case 2:
            sql += testutil::ToggleStub();
            break;
          case 3:
            sql += testutil::ToggleMerged();
            break;
          case 4:
            sql += "UPDATE message SET chat_id='" + std::string(pick(2) ? kG : kH) + "', ts_sent=ts_sent+" +
                   std::to_string(pick(5) * 50) + " WHERE message_id=" + any +
                   " AND NOT EXISTS (SELECT 1 FROM message x WHERE x.chat_id IN ('" + kG + "','" + kH +
                   "') AND x.stanza_id=message.stanza_id AND x.message_id<>message.message_id);";
            break;
          case 5:
            sql += std::string(testutil::kNewRawEvent) +
                   "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
                   "VALUES('" +
                   kG + "', 'U" + std::to_string(seed) + "-" + std::to_string(round) + "-" + std::to_string(op) +
                   "', 1, 'text', " + std::to_string(2000 + pick(9) * 10) +
                   ", 1, 'md_live', last_insert_rowid());"
                   "INSERT INTO message_entity VALUES((SELECT MAX(message_id) FROM message), 'sr', 'V" +
                   std::to_string(pick(6)) + "');";
            break;
          default:  // one of the messages added here taken away with its values
            sql +=
                "CREATE TEMP TABLE IF NOT EXISTS gone(id); DELETE FROM gone; INSERT INTO gone SELECT MAX(message_id) "
                "FROM message WHERE stanza_id LIKE 'U%' AND message_id NOT IN (SELECT merged_into FROM message "
                "WHERE merged_into IS NOT NULL);"
                "DELETE FROM message_entity WHERE message_id IN (SELECT id FROM gone);"
                "DELETE FROM message WHERE message_id IN (SELECT id FROM gone);";
        }
      }
      Sql(sql);
      for (const auto& q : queries) {
        SCOPED_TRACE(q);
        EXPECT_EQ(Get(q), GetFresh(q));
      }
      if (HasFailure()) return;
    }
  }
}

TEST_F(Units, LatestIsTheNewestAnywhere) {
  Table fx = Base();
  fx.msgs = {Msg("old", kG, "karim", 1000, "fridge 1234567AB1234"), Msg("new", kH, "rina", 9000, "again 1234567AB1234"),
             Msg("tie1", kG, "karim", 5000, "x 7654321CD4321"), Msg("tie2", kG, "rina", 5000, "y 7654321CD4321")};
  Make(fx);
  base::Json j = Get("/api/units?chat=" + kG);
  ASSERT_EQ(j["units"].size(), 2u);
  for (const auto& u : j["units"]) {
    SCOPED_TRACE(u.dump());
    if (u["value"] == "1234567AB1234") {
      EXPECT_EQ(u["n"], 1);  // counted in the chat asked for
      EXPECT_EQ(u["last"], 1000);
      EXPECT_EQ(u["latest"]["id"], b.msg["new"]);  // but the latest from anywhere
    } else {
      EXPECT_EQ(u["latest"]["id"], std::max(b.msg["tie1"], b.msg["tie2"]));
    }
  }
}

TEST_F(Units, ThreadOfAValue) {
  Table fx = Base();
  fx.objects = {{"jpg", "jpeg bytes 1", "image/jpeg"},
                {"jpg2", "jpeg bytes 2", "image/jpeg"},
                {"jpg3", "jpeg bytes 3", "image/jpeg"},
                {"heic", "heic bytes", "image/heic"},
                {"pdf", "pdf bytes", "application/pdf"}};
  fx.msgs = {
      // A value only in a photo's caption.
      Msg("cap", kG, "karim", 1000).Kind("image").Caption("label 1111111AA1111").Media(Photo()).File("jpg"),
      // A reply to a photo that heads an album of two.
      Msg("head", kG, "karim", 2000).Kind("image").Media(Photo()).File("jpg2"),
      Msg("mem1", kG, "karim", 2001).Kind("image").Media(Photo()).File("jpg3"),
      Msg("mem2", kG, "karim", 2002).Kind("image").Media(Photo()),
      Msg("rep", kG, "rina", 3000, "that one is 2222222BB2222").ReplyTo("head"),
      // A text describing a HEIC photo: counted, but no thumbnail of it.
      Msg("heicmsg", kG, "karim", 4000).Kind("image").Media(Photo("image/heic")).File("heic"),
      Msg("desc", kG, "karim", 4001, "3333333CC3333"),
      // A PDF named by the value, and a newer photo file a thumbnail can't be made of.
      Msg("doc", kG, "karim", 5000).Kind("document").Caption("4444444DD4444").File("pdf"),
      Msg("nothing", kG, "karim", 6000, "5555555EE5555"),
  };
  fx.links = {{"head", "mem1", "album_member"}, {"head", "mem2", "album_member"}, {"heicmsg", "desc", "describes"}};
  Make(fx);
  std::map<std::string, base::Json> byValue;
  base::Json list = Get("/api/units");
  for (const auto& u : list["units"]) byValue[u["value"].get<std::string>()] = u;
  struct row {
    std::string value;
    int64_t media;
    std::string thumbOf;  // object key, "" for none
  };
  const std::vector<row> rows = {
      {"1111111AA1111", 1, "jpg"}, {"2222222BB2222", 3, "jpg3"},  // head and both members; the newest stored picture
      {"3333333CC3333", 1, ""},                                   // HEIC: no thumbnail
      {"4444444DD4444", 1, ""},                                   // PDF: no thumbnail
      {"5555555EE5555", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    ASSERT_TRUE(byValue.contains(r.value)) << Entities();
    const auto& u = byValue[r.value];
    EXPECT_EQ(u["media"], r.media);
    if (r.thumbOf.empty()) {
      EXPECT_FALSE(u.contains("thumb"));
    } else {
      EXPECT_EQ(u["thumb"], "/thumb/" + base::Hex(b.file[r.thumbOf].sha256));
    }
  }

  base::Json page = Get("/api/unit?value=2222222BB2222");
  std::vector<int64_t> ids;
  for (const auto& m : page["messages"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<int64_t>{b.msg["head"], b.msg["mem1"], b.msg["mem2"], b.msg["rep"]}));
  EXPECT_EQ(page["mentions"], 1);
  EXPECT_EQ(page["media"], 3);
  EXPECT_EQ(page["kind"], "barcode");
  EXPECT_EQ(page["more"], false);
  ASSERT_EQ(page["people"].size(), 2u);
  EXPECT_EQ(page["people"][0]["name"], "Karim");
  EXPECT_EQ(page["people"][0]["n"], 3);
  EXPECT_EQ(page["chats"], base::Json::parse(R"([{"id":")" + kG + R"(","name":"Service team","n":4}])"));
}

TEST_F(Units, UnitPageAnswers) {
  Table fx = Base();
  fx.msgs = {Msg("a", kG, "karim", 1000, "1234567AB1234"), Msg("b", kH, "me", 2000, "1234567AB1234 again")};
  Make(fx);
  ASSERT_TRUE(
      f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return store::SetChatRole(tx, kG, "complaints", "you"); }));
  cases->forms = {{"1234567AB1234", ""},
                  {"", "1234567AB1234"},
                  {"1234567AB1234", "1234567AB1234"},
                  {"1234567ab1234", ""},
                  {"", ""}};
  base::Json j = Get("/api/unit?value=1234567AB1234");
  EXPECT_EQ(j["complaints"], 3);  // exact matches, each case once
  EXPECT_EQ(j["roles"], base::Json::parse(R"({")" + kG + R"(":"complaints"})"));
  EXPECT_EQ(j["mentions"], 2);
  EXPECT_EQ(j["people"].size(), 2u);

  cases->fail = true;
  f.srv.impl().cases.forget();  // the kept index would serve otherwise
  EXPECT_EQ(Get("/api/unit?value=1234567AB1234")["complaints"], 0);

  for (std::string v : {"1234567ab1234", "", "%25", " 1234567AB1234"}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(Get("/api/unit?value=" + v, 404)["error"], "That barcode or SR number isn't mentioned anywhere.");
  }
  // A value named only in a copy merged into another.
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE message SET merged_into=? WHERE message_id=?", b.msg["b"], b.msg["a"]);
  }));
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec("INSERT INTO message_entity VALUES(?, 'barcode', '9999999ZZ9999')", b.msg["a"]);
  }));
  Get("/api/unit?value=9999999ZZ9999", 404);
}

TEST_F(Units, UnitPageIsBounded) {
  Table fx = Base();
  for (size_t i = 0; i < kUnitMessages + 3; ++i)
    fx.msgs.push_back(Msg("m" + std::to_string(i), kG, "karim", 1000 + int64_t(i), "1234567AB1234"));
  Make(fx);
  base::Json j = Get("/api/unit?value=1234567AB1234");
  EXPECT_EQ(j["mentions"], kUnitMessages + 3);
  EXPECT_EQ(j["messages"].size(), kUnitMessages);
  EXPECT_EQ(j["more"], true);
  // The newest are the ones listed, oldest first.
  EXPECT_EQ(j["messages"].back()["id"], b.msg["m" + std::to_string(kUnitMessages + 2)]);
  EXPECT_EQ(j["messages"][0]["id"], b.msg["m3"]);
}

TEST_F(Units, StatementsUseTheValueIndex) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  auto plan = [&](const std::string& sql) {
    std::string out;
    auto s = (*c)->Each("EXPLAIN QUERY PLAN " + sql, [&](const sqlite::Stmt& st) { out += st.Text(3) + "\n"; });
    EXPECT_TRUE(s) << sql;
    return out;
  };
  std::string latest = plan(std::string(kUnitLatestSQL));
  EXPECT_NE(latest.find("me_by_value"), std::string::npos) << latest;
  std::string thread = plan(std::string(kThreadSQL) +
                            "SELECT COUNT(*) FROM message_media WHERE message_id IN "
                            "(SELECT id FROM media)");
  EXPECT_NE(thread.find("me_by_value"), std::string::npos) << thread;
  EXPECT_EQ(thread.find("SCAN message_entity"), std::string::npos) << thread;
}

}  // namespace
}  // namespace pel::web
