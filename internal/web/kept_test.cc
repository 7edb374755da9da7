// What the pages keep between requests is told of a write by a log that the
// archive's triggers feed in the write itself (impl.h lists each kept
// structure with the key that says it is current). A table such a structure
// reads, without a trigger that reaches its log, leaves it showing what was
// there before until something else moves the key: these tests find the
// tables each reading really reads, from the statements it prepares, and
// follow the archive's triggers from each.

#include "internal/web/posts/kept.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/browsing.h"
#include "internal/web/case_index.h"
#include "internal/web/chats.h"
#include "internal/web/deleted_keys.h"
#include "internal/web/impl.h"
#include "internal/web/media_keys.h"
#include "internal/web/photo_scans.h"
#include "internal/web/records.h"
#include "internal/web/searches.h"
#include "internal/web/unit_keys.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kTeam = "120363000000000001@g.us";
const std::string kBench = "120363000000000002@g.us";
const std::string kDesk = "120363000000000003@g.us";

// Every statement prepared while fn runs, on any connection.
std::set<std::string> statementsOf(const std::function<void()>& fn) {
  std::set<std::string> out;
  std::mutex mu;
  sqlite::ObservePrepare([&](std::string_view sql) {
    std::lock_guard lock(mu);
    out.emplace(sql);
  });
  fn();
  sqlite::ObservePrepare(nullptr);
  return out;
}

// The tables a statement reads: those whose b-trees (or an index of theirs)
// its program opens for reading, views and subqueries seen through. Writes
// and the statements that frame a transaction read nothing worth keeping.
std::set<std::string> tablesRead(sqlite::Conn& c, const std::string& sql) {
  static const RE2 reading(R"((?i)^\s*(SELECT|WITH)\b)");
  if (!RE2::PartialMatch(sql, reading)) return {};
  std::map<int64_t, std::string> byRoot;
  EXPECT_TRUE(c.Each("SELECT rootpage, tbl_name FROM sqlite_schema WHERE rootpage > 0",
                     [&](const sqlite::Stmt& st) { byRoot[st.Int(0)] = st.Text(1); }));
  std::set<std::string> out;
  auto st = c.Prepare("EXPLAIN " + sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return out;
  while (auto more = st->Step()) {
    if (!*more) break;
    // addr, opcode, p1, p2 (the root page), p3 (the database: 0 is main).
    if (st->Text(1) != "OpenRead" || st->Int(4) != 0) continue;
    auto it = byRoot.find(st->Int(3));
    EXPECT_NE(it, byRoot.end()) << "root page " << st->Int(3) << " in " << sql;
    if (it != byRoot.end()) out.insert(it->second);
  }
  return out;
}

// What the archive's triggers do: the tables each table's triggers write
// (views' INSTEAD OF triggers included), and every table a change of it
// reaches within the same write, through the triggers of what they write.
struct triggers {
  std::map<std::string, std::set<std::string>> writes, reach;
};
triggers triggersOf(sqlite::Conn& c) {
  static const RE2 target(
      R"((?i)\b(?:INSERT\s+(?:OR\s+\w+\s+)?INTO\s+(\w+)|UPDATE(?:\s+OR\s+\w+)?\s+(\w+)\s+SET|DELETE\s+FROM\s+(\w+)))");
  triggers out;
  EXPECT_TRUE(c.Each("SELECT tbl_name, sql FROM sqlite_schema WHERE type='trigger'", [&](const sqlite::Stmt& st) {
    const std::string sql = st.Text(1);
    // The head names the trigger's own table; the body follows BEGIN.
    const size_t body = sql.find("BEGIN");
    if (body == std::string::npos) return;
    re2::StringPiece rest(sql);
    rest.remove_prefix(body);
    std::string into, updated, deleted;
    while (RE2::FindAndConsume(&rest, target, &into, &updated, &deleted))
      out.writes[st.Text(0)].insert(!into.empty() ? into : !updated.empty() ? updated : deleted);
  }));
  for (const auto& [from, direct] : out.writes) {
    std::set<std::string>& seen = out.reach[from];
    std::vector<std::string> todo(direct.begin(), direct.end());
    while (!todo.empty()) {
      std::string t = todo.back();
      todo.pop_back();
      if (!seen.insert(t).second) continue;
      if (auto it = out.writes.find(t); it != out.writes.end())
        todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  return out;
}

// Tables changed only in the write that changes another table, whose
// triggers then speak for both.
const std::map<std::string, std::pair<std::string, std::string>> kChangedWith = {
    {"sender_total", {"message", "a total that the triggers of message keep, and nothing else writes"}},
    {"media_object",
     {"message_media",
      "a stored file's row comes only in the write that gives a file row its file, and goes only "
      "in the one that takes the file from the last file row naming it"}},
};

// One kept structure as impl.h lists it: the logs whose entries tell it of a
// change, the tables it reads anew at every request to tell whether what it
// keeps still holds (compared, not kept), the tables its reading may leave
// unfed and why, and a run of the reading that fills it from nothing.
struct kept {
  std::string name;
  std::set<std::string> logs;
  std::set<std::string> readAnew;
  std::map<std::string, std::string> unfed;  // table → why no trigger need feed it
  // The statements of the reading. A reading that shares its entry point with
  // reads that are not kept gives the statements of a run from nothing less
  // those of a run over what it kept.
  std::function<std::set<std::string>(Fixture&)> statements;
  std::string mustRead;  // a table the reading reads for certain
};

// Whether a change of table t reaches one of logs within its write: through
// t's own triggers, or through those of the table it is always changed with.
bool feeds(const triggers& tr, const std::string& t, const std::set<std::string>& logs,
           std::set<std::string> path = {}) {
  if (logs.contains(t)) return true;
  if (!path.insert(t).second) return false;
  if (auto it = tr.reach.find(t); it != tr.reach.end()) {
    for (const auto& log : logs) {
      if (it->second.contains(log)) return true;
    }
  }
  auto with = kChangedWith.find(t);
  return with != kChangedWith.end() && feeds(tr, with->second.first, logs, path);
}

// The tables of the reading's statements, with those whose changes reach
// none of the structure's logs.
struct readings {
  std::set<std::string> read, unfed;
};
readings check(Fixture& f, const kept& k) {
  readings out;
  const std::set<std::string> sqls = k.statements(f);
  auto c = f.srv.DB->Read(base::Context());
  EXPECT_TRUE(c);
  if (!c) return out;
  const triggers tr = triggersOf(**c);
  for (const auto& sql : sqls) {
    for (const auto& t : tablesRead(**c, sql)) out.read.insert(t);
  }
  for (const auto& t : out.read) {
    // The last entry of an AUTOINCREMENT log is kept in sqlite_sequence.
    if (t == "sqlite_sequence" || k.readAnew.contains(t) || k.unfed.contains(t)) continue;
    if (!feeds(tr, t, k.logs)) out.unfed.insert(t);
  }
  return out;
}

struct Kept : Browse {
  void SetUp() override {
    store::Media photo;
    photo.MediaType = "image";
    photo.FetchStatus = "stored";
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}, {"rahim", "8801711000002", "Rahim"}};
    fx.chats = {{kTeam, "Team", "group", "full"}, {kBench, "Bench", "group", "full"}, {kDesk, "Desk", "group", "full"}};
    fx.msgs = {Msg("a", kTeam, "karim", 1000, "fridge SR 1234567AB1234"),
               Msg("b", kTeam, "me", 2000).Kind("image").Media(photo),
               Msg("c", kBench, "rahim", 3000, "Model: RT-250\nBarcode: 5150201AA0036"),
               Msg("d", kBench, "karim", 4000, "gone").Kind("revoked"),
               Msg("e", kDesk, "rahim", 5000,
                   "SR No: 1234567AB1234\nModel: RT-250\nBarcode: 5150201AA0036\nProblem: not cooling")};
    Make(fx);
    Sql("INSERT INTO chat_role(chat_id, role, set_at, set_by) VALUES('" + kBench + "', 'tests', 1, 'you'), ('" + kDesk +
        "', 'complaints', 1, 'you');");
  }
};

// A reading over one snapshot of the archive, as a request makes it.
std::function<std::set<std::string>(Fixture&)> onConn(
    const std::function<void(Fixture&, sqlite::Conn&, reader&)>& read) {
  return [read](Fixture& f) {
    return statementsOf([&] {
      reader rd(f.srv.DB, base::Context());
      auto c = rd.conn();
      ASSERT_TRUE(c);
      ASSERT_TRUE(rd.snapshot());
      read(f, **c, rd);
    });
  };
}

std::set<std::string> without(std::set<std::string> a, const std::set<std::string>& b) {
  for (const auto& s : b) a.erase(s);
  return a;
}

std::vector<kept> keptStructures() {
  return {
      {.name = "the media grid's keys",
       .logs = {"message_change"},
       .statements = onConn([](Fixture&, sqlite::Conn& c, reader&) { ASSERT_TRUE(mediaKeySet{}.refresh(c, nullptr)); }),
       .mustRead = "message_media"},
      {.name = "the deleted messages kept",
       .logs = {"message_change"},
       .statements =
           onConn([](Fixture&, sqlite::Conn& c, reader&) { ASSERT_TRUE(deletedKeySet{}.refresh(c, nullptr)); }),
       .mustRead = "message"},
      {.name = "the units' keys",
       .logs = {"message_change"},
       .statements = onConn([](Fixture&, sqlite::Conn& c, reader&) { ASSERT_TRUE(unitKeySet{}.refresh(c, nullptr)); }),
       .mustRead = "message_entity"},
      {.name = "the posts' kept reading",
       .logs = {"message_change"},
       .statements = onConn([](Fixture&, sqlite::Conn& c, reader&) {
         postsReading posts;
         ASSERT_TRUE(posts.with(c, {kBench}, [](postsKept& k) { ASSERT_FALSE(k.rows.empty()); }));
       }),
       .mustRead = "message_entity"},
      {.name = "the chat list's rows",
       .logs = {"chat_change"},
       .statements = onConn([](Fixture&, sqlite::Conn& c, reader&) { ASSERT_TRUE(chatRows{}.listedAt(c)); }),
       .mustRead = "chat_total"},
      // The newest message of each chat kept in full; its sender is named
      // anew, under the identity merges read at every request.
      {.name = "the chat list's newest messages",
       .logs = {"chat_version"},
       // Only a chat the list reads as kept in full shows its newest message.
       .readAnew = {"identity", "identity_name", "identity_address", "chat_keep"},
       .statements =
           [](Fixture& f) {
             chatRows rows;
             auto list = [&] {
               return statementsOf([&] {
                 reader rd(f.srv.DB, base::Context());
                 people pp(rd);
                 ASSERT_TRUE(chatList(rd, pp, 0, &rows));
               });
             };
             std::set<std::string> first = list();
             return without(first, list());
           },
       .mustRead = "message"},
      {.name = "the people's names",
       .logs = {"people_version"},
       .statements = onConn([](Fixture&, sqlite::Conn&, reader& rd) {
         people pp(rd);
         peopleKept k;
         ASSERT_GE(pp.preload(&k), 0);
       }),
       .mustRead = "identity_name"},
      {.name = "the senders' sums",
       .logs = {"chat_version"},
       .statements = onConn(
           [](Fixture& f, sqlite::Conn& c, reader&) { ASSERT_TRUE(f.srv.impl().searches.senderSums(c, 0, 0, false)); }),
       .mustRead = "sender_total"},
      // Each chat's title, read again once the chat's number moves, as its
      // people's names stand.
      {.name = "the suggestions' chats",
       .logs = {"chat_version", "people_version"},
       .statements = onConn([](Fixture& f, sqlite::Conn& c, reader& rd) {
         people pp(rd);
         const int64_t at = pp.preload();
         ASSERT_TRUE(f.srv.impl().searches.suggestChats(c, pp, at, false));
       }),
       .mustRead = "chat"},
      // What the builds keep of the candidate messages between them: what a
      // build from nothing reads beyond a build over the kept reading. The
      // first build of the archive, with its one-time marks, is made before.
      {.name = "the case index's reading of the messages",
       .logs = {"message_change", "case_input_version"},
       .statements =
           [](Fixture& f) {
             EXPECT_TRUE(f.srv.impl().cases.get(base::Context()));
             Server fresh;
             fresh.DB = f.srv.DB;
             auto build = [&] { return statementsOf([&] { ASSERT_TRUE(fresh.impl().cases.get(base::Context())); }); };
             std::set<std::string> first = build();
             fresh.impl().cases.forget();
             return without(first, build());
           },
       .mustRead = "message"},
      // A pass that found nothing to scan looks again once either log moves.
      {.name = "the photo scan's idle mark",
       .logs = {"message_change", "case_input_version"},
       .unfed = {{"media_scan", "written by the scans alone, and each pass that scans reads it again"}},
       .statements = [](Fixture& f) { return statementsOf([&] { f.srv.impl().scans.pass(base::Context(), 1); }); },
       .mustRead = "message_media"},
  };
}

TEST_F(Kept, EveryTableAKeptReadingReadsFeedsItsLog) {
  for (const kept& k : keptStructures()) {
    SCOPED_TRACE(k.name);
    readings got = check(f, k);
    EXPECT_TRUE(got.read.contains(k.mustRead)) << "read no " << k.mustRead;
    for (const auto& t : got.unfed) {
      ADD_FAILURE() << k.name << " reads " << t << ", and no trigger of " << t << " reaches " << *k.logs.begin()
                    << (k.logs.size() > 1 ? " or the other logs it is kept by" : "");
    }
  }
}

// The check itself: a reading of a table whose triggers no longer reach the
// log is named, and so is a total whose table's triggers no longer do.
TEST_F(Kept, ATableWithoutItsTriggersIsNamed) {
  const std::vector<kept> all = keptStructures();
  auto named = [&](const std::string& structure) {
    for (const auto& k : all) {
      if (k.name == structure) return check(f, k).unfed;
    }
    ADD_FAILURE() << "no " << structure;
    return std::set<std::string>{};
  };
  Sql("DROP TRIGGER mm_change_ai; DROP TRIGGER mm_change_ad; DROP TRIGGER mm_change_au; "
      "DROP TRIGGER mm_change_au_file;");
  EXPECT_EQ(named("the media grid's keys"), (std::set<std::string>{"message_media"}));
  Sql("DROP TRIGGER m_version_ai; DROP TRIGGER m_version_ad; DROP TRIGGER m_version_au;");
  EXPECT_EQ(named("the senders' sums"), (std::set<std::string>{"sender_total"}));
}

}  // namespace
}  // namespace pel::web
