#include <gtest/gtest.h>

#include "internal/web/browse_testutil.h"
#include "internal/web/records.h"

namespace pel::web {
namespace {

using namespace testutil;  // NOLINT: the test helpers

class FakeDesktop final : public Desktop {
 public:
  bool supported = true;
  base::Status possible;
  base::Result<bool> Autostart() override { return true; }
  base::Status AutostartPossible() override { return possible; }
  base::Status OpenStartupSettings() override { return {}; }
  base::Status SetAutostart(bool) override { return {}; }
  bool StartedByWindows() override { return false; }
  bool Supported() override { return supported; }
};

std::string Chat(int i) { return "1203630000000" + std::to_string(10000 + i) + "@g.us"; }

base::Json Notice(std::string kind, std::string text, std::string to, int64_t n = 0) {
  base::Json o = {{"kind", kind}, {"text", text}, {"to", to}};
  if (n != 0) o["n"] = n;
  return o;
}

struct Home : Browse {
  base::Json Attention() { return Get("/api/home")["attention"]; }
};

TEST_F(Home, EmptyArchive) {
  base::Json j = Get("/api/home");
  EXPECT_EQ(j["totals"]["messages"], 0);
  EXPECT_EQ(j["totals"]["kinds"]["text"], 0);
  EXPECT_EQ(j["range"], base::Json::parse(R"({"from":0,"to":0})"));
  EXPECT_EQ(j["activity"], base::Json::array());
  EXPECT_EQ(j["recent"], base::Json::array());
  EXPECT_EQ(j["media"]["saved"], 0);
  EXPECT_EQ(j["today"], 0);
  EXPECT_EQ(j["setup"]["linked"], false);
  EXPECT_EQ(j["setup"]["backupImported"], false);
  EXPECT_EQ(j["setup"]["exportImported"], false);
  EXPECT_TRUE(j["setup"].contains("backupsFound"));
  EXPECT_FALSE(j["setup"].contains("autostart"));
  EXPECT_EQ(j["link"]["state"], "off");
  // Without live capture the one notice is the link's.
  EXPECT_EQ(j["attention"],
            base::Json::array({Notice("link", "Not running. This copy was started without the WhatsApp link.",
                                      "/settings#whatsapp")}));
}

TEST_F(Home, NoticesSingularAndPlural) {
  auto live = std::make_shared<FakeLive>();
  live->status.State = listener::State::Connected;
  f.srv.LiveLink = live;
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{Chat(0), "Team"}};
  store::Media missing;
  missing.MediaType = "image";
  missing.FetchStatus = "missing_export";
  for (int i = 0; i < 3; ++i) {
    fx.msgs.push_back(Msg("p" + std::to_string(i), Chat(0), "karim", 1000 + 10 * i).Kind("image").Media(missing));
    fx.msgs.push_back(Msg("t" + std::to_string(i), Chat(0), "karim", 1001 + 10 * i, "text"));
  }
  Make(fx);
  EXPECT_EQ(Attention(), base::Json::array({Notice("missing",
                                                   "3 photos and files from chat exports aren't saved yet. An iPhone "
                                                   "backup usually has them.",
                                                   "/settings#old-messages", 3)}));
  auto candidate = [&](int i) {
    Sql("INSERT INTO link_candidate VALUES(" + std::to_string(b.msg["p" + std::to_string(i)]) + ", " +
        std::to_string(b.msg["t" + std::to_string(i)]) + ", 'describes', 1, 0.5, '{}', 'probable', 1);");
  };
  Sql("UPDATE message_media SET fetch_status='unreadable';");
  candidate(0);
  base::Json one = Attention();
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0], Notice("check",
                           "The archive has 1 question about which message describes which photos. A quick yes or "
                           "no settles each one.",
                           "/check", 1));
  EXPECT_EQ(one[1]["text"],
            "3 photos and files are in an iPhone backup but couldn't be read. Bring that backup in again to try once "
            "more; Settings says why.");
  candidate(1);
  Sql("UPDATE message_media SET fetch_status='not_imported' WHERE message_id=" + std::to_string(b.msg["p2"]) + ";");
  base::Json two = Attention();
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0]["text"],
            "The archive has 2 questions about which message describes which photos. A quick yes or no settles each "
            "one.");
  EXPECT_EQ(two[2], Notice("missing",
                           "1 photo or file wasn't brought in: a backup was read without its photos and files. Bring "
                           "it in again to save them.",
                           "/settings#old-messages", 1));

  // A paused link without an error: the label, ". " and nothing after it.
  live->status.State = listener::State::Paused;
  base::Json paused = Attention();
  EXPECT_EQ(paused.back(), Notice("link", "Saving paused. ", "/settings#whatsapp"));
}

TEST_F(Home, RecentOnlyFromTheSixtyNewest) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  // Chat 0 is kept in full and pinned but the oldest of 62; chats 1 to 61
  // take turns between "latest" and full.
  for (int i = 0; i < 62; ++i) {
    fx.chats.push_back({Chat(i), "Chat " + std::to_string(i), "group", i % 2 == 0 || i == 0 ? "full" : "latest"});
    fx.msgs.push_back(Msg("m" + std::to_string(i), Chat(i), "karim", 1000 + i, "hello"));
  }
  Make(fx);
  Sql("INSERT INTO chat_pin VALUES('" + Chat(0) + "', 1), ('" + Chat(40) + "', 2);");
  base::Json j = Get("/api/home");
  std::vector<std::string> ids;
  for (const auto& c : j["recent"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{Chat(40), Chat(60), Chat(58), Chat(56), Chat(54), Chat(52)}));
  EXPECT_EQ(j["totals"]["messages"], 62);
  EXPECT_EQ(j["totals"]["chats"], 62);
  EXPECT_EQ(j["totals"]["people"], 1);
}

// People are counted once each, with the identities merged into them, from
// the senders of shown messages other than the owner; a sender known by
// nothing is nobody.
TEST_F(Home, PeopleCountedOnceEach) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}, {"rina", "8801711000002", "Rina"}, {"ali", "8801711000003", "Ali"}};
  fx.chats = {{Chat(1), "One"}, {Chat(2), "Two"}};
  fx.msgs = {Msg("k1", Chat(1), "karim", 1000, "a"), Msg("k2", Chat(2), "karim", 1001, "b"),
             Msg("r1", Chat(1), "rina", 1002, "c"),  Msg("a1", Chat(2), "ali", 1003, "d"),
             Msg("me", Chat(1), "me", 1004, "e"),    Msg("x1", Chat(1), "", 1005, "f")};
  Make(fx);
  struct {
    std::string change;
    int people;
  } rows[] = {
      {"", 3},
      {"UPDATE identity SET merged_into='" + b.person["karim"] + "' WHERE identity_id='" + b.person["rina"] + "';", 2},
      {"UPDATE message SET is_stub=1 WHERE message_id=" + std::to_string(b.msg["a1"]) + ";", 1},
      {"UPDATE identity SET merged_into=NULL;", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.change);
    if (!row.change.empty()) Sql(row.change);
    EXPECT_EQ(Get("/api/home")["totals"]["people"], row.people);
  }
}

// The media block sums the files by saved state; files a chat not kept in full
// would still fetch count as not kept.
TEST_F(Home, MediaBlockSums) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{Chat(0), "Full", "group", "full"}, {Chat(1), "Latest", "group", "latest"}};
  struct File {
    const char* status;
    int chat;
  };
  const File files[] = {{"stored", 0},         {"stored", 1},         {"pending", 0},      {"retry_requested", 0},
                        {"pending", 1},        {"released", 1},       {"not_imported", 1}, {"not_imported", 0},
                        {"missing_export", 0}, {"missing_export", 1}, {"unreadable", 0},   {"expired", 0},
                        {"not_on_phone", 1},   {"unrecoverable", 0},  {"not_in_backup", 0}};
  int i = 0;
  for (const File& f : files) {
    store::Media m;
    m.MediaType = "image";
    m.FetchStatus = f.status;
    fx.msgs.push_back(Msg("f" + std::to_string(i), Chat(f.chat), "karim", 1000 + i).Kind("image").Media(m));
    ++i;
  }
  Make(fx);
  EXPECT_EQ(Get("/api/home")["media"], base::Json::parse(R"({"saved":2,"waiting":2,"notYet":3,"unreadable":1,)"
                                                         R"("lost":4,"notKept":3,"bytes":0})"));
}

// A home page that fails to read is answered as an error, never kept as an
// empty page; once one has been made, a later failure answers that one.
TEST_F(Home, FailedReadIsNeverKept) {
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{Chat(0), "Team", "group", "full"}};
  fx.msgs = {Msg("m", Chat(0), "karim", 1000, "hello")};
  Make(fx);
  // The recent chats read this table; without it their read fails.
  Sql("ALTER TABLE chat_keep_held RENAME TO chat_keep_held_away;");
  EXPECT_EQ(Get("/api/home", 500)["error"],
            "Something went wrong reading the archive. Try again; if it keeps happening, restart Pellistan.");
  EXPECT_EQ(Get("/api/chats", 500).size(), 1u);
  Sql("ALTER TABLE chat_keep_held_away RENAME TO chat_keep_held;");
  base::Json good = Get("/api/home");
  ASSERT_EQ(good["recent"].size(), 1u);
  ASSERT_EQ(Get("/api/chats").size(), 1u);

  Sql("ALTER TABLE chat_keep_held RENAME TO chat_keep_held_away;");
  EXPECT_EQ(Get("/api/home")["recent"], good["recent"]) << "the older page, not an empty one";
  EXPECT_EQ(Get("/api/chats").size(), 1u) << "the older list";
  Sql("ALTER TABLE chat_keep_held_away RENAME TO chat_keep_held;");
}

TEST_F(Home, SetupAndToday) {
  auto desk = std::make_shared<FakeDesktop>();
  f.srv.Desktop = desk;
  EXPECT_EQ(Get("/api/home")["setup"]["autostart"], true);
  desk->possible = base::Fail(base::Error(kRunningFromTemp, "from /tmp/x"));
  EXPECT_FALSE(Get("/api/home")["setup"].contains("autostart")) << "a step that can't work isn't offered";
  desk->possible = base::Fail("the program's own file can't be found");
  EXPECT_EQ(Get("/api/home")["setup"]["autostart"], true) << "only a temporary folder is known to stop it";
  desk->possible = {};
  desk->supported = false;
  EXPECT_FALSE(Get("/api/home")["setup"].contains("autostart"));

  auto live = std::make_shared<FakeLive>();
  f.srv.LiveLink = live;
  struct row {
    listener::State state;
    std::string account;
    bool linked;
  };
  // A copy never linked that can't reach WhatsApp is not linked.
  for (const auto& r : std::vector<row>{{listener::State::Connected, "", true},
                                        {listener::State::Disconnected, "", false},
                                        {listener::State::Disconnected, "8801711000001", true},
                                        {listener::State::Connecting, "", false},
                                        {listener::State::Connecting, "8801711000001", true},
                                        {listener::State::NeedsPairing, "8801711000001", false}}) {
    SCOPED_TRACE(std::string(listener::StateName(r.state)) + " " + r.account);
    live->status.State = r.state;
    live->status.Account = r.account;
    EXPECT_EQ(Get("/api/home")["setup"]["linked"], r.linked);
  }

  Sql("INSERT INTO import_run(kind, path, started_at, finished_at, stats) VALUES('export', 'x', 1, 2, '{}'), "
      "('ios_backup', 'y', 1, NULL, '{}');");
  base::Json setup = Get("/api/home")["setup"];
  EXPECT_EQ(setup["exportImported"], true);
  EXPECT_EQ(setup["backupImported"], false);  // not finished

  int64_t off = localOffsetMS(), now = base::NowMS();
  int64_t start = (now + off) / 86'400'000 * 86'400'000 - off;
  Table fx;
  fx.people = {{"karim", "8801711000001", "Karim"}};
  fx.chats = {{Chat(0), "Team"}};
  fx.msgs = {Msg("before", Chat(0), "karim", start - 1, "x"), Msg("at", Chat(0), "karim", start, "y"),
             Msg("stub", Chat(0), "karim", start + 1).Stub()};
  Make(fx);
  EXPECT_EQ(Get("/api/home")["today"], 1);
}

}  // namespace
}  // namespace pel::web
