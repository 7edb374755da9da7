#pragma once
// Test helpers of the browsing pages: a stand-in for live capture and for the
// complaint cases, and messages written with plain SQL.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/store/db.h"
#include "internal/web/http/http.h"
#include "internal/web/live.h"
#include "internal/web/testutil.h"
#include "internal/web/testutil/fixture.h"

namespace pel::web::testutil {

// The answer's body as JSON (null, and a failed expectation, when it isn't).
inline base::Json Decode(const Response& w) {
  auto j = base::ParseJSON(w.body);
  EXPECT_TRUE(j) << w.body;
  return j ? *j : base::Json();
}

// The GET answer of another server over f's archive, one that has kept
// nothing between requests yet; cases, when given, are its cases.
inline Response FreshDo(Fixture& f, const std::string& target, std::shared_ptr<Complaints> cases = nullptr) {
  Server fresh;
  fresh.DB = f.srv.DB;
  fresh.AccessKey = kKey;
  fresh.Tickets = std::make_shared<OpenTickets>();
  fresh.Cases = std::move(cases);
  Response w;
  fresh.Handler()(w, Own("GET", target));
  EXPECT_EQ(w.status, 200) << target << ": " << w.body;
  return w;
}

// A server over a fresh archive filled from fixture tables, and GET requests
// answered as JSON.
struct Browse : ::testing::Test {
  Fixture f;
  Built b;
  void Make(const Table& fx) { ASSERT_TRUE(Build(*f.srv.DB, fx, b)); }
  void Sql(const std::string& sql) {
    ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(sql); }));
  }
  base::Json Get(const std::string& target, int status = 200) {
    Response w = f.Do(Own("GET", target));
    EXPECT_EQ(w.status, status) << target << ": " << w.body;
    return Decode(w);
  }
  Response FreshDo(const std::string& target, std::shared_ptr<Complaints> cases = nullptr) {
    return testutil::FreshDo(f, target, std::move(cases));
  }
};

// Live capture as a script: the status to show, what each action answers, and
// the calls made.
class FakeLive final : public Live {
 public:
  listener::Status status;
  std::string mode = "off";
  base::Status setModeResult;
  base::Status repairResult;
  base::Result<std::string> pairResult = std::string("ABCD-EFGH");
  base::Status askResult;
  HistoryProgress progress{.state = "asking", .mode = "night", .got = 3, .oldest = 0, .requests = 1};
  std::vector<std::string> calls;  // "repair", "retry", "mode any", "pair 880…", "ask <chat>"

  listener::Status Status() override { return status; }
  std::string PhoneRequests() override { return mode; }
  base::Status SetPhoneRequests(std::string_view m) override {
    calls.push_back("mode " + std::string(m));
    if (setModeResult) mode = std::string(m);
    return setModeResult;
  }
  base::Status Repair() override {
    calls.emplace_back("repair");
    return repairResult;
  }
  void RetryPairing() override { calls.emplace_back("retry"); }
  base::Result<std::string> PairWithPhone(std::string_view phone) override {
    calls.push_back("pair " + std::string(phone));
    if (pairResult) status.PairCode = *pairResult;
    return pairResult;
  }
  base::Status AskNow(const base::Context&, std::string_view chat) override {
    calls.push_back("ask " + std::string(chat));
    return askResult;
  }
  HistoryProgress Progress(const base::Context&, std::string_view) override { return progress; }
  wa::KeysAtRest keys = wa::KeysAtRest::Unknown;
  wa::KeysAtRest KeysAtRest() override { return keys; }
};

// The form values of one complaint case that the unit page compares.
struct CaseForm {
  std::string Barcode;
  std::string SR;
};

// A case-index build that makes one case per form of a fixed list (or fails);
// counts the builds and the drops of the kept index.
class FakeCases final : public Complaints {
 public:
  std::vector<CaseForm> forms;
  bool fail = false;
  int forgotten = 0;
  int builds = 0;
  base::Result<std::shared_ptr<const cases::Index>> build(const base::Context&, store::DB&) override {
    ++builds;
    if (fail) return base::Fail("case index: injected");
    auto ix = std::make_shared<cases::Index>();
    ix->Built = base::NowMS();
    for (const auto& f : forms) {
      auto c = std::make_shared<cases::Case>();
      c->Fields.Barcode = f.Barcode;
      c->Fields.SR = f.SR;
      ix->Cases.push_back(c);
    }
    return std::shared_ptr<const cases::Index>(ix);
  }
  void dropped() override { ++forgotten; }
};

// A message row as the tests need it.
struct msgRow {
  std::string chat = "g1@g.us";
  std::string kind = "text";
  int64_t ts = 1'000;
  int fromMe = 0;
  std::string sender = "";  // identity id, "" for NULL
  std::string body = "";
  std::optional<int64_t> revoked = std::nullopt;
  int deletedMarker = 0;
  int stub = 0;
  int64_t archived = 1'000;
};

// Writes a chat (when missing) and one message with plain SQL; the message id.
inline int64_t AddMsg(store::DB& db, const msgRow& m, std::string_view chatType = "group") {
  int64_t id = 0;
  auto s = db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.Exec("INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES(?, ?, 1, 'test') "
                        "ON CONFLICT DO NOTHING",
                        m.chat, chatType);
        !r)
      return r;
    if (auto r = c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, "
                        "chain_sha256) VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !r)
      return r;
    int64_t raw = c.LastInsertId();
    if (!m.sender.empty()) {
      if (auto r = c.Exec("INSERT INTO identity(identity_id, kind, created_at) VALUES(?, 'user', 1) "
                          "ON CONFLICT DO NOTHING",
                          m.sender);
          !r)
        return r;
    }
    if (auto r = c.Exec("INSERT INTO message(chat_id, stanza_id, from_me, sender_identity_id, kind, ts_sent, "
                        "ts_archived, body, revoked_at, deleted_marker, is_stub, source, raw_id) "
                        "VALUES(?, 'S' || ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'md_live', ?)",
                        m.chat, raw, m.fromMe, sqlite::NullIfEmpty(m.sender), m.kind, m.ts, m.archived,
                        sqlite::NullIfEmpty(m.body), m.revoked, m.deletedMarker, m.stub, raw);
        !r)
      return r;
    id = c.LastInsertId();
    return {};
  });
  EXPECT_TRUE(s) << s.error().Message();
  return s ? id : 0;
}

// n messages of the owner in a chat that exists, all with one text, a minute
// apart from ts on, written with plain SQL in one write (their texts too, so
// that the search finds them): for a word with more matches than a page reads.
inline void ManyMsgs(store::DB& db, std::string_view chat, int n, int64_t ts, std::string_view body) {
  auto s = db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto& c = tx.Conn();
    if (auto r = c.Exec("INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, "
                        "chain_sha256) VALUES('md_live', 'message', 1, X'00', X'00', X'00')");
        !r)
      return r;
    const int64_t raw = c.LastInsertId();
    if (auto r = c.Exec("WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM k WHERE i+1<?) "
                        "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, body, source, "
                        "raw_id) SELECT ?, 'many-' || ? || '-' || i, 1, 'text', ? + i*60000, 1, ?, 'md_live', ? FROM k",
                        n, chat, raw, ts, body, raw);
        !r)
      return r;
    return c.Exec("INSERT INTO message_text(message_id, body) SELECT message_id, body FROM message WHERE raw_id=?",
                  raw);
  });
  EXPECT_TRUE(s) << s.error().Message();
}

// Pieces of SQL for the seeded tests that change the archive at random: a
// message picked at random, a stub made shown or hidden, a message merged
// into the first one or taken back out, and a raw event for a new message
// row to point at (by last_insert_rowid()).
inline const std::string kAnyMessage = "(SELECT message_id FROM message ORDER BY random() LIMIT 1)";
inline std::string ToggleStub() { return "UPDATE message SET is_stub=1-is_stub WHERE message_id=" + kAnyMessage + ";"; }
inline std::string ToggleMerged() {
  return "UPDATE message SET merged_into=CASE WHEN merged_into IS NULL THEN (SELECT MIN(message_id) FROM message) END "
         "WHERE message_id=" +
         kAnyMessage + " AND message_id<>(SELECT MIN(message_id) FROM message);";
}
inline constexpr std::string_view kNewRawEvent =
    "INSERT INTO raw_event(source, event_type, received_at, payload, payload_sha256, chain_sha256) "
    "VALUES('md_live', 'message', 1, X'00', randomblob(32), randomblob(32));";

}  // namespace pel::web::testutil
