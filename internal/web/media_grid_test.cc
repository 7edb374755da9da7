#include <gtest/gtest.h>

#include "internal/web/browse_testutil.h"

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
  fx.objects = {{"p", "photo", "image/jpeg"}, {"s", "sticker", "image/webp"}, {"v", "video", "video/mp4"},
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
  base::Json second =
      Get("/api/media?before=" + std::to_string(edge["ts"].get<int64_t>()) + ":" + std::to_string(edge["id"].get<int64_t>()));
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

}  // namespace
}  // namespace pel::web
