#include <gtest/gtest.h>

#include <atomic>

#include "internal/store/keep.h"
#include "internal/store/roles.h"
#include "internal/web/browse_testutil.h"
#include "internal/web/testutil.h"

namespace pel::web {
namespace {

using testutil::AddMsg;
using testutil::Decode;
using testutil::Own;

struct ChatActions : ::testing::Test {
  testutil::Fixture f;
  std::shared_ptr<testutil::FakeCases> cases = std::make_shared<testutil::FakeCases>();
  void SetUp() override {
    f.srv.Cases = cases;
    AddMsg(*f.srv.DB, {.chat = "g1@g.us"});
    ASSERT_TRUE(f.srv.DB->Write(base::Context(), [](store::Tx& tx) {
      return tx.Conn().Exec("INSERT INTO chat_alias(alias, chat_id) VALUES('export:team', 'g1@g.us')");
    }));
  }
  Response Post(std::string_view path, std::string body) { return f.Do(Own("POST", path, std::move(body))); }
  std::string Q(std::string_view sql) {
    auto c = f.srv.DB->Read(base::Context());
    EXPECT_TRUE(c);
    auto v = (*c)->QueryText(sql);
    return v ? *v : "<none>";
  }
};

TEST_F(ChatActions, Validation) {
  struct row {
    std::string path, body;
    int status;
    std::string error;
  };
  const std::vector<row> rows = {
      {"/api/chat/keep", "{bad", 400, "Nothing to change."},
      {"/api/chat/keep", R"({"mode":"full"})", 400, "Nothing to change."},
      {"/api/chat/keep", R"({"id":"g1@g.us","mode":"FULL"})", 400, "Nothing to change."},
      {"/api/chat/keep", R"({"id":"g1@g.us"})", 400, "Nothing to change."},
      {"/api/chat/keep", R"({"id":5,"mode":"full"})", 400, "Nothing to change."},
      {"/api/chat/keep", R"({"id":"nobody@s.whatsapp.net","mode":"full"})", 404,
       "There's no such chat in the archive."},
      {"/api/chat/role", "[]", 400, "Nothing to change."},
      {"/api/chat/role", R"({"role":"tests"})", 400, "Nothing to change."},
      {"/api/chat/role", R"({"id":"g1@g.us","role":"boss"})", 400, "unknown role"},
      {"/api/chat/role", R"({"id":"g1@g.us","role":"Tests"})", 400, "unknown role"},
      {"/api/chat/pin", R"({"on":true})", 400, "Nothing to change."},
      {"/api/chat/pin", R"({"id":"g1@g.us","on":"yes"})", 400, "Nothing to change."},
      {"/api/chat/history", R"({})", 400, "bad request"},
      {"/api/chat/history", "nope", 400, "bad request"},
      {"/api/chat/history", R"({"id":"g1@g.us"})", 409, "The WhatsApp link isn't running in this copy."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path + " " + r.body);
    Response w = Post(r.path, r.body);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(Decode(w)["error"], r.error);
  }
  EXPECT_EQ(
      Q("SELECT COUNT(*) FROM chat_keep") + Q("SELECT COUNT(*) FROM chat_role") + Q("SELECT COUNT(*) FROM chat_pin"),
      "000");
  EXPECT_EQ(cases->forgotten, 0);
}

TEST_F(ChatActions, KeepFollowsTheAlias) {
  Response w = Post("/api/chat/keep", R"({"id":"export:team","mode":"full"})");
  EXPECT_EQ(w.status, 404);  // the alias has no chat row of its own
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO chat(chat_id, chat_type, first_seen_at, source) VALUES('export:team', "
        "'group', 1, 'export_txt')");
  }));
  w = Post("/api/chat/keep", R"({"id":"export:team","mode":"full"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, "{\"ok\":true}\n");
  EXPECT_EQ(store::ChatKeep(*f.srv.DB, "g1@g.us"), "full");
  EXPECT_EQ(Q("SELECT set_by FROM chat_keep WHERE chat_id='g1@g.us'"), "you");
  EXPECT_EQ(Post("/api/chat/keep", R"({"id":"g1@g.us","mode":"latest"})").status, 200);
  EXPECT_EQ(store::ChatKeep(*f.srv.DB, "g1@g.us"), "latest");
}

TEST_F(ChatActions, RoleAndNotice) {
  EXPECT_EQ(Post("/api/chat/role", R"({"id":"export:team","role":"complaints"})").status, 200);
  EXPECT_EQ(store::ChatRole(*f.srv.DB, "g1@g.us"), "complaints");
  EXPECT_EQ(cases->forgotten, 1);
  // The notice only sets the meta key, whatever else the body says.
  EXPECT_EQ(Post("/api/chat/role", R"({"id":"g1@g.us","role":"boss","notice":"seen"})").status, 200);
  EXPECT_EQ(f.srv.DB->Meta("chat_roles_seen"), "1");
  EXPECT_EQ(store::ChatRole(*f.srv.DB, "g1@g.us"), "complaints");
  // An empty role removes it; an unknown chat is stored all the same.
  EXPECT_EQ(Post("/api/chat/role", R"({"id":"g1@g.us","role":""})").status, 200);
  EXPECT_EQ(store::ChatRole(*f.srv.DB, "g1@g.us"), "");
  EXPECT_EQ(Post("/api/chat/role", R"({"id":"ghost@g.us","role":"tests"})").status, 200);
  EXPECT_EQ(store::ChatRole(*f.srv.DB, "ghost@g.us"), "tests");
  EXPECT_EQ(cases->forgotten, 4);
}

TEST_F(ChatActions, PinKeepsTheFirstPinTime) {
  std::atomic<int64_t> now = 1'000;
  base::ScopedClock clock([&] { return now.load(); });
  EXPECT_EQ(Post("/api/chat/pin", R"({"id":"g1@g.us","on":true})").status, 200);
  now = 2'000;
  EXPECT_EQ(Post("/api/chat/pin", R"({"id":"g1@g.us","on":true})").status, 200);
  EXPECT_EQ(Q("SELECT pinned_at FROM chat_pin WHERE chat_id='g1@g.us'"), "1000");
  EXPECT_EQ(Post("/api/chat/pin", R"({"id":"g1@g.us","on":false})").status, 200);
  EXPECT_EQ(Post("/api/chat/pin", R"({"id":"g1@g.us"})").status, 200);  // unpinning what isn't pinned
  EXPECT_EQ(Q("SELECT COUNT(*) FROM chat_pin"), "0");
}

TEST_F(ChatActions, WriteFailureLeavesNothing) {
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().ExecScript(
        "CREATE TRIGGER no_pin BEFORE INSERT ON chat_pin BEGIN SELECT RAISE(ABORT, 'injected'); END;");
  }));
  Response w = Post("/api/chat/pin", R"({"id":"g1@g.us","on":true})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(Decode(w)["error"],
            "Something went wrong reading the archive. Try again; if it keeps happening, restart Pellistan.");
  EXPECT_EQ(w.body.find("injected"), std::string::npos);
}

TEST_F(ChatActions, History) {
  auto live = std::make_shared<testutil::FakeLive>();
  f.srv.LiveLink = live;
  Response w = Post("/api/chat/history", R"({"id":"g1@g.us"})");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(Decode(w)["error"], "Track this chat first.");
  EXPECT_TRUE(live->calls.empty());

  ASSERT_TRUE(store::SetChatKeep(*f.srv.DB, base::Context(), "g1@g.us", "full", "you"));
  w = Post("/api/chat/history", R"({"id":"g1@g.us"})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, R"({"history":{"state":"asking","mode":"night","got":3,"requests":1}})"
                    "\n");
  EXPECT_EQ(live->calls, (std::vector<std::string>{"ask g1@g.us"}));

  struct row {
    base::Error err;
    std::string text;
  };
  const std::vector<row> rows = {
      {base::Error(wa::kNotConnected), "Couldn't ask your phone: not connected"},
      {base::Error(kNoAnchor).Wrap("x"), "Couldn't ask your phone: the chat has no message yet to ask from"},
      {base::Error("send: socket closed at 10.0.0.1"),
       "Couldn't ask your phone: something went wrong; try again later"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    live->askResult = std::unexpected(r.err);
    w = Post("/api/chat/history", R"({"id":"g1@g.us"})");
    EXPECT_EQ(w.status, 409);
    EXPECT_EQ(Decode(w)["error"], r.text);
  }
}

}  // namespace
}  // namespace pel::web
