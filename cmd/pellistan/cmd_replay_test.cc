#include <gtest/gtest.h>

#include <sstream>

#include "cmd/pellistan/cli.h"
#include "cmd/pellistan/commands.h"
#include "cmd/pellistan/test_helpers.h"
#include "internal/listener/listener.h"

namespace pel::cmd {
namespace {

using testing::TempDir;

// One message event saved raw-only that replays, and one whose payload is
// damaged.
void makeArchive(const std::filesystem::path& dir) {
  auto db = store::testutil::MustOpen(dir);
  ASSERT_TRUE(db);
  wa::MessageEvent ev;
  ev.Info.Chat = wa::NewJID("15551110000", wa::kUserServer);
  ev.Info.Sender = ev.Info.Chat;
  ev.Info.ID = "M1";
  ev.Info.Timestamp = 1'700'000'000'000;
  ev.RawMessage.set_conversation("hello");
  wa::UnwrapRaw(ev);
  auto payload = listener::encodeMessage(ev);
  ASSERT_TRUE(payload.has_value());
  store::testutil::MustWrite(*db, [&](store::Tx& tx) -> base::Status {
    for (std::string_view p : {std::string_view(*payload), std::string_view("{damaged")}) {
      auto r = store::AppendRaw(tx, "md_live", "message", p);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  db->Close();
}

TEST(CmdReplay, ReportsWhatWasReprocessed) {
  TempDir home;
  config cfg;
  cfg.DataDir = (home.path() / "Pellistan").string();
  makeArchive(cfg.DataDir);
  std::ostringstream out;
  auto s = runCommand(cfg, "replay", {}, out);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  EXPECT_EQ(out.str(), "Re-processed 1 saved messages; 1 still failing\n");
  out.str("");
  ASSERT_TRUE(runCommand(cfg, "replay", {}, out).has_value());
  EXPECT_EQ(out.str(), "Re-processed 0 saved messages; 1 still failing\n");
}

TEST(CmdReplay, AnArchiveThatCantBeOpened) {
  TempDir home;
  config cfg;
  cfg.DataDir = (home.path() / "file").string();
  testing::WriteText(cfg.DataDir, "not a folder");
  std::ostringstream out;
  auto s = runCommand(cfg, "replay", {}, out);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(s.error().Message().starts_with("open archive in " + cfg.DataDir + ": ")) << s.error().Message();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace pel::cmd
