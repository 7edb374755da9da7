#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "internal/listener/listener.h"

namespace pel::listener {
namespace {

wa::MessageEvent sample(int retry) {
  wa::MessageEvent ev;
  ev.Info.Chat = wa::NewJID("120363000000000001", wa::kGroupServer);
  ev.Info.Sender = wa::JID{"15550002222", 0, 4, 0, "s.whatsapp.net"};
  ev.Info.SenderAlt = wa::NewJID("8100002222", wa::kHiddenUserServer);
  ev.Info.IsGroup = true;
  ev.Info.ID = "3EB0ABC";
  ev.Info.PushName = "Bilal";
  ev.Info.Timestamp = 1767225600123;
  ev.Info.Extra["Type"] = "media";
  auto* img = ev.RawMessage.mutable_viewoncemessagev2()->mutable_message()->mutable_imagemessage();
  img->set_caption("once");
  img->set_mediakey(std::string("\0\x01\xff", 3));
  ev.RetryCount = retry;
  wa::UnwrapRaw(ev);
  return ev;
}

TEST(Payload, RoundTrip) {
  for (int retry : {0, 2}) {
    SCOPED_TRACE(retry);
    auto ev = sample(retry);
    auto payload = encodeMessage(ev);
    ASSERT_TRUE(payload.has_value());
    auto j = base::OrderedJson::parse(*payload);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    std::vector<std::string> want = {"info", "message"};
    if (retry != 0) want.push_back("retry");
    EXPECT_EQ(keys, want);
    auto back = DecodeMessage(*payload);
    ASSERT_TRUE(back.has_value()) << back.error().Message();
    EXPECT_EQ(back->Info, ev.Info);
    EXPECT_EQ(back->RetryCount, retry);
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back->RawMessage, ev.RawMessage));
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back->Message, ev.Message));
    EXPECT_TRUE(back->IsViewOnce);
    EXPECT_TRUE(back->IsViewOnceV2);
    EXPECT_EQ(*encodeMessage(*back), *payload);
  }
}

// A client that kept the sender's bytes has them written as they are: here
// conversation (1) after extendedTextMessage (6) and an unknown field 9999,
// which protobuf's own encoding would reorder.
TEST(Payload, TheSendersExactBytesAreKept) {
  const std::string exact = std::string("\x32\x03\x0a\x01x\x0a\x02hi", 9) + "\xf8\xf0\x04\x07";
  wa::MessageEvent ev = sample(0);
  ASSERT_TRUE(ev.RawMessage.ParseFromString(exact));
  ASSERT_NE(ev.RawMessage.SerializeAsString(), exact) << "a fixture that re-encoding changes";
  ev.RawBytes = exact;
  wa::UnwrapRaw(ev);
  auto payload = encodeMessage(ev);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(base::Base64Decode(base::OrderedJson::parse(*payload)["message"].get<std::string>()), exact);
  auto back = DecodeMessage(*payload);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->RawBytes, exact);
  EXPECT_EQ(back->Message.conversation(), "hi");
  EXPECT_EQ(*encodeMessage(*back), *payload);
}

TEST(Payload, AbsentOrEmptyMessageDecodesEmpty) {
  for (const char* p : {R"({"info":{"ID":"x"}})", R"({"info":{"ID":"x"},"message":""})"}) {
    SCOPED_TRACE(p);
    auto ev = DecodeMessage(p);
    ASSERT_TRUE(ev.has_value());
    EXPECT_EQ(ev->Info.ID, "x");
    EXPECT_EQ(ev->RawMessage.ByteSizeLong(), 0u);
  }
}

TEST(Payload, CorruptPayloadsAreRefused) {
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"info":{"Chat":"a@b@c"},"message":""})",
      R"({"info":{},"message":"!!!!"})",
      R"({"info":{},"message":"/////w=="})",
      R"({"info":{},"message":5})",
      R"({"info":{},"message":"","retry":"2"})",
  };
  for (const char* p : bad) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(DecodeMessage(p).has_value());
  }
}

}  // namespace
}  // namespace pel::listener
