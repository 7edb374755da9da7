#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/desktop_seam.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/message.h"
#include "internal/store/raw.h"

namespace pel::cmd {
namespace {

using testing::TempDir;

constexpr std::string_view kGroup = "8801700000000-1600000000@g.us";
constexpr int64_t kT = 1'709'633'700'000;

// A family group holding a reply, an album of two photos, a photo with its
// caption and one with an unsure one, and an export of the group waiting for
// a recheck to join it.
void makeArchive(const std::filesystem::path& dir) {
  auto db = store::testutil::MustOpen(dir);
  ASSERT_TRUE(db);
  store::testutil::MustWrite(*db, [&](store::Tx& tx) -> base::Status {
    if (auto s = store::UpsertChat(tx, kGroup, "group", "Family", "md_live"); !s) return s;
    if (auto s = store::UpsertChat(tx, "export:family", "group", "Family", "export_txt"); !s) return s;
    auto raw = store::AppendRaw(tx, "md_live", "message", "event");
    if (!raw) return std::unexpected(raw.error());
    auto put = [&](std::string chat, std::string stanza, std::string kind, int64_t sec, std::string body,
                   std::string quoted = "", std::string sender = "Rahim") -> base::Status {
      store::Message m;
      m.ChatID = std::move(chat);
      m.StanzaID = std::move(stanza);
      m.SenderAddr = std::move(sender);
      m.Kind = std::move(kind);
      m.TsSent = kT + sec * 1000;
      m.TsPrecision = m.StanzaID.empty() ? "s" : "ms";
      m.ExportKey = std::to_string(sec);
      m.Body = std::move(body);
      m.QuotedStanzaID = std::move(quoted);
      m.Source = m.StanzaID.empty() ? "export_txt" : "md_live";
      m.RawID = *raw;
      auto r = store::UpsertMessage(tx, m);
      if (!r) return std::unexpected(r.error());
      return {};
    };
    const std::string g(kGroup);
    for (auto s :
         {put(g, "A", "text", 0, "is the fridge fixed"), put(g, "B", "text", 10, "yes it is", "A"),
          put(g, "C", "image", 600, ""), put(g, "D", "image", 605, ""), put(g, "E", "text", 620, "the new compressor"),
          put(g, "F", "image", 1200, ""), put(g, "G", "text", 1210, "nice", "", "Karim"),
          put(g, "H", "text", 1300, "the old one"), put("export:family", "", "text", 0, "is the fridge fixed"),
          put("export:family", "", "text", 10, "yes it is"),
          put("export:family", "", "text", 620, "the new compressor")}) {
      if (!s) return s;
    }
    return store::OpenGap(tx, kGroup, "export_link_suggested", "export:family", base::Json::object());
  });
  db->Close();
}

TEST(Link, RechecksExportsAndReportsTheLinks) {
  TempDir dir;
  config cfg;
  cfg.DataDir = (dir.path() / "data").string();
  makeArchive(cfg.DataDir);
  std::ostringstream out;
  auto s = cmdLink(cfg, out);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(out.str(),
            "joined 1 chat exports to the chats they share messages with\n"
            "Linked: 1 reply quotes, 1 albums (1 files), 1 captions; 1 unsure links waiting in Review\n");

  out.str("");
  ASSERT_TRUE(cmdLink(cfg, out));
  EXPECT_EQ(out.str(), "Linked: 0 reply quotes, 0 albums (0 files), 0 captions; 0 unsure links waiting in Review\n")
      << "nothing changed since";
}

// Serving's relinking (every 10 minutes and after import jobs) says what it
// linked, says nothing when there was nothing, and is quiet about failures
// once the run is ending.
TEST(Link, ServingRelinksAndLogsWhatItLinked) {
  TempDir dir;
  makeArchive(dir.path());
  auto db = store::testutil::MustOpen(dir.path());
  ASSERT_TRUE(db);
  auto relink = relinker(db);
  {
    testing::LogCapture log;
    relink(base::Context());
    EXPECT_EQ(log.Text(),
              "Joined 1 chat exports to the chats they share messages with\n"
              "Linked: 1 reply quotes, 1 albums (1 files), 1 captions; 1 unsure links waiting in Review\n");
  }
  {
    testing::LogCapture log;
    relink(base::Context());
    EXPECT_EQ(log.Text(), "");
  }
  db->Close();
  {
    testing::LogCapture log;
    relink(base::Context());
    EXPECT_THAT(log.Text(), ::testing::StartsWith("Export links: "));
    EXPECT_THAT(log.Text(), ::testing::HasSubstr("\nLinker: "));
  }
  {
    auto [ending, stop] = base::Context().WithCancel();
    stop();
    testing::LogCapture log;
    relink(ending);
    EXPECT_EQ(log.Text(), "");
  }
}

TEST(Link, AFailureIsReturned) {
  TempDir dir;
  config cfg;
  cfg.DataDir = (dir.path() / "data").string();
  std::filesystem::create_directories(cfg.DataDir);
  testing::WriteText(std::filesystem::path(cfg.DataDir) / "archive.db", "not a database");
  std::ostringstream out;
  auto s = cmdLink(cfg, out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message().rfind("open archive in " + cfg.DataDir + ": ", 0), 0u) << s.error().Message();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace pel::cmd
