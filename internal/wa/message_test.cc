#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "internal/wa/internal.h"
#include "internal/wa/wa.h"

namespace pel::wa {
namespace {

using google::protobuf::util::MessageDifferencer;

base::Json fixture(const char* name) {
  auto text = base::ReadFile(std::string(PEL_TESTDATA) + "/" + name);
  EXPECT_TRUE(text.has_value());
  return base::Json::parse(*text);
}

std::vector<std::string> fieldNames(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  std::vector<std::string> out;
  for (auto* f : fields) out.push_back(f->name());
  return out;
}

TEST(Schema, FixturesDecodeAndRoundTrip) {
  for (const auto& c : fixture("messages.json")) {
    SCOPED_TRACE(c["name"].get<std::string>());
    proto::Message m;
    ASSERT_TRUE(detail::FromProtoJSON(c["message"], m).has_value());
    // Wire form and back.
    std::string bytes;
    ASSERT_TRUE(m.SerializeToString(&bytes));
    proto::Message back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_TRUE(MessageDifferencer::Equals(m, back));
    // JSON form and back, with the schema's own names.
    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(m, &json).ok());
    proto::Message fromJSON;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &fromJSON).ok());
    EXPECT_TRUE(MessageDifferencer::Equals(m, fromJSON));
  }
}

TEST(Schema, FieldsReadAsWritten) {
  auto all = fixture("messages.json");
  auto get = [&](std::string_view name) {
    for (const auto& c : all) {
      if (c["name"] == name) {
        proto::Message m;
        EXPECT_TRUE(detail::FromProtoJSON(c["message"], m).has_value());
        return m;
      }
    }
    ADD_FAILURE() << "no fixture " << name;
    return proto::Message();
  };
  auto img = get("image in an album");
  EXPECT_EQ(img.imagemessage().filesha256().size(), 32u);
  EXPECT_EQ(img.imagemessage().filelength(), 123456u);
  EXPECT_EQ(img.imagemessage().url(), "https://mmg.example/1");
  EXPECT_EQ(img.messagecontextinfo().messageassociation().associationtype(), 1);
  EXPECT_EQ(img.messagecontextinfo().messageassociation().parentmessagekey().id(), "3EB0ALBUM");

  auto reply = get("reply with mentions");
  const auto& ci = reply.extendedtextmessage().contextinfo();
  EXPECT_EQ(ci.stanzaid(), "3EB0PARENT");
  EXPECT_EQ(ci.mentionedjid_size(), 2);
  EXPECT_TRUE(ci.isforwarded());
  EXPECT_EQ(ci.quotedmessage().conversation(), "first");

  auto revoke = get("revoke");
  EXPECT_TRUE(revoke.protocolmessage().has_type());
  EXPECT_EQ(revoke.protocolmessage().type(), 0);
  EXPECT_EQ(get("edit").protocolmessage().type(), 14);
  EXPECT_EQ(get("timer").protocolmessage().type(), 3);
  EXPECT_EQ(get("timer").protocolmessage().ephemeralexpiration(), 604800u);
  EXPECT_EQ(get("history notification").protocolmessage().historysyncnotification().synctype(), 6);

  // Presence is tracked: an empty text is there, an absent one is not.
  auto invite = get("group invite");
  EXPECT_TRUE(invite.groupinvitemessage().has_caption());
  EXPECT_FALSE(invite.groupinvitemessage().has_groupjid());
  EXPECT_TRUE(get("buttons response").buttonsresponsemessage().has_selecteddisplaytext());

  // Reflection names the populated fields by the schema's names, in the order
  // of their numbers.
  EXPECT_EQ(fieldNames(get("unknown later poll")),
            (std::vector<std::string>{"messageContextInfo", "pollCreationMessageV5"}));
  EXPECT_TRUE(fieldNames(get("empty")).empty());
}

TEST(Schema, EnumNumbersAreWhatsApps) {
  using MA = proto::MessageAssociation;
  const std::pair<int, int> cases[] = {
      {proto::ProtocolMessage::REVOKE, 0},
      {proto::ProtocolMessage::EPHEMERAL_SETTING, 3},
      {proto::ProtocolMessage::MESSAGE_EDIT, 14},
      {MA::MEDIA_ALBUM, 1},
      {MA::HD_VIDEO_DUAL_UPLOAD, 5},
      {MA::HD_IMAGE_DUAL_UPLOAD, 10},
      {MA::MOTION_PHOTO, 12},
      {MA::HEVC_VIDEO_DUAL_UPLOAD, 19},
      {MA::AV1_VIDEO_DUAL_UPLOAD, 21},
      {MA::STREAMED_HD_VIDEO_DUAL_UPLOAD, 22},
      {proto::INITIAL_BOOTSTRAP, 0},
      {proto::INITIAL_STATUS_V3, 1},
      {proto::FULL, 2},
      {proto::RECENT, 3},
      {proto::PUSH_NAME, 4},
      {proto::NON_BLOCKING_DATA, 5},
      {proto::ON_DEMAND, 6},
      {proto::MediaRetryNotification::SUCCESS, 1},
  };
  for (auto [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(proto::HistorySyncType_Name(proto::ON_DEMAND), "ON_DEMAND");
  EXPECT_EQ(proto::MediaRetryNotification::ResultType_Name(proto::MediaRetryNotification::DECRYPTION_ERROR),
            "DECRYPTION_ERROR");
}

proto::Message parse(const char* json) {
  proto::Message m;
  EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &m).ok()) << json;
  return m;
}

TEST(UnwrapRaw, WrappersAndFlags) {
  struct Case {
    const char* name;
    const char* raw;
    const char* want;  // the unwrapped message
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"plain", R"({"conversation":"hi"})", R"({"conversation":"hi"})", {}},
      {"ephemeral",
       R"({"ephemeralMessage":{"message":{"conversation":"hi"}}})",
       R"({"conversation":"hi"})",
       {"ephemeral"}},
      {"view once",
       R"({"viewOnceMessage":{"message":{"imageMessage":{"caption":"c"}}}})",
       R"({"imageMessage":{"caption":"c"}})",
       {"viewonce"}},
      {"view once v2",
       R"({"viewOnceMessageV2":{"message":{"imageMessage":{}}}})",
       R"({"imageMessage":{}})",
       {"viewonce", "v2"}},
      {"view once v2 extension",
       R"({"viewOnceMessageV2Extension":{"message":{"audioMessage":{"PTT":true}}}})",
       R"({"audioMessage":{"PTT":true}})",
       {"viewonce", "v2ext"}},
      {"document with caption",
       R"({"documentWithCaptionMessage":{"message":{"documentMessage":{"caption":"x"}}}})",
       R"({"documentMessage":{"caption":"x"}})",
       {"doccaption"}},
      {"edited", R"({"editedMessage":{"message":{"conversation":"new"}}})", R"({"conversation":"new"})", {"edit"}},
      {"device sent",
       R"({"deviceSentMessage":{"destinationJID":"1@s.whatsapp.net","message":{"conversation":"mine"}}})",
       R"({"conversation":"mine"})",
       {"devicesent"}},
      {"ephemeral view once",
       R"({"ephemeralMessage":{"message":{"viewOnceMessage":{"message":{"videoMessage":{}}}}}})",
       R"({"videoMessage":{}})",
       {"ephemeral", "viewonce"}},
      {"device sent ephemeral",
       R"({"deviceSentMessage":{"message":{"ephemeralMessage":{"message":{"conversation":"x"}}}}})",
       R"({"conversation":"x"})",
       {"devicesent", "ephemeral"}},
      {"wrapper without inner stays", R"({"ephemeralMessage":{}})", R"({"ephemeralMessage":{}})", {}},
      // Out of order: view once outside ephemeral is taken, the ephemeral inside stays.
      {"out of order",
       R"({"viewOnceMessage":{"message":{"ephemeralMessage":{"message":{"conversation":"x"}}}}})",
       R"({"ephemeralMessage":{"message":{"conversation":"x"}}})",
       {"viewonce"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageEvent ev;
    ev.RawMessage = parse(c.raw);
    const proto::Message raw = ev.RawMessage;
    UnwrapRaw(ev);
    EXPECT_TRUE(MessageDifferencer::Equals(ev.Message, parse(c.want)));
    EXPECT_TRUE(MessageDifferencer::Equals(ev.RawMessage, raw));
    std::vector<std::string> flags;
    if (ev.IsDeviceSent) flags.push_back("devicesent");
    if (ev.IsEphemeral) flags.push_back("ephemeral");
    if (ev.IsViewOnce) flags.push_back("viewonce");
    if (ev.IsViewOnceV2) flags.push_back("v2");
    if (ev.IsViewOnceV2Extension) flags.push_back("v2ext");
    if (ev.IsDocumentWithCaption) flags.push_back("doccaption");
    if (ev.IsEdit) flags.push_back("edit");
    EXPECT_EQ(flags, c.flags);

    // What a raw payload keeps (the raw bytes) unwraps to the same event.
    MessageEvent again;
    ASSERT_TRUE(again.RawMessage.ParseFromString(raw.SerializeAsString()));
    UnwrapRaw(again);
    EXPECT_TRUE(MessageDifferencer::Equals(again.Message, ev.Message));
    EXPECT_EQ(again.IsViewOnce, ev.IsViewOnce);
    EXPECT_EQ(again.IsEphemeral, ev.IsEphemeral);
  }
}

TEST(MessageInfo, JSONRoundTripWithExtras) {
  const std::string canonical =
      R"({"Chat":"120363000000000001@g.us","Sender":"15550002222:4@s.whatsapp.net","SenderAlt":"8100002222:4@lid",)"
      R"("IsFromMe":false,"IsGroup":true,"ID":"3EB0ABC","PushName":"Bilal \u00e9","Timestamp":1767225600123,)"
      R"("Type":"media","MediaType":"image","Edit":"","Multicast":false,"DeviceSentMeta":null,)"
      R"("VerifiedName":{"level":2,"names":["a","b"]}})";
  auto parsed = MessageInfoFromJSON(base::OrderedJson::parse(canonical));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->Sender, (JID{"15550002222", 0, 4, 0, "s.whatsapp.net"}));
  EXPECT_EQ(parsed->SenderAlt.server, "lid");
  EXPECT_TRUE(parsed->IsGroup);
  EXPECT_EQ(parsed->Timestamp, 1767225600123);
  EXPECT_EQ(parsed->Extra.size(), 6u);
  EXPECT_EQ(base::OrderedJson::parse(canonical).dump(), ToJSON(*parsed).dump());

  auto back = MessageInfoFromJSON(ToJSON(*parsed));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, *parsed);

  // An info with nothing set writes every key and reads back the same.
  MessageInfo empty;
  auto emptyBack = MessageInfoFromJSON(ToJSON(empty));
  ASSERT_TRUE(emptyBack.has_value());
  EXPECT_EQ(*emptyBack, empty);
}

TEST(MessageInfo, RefusesWrongTypesAndAddresses) {
  const char* bad[] = {
      R"([])",
      R"({"Chat":5})",
      R"({"Chat":"a@b@c"})",
      R"({"Sender":"1555:x@s.whatsapp.net"})",
      R"({"IsFromMe":"true"})",
      R"({"Timestamp":"1767225600000"})",
      R"({"Timestamp":1.5})",
      R"({"ID":["x"]})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(MessageInfoFromJSON(base::OrderedJson::parse(text)).has_value());
  }
}

TEST(Events, ScriptFormDecodesEveryKind) {
  auto text = base::ReadFile(std::string(PEL_TESTDATA) + "/events.jsonl");
  ASSERT_TRUE(text.has_value());
  std::vector<Event> events;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    auto ev = EventFromJSON(base::Json::parse(line));
    ASSERT_TRUE(ev.has_value()) << line << ": " << ev.error().Message();
    events.push_back(std::move(*ev));
  }
  ASSERT_EQ(events.size(), 23u);
  for (size_t i = 0; i < events.size(); i++) EXPECT_EQ(events[i].index(), i) << EventName(events[i]);
  EXPECT_EQ(EventName(events[22]), "OtherEvent");
  EXPECT_EQ(std::get<OtherEvent>(events[22]).Name, "presence");

  const auto& msg = std::get<MessageEvent>(events[0]);
  EXPECT_EQ(msg.Message.conversation(), "hello");
  EXPECT_EQ(msg.Info.SenderAlt.String(), "8100001111@lid");
  EXPECT_TRUE(NeedsAck(events[0]));
  EXPECT_TRUE(NeedsAck(events[1]));
  EXPECT_FALSE(NeedsAck(events[2]));
  EXPECT_TRUE(std::get<UndecryptableEvent>(events[1]).IsUnavailable);
  EXPECT_EQ(std::get<LoggedOutEvent>(events[4]).Reason, 401);
  EXPECT_EQ(ReasonName(401), "LOGGED_OUT");
  EXPECT_EQ(std::get<TemporaryBanEvent>(events[7]).ExpireS, 3600);
  const auto& contact = std::get<ContactEvent>(events[13]);
  ASSERT_TRUE(contact.Action.has_value());
  EXPECT_EQ(contact.Action->FullName, std::optional<std::string>(""));
  EXPECT_EQ(contact.Action->FirstName, std::optional<std::string>("Chen"));
  const auto& gi = std::get<GroupInfoEvent>(events[14]);
  EXPECT_EQ(gi.Name, std::optional<std::string>("Service team"));
  ASSERT_EQ(gi.Join.size(), 2u);
  EXPECT_EQ(gi.Join[1].String(), "8100005555:2@lid");
  const auto& jg = std::get<JoinedGroupEvent>(events[15]);
  ASSERT_EQ(jg.Group.Participants.size(), 1u);
  EXPECT_EQ(jg.Group.Participants[0].PhoneNumber.String(), "15550006666@s.whatsapp.net");
  EXPECT_EQ(std::get<CallTerminateEvent>(events[17]).Reason, "timeout");
  EXPECT_EQ(std::get<OfflineSyncPreviewEvent>(events[19]).Total, 42);

  // The media-retry answer opens only with its media key.
  const auto& mr = std::get<MediaRetryEvent>(events[21]);
  std::string key = *base::Base64Decode("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  auto n = detail::OpenMediaRetry(mr.Ciphertext, key, mr.IV);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->result(), proto::MediaRetryNotification::SUCCESS);
  EXPECT_EQ(n->directpath(), "/v/t62/new");
  EXPECT_FALSE(detail::OpenMediaRetry(mr.Ciphertext, std::string(32, 'x'), mr.IV).has_value());
  EXPECT_FALSE(detail::OpenMediaRetry(mr.Ciphertext, "", mr.IV).has_value());
}

TEST(Events, BrokenScriptFormsAreRefused) {
  const char* bad[] = {
      R"("message")",
      R"({})",
      R"({"type":7})",
      R"({"type":"message"})",
      R"({"type":"message","info":{},"message":{"conversation":5}})",
      R"({"type":"message","info":{},"message":{"noSuchField":1}})",
      R"({"type":"push_name","jid":"a@b@c"})",
      R"({"type":"group_info","jid":"1@g.us","join":"1@s.whatsapp.net"})",
      R"({"type":"temporary_ban","expire_s":"soon"})",
      R"({"type":"media_retry","media_key":"not base64!","message_id":"x"})",
      R"({"type":"media_retry","media_key":"","result":"MAYBE"})",
      R"({"type":"joined_group"})",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(EventFromJSON(base::Json::parse(text)).has_value());
  }
}

TEST(ParseWebMessage, HistoryRecordsBecomeEvents) {
  const JID own{"15550000000", 0, 5, 0, "s.whatsapp.net"};
  auto web = [](const char* json) {
    proto::WebMessageInfo w;
    EXPECT_TRUE(google::protobuf::util::JsonStringToMessage(json, &w).ok()) << json;
    return w;
  };
  const JID group = NewJID("120363000000000001", kGroupServer);
  const JID person = NewJID("15550001111", kUserServer);

  auto mine = ParseWebMessage(own, person,
                              web(R"({"key":{"id":"A1","fromMe":true},"messageTimestamp":"1767225600",)"
                                  R"("message":{"ephemeralMessage":{"message":{"conversation":"x"}}}})"));
  ASSERT_TRUE(mine.has_value());
  EXPECT_EQ(mine->Info.Sender.String(), "15550000000@s.whatsapp.net");
  EXPECT_EQ(mine->Info.Timestamp, 1767225600000);
  EXPECT_TRUE(mine->Info.IsFromMe);
  EXPECT_FALSE(mine->Info.IsGroup);
  EXPECT_TRUE(mine->IsEphemeral);
  EXPECT_EQ(mine->Message.conversation(), "x");

  auto theirs = ParseWebMessage(own, person, web(R"({"key":{"id":"A2"},"pushName":"Asha"})"));
  ASSERT_TRUE(theirs.has_value());
  EXPECT_EQ(theirs->Info.Sender, person);
  EXPECT_EQ(theirs->Info.PushName, "Asha");

  auto inGroup = ParseWebMessage(own, group, web(R"({"key":{"id":"A3","participant":"8100002222@lid"}})"));
  ASSERT_TRUE(inGroup.has_value());
  EXPECT_TRUE(inGroup->Info.IsGroup);
  EXPECT_EQ(inGroup->Info.Sender.String(), "8100002222@lid");
  auto outer = ParseWebMessage(own, group, web(R"({"key":{"id":"A4"},"participant":"15550003333@s.whatsapp.net"})"));
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(outer->Info.Sender.user, "15550003333");

  EXPECT_FALSE(ParseWebMessage(own, group, web(R"({"key":{"id":"A5"}})")).has_value());
  EXPECT_FALSE(ParseWebMessage(own, group, web(R"({"key":{"id":"A6","participant":"x@y@z"}})")).has_value());
  EXPECT_FALSE(ParseWebMessage(own, person, web(R"({"message":{"conversation":"no key"}})")).has_value());
  EXPECT_FALSE(ParseWebMessage(own, person, web(R"({"key":{"fromMe":true}})")).has_value());
}

}  // namespace
}  // namespace pel::wa
