// The real bridge against the fake WhatsApp and its media server on loopback:
// downloads checked by the bridge (encrypted hash, MAC) and by the client
// (plain hash), the server's 404 and 410, the phone's answers to re-upload
// requests, the joined groups with their members, groups joined later, a
// group's changes, and push names once per change. What every client must do
// alike is internal/listener/e2e/client_contract_test.cc. ctest runs these
// with PELLISTAN_FAKE_WHATSAPP=1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>

#include "internal/base/fs.h"
#include "internal/base/hash.h"
#include "internal/store/testutil/temp_archive.h"
#include "internal/wa/bridge.h"
#include "internal/wa/fake.h"
#include "internal/wa/session_link.h"
#include "internal/wa/testutil/fake_whatsapp_call.h"
#include "internal/wa/testutil/session.h"

namespace pel::wa {
namespace {

using base::Json;
using TempDir = ::pel::store::testutil::TempDir;

constexpr const char* kAccountPN = "4915150000001";
constexpr const char* kAccountLID = "100000000000001";

class BridgeMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_STREQ(::getenv("PELLISTAN_FAKE_WHATSAPP"), "1") << "run through ctest, which sets the test switch";
    ASSERT_FALSE(fake.url().empty()) << "the fake WhatsApp did not start";
    auto s = testutil::OpenSession(dir.path(), NoopLogger());
    ASSERT_TRUE(s.dev);
    store = s.store;
    auto cfg = FindBridge({PEL_BRIDGE_DIR});
    ASSERT_TRUE(cfg) << cfg.error().Message();
    cfg->url = fake.url();
    cfg->testRoot = fake.root();
    cfg->testMediaURL = fake.mediaURL();
    client = NewBridgeClient(s.dev, NoopLogger(), *cfg);
    client->SetHandler([this](const Event& ev) {
      {
        std::lock_guard lock(mu);
        events.push_back(ev);
      }
      cv.notify_all();
      return true;
    });
    // Paired by the first QR code; the connection with the new identity is
    // the one the tests use.
    auto qr = client->GetQRChannel(base::Context::Background());
    ASSERT_TRUE(qr);
    ASSERT_TRUE(client->Connect(base::Context::Background()));
    auto code = (*qr)->Next(base::Context::Background());
    ASSERT_TRUE(code && code->Event == "code");
    Call(Json{{"cmd", "scan"}, {"qr", code->Code}});
    waitFor<ConnectedEvent>([](const ConnectedEvent&) { return true; });
    ASSERT_TRUE(client->IsLoggedIn());
  }
  void TearDown() override {
    if (client) client->Disconnect();
  }

  Json Call(Json cmd) { return testutil::CallFake(fake, cmd); }

  // The first event of type T that matches, waiting for it.
  template <typename T, typename Pred>
  T waitFor(Pred pred) {
    std::unique_lock lock(mu);
    T out;
    cv.wait(lock, [&] {
      for (const auto& ev : events) {
        if (auto* e = std::get_if<T>(&ev); e && pred(*e)) {
          out = *e;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  template <typename T>
  std::vector<T> all() {
    std::lock_guard lock(mu);
    std::vector<T> out;
    for (const auto& ev : events) {
      if (auto* e = std::get_if<T>(&ev)) out.push_back(*e);
    }
    return out;
  }

  // An uploaded file as a message describes it.
  MediaDownload describe(const Json& up, const std::string& type) { return testutil::DescribeUpload(up, type); }

  // A download into a fresh temporary file; its content afterwards.
  Status download(const MediaDownload& d, std::string* content) {
    std::string path = (dir.path() / "dl-XXXXXX").string();
    int fd = ::mkstemp(path.data());
    EXPECT_GE(fd, 0);
    Status st = client->DownloadMediaWithPathToFile(base::Context::Background(), d, fd);
    content->clear();
    char buf[65536];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      content->append(buf, static_cast<size_t>(n));
      off += n;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return st;
  }

  testutil::FakeWhatsAppProgram fake{PEL_BRIDGE_NODE, PEL_FAKE_SERVE};
  TempDir dir;
  std::shared_ptr<SessionStore> store;
  std::shared_ptr<Client> client;
  std::mutex mu;  // guards events
  std::condition_variable cv;
  std::vector<Event> events;
};

const base::Sentinel* const kOK = nullptr;

// Every way a download ends: the file as it was sent, or the error the
// media worker tells apart, with nothing unchecked left in the file.
TEST_F(BridgeMedia, DownloadsArriveCheckedOrAreRefused) {
  struct Row {
    const char* name;
    const char* type;
    Json upload;              // extra fields of media_upload
    int status = 0;           // the server's answer instead of the file
    bool wrongPlain = false;  // the message declares another plain hash
    const base::Sentinel* want;
    size_t size = 100000;
  };
  const Row rows[] = {
      {"a photo", "image", Json::object(), 0, false, kOK},
      {"a large photo", "image", Json::object(), 0, false, kOK, 3 << 20},
      {"a document", "document", Json::object(), 0, false, kOK},
      {"a voice note", "audio", Json::object(), 0, false, kOK},
      {"a video", "video", Json::object(), 0, false, kOK},
      {"gone with 404", "image", Json::object(), 404, false, &kMediaNotFound},
      {"gone with 410", "image", Json::object(), 410, false, &kMediaGone},
      {"cut short by 7 bytes", "image", Json{{"cut", 7}}, 0, false, &kHashMismatch},
      {"cut short by a block and its MAC", "image", Json{{"cut", 26}}, 0, false, &kHashMismatch},
      {"a bad MAC", "image", Json{{"bad_mac", true}}, 0, false, &kHashMismatch},
      // Written a megabyte at a time before the MAC is seen: all undone.
      {"a bad MAC on a large file", "image", Json{{"bad_mac", true}}, 0, false, &kHashMismatch, 3 << 20},
      {"cut short, a large file", "image", Json{{"cut", 1}}, 0, false, &kHashMismatch, 3 << 20},
      {"another plain file than declared", "image", Json::object(), 0, true, &kHashMismatch},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string plain = "file " + std::to_string(++n) + " of the table, ";
    while (plain.size() < row.size + static_cast<size_t>(n)) plain += plain.substr(0, 977);
    plain.resize(row.size + static_cast<size_t>(n));
    Json cmd{{"cmd", "media_upload"}, {"bytes", base::Base64Encode(plain)}, {"media_type", row.type}};
    cmd.update(row.upload);
    Json up = Call(cmd);
    if (row.status) Call(Json{{"cmd", "media_gone"}, {"direct_path", up["direct_path"]}, {"status", row.status}});
    MediaDownload d = describe(up, row.type);
    if (row.wrongPlain) d.fileSHA256 = base::Sha256("another file");
    std::string got;
    Status st = download(d, &got);
    if (!row.want) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(got.size(), plain.size());
      EXPECT_TRUE(got == plain) << "the file's bytes";
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(*row.want)) << st.error().Message();
    // What the bridge could not vouch for is not left behind.
    if (!row.wrongPlain) {
      EXPECT_TRUE(got.empty()) << got.size() << " bytes left in the file";
    }
  }
}

// A server that stops sending mid-file: the download ends at the caller's
// deadline (the bridge aborts it by the same deadline), and the next download
// works.
TEST_F(BridgeMedia, AStalledDownloadEndsAtItsDeadline) {
  const std::string plain(300000, 's');
  Json stalled = Call(
      Json{{"cmd", "media_upload"}, {"bytes", base::Base64Encode(plain)}, {"media_type", "video"}, {"stall", true}});
  std::string path = (dir.path() / "dl-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  Status st = client->DownloadMediaWithPathToFile(
      base::Context::Background().WithTimeout(std::chrono::milliseconds(500)), describe(stalled, "video"), fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kDeadline)) << st.error().Message();
  ::close(fd);
  ::unlink(path.c_str());
  // The bridge is still there and downloads the next file.
  Json good = Call(Json{{"cmd", "media_upload"}, {"bytes", base::Base64Encode(plain)}, {"media_type", "video"}});
  std::string got;
  st = download(describe(good, "video"), &got);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(got == plain);
}

// The phone's answers to a re-upload request, each as the media worker
// reads it: a new path that downloads, a result the phone could not help
// with, or the error node that says it no longer has the file.
TEST_F(BridgeMedia, ReuploadRequestsGetThePhonesAnswer) {
  struct Row {
    const char* name;
    Json answer;  // extra fields of media_answer_retry
    bool group;
    const base::Sentinel* want;
    proto::MediaRetryNotification::ResultType result;
  };
  const Row rows[] = {
      {"re-uploaded", Json{{"result", "SUCCESS"}}, false, kOK, proto::MediaRetryNotification::SUCCESS},
      {"re-uploaded in a group", Json{{"result", "SUCCESS"}}, true, kOK, proto::MediaRetryNotification::SUCCESS},
      {"not found on the phone", Json{{"result", "NOT_FOUND"}}, false, kOK, proto::MediaRetryNotification::NOT_FOUND},
      {"an error node", Json{{"error_code", 2}}, false, &kNotAvailableOnPhone,
       proto::MediaRetryNotification::GENERAL_ERROR},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string id = "3EB0RETRY" + std::to_string(++n);
    const std::string plain(40000 + n, static_cast<char>('a' + n));
    Json up = Call(Json{{"cmd", "media_upload"}, {"bytes", base::Base64Encode(plain)}, {"media_type", "image"}});
    Call(Json{{"cmd", "media_gone"}, {"direct_path", up["direct_path"]}, {"status", 404}});
    MediaDownload d = describe(up, "image");
    std::string got;
    Status st = download(d, &got);
    ASSERT_FALSE(st);
    ASSERT_TRUE(st.error().Is(kMediaNotFound)) << st.error().Message();

    Json answer{{"cmd", "media_answer_retry"},
                {"msg_id", id},
                {"media_key", up["media_key"]},
                {"direct_path", up["direct_path"]}};
    answer.update(row.answer);
    Call(answer);
    MessageInfo info;
    const std::string chat = row.group ? "120363000000000077@g.us" : "4915150000020@s.whatsapp.net";
    info.Chat = *ParseJID(chat);
    info.Sender = *ParseJID("4915150000020:3@s.whatsapp.net");
    info.IsGroup = row.group;
    info.ID = id;
    st = client->SendMediaRetryReceipt(base::Context::Background(), info, d.mediaKey);
    ASSERT_TRUE(st) << st.error().Message();

    MediaRetryEvent ev = waitFor<MediaRetryEvent>([&](const MediaRetryEvent& e) { return e.MessageID == id; });
    EXPECT_EQ(ev.ChatID.String(), chat);
    EXPECT_FALSE(ev.FromMe);
    // The request named the chat, and in a group the sender without device.
    Json asked;
    for (const auto& r : Call(Json{{"cmd", "media_retry_requests"}})) {
      if (r.value("id", "") == id) asked = r;
    }
    EXPECT_EQ(asked.value("chat", ""), chat);
    EXPECT_EQ(asked.value("participant", ""), row.group ? "4915150000020@s.whatsapp.net" : "");

    auto opened = client->DecryptMediaRetryNotification(ev, d.mediaKey);
    if (row.want) {
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().Is(*row.want)) << opened.error().Message();
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().Message();
    EXPECT_EQ(opened->result(), row.result);
    EXPECT_EQ(opened->stanzaid(), id);
    // Only the holder of the media key opens the answer.
    auto wrongKey = client->DecryptMediaRetryNotification(ev, std::string(32, '\x01'));
    EXPECT_FALSE(wrongKey);
    if (row.result != proto::MediaRetryNotification::SUCCESS) {
      EXPECT_FALSE(opened->has_directpath());
      continue;
    }
    ASSERT_FALSE(opened->directpath().empty());
    EXPECT_NE(opened->directpath(), d.directPath);
    d.directPath = opened->directpath();
    st = download(d, &got);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_TRUE(got == plain);
  }
}

Json Member(const std::string& pn, const std::string& lid = "") {
  Json m{{"jid", pn + "@s.whatsapp.net"}};
  if (!lid.empty()) m["lid"] = lid + "@lid";
  return m;
}

TEST_F(BridgeMedia, JoinedGroupsComeWithTheirMembers) {
  Call(Json{{"cmd", "group_create"},
            {"jid", "120363000000000001@g.us"},
            {"subject", "Family"},
            {"members", Json::array({Member(kAccountPN), Member("4915150000030", "200000000000030")})}});
  // The account named by its hidden id, a member by hers with her number.
  Call(Json{{"cmd", "group_create"},
            {"jid", "120363000000000002@g.us"},
            {"subject", "Choir"},
            {"members",
             Json::array({Json{{"jid", std::string(kAccountLID) + "@lid"}},
                          Json{{"jid", "200000000000031@lid"}, {"phone_number", "4915150000031@s.whatsapp.net"}}})}});
  Call(Json{{"cmd", "group_create"},
            {"jid", "120363000000000003@g.us"},
            {"subject", "Not ours"},
            {"members", Json::array({Member("4915150000032")})}});
  auto groups = client->GetJoinedGroups(base::Context::Background().WithTimeout(std::chrono::seconds(120)));
  ASSERT_TRUE(groups) << groups.error().Message();
  ASSERT_EQ(groups->size(), 2u);
  std::map<std::string, GroupInfo> by;
  for (const auto& g : *groups) by[g.Group.String()] = g;
  const GroupInfo& family = by["120363000000000001@g.us"];
  EXPECT_EQ(family.Name, "Family");
  EXPECT_GT(family.Created, 1000000000000) << "creation time in ms";
  ASSERT_EQ(family.Participants.size(), 2u);
  EXPECT_EQ(family.Participants[1].Address.String(), "4915150000030@s.whatsapp.net");
  EXPECT_EQ(family.Participants[1].LID.String(), "200000000000030@lid");
  const GroupInfo& choir = by["120363000000000002@g.us"];
  EXPECT_EQ(choir.Name, "Choir");
  ASSERT_EQ(choir.Participants.size(), 2u);
  EXPECT_EQ(choir.Participants[1].Address.String(), "200000000000031@lid");
  EXPECT_EQ(choir.Participants[1].PhoneNumber.String(), "4915150000031@s.whatsapp.net");
}

// Both ways into a group give the group with its members: being added to
// one that exists, and a new group made with the account in it. People
// added to other groups give no such event.
TEST_F(BridgeMedia, GroupsJoinedLaterAreNoticed) {
  const std::string other = "120363000000000010@g.us";
  Call(Json{{"cmd", "group_create"},
            {"jid", other},
            {"subject", "Neighbours"},
            {"members", Json::array({Member("4915150000040")})}});
  Call(Json{{"cmd", "group_add"},
            {"jid", other},
            {"by", "4915150000040@s.whatsapp.net"},
            {"members", Json::array({Member("4915150000042")})}});
  struct Row {
    const char* name;
    const char* jid;
    const char* subject;
    bool created;
  };
  const Row rows[] = {{"added to a group", "120363000000000011@g.us", "Book club", false},
                      {"in a group made new", "120363000000000012@g.us", "Climbing", true}};
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string by = "4915150000041@s.whatsapp.net";
    if (row.created) {
      Call(Json{{"cmd", "group_create"},
                {"jid", row.jid},
                {"subject", row.subject},
                {"members", Json::array({Member("4915150000041"), Member(kAccountPN)})}});
      Call(Json{{"cmd", "group_announce"}, {"jid", row.jid}, {"by", by}});
    } else {
      Call(Json{{"cmd", "group_create"},
                {"jid", row.jid},
                {"subject", row.subject},
                {"members", Json::array({Member("4915150000041")})}});
      Call(Json{{"cmd", "group_add"}, {"jid", row.jid}, {"by", by}, {"members", Json::array({Member(kAccountPN)})}});
    }
    JoinedGroupEvent joined =
        waitFor<JoinedGroupEvent>([&](const JoinedGroupEvent& e) { return e.Group.Group.String() == row.jid; });
    EXPECT_EQ(joined.Group.Name, row.subject);
    ASSERT_EQ(joined.Group.Participants.size(), 2u);
    EXPECT_EQ(joined.Group.Participants[1].Address.user, kAccountPN);
    EXPECT_EQ(all<JoinedGroupEvent>().size(), ++n) << "one event per group joined, none for the others";
  }
}

// A group's changes, one after another: a new name, a member added, one
// removed, one leaving; each with who made it and when.
TEST_F(BridgeMedia, GroupChangesArriveAsTheyHappen) {
  const std::string group = "120363000000000020@g.us";
  const std::string anna = "4915150000060@s.whatsapp.net", ben = "4915150000061@s.whatsapp.net",
                    cleo = "4915150000062@s.whatsapp.net";
  Call(Json{{"cmd", "group_create"},
            {"jid", group},
            {"subject", "Old name"},
            {"members", Json::array({Member("4915150000060"), Member("4915150000061"), Member(kAccountPN)})}});
  struct Row {
    const char* name;
    Json cmd;
    std::string sender;
    std::optional<std::string> newName;
    std::vector<std::string> join, leave;
  };
  const Row rows[] = {
      {"renamed", Json{{"cmd", "group_subject"}, {"by", anna}, {"subject", "New name"}}, anna, "New name", {}, {}},
      {"a member added",
       Json{{"cmd", "group_add"}, {"by", anna}, {"members", Json::array({Json{{"jid", cleo}}})}},
       anna,
       std::nullopt,
       {cleo},
       {}},
      {"a member removed",
       Json{{"cmd", "group_remove"}, {"by", anna}, {"members", Json::array({Json{{"jid", ben}}})}},
       anna,
       std::nullopt,
       {},
       {ben}},
      {"a member leaving",
       Json{{"cmd", "group_remove"}, {"by", cleo}, {"members", Json::array({Json{{"jid", cleo}}})}},
       cleo,
       std::nullopt,
       {},
       {cleo}},
  };
  size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Json cmd = row.cmd;
    cmd["jid"] = group;
    Call(cmd);
    const size_t want = ++n;
    GroupInfoEvent ev;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] {
        size_t seen = 0;
        for (const auto& e : events) {
          auto* g = std::get_if<GroupInfoEvent>(&e);
          if (g && g->Group.String() == group && ++seen == want) {
            ev = *g;
            return true;
          }
        }
        return false;
      });
    }
    ASSERT_TRUE(ev.Sender);
    EXPECT_EQ(ev.Sender->String(), row.sender);
    EXPECT_EQ(ev.Name, row.newName);
    auto strings = [](const std::vector<JID>& js) {
      std::vector<std::string> out;
      for (const auto& j : js) out.push_back(j.String());
      return out;
    };
    EXPECT_EQ(strings(ev.Join), row.join);
    EXPECT_EQ(strings(ev.Leave), row.leave);
    EXPECT_GT(ev.Timestamp, 1000000000000) << "the change's time in ms";
  }
}

// The library repeats a push name with every message; the program hears of
// each change once.
TEST_F(BridgeMedia, PushNamesArePassedOnOncePerChange) {
  const std::string pn = "4915150000050";
  const char* names[] = {"Anna", "Anna", "Anna B.", "Anna B.", "Anna"};
  for (const char* name : names) {
    Json sent = Call(Json{{"cmd", "send"}, {"from", pn}, {"name", name}, {"text", "hello"}});
    Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", sent.value("id", "")}}}});
  }
  // A last name from someone else marks the end of the first one's.
  Call(Json{{"cmd", "send"}, {"from", "4915150000051"}, {"name", "Ben"}, {"text", "hi"}});
  waitFor<PushNameEvent>([](const PushNameEvent& e) { return e.NewPushName == "Ben"; });
  std::vector<std::pair<std::string, std::string>> changes;
  for (const auto& e : all<PushNameEvent>()) {
    if (e.Address.user == pn) changes.emplace_back(e.OldPushName, e.NewPushName);
  }
  const std::vector<std::pair<std::string, std::string>> want = {
      {"", "Anna"}, {"Anna", "Anna B."}, {"Anna B.", "Anna"}};
  EXPECT_EQ(changes, want);
}

// The phone's address book comes by the app state: once the phone shared
// its key, a contact it names reaches the program as a contact event, its
// patch checked by the library with the key, and the same contact renamed
// comes again with the new name.
TEST_F(BridgeMedia, ContactsOfThePhoneComeByTheAppState) {
  Json key = Call(Json{{"cmd", "share_app_state_key"}});
  Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", key.value("id", "")}}}});
  const std::string jid = "4915150000090@s.whatsapp.net";
  for (const char* name : {"Dora Contact", "Dora C."}) {
    SCOPED_TRACE(name);
    Call(Json{{"cmd", "app_state_contact"}, {"jid", jid}, {"full_name", name}});
    ContactEvent e =
        waitFor<ContactEvent>([&](const ContactEvent& c) { return c.Action && c.Action->FullName == name; });
    EXPECT_EQ(e.Address.String(), jid);
    EXPECT_GT(e.Timestamp, 0);
  }
  size_t named = 0;
  for (const auto& e : all<ContactEvent>()) named += e.Address.String() == jid;
  EXPECT_EQ(named, 2u) << "each change once";
}

// A message deleted for me on the phone comes by the app state too: its
// chat, id and direction, with the time it arrived. (The library keeps no
// sender of the action, which the archive doesn't need: it files the chat's
// event by the message id.)
TEST_F(BridgeMedia, AMessageDeletedForMeOnThePhoneComesByTheAppState) {
  Json key = Call(Json{{"cmd", "share_app_state_key"}});
  Call(Json{{"cmd", "until"}, {"kind", "receipt"}, {"match", {{"id", key.value("id", "")}}}});
  struct Row {
    const char* name;
    std::string chat;
    const char* id;
    bool fromMe;
    std::string participant;  // empty: the action names none
  } rows[] = {
      {"my own message to a contact", "4915150000091@s.whatsapp.net", "DEL1", true, ""},
      {"a contact's message in a group", "120363000000000091@g.us", "DEL2", false, "4915150000092@s.whatsapp.net"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Json cmd{{"cmd", "app_state_delete_for_me"}, {"chat", r.chat}, {"msg_id", r.id}, {"from_me", r.fromMe}};
    if (!r.participant.empty()) cmd["participant"] = r.participant;
    Call(cmd);
    DeleteForMeEvent e = waitFor<DeleteForMeEvent>([&](const DeleteForMeEvent& d) { return d.MessageID == r.id; });
    EXPECT_EQ(e.Chat.String(), r.chat);
    EXPECT_EQ(e.IsFromMe, r.fromMe);
    EXPECT_GT(e.Timestamp, 0);
  }
}

}  // namespace
}  // namespace pel::wa
