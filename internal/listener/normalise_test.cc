#include <google/protobuf/stubs/strutil.h>
#include <gtest/gtest.h>

#include "internal/listener/internal.h"
#include "internal/listener/testutil.h"
#include "internal/store/chats.h"
#include "internal/store/gaps.h"
#include "internal/store/raw.h"

namespace pel::listener {
namespace {

using testutil::Addr;
using testutil::Event;
using testutil::EventFields;
using testutil::kAnn;
using testutil::kBob;
using testutil::kGroup;
using testutil::kTs;

const Self kSelf{Addr("15550000000@s.whatsapp.net"), Addr("8100000000@lid")};
constexpr std::string_view kMe = "15550000000@s.whatsapp.net";

// Files each event in its own write, after a raw row of its own.
base::Status file(store::DB& db, const wa::MessageEvent& ev) {
  return db.Write(base::Context(), [&](store::Tx& tx) -> base::Status {
    auto raw = store::AppendRaw(tx, "md_live", "message", "payload of " + ev.Info.ID);
    if (!raw) return base::Fail(raw.error());
    return NormaliseMessage(tx, ev, "md_live", *raw, kSelf);
  });
}

std::string query(store::DB& db, std::string_view sql) {
  std::string out;
  store::testutil::MustWrite(db, [&](store::Tx& tx) -> base::Status {
    out = store::testutil::Rows(tx.Conn(), sql);
    return {};
  });
  return out;
}

EventFields in(std::string chat, std::string sender, std::string id, std::string msg, int64_t dt = 0) {
  EventFields s;
  s.chat = std::move(chat);
  s.sender = std::move(sender);
  s.id = std::move(id);
  s.msg = std::move(msg);
  s.ts = kTs + dt;
  s.push = s.sender == kBob ? "Bob" : "Ann";
  return s;
}
EventFields mine(std::string chat, std::string id, std::string msg, int64_t dt = 0) {
  EventFields s = in(std::move(chat), std::string(kMe), std::move(id), std::move(msg), dt);
  s.fromMe = true;
  s.push = "Me";
  return s;
}

struct Check {
  std::string sql;
  std::string want;
};
struct Case {
  std::string label;
  std::vector<EventFields> events;
  std::vector<Check> checks;
  std::function<void(store::Tx&)> before = nullptr;
};

const std::string kMsgs = "SELECT stanza_id, from_me, kind, COALESCE(body,''), is_stub, revoked_at FROM message";
const std::string kGaps = "SELECT gap_type, key, status FROM gap";
const std::string kRels =
    "SELECT p.stanza_id, c.stanza_id, r.rel_type, r.origin FROM message_relation r "
    "JOIN message p ON p.message_id = r.parent_id JOIN message c ON c.message_id = r.child_id";

std::string quote(std::string_view id, std::string_view participant, std::string_view quoted,
                  std::string_view text = "ok") {
  return "extendedTextMessage { text: '" + std::string(text) + "' contextInfo { stanzaID: '" + std::string(id) +
         "' participant: '" + std::string(participant) + "' " +
         (quoted.empty() ? "" : "quotedMessage { " + std::string(quoted) + " } ") + "} }";
}

// The own phone's answer to a request for a message: its stored record,
// wrapped in a peer-data response.
std::string resendAnswer(const std::string& chat, const std::string& id, const std::string& text) {
  wa::proto::WebMessageInfo web;
  web.mutable_key()->set_remotejid(chat);
  web.mutable_key()->set_id(id);
  web.set_messagetimestamp(static_cast<uint64_t>(kTs / 1000));
  web.mutable_message()->set_conversation(text);
  return "protocolMessage { type: PEER_DATA_OPERATION_REQUEST_RESPONSE_MESSAGE "
         "peerDataOperationRequestResponseMessage { peerDataOperationRequestType: PLACEHOLDER_MESSAGE_RESEND "
         "peerDataOperationResult { placeholderMessageResendResponse { webMessageInfoBytes: '" +
         google::protobuf::CEscape(web.SerializeAsString()) + "' } } } }";
}

TEST(NormaliseMessage, CaseTable) {
  const std::string ann(kAnn), bob(kBob), grp(kGroup);
  const std::string t1 = std::to_string(kTs + 1);
  const Case cases[] = {
      {"a one-to-one message names the chat after its sender",
       {in(ann, ann, "M1", "conversation: 'hi'")},
       {{"SELECT chat_id, chat_type, name FROM chat", ann + "|individual|Ann\n"},
        {kMsgs, "M1|0|text|hi|0|∅\n"},
        {"SELECT name FROM identity_name WHERE name_type='push_name'", "Ann\n"}}},
      {"the owner's messages and group messages leave the name",
       {mine(ann, "M1", "conversation: 'hi'"), in(grp, bob, "M2", "conversation: 'yo'")},
       {{"SELECT chat_id, chat_type, COALESCE(name,'') FROM chat", grp + "|group|\n" + ann + "|individual|\n"}}},
      {"a push name '-' names the chat but not the person",
       {[&] {
         auto s = in(ann, ann, "M1", "conversation: 'hi'");
         s.push = "-";
         return s;
       }()},
       {{"SELECT name FROM chat", "-\n"}, {"SELECT COUNT(*) FROM identity_name", "0\n"}}},
      {"other chat kinds",
       {in("status@broadcast", ann, "S1", "conversation: 's'"), in("123@broadcast", ann, "B1", "conversation: 'b'"),
        in("99@newsletter", ann, "N1", "conversation: 'n'"), in("77@lid", "77@lid", "L1", "conversation: 'l'")},
       {{"SELECT chat_id, chat_type FROM chat",
         "123@broadcast|broadcast\n77@lid|individual\n99@newsletter|newsletter\nstatus@broadcast|status\n"}}},
      {"the sender's other address joins their identity",
       {[&] {
         auto s = in(ann, ann, "M1", "conversation: 'hi'");
         s.senderAlt = "8111@lid";
         return s;
       }()},
       {{"SELECT COUNT(DISTINCT identity_id) || ' ' || COUNT(*) FROM identity_address WHERE address IN ('" + ann +
             "', '8111@lid')",
         "1 2\n"}}},
      {"a revoke by the author",
       {in(grp, ann, "M1", "conversation: 'hi'"),
        in(grp, ann, "R1", "protocolMessage { type: REVOKE key { id: 'M1' fromMe: true } }", 1)},
       {{kMsgs, "M1|0|text|hi|0|" + t1 + "\n"}, {"SELECT COUNT(*) FROM ingest_conflict", "0\n"}}},
      {"a revoke by someone else is a conflict",
       {in(grp, ann, "M1", "conversation: 'hi'"),
        in(grp, bob, "R1", "protocolMessage { key { id: 'M1' participant: '" + ann + "' } }", 1)},
       {{kMsgs, "M1|0|text|hi|0|∅\n"}, {"SELECT field FROM ingest_conflict", "revoke_by_other\n"}}},
      {"a revoke without a key names nothing",
       {in(ann, ann, "R1", "protocolMessage { type: REVOKE }")},
       {{"SELECT COUNT(*) FROM message", "0\n"}, {"SELECT COUNT(*) FROM gap", "0\n"}}},
      {"a revoke of a missing message leaves a revoked stub",
       {in(grp, ann, "R1", "protocolMessage { key { id: 'X' fromMe: true } }")},
       {{kMsgs, "X|0|unknown||1|" + std::to_string(kTs) + "\n"}, {kGaps, "dangling_ref|X|open\n"}}},
      {"an edit by the author",
       {in(grp, ann, "M1", "conversation: 'hi'"),
        in(grp, ann, "E1",
           "protocolMessage { type: MESSAGE_EDIT key { id: 'M1' fromMe: true } editedMessage { conversation: 'hello' "
           "} }",
           1)},
       {{kMsgs, "M1|0|text|hello|0|∅\n"}, {"SELECT version_no, body FROM message_version", "0|hi\n1|hello\n"}}},
      {"an edit by someone else is a conflict",
       {in(grp, ann, "M1", "conversation: 'hi'"),
        in(grp, bob, "E1",
           "protocolMessage { type: MESSAGE_EDIT key { id: 'M1' participant: '" + ann +
               "' } editedMessage { conversation: 'hacked' } }",
           1)},
       {{kMsgs, "M1|0|text|hi|0|∅\n"}, {"SELECT field FROM ingest_conflict", "edit_by_other\n"}}},
      {"a reaction and its taking back",
       {in(ann, ann, "M1", "conversation: 'hi'"),
        mine(ann, "X1", "reactionMessage { key { id: 'M1' } text: '\xf0\x9f\x91\x8d' }", 1),
        mine(ann, "X2", "reactionMessage { key { id: 'M1' } text: '' }", 2)},
       {{"SELECT m.stanza_id, r.emoji, r.ts FROM reaction r JOIN message m ON m.message_id = r.target_id",
         "M1||" + std::to_string(kTs + 2) + "\nM1|\xf0\x9f\x91\x8d|" + t1 + "\n"}}},
      {"a timer change, twice the same, and one without expiration",
       {in(ann, ann, "T1", "protocolMessage { type: EPHEMERAL_SETTING ephemeralExpiration: 86400 }"),
        in(ann, ann, "T2", "protocolMessage { type: EPHEMERAL_SETTING ephemeralExpiration: 86400 }"),
        in(ann, ann, "T3", "protocolMessage { type: EPHEMERAL_SETTING }", 1)},
       {{"SELECT event_type, detail, ts FROM chat_event",
         "ephemeral|timer=0s|" + t1 + "\nephemeral|timer=86400s|" + std::to_string(kTs) + "\n"},
        {"SELECT COUNT(*) FROM message", "0\n"}}},
      {"meta updates are noted, not read",
       {in(grp, ann, "P1", "pinInChatMessage { key { id: 'M0' } }"),
        in(grp, ann, "P2", "pollUpdateMessage { pollCreationMessageKey { id: 'M0' } }", 1),
        in(grp, ann, "P3", "encReactionMessage { }", 2), in(grp, ann, "P4", "keepInChatMessage { }", 3),
        in(grp, ann, "P5", "encEventResponseMessage { }", 4)},
       {{"SELECT event_type, detail FROM chat_event",
         "meta_update|P1\nmeta_update|P2\nmeta_update|P3\nmeta_update|P4\nmeta_update|P5\n"},
        {"SELECT COUNT(*) FROM message", "0\n"}}},
      {"key distribution only: chat, sender and the undecryptable gap closed",
       {in(grp, ann, "U1", "senderKeyDistributionMessage { groupID: 'g' } messageContextInfo { }")},
       {{"SELECT COUNT(*) FROM message", "0\n"},
        {"SELECT chat_id FROM chat", grp + "\n"},
        {"SELECT COUNT(*) FROM identity_address WHERE address = '" + ann + "'", "1\n"},
        {kGaps, "undecryptable|U1|filled\n"}},
       [&](store::Tx& tx) {
         ASSERT_TRUE(store::UpsertChat(tx, grp, "group", "", "md_live").has_value());
         ASSERT_TRUE(store::OpenGap(tx, grp, "undecryptable", "U1", {{"requested_from_phone", true}}, "recovering")
                         .has_value());
       }},
      {"other protocol messages write nothing more",
       {in(ann, ann, "H1", "protocolMessage { type: HISTORY_SYNC_NOTIFICATION historySyncNotification { } }")},
       {{"SELECT COUNT(*) FROM message", "0\n"}, {"SELECT COUNT(*) FROM chat_event", "0\n"}}},
      {"a reply to a missing message leaves a stub, a gap and the link",
       {in(grp, ann, "M2", quote("Q1", bob, "conversation: ' lunch? '"))},
       {{kMsgs, "M2|0|text|ok|0|∅\nQ1|0|unknown|lunch?|1|∅\n"},
        {"SELECT ts_sent, sender_addr FROM message WHERE stanza_id = 'Q1'", std::to_string(kTs - 1) + "|" + bob + "\n"},
        {"SELECT gap_type, key, status, json_extract(evidence, '$.quoted_by') FROM gap", "dangling_ref|Q1|open|M2\n"},
        {kRels, "Q1|M2|reply|explicit\n"},
        {"SELECT quoted_stanza_id, quoted_sender_addr, quoted_preview FROM message WHERE stanza_id = 'M2'",
         "Q1|" + bob + "|lunch?\n"}}},
      {"a second reply finds the stub",
       {in(grp, ann, "M2", quote("Q1", bob, "conversation: 'lunch?'")),
        in(grp, bob, "M3", quote("Q1", bob, "conversation: 'lunch?'"), 1)},
       {{"SELECT COUNT(*) FROM message WHERE stanza_id = 'Q1'", "1\n"},
        {"SELECT json_extract(evidence, '$.quoted_by') FROM gap", "M2\n"},
        {kRels, "Q1|M2|reply|explicit\nQ1|M3|reply|explicit\n"}}},
      {"the quoted message arrives: the stub is filled in and the gap closed",
       {in(grp, ann, "M2", quote("Q1", bob, "conversation: 'lunch?'"), 5),
        in(grp, bob, "Q1", "conversation: 'lunch?'", 1)},
       {{kMsgs, "M2|0|text|ok|0|∅\nQ1|0|text|lunch?|0|∅\n"},
        {kGaps, "dangling_ref|Q1|filled\n"},
        {kRels, "Q1|M2|reply|explicit\n"}}},
      {"a reply to the owner's missing message makes an own stub",
       {in(grp, ann, "M2", quote("Q1", "15550000000:3@s.whatsapp.net", ""))},
       {{"SELECT stanza_id, from_me, COALESCE(body,'') FROM message WHERE is_stub = 1", "Q1|1|\n"}}},
      {"quoted previews: caption, kind in brackets, empty brackets",
       {in(grp, ann, "M1", quote("Q1", bob, "imageMessage { caption: ' pic ' }")),
        in(grp, ann, "M2", quote("Q2", bob, "imageMessage { }"), 1),
        in(grp, ann, "M3", quote("Q3", bob, "senderKeyDistributionMessage { }"), 2),
        in(grp, ann, "M4", quote("Q4", bob, ""), 3)},
       {{"SELECT stanza_id, COALESCE(quoted_preview, '∅') FROM message WHERE is_stub = 0",
         "M1|pic\nM2|[image]\nM3|[]\nM4|∅\n"}}},
      {"album and HD copies link to parents that are held",
       {in(grp, ann, "P1", "imageMessage { caption: 'first' }"),
        in(grp, ann, "A1",
           "imageMessage { } messageContextInfo { messageAssociation { associationType: MEDIA_ALBUM "
           "parentMessageKey { id: 'P1' } } }",
           1),
        in(grp, ann, "H1",
           "imageMessage { } messageContextInfo { messageAssociation { associationType: HD_IMAGE_DUAL_UPLOAD "
           "parentMessageKey { id: 'P1' } } }",
           2),
        in(grp, ann, "V1",
           "videoMessage { } messageContextInfo { messageAssociation { associationType: AV1_VIDEO_DUAL_UPLOAD "
           "parentMessageKey { id: 'P1' } } }",
           3),
        in(grp, ann, "A2",
           "imageMessage { } messageContextInfo { messageAssociation { associationType: MEDIA_ALBUM "
           "parentMessageKey { id: 'GONE' } } }",
           4),
        in(grp, ann, "W1",
           "viewOnceMessage { message { messageContextInfo { messageAssociation { associationType: MOTION_PHOTO "
           "parentMessageKey { id: 'P1' } } } ephemeralMessage { message { imageMessage { } } } } }",
           5)},
       {{kRels, "P1|A1|album_member|explicit\nP1|H1|hd_copy|explicit\nP1|W1|hd_copy|explicit\n"},
        {"SELECT COUNT(*) FROM message WHERE is_stub = 1", "0\n"},
        {"SELECT COUNT(*) FROM gap", "0\n"},
        {"SELECT stanza_id FROM message WHERE album_parent_id IS NOT NULL", "A1\nA2\n"}}},
      {"mentions: addresses resolved, bad ones skipped",
       {in(grp, ann, "M1",
           "extendedTextMessage { text: '@b @x' contextInfo { mentionedJID: '" + bob +
               "' mentionedJID: 'not an address' mentionedJID: '8177@lid' mentionedJID: '' } }")},
       {{"SELECT a.addr_type, a.address FROM message_mention mm JOIN identity_address a "
         "ON a.identity_id = mm.identity_id",
         "lid|8177@lid\npn|" + bob + "\n"}}},
      {"view-once, ephemeral and forwarded flags",
       {in(ann, ann, "M1",
           "ephemeralMessage { message { viewOnceMessageV2 { message { imageMessage { contextInfo { isForwarded: "
           "true } } } } } }")},
       {{"SELECT kind, is_view_once, is_ephemeral, is_forwarded FROM message", "image|1|1|1\n"}}},
      {"a document with its file",
       {in(ann, ann, "D1",
           "documentMessage { fileName: 'bill.pdf' mimetype: 'application/pdf' mediaKey: 'k' directPath: '/d' "
           "fileLength: 10 }")},
       {{"SELECT media_type, mime_type, file_name, fetch_status FROM message_media",
         "document|application/pdf|bill.pdf|pending\n"}}},
      {"the phone's answer with a message that did not decrypt files that message in its chat",
       {mine(std::string(kMe), "P1", resendAnswer(ann, "M1", "back again"))},
       {{kMsgs, "M1|0|text|back again|0|∅\n"},
        {"SELECT chat_id FROM chat", ann + "\n"},
        {kGaps, "undecryptable|M1|filled\n"}},
       [&](store::Tx& tx) {
         // As the placeholder left it.
         ASSERT_TRUE(store::UpsertChat(tx, ann, "individual", "", "md_live", kTs).has_value());
         ASSERT_TRUE(store::OpenGap(tx, ann, "undecryptable", "M1", base::Json::object(), "recovering").has_value());
       }},
      {"the same answer from anyone but the owner is no message",
       {in(ann, ann, "P1", resendAnswer(ann, "M1", "forged"))},
       {{kMsgs, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::testutil::MessageArchive a;
    ASSERT_TRUE(a);
    if (c.before)
      store::testutil::MustWrite(a.db(), [&](store::Tx& tx) -> base::Status {
        c.before(tx);
        return {};
      });
    for (const auto& e : c.events) {
      auto s = file(a.db(), Event(e));
      ASSERT_TRUE(s.has_value()) << e.id << ": " << s.error().Message();
    }
    for (const auto& ch : c.checks) EXPECT_EQ(query(a.db(), ch.sql), ch.want) << ch.sql;
  }
}

TEST(NormaliseMessage, NoChatIsAnErrorAndWritesNothing) {
  store::testutil::MessageArchive a;
  EventFields s;
  s.chat = "";
  auto st = file(a.db(), Event(s));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "message M1 has no chat");
  EXPECT_EQ(query(a.db(), "SELECT COUNT(*) FROM chat"), "0\n");
}

TEST(NormaliseMessage, StubsOfOneSenderAreBounded) {
  store::testutil::MessageArchive a;
  const std::string grp(kGroup), bob(kBob);
  auto react = [&](const std::string& sender, int i) {
    auto s = in(grp, sender, "R" + sender + std::to_string(i),
                "reactionMessage { key { id: 'GONE" + std::to_string(i) + "' participant: '" + std::string(kAnn) +
                    "' } text: 'x' }");
    ASSERT_TRUE(file(a.db(), Event(s)).has_value());
  };
  for (int i = 0; i < kMaxOpenStubs + 5; ++i) react(bob, i);
  EXPECT_EQ(query(a.db(), "SELECT COUNT(*) FROM message WHERE is_stub = 1"), std::to_string(kMaxOpenStubs) + "\n");
  // Another sender in the same chat has a bound of their own, and a reply still
  // comes in whole, without a stub.
  react(std::string(kAnn), 5000);
  EXPECT_EQ(query(a.db(), "SELECT COUNT(*) FROM gap WHERE status = 'open'"), std::to_string(kMaxOpenStubs + 1) + "\n");
  ASSERT_TRUE(file(a.db(), Event(in(grp, bob, "M9", quote("GONE999", bob, "conversation: 'q'")))).has_value());
  EXPECT_EQ(query(a.db(), "SELECT quoted_stanza_id FROM message WHERE stanza_id = 'M9'"), "GONE999\n");
  EXPECT_EQ(query(a.db(), "SELECT COUNT(*) FROM message WHERE stanza_id = 'GONE999'"), "0\n");
  // A filled stub frees its place.
  ASSERT_TRUE(file(a.db(), Event(in(grp, std::string(kAnn), "GONE0", "conversation: 'back'"))).has_value());
  react(bob, 1000);
  EXPECT_EQ(query(a.db(), "SELECT COUNT(*) FROM message WHERE stanza_id = 'GONE1000'"), "1\n");
}

TEST(TargetFromMe, WhoTheTargetBelongsTo) {
  struct Case {
    const char* label;
    bool eventFromMe, group;
    const char* key;
    bool want;
  };
  const Case cases[] = {
      {"owner, own key", true, false, "fromMe: true", true},
      {"owner, other's key", true, true, "fromMe: false participant: '15551110000@s.whatsapp.net'", false},
      {"owner, no fromMe", true, false, "id: 'x'", false},
      {"other, their own message", false, false, "fromMe: true", false},
      {"other, one-to-one without participant", false, false, "fromMe: false", true},
      {"other, group without participant", false, true, "fromMe: false", false},
      {"other, participant is the owner's number with a device", false, true,
       "participant: '15550000000:7@s.whatsapp.net'", true},
      {"other, participant is the owner's hidden id", false, true, "participant: '8100000000@lid'", true},
      {"other, participant someone else", false, false, "participant: '15551110000@s.whatsapp.net'", false},
      {"other, participant that does not parse", false, false, "participant: 'a@b@c'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    wa::proto::MessageKey key;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(c.key, &key));
    wa::MessageInfo info;
    info.IsFromMe = c.eventFromMe;
    info.IsGroup = c.group;
    EXPECT_EQ(targetFromMe(key, info, kSelf), c.want);
  }
  EXPECT_FALSE(Self{}.isString("15550000000@s.whatsapp.net"));
  EXPECT_TRUE((Self{{}, Addr("81@lid")}).isString("81.1:2@lid"));
}

}  // namespace
}  // namespace pel::listener
