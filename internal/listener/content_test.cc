#include <gtest/gtest.h>

#include "internal/listener/internal.h"
#include "internal/listener/testutil.h"

namespace pel::listener {
namespace {

using testutil::Msg;

// One row per kind, in the order extraction tries them, with the near misses
// that the order and the trimming rules decide.
TEST(ExtractContent, KindTable) {
  struct Case {
    const char* label;
    const char* msg;
    std::string kind, body, caption, mediaType;
    bool context = false;
  };
  const Case cases[] = {
      {"text", "conversation: 'hi'", "text", "hi", "", ""},
      {"empty text still a row", "conversation: ''", "text", "", "", ""},
      {"extended text", "extendedTextMessage { text: 'see x' contextInfo { stanzaID: 'Q' } }", "text", "see x", "", "",
       true},
      {"image", "imageMessage { caption: 'cap' contextInfo { isForwarded: true } }", "image", "", "cap", "image", true},
      {"image and text: text first", "imageMessage { caption: 'cap' } conversation: 'words'", "text", "words", "", ""},
      {"video", "videoMessage { caption: 'v' }", "video", "", "v", "video"},
      {"gif", "videoMessage { gifPlayback: true }", "gif", "", "", "video"},
      {"video note ignores its gif flag", "ptvMessage { gifPlayback: true caption: 'p' }", "video", "", "p", "video"},
      {"voice note", "audioMessage { PTT: true seconds: 7 }", "ptt", "", "", "audio"},
      {"audio", "audioMessage { seconds: 7 }", "audio", "", "", "audio"},
      {"document", "documentMessage { caption: 'doc' fileName: 'a.pdf' }", "document", "", "doc", "document"},
      {"sticker", "stickerMessage { width: 512 }", "sticker", "", "", "image"},
      {"contact", "contactMessage { displayName: ' Ann ' vcard: 'BEGIN:VCARD\\n' }", "contact", "Ann \nBEGIN:VCARD", "",
       ""},
      {"contact without vcard", "contactMessage { displayName: 'Ann' vcard: '' }", "contact", "Ann", "", ""},
      {"contacts array",
       "contactsArrayMessage { displayName: '2 contacts' contacts { displayName: 'A' } "
       "contacts { displayName: ' B ' } }",
       "contact", "2 contacts\nA\n B ", "", ""},
      {"location keeps the blank before the line feed",
       "locationMessage { name: 'Home' address: '' degreesLatitude: 23.8103 degreesLongitude: 90.4125 }", "location",
       "Home \n23.810300,90.412500", "", ""},
      {"location without anything", "locationMessage { }", "location", "0.000000,0.000000", "", ""},
      {"live location", "liveLocationMessage { caption: 'on my way' degreesLatitude: -1.5 degreesLongitude: 2 }",
       "location", "Live location on my way\n-1.500000,2.000000", "", ""},
      {"poll", "pollCreationMessage { name: 'Lunch?' options { optionName: 'Yes' } options { optionName: ' No' } }",
       "poll", "Lunch?\n\u2022 Yes\n\u2022  No", "", ""},
      {"poll v2", "pollCreationMessageV2 { name: 'Q' }", "poll", "Q", "", ""},
      {"poll v3", "pollCreationMessageV3 { name: 'Q3' options { optionName: 'a' } }", "poll", "Q3\n\u2022 a", "", ""},
      {"album", "albumMessage { expectedImageCount: 3 }", "album", "", "", ""},
      {"group invite keeps its line feed", "groupInviteMessage { groupName: 'Shop' }", "text", "Group invite: Shop\n",
       "", ""},
      {"event", "eventMessage { name: 'Meet' description: '' }", "text", "Event: Meet", "", ""},
      {"buttons response", "buttonsResponseMessage { selectedDisplayText: 'OK' }", "text", "OK", "", ""},
      {"buttons response of another form", "buttonsResponseMessage { selectedButtonID: 'b1' }", "text", "", "", ""},
      {"list response", "listResponseMessage { title: 'Item' description: 'd' }", "text", "Item", "", ""},
      {"template button reply", "templateButtonReplyMessage { selectedDisplayText: 'Yes' }", "text", "Yes", "", ""},
      {"call", "call { callKey: 'k' }", "call", "", "", ""},
      {"a type not listed", "pollCreationMessageV5 { name: 'x' } messageContextInfo { }", "unknown",
       "[pollCreationMessageV5]", "", ""},
      {"two unknown fields", "pollUpdateMessage { } pollResultSnapshotMessage { name: 'r' }", "unknown",
       "[pollUpdateMessage, pollResultSnapshotMessage]", "", ""},
      {"only key distribution",
       "messageContextInfo { } senderKeyDistributionMessage { groupID: 'g' } "
       "fastRatchetKeySenderKeyDistributionMessage { }",
       "", "", "", ""},
      {"empty message", "", "", "", "", ""},
      {"wrapped text", "ephemeralMessage { message { viewOnceMessage { message { conversation: 'deep' } } } }", "text",
       "deep", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = Msg(c.msg);
    Content got = extractContent(&m);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.caption, c.caption);
    EXPECT_EQ(got.media ? got.media->MediaType : "", c.mediaType);
    EXPECT_EQ(got.context.has_value(), c.context);
  }
  EXPECT_EQ(extractContent(nullptr).kind, "");
}

TEST(ExtractContent, MediaFields) {
  auto img =
      Msg("imageMessage { URL: 'https://mmg/x' mimetype: 'image/jpeg' fileSHA256: 'plain' fileEncSHA256: 'enc' "
          "mediaKey: 'key' directPath: '/v/t1' fileLength: 12345 width: 640 height: 480 }");
  auto c = extractContent(&img);
  ASSERT_TRUE(c.media);
  const store::Media& md = *c.media;
  EXPECT_EQ(md.Mime, "image/jpeg");
  EXPECT_EQ(md.FileSHA256, "plain");
  EXPECT_EQ(md.FileEncSHA, "enc");
  EXPECT_EQ(md.MediaKey, "key");
  EXPECT_EQ(md.DirectPath, "/v/t1");
  EXPECT_EQ(md.URL, "https://mmg/x");
  EXPECT_EQ(md.FileLength, 12345);
  EXPECT_EQ(md.Width, 640);
  EXPECT_EQ(md.Height, 480);
  EXPECT_EQ(md.FileName, "");
  EXPECT_EQ(md.FetchStatus, "");

  auto voice = Msg("audioMessage { PTT: true seconds: 9 }");
  c = extractContent(&voice);
  EXPECT_TRUE(c.media->IsPTT);
  EXPECT_EQ(c.media->DurationS, 9);

  struct Doc {
    const char* msg;
    std::string fileName;
  };
  const Doc docs[] = {
      {"documentMessage { fileName: ' a b.pdf ' title: 'T' }", " a b.pdf "},
      {"documentMessage { fileName: '  ' title: 'Title' }", "Title"},
      {"documentMessage { fileName: '' title: ' ' }", ""},
  };
  for (const auto& d : docs) {
    SCOPED_TRACE(d.msg);
    auto m = Msg(d.msg);
    EXPECT_EQ(extractContent(&m).media->FileName, d.fileName);
  }
}

TEST(UnwrapFutureProof, DepthAndContextInfo) {
  // Six wrappers are unwrapped here; a seventh is left for content extraction.
  std::string text = "conversation: 'core'";
  for (int i = 0; i < 7; ++i) text = "ephemeralMessage { message { " + text + " } }";
  auto m = Msg(text);
  wa::proto::Message scratch;
  const auto* out = unwrapFutureProof(&m, scratch);
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->has_ephemeralmessage());
  EXPECT_TRUE(out->ephemeralmessage().message().has_conversation());
  EXPECT_EQ(extractContent(out).body, "core");  // the second unwrapping
  EXPECT_EQ(extractContent(&m).body, "[ephemeralMessage]");

  // The wrapper's association is carried onto the wrapped message; the caller's
  // message is not changed.
  auto album =
      Msg("messageContextInfo { messageAssociation { associationType: MEDIA_ALBUM parentMessageKey { id: 'P' } } } "
          "viewOnceMessage { message { imageMessage { } } }");
  out = unwrapFutureProof(&album, scratch);
  ASSERT_TRUE(out->has_imagemessage());
  EXPECT_EQ(out->messagecontextinfo().messageassociation().parentmessagekey().id(), "P");
  EXPECT_FALSE(album.viewoncemessage().message().has_messagecontextinfo());

  // Its own context info wins; a second content field stops the unwrapping.
  auto own =
      Msg("messageContextInfo { messageSecret: 'outer' } "
          "viewOnceMessage { message { messageContextInfo { messageSecret: 'inner' } imageMessage { } } }");
  EXPECT_EQ(unwrapFutureProof(&own, scratch)->messagecontextinfo().messagesecret(), "inner");
  auto two = Msg("viewOnceMessage { message { conversation: 'x' } } conversation: 'y'");
  EXPECT_EQ(unwrapFutureProof(&two, scratch), &two);
  EXPECT_EQ(unwrapFutureProof(nullptr, scratch), nullptr);
}

}  // namespace
}  // namespace pel::listener
