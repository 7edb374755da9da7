// Every route that saves something refuses a body whose members have the
// wrong type, whole: 400, and nothing of it is saved.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/web/testutil.h"

namespace pel::web::testutil {
namespace {

// What the pages' choices and decisions have stored, as one text.
std::string saved(store::DB& db) {
  auto c = db.Read(base::Context());
  EXPECT_TRUE(c);
  if (!c) return {};
  std::string out;
  for (const char* sql : {
           "SELECT key || '=' || value FROM meta ORDER BY key",
           "SELECT chat_id || ':' || mode FROM chat_keep ORDER BY chat_id",
           "SELECT chat_id FROM chat_pin ORDER BY chat_id",
           "SELECT chat_id || ':' || role FROM chat_role ORDER BY chat_id",
           "SELECT name || ':' || words FROM failure_type ORDER BY type_id",
           "SELECT name || ':' || words FROM reading_rule ORDER BY name",
           "SELECT COUNT(*) FROM case_review",
           "SELECT COUNT(*) FROM case_media",
           "SELECT COUNT(*) FROM case_note",
           "SELECT COUNT(*) FROM gap",
           "SELECT COUNT(*) FROM media_scan",
       }) {
    EXPECT_TRUE((*c)->Each(sql, [&](const sqlite::Stmt& row) { out += row.Text(0) + "\n"; })) << sql;
    out += "--\n";
  }
  return out;
}

TEST(SaveRoutes, AMemberOfTheWrongTypeRefusesTheWholeRequest) {
  Fixture f;
  ASSERT_TRUE(f.srv.DB->Write(base::Context(), [](store::Tx& tx) {
    return tx.Conn().Exec(
        "INSERT INTO chat(chat_id, chat_type, name, first_seen_at, source) "
        "VALUES('g@g.us','group','Team',1,'md_live')");
  }));
  const std::string sha(64, 'a');
  struct Case {
    const char* route;
    std::string body;
  } cases[] = {
      {"/api/storage", R"({"action":"backup-auto","auto":"yes"})"},
      {"/api/storage", R"({"action":"backup-auto","auto":1})"},
      {"/api/storage", R"({"action":"copies","copies":"chosen","chats":[5]})"},
      {"/api/storage", R"({"action":"copies","copies":"chosen","chats":[5,"a"]})"},
      {"/api/storage", R"({"action":"copies","copies":"chosen","chats":"a"})"},
      {"/api/storage", R"({"action":"copies","copies":"chosen","chats":{"a":1}})"},
      {"/api/storage", R"({"action":"copies","copies":["chosen"]})"},
      {"/api/storage", R"({"action":"hold","days":"7"})"},
      {"/api/storage", R"({"action":"hold","days":7.5})"},
      {"/api/storage", R"({"action":["hold"],"days":7})"},
      {"/api/storage", R"({"action":"backup","dir":5})"},
      {"/api/storage", R"({"action":"backup","dir":"/tmp/b","auto":"true"})"},
      {"/api/chat/keep", R"({"id":5,"mode":"full"})"},
      {"/api/chat/keep", R"({"id":"g@g.us","mode":true})"},
      {"/api/chat/pin", R"({"id":"g@g.us","on":"yes"})"},
      {"/api/chat/pin", R"({"id":["g@g.us"],"on":true})"},
      {"/api/chat/role", R"({"id":"g@g.us","role":5})"},
      {"/api/chat/role", R"({"id":"","role":"","notice":1})"},
      {"/api/chat/history", R"({"id":["g@g.us"]})"},
      {"/api/scan/done", R"({"sha":")" + sha + R"(","frames":"3","state":"done"})"},
      {"/api/scan/done", R"({"sha":")" + sha + R"(","frames":3,"state":1})"},
      {"/api/person/track", R"({"id":5})"},
      {"/api/case", R"({"key":"k","type":5})"},
      {"/api/case", R"({"key":"k","note":["a"]})"},
      {"/api/case/media", R"({"key":"k","action":"add","message":"5"})"},
      {"/api/cases/review", R"({"key":"k","decision":5})"},
      {"/api/cases/review", R"({"key":"k","undo":"no"})"},
      {"/api/cases/review", R"({"key":"k","photo":"1"})"},
      {"/api/failure-types", R"({"types":"x"})"},
      {"/api/failure-types", R"({"types":[{"id":0,"name":5,"words":["hum"],"deny":false}]})"},
      {"/api/failure-types", R"({"types":[{"id":0,"name":"Hum","words":["hum",5],"deny":false}]})"},
      {"/api/failure-types", R"({"types":[{"id":0,"name":"Hum","words":["hum"],"deny":"no"}]})"},
      {"/api/failure-types", R"({"rules":5})"},
      {"/api/failure-types", R"({"rules":{"partWords":"door"}})"},
      {"/api/review", R"({"media":"1","text":2,"accept":true})"},
      {"/api/review", R"({"media":1,"text":2,"accept":"yes"})"},
      {"/api/link", R"({"action":5})"},
      {"/api/link", R"({"action":"phone-requests","mode":1})"},
      {"/api/link", R"({"action":"older-history","on":"yes"})"},
      {"/api/imports/backup", R"({"dir":5})"},
      {"/api/imports/backup", R"({"dir":"/tmp/b","password":1234})"},
      {"/api/jobs/cancel", R"({"id":"1"})"},
      {"/api/gaps/action", R"({"chatId":5,"kind":"x","action":"dismiss"})"},
      {"/api/settings", R"({"autostart":"yes"})"},
      {"/api/settings", R"({"openStartup":1})"},
  };
  const std::string before = saved(*f.srv.DB);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    Response w = f.Do(Own("POST", c.route, c.body));
    EXPECT_EQ(w.status, 400) << w.body;
  }
  EXPECT_EQ(saved(*f.srv.DB), before) << "nothing of a refused body is saved";
}

}  // namespace
}  // namespace pel::web::testutil
