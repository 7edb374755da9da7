// What the listener relies on of any client, the same from every world of
// client_world.h (the scripted fake, the simulator, and the bridge with the
// fake WhatsApp on loopback): media and groups, the acknowledgement of
// messages and the ways WhatsApp ends a connection, and a run of QR codes
// nobody scans. History's contract is in bridge_history_test.cc, over the
// same worlds. ctest runs these with PELLISTAN_FAKE_WHATSAPP=1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/base/fs.h"
#include "internal/base/hash.h"
#include "internal/listener/e2e/client_world.h"

namespace pel::listener {
namespace {

using base::Json;

class ClientContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    w_ = testutil::MakeClientWorld(GetParam());
    ASSERT_TRUE(w_);
  }

  store::testutil::TempDir dir_;
  std::unique_ptr<testutil::ClientWorld> w_;
};

// What the media worker and the group refresh rely on: a file that
// downloads, the errors that tell a gone file from a damaged one, the phone's
// "no longer has it", the joined groups, and pairing asked of a device that
// is paired already.
TEST_P(ClientContract, MediaAndGroups) {
  const std::string file = std::string(70000, 'p') + " the one photo of the contract";
  const std::string member = "4915150000080@s.whatsapp.net";
  wa::GroupInfo g;
  g.Group = *wa::ParseJID("120363000000000090@g.us");
  g.Name = "Contract";
  g.Created = 1767225600000;
  g.Participants = {wa::GroupParticipant{w_->Account(), {}, {}, ""},
                    wa::GroupParticipant{*wa::ParseJID(member), {}, {}, ""}};
  testutil::LinkedClient w = w_->Linked([](const wa::Event&) { return true; }, {file, {g}});
  ASSERT_TRUE(w.client);

  std::string got;
  auto fetch = [&](const wa::MediaDownload& d) {
    std::string path = (dir_.path() / "contract-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    base::Status st = w.client->DownloadMediaWithPathToFile(base::Context::Background(), d, fd);
    got = base::ReadFile(path).value_or("");
    ::close(fd);
    ::unlink(path.c_str());
    return st;
  };
  base::Status st = fetch(w.file);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got == file);
  wa::MediaDownload other = w.file;
  other.fileSHA256 = base::Sha256("another photo");
  st = fetch(other);
  EXPECT_TRUE(!st && st.error().Is(wa::kHashMismatch)) << (st ? "downloaded" : st.error().Message());
  const std::pair<int, const base::Sentinel*> goneRows[] = {{404, &wa::kMediaNotFound}, {410, &wa::kMediaGone}};
  for (const auto& [status, want] : goneRows) {
    auto it = w.gone.find(status);
    if (it == w.gone.end()) continue;
    SCOPED_TRACE(status);
    st = fetch(it->second);
    EXPECT_TRUE(!st && st.error().Is(*want)) << (st ? "downloaded" : st.error().Message());
  }
  wa::MediaRetryEvent noFile;
  noFile.MessageID = "3EB0CONTRACT";
  noFile.ErrorCode = 2;
  auto opened = w.client->DecryptMediaRetryNotification(noFile, w.file.mediaKey);
  EXPECT_TRUE(!opened && opened.error().Is(wa::kNotAvailableOnPhone));

  auto groups = w.client->GetJoinedGroups(base::Context::Background().WithTimeout(std::chrono::seconds(120)));
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 1u);
  EXPECT_EQ((*groups)[0].Group, g.Group);
  EXPECT_EQ((*groups)[0].Name, g.Name);
  ASSERT_EQ((*groups)[0].Participants.size(), 2u);
  EXPECT_EQ((*groups)[0].Participants[1].Address.String(), member);

  auto again = w.client->GetQRChannel(base::Context::Background());
  EXPECT_TRUE(!again && again.error().Is(wa::kQRAfterConnect));
  auto code = w.client->PairPhone(base::Context::Background(), "4915150000099", true, "1", "Chrome (Windows)");
  EXPECT_TRUE(!code && code.error().Is(wa::kAlreadyPaired));
}

// The acknowledgement contract and the ways WhatsApp ends a connection: a
// message saved comes once; one not saved comes again after the reset with
// the same id, info and bytes; each ending gives its one event and no
// disconnected event after it, and a new connect works.
TEST_P(ClientContract, AcknowledgementAndEndings) {
  // The client's events, and the verdicts planned for its messages.
  std::mutex emu;  // guards seen and refuse
  std::condition_variable ecv;
  std::vector<wa::Event> seen;
  std::map<std::string, int> refuse;  // message id -> copies to refuse
  auto handler = [&](const wa::Event& ev) {
    bool ok = true;
    {
      std::lock_guard lock(emu);
      seen.push_back(ev);
      if (auto* m = std::get_if<wa::MessageEvent>(&ev); m && refuse[m->Info.ID] > 0) {
        refuse[m->Info.ID]--;
        ok = false;
      }
    }
    ecv.notify_all();
    return ok;
  };
  auto waitUntil = [&](auto done) {
    std::unique_lock lock(emu);
    ecv.wait(lock, [&] { return done(seen); });
  };
  auto copies = [](const std::vector<wa::Event>& evs, const std::string& id) {
    std::vector<wa::MessageEvent> out;
    for (const auto& e : evs) {
      if (auto* m = std::get_if<wa::MessageEvent>(&e); m && m->Info.ID == id) out.push_back(*m);
    }
    return out;
  };
  std::shared_ptr<wa::Client> client = w_->Linked(handler, {}).client;
  ASSERT_TRUE(client);

  if (!client->IsConnected()) {
    ASSERT_TRUE(client->Connect(base::Context::Background()));
    waitUntil([](const std::vector<wa::Event>& evs) {
      return std::any_of(evs.begin(), evs.end(),
                         [](const wa::Event& e) { return std::holds_alternative<wa::ConnectedEvent>(e); });
    });
  }
  // Saved at once, and saved only the second time.
  struct Ack {
    const char* name;
    int refused;
  };
  for (const Ack& a : {Ack{"saved", 0}, Ack{"not saved, then saved", 1}}) {
    SCOPED_TRACE(a.name);
    const std::string id = std::string("3EB0ACK") + (a.refused ? "R" : "S") + GetParam();
    {
      std::lock_guard lock(emu);
      refuse[id] = a.refused;
    }
    const std::string raw = w_->Send(id, std::string("contract ") + a.name);
    auto connects = [](const std::vector<wa::Event>& evs) {
      return std::count_if(evs.begin(), evs.end(),
                           [](const wa::Event& e) { return std::holds_alternative<wa::ConnectedEvent>(e); });
    };
    if (a.refused) {
      waitUntil([&](const std::vector<wa::Event>& evs) { return !copies(evs, id).empty(); });
      std::ptrdiff_t before = 0;
      {
        std::lock_guard lock(emu);
        before = connects(seen);
      }
      client->ResetConnection();
      w_->AfterReset();
      // What comes next is sent on the new connection.
      waitUntil([&](const std::vector<wa::Event>& evs) { return connects(evs) > before; });
    }
    const size_t want = static_cast<size_t>(a.refused) + 1;
    waitUntil([&](const std::vector<wa::Event>& evs) { return copies(evs, id).size() >= want; });
    // A later message marks the end of anything more of this one.
    const std::string after = id + "N";
    w_->Send(after, "after");
    waitUntil([&](const std::vector<wa::Event>& evs) { return !copies(evs, after).empty(); });
    // Ended before its receipt, a saved message would come again.
    w_->Settled(after);
    std::vector<wa::MessageEvent> got;
    {
      std::lock_guard lock(emu);
      got = copies(seen, id);
    }
    ASSERT_EQ(got.size(), want);
    for (const auto& m : got) {
      EXPECT_EQ(m.RawMessage.SerializeAsString(), raw);
      EXPECT_EQ(m.Info.ID, got[0].Info.ID);
      EXPECT_EQ(m.Info.Chat, got[0].Info.Chat);
      EXPECT_EQ(m.Info.Sender, got[0].Info.Sender);
      EXPECT_EQ(m.Info.Timestamp, got[0].Info.Timestamp);
    }
  }
  struct Ending {
    const char* name;
    wa::Event ev;
    Json close;
  };
  const Ending endings[] = {
      {"logged out", wa::LoggedOutEvent{false, 401}, Json{{"failure", 401}}},
      {"stream replaced", wa::StreamReplacedEvent{}, Json{{"conflict", "replaced"}}},
      {"client outdated", wa::ClientOutdatedEvent{}, Json{{"failure", 405}}},
      {"temporary ban", wa::TemporaryBanEvent{101, 3600},
       Json{{"failure", 402}, {"attrs", {{"code", "101"}, {"expire", "3600"}}}}},
      {"connect failure", wa::ConnectFailureEvent{409, ""}, Json{{"failure", 409}}},
  };
  for (const auto& e : endings) {
    SCOPED_TRACE(e.name);
    size_t before = 0;
    {
      std::lock_guard lock(emu);
      before = seen.size();
    }
    const std::string_view name = wa::EventName(e.ev);
    w_->End(e.ev, e.close);
    waitUntil([&](const std::vector<wa::Event>& evs) {
      return std::any_of(evs.begin() + static_cast<std::ptrdiff_t>(before), evs.end(),
                         [&](const wa::Event& x) { return wa::EventName(x) == name; });
    });
    EXPECT_FALSE(client->IsConnected());
    ASSERT_TRUE(client->Connect(base::Context::Background()));
    waitUntil([&](const std::vector<wa::Event>& evs) {
      return std::any_of(evs.begin() + static_cast<std::ptrdiff_t>(before), evs.end(),
                         [](const wa::Event& x) { return std::holds_alternative<wa::ConnectedEvent>(x); });
    });
    std::vector<std::string> names;
    {
      std::lock_guard lock(emu);
      for (size_t k = before; k < seen.size(); k++) names.emplace_back(wa::EventName(seen[k]));
    }
    EXPECT_EQ(names, (std::vector<std::string>{std::string(name), "ConnectedEvent"}));
  }
  // The client's threads call handler, whose state lives in this body: they
  // end before it does.
  client.reset();
  w_.reset();
}

// A run of QR codes nobody scans: the codes, each a text to show, then one
// time-out, then the channel is closed and no connection is left.
TEST_P(ClientContract, AnUnscannedRunOfQRCodesEndsInOneTimeout) {
  testutil::UnpairedClient w = w_->Unpaired();
  ASSERT_TRUE(w.client);
  w.client->SetHandler([](const wa::Event&) { return true; });
  auto qr = w.client->GetQRChannel(base::Context::Background());
  ASSERT_TRUE(qr);
  ASSERT_TRUE(w.client->Connect(base::Context::Background()));
  std::vector<wa::QRItem> items;
  while (auto item = (*qr)->Next(base::Context::Background())) items.push_back(*item);
  ASSERT_EQ(items.size(), w.codes + 1);
  for (size_t k = 0; k < w.codes; k++) {
    EXPECT_EQ(items[k].Event, "code");
    EXPECT_FALSE(items[k].Code.empty());
  }
  EXPECT_EQ(items.back().Event, "timeout");
  EXPECT_TRUE((*qr)->Closed());
  w_->Idle();
  EXPECT_FALSE(w.client->Store()->ID());
  EXPECT_FALSE(w.client->IsLoggedIn());
  w.client->Disconnect();
}

INSTANTIATE_TEST_SUITE_P(EveryClient, ClientContract, ::testing::ValuesIn(testutil::kClients),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace pel::listener
