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
