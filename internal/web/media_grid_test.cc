#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>
#include <random>
#include <sstream>

#include "internal/web/browse_testutil.h"
#include "internal/web/pages.h"
#include "internal/web/testutil/api.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

const std::string kG = "120363000000000001@g.us";
const std::string kL = "120363000000000002@g.us";

store::Media File(std::string type, std::string mime, std::string status = "") {
  store::Media m;
  m.MediaType = std::move(type);
  m.Mime = std::move(mime);
  m.FetchStatus = std::move(status);
  return m;
}

struct MediaGrid : Browse {
  std::vector<std::string> Keys(const base::Json& items) {
    std::map<int64_t, std::string> byID;
    for (const auto& [k, id] : b.msg) byID[id] = k;
    std::vector<std::string> out;
    for (const auto& m : items) out.push_back(byID[m["id"].get<int64_t>()]);
    return out;
  }
};

TEST_F(MediaGrid, KindsStatesAndCounts) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{kG, "Team"}, {kL, "Later", "group", "latest"}};
  fx.objects = {{"p", "photo", "image/jpeg"}, {"s", "sticker", "image/webp"},  {"v", "video", "video/mp4"},
                {"a", "voice", "audio/ogg"},  {"d", "doc", "application/pdf"}, {"l", "latest", "image/jpeg"}};
  fx.msgs = {
      Msg("photo", kG, "karim", 1000).Kind("image").Media(File("image", "image/jpeg")).File("p"),
      Msg("sticker", kG, "karim", 2000).Kind("sticker").Media(File("sticker", "image/webp")).File("s"),
      Msg("video", kG, "karim", 3000).Kind("video").Media(File("video", "video/mp4")).File("v"),
      Msg("voice", kG, "karim", 4000).Kind("ptt").Media(File("audio", "audio/ogg")).File("a"),
      Msg("doc", kG, "karim", 5000).Kind("document").Media(File("document", "application/pdf")).File("d"),
      Msg("pending", kG, "karim", 6000).Kind("image").Media(File("image", "image/jpeg")),
      Msg("unread", kG, "karim", 6500).Kind("image").Media(File("image", "image/jpeg", "unreadable")),
      Msg("expired", kG, "karim", 7000).Kind("video").Media(File("video", "video/mp4")),
      Msg("latest", kL, "karim", 8000).Kind("image").Media(File("image", "image/jpeg")).File("l"),
      Msg("latestPending", kL, "karim", 8500).Kind("image").Media(File("image", "image/jpeg")),
      Msg("text", kG, "karim", 9000, "no file"),
  };
  Make(fx);
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [&](store::Tx& tx) {
    return tx.Conn().Exec("UPDATE message_media SET fetch_status='expired' WHERE message_id=?", b.msg["expired"]);
  }));
  struct row {
    std::string query;
    std::vector<std::string> keys;
  };
  const std::vector<row> rows = {
      {"", {"video", "sticker", "photo"}},  // stored photos and videos of chats kept in full, newest first
      {"?kinds=voice", {"voice"}},
      {"?kinds=file", {"doc"}},
      {"?kinds=nonsense", {"doc", "voice", "video", "sticker", "photo"}},
      {"?kinds=photo,nonsense", {"sticker", "photo"}},
      {"?all=1", {"expired", "unread", "pending", "video", "sticker", "photo"}},
      {"?all=yes", {"video", "sticker", "photo"}},
      {"?before=abc", {"video", "sticker", "photo"}},
      {"?before=2000:" + std::to_string(b.msg["sticker"]), {"photo"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    base::Json j = Get("/api/media" + r.query);
    EXPECT_EQ(Keys(j["items"]), r.keys);
    EXPECT_EQ(j["more"], false);
  }
  // The counts ignore the kinds shown, but keep the rest of the filter.
  base::Json counts = base::Json::parse(R"({"photo":2,"video":1,"voice":1,"file":1,"missing":2,"gone":1})");
  EXPECT_EQ(Get("/api/media")["counts"], counts);
  EXPECT_EQ(Get("/api/media?kinds=voice")["counts"], counts);
  base::Json none = base::Json::parse(R"({"photo":0,"video":0,"voice":0,"file":0,"missing":0,"gone":0})");
  // Without a filter, or with chats alone, the kept totals answer; any other
  // filter counts the messages it finds: both give the same.
  struct {
    std::string query;
    const base::Json& want;
  } filters[] = {{"?from=2999-01-01", none},
                 {"?from=1969-12-30", counts},
                 {"?chats=" + kG, counts},
                 {"?chats=" + kL, none},
                 {"?chats=" + kG + "&from=1969-12-30", counts},
                 {"?people=" + b.person["karim"], counts}};
  for (const auto& r : filters) {
    SCOPED_TRACE(r.query);
    EXPECT_EQ(Get("/api/media" + r.query)["counts"], r.want);
  }
}

TEST_F(MediaGrid, PagesOf120) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{kG, "Team"}};
  for (int i = 0; i < 121; ++i) {
    std::string k = "p" + std::to_string(i);
    fx.objects.push_back({k, "photo " + k, "image/jpeg"});
    // Pairs share a time, so that the page turns inside a pair.
    fx.msgs.push_back(Msg(k, kG, "karim", 1000 + i / 2).Kind("image").Media(File("image", "image/jpeg")).File(k));
  }
  Make(fx);
  base::Json first = Get("/api/media");
  EXPECT_EQ(first["items"].size(), 120u);
  EXPECT_EQ(first["more"], true);
  const auto& edge = first["items"].back();
  base::Json second = Get("/api/media?before=" + std::to_string(edge["ts"].get<int64_t>()) + ":" +
                          std::to_string(edge["id"].get<int64_t>()));
  EXPECT_EQ(second["items"].size(), 1u);
  EXPECT_EQ(second["more"], false);
  std::set<int64_t> seen;
  for (const auto* page : {&first, &second})
    for (const auto& m : (*page)["items"]) seen.insert(m["id"].get<int64_t>());
  EXPECT_EQ(seen.size(), 121u);
  // Newest first, a shared time by the larger id first.
  EXPECT_EQ(first["items"][1]["id"], b.msg["p119"]);
  EXPECT_EQ(first["items"][2]["id"], b.msg["p118"]);
}

// A grid of 400 messages in two chats kept in full and one kept "latest":
// every kind, stored and pending files, three messages to each time, ids in
// no order of time (as after an import of older messages), stubs, an export
// copy merged into its live copy, captions to search for.
struct GridPlans : MediaGrid {
  const std::string kH = "120363000000000003@g.us";
  void SetUp() override {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}};
    fx.chats = {{kG, "Team"}, {kH, "Helpers"}, {kL, "Later", "group", "latest"}};
    fx.objects = {{"p", "photo", "image/jpeg"},
                  {"v", "video", "video/mp4"},
                  {"a", "voice", "audio/ogg"},
                  {"d", "doc", "application/pdf"}};
    const std::vector<std::pair<std::string, std::string>> kinds = {{"image", "p"}, {"sticker", "p"}, {"video", "v"},
                                                                    {"gif", "v"},   {"ptt", "a"},     {"document", "d"},
                                                                    {"text", ""},   {"image", "p"}};
    for (int i = 0; i < 400; ++i) {
      const auto& [kind, object] = kinds[i % kinds.size()];
      std::string chat = i % 17 == 0 ? kL : i % 5 == 0 ? kH : kG;
      auto m = Msg("m" + std::to_string(i), chat, i % 2 ? "karim" : "me", 1000 + (i * 137 % 400 / 3) * 10);
      m.Kind(kind);
      if (i % 6 == 0) m.Caption("the fridge again");
      if (!object.empty()) {
        m.Media(File(kind == "ptt" ? "audio" : kind, "application/octet-stream"));
        if (i % 7 != 3) m.File(object);
      }
      fx.msgs.push_back(std::move(m));
    }
    Make(fx);
    Sql("UPDATE message SET is_stub=1 WHERE message_id IN (" + std::to_string(b.msg["m3"]) + "," +
        std::to_string(b.msg["m100"]) + ");" + "UPDATE message SET merged_into=" + std::to_string(b.msg["m201"]) +
        " WHERE message_id=" + std::to_string(b.msg["m200"]) + ";");
  }

  // Every id the filter finds, newest first, with its time: what the grid
  // shows when read whole.
  std::vector<std::pair<int64_t, int64_t>> Whole(sqlite::Conn& c, const filter& fl, bool all) {
    Clause w = fl.where("");
    auto st = c.Prepare(
        "SELECT m.message_id, m.ts_sent FROM v_message m JOIN message_media mm ON "
        "mm.message_id=m.message_id" +
        w.sql + (all ? "" : " AND mm.fetch_status='stored'") + " ORDER BY m.ts_sent DESC, m.message_id DESC");
    EXPECT_TRUE(st);
    std::vector<std::pair<int64_t, int64_t>> out;
    if (!st) return out;
    bindArgs(*st, w.args);
    while (auto more = st->Step()) {
      if (!*more) break;
      out.emplace_back(st->Int(0), st->Int(1));
    }
    return out;
  }
};

struct gridCase {
  std::string label;
  filter fl;
  bool all = false;
  size_t atLeast = 1;  // the whole list is at least this long
};

std::vector<gridCase> gridCases(const std::string& g, const std::string& h, const std::string& karim) {
  const std::vector<std::string> pv = {"photo", "video"};
  return {
      {"photos and videos", {.kinds = pv}, false, 100},
      {"every status", {.kinds = pv}, true, 150},
      {"voice notes", {.kinds = {"voice"}}, false, 20},
      {"files", {.kinds = {"file"}}, false, 20},
      {"no known kind", {.kinds = {"nonsense"}}, false, 150},
      {"deleted", {.kinds = {"deleted"}}, false, 0},
      {"one chat", {.chats = {h}, .kinds = pv}, false, 20},
      {"two chats", {.chats = {g, h}, .kinds = pv}, false, 100},
      {"a chat kept latest", {.chats = {kL}, .kinds = pv}, true, 0},
      {"one person", {.senders = {karim}, .kinds = pv}, false, 50},
      {"the owner in one chat", {.senders = {"me"}, .chats = {g}, .kinds = pv}, true, 50},
      {"words", {.q = "fridge", .kinds = pv}, false, 20},
      {"words in one chat", {.q = "fridge", .chats = {h}, .kinds = pv}, true, 5},
      {"days", {.from = localDay("1969-12-30"), .to = localDay("1970-01-02"), .kinds = pv}, false, 100},
  };
}

// Each plan, paged 7 at a time across times that three messages share, lists
// exactly what the filter finds, each once, newest first; so does the plan
// the totals choose, a probe so short that it keeps falling back, and windows
// so short that they keep growing, some ending amid a time's three messages.
TEST_F(GridPlans, EveryPlanPagesAlike) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  struct plan {
    std::string label;
    std::optional<gridPlan> plan;
    int64_t probe = kGridProbe;
    int64_t page = 7;
  };
  const std::vector<plan> plans = {{"sorted", gridPlan::sorted},
                                   {"walk", gridPlan::walk},
                                   {"probe", gridPlan::probe},
                                   {"short probe", gridPlan::probe, 10},
                                   {"windows", gridPlan::windows},
                                   {"short windows", gridPlan::windows, 10},
                                   {"windows from one entry", gridPlan::windows, 1},
                                   {"short windows, pages of 2", gridPlan::windows, 3, 2},
                                   {"chosen", std::nullopt}};
  for (const auto& row : gridCases(kG, kH, b.person["karim"])) {
    SCOPED_TRACE(row.label);
    auto whole = Whole(**c, row.fl, row.all);
    EXPECT_GE(whole.size(), row.atLeast);
    std::vector<int64_t> want;
    std::map<int64_t, int64_t> ts;
    for (auto [id, t] : whole) {
      want.push_back(id);
      ts[id] = t;
    }
    // The words read from every message's index, and from the index of the
    // messages with files alone, as the grid reads them.
    for (bool withFiles : {false, true}) {
      SCOPED_TRACE(withFiles ? "words of the messages with files" : "words of every message");
      filter fl = row.fl;
      fl.withFiles = withFiles;
      for (const auto& p : plans) {
        SCOPED_TRACE(p.label);
        std::vector<int64_t> got;
        std::optional<cursor> before;
        for (int pages = 0; pages < 400; ++pages) {
          auto ids = mediaGridPage(**c, fl, row.all, before, p.page, p.plan, p.probe);
          ASSERT_TRUE(ids) << ids.error().Message();
          got.insert(got.end(), ids->begin(), ids->end());
          if (static_cast<int64_t>(ids->size()) < p.page) break;
          before = cursor{ts[ids->back()], ids->back()};
        }
        EXPECT_EQ(got, want);
      }
    }
  }
}

// The grid's answers page for page: every item once, newest first, "more" on
// all pages but the last.
TEST_F(GridPlans, AnswersPageThroughTheWhole) {
  struct row {
    std::string query;
    filter fl;
    bool all = false;
  };
  const std::vector<row> rows = {
      {"", {.kinds = {"photo", "video"}}},
      {"?all=1", {.kinds = {"photo", "video"}}, true},
      {"?q=fridge&all=1&kinds=photo,video,file", {.q = "fridge", .kinds = {"photo", "video", "file"}}, true},
      {"?chats=" + kG, {.chats = {kG}, .kinds = {"photo", "video"}}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    std::vector<int64_t> want;
    {
      // Read before the pages are asked: a request's thread holds one connection.
      auto c = f.srv.DB->Read(base::Context());
      ASSERT_TRUE(c);
      for (auto [id, t] : Whole(**c, r.fl, r.all)) want.push_back(id);
    }
    std::vector<int64_t> got;
    std::string target = "/api/media" + r.query;
    for (int pages = 0; pages < 10; ++pages) {
      base::Json j = Get(target);
      const auto& items = j["items"];
      for (const auto& m : items) got.push_back(m["id"].get<int64_t>());
      EXPECT_EQ(j["more"], got.size() < want.size());
      if (j["more"] != true || items.empty()) break;
      std::string sep = r.query.empty() ? "?" : "&";
      target = "/api/media" + r.query + sep + "before=" + std::to_string(items.back()["ts"].get<int64_t>()) + ":" +
               std::to_string(items.back()["id"].get<int64_t>());
    }
    EXPECT_EQ(got, want);
  }
}

// The counts of a filter with words are those of the files of the messages it
// finds: stored ones by kind, the missing and the gone; the words' matches
// are read in a join of their own, the other terms tested as before.
TEST_F(GridPlans, CountsOfWordsAreThoseOfTheFilesFound) {
  Sql("UPDATE message_media SET fetch_status='expired' WHERE message_id % 11 = 0;"
      "UPDATE message_media SET fetch_status='unreadable' WHERE message_id % 13 = 0;"
      "INSERT INTO message_text(message_id, body) SELECT message_id, 'the fridge motor' FROM message WHERE "
      "message_id % 9 = 0 ON CONFLICT(message_id) DO UPDATE SET body=excluded.body;"
      "INSERT INTO message_entity SELECT message_id, 'barcode', '1234567AB1234' FROM message WHERE "
      "message_id % 4 = 0;");
  struct row {
    std::string query;
    filter fl;
  };
  const std::string karim = b.person["karim"];
  const std::vector<row> rows = {
      {"q=fridge", {.q = "fridge"}},
      {"q=FRIDGE%20again", {.q = "FRIDGE again"}},
      {"q=%22the%20fridge%22", {.q = "\"the fridge\""}},
      {"q=fridge&people=" + karim, {.q = "fridge", .senders = {karim}}},
      {"q=fridge&chats=" + kH, {.q = "fridge", .chats = {kH}}},
      {"q=fridge%201234567AB1234", {.q = "fridge 1234567AB1234"}},
      {"q=1234567AB1234", {.q = "1234567AB1234"}},
      {"q=ag", {.q = "ag"}},
      {"q=fridge%20ag", {.q = "fridge ag"}},
      {"q=nowhere", {.q = "nowhere"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.query);
    Clause w = r.fl.where();
    std::map<std::string, int64_t> want = {{"photo", 0}, {"video", 0},   {"voice", 0},
                                           {"file", 0},  {"missing", 0}, {"gone", 0}};
    const std::map<std::string, std::string> kindOf = {{"image", "photo"},  {"sticker", "photo"}, {"video", "video"},
                                                       {"gif", "video"},    {"ptt", "voice"},     {"audio", "voice"},
                                                       {"document", "file"}};
    {
      // Read before the page is asked: a request's thread holds one connection.
      auto c = f.srv.DB->Read(base::Context());
      ASSERT_TRUE(c);
      auto st = (*c)->Prepare(
          "SELECT m.kind, mm.fetch_status FROM v_message m JOIN message_media mm ON "
          "mm.message_id=m.message_id" +
          w.sql);
      ASSERT_TRUE(st);
      bindArgs(*st, w.args);
      while (auto more = st->Step()) {
        if (!*more) break;
        const std::string kind = st->Text(0), status = st->Text(1);
        if (status == "stored" && kindOf.contains(kind)) ++want[kindOf.at(kind)];
        if (status == "pending" || status == "unreadable") ++want["missing"];
        if (status == "expired") ++want["gone"];
      }
    }
    base::Json got = Get("/api/media?" + r.query)["counts"];
    for (const auto& [name, n] : want) EXPECT_EQ(got[name], n) << name;
  }
}

// The kept keys answer every page and count of a filter of words as the
// archive does, after seeded sequences of every change they follow: new
// messages with files and without, files fetched, lost and taken away, stubs,
// merges, moves to another chat, kinds, deletes, texts changed, and chats
// kept in full or not.
TEST_F(GridPlans, KeptKeysAnswerAsTheArchive) {
  mediaKeys keys;
  auto fromArchive = [&](sqlite::Conn& c, const filter& fl, bool all, const std::optional<cursor>& before) {
    gridAnswer a;
    auto ids = mediaGridPage(c, fl, all, before, 7);
    EXPECT_TRUE(ids) << ids.error().Message();
    if (ids) a.ids = *ids;
    filter counted = fl;
    counted.kinds.clear();
    Clause q = mediaCounts(counted);
    auto st = c.Prepare(q.sql);
    EXPECT_TRUE(st) << st.error().Message();
    if (!st) return a;
    bindArgs(*st, q.args);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    a.counts = {{"photo", st->Int(0)}, {"video", st->Int(1)},   {"voice", st->Int(2)},
                {"file", st->Int(3)},  {"missing", st->Int(4)}, {"gone", st->Int(5)}};
    return a;
  };
  const std::vector<std::string> pv = {"photo", "video"};
  struct row {
    std::string label;
    filter fl;
    bool all = false;
  };
  const std::vector<row> rows = {
      {"words", {.q = "fridge", .kinds = pv}},
      {"words, every status", {.q = "fridge", .kinds = pv}, true},
      {"two words", {.q = "FRIDGE again", .kinds = pv}},
      {"a phrase", {.q = "\"the fridge\"", .kinds = {"voice", "file"}}},
      {"words in one chat", {.q = "fridge", .chats = {kH}, .kinds = pv}},
      {"words of a chat kept latest", {.q = "fridge", .chats = {kL}, .kinds = pv}, true},
      {"words, no known kind", {.q = "fridge", .kinds = {"nonsense"}}},
      {"words, text and other kinds", {.q = "fridge", .kinds = {"text", "other"}}, true},
      {"words found nowhere", {.q = "nowhere", .kinds = pv}},
  };
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& r : rows) {
      SCOPED_TRACE(r.label);
      filter fl = r.fl;
      fl.withFiles = true;
      std::optional<cursor> before;
      for (int pages = 0; pages < 100; ++pages) {
        reader rd(f.srv.DB, base::Context());
        ASSERT_TRUE(rd.snapshot());
        auto c = rd.conn();
        ASSERT_TRUE(c);
        auto kept = mediaGridFromKeys(keys, **c, f.srv.DB, fl, r.all, before, 7);
        if (!kept) {
          // The keys are first read in the background.
          keys.settle();
          kept = mediaGridFromKeys(keys, **c, f.srv.DB, fl, r.all, before, 7);
        }
        ASSERT_TRUE(kept) << "the keys didn't answer";
        gridAnswer want = fromArchive(**c, fl, r.all, before);
        ASSERT_EQ(kept->ids, want.ids) << "page " << pages;
        ASSERT_EQ(kept->counts, want.counts) << "page " << pages;
        if (kept->ids.size() < 7) break;
        auto ts = (*c)->QueryInt("SELECT ts_sent FROM message WHERE message_id=?", kept->ids.back());
        ASSERT_TRUE(ts);
        before = cursor{*ts, kept->ids.back()};
      }
    }
  };
  check("as made");
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    for (int round = 0; round < 12; ++round) {
      auto write = [&](const std::string& sql) {
        auto s = f.srv.DB->Write(base::Context(), [&](store::Tx& tx) { return tx.Conn().ExecScript(sql); });
        ASSERT_TRUE(s) << s.error().Message() << "\n" << sql;
      };
      write([&] {
        std::string sql;
        const std::string& any = testutil::kAnyMessage;
        for (int op = 0; op < 6; ++op) {
          switch (pick(10)) {
            case 0:
              sql +=
                  "UPDATE message_media SET fetch_status=CASE fetch_status WHEN 'stored' THEN 'expired' WHEN "
                  "'expired' THEN 'pending' ELSE 'stored' END WHERE message_id=" +
                  any + ";";
              break;
            case 1:
              sql += "DELETE FROM message_media WHERE message_id=" + any + ";";
              break;
            case 2:
              sql +=
                  "INSERT OR IGNORE INTO message_media(message_id, media_type, fetch_status) SELECT message_id, "
                  "'image', 'stored' FROM message WHERE message_id=" +
                  any + ";";
              break;
            case 3:
              sql += testutil::ToggleStub();
              break;
            case 4:
              sql += testutil::ToggleMerged();
              break;
            case 5:
              sql += "UPDATE message SET chat_id='" + std::string(pick(2) ? kH : kG) + "' WHERE message_id=" + any +
                     " AND NOT EXISTS (SELECT 1 FROM message x WHERE x.chat_id IN ('" + kH + "','" + kG +
                     "') AND x.stanza_id=message.stanza_id AND x.message_id<>message.message_id);";
              break;
            case 6:
              sql +=
                  "UPDATE message SET kind=CASE kind WHEN 'image' THEN 'video' WHEN 'video' THEN 'document' ELSE "
                  "'image' END, ts_sent=ts_sent+10 WHERE message_id=" +
                  any + ";";
              break;
            case 7:
              sql +=
                  "UPDATE message_text SET caption=CASE WHEN caption IS NULL THEN 'a fridge again' END WHERE "
                  "message_id=" +
                  any + ";";
              break;
            case 8:
              sql += "INSERT INTO chat_keep(chat_id, mode, set_at, set_by) VALUES('" + std::string(pick(2) ? kH : kL) +
                     "', '" + (pick(2) ? "full" : "latest") +
                     "', 1, 'you') ON CONFLICT(chat_id) DO UPDATE SET "
                     "mode=excluded.mode;";
              break;
            default: {  // a message with its file and text, or one taken away with all it has
              if (pick(2)) {
                sql += std::string(testutil::kNewRawEvent) +
                       "INSERT INTO message(chat_id, stanza_id, from_me, kind, ts_sent, ts_archived, source, raw_id) "
                       "VALUES('" +
                       kG + "', 'K" + std::to_string(seed) + "-" + std::to_string(round) + "-" + std::to_string(op) +
                       "', 1, 'image', " + std::to_string(1000 + pick(50) * 10) +
                       ", 1, 'md_live', last_insert_rowid());"
                       "INSERT INTO message_text(message_id, caption) VALUES(last_insert_rowid(), 'new fridge');"
                       "INSERT INTO message_media(message_id, media_type, fetch_status) VALUES((SELECT MAX(message_id) "
                       "FROM message), 'image', 'stored');";
              } else {
                // One of the messages added here, which nothing else names.
                const std::string id =
                    "(SELECT MAX(message_id) FROM message WHERE stanza_id LIKE 'K%' AND message_id "
                    "NOT IN (SELECT merged_into FROM message WHERE merged_into IS NOT NULL))";
                sql += "CREATE TEMP TABLE IF NOT EXISTS gone(id); DELETE FROM gone; INSERT INTO gone SELECT " + id +
                       ";"
                       "DELETE FROM message_media WHERE message_id IN (SELECT id FROM gone);"
                       "DELETE FROM message_text WHERE message_id IN (SELECT id FROM gone);"
                       "DELETE FROM message WHERE message_id IN (SELECT id FROM gone);";
              }
            }
          }
        }
        return sql;
      }());
      check("seed " + std::to_string(seed) + ", round " + std::to_string(round));
      if (HasFailure()) return;
    }
  }
}

// Many stored photos in one chat, a few voice notes, a small second chat.
struct GridChoice : MediaGrid {
  const std::string kH = "120363000000000003@g.us";
  void SetUp() override {
    Table fx;
    fx.people = {{"karim", "8801711000001", "Karim"}};
    fx.chats = {{kG, "Team"}, {kH, "Helpers"}};
    fx.objects = {{"p", "photo", "image/jpeg"}, {"a", "voice", "audio/ogg"}};
    for (int i = 0; i < 200; ++i)
      fx.msgs.push_back(Msg("p" + std::to_string(i), kG, "karim", 1000 + i)
                            .Kind("image")
                            .Media(File("image", "image/jpeg"))
                            .File("p"));
    for (int i = 0; i < 5; ++i)
      fx.msgs.push_back(
          Msg("a" + std::to_string(i), kG, "karim", 500 + i).Kind("ptt").Media(File("audio", "audio/ogg")).File("a"));
    for (int i = 0; i < 20; ++i)
      fx.msgs.push_back(Msg("t" + std::to_string(i), kG, "me", 700 + i, "words " + std::to_string(i)));
    for (int i = 0; i < 3; ++i)
      fx.msgs.push_back(Msg("h" + std::to_string(i), kH, "karim", 900 + i)
                            .Kind("image")
                            .Media(File("image", "image/jpeg"))
                            .File("p"));
    Make(fx);
  }
};

// Many candidates against the messages a walk passes: the walk; few: read
// them and sort; none: nothing to read, words or not; other words: windows; a
// filter the totals can't count: the probe.
TEST_F(GridChoice, PlanFromTheCandidates) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  const std::vector<std::string> pv = {"photo", "video"};
  struct row {
    std::string label;
    filter fl;
    bool all;
    gridPlan want;
  };
  const std::vector<row> rows = {
      {"photos of the whole archive", {.kinds = pv}, false, gridPlan::walk},
      {"files of every status", {.kinds = pv}, true, gridPlan::walk},
      {"the few voice notes", {.kinds = {"voice"}}, false, gridPlan::sorted},
      {"no file of the kind", {.kinds = {"file"}}, false, gridPlan::none},
      {"no stored file of the kind", {.kinds = {"file"}}, true, gridPlan::none},
      {"the chat of many photos", {.chats = {kG}, .kinds = pv}, false, gridPlan::walk},
      {"the chat of three", {.chats = {kH}, .kinds = pv}, false, gridPlan::sorted},
      {"words", {.q = "words", .kinds = pv}, false, gridPlan::windows},
      {"words in the chat of three", {.q = "words", .chats = {kH}, .kinds = pv}, false, gridPlan::windows},
      {"words where no file is of the kind", {.q = "words", .kinds = {"file"}}, false, gridPlan::none},
      {"words of a person", {.q = "words", .senders = {b.person["karim"]}, .kinds = pv}, false, gridPlan::windows},
      {"a person", {.senders = {b.person["karim"]}, .kinds = pv}, false, gridPlan::probe},
      {"days", {.from = localDay("1970-01-01"), .kinds = pv}, false, gridPlan::probe},
      {"deleted messages", {.kinds = {"deleted"}}, false, gridPlan::probe},
      {"codes", {.kinds = pv, .codes = true}, false, gridPlan::probe},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(mediaGridPlan(**c, r.fl, r.all), r.want);
  }
}

// The walk and the probe go down the time index (the chat's, for one chat) in
// the page's order, without sorting what they find, and so does the measure
// of a window; no plan reads every message, and a window's page reads the
// words' matches only within its ids.
TEST_F(GridChoice, PlansWalkAnIndex) {
  auto c = f.srv.DB->Read(base::Context());
  ASSERT_TRUE(c);
  static const RE2 scan(R"(^SCAN (m|mm|message|v_message)\b)");
  const std::vector<std::string> pv = {"photo", "video"};
  struct row {
    std::string label;
    filter fl;
    gridPlan plan;
    std::string index;  // what the walk goes down; "" for the sorted plan
  };
  const std::vector<row> rows = {
      {"walk", {.kinds = pv}, gridPlan::walk, "m_ts"},
      {"walk of one chat", {.chats = {kG}, .kinds = pv}, gridPlan::walk, "m_chat_ts"},
      {"probe", {.q = "words", .kinds = pv}, gridPlan::probe, "m_ts"},
      {"probe of one chat", {.q = "words", .chats = {kG}, .kinds = pv}, gridPlan::probe, "m_chat_ts"},
      {"sorted", {.kinds = {"voice"}}, gridPlan::sorted, ""},
      {"windows", {.q = "words", .kinds = pv}, gridPlan::windows, "m_ts"},
      {"windows of one chat", {.q = "words", .chats = {kG}, .kinds = pv}, gridPlan::windows, "m_chat_ts"},
      {"windows of a short word and a code", {.q = "wo 1234567AB1234", .kinds = pv}, gridPlan::windows, "m_ts"},
  };
  for (const auto& r : rows) {
    for (const auto& before : {std::optional<cursor>(), std::optional<cursor>(cursor{1100, 5})}) {
      SCOPED_TRACE(r.label + (before ? " from a cursor" : ""));
      Clause q = mediaGridIDs(r.fl, false, before, r.plan, kGridPage + 1, kGridProbe, gridWindow{100, 200, 1100});
      std::string plan = QueryPlan(**c, q.sql, q.args);
      std::istringstream lines(plan);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_FALSE(RE2::PartialMatch(line, scan)) << line << "\n" << plan;
        // The full-text table's plan shows a range of ids as "><".
        if (r.plan == gridPlan::windows && line.find("message_fts_tri") != std::string::npos) {
          EXPECT_NE(line.find("><"), std::string::npos) << line << "\n" << plan;
        }
      }
      if (r.index.empty()) continue;
      if (r.plan == gridPlan::windows) {
        Clause m = mediaGridWindow(r.fl, before, kGridProbe);
        plan = QueryPlan(**c, m.sql, m.args);
      }
      EXPECT_TRUE(RE2::PartialMatch(plan, "(SCAN|SEARCH) w USING (COVERING )?INDEX " + r.index + "\\b")) << plan;
      if (r.plan == gridPlan::walk) {
        EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << plan;
      }
    }
  }
}

}  // namespace
}  // namespace pel::web
