#include <gtest/gtest.h>

#include <fstream>

#include "internal/listener/workers_testutil.h"

namespace pel::listener {
namespace {

using testutil::kDay;
using testutil::kHour;
using testutil::kMin;
using testutil::kT0;

constexpr std::string_view kAnn = "15551110000@s.whatsapp.net";

base::Json histMsg(std::string_view id, int64_t ts) {
  return {{"message",
           {{"key", {{"remoteJID", kAnn}, {"fromMe", false}, {"id", id}}},
            {"message", {{"conversation", "from the phone"}}},
            {"messageTimestamp", std::to_string(ts / 1000)}}}};
}

// The serving program's road with the simulator: it pairs, files the history
// the phone sends, downloads the media of a message and walks a tracked
// chat's history back on request, with each worker's tick run by the test.
class SimulatorTest : public testutil::WorkerTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    clock_.emplace([this] { return now_.load(); });
    db_ = store::testutil::MustOpen(dir_.path());  // no paired device: the simulator pairs
  }
  std::string script() {
    const std::string photo = "a photo from the phone";
    std::vector<std::string> lines;
    lines.push_back(base::Json{{"pairing",
                                {{"account", "15550004242"},
                                 {"device", 7},
                                 {"lid", "8104242"},
                                 {"qr_codes", 3},
                                 {"qr_every_ms", 20000},
                                 {"pair_after_ms", 30000}}}}
                        .dump());
    base::Json recent = base::Json::array(), older = base::Json::array();
    for (int i = 0; i < 3; i++) recent.push_back(histMsg("R" + std::to_string(i), kT0 - (3 - i) * kHour));
    for (int i = 0; i < 60; i++) older.push_back(histMsg(fmt::format("O{:02}", i), kT0 - 10 * kDay + i * kMin));
    lines.push_back(
        base::Json{{"history_blob",
                    {{"direct_path", "/h/recent"},
                     {"history", {{"syncType", "RECENT"}, {"conversations", {{{"id", kAnn}, {"messages", recent}}}}}}}}}
            .dump());
    lines.push_back(
        base::Json{{"history_blob",
                    {{"direct_path", "/h/phone-only"},
                     {"history", {{"syncType", "FULL"}, {"conversations", {{{"id", kAnn}, {"messages", older}}}}}}}}}
            .dump());
    lines.push_back(base::Json{{"media", {{"direct_path", "/m/1"}, {"text", photo}}}}.dump());
    const base::Json own = {{"Chat", "15550004242@s.whatsapp.net"},
                            {"Sender", "15550004242@s.whatsapp.net"},
                            {"IsFromMe", true},
                            {"ID", "NOTE1"},
                            {"Timestamp", kT0}};
    lines.push_back(base::Json{{"after_ms", 100},
                               {"event",
                                {{"type", "message"},
                                 {"info", own},
                                 {"message",
                                  {{"protocolMessage",
                                    {{"type", "HISTORY_SYNC_NOTIFICATION"},
                                     {"historySyncNotification",
                                      {{"directPath", "/h/recent"},
                                       {"fileEncSHA256", base::Base64Encode(base::Sha256("recent"))},
                                       {"mediaKey", base::Base64Encode(std::string(32, 'h'))},
                                       {"syncType", "RECENT"}}}}}}}}}}
                        .dump());
    const base::Json ann = {{"Chat", kAnn}, {"Sender", kAnn}, {"ID", "IMG1"}, {"Timestamp", kT0 - 30 * kMin}};
    lines.push_back(base::Json{{"after_ms", 100},
                               {"event",
                                {{"type", "message"},
                                 {"info", ann},
                                 {"message",
                                  {{"imageMessage",
                                    {{"mimetype", "image/jpeg"},
                                     {"fileSHA256", base::Base64Encode(base::Sha256(photo))},
                                     {"fileEncSHA256", base::Base64Encode(base::Sha256("enc"))},
                                     {"mediaKey", base::Base64Encode(std::string(32, 'k'))},
                                     {"directPath", "/m/1"}}}}}}}}
                        .dump());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

TEST_F(SimulatorTest, PairsFilesHistoryFetchesMediaAndBackfills) {
  auto parsed = wa::ParseSimScript(script());
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  auto sim = wa::Simulator::FromScript(std::move(*parsed), true);
  Options o = options();
  o.factory = sim->Factory();
  auto l = Listener::New(db_, o);
  ASSERT_TRUE(l.has_value());
  l_ = *l;
  ASSERT_TRUE(l_->SetPhoneRequests("any").has_value());
  keepFull(kAnn);
  ASSERT_TRUE(l_->Start(base::Context::Background()).has_value());
  ASSERT_TRUE(l_->WaitFor(deadline(), [](const listener::Status& s) { return s.State == State::Connected; }));
  sim->WaitIdle();

  historyTick(m());
  EXPECT_EQ(text("SELECT group_concat(stanza_id) FROM (SELECT stanza_id FROM message ORDER BY ts_sent)"),
            "R0,R1,R2,IMG1");
  mediaTick(m());
  EXPECT_EQ(text("SELECT fetch_status FROM message_media"), "stored");
  EXPECT_EQ(l_->Status().MediaStored, 1);

  Backfill bf;
  std::vector<std::string> oldest;
  for (int i = 0; i < 5; i++) {
    advance(30'000);
    backfillTick(m(), bf);
    sim->WaitIdle();  // the phone answers with a notification
    historyTick(m());
    oldest.push_back(text("SELECT stanza_id FROM message ORDER BY ts_sent LIMIT 1"));
  }
  EXPECT_EQ(oldest, (std::vector<std::string>{"O10", "O00", "O00", "O00", "O00"}));
  EXPECT_EQ(l_->Progress(kAnn).state, "done");
  EXPECT_EQ(l_->Progress(kAnn).requests, 3);
  EXPECT_EQ(l_->Progress(kAnn).got, 60);
}

}  // namespace
}  // namespace pel::listener
